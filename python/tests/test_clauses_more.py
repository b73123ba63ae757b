"""ASSUMING beyond the entity's own row, RANK TOP, RETURN MULTILABEL and
HORIZONS, each on a database small enough to know the answer by hand."""

import csv
import io
import math
import os
import tempfile
import unittest

import support
import vaduz
from vaduz import cli, metrics
from vaduz.cli.predict import long_table
from vaduz.native import arrays
from vaduz.native.model import PARENTS
from vaduz.sources import parse_time

# Customer 4 has no orders at all; orders 5 and 6 lie after the cut-off.
SHOP = """
CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, segment TEXT, age INTEGER);
CREATE TABLE products (product_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE orders (order_id INTEGER PRIMARY KEY,
                     customer_id INTEGER REFERENCES customers(customer_id),
                     product_id INTEGER REFERENCES products(product_id),
                     amount REAL, ordered_at DATETIME);
INSERT INTO customers VALUES (1, 'gold', 30), (2, 'basic', 40), (3, 'gold', 50), (4, 'basic', 60);
INSERT INTO products VALUES (10, 'tea'), (11, 'coffee'), (12, 'cake'), (13, 'jam');
INSERT INTO orders VALUES
  (1, 1, 10, 10, '2024-05-01'), (2, 1, 11, 20, '2024-06-01'), (3, 2, 12, 5, '2024-03-01'),
  (4, 3, 10, 7, '2024-06-30'), (5, 1, 12, 9, '2024-07-05'), (6, 2, 10, 3, '2024-07-10');
"""
AS_OF = "2024-06-30"
BASE = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
RANK = ("PREDICT LIST_DISTINCT(orders.product_id) OVER (30 DAYS FOLLOWING RANK TOP 2) "
        "FROM customers")
MULTI = ("PREDICT LIST_DISTINCT(orders.product_id) OVER (30 DAYS FOLLOWING) FROM customers "
         "RETURN MULTILABEL")


def day(text):
    return parse_time(text)


class _Shop(unittest.TestCase):
    SQL = SHOP

    @classmethod
    def setUpClass(cls):
        cls.db = support.SqliteDb(cls.SQL)
        cls.p = vaduz.Predictor(cls.db.path, checkpoint=support.checkpoint(),
                                options=vaduz.Options(context_cells=16))

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        cls.db.close()

    def run_cli(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        rc = cli.main(list(argv[:1]) + ["--db", self.db.path, "--checkpoint",
                                        support.checkpoint(), "--context-cells", "16",
                                        "--as-of", AS_OF] + list(argv[1:]), out, err)
        return rc, out.getvalue(), err.getvalue()

    def csv_rows(self, *argv):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "out.csv")
            rc, out, err = self.run_cli(*argv, "--out", path)
            self.assertEqual(rc, 0, err)
            with open(path, newline="") as f:
                return list(csv.reader(f))


