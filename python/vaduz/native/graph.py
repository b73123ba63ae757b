"""The relational graph, context assembly and the time-sorted adjacency."""

import array
import ctypes
import math

from . import lib as _lib
from .lib import F64, I32, I64, U8, VaduzError
from .model import _Handle

_TOO_SMALL = "max_nodes is smaller than the assembled context"


class Policy:
    """Budgets and randomness of context assembly.

    max_context_cells  cells of the whole context
    max_seed_cells     cells one expansion may pass through
    max_children       freely sampled children queued per expanded row
    num_walks, walk_length   random walks from the target (need a mask)
    seed               seed of every random choice
    recent_first       order walk-visited rows by recency first
    """

    __slots__ = ("max_context_cells", "max_seed_cells", "max_children", "num_walks",
                 "walk_length", "seed", "recent_first")

    def __init__(self, max_context_cells=256, max_seed_cells=128, max_children=16,
                 num_walks=0, walk_length=0, seed=0, recent_first=False):
        self.max_context_cells = _lib.c_int(max_context_cells, "max_context_cells")
        self.max_seed_cells = _lib.c_int(max_seed_cells, "max_seed_cells")
        self.max_children = _lib.c_int(max_children, "max_children")
        self.num_walks = _lib.c_int(num_walks, "num_walks")
        self.walk_length = _lib.c_int(walk_length, "walk_length")
        self.seed = _lib.c_u64(seed, "seed")
        self.recent_first = bool(recent_first)

    def __repr__(self):
        return "Policy(%s)" % ", ".join("%s=%r" % (k, getattr(self, k)) for k in self.__slots__)


def _widened(a, kind):
    """Integer arrays of a narrower (or other) integer type as `kind`: the
    host stores node numbers, counts and tables compactly, the library reads
    them in its own widths (and copies them).  Arrays with rows appended
    beside them (data.rows.Stacked) are joined in the library's type."""
    np = _lib._np
    if np is not None and hasattr(a, "extra"):
        return a.astype(kind.name)  # rows appended beside the database: joined once, here
    if np is not None and isinstance(a, np.ndarray):
        if a.dtype.kind in "iu" and a.dtype != np.dtype(kind.name):
            return a.astype(kind.name)
    elif isinstance(a, array.array) and a.typecode in "bBhHiIlLqQ" and \
            a.typecode != kind.code:
        return array.array(kind.code, a)
    return a


def _is_i32(a):
    """Whether `a` is an array already stored as int32 (not a list, not rows
    appended beside the database, which are joined in the library's type)."""
    np = _lib._np
    if hasattr(a, "extra"):
        return False
    if np is not None and isinstance(a, np.ndarray):
        return a.dtype == np.int32
    return isinstance(a, array.array) and a.typecode == I32.code


