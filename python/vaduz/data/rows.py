"""Rows to nodes, edges and cells: every row of the database read once.

Nodes are numbered table by table in key order; each foreign key is an edge
from the referenced row (parent) to the referencing row (child); each
non-null value of an encoded column is a cell.  Numbers are standardised per
column (the statistics are kept, so a prediction can be put back into the
column's units)."""

import array
import decimal
import itertools
import math

from ..errors import InputError
from ..native import lib as _lib
from ..native import sqlite_reader as _nat
from ..native.model import PARENTS, SEM_TYPES
from ..sources.base import FIRST_SECOND, LAST_SECOND, quote, time_sql
from .keys import IntKeys, KeyIndex

NUMBER, TEXT, DATETIME, BOOLEAN = (SEM_TYPES[k] for k in ("number", "text", "datetime",
                                                          "boolean"))

class Data:
    """Every row of the database as a node with its cells.

    Nodes are numbered table by table; cells are stored per node (CSR:
    cell_ptr) with their column, semantic type, scalar value and text
    vocabulary index (-1: none).  With numpy the arrays are numpy arrays.

    Each array holds its values in the narrowest type that fits, since at
    a hundred million rows every byte per row is 100 MB: node numbers and
    cell offsets 32-bit, text indexes 16-bit (32-bit past 2^15 - 1
    distinct texts), table and column ids 16-bit,
    semantic types and per-node cell counts 8-bit (int32 past 255 cells),
    values float32, times float64; parents as many slots per node as the
    tables have foreign keys (at most PARENTS).  The library's int64 arrays
    are made per batch, and once for the graph.  Integer keys are one int64
    array per table (IntKeys), found by binary search (KeyIndex)."""

    def __init__(self):
        self.tables = []
        self.offsets = []       # first node of each table
        self.pk_values = []     # per table: key value of each row
        self.times = None       # per node: seconds, NaN without a time
        self.node_table = None  # per node: table index
        self.cells = None       # per node: number of cells
        self.parents = None     # per node: up to PARENTS parent nodes (-1: none)
        # The edges are not stored: each is a (parent, node) pair of
        # `parents`, except the links past a node's last slot (extra_edges,
        # (src, dst), usually empty) and rows whose slots name their child
        # rather than their parent (reversed: (first node, count) ranges).
        self.extra_edges = None
        self.reversed = ()
        self.cell_ptr = None
        self.cell_col = None
        self.cell_sem = None
        self.cell_val = None
        self.cell_txt = None
        self.vocab = {}         # text value -> vocabulary index
        self.col_labels = []    # per global column: the text its name embeds
        self.missing_parents = 0
        self.unreadable = 0
        self.null_keys = 0      # rows without a primary key: no node
        self.col_stats = {}     # global column -> (mean, std) of its standardisation
        self.col_norm = {}      # global column -> (scale, mean, divisor) as applied
        self.notes = []         # what was read as missing, and why
        self._node_of = {}
        self.src = None         # the source, while rows are read
        self.added = 0          # rows added by an assumption, numbered after every table

    def node_of(self, table):
        """{key value: node} of a table (a mapping with get())."""
        m = self._node_of.get(table.name)
        if m is None:
            base = self.offsets[table.index]
            keys = self.pk_values[table.index]
            if isinstance(keys, IntKeys) and _ascending(keys.values):
                m = KeyIndex(keys, base, _lib._np if hasattr(keys.values, "dtype") else None)
            else:
                m = {v: base + i for i, v in enumerate(keys)}
            self._node_of[table.name] = m
        return m

    @property
    def n_nodes(self):
        return (self.offsets[-1] if self.offsets else 0) + self.added

    @property
    def edge_src(self):
        """Parent of every edge, in node order (compact: for inspection;
        the graph takes graph_edges)."""
        return _stored_edges(self)[0]

    @property
    def edge_dst(self):
        return _stored_edges(self)[1]

    @property
    def n_edges(self):
        return edge_count(self)


class Stacked:
    """A read-only numpy array made of `base` followed by `extra`, with no
    copy of `base`.  Rows appended for one cut-off (the label history) sit
    beside the database's arrays this way: at a hundred million rows a copy
    per cut-off would double the memory for a few percent more rows.

    Indexing by an integer, a slice or an integer array reads as the joined
    array would, in `dtype` (the wider of the two); `np.asarray`, `copy`
    and `astype` join the parts, one allocation each."""

    __slots__ = ("base", "extra", "dtype", "shape")

    def __init__(self, base, extra):
        import numpy as np

        if isinstance(base, Stacked):  # rows appended to appended rows
            extra = np.concatenate([base.extra, np.asarray(extra, base.extra.dtype)])
            base = base.base
        self.base = base
        self.dtype = np.result_type(base.dtype, extra.dtype)
        self.extra = extra
        self.shape = (len(base) + len(extra),) + tuple(base.shape[1:])

    def __reduce__(self):
        return Stacked, (self.base, self.extra)

    def __len__(self):
        return self.shape[0]

    @property
    def ndim(self):
        return len(self.shape)

    @property
    def nbytes(self):
        return self.base.nbytes + self.extra.nbytes

    def __iter__(self):
        yield from self.base
        yield from self.extra

    def __getitem__(self, i):
        import numpy as np

        n0 = len(self.base)
        if isinstance(i, (int, np.integer)):
            j = int(i) + (len(self) if i < 0 else 0)
            if not 0 <= j < len(self):
                raise IndexError("index %d out of range for %d rows" % (int(i), len(self)))
            x = self.base[j] if j < n0 else self.extra[j - n0]
            return x.astype(self.dtype) if x.dtype != self.dtype else x
        if isinstance(i, tuple):   # rows first, then within them
            rows, rest = self[i[0]], i[1:]
            if not rest:
                return rows
            return rows[rest] if isinstance(i[0], (int, np.integer)) else \
                rows[(slice(None),) + rest]
        if isinstance(i, slice):
            lo, hi, step = i.indices(len(self))
            if step == 1 and hi <= n0:
                return self.base[lo:hi].astype(self.dtype, copy=False)
            if step == 1 and lo >= n0:
                return self.extra[lo - n0:hi - n0].astype(self.dtype, copy=False)
            return self.copy()[i]
        idx = np.asarray(i)
        if idx.dtype == bool or idx.dtype.kind not in "iu":
            return self.copy()[i]
        if idx.dtype.kind == "i" and idx.size and int(idx.min()) < 0:
            idx = np.where(idx < 0, idx + len(self), idx)
        low = idx < n0
        if low.all():
            return self.base[idx].astype(self.dtype, copy=False)
        out = np.empty(idx.shape + self.shape[1:], self.dtype)
        out[low] = self.base[idx[low]]
        out[~low] = self.extra[idx[~low] - n0]
        return out

    def __setitem__(self, i, v):
        raise TypeError("the rows of the database are read-only here")

    def astype(self, dtype, copy=True):
        import numpy as np

        out = np.empty(self.shape, dtype)
        n0 = len(self.base)
        out[:n0] = self.base
        out[n0:] = self.extra
        return out

    def copy(self):
        return self.astype(self.dtype)

    def __array__(self, dtype=None):
        return self.astype(dtype or self.dtype)


