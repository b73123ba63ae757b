"""CSV files as a database: each file one table, loaded into an embedded
SQLite database so that everything downstream (labels, WHERE, the graph)
reads it with the same SQL as any other source.

A folder gives one table per ``*.csv`` (comma) or ``*.tsv`` (tab) file, the
file name without its extension naming the table; a list of files gives one
table each.  Column types come from the values:

    INTEGER   every value a whole number (no leading zeros: 007 stays text)
    REAL      every value a decimal number
    BOOLEAN   every value true/false or yes/no (any case), stored as 1 and 0
    DATE      every value YYYY-MM-DD
    DATETIME  every value a date, some with a time (YYYY-MM-DD HH:MM[:SS[.f]],
              'T' allowed, a Z or +HH:MM zone allowed)
    TEXT      anything else

Empty fields are missing values.  Dates stay the text they are, in columns
declared DATE or DATETIME: the host reads such text with SQLite's own
date functions, so a CSV date and the same date typed in a SQLite file give
the same second.  Every date is checked that way before a column is
declared a date.

The database lives in memory, or in a cache file beside the data whose name
carries a hash of the files' names, sizes and modification times: an
unchanged folder is opened again instead of read.  The cache is written to
a temporary file and renamed into place, so a reader never sees half of
one; bad input leaves nothing behind.
"""

import csv as _csv
import hashlib
import io
import gc
import json
import operator
import os
import re
import sqlite3
import time
from dataclasses import dataclass, field

from ..errors import InputError

# Bump when the loader stores anything differently: old caches then miss.
FORMAT = 1

_EXTENSIONS = {".csv": ",", ".tsv": "\t"}

# Whole-column patterns: one value per line, so one match checks a column
# at the regular-expression engine's speed instead of one call per value.
_INT = r"-?(?:0|[1-9][0-9]{0,17})"
_REAL = r"-?(?:(?:0|[1-9][0-9]*)(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?"
_DATE = r"[0-9]{4}-[0-9]{2}-[0-9]{2}"
_TIME = r"[ T][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?(?:Z|[+-][0-9]{2}:[0-9]{2})?"


def _lines(p):
    return re.compile(r"(?:%s\n)*%s" % (p, p))


_INT_LINES = _lines(_INT)
_REAL_LINES = _lines(_REAL)
_DATE_LINES = _lines(_DATE)
_DATETIME_LINES = _lines(_DATE + "(?:" + _TIME + ")?")
_LEADING_ZERO = re.compile(r"(?:^|\n)0[0-9]")
_TRUE = {"true", "yes"}
_FALSE = {"false", "no"}


@dataclass
class LoadedTable:
    name: str
    path: str
    rows: int
    types: list  # declared type of each column, in file order


@dataclass
class Loaded:
    """An embedded database of CSV tables: `path` is the cache file (open
    it read-only) or None, when `connection` holds the tables in memory."""
    name: str
    tables: list
    path: str = None
    connection: sqlite3.Connection = None
    reused: bool = False      # the cache file was up to date
    seconds: float = 0.0
    rows: int = 0
    notes: list = field(default_factory=list)


def csv_files(spec):
    """[(table name, path, delimiter)] of a folder or of a list of files."""
    if isinstance(spec, (str, os.PathLike)):
        spec = os.fspath(spec)
        if os.path.isdir(spec):
            names = sorted(n for n in os.listdir(spec) if not n.startswith(".")
                           and os.path.splitext(n)[1].lower() in _EXTENSIONS
                           and os.path.isfile(os.path.join(spec, n)))
            if not names:
                raise InputError("no CSV files (*.csv, *.tsv) in %s" % spec)
            paths = [os.path.join(spec, n) for n in names]
        else:
            paths = [spec]
    else:
        paths = [os.fspath(p) for p in spec]
        if not paths:
            raise InputError("no CSV files given")
    out, seen = [], {}
    for p in paths:
        stem, ext = os.path.splitext(os.path.basename(p))
        if ext.lower() not in _EXTENSIONS:
            raise InputError("%s is not a CSV file (*.csv or *.tsv)" % p)
        if not os.path.isfile(p):
            raise InputError("CSV file not found: %s" % p)
        if not stem:
            raise InputError("%s has no name to give its table" % p)
        if stem.lower().startswith("sqlite_"):
            raise InputError("%s: table names starting with sqlite_ are reserved by SQLite; "
                             "rename the file" % p)
        # SQLite folds ASCII case in names: Orders.csv and orders.csv clash.
        other = seen.get(stem.lower())
        if other is not None:
            raise InputError("%s and %s would both be table %s; rename one of them"
                             % (other, p, stem))
        seen[stem.lower()] = p
        out.append((stem, p, _EXTENSIONS[ext.lower()]))
    return out


