"""The library's compatible ChaCha12 generator and the reference walker."""

import ctypes

from . import lib as _lib
from .lib import I32, U8, U64, VaduzError


def first_u64_batch(seeds):
    """For each seed, the first 64-bit value of a fresh generator."""
    s = _lib.as_array(seeds, U64, "seeds")
    out = _lib.empty(U64, s.n)
    if s.n == 0:
        return out
    rc = _lib.lib().rt_stdrng_first_u64_batch(s.ptr, _lib.c_int(s.n, "number of seeds"),
                                              _lib.address(out))
    if rc != 0:
        raise VaduzError("rt_stdrng_first_u64_batch rejected its arguments", rc)
    return out


def first_u64(seed):
    """The first 64-bit value of a generator seeded with `seed`."""
    return int(first_u64_batch([_lib.c_u64(seed, "seed")])[0])


def reference_walk_counts(indptr, indices, start, mask, seed, n_walks, walk_length):
    """Visit counts of n_walks uniform random walks from `start` over a CSR
    graph (int32 indptr of n + 1 offsets, int32 indices), counting the nodes
    that `mask` (n bytes) marks."""
    p = _lib.as_array(indptr, I32, "indptr")
    n = p.n - 1
    if n < 1:
        raise ValueError("indptr must hold at least two offsets")
    ind = _lib.as_array(indices, I32, "indices")
    # The library checks that offsets never decrease but cannot know how long
    # `indices` is: bound the last offset here so no read leaves the array.
    last = ctypes.c_int32.from_address(p.ptr + 4 * n).value
    if last > ind.n:
        raise ValueError("indptr ends at %d but indices holds %d values" % (last, ind.n))
    m = _lib.as_array(mask, U8, "mask", n)
    counts = _lib.empty(I32, n)
    rc = _lib.lib().rt_reference_walk_counts(
        n, p.ptr, ind.ptr if ind.ptr is not None else p.ptr, _lib.c_int(start, "start"), m.ptr,
        _lib.c_u64(seed, "seed"), _lib.c_int(n_walks, "n_walks"),
        _lib.c_int(walk_length, "walk_length"), _lib.address(counts))
    if rc != 0:
        raise VaduzError("invalid walk arguments: start, counts or adjacency out of range", rc)
    return counts