def _ascending(a):
    if hasattr(a, "dtype"):
        return len(a) < 2 or bool((a[1:] > a[:-1]).all())
    return all(a[i] < a[i + 1] for i in range(len(a) - 1))


def column_label(table, column):
    """The text a column's name embeds as."""
    return "%s %s" % (table, column.replace("_", " "))


_SEM = {"number": NUMBER, "text": TEXT, "datetime": DATETIME, "boolean": BOOLEAN}
_TRUE = {"1", "true", "t", "yes", "y"}
_FALSE = {"0", "false", "f", "no", "n"}


def _number(v):
    if isinstance(v, (int, float, decimal.Decimal)):
        return float(v)
    if isinstance(v, str):
        return float(v)
    raise ValueError(v)


def _boolean(v):
    if isinstance(v, (int, float, decimal.Decimal)):
        return 1.0 if v else 0.0
    if isinstance(v, str):
        s = v.strip().lower()
        if s in _TRUE:
            return 1.0
        if s in _FALSE:
            return 0.0
    raise ValueError(v)


_INTS = {int, bool, type(None)}


def _floats(values, convert, data, np):
    """Column values as floats, NaN for null or unreadable ones (counted)."""
    if _native(values):
        if values.only(_nat.INTEGER, _nat.FLOAT, _nat.NULL) and (
                convert is _number or values.only(_nat.INTEGER, _nat.NULL)):
            x = values.reals.copy()
            return x if convert is _number else np.where(np.isnan(x), x, x != 0)
        values = values.values
    if np is not None and convert is _number:
        try:
            return np.array(values, dtype=np.float64)
        except (TypeError, ValueError):
            pass  # some value is not a number: sort them out one by one
    elif np is not None and set(map(type, values)) <= _INTS:
        x = np.array(values, dtype=np.float64)   # None reads as NaN
        return np.where(np.isnan(x), x, x != 0)
    out = []
    for v in values:
        if v is None:
            out.append(math.nan)
            continue
        try:
            out.append(convert(v))
        except (TypeError, ValueError):
            data.unreadable += 1
            out.append(math.nan)
    return np.array(out, dtype=np.float64) if np is not None else out


# Limits of the compact arrays: node numbers, text indexes and cell offsets
# are 32-bit, table and column ids 16-bit.  Past a limit the load stops with
# a message before anything large is allocated.
MAX_NODES = 2 ** 31 - 1
MAX_TEXTS = 2 ** 31 - 1
MAX_TABLES = 2 ** 15 - 1
MAX_COLUMNS = 2 ** 15 - 1
CHUNK = 65536        # rows fetched per round trip and converted at once


def _stream(src, sql, params=(), columns=False):
    """The rows of a query in chunks: a cursor when the source can stream,
    else every row at once.  With `columns`, a source that reads its rows
    straight into column arrays gives those chunks instead (see
    _Reader.chunk): the same values, with no tuple per row."""
    if columns and hasattr(src, "stream_columns"):
        parts = src.stream_columns(sql, params, CHUNK)
        if parts is not None:
            yield from parts
            return
    if hasattr(src, "stream"):
        yield from src.stream(sql, params, CHUNK)
    else:
        rows = src.execute(sql, params)
        for lo in range(0, len(rows), CHUNK):
            yield rows[lo:lo + CHUNK]


def _index_dtype(np, n):
    return np.int32 if n <= MAX_NODES else np.int64