def load_csv(spec, cache=True, log=None):
    """Loads a folder of CSV files, or a list of them, into SQLite.

    `cache`: True keeps the database in a file beside the data and reuses
    it while the files are unchanged (falling back to memory, with a note,
    where the folder cannot be written); False keeps it in memory."""
    t0 = time.perf_counter()
    files = csv_files(spec)
    stats = [(name, os.path.abspath(p), os.stat(p)) for name, p, _ in files]
    label = (os.fspath(spec) if isinstance(spec, (str, os.PathLike))
             else ", ".join(p for _, p, _ in files))
    loaded = Loaded(name=label, tables=[])
    target = _cache_path(spec, stats) if cache else None
    if target is not None and os.path.isfile(target):
        tables = _cached_tables(target, files)
        if tables is not None:
            loaded.path, loaded.tables, loaded.reused = target, tables, True
            loaded.rows = sum(t.rows for t in tables)
            loaded.seconds = time.perf_counter() - t0
            return loaded
    tmp = None
    if target is not None:
        tmp = "%s.tmp-%d" % (target, os.getpid())
        try:
            con = sqlite3.connect(tmp)
        except sqlite3.Error as e:
            loaded.notes.append("CSV tables kept in memory: cannot write a cache beside the "
                                "data (%s)" % e)
            tmp = target = None
    if tmp is None:
        con = sqlite3.connect(":memory:")
    try:
        con.execute("PRAGMA journal_mode = OFF")
        con.execute("PRAGMA synchronous = OFF")
        con.execute("BEGIN")
        # Rows are lists the collector need not scan: with it running,
        # loading a large file takes a third longer.
        collecting = gc.isenabled()
        gc.disable()
        try:
            for name, path, delim in files:
                loaded.tables.append(_load_file(con, name, path, delim))
        finally:
            if collecting:
                gc.enable()
        con.execute("COMMIT")
    except BaseException:
        con.close()
        if tmp is not None:
            _remove(tmp)
        raise
    loaded.rows = sum(t.rows for t in loaded.tables)
    if tmp is not None:
        con.close()
        # A file changed while it was read: the tables are what was read,
        # but the cache would claim the new sizes and times.
        now = [(n, p, os.stat(p)) for n, p, _ in stats]
        if [_stamp(s) for s in now] != [_stamp(s) for s in stats]:
            loaded.notes.append("a CSV file changed while it was read; not cached")
            loaded.connection = sqlite3.connect(":memory:")
            src = sqlite3.connect(tmp)
            src.backup(loaded.connection)
            src.close()
            _remove(tmp)
        else:
            try:
                os.replace(tmp, target)
            except OSError as e:
                _remove(tmp)
                raise InputError("cannot write the CSV cache %s: %s" % (target, e)) from None
            _remove_stale(target)
            loaded.path = target
    else:
        con.execute("PRAGMA query_only = ON")
        loaded.connection = con
    loaded.seconds = time.perf_counter() - t0
    return loaded


def _stamp(st):
    return (st[2].st_size, st[2].st_mtime_ns)


def _cache_path(spec, stats):
    """The cache file of these files: in the folder (of the first file),
    named by a hash of which files make the set and a hash of their sizes
    and times, so an edit, an added or a removed file misses."""
    if isinstance(spec, (str, os.PathLike)) and os.path.isdir(spec):
        folder = os.path.abspath(spec)
        group = folder
    else:
        folder = os.path.dirname(stats[0][1])
        group = "\n".join(sorted(p for _, p, _ in stats))
    key = json.dumps([FORMAT, [[n, p, s.st_size, s.st_mtime_ns] for n, p, s in stats]])
    g = hashlib.sha1(group.encode("utf-8", "surrogateescape")).hexdigest()[:8]
    k = hashlib.sha1(key.encode("utf-8", "surrogateescape")).hexdigest()[:16]
    return os.path.join(folder, ".vaduz-%s-%s.sqlite" % (g, k))


