"""The entity's earlier labels as rows of its context: which windows they
cover at a cut-off, what they hold, and that none reaches past the cut-off."""

import math
import os
import sqlite3
import tempfile
import unittest

import support
import vaduz
from vaduz.data import history
from vaduz.data.rows import graph_edges, parent_width
from vaduz.sources.base import parse_time

DAY = 86400.0
T = "2024-03-01 00:00:00"
QUERY = "PREDICT COUNT(orders.*) OVER (10 DAYS FOLLOWING) > 0 FROM customers"


def _db(path):
    t = parse_time(T)
    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);
        CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),
                             amount REAL, at DATETIME);
    """)
    con.executemany("INSERT INTO customers VALUES (?, ?)", [(1, "ann"), (2, "bob"), (3, "cy")])
    # Customer 1: one order exactly at the cut-off (the window (t-10d, t]),
    # one exactly 10 days before it (the window before that), one a second
    # after the cut-off (never seen).  Customer 2: one order exactly 80 days
    # before (the end of the ninth window back, outside K = 8).  Customer 3:
    # an order in the window 3 back, and later ones to label.
    orders = [(1, 1, 5.0, t), (2, 1, 7.0, t - 10 * DAY), (3, 1, 9.0, t + 1),
              (4, 2, 3.0, t - 80 * DAY), (5, 3, 4.0, t - 25 * DAY), (6, 3, 4.0, t + 20 * DAY),
              (7, 1, 1.0, t + 40 * DAY)]
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, datetime(?, 'unixepoch'))", orders)
    con.commit()
    con.close()


@support.pipeline_test
class KeptLabelsTest(unittest.TestCase):
    def test_kept_labels_read_back_as_the_same_values(self):
        nan = float("nan")
        for values in ([True, False, True], [1.5, None, -0.0, 2.0], [None, 0.25], [1, 2, None],
                       ["a", None, "b"], [True, 1, 0.5], [1.0, nan, None], [None, None], [],
                       [0.5, 2], [0, 1, 300], [-2 ** 63, 2 ** 63 - 1], [2 ** 70, 1]):
            with self.subTest(values=values):
                back = history._unpack(history._pack(list(values)))
                self.assertEqual([type(v) for v in back], [type(v) for v in values])
                self.assertEqual([repr(v) for v in back], [repr(v) for v in values])

    def test_truth_values_and_floats_are_kept_without_objects(self):
        self.assertIsInstance(history._pack([True, False]), tuple)
        packed = history._pack([0.5, None])
        self.assertEqual(isinstance(packed, tuple), support.np is not None)
        self.assertIsInstance(history._pack([1, 2, None]), list)
        if support.np is not None:
            self.assertEqual(history._pack([0, 1, 2])[1].dtype, support.np.int8)


class _ShopTest(unittest.TestCase):
    """A predictor over the shop database of `_db`, with `OPTIONS`."""

    OPTIONS = {"context_cells": 64}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.dir.name, "shop.sqlite")
        _db(cls.db)
        cls.p = vaduz.Predictor(cls.db, checkpoint=support.checkpoint(),
                                options=vaduz.Options(**cls.OPTIONS))

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        cls.dir.cleanup()


class LabelHistoryTest(_ShopTest):

    def rows_of(self, rows, entity_node):
        """{k: (end time, label or None)} of one entity's label rows."""
        d = rows.data
        gid = self.q.cell.gid
        out = {}
        for v in range(rows.first, rows.first + rows.count):
            parent = d.parents[v][0] if hasattr(d.parents, "shape") else d.parents[v * parent_width(d)]
            if int(parent) != entity_node:
                continue
            k = rows.windows_back[v - rows.first]
            label = None
            for c in range(int(d.cell_ptr[v]), int(d.cell_ptr[v + 1])):
                if int(d.cell_col[c]) == gid:
                    label = float(d.cell_val[c])
            out[k] = (float(d.times[v]), label)
        return out

    def test_windows_at_the_boundaries(self):
        t = parse_time(T)
        self.q = self.p._query(QUERY)
        rows = self.p.label_rows(self.q, t)
        self.assertEqual(rows.count, 3 * 8)
        base = self.p.data.offsets[self.q.entity.index]
        node = {k: base + i for i, k in enumerate(self.p.data.pk_values[self.q.entity.index])}
        one = self.rows_of(rows, node[1])
        # Window k ends at t - (k-1)·10 days; nothing ends after the cut-off.
        self.assertEqual(sorted(one), list(range(1, 9)))
        for k, (end, _) in one.items():
            self.assertEqual(end, t - (k - 1) * 10 * DAY)
            self.assertLessEqual(end, t)
        # The order at t is in window 1, the one at t - 10 days in window 2
        # (windows are open at the start), the one after t in none.
        self.assertEqual(one[1][1], 1.0)
        self.assertEqual(one[2][1], 1.0)
        self.assertEqual([one[k][1] for k in range(3, 9)], [None] * 6)
        # An order exactly 80 days back ends the ninth window: outside K = 8.
        self.assertEqual([v for _, v in self.rows_of(rows, node[2]).values()], [None] * 8)
        three = self.rows_of(rows, node[3])
        self.assertEqual(three[3][1], 1.0)
        self.assertEqual([three[k][1] for k in (1, 2, 4, 5, 6, 7, 8)], [None] * 7)

    @unittest.skipIf(support.np is None, "rows beside the arrays are numpy's")
    def test_rows_sit_beside_the_database_arrays(self):
        # Each cut-off's rows hold the database's arrays themselves, no copy,
        # and read as the arrays with the rows appended.
        d = self.p.data
        rows = self.p.label_rows(self.p._query(QUERY), parse_time(T))
        for name in ("times", "node_table", "cells", "parents", "cell_ptr", "cell_col",
                     "cell_sem", "cell_val", "cell_txt"):
            a, b = getattr(rows.data, name), getattr(d, name)
            with self.subTest(name):
                self.assertIs(a.base, b)
                self.assertEqual(a.dtype, b.dtype)
                support.np.testing.assert_array_equal(a[:len(b)], b)
        self.assertEqual(len(rows.data.times), d.n_nodes + rows.count)
        self.assertEqual(int(rows.data.cell_ptr[-1]), len(rows.data.cell_col))
        # No edge is stored: each label row's edge runs to its entity, read
        # from its parent slot, beside the database's own edges.
        self.assertIs(rows.data.extra_edges, d.extra_edges)
        base = sorted(zip(d.edge_src.tolist(), d.edge_dst.tolist()))
        ents = rows.data.parents[d.n_nodes:, 0].tolist()
        mine = [(d.n_nodes + i, e) for i, e in enumerate(ents)]
        self.assertEqual(sorted(zip(rows.data.edge_src.tolist(), rows.data.edge_dst.tolist())),
                         sorted(base + mine))
        self.assertEqual(rows.data.n_edges, len(base) + rows.count)

    def test_edges_under_a_horizon_keep_those_of_recent_children(self):
        # The label rows' edges run to their entity, so the entity's time
        # decides whether they are kept, as for every other edge.
        rows = self.p.label_rows(self.p._query(QUERY), parse_time(T))
        d, xb = rows.data, self.p.xb
        every = list(zip(support.tolist(d.edge_src), support.tolist(d.edge_dst)))
        times = [float(x) for x in d.times]
        times = [parse_time(T) if t != t else t for t in times]
        for horizon in sorted(set(times))[::3] + [-1e18, 1e18]:
            with self.subTest(horizon=horizon):
                src, dst = graph_edges(d, xb, xb.f64(times), horizon)
                self.assertEqual(sorted(zip(support.tolist(src), support.tolist(dst))),
                                 sorted(e for e in every if times[e[1]] >= horizon))

    def test_context_shows_the_rows_and_zero_turns_them_off(self):
        ctx = dict(self.p.context(QUERY, T, limit=3))
        mine = [r for r in ctx[1] if r[0] == "label history"]
        self.assertIn("label history", {r[3] for r in mine})
        self.assertTrue(all(r[2] <= parse_time(T) for r in mine))
        with vaduz.Predictor(self.db, checkpoint=support.checkpoint(),
                             options=vaduz.Options(context_cells=64, label_history=0)) as p:
            self.assertIsNone(p.label_rows(p._query(QUERY), parse_time(T)))
            ctx = dict(p.context(QUERY, T, limit=3))
            self.assertNotIn("label history", {r[0] for rows in ctx.values() for r in rows})

    def test_rows_in_a_window_read_from_the_target_as_from_their_own_query(self):
        # The entities with rows in a window come from the target's own
        # aggregation when it has the same table, link and window and no
        # filter; with a filter they need their own query.
        from vaduz.data.history import LabelHistory

        t = parse_time(T)
        for target in ("COUNT(orders.*) OVER (10 DAYS FOLLOWING) > 0",
                       "SUM(orders.amount) OVER (10 DAYS FOLLOWING)",
                       "LAST(orders.amount) OVER (10 DAYS FOLLOWING)",
                       "COUNT(orders.* WHERE orders.amount > 4) OVER (10 DAYS FOLLOWING)"):
            with self.subTest(target):
                q = self.p._query("PREDICT %s FROM customers" % target)
                h = LabelHistory(q.labels, 8)
                keys = list(self.p.data.pk_values[q.entity.index])
                for k in range(0, 9):
                    at = h.cutoff(t, k)
                    found = {}
                    q.labels.values(keys, at, found=found)
                    self.assertEqual(h.had_rows(keys, at, found), h.had_rows(keys, at))

    def test_population_summary_of_each_window(self):
        # Per window back: the entities with any row of the target's table
        # there, and their mean label under the target's own filter.  The
        # order a second after the cut-off and those after it never count,
        # and the summary is the same whichever keys were asked before.
        from vaduz.data.history import LabelHistory

        t = parse_time(T)
        nan = float("nan")
        w = "OVER (10 DAYS FOLLOWING)"
        for target, want in (
                ("SUM(orders.amount) %s" % w, [(1, 5.0), (1, 7.0), (1, 4.0)]),
                ("COUNT(orders.* WHERE orders.amount > 4) %s > 0" % w,
                 [(1, 1.0), (1, 1.0), (1, 0.0)])):
            want = want + [(0, nan)] * 5
            with self.subTest(target):
                q = self.p._query("PREDICT %s FROM customers" % target)
                for asked in (None, [1], [3, 2], [99]):
                    for summarise in (False, True):   # made beside the labels, or read again
                        h = LabelHistory(q.labels, 8)
                        h.summarise = summarise
                        if asked is not None:
                            h.windows(asked, t)
                        got = h.population(t)
                        self.assertEqual([(c, repr(m)) for c, m in got],
                                         [(float(c), repr(m)) for c, m in want])

    def test_a_target_of_one_aggregation_reads_as_key_by_key(self):
        # Evaluated once per distinct value of its aggregation, a target
        # gives each entity what evaluating it entity by entity gives.
        from unittest import mock

        from vaduz.tasks import labels

        t = parse_time(T)
        w = "OVER (10 DAYS FOLLOWING)"
        for target in ("COUNT(orders.*) %s > 0" % w, "SUM(orders.amount) %s" % w,
                       "SUM(orders.amount) %s * 2 - 1" % w,
                       "NOT (COUNT(orders.*) %s >= 2)" % w,
                       "AVG(orders.amount) %s IS NULL" % w,
                       "MAX(orders.amount) %s IN (4, 5)" % w,
                       "COUNT(orders.*) %s > 0 AND SUM(orders.amount) %s > 4" % (w, w)):
            with self.subTest(target):
                q = self.p._query("PREDICT %s FROM customers" % target)
                keys = list(self.p.data.pk_values[q.entity.index]) + [99, 1]
                for at in (t - 30 * DAY, t - 10 * DAY, t, t + 10 * DAY, t + 30 * DAY):
                    got = q.labels.values(keys, at)
                    with mock.patch.object(labels, "_reads_aggs", return_value=False):
                        want = q.labels.values(keys, at)
                    self.assertEqual([(type(v), repr(v)) for v in got],
                                     [(type(v), repr(v)) for v in want])

    def test_targets_without_a_window_have_no_history(self):
        q = self.p._query("PREDICT customers.name FROM customers")
        self.assertIsNone(self.p.label_rows(q, parse_time(T)))

    def test_predictions_see_the_history(self):
        with_h = self.p.predict(QUERY, T).values
        with vaduz.Predictor(self.db, checkpoint=support.checkpoint(),
                             options=vaduz.Options(context_cells=64, label_history=0)) as p:
            without = p.predict(QUERY, T).values
        self.assertTrue(all(math.isfinite(float(v)) for v in with_h))
        self.assertNotEqual(list(map(float, with_h)), list(map(float, without)))