class _Reader:
    """The rows of one table read chunk by chunk into its column arrays."""

    def __init__(self, d, t, rows, np):
        self.d, self.t, self.np, self.rows = d, t, np, rows
        self.enc = [c for c in t.columns if c.encoded]
        self.bad = {}           # column -> (out of range, of them small enough for ms)
        self.int_keys = True
        self.keys = (np.empty(rows, np.int64) if np is not None
                     else array.array(_lib.I64.code, bytes(8 * rows)))
        self.key_list = None
        # Foreign keys holding plain integers that name an integer key are
        # matched here, from the same row as the child's own key; any
        # other is left to the database (_parent_nodes).
        self.fks = []           # [fk index, column, parent table, nodes or raw keys, state]
        for j, (col, ref, ref_col) in enumerate(t.fks):
            rt = next((x for x in d.tables if x.name == ref), None)
            if np is not None and rt is not None and ref_col in (None, rt.pk):
                self.fks.append([j, col, rt, None, "open"])
        self.fk_missing = {}
        self.cols = []
        for c in self.enc:
            if c.vtype == "text":
                self.cols.append(np.empty(rows, np.int32) if np is not None
                                 else array.array(_lib.I32.code, bytes(4 * rows)))
            elif c.vtype == "number":
                self.cols.append(np.empty(rows, np.float64) if np is not None
                                 else array.array("d", bytes(8 * rows)))
            else:
                self.cols.append(np.empty(rows, np.float32) if np is not None
                                 else array.array("f", bytes(4 * rows)))

    def _keys(self, lo, vals):
        if _native(vals):
            if self.int_keys and vals.only(_nat.INTEGER):
                self.keys[lo:lo + len(vals)] = vals.ints
                return
            vals = vals.values
        if self.int_keys:
            if set(map(type, vals)) == {int}:
                try:
                    if self.np is not None:
                        self.keys[lo:lo + len(vals)] = self.np.array(vals, self.np.int64)
                    else:
                        self.keys[lo:lo + len(vals)] = array.array(self.keys.typecode, vals)
                    return
                except OverflowError:
                    pass
            self.int_keys = False
            self.key_list = [int(k) for k in self.keys[:lo]]
            self.keys = None
        self.key_list.extend(vals)

    def _times(self, vals, name):
        """Seconds as floats (NaN: none), times outside the years 1 to 9999
        (and infinities) read as missing and counted for the column's note."""
        np = self.np
        if _native(vals):
            if vals.only(_nat.INTEGER, _nat.FLOAT, _nat.NULL):
                x = vals.reals.copy()
                nan = np.isnan(x)
                if int(nan.sum()) == vals.nulls():
                    return self._in_years(x, name)
            vals = vals.values
        if np is not None:
            x = np.array(vals, np.float64)
            nan = np.isnan(x)
            if int(nan.sum()) == vals.count(None):
                return self._in_years(x, name)
        out, bad, big = [], 0, 0
        for v in vals:
            if v is not None and not FIRST_SECOND <= v <= LAST_SECOND:
                bad += 1
                big += abs(v) < 1000 * LAST_SECOND
                v = None
            out.append(math.nan if v is None else float(v))
        if bad:
            self._count(name, bad, big)
        return np.array(out, np.float64) if np is not None else out

    def _in_years(self, x, name):
        np = self.np
        out = (x < FIRST_SECOND) | (x > LAST_SECOND)
        bad = int(out.sum())
        if bad:
            big = int((np.abs(x[out]) < 1000 * LAST_SECOND).sum())
            x[out] = math.nan
            self._count(name, bad, big)
        return x

    def _count(self, name, bad, big):
        self.d.unreadable += bad
        b, g = self.bad.get(name, (0, 0))
        self.bad[name] = (b + bad, g + big)

    def notes(self, names):
        for key in names:
            if key in self.bad:
                bad, big = self.bad[key]
                name = key[1]
                hint = ("; numbers are read as seconds since 1970, and these look like "
                        "milliseconds" if big == bad else "")
                self.d.notes.append("%s.%s: %d time(s) outside the years 1 to 9999 read as "
                                    "missing%s" % (self.t.name, name, bad, hint))

    def _fk_chunk(self, fk, lo, vals):
        """One chunk of a foreign key column: parent nodes when the parent
        table is read already (else its raw keys, matched later)."""
        np = self.np
        j, col, rt, out, state = fk[:5]
        if state == "slow":
            return
        if _native(vals):
            # Integers and NULLs only, as below; a NULL reads as 0 beside
            # its mask.
            if not vals.only(_nat.INTEGER, _nat.NULL):
                fk[4] = "slow"
                fk[3] = None
                return
            null = vals.types == _nat.NULL if _nat.NULL in vals.kinds else None
            x = vals.ints.copy()
        elif not set(map(type, vals)) <= {int, type(None)}:
            fk[4] = "slow"
            fk[3] = None
            return
        elif type(None) in set(map(type, vals)):
            null = np.array([v is None for v in vals], bool)
            x = np.array([0 if v is None else v for v in vals], np.int64)
        else:
            null = None
            try:
                x = np.array(vals, np.int64)
            except OverflowError:
                fk[4] = "slow"
                fk[3] = None
                return
        ready = rt.index < self.t.index
        if out is None:
            out = fk[3] = (np.full(self.rows, -1, np.int32) if ready
                           else np.zeros(self.rows, np.int64))
            if not ready:
                fk.append(np.zeros(self.rows, bool))
        if ready:
            idx = self.d.node_of(rt)
            if not isinstance(idx, KeyIndex) or not _exact_in_float(idx.keys, np):
                fk[4] = "slow"
                fk[3] = None
                return
            v = idx.nodes(x, np)
            if null is not None:
                v[null] = -1
            self.fk_missing[j] = self.fk_missing.get(j, 0) + int(
                (v < 0).sum() - (0 if null is None else null.sum()))
            out[lo:lo + len(vals)] = v
        else:
            out[lo:lo + len(vals)] = x
            if null is not None:
                fk[5][lo:lo + len(vals)] = null

    def linked(self):
        """{fk index: (parent nodes per row, keys naming no row)} of the
        foreign keys matched while reading."""
        out = {}
        for fk in self.fks:
            j, col, rt, vals, state = fk[:5]
            if state == "slow" or vals is None:
                continue
            if rt.index < self.t.index:
                out[j] = (vals, self.fk_missing.get(j, 0))
            else:
                out[j] = ("raw", vals, fk[5], rt)
        return out

    def chunk(self, lo, rows, base):
        d, t, np = self.d, self.t, self.np
        cols = rows.columns if _native(rows) else list(zip(*rows))
        n = len(rows)
        self._keys(lo, cols[0])
        tname = t.time_col or (t.time_via[0] if t.time_via else None)
        if t.has_time:
            tm = self._times(cols[1], ("time", tname))
        else:
            tm = cols[1]
            tm = (tm.reals.copy() if _native(tm) and tm.only(_nat.NULL) else
                  np.array(_values(tm), np.float64) if np is not None
                  else [math.nan if v is None else float(v) for v in tm])
        if np is not None:
            d.times[base + lo:base + lo + n] = tm
        else:
            d.times[base + lo:base + lo + n] = array.array("d", tm)
        k = 2
        vocab = d.vocab
        for c, buf in zip(self.enc, self.cols):
            vals = cols[k]
            if c.vtype == "datetime":
                present = cols[k + 1]
                k += 2
                if c.name == t.time_col:
                    vals = cols[1]
                # A NULL value gives no seconds; a value that gives none
                # is unreadable.
                zero = (int((present.ints == 0).sum()) if _native(present) and
                        present.only(_nat.INTEGER) else _values(present).count(0))
                d.unreadable += vals.count(None) - zero
                x = self._times(vals, ("column", c.name))
            elif c.vtype == "text":
                k += 1
                if _native(vals) and vals.only(_nat.TEXT, _nat.NULL):
                    ids = _intern_ids(vals, vocab, np)
                elif set(map(type, _values(vals))) <= _TEXTS:
                    ids = _intern(_values(vals), vocab)
                else:
                    ids = []
                    add = ids.append
                    for v in _values(vals):
                        if v is None:
                            add(-1)
                        elif isinstance(v, bytes):
                            d.unreadable += 1
                            add(-1)
                        else:
                            add(vocab.setdefault(str(v), len(vocab)))
                if len(vocab) > MAX_TEXTS:
                    raise InputError("%s.%s: more than %d distinct texts (the limit of a "
                                     "text index)" % (t.name, c.name, MAX_TEXTS))
                x = ids
            else:
                k += 1
                x = _floats(vals, _boolean if c.vtype == "boolean" else _number, d, np)
            if np is not None:
                buf[lo:lo + n] = x
            else:
                buf[lo:lo + n] = array.array(buf.typecode, x)
        for fk in self.fks:
            self._fk_chunk(fk, lo, cols[k])
            k += 1