def _cached_tables(path, files):
    """The tables of a cache file, or None when it does not hold exactly
    these files' tables (then it is built again)."""
    try:
        con = sqlite3.connect("file:%s?mode=ro" % path.replace("?", "%3f").replace("#", "%23"),
                              uri=True)
        try:
            names = [r[0] for r in con.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")]
            if names != [n for n, _, _ in files]:
                return None
            out = []
            for name, p, _ in files:
                types = [r[2] for r in con.execute("PRAGMA table_info(%s)" % quote(name))]
                rows = con.execute("SELECT count(*) FROM %s" % quote(name)).fetchone()[0]
                out.append(LoadedTable(name, p, rows, types))
            return out
        finally:
            con.close()
    except sqlite3.Error:
        return None


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _remove_stale(current):
    folder, base = os.path.split(current)
    prefix = base[:len(".vaduz-") + 9]  # ".vaduz-" + group hash + "-"
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for n in names:
        if n.startswith(prefix) and n.endswith(".sqlite") and n != base:
            _remove(os.path.join(folder, n))


def quote(name):
    return '"' + name.replace('"', '""') + '"'


def _read_text(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise InputError("%s is not UTF-8 text: at byte offset %d (0x%02x) %s; save it as UTF-8"
                         % (path, e.start, data[e.start], e.reason)) from None
    return text[1:] if text.startswith("\ufeff") else text


def _load_file(con, name, path, delim):
    text = _read_text(path)
    reader = _csv.reader(io.StringIO(text, newline=""), delimiter=delim, strict=True)
    try:
        header = next(reader, None)
        if header is None:
            raise InputError("%s is empty: a CSV file starts with a header line naming its "
                             "columns" % path)
        rows = list(reader)
    except _csv.Error as e:
        raise InputError("%s line %d: %s" % (path, reader.line_num, e)) from None
    width = len(header)
    lengths = set(map(len, rows))
    if 0 in lengths:  # blank lines carry no row
        rows = [r for r in rows if r]
        lengths.discard(0)
    _check_header(path, header)
    if lengths - {width}:
        line, n = _ragged_line(text, delim, width)
        raise InputError("%s line %d: %d field(s) where the header has %d" % (
            path, line, n, width))
    cols = list(zip(*rows)) if rows else [()] * width
    types, converters, empties = [], [], []
    for col in cols:
        decl, conv, has_empty = _column_type(col)
        types.append(decl)
        converters.append(conv)
        empties.append(has_empty)
    con.execute("CREATE TABLE %s (%s)" % (quote(name), ", ".join(
        "%s %s" % (quote(h), t) for h, t in zip(header, types))))
    if any(converters):
        values = [conv(col) if conv else col for col, conv in zip(cols, converters)]
        rows = zip(*values)
    con.executemany("INSERT INTO %s VALUES (%s)" % (quote(name), ", ".join("?" * width)), rows)
    for h, conv, has_empty in zip(header, converters, empties):
        if has_empty and conv is None:  # converted columns already hold NULL
            con.execute("UPDATE %s SET %s = NULL WHERE %s = ''" % (
                quote(name), quote(h), quote(h)))
    return LoadedTable(name, path, len(cols[0]) if cols else 0, types)


def _check_header(path, header):
    seen = {}
    for i, h in enumerate(header):
        if not h.strip():
            raise InputError("%s: column %d of the header has no name" % (path, i + 1))
        # SQLite compares column names without ASCII case, as it does tables.
        j = seen.setdefault(h.lower(), i)
        if j != i:
            raise InputError("%s: the header names column %r twice (columns %d and %d)"
                             % (path, h, j + 1, i + 1))


def _ragged_line(text, delim, width):
    """(line, fields) of the first row whose width differs from the header's."""
    reader = _csv.reader(io.StringIO(text, newline=""), delimiter=delim, strict=True)
    next(reader)
    start = reader.line_num + 1
    for row in reader:
        if row and len(row) != width:
            return start, len(row)
        start = reader.line_num + 1
    return start, 0


def _column_type(col):
    """(declared type, converter of the column's texts or None, whether it
    has empty fields).  Without a converter the texts are stored as they are
    (SQLite's INTEGER affinity makes whole numbers integers) and empty ones
    are set to NULL afterwards."""
    # Columns repeat their values (codes, dates, small counts): every check
    # runs on the distinct ones, unless a sample says they hardly repeat.
    sample = col[:1000]
    if len(set(sample)) * 4 > len(sample) * 3:
        values = list(filter(None, col))
        has_empty = len(values) < len(col)
    else:
        values = set(col)
        has_empty = "" in values
        values.discard("")
    if not values:
        return "TEXT", None, has_empty
    blob = "\n".join(values)
    kind = _number_kind(blob, values)
    if kind == "INTEGER":
        return "INTEGER", None, has_empty
    if kind == "REAL":
        return "REAL", _reals, has_empty
    first = next(iter(values))
    if len(values) <= 4 and {v.lower() for v in values} <= _TRUE | _FALSE:
        return "BOOLEAN", _booleans, has_empty
    if first[:1].isdigit() and "-" in first[:5]:
        width = len(first)
        if _fixed_width_times(blob, len(values), width):
            shape = "DATE" if width == 10 else "DATETIME"
        elif _DATE_LINES.fullmatch(blob):
            shape = "DATE"
        elif _DATETIME_LINES.fullmatch(blob):
            shape = "DATETIME"
        else:
            shape = None
        if shape and _dates_read(values):
            return shape, None, has_empty
    return "TEXT", None, has_empty


_NO_DIGITS = str.maketrans("", "", "0123456789")


def _number_kind(blob, values):
    """INTEGER or REAL when every line of `blob` is a number of that kind,
    else None (codes with leading zeros, such as 007, are not numbers).
    Plain decimals are recognised by what is left once digits are deleted,
    at the speed of string methods; other shapes (exponents) by the
    patterns."""
    body = ("\n" + blob).replace("\n-", "\n")  # each value after "\n", signs dropped
    rest = body.translate(_NO_DIGITS)
    if "-" not in rest and set(rest) <= {"\n", "."} and ".." not in rest:
        ends = body + "\n"
        if "\n\n" in ends or "\n.\n" in ends:
            return None  # a sign or a point without digits
        if "\n0" in body and _LEADING_ZERO.search(body):
            return None
        if "." in rest:
            return "REAL"
        if max(map(len, values)) <= 18:
            return "INTEGER"  # longer ones may not fit 64 bits: ids kept as text
    if _INT_LINES.fullmatch(blob):
        return "INTEGER"
    if _REAL_LINES.fullmatch(blob):
        return "REAL"
    return None


# Separators of the fixed-width ISO forms YYYY-MM-DD[ HH:MM[:SS]].
_SEPARATORS = {4: "-", 7: "-", 10: " T", 13: ":", 16: ":"}


def _fixed_width_times(blob, n, width):
    """Whether `blob` is `n` values of one ISO shape, `width` characters each
    (10, 16 or 19), checked a character position at a time."""
    step = width + 1
    if width not in (10, 16, 19) or len(blob) != n * step - 1:
        return False
    for pos in range(width):
        chars = blob[pos::step]
        sep = _SEPARATORS.get(pos)
        if sep is None:
            if not (chars.isdigit() and chars.isascii()):
                return False
        elif not set(chars) <= set(sep):
            return False
    return True


def _reals(col):
    # Python's float() rounds correctly; SQLite's own text-to-real
    # conversion can miss the last bit of a 17-digit value.
    if "" not in col:
        return list(map(float, col))
    return [float(v) if v else None for v in col]


def _booleans(col):
    word = {v: None if not v else 1 if v.lower() in _TRUE else 0 for v in set(col)}
    return list(map(word.__getitem__, col))


_checker = None
_DAY = operator.itemgetter(slice(0, 10))
_CLOCK = operator.itemgetter(slice(10, None))


def _dates_read(values):
    """Whether SQLite reads every one of these texts (all of the ISO shape)
    as a date: the pattern lets through months like 13 and hours like 25.
    Days and times of day are checked apart, as there are few of each."""
    global _checker
    if _checker is None:
        _checker = sqlite3.connect(":memory:", check_same_thread=False)
    days = json.dumps(list(set(map(_DAY, values))))
    clocks = json.dumps(list(set(map(_CLOCK, values)) - {""}))
    bad = _checker.execute(
        "SELECT (SELECT count(*) FROM json_each(?) WHERE julianday(value) IS NULL) + "
        "(SELECT count(*) FROM json_each(?) WHERE julianday('2000-01-01' || value) IS NULL)",
        (days, clocks)).fetchone()[0]
    return bad == 0
