"""RelQL: parsing a predictive query and analysing it against a schema."""

import ctypes
import json

from . import lib as _lib
from .lib import VaduzError

_START = 1 << 14
_LIMIT = 1 << 28  # a query document beyond this is not a real query


def _call(fn, args):
    size = _START
    while True:
        out = ctypes.create_string_buffer(size)
        err = _lib.err_buffer()
        rc = fn(*args, out, size, err, _lib.ERR_LEN)
        if rc == 0:
            return json.loads(out.value.decode("utf-8"))
        if rc == 2 and size < _LIMIT:
            size *= 4  # the document did not fit: retry with room to spare
            continue
        raise VaduzError(_lib.message(err), rc)


def _json_text(value, name):
    if value is None:
        return None
    if isinstance(value, (str, bytes, bytearray)):
        return _lib.c_text(value, name)
    return _lib.c_text(json.dumps(value), name)


def parse(query):
    """The parsed query as a dict (target, entity_key, where, windows, ...,
    task_type).  Raises VaduzError with the syntax error's message."""
    return _call(_lib.lib().relql_parse, [_lib.c_text(query, "query")])


def analyze(query, schema, params=None):
    """Validates and plans `query` against `schema` (a dict or JSON text)
    with bind `params` (a dict, JSON text or None).  Returns a dict with
    "query" (the bound query), "task_type" and "plan".  Errors start with
    "syntax: ", "invalid: " or "schema: "."""
    return _call(_lib.lib().relql_analyze, [
        _lib.c_text(query, "query"), _json_text(schema, "schema"), _json_text(params, "params")])