_TEXTS = {str, type(None)}


def _native(part):
    """Whether a chunk or a column came from the column reader."""
    return getattr(part, "native", False) or isinstance(part, _nat.Column)


def _values(col):
    """A column's values as the driver gives them, whichever way it was read."""
    return col.values if isinstance(col, _nat.Column) else col


def _intern_ids(col, vocab, np):
    """_intern for a column of texts and NULLs read as column arrays: the
    chunk's distinct texts are numbered in the order they first occur,
    exactly as one setdefault per value would."""
    texts = col.distinct()
    lut = np.empty(len(texts) + 1, np.int32)
    for j, s in enumerate(texts):
        lut[j] = vocab.setdefault(s, len(vocab))
    lut[-1] = -1    # a NULL's index -1 picks this
    return lut[col.ids]


def _intern(vals, vocab):
    """Vocabulary indexes of texts (-1: None), new texts numbered in the
    order they first appear, as one setdefault per value would, with no
    Python step per value."""
    new = [v for v in dict.fromkeys(vals) if v is not None and v not in vocab]
    vocab.update(zip(new, range(len(vocab), len(vocab) + len(new))))
    return list(map(vocab.get, vals, itertools.repeat(-1)))


def load_rows(src, tables, xb):
    """Reads every row once and builds nodes, edges and cells (arrays of the
    backend `xb`).  Each table is read in chunks straight into its arrays;
    every array holds its values in the narrowest type that fits."""
    np = xb.np
    d = Data()
    d.tables = tables
    d.src = src
    if len(tables) > MAX_TABLES:
        raise InputError("the database has %d tables; at most %d can be read"
                         % (len(tables), MAX_TABLES))
    n_cols = sum(1 for t in tables for c in t.columns if c.encoded)
    if n_cols + 2 > MAX_COLUMNS:   # the target and the label history take one each
        raise InputError("the database has %d encoded columns; at most %d can be read"
                         % (n_cols, MAX_COLUMNS - 2))
    counts = []
    for t in tables:
        # A row without a key cannot be named, linked or reported: no node.
        # Both counts in one pass over the table.
        nulls, keyed = src.execute("SELECT count(*) - count(%s), count(%s) FROM %s" % (
            quote(t.pk), quote(t.pk), quote(t.name)))[0]
        d.null_keys += int(nulls)
        counts.append(int(keyed))
    n = sum(counts)
    if n == 0:
        raise InputError("the database has no rows")
    if n > MAX_NODES:
        raise InputError("the database has %d rows; at most %d (2^31 - 1) can be read"
                         % (n, MAX_NODES))
    offset = 0
    for c in counts:
        d.offsets.append(offset)
        offset += c
    d.offsets.append(offset)
    max_cells = sum(counts[t.index] * sum(1 for c in t.columns if c.encoded) for t in tables)
    if np is not None:
        d.times = np.empty(n, np.float64)
        d.node_table = np.empty(n, np.int16)
        # Column ids in 8 bits while every id fits, counting the two the
        # target and the label history may add (one byte a cell).
        cell_arrays = _CellArrays(np, max_cells, n,
                                  np.int8 if n_cols + 2 <= _COLUMNS8 else np.int16)
    else:
        d.times = array.array("d", bytes(8 * n))
        d.node_table = array.array("h", bytes(2 * n))
        cell_arrays = _CellArrays(None, 0, n)
    for t in tables:
        for c in t.columns:
            if c.encoded:
                d.col_labels.append(column_label(t.name, c.name))
    linked = {}
    for t in tables:
        rows = counts[t.index]
        base = d.offsets[t.index]
        d.node_table[base:base + rows] = (np.full(rows, t.index, np.int16) if np is not None
                                          else array.array("h", [t.index]) * rows)
        r = _Reader(d, t, rows, np)
        sel = [quote(t.pk), time_sql(src, t)]
        for c in r.enc:
            if c.vtype == "datetime":
                # The table's own time column is converted once (the
                # conversion is most of the database's work on a table of
                # events): its cells reuse the row times.
                sel.append("NULL" if c.name == t.time_col else src.seconds(quote(c.name), c))
                sel.append("%s IS NOT NULL" % quote(c.name))
            else:
                sel.append(quote(c.name))
        sel.extend(quote(fk[1]) for fk in r.fks)
        sql = "SELECT %s FROM %s WHERE %s IS NOT NULL ORDER BY %s" % (
            ", ".join(sel), quote(t.name), quote(t.pk),
            src.ordered(quote(t.pk), t.column(t.pk)))
        lo = 0
        try:
            for part in _stream(src, sql, columns=np is not None):
                if lo + len(part) > rows:
                    raise InputError("%s changed while it was read" % t.name)
                r.chunk(lo, part, base)
                lo += len(part)
            if lo != rows:
                raise InputError("%s changed while it was read" % t.name)
            r.notes(([("time", t.time_col or t.time_via[0])] if t.has_time else []) +
                    [("column", c.name) for c in r.enc if c.vtype == "datetime"])
            _check_keys(t, r, rows, np)
            _check_chosen_time(tables, t, d.times[base:base + rows], np)
            d.pk_values.append(IntKeys(r.keys) if r.int_keys else r.key_list)
            cell_arrays.add(d, t, r)
            linked[t.index] = r.linked()
        except MemoryError:
            raise InputError("out of memory while reading table %s (%d of its %d rows read)"
                             % (t.name, lo, rows)) from None
        del r
    cell_arrays.finish(d)
    try:
        _build_nodes(d, np, linked)
    except MemoryError:
        raise InputError("out of memory while linking the rows of the database") from None
    d.src = None
    return d


