from .schema import open_source, read_schema, schema_json, parse_time, format_time, quote  # noqa