@support.pipeline_test
class AssumingRowsTest(_Shop):
    def world(self, assumption):
        return self.p.assumed_world(BASE + " ASSUMING " + assumption, AS_OF)

    def test_count_bounds_add_and_remove_exactly_the_missing_rows(self):
        # Window (05-01, 06-30] of 60 days: customer 1 holds order 2 (order 1
        # sits on the open bound), customer 3 order 4 (at the cut-off),
        # customers 2 and 4 none.
        at = day(AS_OF)
        cases = [
            ("COUNT(orders.*) OVER (60 DAYS PRECEDING) <= 1", [], []),
            ("COUNT(orders.*) OVER (400 DAYS PRECEDING) <= 2", [], []),
            ("NOT EXISTS(orders.*) OVER (60 DAYS PRECEDING)",
             [], [(1, "orders", 2), (3, "orders", 4)]),
            # Latest first: of customer 1's orders 1 and 2, order 2 goes.
            ("COUNT(orders.*) OVER (100 DAYS PRECEDING) < 2", [], [(1, "orders", 2)]),
            ("EXISTS(orders.*) OVER (60 DAYS PRECEDING)",
             [(2, "orders", at), (4, "orders", at)], []),
            # Two rows for customer 2: at the window's end, then half-way.
            ("COUNT(orders.*) OVER (60 DAYS PRECEDING) >= 2",
             [(1, "orders", at), (2, "orders", at), (2, "orders", at - 30 * 86400),
              (3, "orders", at), (4, "orders", at), (4, "orders", at - 30 * 86400)], []),
            ("COUNT(orders.*) OVER (60 DAYS PRECEDING) = 1",
             [(2, "orders", at), (4, "orders", at)], []),
        ]
        for assumption, added, dropped in cases:
            with self.subTest(assumption):
                w = self.world(assumption)
                self.assertEqual(w.added, added)
                self.assertEqual(w.dropped, dropped)
                self.assertEqual(w.data is self.p.data, not added)

    def test_added_rows_copy_the_latest_row_or_the_typical_one(self):
        w = self.world("EXISTS(orders.*) OVER (60 DAYS PRECEDING)")
        d, old = w.data, self.p.data
        n = old.n_nodes
        self.assertEqual(d.n_nodes, n + 2)
        node = old.node_of
        tables = {t.name: t for t in self.p.tables}
        orders = tables["orders"]
        when = orders.column("ordered_at").gid

        def cells(data, v):
            return {int(data.cell_col[c]): (float(data.cell_val[c]), int(data.cell_txt[c]))
                    for c in range(int(data.cell_ptr[v]), int(data.cell_ptr[v + 1]))}

        def parents(data, v):
            flat = [int(p) for p in support.tolist(data.parents[v])] if support.np is not None \
                else [int(p) for p in data.parents[v * PARENTS:(v + 1) * PARENTS]]
            return sorted(p for p in flat if p >= 0)

        # Customer 2's row copies order 3 (product 12), at the new time.
        copied, template = cells(d, n), cells(old, node(orders)[3])
        self.assertEqual(copied.pop(when)[0], float(arrays.default().f32([day(AS_OF)])[0]))
        template.pop(when)
        self.assertEqual(copied, template)
        self.assertEqual(parents(d, n), sorted([node(tables["customers"])[2],
                                                node(tables["products"])[12]]))
        # Customer 4 has no row to copy: the column means and modes of the
        # orders known at the cut-off, linked to the customer alone.
        amount = orders.column("amount").gid
        known = [cells(old, node(orders)[k])[amount][0] for k in (1, 2, 3, 4)]
        self.assertAlmostEqual(cells(d, n + 1)[amount][0], sum(known) / 4, places=6)
        self.assertEqual(parents(d, n + 1), [node(tables["customers"])[4]])

    def test_predictions_beside_the_assumed_world(self):
        # A bound the data already satisfies leaves every context as it is.
        same = self.p.predict(BASE + " ASSUMING COUNT(orders.*) OVER (60 DAYS PRECEDING) <= 1",
                              AS_OF)
        self.assertEqual(list(same.values), list(same.assumed))
        changed = self.p.predict(BASE + " ASSUMING NOT EXISTS(orders.*) OVER "
                                 "(60 DAYS PRECEDING) AND orders.amount = 100", AS_OF)
        self.assertEqual(list(changed.values), list(same.values))
        self.assertNotEqual(list(changed.assumed), list(changed.values))
        # The setting reaches the customers' orders known at the cut-off
        # that the bound left in place.
        self.assertEqual(sorted(k for _, k, _ in changed.world.set), [1, 3])

    def test_assumptions_that_cannot_hold_are_named(self):
        cases = [
            ("COUNT(orders.*) >= 1", "ASSUMING COUNT(orders.*): its window (2024-06-30 "
             "00:00:00, unbounded] lies after the cut-off 2024-06-30 00:00:00, and a context "
             "holds only rows up to it; give a window that reaches back, e.g. OVER (30 DAYS "
             "PRECEDING)"),
            ("COUNT(orders.*) OVER (9 DAYS PRECEDING) = 1.5",
             "ASSUMING COUNT(orders.*): no number of rows satisfies the bound"),
            ("products.name = 'tea'", "ASSUMING products.name: products is not linked to "
             "customers directly, so it has no rows of the entity to set"),
            ("EXISTS(products.*)",
             "ASSUMING EXISTS(products.*): products does not refer to customers through one "
             "foreign key, so it has no rows of the entity to add or remove"),
        ]
        for assumption, msg in cases:
            with self.subTest(assumption):
                with self.assertRaises(vaduz.InputError) as cm:
                    self.p.predict(BASE + " ASSUMING " + assumption, AS_OF)
                self.assertEqual(str(cm.exception), msg)