def _check_keys(t, r, rows, np):
    """Two rows under one key cannot be told apart, linked or reported."""
    if r.int_keys:
        keys = r.keys[:rows]
        if np is not None:
            distinct = rows - int((keys[1:] == keys[:-1]).sum()) if rows else 0
        else:
            distinct = rows - sum(1 for i in range(1, rows) if keys[i] == keys[i - 1])
        # Rows come ordered by key, so equal keys are neighbours.
    else:
        distinct = len(set(r.key_list))
    if distinct < rows:
        raise InputError("the key %s.%s is not unique: %d rows, %d distinct values; name a "
                         "unique column with --key %s.COLUMN" % (
                             t.name, t.pk, rows, distinct, t.name))


def _check_chosen_time(tables, t, times, np):
    """A time column the user named that holds no time at all is a mistake
    in the setup, not a table whose rows are always known."""
    if not t.time_col or not len(times) or t.name not in getattr(tables, "chosen_times", ()):
        return
    empty = bool(np.isnan(times).all()) if np is not None else all(x != x for x in times)
    if empty:
        raise InputError("--time-column %s.%s: the column holds no dates or times (none of "
                         "its %d values reads as one)" % (t.name, t.time_col, len(times)))


_BLOCK = 1 << 20     # rows turned into cells at once


# Distinct texts whose indexes a 16-bit cell_txt holds.
_TEXT16 = 2 ** 15 - 1
# Column ids an 8-bit cell_col holds.
_COLUMNS8 = 2 ** 7 - 1


class _CellArrays:
    """Cells of every table, written table by table into arrays sized for
    the most cells the tables can hold (pages past the last cell are never
    touched)."""

    def __init__(self, np, max_cells, n, col_kind=None):
        self.np = np
        self.total = 0
        if np is not None:
            self.ptr = np.empty(n + 1, _index_dtype(np, max_cells))
            self.ptr[0] = 0
            self.col = np.empty(max_cells, col_kind or np.int16)
            self.sem = np.empty(max_cells, np.uint8)
            self.val = np.empty(max_cells, np.float32)
            # Text indexes in 16 bits while the vocabulary allows (widened
            # when it outgrows them: most databases have far fewer distinct
            # texts than 2^15, and every cell has an index).
            self.txt = np.empty(max_cells, np.int16)
        else:
            self.ptr = array.array(_lib.I32.code, [0])
            self.col = array.array("h")
            self.sem = array.array("B")
            self.val = array.array("f")
            self.txt = array.array(_lib.I32.code)

    def add(self, d, t, r):
        np = self.np
        base = d.offsets[t.index]
        rows = r.rows
        for j, c in enumerate(r.enc):
            if c.vtype == "number":
                x = r.cols[j]
                d.unreadable += int(np.isinf(x).sum()) if np is not None else \
                    sum(1 for v in x if math.isinf(v))
                x, d.col_stats[c.gid], d.col_norm[c.gid] = _standardize(x, np)
                r.cols[j] = x.astype(np.float32) if np is not None else array.array("f", x)
        if np is None:
            self._add_plain(r)
            return
        if not r.enc:
            self.ptr[base + 1:base + rows + 1] = self.total
            return
        if len(d.vocab) > _TEXT16 and self.txt.dtype != np.int32:
            wide = np.empty(len(self.txt), np.int32)   # pages past `total` stay untouched
            wide[:self.total] = self.txt[:self.total]
            self.txt = wide
        gids = np.array([c.gid for c in r.enc], self.col.dtype)
        sems = np.array([_SEM[c.vtype] for c in r.enc], np.uint8)
        k = len(r.enc)
        for lo in range(0, rows, _BLOCK):
            hi = min(rows, lo + _BLOCK)
            vals = np.full((hi - lo, k), np.nan, np.float32)
            txt = np.full((hi - lo, k), -1, self.txt.dtype)
            present = np.empty((hi - lo, k), bool)
            for j, (c, buf) in enumerate(zip(r.enc, r.cols)):
                if c.vtype == "text":
                    txt[:, j] = buf[lo:hi]
                    present[:, j] = buf[lo:hi] >= 0
                else:
                    vals[:, j] = buf[lo:hi]
                    present[:, j] = ~np.isnan(buf[lo:hi])
            ri, ki = np.nonzero(present)  # row-major: a row's cells in column order
            a, b = self.total, self.total + len(ri)
            self.col[a:b] = gids[ki]
            self.sem[a:b] = sems[ki]
            self.val[a:b] = vals[ri, ki]
            self.txt[a:b] = txt[ri, ki]
            self.ptr[base + lo + 1:base + hi + 1] = a + np.cumsum(present.sum(axis=1))
            self.total = b

    def _add_plain(self, r):
        cols = [(c.gid, _SEM[c.vtype], c.vtype == "text", v) for c, v in zip(r.enc, r.cols)]
        col, sem, val, txt, ptr = self.col, self.sem, self.val, self.txt, self.ptr
        for i in range(r.rows):
            for gid, s, is_text, v in cols:
                x = v[i]
                if is_text:
                    if x < 0:
                        continue
                    val.append(math.nan)
                    txt.append(x)
                else:
                    if math.isnan(x):
                        continue
                    val.append(x)
                    txt.append(-1)
                col.append(gid)
                sem.append(s)
            ptr.append(len(col))
        self.total = len(col)

    def finish(self, d):
        np = self.np
        m = self.total
        d.cell_ptr = self.ptr
        d.cell_col, d.cell_sem = self.col[:m], self.sem[:m]
        d.cell_val, d.cell_txt = self.val[:m], self.txt[:m]
        if np is not None:
            counts = np.diff(self.ptr)
            top = int(counts.max()) if len(counts) else 0
            d.cells = counts.astype(np.uint8 if top < 256 else np.int32)
        else:
            p = self.ptr
            d.cells = array.array(_lib.I32.code, [p[i + 1] - p[i] for i in range(len(p) - 1)])


