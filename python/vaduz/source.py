"""A SQLite database as a read-only source: its schema from SQLite's own
metadata, and times read the way SQLite reads them.

Every identifier is quoted and every value passed as a parameter, so no
table or column name can change the SQL; connections are read-only.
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
    __slots__ = ("name", "index", "columns", "pk", "time_col", "time_via", "fks")

    def __init__(self, name, index):
        self.name = name
        self.index = index
        self.columns = []
        self.pk = None
        self.time_col = None
        self.time_via = None  # (column, parent Table, parent column): the parent's time
        self.fks = []  # (column, referenced table, referenced column or None)

    @property
    def has_time(self):
        return self.time_col is not None or self.time_via is not None

    def column(self, name):
        for c in self.columns:
            if c.name == name:
                return c
        return None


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


class Tables(list):
    """The usable tables, in the database's order; `left_out` maps each
    table that cannot be a node table to the reason, `notes` says what was
    left out of the tables that are used."""

    def __init__(self, tables=()):
        super().__init__(tables)
        self.left_out = {}
        self.notes = []


def _fold(names):
    """SQLite matches table and column names case-insensitively (ASCII)."""
    out = {}
    for n in names:
        out.setdefault(n.lower(), n)
    return out


def read_schema(src, time_columns=(), drop_columns=(), keys=(), links=(), no_time=(),
                schema=None, infer=True):
    """Tables, keys, links and column types from the database's metadata,
    and (with `infer`) what names and values show where it declares
    nothing: see sources/infer.py.

    A table that cannot hold nodes (no key, a composite one, a virtual
    table SQLite cannot read) is left out with its reason, as is a column of
    a type the encoder does not read: only a query that names them fails.
    `keys` (TABLE.COLUMN texts) names the key of a table without one, or of
    a view, which then can be a population too; `links`
    (CHILD.COLUMN=PARENT.COLUMN) states links; `schema` (a schema file as
    read_schema_file reads it) wins over inference."""
    from .sources.infer import infer_schema

    plan = infer_schema(src, keys=keys, links=links, time_columns=time_columns,
                        no_time=no_time, drop_columns=drop_columns, schema=schema, infer=infer)
    if not plan.tables:
        raise InputError("the database has no tables")
    result = Tables()
    result.plan = plan
    candidates = []
    for p in plan.tables:
        if p.left_out:
            result.left_out[p.name] = p.left_out
            continue
        t = Table(p.name, -1)
        t.columns = [Column(c, decl, kind) for c, decl, kind in p.columns]
        t.pk = p.key
        candidates.append(t)
    for i, t in enumerate(candidates):
        t.index = i
        result.append(t)
    if not result:
        raise InputError(next(iter(result.left_out.values())))
    by_fold = _fold(t.name for t in result)
    by_name = {t.name: t for t in result}
    stated = {(x.table, x.column) for x in plan.links if x.how != "declared"}
    for t in result:
        if t.name in plan.file_link_tables:
            fk_rows = []  # the schema file lists this table's links
        else:
            try:
                fk_rows = src.foreign_keys(t.name)
            except src.Error:
                fk_rows = []
        multi = {r[0] for r in fk_rows if r[1] > 0}
        for fid, _, ref, col, ref_col in sorted(fk_rows, key=lambda r: (r[0], r[1])):
            if fid in multi or t.column(col) is None or (t.name, col) in stated:
                continue  # composite keys do not name one parent row
            real = by_fold.get(ref.lower())
            if real is None:
                why = result.left_out.get(ref) or next(
                    (v for k, v in result.left_out.items() if k.lower() == ref.lower()),
                    "it does not exist")
                result.notes.append("link %s.%s -> %s left out: %s" % (t.name, col, ref, why))
                continue
            rt = by_name[real]
            cols = _fold(c.name for c in rt.columns)
            if ref_col is None:
                ref_col = rt.pk
            elif ref_col.lower() not in cols:
                raise InputError("foreign key %s.%s refers to %s(%s), which does not exist "
                                 "(SQLite reports a foreign key mismatch)"
                                 % (t.name, col, real, ref_col))
            else:
                ref_col = cols[ref_col.lower()]
            if ref_col != rt.pk:
                dup = src.execute("SELECT count(%s) - count(DISTINCT %s) FROM %s" % (
                    quote(ref_col), quote(ref_col), quote(real)))[0][0]
                if dup:
                    raise InputError(
                        "foreign key %s.%s refers to %s(%s), whose values are not unique, so a "
                        "row's parent is ambiguous (SQLite reports a foreign key mismatch)"
                        % (t.name, col, real, ref_col))
            t.fks.append((col, real, ref_col))
    for x in plan.links:
        if x.how == "declared" or x.table not in by_name or x.parent not in by_name:
            continue
        by_name[x.table].fks.append((x.column, x.parent, x.parent_column))
        if x.how == "inferred":
            result.notes.append("inferred link %s.%s -> %s.%s (by its name; every value is "
                                "a key there)" % (x.table, x.column, x.parent,
                                                  x.parent_column))
    for t in result:
        # Links in column order: SQLite lists them last-declared first, other
        # catalogs differently, and a row's parent slots must not depend on it.
        pos = {c.name: i for i, c in enumerate(t.columns)}
        t.fks.sort(key=lambda fk: pos.get(fk[0], len(pos)))
    for t in result:
        keys_ = {t.pk} | {fk[0] for fk in t.fks}
        for c in t.columns:
            if c.name in keys_:
                continue
            if c.vtype is None:
                result.notes.append(
                    "column %s.%s left out: its type %r is not one the encoder reads "
                    "(INTEGER, REAL, NUMERIC, TEXT, BOOLEAN, DATE, DATETIME)"
                    % (t.name, c.name, c.decl or ""))
                continue
            c.encoded = True
    for p in plan.tables:
        t = by_name.get(p.name)
        if t is None:
            continue
        t.time_col = p.time_column
        if p.time_via:
            fk = next((fk for fk in t.fks if fk[0] == p.time_via), None)
            if fk is not None:
                t.time_via = (fk[0], by_name[fk[1]], fk[2])
    gid = 0
    for t in result:
        for c in t.columns:
            if c.encoded:
                c.gid = gid
                gid += 1
    for name, why in result.left_out.items():
        result.notes.append("left out: %s" % why)
    result.notes.extend(plan.notes)
    return result


def time_label(table):
    """What dates a table's rows, as the schema and reports name it."""
    if table.time_col:
        return table.time_col
    if table.time_via:
        col, parent, _ = table.time_via
        return "%s.%s via %s" % (parent.name, time_label(parent), col)
    return None


