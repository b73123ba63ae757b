"""Rows as compact arrays: the same nodes, edges and cells whatever the
chunk size and however foreign keys are matched, the narrow types the
arrays promise, and the limits they have."""

import decimal
import math
import os
import sqlite3
import tempfile
import unittest
from unittest import mock

import support
from vaduz.data import rows
from vaduz.errors import InputError
from vaduz.native import arrays
from vaduz.sources.schema import read_schema
from vaduz.sources.sqlite import SqliteSource

np = support.np

# Nulls, a text-keyed table, a self link, links in both directions, dangling
# keys, a time in milliseconds and a number that is no number.
SQL = """
CREATE TABLE shops (code TEXT PRIMARY KEY, city TEXT);
CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, age INTEGER, vip BOOLEAN,
                     born DATETIME, friend INTEGER REFERENCES people(id));
CREATE TABLE visits (id INTEGER PRIMARY KEY, person INTEGER REFERENCES people(id),
                     shop TEXT REFERENCES shops(code), spent REAL, at DATETIME);
INSERT INTO shops VALUES ('b', 'Vaduz'), ('a', NULL), ('c', 'Schaan');
INSERT INTO people VALUES (1, 'Ann', 30, 1, '1990-01-02', 3), (2, 'Bo', NULL, 0, NULL, NULL),
                          (3, NULL, 41, NULL, 1700000000000, 1), (5, 'Cy', 'many', 1, '2001-05-06', 9);
INSERT INTO visits VALUES (10, 1, 'a', 3.5, '2024-01-01'), (11, '2', 'b', NULL, '2024-01-02'),
                          (12, 7, 'zz', 1e300, '2024-01-03'), (13, NULL, 'c', -2.0, NULL),
                          (14, 3, 'a', 0.25, '2024-02-01'), (15, 1, NULL, 8, '2024-03-01');
"""

FIELDS = ("times", "node_table", "cells", "parents", "edge_src", "edge_dst", "cell_ptr",
          "cell_col", "cell_sem", "cell_val", "cell_txt")


def flat(a):
    return [x if not (isinstance(x, float) and math.isnan(x)) else "nan"
            for x in support.tolist(a.reshape(-1) if hasattr(a, "reshape") else a)]


class StorageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.dir.name, "db.sqlite")
        con = sqlite3.connect(cls.db)
        con.executescript(SQL)
        con.close()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def load(self):
        src = SqliteSource.open(self.db)
        try:
            return rows.load_rows(src, read_schema(src), arrays.default())
        finally:
            src.close()

    def summary(self, d):
        out = {f: flat(getattr(d, f)) for f in FIELDS}
        out.update(keys=[list(k) for k in d.pk_values], vocab=d.vocab, notes=d.notes,
                   missing=d.missing_parents, unreadable=d.unreadable, stats=d.col_stats)
        return out

    def test_chunk_size_and_key_matching_change_nothing(self):
        whole = self.summary(self.load())
        for chunk in (1, 2, 3):
            with self.subTest(chunk=chunk), mock.patch.object(rows, "CHUNK", chunk):
                self.assertEqual(self.summary(self.load()), whole)
        # Every link matched by the database's own join instead.
        with mock.patch.object(rows._Reader, "linked", lambda self: {}):
            self.assertEqual(self.summary(self.load()), whole)

    def test_links_found(self):
        d = self.load()
        node = {(d.tables[int(d.node_table[v])].name,
                 d.pk_values[int(d.node_table[v])][v - d.offsets[int(d.node_table[v])]]): v
                for v in range(d.n_nodes)}
        edges = set(zip(support.tolist(d.edge_src), support.tolist(d.edge_dst)))
        for parent, child in [(("people", 3), ("people", 1)), (("people", 1), ("people", 3)),
                              (("people", 2), ("visits", 11)), (("shops", "a"), ("visits", 10)),
                              (("people", 1), ("visits", 15))]:
            self.assertIn((node[parent], node[child]), edges)
        # people 5 names friend 9, visit 12 person 7 and shop 'zz': no rows.
        self.assertEqual(d.missing_parents, 3)
        self.assertEqual(len(edges), 10)

    def load_sql(self, sql):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "db.sqlite")
            con = sqlite3.connect(path)
            con.executescript(sql)
            con.close()
            src = SqliteSource.open(path)
            try:
                return rows.load_rows(src, read_schema(src), arrays.default())
            finally:
                src.close()

    def test_links_past_the_parent_slots_are_edges_too(self):
        # Seven links from one row (two to the same parent, one null): five
        # fill the slots, the rest are edges of their own.
        cols = ", ".join("p%d INTEGER REFERENCES parent(id)" % k for k in range(7))
        d = self.load_sql("CREATE TABLE parent (id INTEGER PRIMARY KEY, x REAL);"
                          "CREATE TABLE child (id INTEGER PRIMARY KEY, %s);"
                          "INSERT INTO parent VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, 5);"
                          "INSERT INTO child VALUES (9, 1, 2, NULL, 3, 3, 4, 5);" % cols)
        child = d.offsets[1]
        want = sorted((d.node_of(d.tables[0])[k], child) for k in (1, 2, 3, 3, 4, 5))
        self.assertEqual(sorted(zip(support.tolist(d.edge_src), support.tolist(d.edge_dst))),
                         want)
        self.assertEqual(d.n_edges, 6)
        src, dst = rows.graph_edges(d, arrays.default())
        self.assertEqual(sorted(zip(support.tolist(src), support.tolist(dst))), want)
        if np is not None:  # node numbers in 32 bits: half the bytes for the library
            self.assertEqual((src.dtype, dst.dtype), (np.int32, np.int32))
        self.assertEqual(len(d.extra_edges[0]), 1)

    @unittest.skipIf(np is None, "the narrow types are numpy's")
    def test_text_indexes_widen_past_16_bits(self):
        # The first table is read while 16 bits hold every index, the second
        # takes the vocabulary past them: the first table's cells survive.
        many = 2 ** 15 + 5
        d = self.load_sql(
            "CREATE TABLE a (id INTEGER PRIMARY KEY, t TEXT);"
            "CREATE TABLE b (id INTEGER PRIMARY KEY, u TEXT);"
            "INSERT INTO a VALUES (1, 'x'), (2, 'y'), (3, NULL);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO b SELECT i, 'text ' || i FROM n;" % many)
        self.assertEqual(d.cell_txt.dtype, np.int32)
        words = {i: w for w, i in d.vocab.items()}
        got = [words[int(x)] for x in d.cell_txt if x >= 0]
        self.assertEqual(got, ["x", "y"] + ["text %d" % i for i in range(1, many + 1)])

    @unittest.skipIf(np is None, "the narrow types are numpy's")
    def test_column_ids_widen_past_8_bits(self):
        # 8 bits hold the ids of 125 columns and the two a task may add; one
        # column more takes 16 bits.  Either way every cell keeps its column.
        for n_cols, dtype in [(125, np.int8), (126, np.int16)]:
            with self.subTest(n_cols=n_cols):
                cols = ", ".join("c%d REAL" % k for k in range(n_cols))
                values = ", ".join(str(k) for k in range(n_cols))
                d = self.load_sql("CREATE TABLE w (id INTEGER PRIMARY KEY, %s);"
                                  "INSERT INTO w VALUES (1, %s), (2, %s);"
                                  % (cols, values, values))
                self.assertEqual(d.cell_col.dtype, dtype)
                self.assertEqual(support.tolist(d.cell_col), list(range(n_cols)) * 2)

    @unittest.skipIf(np is None, "the narrow types are numpy's")
    def test_narrow_types(self):
        d = self.load()
        for name, dtype in [("node_table", np.int16), ("cells", np.uint8),
                            ("parents", np.int32), ("edge_src", np.int32),
                            ("cell_ptr", np.int32), ("cell_col", np.int8),
                            ("cell_sem", np.uint8), ("cell_val", np.float32),
                            ("cell_txt", np.int16), ("times", np.float64)]:
            self.assertEqual(getattr(d, name).dtype, dtype, name)
        self.assertEqual(d.parents.shape, (d.n_nodes, 2))  # visits has two links
        self.assertIsInstance(d.pk_values[1], rows.IntKeys)
        self.assertIsInstance(d.pk_values[1][0], int)

    def test_key_lookup_as_a_dictionary_would(self):
        d = self.load()
        people = d.tables[1]
        index = d.node_of(people)
        plain = {k: d.offsets[1] + i for i, k in enumerate(d.pk_values[1])}
        for k in (1, 2, 5, 4, 0, -1, 1.0, 2.5, True, "1", None, decimal.Decimal(3),
                  math.nan, math.inf, 10 ** 30, b"1"):
            with self.subTest(key=k):
                self.assertEqual(index.get(k), plain.get(k))

    @unittest.skipIf(np is None, "an int64 array of keys is numpy's")
    def test_nodes_of_key_arrays_as_a_dictionary_would(self):
        # Dense keys (1, 2, 3...) are found by subtraction, others by search.
        probe = np.array([-2 ** 63, -4, -3, -1, 0, 1, 2, 3, 4, 5, 8, 9, 2 ** 62, 2 ** 62 + 1,
                          2 ** 63 - 1], np.int64)
        for keys in ([1, 2, 3, 4], [-3, -2, -1, 0], [1, 3, 4, 8], [7], [2 ** 62, 2 ** 62 + 1],
                     [-2 ** 63, -2 ** 63 + 1, 2 ** 63 - 1]):
            with self.subTest(keys=keys):
                index = rows.KeyIndex(rows.IntKeys(np.array(keys, np.int64)), 100, np)
                plain = {k: 100 + i for i, k in enumerate(keys)}
                self.assertEqual(index.nodes(probe, np).tolist(),
                                 [plain.get(int(k), -1) for k in probe])

    @unittest.skipIf(np is None, "rows appended beside an array are numpy's")
    def test_stacked_reads_as_the_joined_array(self):
        import pickle

        cases = [(np.arange(5, dtype=np.int16), np.array([7, -1], np.int16)),
                 (np.arange(4, dtype=np.int32), np.array([2 ** 40], np.int64)),
                 (np.arange(6, dtype=np.int32).reshape(3, 2), np.full((2, 2), -1, np.int32)),
                 (np.array([0.5, np.nan], np.float32), np.zeros(0, np.float32))]
        for base, extra in cases:
            joined = np.concatenate([base, extra.astype(np.result_type(base, extra))])
            a = rows.Stacked(base, extra)
            n = len(joined)
            with self.subTest(dtype=joined.dtype, shape=joined.shape):
                self.assertIs(a.base, base)
                self.assertEqual((a.shape, a.dtype), (joined.shape, joined.dtype))
                for i in [np.array([], np.int64), np.arange(n), np.arange(n)[::-1],
                          np.array([n - 1, 0, n - 1]), np.array([-1, -n]),
                          np.array([[0, n - 1], [1, 1]]), slice(None), slice(1, n),
                          slice(0, len(base)), slice(len(base), None), slice(None, None, 2),
                          0, n - 1, -1, np.int64(1)]:
                    np.testing.assert_array_equal(a[i], joined[i])
                    self.assertEqual(np.asarray(a[i]).dtype, joined[i].dtype)
                if joined.ndim == 2:
                    for i in [(1, 0), (n - 1, -1), (np.array([0, n - 1]), 1), (slice(None), 0),
                              (slice(1, None), slice(None)), (2,)]:
                        np.testing.assert_array_equal(a[i], joined[i])
                np.testing.assert_array_equal(np.asarray(a), joined)
                np.testing.assert_array_equal(a.astype(np.float64), joined.astype(np.float64))
                np.testing.assert_array_equal(pickle.loads(pickle.dumps(a, protocol=5))[:],
                                              joined)
                self.assertEqual(len(list(a)), n)
                with self.assertRaises(IndexError):
                    a[n]
                with self.assertRaises(TypeError):
                    a[0] = 1
        twice = rows.Stacked(rows.Stacked(np.arange(3), np.array([3])), np.array([4, 5]))
        self.assertEqual(twice[:].tolist(), [0, 1, 2, 3, 4, 5])
        self.assertEqual(len(twice.base), 3)

    def test_a_database_past_the_node_limit_is_refused_before_reading(self):
        with mock.patch.object(rows, "MAX_NODES", 5), \
                mock.patch.object(rows, "_Reader", side_effect=AssertionError("read")):
            with self.assertRaisesRegex(InputError, r"has 13 rows; at most 5"):
                self.load()

    def test_running_out_of_memory_names_the_table(self):
        real = rows._Reader.chunk

        def chunk(self, lo, part, base):
            if self.t.name == "visits":
                raise MemoryError()
            return real(self, lo, part, base)

        with mock.patch.object(rows._Reader, "chunk", chunk):
            with self.assertRaisesRegex(InputError, r"out of memory while reading table "
                                                    r"visits \(0 of its 6 rows read\)"):
                self.load()


if __name__ == "__main__":
    unittest.main()