def parent_width(d):
    """Parent slots stored per node (at most PARENTS; the rest are -1)."""
    if hasattr(d.parents, "shape"):
        return d.parents.shape[1]
    return len(d.parents) // d.n_nodes if d.n_nodes else PARENTS


def parent_slots(d, v):
    """The PARENTS parent slots of node `v` as ints (-1: none)."""
    w = parent_width(d)
    row = d.parents[v] if hasattr(d.parents, "shape") else d.parents[v * w:(v + 1) * w]
    return [int(p) for p in row] + [-1] * (PARENTS - w)


def _parent_nodes(d, t, col, ref, ref_col, np):
    """Per row of `t`, the node its foreign key `col` names (-1: none), and
    the number of non-null keys naming no row.  The database matches the
    keys, by its own rules (type affinity: a TEXT '5' names the INTEGER 5);
    each result is placed by the child's own key, never by its position, so
    a row this read and the first one saw differently cannot shift a link."""
    rt = next(x for x in d.tables if x.name == ref)
    sql = ("SELECT c.%s, p.%s, c.%s IS NOT NULL FROM %s AS c LEFT JOIN %s AS p ON c.%s = p.%s "
           "WHERE c.%s IS NOT NULL" % (
               quote(t.pk), quote(rt.pk), quote(col), quote(t.name), quote(ref), quote(col),
               quote(ref_col), quote(t.pk)))
    node_of = d.node_of(rt)
    child_of = d.node_of(t)
    base = d.offsets[t.index]
    rows = d.offsets[t.index + 1] - base
    missing = 0
    fast = (np is not None and isinstance(node_of, KeyIndex) and isinstance(child_of, KeyIndex)
            and _exact_in_float(node_of.keys, np))
    if not fast:
        out = (np.full(rows, -1, np.int32) if np is not None
               else array.array(_lib.I32.code, [-1]) * rows)
        for ck, pk, has in (row for part in _stream(d.src, sql) for row in part):
            i = child_of.get(ck)
            if i is None:
                continue  # a row the first read did not see
            v = node_of.get(pk, -1) if pk is not None else -1
            if v < 0 and has:
                missing += 1
            if out[i - base] < 0:
                out[i - base] = v
        return out, missing
    out = np.full(rows, -1, np.int32)
    for part in _stream(d.src, sql, columns=True):
        if _native(part):
            ck, pk, has = part.columns
            ck = ck.ints.copy() if ck.only(_nat.INTEGER) else np.array(ck.values, np.int64)
            pf = (pk.reals.copy() if pk.only(_nat.INTEGER, _nat.FLOAT, _nat.NULL)
                  else np.array(pk.values, np.float64))
            has = has.ints.copy() if has.only(_nat.INTEGER) else has.values
        else:
            ck, pk, has = zip(*part)
            ck = np.array(ck, np.int64)
            pf = np.array(pk, np.float64)
        cn = child_of.nodes(ck, np)
        # Keys within 2^53 survive the float conversion, which reads None
        # as NaN at C speed.
        none = np.isnan(pf)
        pv = node_of.nodes(np.where(none, 0, pf).astype(np.int64), np)
        pv[none] = -1
        seen = cn >= 0  # a row the first read did not see has no node
        ci, pv = cn[seen] - base, pv[seen]
        missing += int(((pv < 0) & np.array(has, bool)[seen]).sum())
        ok = pv >= 0
        ci, pv = ci[ok], pv[ok]
        first_i, first_at = np.unique(ci, return_index=True)
        free = out[first_i] < 0
        out[first_i[free]] = pv[first_at[free]]
    return out, missing


def _exact_in_float(keys, np):
    return not len(keys) or (int(keys[0]) >= -2 ** 53 and int(keys[-1]) <= 2 ** 53)


def _linked_nodes(d, t, j, found, np):
    """Parent nodes of foreign key j of `t` matched while reading, or None."""
    got = found.get(t.index, {}).get(j)
    if got is None:
        return None
    if not isinstance(got[0], str):
        return got
    _, keys, null, rt = got
    idx = d.node_of(rt)
    if not isinstance(idx, KeyIndex):
        return None
    v = idx.nodes(keys, np).astype(np.int32)
    v[null] = -1
    return v, int((v < 0).sum() - null.sum())


def _build_nodes(d, np, found=None):
    n = d.n_nodes
    tables = d.tables
    width = max(1, min(PARENTS, max(len(t.fks) for t in tables)))
    if np is not None:
        d.parents = np.full((n, width), -1, np.int32)
    else:
        d.parents = array.array(_lib.I32.code, [-1]) * (n * width)
    # Links past a node's last parent slot (a table with more foreign keys
    # than PARENTS): the only edges not read from `parents`.
    src, dst = [], []
    for t in tables:
        base = d.offsets[t.index]
        rows = d.offsets[t.index + 1] - base
        if not t.fks:
            continue
        filled = np.zeros(rows, np.int32) if np is not None else [0] * rows
        for j, (col, ref, ref_col) in enumerate(t.fks):
            got = _linked_nodes(d, t, j, found or {}, np) if np is not None else None
            if got is not None:
                found[t.index].pop(j)  # its raw keys go once matched
            nodes, missing = got if got is not None else _parent_nodes(d, t, col, ref, ref_col,
                                                                        np)
            d.missing_parents += missing  # a dangling key names no row
            if np is not None:
                i = np.nonzero(nodes >= 0)[0]
                p = nodes[i]
                slot = filled[i]
                w = slot < width
                d.parents[base + i[w], slot[w]] = p[w]
                if not w.all():
                    src.append(p[~w].astype(np.int32))
                    dst.append((base + i[~w]).astype(np.int32))
                filled[i] += 1
                continue
            for i, p in enumerate(nodes):
                if p < 0:
                    continue
                if filled[i] < width:
                    d.parents[(base + i) * width + filled[i]] = p
                    filled[i] += 1
                else:
                    src.append(p)
                    dst.append(base + i)
    if np is not None:
        d.extra_edges = ((np.concatenate(src), np.concatenate(dst)) if src else None)
    else:
        d.extra_edges = ((array.array(_lib.I32.code, src), array.array(_lib.I32.code, dst))
                         if src else None)


