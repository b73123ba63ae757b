"""Every clause of a query runs: WHERE, AS OF, ASSUMING, ABLATE TABLE, RETURN,
EXPLAIN (ranking, forecasts and assumed rows: test_clauses_more); what the
host cannot run is named in an error."""

import io
import json
import os
import sqlite3
import tempfile
import unittest

import support
import vaduz
from vaduz import cli, demo

SHOP = """
CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, segment TEXT, age INTEGER,
                        signup DATETIME);
CREATE TABLE orders (order_id INTEGER PRIMARY KEY,
                     customer_id INTEGER REFERENCES customers(customer_id),
                     amount REAL, ordered_at DATETIME);
INSERT INTO customers VALUES (1, 'gold', 30, '2024-01-01'), (2, 'basic', 40, '2024-01-02'),
                             (3, 'gold', 50, '2024-01-03'), (4, 'basic', 60, '2024-01-04');
INSERT INTO orders VALUES
  (1, 1, 10, '2024-05-01'), (2, 1, 20, '2024-06-01'), (3, 2, 5, '2024-03-01'),
  (4, 3, 7, '2024-06-30 00:00:00'), (5, 4, 9, '2024-07-05'), (6, 1, 3, '2024-07-10');
"""
BASE = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
AS_OF = "2024-06-30"