class RecordTest(_ShopTest):
    """The entity's record: one more row per entity, of aggregates over the
    rows that refer to it, known at the cut-off."""

    OPTIONS = {"context_cells": 64, "record": True}

    def test_the_record_holds_what_is_known_at_the_cut_off(self):
        q = self.p._query(QUERY)
        rows = self.p.label_rows(q, parse_time(T))
        self.assertEqual((rows.records, rows.count), (3, 3 * 8))
        d, names = rows.data, q.record.names
        gid0 = len(q.embeddings.cols)
        base = self.p.data.offsets[q.entity.index]
        f = lambda x: math.copysign(math.log1p(abs(x)), x)   # noqa: E731
        # Four windows back is (t - 40 days, t]: customer 1's orders at t and
        # t - 10 days (not the one a second after t), customer 3's at
        # t - 25 days; customer 2's at t - 80 days only counts over all time.
        want = {
            1: {"4w|count": 2, "4w|mean(amount)": 6.0, "all|count": 2, "days_since_last": 0},
            2: {"4w|count": 0, "all|count": 1, "days_since_last": 80},
            3: {"4w|count": 1, "4w|mean(amount)": 4.0, "all|count": 1, "days_since_last": 25},
        }
        # Each column is standardised over the customers that have it.
        logs = {k: {s: f(x) for s, x in w.items()} for k, w in want.items()}
        scale = {}
        for stat in want[1]:
            xs = [w[stat] for w in logs.values() if stat in w]
            m = sum(xs) / len(xs)
            scale[stat] = m, math.sqrt(sum((x - m) ** 2 for x in xs) / len(xs)) or 1.0
        for i, key in enumerate(self.p.data.pk_values[q.entity.index]):
            v = rows.first + i
            with self.subTest(customer=key):
                parent = d.parents[v][0] if hasattr(d.parents, "shape") else \
                    d.parents[v * parent_width(d)]
                self.assertEqual(int(parent), base + i)
                self.assertEqual(float(d.times[v]), parse_time(T))
                got = {names[int(d.cell_col[c]) - gid0].split("|", 1)[1]: float(d.cell_val[c])
                       for c in range(int(d.cell_ptr[v]), int(d.cell_ptr[v + 1]))}
                self.assertEqual(set(got), set(want[int(key)]))
                for stat, x in logs[int(key)].items():
                    m, sd = scale[stat]
                    self.assertAlmostEqual(got[stat], (x - m) / sd, places=5)
        # The label rows follow, one run of K per entity, as without a record.
        self.assertEqual(rows.first + rows.records + rows.count, d.n_nodes)

    def test_contexts_hold_the_record_after_the_label_history(self):
        ctx = dict(self.p.context(QUERY, T, limit=3))
        for key, rows in ctx.items():
            with self.subTest(customer=key):
                # Other entities' records may come in by walks: count its own.
                tables = [r[0] for r in rows if r[3] != "walk/pool"]
                self.assertEqual(tables.count("record"), 1)
                self.assertEqual(tables.count("label history"), 8)
                self.assertLess(max(i for i, t in enumerate(tables) if t == "label history"),
                                tables.index("record"))
        values = self.p.predict(QUERY, T).values
        self.assertTrue(all(math.isfinite(float(v)) for v in values))

    def test_notes_without_the_option_mean_no_record(self):
        o = vaduz.Options(record=True)
        self.assertFalse(o.with_sampling({"context_cells": 32}).record)
        self.assertTrue(o.with_sampling({"record": True}).record)
        self.assertFalse(vaduz.Options().record)
        # Nor through the entity's parents, which came later.
        self.assertFalse(vaduz.Options(record_parents=True).with_sampling(
            {"record": True}).record_parents)


if __name__ == "__main__":
    unittest.main()