# Nodes per step while edges are gathered from the parent slots: the
# temporaries stay a few MB at any size.
_EDGE_BLOCK = 1 << 20


def _parts(a):
    """(first row, array) of each stored part of `a` (a Stacked has two)."""
    if isinstance(a, Stacked):
        return [(0, a.base), (len(a.base), a.extra)]
    return [(0, a)]


def _is_reversed(d, lo, hi):
    """Per node of [lo, hi): whether its slots name a child (see Data)."""
    return [(max(lo, a), min(hi, a + c)) for a, c in d.reversed if a < hi and a + c > lo]


def edge_count(d):
    """Edges of the graph of `d`."""
    np = _lib._np if hasattr(d.parents, "shape") else None
    extra = len(d.extra_edges[0]) if d.extra_edges is not None else 0
    if np is not None:
        return extra + sum(int(np.count_nonzero(part >= 0)) for _, part in _parts(d.parents))
    return extra + sum(1 for p in d.parents if p >= 0)


def graph_edges(d, xb, times=None, horizon=None, kind=None):
    """(src, dst) of every edge of `d` as the library takes them (int32
    when the node count and the library allow, int64 otherwise, or `kind`),
    each array allocated once at its final size.  With
    `horizon`, only edges whose child's time in `times` is not before it.
    Edges come slot by slot within blocks of nodes; the graph sorts each
    node's neighbours, so their order does not matter."""
    np = xb.np
    if np is None:
        return _graph_edges_plain(d, xb, times, horizon)
    if kind is None:
        # Node numbers fit in 32 bits under the node limit: half the bytes,
        # when the library takes them so (an older one would widen a copy).
        small = d.n_nodes <= MAX_NODES and _lib.has("rel_graph_build_i32")
        kind = np.int32 if small else np.int64
    t = np.asarray(times) if horizon is not None else None
    ex = d.extra_edges
    if ex is not None and t is not None:
        keep = t[ex[1]] >= horizon
        ex = (ex[0][keep], ex[1][keep])

    def blocks():
        for first, part in _parts(d.parents):
            for lo in range(0, len(part), _EDGE_BLOCK):
                hi = min(len(part), lo + _EDGE_BLOCK)
                yield first + lo, part[lo:hi]

    def child_ok(v0, p, k, ok):
        if t is None:
            return ok
        rev = _is_reversed(d, v0, v0 + len(p))
        ct = t[v0:v0 + len(p)]
        if rev:
            ct = ct.copy()
            for a, b in rev:
                q = p[a - v0:b - v0, k]
                ct[a - v0:b - v0] = np.where(q >= 0, t[np.maximum(q, 0)], np.nan)
        return ok & (ct >= horizon)

    m = len(ex[0]) if ex is not None else 0
    for v0, p in blocks():
        for k in range(p.shape[1]):
            m += int(np.count_nonzero(child_ok(v0, p, k, p[:, k] >= 0)))
    src, dst = np.empty(m, kind), np.empty(m, kind)
    at = 0
    for v0, p in blocks():
        rev = _is_reversed(d, v0, v0 + len(p))
        for k in range(p.shape[1]):
            i = np.nonzero(child_ok(v0, p, k, p[:, k] >= 0))[0]
            c = len(i)
            parent, child = src[at:at + c], dst[at:at + c]
            parent[:] = p[i, k]
            child[:] = i
            child += v0
            for a, b in rev:   # these slots hold the child: swap the ends
                r = (i >= a - v0) & (i < b - v0)
                parent[r], child[r] = child[r], parent[r].copy()
            at += c
    if ex is not None:
        src[at:], dst[at:] = ex
    return src, dst


def _graph_edges_plain(d, xb, times, horizon):
    n = d.n_nodes
    w = len(d.parents) // n if n else 1
    rev = _is_reversed(d, 0, n)
    src, dst = array.array(_lib.I64.code), array.array(_lib.I64.code)
    for v in range(n):
        back = any(a <= v < b for a, b in rev)
        for p in d.parents[v * w:(v + 1) * w]:
            if p < 0:
                continue
            s, c = (v, p) if back else (p, v)
            if horizon is None or times[c] >= horizon:
                src.append(s)
                dst.append(c)
    if d.extra_edges is not None:
        for s, c in zip(*d.extra_edges):
            if horizon is None or times[c] >= horizon:
                src.append(s)
                dst.append(c)
    return src, dst


def _stored_edges(d):
    np = _lib._np if hasattr(d.parents, "shape") else None
    if np is None:
        s, t = _graph_edges_plain(d, None, None, None)
        return array.array(_lib.I32.code, s), array.array(_lib.I32.code, t)
    return graph_edges(d, _Np(np), kind=_index_dtype(np, d.n_nodes))


class _Np:
    def __init__(self, np):
        self.np = np