@support.pipeline_test
class AssumingOwnRowsTest(unittest.TestCase):
    """An assumption is each entity's own: an entity it leaves as it is
    gets its plain prediction, whatever the assumption did to the other
    entities its context reaches (walks and the pool draw them in)."""

    Q = BASE.replace("> 0", "> 1")

    @classmethod
    def setUpClass(cls):
        from vaduz import demo

        cls.dir = tempfile.TemporaryDirectory()
        path = os.path.join(cls.dir.name, "shop.sqlite")
        demo.make_default_db(path, customers=40, products=6, seed=4)
        cls.p = vaduz.Predictor(path, checkpoint=support.checkpoint(),
                                options=vaduz.Options(context_cells=48, walks=6))
        cls.plain = cls.p.predict(cls.Q, AS_OF)

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        cls.dir.cleanup()

    def orders_in(self, lo):
        """Customer key: number of orders in (lo, cut-off]."""
        return dict(self.p.src.execute(
            "SELECT customer_id, COUNT(*) FROM orders WHERE ordered_at > ? AND ordered_at <= "
            "'2024-06-30' GROUP BY customer_id", (lo,)))

    def test_other_entities_rows_are_as_they_are(self):
        keys = list(self.plain.keys)
        city = dict(self.p.src.execute("SELECT customer_id, city FROM customers"))
        recent = set(self.orders_in("2024-05-31"))
        few = {k for k in keys if self.orders_in("2024-05-01").get(k, 0) <= 2}
        for assumption, untouched in (
                ("customers.city = 'Oslo'", {k for k in keys if city[k] == "Oslo"}),
                ("EXISTS(orders.*) OVER (30 DAYS PRECEDING)", recent),
                # Rows removed for a customer with more stay in the contexts
                # of these, which their walks and products reach.
                ("COUNT(orders.*) OVER (60 DAYS PRECEDING) <= 2", few),
                ("NOT EXISTS(orders.*) OVER (30 DAYS PRECEDING)", set(keys) - recent)):
            with self.subTest(assumption):
                r = self.p.predict(self.Q + " ASSUMING " + assumption, AS_OF)
                self.assertTrue(0 < len(untouched) < len(keys))
                for k, a, v in zip(keys, r.assumed, r.values):
                    if k in untouched:
                        self.assertEqual(a, v, k)
                self.assertNotEqual(list(r.assumed), list(r.values))

    def test_removed_rows_leave_only_their_entitys_context(self):
        from vaduz.model.scoring import Scorer

        p = self.p
        q = p._query(self.Q + " ASSUMING COUNT(orders.*) OVER (60 DAYS PRECEDING) <= 2")
        at = day(AS_OF)
        w = p.assumed_world(q, at, self.p.population(q, at))
        pop = p.population(q, at)
        job = p._job(q, pop, at, "raw", {}, w.data, q.embeddings, w.private)
        plain_job = p._job(q, pop, at, "raw", {})
        s = Scorer(p._scorer.model)
        held = lost = 0
        try:
            contexts = [c for _, _, _, cs in s.batches(job, pop, {}) for c in cs]
            plain = [c for _, _, _, cs in s.batches(plain_job, pop, {}) for c in cs]
        finally:
            s.close()
        gone = w.removed
        self.assertTrue(gone)
        for e, c, c0 in zip(pop, contexts, plain):
            c, mine = [int(v) for v in c], set(w.removed_by.get(int(e), ()))
            if mine:
                # The bound entity's context goes without its removed rows
                # and spends their cells on others.
                self.assertFalse(mine & set(c), e)
                lost += bool(mine & set(int(v) for v in c0))
            else:
                self.assertEqual(c, [int(v) for v in c0], e)
            held += len(set(c) & (gone - mine))
        self.assertGreater(lost, 0)
        self.assertGreater(held, 0)  # other entities' contexts still reach them


class TargetLineTest(_Shop):
    def test_a_foreign_key_target_is_a_class(self):
        cases = [("FIRST(orders.product_id)", "multiclass_classification"),
                 ("LAST(orders.customer_id)", "multiclass_classification"),
                 ("FIRST(orders.amount)", "regression"),
                 ("COUNT(orders.product_id)", "regression")]
        for target, task in cases:
            with self.subTest(target):
                q = "PREDICT %s OVER (30 DAYS FOLLOWING) FROM customers" % target
                self.assertEqual(self.p.analyze(q)["plan"]["task_type"], task)

    def test_the_target_line_keeps_the_filter(self):
        from vaduz.cli.common import plan_lines

        cases = [
            ("EXISTS(orders.* WHERE orders.product_id != 1) OVER (30 DAYS FOLLOWING)",
             "EXISTS(orders.* WHERE orders.product_id != 1) OVER (0, 30] days"),
            ("SUM(orders.amount WHERE orders.amount >= 2 AND NOT orders.product_id = 10) "
             "OVER (60 DAYS FOLLOWING) > 5",
             "SUM(orders.amount WHERE (orders.amount >= 2 AND NOT (orders.product_id = 10))) "
             "OVER (0, 60] days > 5"),
            ("COUNT(orders.*) OVER (30 DAYS FOLLOWING)", "COUNT(orders.*) OVER (0, 30] days"),
        ]
        for target, line in cases:
            with self.subTest(target):
                q = "PREDICT %s FROM customers" % target
                self.assertIn("target:   " + line, plan_lines(q, self.p.analyze(q)))


