"""The end-to-end demo on tiny databases, and its handling of bad input."""

import io
import math
import os
import sqlite3
import tempfile
import unittest

import support
from support import np, tolist
from vaduz import cli, sources
from vaduz.data import encode, rows
from vaduz.native import checkpoint, lib as _lib
from vaduz.native.arrays import Backend
from vaduz.errors import InputError


def run_cli(argv):
    out, err = io.StringIO(), io.StringIO()
    rc = cli.main(argv, out, err)
    return rc, out.getvalue(), err.getvalue()


def run_demo(argv):
    return run_cli(["demo"] + argv)


SHOP = """
CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, name TEXT, vip BOOLEAN,
                        signup DATETIME);
CREATE TABLE orders (order_id INTEGER PRIMARY KEY,
                     customer_id INTEGER REFERENCES customers(customer_id),
                     amount REAL, ordered_at DATETIME);
INSERT INTO customers VALUES (1, 'Ada Berg', 1, '2024-01-01'), (2, 'Ben Dahl', 0, '2024-02-01'),
                             (3, NULL, 'yes', '2024-09-01');
INSERT INTO orders VALUES (1, 1, 10.5, '2024-03-01 10:00:00'), (2, 1, 20, '2024-05-01'),
                          (3, 2, 7.25, '2024-04-01'), (4, 2, NULL, '2024-08-01'),
                          (5, 99, 3, '2024-04-02'), (6, 1, 'n/a', 1719792000);
"""


DemoDb = support.SqliteDb


class EndToEndTest(unittest.TestCase):
    def test_default_database_run(self):
        rc, out, err = run_demo(["--customers", "6", "--context-cells", "12", "--batch-size", "4",
                                 "--show", "0", "--no-fit"])
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertIn("task:     binary_classification (output: probability)", lines)
        self.assertIn("entity:   customers (key customer_id)", lines)
        self.assertTrue(any("RANDOM WEIGHTS" in line for line in lines))
        start = lines.index("customer_id      prediction") + 1
        rows = [line.split() for line in lines[start:start + 6]]
        self.assertEqual([r[0] for r in rows], ["1", "2", "3", "4", "5", "6"])
        self.assertTrue(all(math.isfinite(float(r[1])) for r in rows))
        self.assertTrue(any(line.startswith("predicted 6 entities:") for line in lines))
        self.assertTrue(any(line.startswith("time:     ") and " graph " in line for line in lines))

    @unittest.skipIf(support.np is None, "fitting needs numpy")
    def test_the_head_is_kept_only_when_asked(self):
        with tempfile.TemporaryDirectory() as d:
            head = os.path.join(d, "kept.head")
            for argv, kept in (([], False), (["--write-head", head], True)):
                with self.subTest(kept=kept):
                    rc, out, err = run_demo(["--customers", "20", "--context-cells", "8",
                                             "--show", "1", "--checkpoint",
                                             support.checkpoint()] + argv)
                    self.assertEqual(rc, 0, err)
                    note = ("note:     the head is in a temporary folder removed when the demo "
                            "ends; --write-head FILE keeps it")
                    self.assertEqual(note in out.splitlines(), not kept)
            self.assertEqual(sorted(os.listdir(d)), ["kept.head", "kept.head.json"])

    def test_own_database_with_a_dangling_key_and_unreadable_values(self):
        with DemoDb(SHOP) as path:
            rc, out, err = run_demo(["--db", path, "--checkpoint", support.checkpoint(),
                                     "--as-of", "2024-06-30", "--context-cells", "8"])
        self.assertEqual(rc, 0, err)
        self.assertIn("          skipped 1 foreign key(s) naming no row", out)
        self.assertIn("          read 1 unreadable value(s) as null", out)
        self.assertIn("as of:    2024-06-30 00:00:00 (--as-of)", out)
        # Customer 3 signed up after the cut-off: not part of the population.
        self.assertIn("predicted 2 entities", out)