def _standardize(values, np):
    """(x - mean) / std over the finite values, (mean, std), and the
    (scale, mean, divisor) actually applied to x / scale.

    Infinities are read as missing (the caller counts them).  The statistics
    are taken on values scaled by the largest magnitude, so a column holding
    the largest doubles neither overflows nor loses its spread."""
    if np is not None:
        x = np.where(np.isfinite(values), values, np.nan)
        ok = ~np.isnan(x)
        if not ok.any():
            return x, (0.0, 1.0), (1.0, 0.0, 1.0)
        scale = float(np.abs(x[ok]).max()) or 1.0
        y = x / scale
        m = float(y[ok].mean())
        sd = float(np.sqrt(((y[ok] - m) ** 2).mean()))
        div = sd if sd > 0 else 1.0
        out = (y - m) / div
        return out, (m * scale, sd * scale if sd > 0 else 1.0), (scale, m, div)
    x = [v if math.isfinite(v) else math.nan for v in values]
    vals = [v for v in x if not math.isnan(v)]
    if not vals:
        return x, (0.0, 1.0), (1.0, 0.0, 1.0)
    scale = max(abs(v) for v in vals) or 1.0
    m = math.fsum(v / scale for v in vals) / len(vals)
    sd = math.sqrt(math.fsum((v / scale - m) ** 2 for v in vals) / len(vals))
    div = sd if sd > 0 else 1.0
    return ([(v / scale - m) / div for v in x], (m * scale, sd * scale if sd > 0 else 1.0),
            (scale, m, div))


def _set_cells(out, xb, ptr, col, sem, val, txt):
    """Stores per-node cell lists (CSR offsets `ptr` and per-cell columns,
    types, values and text ids) on `out` as the arrays the library reads."""
    out.cell_ptr = xb.i64(ptr)
    out.cell_col = xb.i64(col)
    out.cell_sem = xb.i64(sem)
    out.cell_val = xb.f32(val)
    out.cell_txt = xb.i64(txt)
    out.cells = xb.i32([ptr[k + 1] - ptr[k] for k in range(len(ptr) - 1)])


def with_values(d, xb, nodes, column, value):
    """A copy of `d` in which each node of `nodes` holds `value` in the
    encoded `column` (a Column): the cell is replaced, or added in column
    order when the row had none; None removes it.  Numbers are standardised
    with the column's own statistics, so restating a row's actual value
    gives back exactly the cells it had."""
    import copy

    np = xb.np
    out = copy.copy(d)
    out.vocab = dict(d.vocab)
    out.col_labels = list(d.col_labels)
    enc = None
    if value is not None:
        if column.vtype == "number":
            enc = (NUMBER, _restandardize(_number(value), d, column), -1)
        elif column.vtype == "boolean":
            enc = (BOOLEAN, _boolean(value), -1)
        elif column.vtype == "datetime":
            from ..sources.base import parse_time

            enc = (DATETIME, value if isinstance(value, (int, float)) else parse_time(value), -1)
        else:
            enc = (TEXT, math.nan, out.vocab.setdefault(str(value), len(out.vocab)))
    targets = set(int(v) for v in nodes)
    ptr = [int(x) for x in d.cell_ptr]
    col, sem, val, txt = (list(map(int, d.cell_col)), list(map(int, d.cell_sem)),
                          [float(x) for x in d.cell_val], list(map(int, d.cell_txt)))
    nptr, ncol, nsem, nval, ntxt = [0], [], [], [], []
    for v in range(len(ptr) - 1):
        cells = list(range(ptr[v], ptr[v + 1]))
        placed = v not in targets
        for c in cells:
            if not placed and col[c] >= column.gid:
                if enc is not None:
                    ncol.append(column.gid)
                    nsem.append(enc[0])
                    nval.append(enc[1])
                    ntxt.append(enc[2])
                placed = True
                if col[c] == column.gid:
                    continue
            ncol.append(col[c])
            nsem.append(sem[c])
            nval.append(val[c])
            ntxt.append(txt[c])
        if not placed and enc is not None:
            ncol.append(column.gid)
            nsem.append(enc[0])
            nval.append(enc[1])
            ntxt.append(enc[2])
        nptr.append(len(ncol))
    _set_cells(out, xb, nptr, ncol, nsem, nval, ntxt)
    if np is not None:
        out.cell_val = np.asarray(out.cell_val, np.float32)
    return out


def _restandardize(x, d, column):
    """A raw number of `column` standardised exactly as the column was."""
    scale, m, div = d.col_norm.get(column.gid, (1.0, 0.0, 1.0))
    return (x / scale - m) / div


def with_rows(d, xb, rows):
    """A copy of `d` with `rows` appended as nodes after every existing one:
    each row is (table index, time, cells, parent nodes), cells being
    (column, semantic type, value, text index) in column order.  Each
    parent gets an edge to the new row, as its foreign keys would give."""
    import copy

    np = xb.np
    out = copy.copy(d)
    out._node_of = {}
    n = d.n_nodes
    times = [float(x) for x in d.times]
    tables = [int(x) for x in d.node_table]
    parents = [p for v in range(n) for p in parent_slots(d, v)]
    ex = d.extra_edges
    src, dst = ([int(x) for x in ex[0]], [int(x) for x in ex[1]]) if ex is not None else ([], [])
    ptr = [int(x) for x in d.cell_ptr]
    col, sem, val, txt = (list(map(int, d.cell_col)), list(map(int, d.cell_sem)),
                          [float(x) for x in d.cell_val], list(map(int, d.cell_txt)))
    for i, (table, time, cells, ps) in enumerate(rows):
        v = n + i
        times.append(float(time))
        tables.append(int(table))
        slots = [int(p) for p in ps][:PARENTS]
        parents.extend(slots + [-1] * (PARENTS - len(slots)))
        for p in ps[PARENTS:]:  # past the slots: kept as edges of their own
            src.append(int(p))
            dst.append(v)
        for c, s_, x, t in cells:
            col.append(int(c))
            sem.append(int(s_))
            val.append(float(x))
            txt.append(int(t))
        ptr.append(len(col))
    out.added = d.added + len(rows)
    out.times = xb.f64(times)
    out.node_table = xb.i64(tables)
    out.parents = xb.i64(parents)
    if np is not None:
        out.parents = out.parents.reshape(-1, PARENTS)
    out.extra_edges = (xb.i64(src), xb.i64(dst)) if src else None
    _set_cells(out, xb, ptr, col, sem, val, txt)
    return out