@support.pipeline_test
class RankTopTest(_Shop):
    def test_top_k_of_the_candidate_rows(self):
        self.assertEqual([k for k, _ in self.p.candidates(RANK, AS_OF)], [10, 11, 12, 13])
        r = self.p.predict(RANK, AS_OF)
        self.assertEqual((r.output, list(r.keys)), ("ranked", [1, 2, 3, 4]))
        m = self.p.predict(MULTI, AS_OF)
        self.assertEqual(m.output, "multilabel")
        for top, scores, every, probs in zip(r.values, r.scores, m.values, m.probabilities):
            self.assertEqual(len(top), 2)
            self.assertEqual(sorted(every), [10, 11, 12, 13])
            self.assertEqual(scores, sorted(scores, reverse=True))
            # MULTILABEL lists every candidate in the same order, each with
            # the sigmoid of its score.
            self.assertEqual(every[:2], top)
            self.assertEqual(probs[:2], [arrays.sigmoid(s) for s in scores])

    def test_labels_and_ranking_metrics(self):
        keys, labels = self.p.labels(RANK, AS_OF)
        self.assertEqual([list(v) for v in labels], [[12], [10], [], []])
        e = self.p.evaluate(RANK, AS_OF)
        self.assertEqual((list(e.keys), e.unlabelled), ([1, 2], 2))
        # Constant baseline: products 10 and 12, once each, in key order.
        self.assertEqual({n: row["constant"] for n, row in e.metrics.items()},
                         {"precision@2": 0.5, "recall@2": 1.0, "map@2": 0.75})
        self.assertEqual(e.metrics["precision@2"]["model"],
                         metrics.ranking([[12], [10]], e.predictions, 2)["precision@2"])

    def test_ranking_metrics_by_hand(self):
        got = metrics.ranking([[1, 2], [3]], [[1, 3], [2, 3]], 2)
        self.assertEqual(got, {"precision@2": 0.5, "recall@2": 0.75, "map@2": 0.5})

    def test_out_writes_one_row_per_rank_or_candidate(self):
        rows = self.csv_rows("predict", "--query", RANK)
        self.assertEqual(rows[0], ["customer_id", "rank", "candidate", "score"])
        self.assertEqual([r[:2] for r in rows[1:]],
                         [[k, n] for k in "1234" for n in "12"])
        header, rows = long_table(self.p.predict(MULTI, AS_OF))
        self.assertEqual(header, ["customer_id", "candidate", "probability"])
        self.assertEqual(sorted((k, c) for k, c, _ in rows),
                         [(k, c) for k in (1, 2, 3, 4) for c in (10, 11, 12, 13)])

    def test_rankings_without_usable_candidates_are_named(self):
        with self.assertRaises(vaduz.InputError) as cm:
            self.p.predict(RANK.replace("product_id", "*"), AS_OF)
        self.assertEqual(str(cm.exception), "RANK TOP over LIST_DISTINCT(orders.*): name the "
                         "column whose values are ranked, e.g. a foreign key naming the "
                         "candidates' rows")
        with support.SqliteDb(SHOP.replace("product_id INTEGER PRIMARY KEY", "product_id "
                                           "INTEGER")) as db:
            out, err = io.StringIO(), io.StringIO()
            # --no-infer: else products.product_id, unique, is taken as the key
            rc = cli.main(["predict", "--db", db, "--checkpoint", support.checkpoint(),
                           "--as-of", AS_OF, "--query", RANK, "--no-infer"], out, err)
        self.assertEqual(rc, 1)
        self.assertTrue(err.getvalue().startswith(
            "vaduz predict: error: RANK TOP over LIST_DISTINCT(orders.product_id): the "
            "candidates' table products has no usable key (table products has no primary "
            "key"), err.getvalue())