def schema_json(tables):
    """The schema document the query analysis reads."""
    out = {"tables": [], "links": []}
    for t in tables:
        d = {"name": t.name, "primary_key": t.pk,
             "columns": [{"name": c.name, "type": c.vtype or "unknown"} for c in t.columns]}
        if t.has_time:
            d["time_column"] = time_label(t)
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


# --------------------------------------------------------------------------
# Sources
# --------------------------------------------------------------------------


class SqliteSource:
    """A SQLite database, read through a read-only connection."""

    kind = "sqlite"
    Error = sqlite3.Error

    def __init__(self, con, name, owned):
        self.con = con
        self.name = name
        self.owned = owned

    @classmethod
    def open(cls, path):
        if not os.path.isfile(path):
            raise InputError("database not found: %s" % path)
        uri = "file:%s?mode=ro" % os.path.abspath(path).replace("?", "%3f").replace("#", "%23")
        try:
            con = sqlite3.connect(uri, uri=True)
            con.execute("SELECT count(*) FROM sqlite_master").fetchone()
        except sqlite3.Error as e:
            raise InputError("cannot open %s: %s" % (path, e)) from None
        return cls(con, path, True)

    def close(self):
        if self.owned and self.con is not None:
            self.con.close()
        self.con = None

    def execute(self, sql, params=()):
        """All rows of a query; `?` marks each parameter."""
        return self.con.execute(sql, tuple(params)).fetchall()

    def seconds(self, expr, column=None):
        """SQL for the seconds since 1970 of a time expression."""
        return SECONDS_SQL.format(c=expr)

    def ordered(self, expr, column=None):
        """SQL ordering rows by a key, the same way on every source
        (SQLite's default compares text byte by byte)."""
        return expr

    def objects(self):
        return [(r[0], r[1]) for r in self.con.execute(
            "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') "
            "AND name NOT LIKE 'sqlite_%' ORDER BY rowid")]

    def table_info(self, name):
        """(column, declared type, position in the primary key or 0)."""
        return [(r[1], r[2], r[5]) for r in
                self.con.execute("PRAGMA table_info(%s)" % quote(name))]

    def foreign_keys(self, name):
        """(key id, position, referenced table, column, referenced column)."""
        return [tuple(r[:5]) for r in
                self.con.execute("PRAGMA foreign_key_list(%s)" % quote(name))]


def open_source(db, cache=True):
    """A source for `db`: a SQLite file path, a postgresql:// connection URI,
    a folder of CSV files, a CSV file or a list of them, a mapping of table
    names to pandas DataFrames, an open sqlite3 connection, or a source
    object.  CSV files and DataFrames are loaded into an embedded SQLite
    database (CSV ones cached beside the data with `cache`)."""
    if hasattr(db, "execute") and hasattr(db, "seconds"):
        return db
    if isinstance(db, sqlite3.Connection):
        return SqliteSource(db, "(connection)", False)
    if isinstance(db, dict):
        from .sources.frames import load_frames

        return SqliteSource(load_frames(db), "(DataFrames: %s)" % ", ".join(db), True)
    if isinstance(db, (list, tuple)):
        if len(db) == 1 and not _is_csv(db[0]):
            return open_source(db[0], cache)
        return _csv_source(list(db), cache)
    text = os.fspath(db)
    if text.startswith(("postgresql://", "postgres://")):
        from .postgres import PostgresSource

        return PostgresSource.connect(text)
    if os.path.isdir(text) or _is_csv(text):
        return _csv_source(text, cache)
    return SqliteSource.open(text)


def _is_csv(path):
    return os.path.splitext(os.fspath(path))[1].lower() in (".csv", ".tsv")


def _csv_source(spec, cache):
    from .sources.csv import load_csv

    loaded = load_csv(spec, cache=cache)
    if loaded.path is not None:
        src = SqliteSource.open(loaded.path)
        src.name = loaded.name
    else:
        src = SqliteSource(loaded.connection, loaded.name, True)
    src.notes = loaded.notes
    return src