class BadInputTest(unittest.TestCase):
    def test_messages(self):
        nopk = "CREATE TABLE events (kind TEXT, at DATETIME);"
        blob = "CREATE TABLE files (file_id INTEGER PRIMARY KEY, data BLOB);"
        with DemoDb(SHOP) as shop, DemoDb(nopk) as events, DemoDb(blob) as files, \
                tempfile.TemporaryDirectory() as d:
            text = os.path.join(d, "notes.txt")
            with open(text, "w") as f:
                f.write("not a database, just some text that is long enough" * 4)
            cases = [
                (["--db", text], "cannot open %s: file is not a database" % text),
                (["--db", "/nonexistent/shop.sqlite"],
                 "database not found: /nonexistent/shop.sqlite"),
                (["--db", shop, "--query",
                  "PREDICT COUNT(visits.*) OVER (7 DAYS FOLLOWING) > 0 FROM customers"],
                 "the query does not fit the database: invalid: unknown table 'visits'"),
                (["--db", shop, "--query", "PREDICT"],
                 "the query does not parse: syntax: RelQL syntax error at position 7: expected "
                 "a column or table name, found EOF: ...PREDICT>>>"),
                (["--db", events], "table events has no primary key: every row needs one to "
                                   "be a node of the graph (name one with --key events.COLUMN)"),
                (["--db", files], "the database has no rows"),
                (["--db", shop, "--checkpoint", "/nonexistent/model.safetensors"],
                 "checkpoint /nonexistent/model.safetensors does not load: cannot open "
                 "/nonexistent/model.safetensors"),
                (["--db", shop, "--as-of", "someday"],
                 "cannot read 'someday' as a date and time (use e.g. 2024-06-30 or "
                 "2024-06-30 12:00:00)"),
                (["--db", shop, "--time-column", "orders.shipped"],
                 "--time-column orders.shipped: no such column"),
                (["--db", shop, "--as-of", "2020-01-01"],
                 "no customers row exists at the cut-off 2020-01-01 00:00:00"),
            ]
            for argv, msg in cases:
                with self.subTest(msg[:40]):
                    rc, out, err = run_demo(argv)
                    self.assertEqual(rc, 1)
                    self.assertEqual(err.splitlines()[-1], "vaduz demo: error: " + msg)

    def test_a_dropped_column_is_left_out(self):
        blob = ("CREATE TABLE files (file_id INTEGER PRIMARY KEY, data BLOB, size INTEGER);"
                "INSERT INTO files VALUES (1, x'00ff', 10);")
        with DemoDb(blob) as path:
            con = sqlite3.connect(path)
            tables = sources.read_schema(sources.open_source(con), (), ["files.data"])
            con.close()
        self.assertEqual(sources.schema_json(tables), {
            "tables": [{"name": "files", "primary_key": "file_id",
                        "columns": [{"name": "file_id", "type": "number"},
                                    {"name": "size", "type": "number"}]}],
            "links": []})


class CheckpointCacheTest(unittest.TestCase):
    def test_reuse_and_missing_tool(self):
        old_cache = os.environ.get("VADUZ_CACHE")
        old_path = _lib.library_path
        with tempfile.TemporaryDirectory() as d:
            os.environ["VADUZ_CACHE"] = d
            try:
                _lib.library_path = lambda: os.path.join(d, "nowhere", "vaduz_u.so")
                with self.assertRaises(InputError) as cm:
                    checkpoint.demo_checkpoint(lambda line: None)
                self.assertIn("vaduz-make-checkpoint is missing", str(cm.exception))
                existing = os.path.join(d, checkpoint._DEMO_CHECKPOINT)
                open(existing, "wb").close()
                self.assertEqual(checkpoint.demo_checkpoint(lambda line: None), existing)
            finally:
                _lib.library_path = old_path
                if old_cache is None:
                    del os.environ["VADUZ_CACHE"]
                else:
                    os.environ["VADUZ_CACHE"] = old_cache