# Orders on the horizon boundaries of a cut-off at 06-30 with 7-day windows:
# (06-30, 07-07], (07-07, 07-14], (07-14, 07-21].
BOUNDS = """
CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, age INTEGER);
CREATE TABLE orders (order_id INTEGER PRIMARY KEY,
                     customer_id INTEGER REFERENCES customers(customer_id),
                     amount REAL, ordered_at DATETIME);
INSERT INTO customers VALUES (1, 30), (2, 40), (3, 50);
INSERT INTO orders VALUES
  (1, 1, 1, '2024-06-30 00:00:00'), (2, 1, 2, '2024-07-07 00:00:00'),
  (3, 1, 3, '2024-07-07 00:00:01'), (4, 1, 4, '2024-07-14 00:00:00'),
  (5, 2, 5, '2024-07-21 00:00:00'), (6, 2, 6, '2024-07-21 00:00:01'),
  (7, 3, 7, '2024-06-20 00:00:00');
"""
HORIZONS = "PREDICT COUNT(orders.*) OVER (7 DAYS FOLLOWING HORIZONS 3) FROM customers"


@support.pipeline_test
class HorizonsTest(_Shop):
    SQL = BOUNDS

    def test_each_horizon_is_labelled_over_its_own_window(self):
        cases = [
            (HORIZONS, [[1, 2, 0], [0, 0, 1], [0, 0, 0]]),
            # STEP 3 DAYS: (06-30, 07-07], (07-03, 07-10], (07-06, 07-13].
            (HORIZONS.replace("HORIZONS 3", "HORIZONS 3 STEP 3 DAYS"),
             [[1, 2, 2], [0, 0, 0], [0, 0, 0]]),
            (HORIZONS.replace("COUNT(orders.*) OVER (7 DAYS FOLLOWING HORIZONS 3)",
                              "SUM(orders.amount) OVER (7 DAYS FOLLOWING HORIZONS 2) > 2"),
             [[0, 1], [0, 0], [0, 0]]),
        ]
        for query, labels in cases:
            with self.subTest(query):
                keys, got = self.p.labels(query, AS_OF)
                self.assertEqual(list(keys), [1, 2, 3])
                self.assertEqual([list(map(int, v)) for v in got], labels)

    def test_metrics_per_horizon(self):
        e = self.p.evaluate(HORIZONS.replace("HORIZONS 3", "HORIZONS 2"), AS_OF)
        self.assertEqual([list(map(int, v)) for v in e.labels], [[1, 2], [0, 0], [0, 0]])
        self.assertEqual([len(v) for v in e.predictions], [2, 2, 2])
        self.assertEqual(list(e.metrics), ["%s@h%d" % (m, h) for h in (1, 2)
                                           for m in ("mae", "rmse", "r2")])
        # The constant baseline of each horizon is that horizon's mean.
        for h, labels in enumerate(([1, 0, 0], [2, 0, 0])):
            mean = sum(labels) / 3
            mae = sum(abs(v - mean) for v in labels) / 3
            self.assertAlmostEqual(e.metrics["mae@h%d" % (h + 1)]["constant"], mae)

    def test_one_value_per_horizon(self):
        r = self.p.predict(HORIZONS, AS_OF)
        self.assertEqual(r.output, "value-per-horizon")
        at = day(AS_OF)
        self.assertEqual(r.horizons, [(at + 7 * h * 86400, at + 7 * (h + 1) * 86400)
                                      for h in range(3)])
        values = [list(v) for v in r.values]
        self.assertEqual([len(v) for v in values], [3, 3, 3])
        self.assertTrue(all(math.isfinite(x) for v in values for x in v))
        # Each horizon is its own target cell: the values differ by horizon.
        self.assertEqual(len({tuple(v) for v in zip(*values)}), 3)
        header, rows = long_table(r)
        self.assertEqual(header, ["customer_id", "horizon", "prediction"])
        self.assertEqual([r[:2] for r in rows], [[k, h] for k in (1, 2, 3) for h in (1, 2, 3)])

    def test_forecasts_take_no_head(self):
        with tempfile.TemporaryDirectory() as d:
            with self.assertRaises(vaduz.InputError) as cm:
                self.p.fit_head(HORIZONS, [AS_OF], os.path.join(d, "h.head"))
        self.assertEqual(str(cm.exception), "HORIZONS: heads are fitted and used for binary, "
                         "regression and multiclass targets only")

if __name__ == "__main__":
    unittest.main()
