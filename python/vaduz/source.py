"""A SQLite database as a read-only source: its schema from SQLite's own
metadata, and times read the way SQLite reads them.

The rest of the pipeline talks to a `Source`, never to sqlite3 directly, so
that another database can stand in for SQLite by offering the same methods.
"""

import math
import os
import sqlite3
from datetime import datetime, timezone

from .errors import InputError

class Column:
    __slots__ = ("name", "decl", "vtype", "encoded", "gid")

    def __init__(self, name, decl, vtype):
        self.name = name
        self.decl = decl
        self.vtype = vtype    # schema type name, or None when unknown
        self.encoded = False  # becomes a cell (keys are structure, not cells)
        self.gid = -1         # global column number of an encoded column


class Table:
    __slots__ = ("name", "index", "columns", "pk", "time_col", "fks")

    def __init__(self, name, index):
        self.name = name
        self.index = index
        self.columns = []
        self.pk = None
        self.time_col = None
        self.fks = []  # (column, referenced table, referenced column or None)

    def column(self, name):
        for c in self.columns:
            if c.name == name:
                return c
        return None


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


def _table_column(item, option):
    if item.count(".") != 1 or item.startswith(".") or item.endswith("."):
        raise InputError("%s expects table.column, got %r" % (option, item))
    return tuple(item.split("."))


def read_schema(con, time_columns=(), drop_columns=()):
    """Tables, keys, links and column types from SQLite's metadata."""
    names = [r[0] for r in con.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY rowid")]
    if not names:
        raise InputError("the database has no tables")
    tables = [Table(n, i) for i, n in enumerate(names)]
    by_name = {t.name: t for t in tables}
    drop = {}
    for item in drop_columns:
        t, c = _table_column(item, "--drop-column")
        drop.setdefault(t, set()).add(c)
    for t in tables:
        pk = []
        for _, name, decl, _, _, pk_pos in con.execute("PRAGMA table_info(%s)" % quote(t.name)):
            if name in drop.get(t.name, ()):
                continue
            t.columns.append(Column(name, decl, value_type(decl)))
            if pk_pos:
                pk.append((pk_pos, name))
        if not pk:
            raise InputError("table %s has no primary key: every row needs one to be a node of "
                            "the graph" % t.name)
        if len(pk) > 1:
            raise InputError("table %s has a composite primary key (%s); the demo needs a "
                            "single key column" % (t.name, ", ".join(n for _, n in sorted(pk))))
        t.pk = pk[0][1]
        fk_rows = list(con.execute("PRAGMA foreign_key_list(%s)" % quote(t.name)))
        multi = {r[0] for r in fk_rows if r[1] > 0}
        for fid, _, ref, col, ref_col, *_ in sorted(fk_rows):
            if fid in multi or col in drop.get(t.name, ()):
                continue  # composite keys do not name one parent row
            if ref not in by_name:
                raise InputError("table %s refers to table %s, which does not exist"
                                % (t.name, ref))
            t.fks.append((col, ref, ref_col))
    for t in tables:
        keys = {t.pk} | {fk[0] for fk in t.fks}
        for c in t.columns:
            if c.name in keys:
                continue
            if c.vtype is None:
                raise InputError(
                    "column %s.%s has type %r, which the encoder does not know (it reads "
                    "INTEGER, REAL, NUMERIC, TEXT, BOOLEAN, DATE and DATETIME columns); "
                    "leave it out with --drop-column %s.%s"
                    % (t.name, c.name, c.decl or "", t.name, c.name))
            c.encoded = True
    for item in time_columns:
        tn, cn = _table_column(item, "--time-column")
        t = by_name.get(tn)
        if t is None or t.column(cn) is None:
            raise InputError("--time-column %s: no such column" % item)
        t.time_col = cn
    chosen = {t for t, _ in (_table_column(s, "--time-column") for s in time_columns)}
    for t in tables:
        if t.name not in chosen:
            t.time_col = next((c.name for c in t.columns
                               if c.encoded and c.vtype == "datetime"), None)
    gid = 0
    for t in tables:
        for c in t.columns:
            if c.encoded:
                c.gid = gid
                gid += 1
    return tables


def schema_json(tables):
    """The schema document the query analysis reads."""
    out = {"tables": [], "links": []}
    for t in tables:
        d = {"name": t.name, "primary_key": t.pk,
             "columns": [{"name": c.name, "type": c.vtype or "unknown"} for c in t.columns]}
        if t.time_col:
            d["time_column"] = t.time_col
        out["tables"].append(d)
        for col, ref, _ in t.fks:
            out["links"].append({"from_table": t.name, "fk_column": col, "to_table": ref})
    return out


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


def parse_time(con, text):
    """Seconds since 1970 (UTC) of a date or date-time text (or a number of
    seconds), read the way SQLite reads the database's own times."""
    try:
        v = float(text)
    except ValueError:
        v = con.execute("SELECT %s FROM (SELECT ? AS v)" % SECONDS_SQL.format(c="v"),
                        (text,)).fetchone()[0]
        if v is None:
            raise InputError("cannot read %r as a date and time (use e.g. 2024-06-30 or "
                             "2024-06-30 12:00:00)" % text) from None
        v = float(v)
    if not math.isfinite(v):
        raise InputError("%r is not a point in time" % text)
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


def open_sqlite(path):
    """A read-only connection to an existing SQLite file: the source is never
    written, not even by accident."""
    if not os.path.isfile(path):
        raise InputError("database not found: %s" % path)
    uri = "file:%s?mode=ro" % os.path.abspath(path).replace("?", "%3f").replace("#", "%23")
    try:
        con = sqlite3.connect(uri, uri=True)
        con.execute("SELECT count(*) FROM sqlite_master").fetchone()
    except sqlite3.Error as e:
        raise InputError("cannot open %s: %s" % (path, e)) from None
    return con
