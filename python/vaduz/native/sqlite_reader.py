"""The rows of a SQLite query as column arrays, read by vaduz_sqlite.so on
the caller's own connection (its transaction, its snapshot).

Python's sqlite3 driver makes a tuple per row and an object per value,
which at a hundred million rows is most of the load.  The reader hands
back, per chunk and per column, flat numpy arrays (each value's kind, its
integer, its number as a double, its index among the chunk's distinct
texts) and makes Python objects only for the chunk's distinct texts, or
for every value of a column only when asked (`Column.values`), exactly as
the driver would have made them.

The library is looked up as ``$VADUZ_SQLITE_LIB`` (``off`` disables it),
else beside vaduz_u.so wherever that is found.  Without it, or without
numpy, or on a connection it cannot use, `open_reader` returns None and
the caller reads through the driver."""

import ctypes
import os
import sqlite3
import sys
import threading

from . import lib as _lib

_NAME = "vaduz_sqlite.so"
INTEGER, FLOAT, TEXT, BLOB, NULL = 1, 2, 3, 4, 5
SQLITE_ROW, SQLITE_DONE = 100, 101

_P, _C, _I, _I64, _U32 = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int64,
                          ctypes.c_uint32)
_SIGNATURES = {
    "vzsql_open": (_P, [_P, _C]),
    "vzsql_bind_null": (_I, [_P, _I]),
    "vzsql_bind_int64": (_I, [_P, _I, _I64]),
    "vzsql_bind_double": (_I, [_P, _I, ctypes.c_double]),
    "vzsql_bind_text": (_I, [_P, _I, _C, _I64]),
    "vzsql_status": (_I, [_P]),
    "vzsql_errmsg": (_C, [_P]),
    "vzsql_columns": (_I, [_P]),
    "vzsql_column_name": (_C, [_P, _I]),
    "vzsql_step": (_I, [_P, _I64, ctypes.POINTER(_I64)]),
    "vzsql_bad_text": (_I, [_P]),
    "vzsql_bad_bytes": (_C, [_P]),
    "vzsql_kinds": (_U32, [_P, _I]),
    "vzsql_types": (_P, [_P, _I]),
    "vzsql_ints": (_P, [_P, _I]),
    "vzsql_reals": (_P, [_P, _I]),
    "vzsql_ids": (_P, [_P, _I]),
    "vzsql_distinct": (_I64, [_P, _I]),
    "vzsql_offsets": (_P, [_P, _I]),
    "vzsql_bytes": (_P, [_P, _I]),
    "vzsql_close": (None, [_P]),
    "vzsql_sqlite_symbol": (_P, []),
}

_lock = threading.Lock()
_state = {}


def reset():
    """Forgets the loaded library, so the next read looks it up again (after
    a change of $VADUZ_SQLITE_LIB)."""
    with _lock:
        _state.clear()


def available():
    """Whether rows can be read as column arrays here."""
    so = _load()
    return so is not None and _same_sqlite(so)


def library_path():
    """The reader library to load, or None."""
    env = os.environ.get("VADUZ_SQLITE_LIB")
    if env:
        return None if env.lower() == "off" else os.path.abspath(env)
    try:
        main = _lib.find_library()
    except _lib.VaduzError:
        return None
    p = os.path.join(os.path.dirname(main), _NAME)
    return p if os.path.isfile(p) else None


def _load():
    with _lock:
        if "lib" in _state:
            return _state["lib"]
        _state["lib"] = None
        if _lib._np is None:
            return None
        path = library_path()
        if path is None:
            return None
        try:
            so = ctypes.CDLL(path)
            for name, (res, args) in _SIGNATURES.items():
                f = getattr(so, name)
                f.restype, f.argtypes = res, args
        except (OSError, AttributeError):
            return None
        _state["lib"] = so
        return so


def _same_sqlite(so):
    """Whether the driver and the reader call one and the same SQLite: a
    connection handle is only meaningful to the library that made it."""
    if "same" not in _state:
        ok = False
        try:
            import _sqlite3

            drv = ctypes.CDLL(_sqlite3.__file__)
            ok = (ctypes.cast(drv.sqlite3_libversion, ctypes.c_void_p).value
                  == so.vzsql_sqlite_symbol())
        except (ImportError, OSError, AttributeError):
            ok = False
        _state["same"] = ok
    return _state["same"]