@support.pipeline_test
class ClauseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.dir.name, "shop.sqlite")
        con = sqlite3.connect(cls.db)
        con.executescript(SHOP)
        con.close()
        cls.p = vaduz.Predictor(cls.db, checkpoint=support.checkpoint(),
                                options=vaduz.Options(context_cells=16, batch_size=3))

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        cls.dir.cleanup()

    def keys(self, query, as_of=AS_OF, params=None):
        return list(self.p.predict(query, as_of, params).keys)

    def run_cli(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        rc = cli.main(list(argv[:1]) + ["--db", self.db, "--checkpoint", support.checkpoint(),
                                        "--context-cells", "16"] + list(argv[1:]), out, err)
        return rc, out.getvalue(), err.getvalue()

    def test_where_selects_the_population_at_the_cut_off(self):
        cases = [
            ("customers.segment = 'gold'", [1, 3]),
            ("customers.customer_id IN (2, 4, 9)", [2, 4]),
            ("customers.age >= 40 AND NOT customers.segment = 'gold'", [2, 4]),
            # (05-31, 06-30]: customer 1's order of 06-01 and customer 3's
            # order exactly at the cut-off count; customer 2's of March not.
            ("COUNT(orders.*) OVER (30 DAYS PRECEDING) >= 1", [1, 3]),
            ("COUNT(orders.*) > 1", [1]),  # default frame: everything up to the cut-off
            ("customers.segment STARTS WITH 'ba' OR customers.customer_id = 1", [1, 2, 4]),
        ]
        for where, keys in cases:
            with self.subTest(where):
                self.assertEqual(self.keys(BASE + " WHERE " + where), keys)
        # Labels and evaluation see the same population.
        keys, labels = self.p.labels(BASE + " WHERE customers.segment = 'gold'", AS_OF)
        self.assertEqual(list(keys), [1, 3])
        self.assertEqual(list(labels), [1, 0])

    def test_as_of(self):
        with_date = BASE + " AS OF 2024-06-30"
        r = self.p.predict(with_date)
        self.assertEqual((r.as_of_from, r.as_of), ("the query", vaduz.sources.parse_time(AS_OF)))
        r = self.p.predict(BASE + " AS OF :t", params={"t": {"__date__": AS_OF}})
        self.assertEqual(r.as_of, vaduz.sources.parse_time(AS_OF))
        r = self.p.predict(BASE + " AS OF NOW")
        self.assertEqual(r.as_of, vaduz.sources.parse_time("2024-07-10"))
        cases = [
            (["predict", "--query", with_date, "--as-of", AS_OF],
             "the query sets its own cut-off (AS OF 2024-06-30), so --as-of 2024-06-30 "
             "conflicts with it; drop one of them"),
            (["predict", "--query", BASE + " AS OF :t"],
             "the query takes its cut-off from the parameter :t; give it with --param t=DATE"),
        ]
        for argv, msg in cases:
            with self.subTest(msg[:30]):
                rc, out, err = self.run_cli(*argv)
                self.assertEqual((rc, err.strip()), (1, "vaduz predict: error: " + msg))
        rc, out, err = self.run_cli("predict", "--query", BASE + " AS OF :t", "--param",
                                    "t=2024-06-30")
        self.assertEqual(rc, 0, err)
        self.assertIn("as of:    2024-06-30 00:00:00 (the parameter :t)", out)

    def test_ablate_table_removes_its_rows_from_every_context(self):
        q = BASE + " ABLATE TABLE orders"
        for key, rows in self.p.context(q, AS_OF, limit=4):
            self.assertEqual({t for t, _, _, _ in rows}, {"customers"}, key)
        plain = self.p.context(BASE, AS_OF, limit=4)
        self.assertIn("orders", {t for _, rows in plain for t, _, _, _ in rows})
        self.assertNotEqual(list(self.p.predict(q, AS_OF).values),
                            list(self.p.predict(BASE, AS_OF).values))
        rc, out, err = self.run_cli("predict", "--query", BASE + " ABLATE TABLE customers")
        self.assertEqual((rc, err.strip()), (1, "vaduz predict: error: ABLATE TABLE customers: "
                                                "the population's own table cannot be removed"))

    def test_assuming_sets_the_entity_row(self):
        plain = self.p.predict(BASE, AS_OF)
        # Restating every entity's actual value changes nothing, bit for bit.
        same = self.p.predict(BASE + " WHERE customers.segment = 'gold' ASSUMING "
                              "customers.segment = 'gold'", AS_OF)
        self.assertEqual(list(same.values), list(same.assumed))
        # An entity's context does not depend on who else is predicted.
        self.assertEqual(list(same.values), [plain.values[0], plain.values[2]])
        changed = self.p.predict(BASE + " ASSUMING customers.age = 99", AS_OF)
        self.assertEqual(list(changed.values), list(plain.values))
        self.assertNotEqual(list(changed.assumed), list(changed.values))
        path = os.path.join(self.dir.name, "a.csv")
        rc, out, err = self.run_cli("predict", "--query", BASE + " ASSUMING customers.age = 99",
                                    "--as-of", AS_OF, "--out", path)
        self.assertEqual(rc, 0, err)
        with open(path) as f:
            self.assertEqual(f.readline().strip(),
                             "customer_id,prediction,prediction_assuming")
        rc, out, err = self.run_cli("predict", "--query",
                                    BASE + " ASSUMING customers.age > 99", "--as-of", AS_OF)
        self.assertEqual(rc, 1)
        lines = err.strip().splitlines()
        self.assertTrue(lines[0].startswith("warning: ASSUMING 'customers.age > 99'"), lines)
        self.assertTrue(lines[-1].startswith("vaduz predict: error: ASSUMING cannot be "
                                             "applied: ASSUMING 'customers.age > 99'"), lines)

    def test_return_kinds(self):
        p = list(self.p.predict(BASE, AS_OF).values)
        cls = self.p.predict(BASE + " RETURN CLASS", AS_OF)
        self.assertEqual(list(cls.values), [1 if v >= 0.5 else 0 for v in p])
        dist = self.p.predict(BASE + " RETURN DISTRIBUTION", AS_OF)
        self.assertEqual([d["1"] for d in dist.distribution], p)
        self.assertEqual([d["0"] for d in dist.distribution], [1 - v for v in p])

    def test_explain(self):
        rc, out, err = self.run_cli("predict", "--query", "EXPLAIN " + BASE)
        self.assertEqual(rc, 0, err)
        self.assertIn("task:     binary_classification (output: probability)", out)
        self.assertNotIn("predicted", out)
        rc, out, err = self.run_cli("predict", "--query", "EXPLAIN FORMAT JSON " + BASE)
        self.assertEqual(json.loads(out)["plan"]["entity_table"], "customers")
        rc, out, err = self.run_cli("predict", "--query", "EXPLAIN CONTEXT " + BASE, "--as-of",
                                    AS_OF, "--limit", "1")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("customer_id 1: "), out)
        self.assertIn("  customers        1            2024-01-01 00:00:00 target", out)
        rc, out, err = self.run_cli("predict", "--query", "EXPLAIN ABLATION " + BASE,
                                    "--as-of", AS_OF)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines()[1].split()[0], "orders")
        rc, out, err = self.run_cli("predict", "--query", "EXPLAIN ANALYZE " + BASE,
                                    "--as-of", AS_OF)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("analyze:  4 entities, "), out)

    def test_no_context_row_is_after_the_cut_off(self):
        # Products have no time: expanding one must not admit other
        # customers' future orders.
        db = os.path.join(self.dir.name, "demo.sqlite")
        demo.make_default_db(db, customers=30, products=5)
        at = vaduz.sources.parse_time("2024-03-01")
        with vaduz.Predictor(db, checkpoint=support.checkpoint(), options=vaduz.Options(
                context_cells=64, walks=8, walk_length=6)) as p:
            rows = [r for _, rs in p.context(BASE, "2024-03-01", limit=30) for r in rs]
        self.assertIn("products", {t for t, _, _, _ in rows})
        late = [r for r in rows if r[2] > at]
        self.assertEqual(late, [])

    def test_clauses_that_cannot_run_are_named(self):
        cases = [
            ("PREDICT LIST_DISTINCT(orders.*) OVER (7 DAYS FOLLOWING) FROM customers",
             "RANK TOP over LIST_DISTINCT(orders.*): name the column whose values are ranked, "
             "e.g. a foreign key naming the candidates' rows"),
            (BASE + " ASSUMING COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 3",
             "ASSUMING COUNT(orders.*): its window (2024-06-30 00:00:00, 2024-07-30 00:00:00] "
             "lies after the cut-off 2024-06-30 00:00:00, and a context holds only rows up to "
             "it; give a window that reaches back, e.g. OVER (30 DAYS PRECEDING)"),
        ]
        for query, msg in cases:
            with self.subTest(msg[:30]):
                rc, out, err = self.run_cli("predict", "--query", query, "--as-of", AS_OF)
                self.assertEqual((rc, err.strip().splitlines()[-1]),
                                 (1, "vaduz predict: error: " + msg))

if __name__ == "__main__":
    unittest.main()
