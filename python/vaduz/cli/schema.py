"""`vaduz schema`: every table with its key, links, time column and column
kinds as the host reads them (declared or inferred, and why), what is left
out and why; --write saves it as an editable schema file."""

from ..errors import InputError
from ..sources import open_source, read_schema
from ..sources.infer import read_schema_file, report_lines, write_schema_file
from .common import add_source_arguments, db_arg


def add_arguments(p):
    add_source_arguments(p)
    p.add_argument("--write", metavar="FILE", help="write the schema file (JSON) that "
                   "--schema FILE reads back")


def cmd_schema(args, out, err):
    schema = read_schema_file(args.schema) if args.schema else None
    src = open_source(db_arg(args))
    try:
        try:
            tables = read_schema(src, args.time_column, args.drop_column, args.key,
                                 links=args.link, no_time=args.no_time_column, schema=schema,
                                 infer=not args.no_infer)
        except src.Error as e:
            raise InputError("cannot read %s: %s" % (src.name, e)) from None
    finally:
        src.close()
    out.write("database: %s\n" % src.name)
    for line in report_lines(tables.plan):
        out.write(line + "\n")
    if args.write:
        write_schema_file(tables.plan, args.write)
        out.write("wrote %s (edit it, then pass --schema %s)\n" % (args.write, args.write))
    return 0
