"""What every source of rows offers, and what all of them share.

A source is a read-only database behind a small interface: `name`, `kind`,
`Error` (the exception its driver raises), and the methods

    execute(sql, params)       all rows of a query; `?` marks each parameter
    seconds(expr, column)      SQL for the seconds since 1970 of a time
    ordered(expr, column)      SQL ordering rows by a key, the same everywhere
    all_digits(table, column)  (optional) whether a text key holds whole numbers
                               only, which `ordered` then orders as numbers
    objects()                  [(name, "table" or "view")] in the database's order
    table_info(name)           [(column, declared type, position in the key or 0)]
    foreign_keys(name)         [(key id, position, referenced table, column,
                                 referenced column)]
    snapshot()                 (optional) every later query reads one consistent
                               state of the database, until close()
    close()

(sqlite.SqliteSource, postgres.PostgresSource).  Times are read the way
SQLite reads them whatever the source, so the same text gives the same
cut-off on every database; identifiers are always quoted and values always
passed as parameters, so no table or column name can change the SQL.
"""

import math
import sqlite3
from datetime import datetime, timezone

from ..errors import InputError


DIGITS = 20  # text keys of whole numbers are padded to this width to order as numbers


def value_type(decl):
    """The schema type of a declared SQLite column type, or None."""
    d = (decl or "").upper()
    if "BOOL" in d:
        return "boolean"
    if "DATE" in d or "TIME" in d:
        return "datetime"
    if "INT" in d:
        return "number"
    if "CHAR" in d or "CLOB" in d or "TEXT" in d:
        return "text"
    if any(k in d for k in ("REAL", "FLOA", "DOUB", "NUMERIC", "DECIMAL")):
        return "number"
    return None


def quote(name):
    """An SQL identifier, always quoted: a name can never change the SQL."""
    return '"' + name.replace('"', '""') + '"'


def time_sql(src, table, qualifier=None, depth=0):
    """SQL for the seconds since 1970 of each row's time of `table` (rows
    read FROM the table, or as `qualifier`), or NULL without one.  A table
    that takes its parent's time reads it through the link."""
    if table.time_col is not None:
        x = quote(table.time_col) if qualifier is None else "%s.%s" % (qualifier,
                                                                       quote(table.time_col))
        return src.seconds(x, table.column(table.time_col))
    if table.time_via is None:
        return "NULL"
    col, parent, ref = table.time_via
    alias = "tp%d" % depth
    outer = quote(table.name) if qualifier is None else qualifier
    return "(SELECT %s FROM %s AS %s WHERE %s.%s = %s.%s)" % (
        time_sql(src, parent, alias, depth + 1), quote(parent.name), alias, alias, quote(ref),
        outer, quote(col))


def distinct_known(src, table, col, at):
    """The distinct non-NULL values of table.col among rows known at the
    cut-off `at` (rows without a time count as known)."""
    where, params = "", []
    if table.has_time:
        t = time_sql(src, table)
        where = " AND (%s IS NULL OR %s <= ?)" % (t, t)
        params.append(at)
    rows = src.execute("SELECT DISTINCT %s FROM %s WHERE %s IS NOT NULL%s" % (
        quote(col), quote(table.name), quote(col), where), params)
    return [r[0] for r in rows]


# --------------------------------------------------------------------------
# Times
# --------------------------------------------------------------------------

# SQLite parses ISO-8601 texts itself (with or without 'T', fractions and a
# zone suffix); numbers are taken as seconds since 1970.  julianday() is a
# whole number of milliseconds divided by 86 400 000, so rounding it back to
# milliseconds gives the exact instant: the plain (julianday - 2440587.5) *
# 86400 drifts by some microseconds, enough to move a row across a cut-off.
SECONDS_SQL = ("CASE WHEN typeof({c}) IN ('integer', 'real') THEN {c} "
               "ELSE (round(julianday({c}) * 86400000.0) - 210866760000000.0) / 1000.0 END")

FIRST_SECOND, LAST_SECOND = -62135596800.0, 253402300799.0  # the years 1 to 9999


def parse_time(text):
    """Seconds since 1970 (UTC) of a date or date-time text (or a number of
    seconds), read the way SQLite reads times, whatever the source: the same
    text gives the same cut-off on every database."""
    try:
        v = float(text)
    except ValueError:
        con = sqlite3.connect(":memory:")
        try:
            v = con.execute("SELECT %s FROM (SELECT ? AS v)" % SECONDS_SQL.format(c="v"),
                            (text,)).fetchone()[0]
        finally:
            con.close()
        if v is None:
            raise InputError("cannot read %r as a date and time (use e.g. 2024-06-30 or "
                             "2024-06-30 12:00:00)" % text) from None
        v = float(v)
    if not math.isfinite(v):
        raise InputError("%r is not a point in time" % text)
    if not FIRST_SECOND <= v <= LAST_SECOND:
        raise InputError("%r is outside the years 1 to 9999 (numbers are read as seconds since "
                         "1970)" % text)
    return v


def format_time(seconds):
    """A UTC date and time text; times outside the years 1 to 9999 are
    written as seconds."""
    if seconds is None or math.isnan(seconds):
        return "(no time)"
    try:
        t = datetime.fromtimestamp(seconds, timezone.utc)
    except (OverflowError, OSError, ValueError):
        return "%.17g s" % seconds
    return t.strftime("%Y-%m-%d %H:%M:%S")