class EncodingTest(unittest.TestCase):
    def setUp(self):
        self.db = DemoDb(SHOP)
        self.con = sqlite3.connect(self.db.path)
        self.tables = sources.read_schema(sources.open_source(self.con))

    def tearDown(self):
        self.con.close()
        self.db.__exit__()

    def contexts(self, data, as_of, targets):
        times = array_copy(data.times)
        for v in targets:
            times[v] = as_of
        table_ids = [int(x) for x in tolist(data.node_table)]
        with support.vaduz.Graph(times, data.cells, table_ids, None, data.edge_src,
                                 data.edge_dst) as g:
            policy = support.vaduz.Policy(64, 64, 8, 4, 4, 3)
            return [tolist(g.assemble(v, as_of, policy, mask=[1] * data.n_nodes,
                                      pool=(0, 3))[0]) for v in targets]

    def test_contexts_hold_no_row_after_the_cut_off(self):
        data = rows.load_rows(sources.open_source(self.con), self.tables, Backend(np))
        as_of = sources.parse_time("2024-04-15")
        ctx = self.contexts(data, as_of, [0, 1])
        for nodes in ctx:
            self.assertIn(nodes[0], (0, 1))
            for v in nodes[1:]:
                self.assertFalse(data.times[v] > as_of, "row %d is from after the cut-off" % v)
        # Customer 0's orders of March and April are in, that of May is not.
        self.assertIn(3, ctx[0])
        self.assertNotIn(4, ctx[0])

    def test_numpy_and_plain_encodings_match(self):
        if np is None:
            self.skipTest("numpy is not available")
        fast = rows.load_rows(sources.open_source(self.con), self.tables, Backend(np))
        plain = rows.load_rows(sources.open_source(self.con), self.tables, Backend(None))
        for name in ("times", "cells", "parents", "edge_src", "edge_dst", "cell_ptr", "cell_col",
                     "cell_sem", "cell_txt"):
            with self.subTest(name):
                a, b = tolist(getattr(fast, name)), tolist(getattr(plain, name))
                self.assertEqual(a if name != "parents" else sum(a, []), b)
        self.assertEqual(nan_none(fast.cell_val), nan_none(plain.cell_val))
        self.assertEqual(fast.unreadable, plain.unreadable)
        as_of = sources.parse_time("2024-06-30")
        targets = [0, 1]
        ctx = self.contexts(fast, as_of, targets)
        vip = self.tables[0].column("vip")
        for target in (encode.Target(vip.gid, rows.BOOLEAN),
                       encode.Target(len(fast.col_labels), rows.BOOLEAN)):
            with self.subTest(target=target.gid):
                emb_f = encode.Embeddings(fast, "target", Backend(np))
                emb_p = encode.Embeddings(plain, "target", Backend(None))
                bf, used_f = encode.pack_batch(fast, emb_f, target, targets, ctx, Backend(np), as_of)
                bp, used_p = encode.pack_batch(plain, emb_p, target, targets, ctx, Backend(None), as_of)
                self.assertEqual(used_f, used_p)
                self.assertEqual((bf.B, bf.S), (bp.B, bp.S))
                for name, _, _ in support.vaduz.native.model.BATCH_FIELDS:
                    self.assertEqual(nan_none(getattr(bf, name)), nan_none(getattr(bp, name)),
                                     name)
                # Exactly one masked cell per sequence, in the target row.
                masked = [i for i, m in enumerate(tolist(bf.is_masked)) if m]
                self.assertEqual([i // bf.S for i in masked], [0, 1])
                self.assertEqual([tolist(bf.node_ids)[i] for i in masked], targets)
                self.assertEqual({tolist(bf.column_ids)[i] for i in masked}, {target.gid})

    def test_datetimes_enter_as_time_before_the_cut_off(self):
        """A date enters by how long before the cut-off it lies, graded on a
        log scale of days, the same with and without numpy: the same row
        seen from a later cut-off enters further back, and dates days and
        decades back stay apart (as seconds since 1970 they were one
        vector)."""
        grades = [encode.datetime_input(-days * 86400.0, 0.0)
                  for days in (-30, 0, 1, 30, 365, 3650, 36500)]
        self.assertLess(grades[0], grades[1])  # a date after the cut-off
        self.assertEqual(grades[2:], sorted(grades[2:]))
        self.assertTrue(all(-2.5 < g < 2.5 for g in grades[1:]), grades)
        self.assertGreater(grades[5] - grades[2], 2.5)

        signup = self.tables[0].column("signup").gid
        for backend in (Backend(np), Backend(None)) if np is not None else (Backend(None),):
            data = rows.load_rows(sources.open_source(self.con), self.tables, backend)
            emb = encode.Embeddings(data, "target", backend)
            target = encode.Target(len(data.col_labels), rows.NUMBER)
            seen = []
            for when in ("2024-06-30", "2024-12-31"):
                as_of = sources.parse_time(when)
                ctx = self.contexts(data, as_of, [0])
                b, _ = encode.pack_batch(data, emb, target, [0], ctx, backend, as_of)
                cols, vals = tolist(b.column_ids), tolist(b.datetime_values)
                sems = tolist(b.sem_types)
                with self.subTest(np=backend.np is not None, as_of=when):
                    dated = [i for i, s in enumerate(sems) if s == rows.DATETIME]
                    self.assertTrue(dated)
                    for i in dated:
                        node = tolist(b.node_ids)[i]
                        cell = next(c for c in range(data.cell_ptr[node], data.cell_ptr[node + 1])
                                    if data.cell_col[c] == cols[i])
                        self.assertAlmostEqual(
                            vals[i], encode.datetime_input(float(data.cell_val[cell]), as_of),
                            places=5)
                    seen.append(next(vals[i] for i in dated if cols[i] == signup))
            self.assertGreater(seen[1], seen[0])


def nan_none(a):
    return [None if math.isnan(x) else x for x in tolist(a)]


def array_copy(a):
    return [float(x) for x in tolist(a)]


if __name__ == "__main__":
    unittest.main()
