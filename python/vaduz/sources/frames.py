"""pandas DataFrames as a database: a mapping of table names to frames,
copied into an in-memory SQLite database so that they are read with the
same SQL as any other source.  pandas is optional (Debian python3-pandas);
only this source needs it.

Column types follow the frames' dtypes: integers INTEGER, floats REAL,
booleans BOOLEAN (1 and 0), datetimes DATETIME (as UTC text, the way the
host reads times), and text (object and string columns) TEXT, except that
a text column whose values all read as dates is DATE or DATETIME, as for
CSV files.  Missing values (NaN, NaT, None, pd.NA) are NULL.  A named index
(not the default 0, 1, 2, ...) becomes a column, as pandas' to_sql writes
it.
"""

import sqlite3

from ..errors import InputError
from .csv import _column_type, quote


def _pandas():
    try:
        import pandas
    except ImportError:
        raise InputError("DataFrame tables need pandas: install the Debian package "
                         "python3-pandas") from None
    return pandas


def is_frame_mapping(db):
    """Whether `db` looks like {table name: DataFrame} (without importing
    pandas when it is not)."""
    if not isinstance(db, dict) or not db:
        return False
    return all(type(v).__name__ == "DataFrame" for v in db.values())


def load_frames(frames):
    """An in-memory sqlite3 connection holding one table per DataFrame."""
    pd = _pandas()
    if not isinstance(frames, dict) or not frames:
        raise InputError("expected a mapping of table names to DataFrames")
    seen = {}
    for name, df in frames.items():
        if not isinstance(name, str) or not name:
            raise InputError("table names must be non-empty texts, got %r" % (name,))
        if not isinstance(df, pd.DataFrame):
            raise InputError("table %s is a %s, not a DataFrame" % (name, type(df).__name__))
        if name.lower().startswith("sqlite_"):
            raise InputError("table %s: names starting with sqlite_ are reserved by SQLite"
                             % name)
        other = seen.setdefault(name.lower(), name)
        if other != name:
            raise InputError("tables %s and %s would be the same table (names are compared "
                             "without case)" % (other, name))
    con = sqlite3.connect(":memory:")
    try:
        con.execute("BEGIN")
        for name, df in frames.items():
            _load_frame(pd, con, name, df)
        con.execute("COMMIT")
    except BaseException:
        con.close()
        raise
    con.execute("PRAGMA query_only = ON")
    return con


def _load_frame(pd, con, name, df):
    if not isinstance(df.index, pd.RangeIndex) or any(n is not None for n in df.index.names):
        df = df.reset_index()
    names = [str(c) for c in df.columns]
    seen = {}
    for i, c in enumerate(names):
        if not c.strip():
            raise InputError("table %s: column %d has no name" % (name, i + 1))
        j = seen.setdefault(c.lower(), i)
        if j != i:
            raise InputError("table %s names column %r twice (columns %d and %d)"
                             % (name, c, j + 1, i + 1))
    types, values = [], []
    for i in range(len(names)):
        decl, vals = _column(pd, df.iloc[:, i])
        types.append(decl)
        values.append(vals)
    con.execute("CREATE TABLE %s (%s)" % (quote(name), ", ".join(
        "%s %s" % (quote(c), t) for c, t in zip(names, types))))
    con.executemany("INSERT INTO %s VALUES (%s)" % (quote(name), ", ".join("?" * len(names))),
                    zip(*values) if values else [])


def _column(pd, s):
    """(declared type, values as Python objects or None) of one column."""
    api = pd.api.types
    missing = s.isna().tolist()

    def plain(values, convert=None):
        if convert is None:
            return [None if m else v for v, m in zip(values, missing)]
        return [None if m else convert(v) for v, m in zip(values, missing)]

    if api.is_bool_dtype(s.dtype):
        return "BOOLEAN", plain(s.tolist(), lambda v: int(bool(v)))
    if api.is_integer_dtype(s.dtype):
        return "INTEGER", plain(s.tolist(), int)
    if api.is_float_dtype(s.dtype):
        return "REAL", plain(s.tolist(), float)
    if api.is_datetime64_any_dtype(s.dtype):
        if getattr(s.dt, "tz", None) is not None:
            s = s.dt.tz_convert("UTC").dt.tz_localize(None)
        fraction = bool((s.dropna().dt.microsecond != 0).any())
        text = s.dt.strftime("%Y-%m-%d %H:%M:%S.%f" if fraction else "%Y-%m-%d %H:%M:%S")
        return "DATETIME", plain(text.tolist())
    if api.is_timedelta64_dtype(s.dtype):
        return "REAL", plain(s.dt.total_seconds().tolist())
    values = plain(s.tolist())
    present = [v for v in values if v is not None]
    if present and all(isinstance(v, str) for v in present):
        decl, _, _ = _column_type([v for v in present if v != ""])
        return (decl if decl in ("DATE", "DATETIME") else "TEXT"), values
    if present and all(isinstance(v, bool) for v in present):
        return "BOOLEAN", [None if v is None else int(v) for v in values]
    if present and all(isinstance(v, int) and not isinstance(v, bool) for v in present):
        return "INTEGER", values
    if present and all(isinstance(v, (int, float)) and not isinstance(v, bool)
                       for v in present):
        return "REAL", [None if v is None else float(v) for v in values]
    return "TEXT", [None if v is None else v if isinstance(v, str) else str(v)
                    for v in values]