def _handle(con):
    """The sqlite3* of a driver connection, or None.  CPython's connection
    object holds it as its first field after the object header (so in
    every release since the driver joined the standard library)."""
    if sys.implementation.name != "cpython" or type(con) is not sqlite3.Connection:
        return None
    if type(con).__basicsize__ < object.__basicsize__ + ctypes.sizeof(ctypes.c_void_p):
        return None
    try:
        con.total_changes   # raises on a closed connection
    except sqlite3.Error:
        return None
    return ctypes.c_void_p.from_address(id(con) + object.__basicsize__).value


# The driver's exception for each primary result code (its own mapping).
_ERRORS = {
    2: sqlite3.InternalError, 12: sqlite3.InternalError,
    7: MemoryError,
    11: sqlite3.DatabaseError,
    18: sqlite3.DataError,
    19: sqlite3.IntegrityError, 20: sqlite3.IntegrityError,
    21: sqlite3.InterfaceError, 25: sqlite3.InterfaceError,
}
_OPERATIONAL = {1, 3, 4, 5, 6, 8, 9, 10, 13, 14, 15, 16, 17}


def _raise(code, message):
    primary = code & 0xFF
    if primary == 7:
        raise MemoryError()
    cls = _ERRORS.get(primary)
    if cls is None:
        cls = sqlite3.OperationalError if primary in _OPERATIONAL else sqlite3.DatabaseError
    e = cls(message)
    e.sqlite_errorcode = code
    raise e


class Column:
    """One column of one chunk: numpy views valid until the next chunk."""

    __slots__ = ("kinds", "types", "ints", "reals", "ids", "_distinct", "_reader", "_col",
                 "_values", "n")

    def __init__(self, reader, col, n):
        np = _lib._np
        so = reader.so
        h = reader.h
        self._reader, self._col, self.n = reader, col, n
        self.kinds = frozenset(k for k in range(1, 6) if so.vzsql_kinds(h, col) >> k & 1)
        self.types = _view(so.vzsql_types(h, col), np.uint8, n)
        self.ints = _view(so.vzsql_ints(h, col), np.int64, n)
        self.reals = _view(so.vzsql_reals(h, col), np.float64, n)
        self.ids = _view(so.vzsql_ids(h, col), np.int32, n)
        self._distinct = None
        self._values = None

    def __len__(self):
        return self.n

    def only(self, *kinds):
        """Whether every value is of one of `kinds`."""
        return self.kinds <= set(kinds)

    def nulls(self):
        return int((self.types == NULL).sum()) if NULL in self.kinds else 0

    def distinct(self):
        """The chunk's distinct texts (str) and blobs (bytes), by index."""
        if self._distinct is None:
            so, h, c = self._reader.so, self._reader.h, self._col
            m = so.vzsql_distinct(h, c)
            if m == 0:
                self._distinct = []
                return self._distinct
            off = _view(so.vzsql_offsets(h, c), _lib._np.int64, m + 1)
            raw = ctypes.string_at(so.vzsql_bytes(h, c), int(off[m])) if off[m] else b""
            # A blob and a text never share an index: each is numbered on
            # first sight with its kind.
            bounds = off.tolist()
            parts = [raw[bounds[j]:bounds[j + 1]] for j in range(m)]
            if BLOB not in self.kinds:
                self._distinct = [b.decode("utf-8") for b in parts]
            else:
                text = set()
                if TEXT in self.kinds:
                    text = set(_lib._np.unique(self.ids[self.types == TEXT]).tolist())
                self._distinct = [b.decode("utf-8") if j in text else b
                                  for j, b in enumerate(parts)]
        return self._distinct

    @property
    def values(self):
        """Every value as the driver gives it (None, int, float, str, bytes)."""
        if self._values is None:
            if self.kinds <= {INTEGER}:
                self._values = self.ints.tolist()
            elif self.kinds <= {FLOAT}:
                self._values = self.reals.tolist()
            else:
                d = self.distinct()
                ints, reals, ids = self.ints.tolist(), self.reals.tolist(), self.ids.tolist()
                out = []
                for i, t in enumerate(self.types.tolist()):
                    if t == INTEGER:
                        out.append(ints[i])
                    elif t == FLOAT:
                        out.append(reals[i])
                    elif t == NULL:
                        out.append(None)
                    else:
                        out.append(d[ids[i]])
                self._values = out
        return self._values

    def count(self, value):
        """As tuple.count, for None and for whole numbers."""
        if value is None:
            return self.nulls()
        return self.values.count(value)