class Graph(_Handle):
    """Rows as nodes (time, cell count, table, same-table-only flag) and
    foreign keys as edges from the referenced row (parent) to the referencing
    row (child).  Every array is copied by the library."""

    _free_name = "rel_graph_free"
    _kind = "graph"

    def __init__(self, times, cells, table_ids, same_table_only=None, edge_src=(),
                 edge_dst=()):
        t = _lib.as_array(times, F64, "times")
        n = t.n
        if n < 1:
            raise ValueError("a graph needs at least one node")
        c = _lib.as_array(_widened(cells, I32), I32, "cells", n)
        tab = _lib.as_array(_widened(table_ids, I32), I32, "table_ids", n)
        if same_table_only is None:
            same_table_only = _lib.empty(U8, n)
        sto = _lib.as_array(same_table_only, U8, "same_table_only", n)
        # 32-bit edges go to the library as they are (half the bytes of a
        # widened copy); an older library without that builder, or edges of
        # another width, take the 64-bit one.
        build = "rel_graph_build"
        kind = I64
        if _is_i32(edge_src) and _is_i32(edge_dst) and _lib.has("rel_graph_build_i32"):
            build, kind = "rel_graph_build_i32", I32
        src = _lib.as_array(_widened(edge_src, kind), kind, "edge_src")
        dst = _lib.as_array(_widened(edge_dst, kind), kind, "edge_dst", src.n)
        err = _lib.err_buffer()
        h = getattr(_lib.lib(), build)(n, t.ptr, c.ptr, tab.ptr, sto.ptr, src.n, src.ptr,
                                       dst.ptr, err, _lib.ERR_LEN)
        if not h:
            raise VaduzError(_lib.message(err))
        self._adopt(h)

    def __repr__(self):
        if self.closed:
            return "<vaduz.Graph closed>"
        return "<vaduz.Graph %d nodes, %d edges>" % (self.n_nodes, self.n_edges)

    @property
    def n_nodes(self):
        return _lib.lib().rel_graph_n_nodes(self.handle)

    @property
    def n_edges(self):
        return _lib.lib().rel_graph_n_edges(self.handle)

    def adjacency(self, children=True):
        """(indptr, indices) of the children (or parents) of every node."""
        n, m = self.n_nodes, self.n_edges
        indptr = _lib.empty(I64, n + 1)
        indices = _lib.empty(I64, max(m, 1))
        err = _lib.err_buffer()
        rc = _lib.lib().rel_graph_adjacency(self.handle, 1 if children else 0,
                                            _lib.address(indptr), _lib.address(indices), err,
                                            _lib.ERR_LEN)
        _lib.check(rc, err)
        return indptr, indices[:m]

    def assemble(self, target, time, policy=None, mask=None, pool=None, max_nodes=None):
        """The context of row `target` at cut-off `time` (None or NaN: only
        timeless rows are admitted by walks and the pool).

        Returns (nodes, flags): the rows in the order they entered, and 1 for
        each row that entered during the target's own expansion.  `mask` (one
        byte per node, or None) marks rows that walks may count and the pool
        may contribute; `pool` is a (start, size) node range.  max_nodes None
        grows the output until the context fits."""
        policy = policy if policy is not None else Policy()
        n = self.n_nodes
        target = _lib.c_i64(target, "target")
        t = float("nan") if time is None else float(time)
        m = _lib.as_array(mask, U8, "mask", n) if mask is not None else None
        start, size = (0, 0) if pool is None else pool
        start, size = _lib.c_i64(start, "pool start"), _lib.c_i64(size, "pool size")
        auto = max_nodes is None
        cap = (max(policy.max_context_cells, 1) + 16) if auto else _lib.c_int(max_nodes,
                                                                              "max_nodes")
        # A context holds each row at most once: more room than n is never used.
        cap = min(cap, n)
        while True:
            nodes = _lib.empty(I64, max(cap, 1))
            flags = _lib.empty(U8, max(cap, 1))
            count = ctypes.c_int32()
            err = _lib.err_buffer()
            rc = _lib.lib().rel_graph_assemble(
                self.handle, target, m.ptr if m else None, policy.max_context_cells,
                policy.max_seed_cells, policy.max_children, policy.num_walks,
                policy.walk_length, policy.seed, 1 if policy.recent_first else 0, start, size,
                _lib.address(nodes), _lib.address(flags), cap, ctypes.byref(count), err,
                _lib.ERR_LEN, t)
            if rc == 0:
                c = count.value
                return nodes[:c], flags[:c]
            msg = _lib.message(err)
            # Rows without cells cost nothing, so a context can hold more rows
            # than cells; grow the buffer rather than fail.
            if auto and msg.startswith(_TOO_SMALL) and cap < n:
                cap = min(cap * 4, n)
                continue
            raise VaduzError(msg, rc)


class CscIndex(_Handle):
    """Edges sources[k] -> targets[k] at times[k], sorted by time per source,
    answering newest-first child queries at a cut-off."""

    _free_name = "csc_free"
    _kind = "adjacency index"

    def __init__(self, n_nodes, sources, targets, times):
        s = _lib.as_array(sources, I64, "sources")
        t = _lib.as_array(targets, I64, "targets", s.n)
        tm = _lib.as_array(times, F64, "times", s.n)
        err = _lib.err_buffer()
        h = _lib.lib().csc_build(_lib.c_i64(n_nodes, "n_nodes"), s.n, s.ptr, t.ptr, tm.ptr, err,
                                 _lib.ERR_LEN)
        if not h:
            raise VaduzError(_lib.message(err))
        self._adopt(h)
        self._n_edges = s.n

    def children(self, node, time=math.inf, limit=16):
        """Targets of the `limit` newest edges of `node` not later than
        `time`, newest first."""
        limit = _lib.c_int(limit, "limit")
        # No node has more edges than the index: a huge limit costs no memory.
        limit = min(limit, self._n_edges)
        out = _lib.empty(I64, max(limit, 1))
        count = ctypes.c_int32()
        err = _lib.err_buffer()
        rc = _lib.lib().csc_children(self.handle, _lib.c_i64(node, "node"), limit,
                                     _lib.address(out), ctypes.byref(count), err, _lib.ERR_LEN,
                                     float(time))
        _lib.check(rc, err)
        return out[:count.value]
