"""Graphs, context assembly, the CSC index, the generator and the walker."""

import array
import math
import unittest
from unittest import mock

import vaduz
from support import tolist
from vaduz.native import lib as native_lib

NAN = float("nan")


def example_graph():
    # Six rows: node 3 is the parent of 0, and 0 the parent of 1, 2, 4, 5.
    return vaduz.Graph([10, 5, 7, NAN, 12, 3], [2, 1, 1, 1, 1, 1], [0, 1, 1, 2, 1, 1], None,
                       [3, 0, 0, 0, 0], [0, 1, 2, 4, 5])


class GraphTest(unittest.TestCase):
    def test_assemble_reference_contexts(self):
        with example_graph() as g:
            for seed, nodes in [(42, [0, 3, 1, 5]), (7, [0, 3, 2, 5])]:
                with self.subTest(seed=seed):
                    got, flags = g.assemble(0, 10, vaduz.Policy(100, 100, 2, 0, 0, seed))
                    self.assertEqual(tolist(got), nodes)
                    self.assertEqual(tolist(flags), [1] * 4)

    def test_adjacency(self):
        with vaduz.Graph([NAN, 5, 3, NAN, 3, 0], [1] * 6, [0] * 6, None,
                         [0, 0, 0, 0, 0], [1, 2, 3, 4, 5]) as g:
            indptr, children = g.adjacency(children=True)
            self.assertEqual(tolist(indptr), [0, 5, 5, 5, 5, 5, 5])
            self.assertEqual(tolist(children), [3, 5, 2, 4, 1])
            indptr, parents = g.adjacency(children=False)
            self.assertEqual(tolist(indptr), [0, 0, 1, 2, 3, 4, 5])
            self.assertEqual(tolist(parents), [0] * 5)

    def test_context_of_zero_cell_rows_grows_the_output(self):
        # Rows without cells cost nothing, so a context may hold more rows
        # than its cell budget; without max_nodes the buffer grows to fit.
        n = 200
        with vaduz.Graph([1.0] * n, [0] * n, [0] * n, None, [0] * (n - 1),
                         list(range(1, n))) as g:
            policy = vaduz.Policy(4, 4, 1000, 0, 0, 1)
            nodes, _ = g.assemble(0, 1.0, policy)
            self.assertEqual(sorted(tolist(nodes)), list(range(n)))
            nodes, _ = g.assemble(0, 1.0, policy, max_nodes=2 ** 31 - 1)
            self.assertEqual(len(nodes), n)
            with self.assertRaises(vaduz.VaduzError) as cm:
                g.assemble(0, 1.0, policy, max_nodes=10)
            self.assertTrue(cm.exception.message.startswith(
                "max_nodes is smaller than the assembled context"))

    def test_edge_widths_build_the_same_graph(self):
        # 32-bit edges take the library's 32-bit builder, 64-bit ones (and
        # every width when the library lacks that builder) the 64-bit one:
        # the graphs, their contexts and their messages are the same.
        times = [10, 5, 7, NAN, 12, 3, 5, NAN]
        cells, tables = [2, 1, 1, 1, 1, 1, 0, 3], [0, 1, 1, 2, 1, 1, 1, 0]
        src, dst = [3, 0, 0, 0, 0, 7, 0, 6, 6], [0, 1, 2, 4, 5, 0, 6, 6, 1]

        def graph_of(kind):
            return vaduz.Graph(times, cells, tables, None, array.array(kind.code, src),
                               array.array(kind.code, dst))

        def summary(g):
            policy = vaduz.Policy(100, 100, 2, 2, 3, 5)
            return ([tolist(a) for c in (True, False) for a in g.adjacency(children=c)],
                    [tolist(g.assemble(v, 11, policy, mask=[1] * 8)[0]) for v in range(8)])

        with graph_of(native_lib.I64) as g:
            want = summary(g)
        for label, has in [("32-bit builder", None), ("older library", False)]:
            with self.subTest(label):
                with mock.patch.object(native_lib, "has",
                                       (lambda name: has) if has is not None
                                       else native_lib.has):
                    with graph_of(native_lib.I32) as g:
                        self.assertEqual(summary(g), want)
                    with self.assertRaises(vaduz.VaduzError) as cm:
                        vaduz.Graph([1.0, 2.0], [1, 1], [0, 0], None,
                                    array.array(native_lib.I32.code, [0]),
                                    array.array(native_lib.I32.code, [2]))
                    self.assertEqual(cm.exception.message, "edge endpoint out of range")
        self.assertTrue(native_lib.has("rel_graph_build_i32"))
        self.assertFalse(native_lib.has("no_such_entry_point"))

    def test_errors(self):
        g = example_graph()
        cases = [
            (lambda: vaduz.Graph([1.0, 2.0], [1, 1], [0, 0], None, [0], [2]), vaduz.VaduzError,
             "edge endpoint out of range"),
            (lambda: g.assemble(6, 10), vaduz.VaduzError, "target node out of range"),
            (lambda: g.assemble(0, 10, pool=(4, 5)), vaduz.VaduzError,
             "pool range outside [0, n_nodes)"),
            (lambda: vaduz.Graph([1.0, 2.0], [1], [0, 0]), ValueError,
             "cells must hold 2 values, got 1"),
            (lambda: vaduz.Graph([1.0], [1], [0], None, [0, 0], [0]), ValueError,
             "edge_dst must hold 2 values, got 1"),
            (lambda: vaduz.Graph([], [], []), ValueError, "a graph needs at least one node"),
            (lambda: g.assemble(0, 10, mask=[1, 1]), ValueError, "mask must hold 6 values"),
            (lambda: vaduz.Policy(seed=-1), ValueError, "seed must lie in"),
        ]
        for call, exc, msg in cases:
            with self.subTest(msg):
                with self.assertRaises(exc) as cm:
                    call()
                self.assertIn(msg, str(cm.exception))
        g.close()