def _view(addr, dtype, n):
    np = _lib._np
    if not n:
        return np.empty(0, dtype)
    buf = (ctypes.c_char * (n * np.dtype(dtype).itemsize)).from_address(addr)
    return np.frombuffer(buf, dtype, n)


class Chunk:
    """The rows of one step: `columns[j]` is a Column, len() the rows."""

    __slots__ = ("columns", "n")
    native = True

    def __init__(self, columns, n):
        self.columns, self.n = columns, n

    def __len__(self):
        return self.n

    def rows(self):
        """The rows as tuples, as the driver would give them."""
        return list(zip(*[c.values for c in self.columns]))


class Reader:
    """One query on a connection, read in chunks (see chunks())."""

    def __init__(self, so, con, h, sql, params):
        self.so, self.con = so, con
        self.h = None
        self.h = so.vzsql_open(h, sql.encode("utf-8"))
        if not self.h:
            raise MemoryError()
        try:
            self._check(so.vzsql_status(self.h))
            for i, v in enumerate(params, 1):
                if v is None:
                    rc = so.vzsql_bind_null(self.h, i)
                elif isinstance(v, bool) or isinstance(v, int):
                    rc = so.vzsql_bind_int64(self.h, i, int(v))
                elif isinstance(v, float):
                    rc = so.vzsql_bind_double(self.h, i, v)
                elif isinstance(v, str):
                    b = v.encode("utf-8")
                    rc = so.vzsql_bind_text(self.h, i, b, len(b))
                else:
                    raise sqlite3.ProgrammingError("unsupported parameter type %s"
                                                   % type(v).__name__)
                self._check(rc)
        except BaseException:
            self.close()
            raise

    def _check(self, rc):
        if rc not in (0, SQLITE_ROW, SQLITE_DONE):
            # Decoded as strictly as the driver decodes SQLite's messages.
            _raise(rc, self.so.vzsql_errmsg(self.h).decode("utf-8"))

    def chunks(self, size):
        so, h = self.so, self.h
        ncol = so.vzsql_columns(h)
        got = _I64()
        try:
            while True:
                rc = so.vzsql_step(h, size, ctypes.byref(got))
                n = got.value
                bad = so.vzsql_bad_text(h)
                if bad >= 0:
                    # The driver's own words for a text it cannot decode.
                    name = so.vzsql_column_name(h, bad) or b""
                    raise sqlite3.OperationalError(
                        "Could not decode to UTF-8 column '%s' with text '%s'"
                        % (name.decode("utf-8", "replace"),
                           so.vzsql_bad_bytes(h).decode("utf-8", "replace")))
                self._check(rc)
                if n:
                    yield Chunk([Column(self, j, n) for j in range(ncol)], n)
                if rc == SQLITE_DONE:
                    return
        finally:
            self.close()

    def close(self):
        if self.h:
            self.so.vzsql_close(self.h)
            self.h = None

    def __del__(self):
        # A reader whose chunks were never asked for still holds its
        # statement, which would keep the connection from closing cleanly.
        self.close()


def open_reader(con, sql, params=()):
    """A Reader of `sql` on the driver connection `con`, or None when the
    column reader cannot serve it (the caller then uses the driver)."""
    so = _load()
    if so is None or not _same_sqlite(so):
        return None
    h = _handle(con)
    if not h:
        return None
    if any(not isinstance(v, (type(None), bool, int, float, str)) for v in params):
        return None
    if any(isinstance(v, int) and not -2 ** 63 <= v < 2 ** 63 for v in params):
        return None
    return Reader(so, con, h, sql, params)