class CscTest(unittest.TestCase):
    def test_newest_first_children(self):
        with vaduz.CscIndex(2, [0, 0, 0, 1], [5, 6, 7, 8], [3.0, 1.0, 2.0, 0.5]) as idx:
            cases = [(0, 2.5, 10, [7, 6]), (0, 2.5, 1, [7]), (0, 0.0, 10, []),
                     (1, 0.5, 4, [8]), (2, 9.0, 4, []), (0, math.inf, 0, []),
                     (0, math.inf, 2 ** 31 - 1, [5, 7, 6])]
            for node, t, limit, expect in cases:
                with self.subTest(node=node, time=t, limit=limit):
                    self.assertEqual(tolist(idx.children(node, t, limit)), expect)


class RngTest(unittest.TestCase):
    def test_first_u64(self):
        seeds = [0, 1, 12345, 2 ** 64 - 1]
        expect = [0xBB2A3FB2CD2C6F7F, 0xF9681A64D3301861, 0x4E519426885DD156,
                  0x0FA798482E3D5FB8]
        self.assertEqual([int(x) for x in tolist(vaduz.first_u64_batch(seeds))], expect)
        self.assertEqual(vaduz.first_u64(12345), expect[2])
        self.assertEqual(tolist(vaduz.first_u64_batch([])), [])
        with self.assertRaises(ValueError):
            vaduz.first_u64(2 ** 64)

    def test_reference_walk_counts(self):
        # A two-node cycle, one walk of three steps: positions 0, 1, 0.
        counts = vaduz.reference_walk_counts([0, 1, 2], [1, 0], 0, [1, 1], 5, 1, 3)
        self.assertEqual(tolist(counts), [2, 1])
        # An offset past the end of `indices` is refused before the call.
        with self.assertRaises(ValueError):
            vaduz.reference_walk_counts([0, 1, 3], [1, 0], 0, [1, 1], 5, 1, 3)
        with self.assertRaises(vaduz.VaduzError):
            vaduz.reference_walk_counts([0, 1, 2], [1, 0], 2, [1, 1], 5, 1, 3)


if __name__ == "__main__":
    unittest.main()
