"""The prediction pipeline: labels from the database, metrics, head fits, and
the commands over the Predictor API."""

import csv
import importlib.util
import io
import math
import os
import random
import sqlite3
import struct
import tempfile
import unittest

import support
from support import np, tolist
import vaduz
from vaduz import cli, metrics
from vaduz.model import fit
from vaduz.errors import InputError

# Cut-off 2024-06-30 00:00:00; the 30-day window is (06-30, 07-30].
SHOP = """
CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, name TEXT, signup DATETIME);
CREATE TABLE orders (order_id INTEGER PRIMARY KEY,
                     customer_id INTEGER REFERENCES customers(customer_id),
                     amount REAL, status TEXT, ordered_at DATETIME);
CREATE TABLE items (item_id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders(order_id),
                    added DATETIME);
INSERT INTO customers VALUES (1, 'Ada', '2024-01-01'), (2, 'Ben', '2024-02-01'),
                             (3, 'Cleo', '2024-03-01'), (4, 'Dan', '2024-07-05');
INSERT INTO orders VALUES
  (1, 1, 99, 'paid', '2024-06-30 00:00:00'),   -- exactly at the cut-off: context, not label
  (2, 1, 10, 'paid', '2024-07-01 08:00:00'),
  (3, 1, 20, 'open', '2024-07-30 00:00:00'),   -- exactly at the window's end: label
  (4, 1, 40, 'paid', '2024-07-30 00:00:01'),   -- just after it: neither
  (5, 2, 5, 'paid', '2024-07-15'),
  (6, 3, 7, 'open', '2024-06-10'),             -- history window only
  (7, 4, 8, 'paid', '2024-07-10');
INSERT INTO items VALUES (1, 2, '2024-07-01');
"""

AS_OF = "2024-06-30"


Db = support.SqliteDb


def run_cli(argv):
    out, err = io.StringIO(), io.StringIO()
    rc = cli.main(argv, out, err)
    return rc, out.getvalue(), err.getvalue()


@support.pipeline_test
class LabelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = Db(SHOP)
        cls.p = vaduz.Predictor(cls.db.path, checkpoint=support.checkpoint())

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        cls.db.close()

    def labels(self, target, history=False):
        query = "PREDICT %s FROM customers" % target
        q = self.p._query(query)
        at, _ = self.p.resolve_as_of(query, AS_OF)
        keys = [1, 2, 3]
        vals = q.labels.values(keys, at, history=history)
        return dict(zip(keys, vals))

    def test_each_aggregation_with_boundary_rows(self):
        w = "OVER (30 DAYS FOLLOWING)"
        cases = [
            ("COUNT(orders.*) " + w, {1: 2, 2: 1, 3: 0}),
            ("SUM(orders.amount) " + w, {1: 30, 2: 5, 3: 0}),
            ("AVG(orders.amount) " + w, {1: 15, 2: 5, 3: None}),
            ("MIN(orders.amount) " + w, {1: 10, 2: 5, 3: None}),
            ("MAX(orders.amount) " + w, {1: 20, 2: 5, 3: None}),
            ("EXISTS(orders.*) " + w, {1: 1, 2: 1, 3: 0}),
            ("COUNT(orders.*) " + w + " > 1", {1: 1, 2: 0, 3: 0}),
            ("COUNT(orders.* WHERE orders.status = 'paid') " + w, {1: 1, 2: 1, 3: 0}),
            ("SUM(orders.amount WHERE orders.status IN ('open')) " + w, {1: 20, 2: 0, 3: 0}),
            ("AVG(orders.amount) " + w + " >= 10", {1: 1, 2: 0, 3: 0}),  # missing: false
            ("COUNT(orders.*) OVER (1 DAYS FOLLOWING)", {1: 0, 2: 0, 3: 0}),  # empty window
            ("FIRST(orders.status) " + w, {1: "paid", 2: "paid", 3: None}),
            ("LAST(orders.status) " + w, {1: "open", 2: "paid", 3: None}),
            # items -> orders -> customers: a chain of two links, timed by the item
            ("COUNT(items.*) " + w, {1: 1, 2: 0, 3: 0}),
        ]
        for target, want in cases:
            with self.subTest(target):
                self.assertEqual(self.labels(target), want)

    def test_history_window_ends_at_the_cut_off(self):
        # (05-31, 06-30]: the order exactly at the cut-off counts here.
        self.assertEqual(self.labels("COUNT(orders.*) OVER (30 DAYS FOLLOWING)", history=True),
                         {1: 1, 2: 0, 3: 1})

    def test_context_holds_the_cut_off_row_and_nothing_later(self):
        d = self.p.data
        at, _ = self.p.resolve_as_of("PREDICT COUNT(orders.*) FROM customers", AS_OF)
        times = [float(x) for x in tolist(d.times)]
        times[0] = at
        with vaduz.Graph(times, d.cells, [int(x) for x in tolist(d.node_table)], None,
                         d.edge_src, d.edge_dst) as g:
            ctx = tolist(g.assemble(0, at, vaduz.Policy(64, 64, 8, 0, 0, 1))[0])
        order_base = d.offsets[1]
        self.assertIn(order_base + 0, ctx)  # order 1, at the cut-off
        for v in ctx:
            self.assertFalse(times[v] > at)

    def test_population_and_labels_through_the_api(self):
        keys, labels = self.p.labels(
            "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) FROM customers", AS_OF)
        # Dan signed up after the cut-off: not in the population.
        self.assertEqual(list(keys), [1, 2, 3])
        self.assertEqual(list(labels), [2, 1, 0])

    def test_unlabelled_constructs_are_named(self):
        cases = [
            ("PREDICT customers.name FROM customers", "the plain column target customers.name"),
            ("PREDICT LIST_DISTINCT(orders.*) OVER (7 DAYS FOLLOWING) FROM customers",
             "LIST_DISTINCT(orders.*): name the column whose values are listed"),
            ("PREDICT ABS(SUM(orders.amount) OVER (7 DAYS FOLLOWING)) FROM customers",
             "the function ABS"),
        ]
        for query, what in cases:
            with self.subTest(query):
                with self.assertRaises(InputError) as cm:
                    self.p.labels(query, AS_OF)
                self.assertTrue(str(cm.exception).startswith("not supported for labels: " + what),
                                str(cm.exception))


class MetricsTest(unittest.TestCase):
    def test_hand_computed(self):
        y = [1, 0, 1, 0]
        p = [0.9, 0.3, 0.3, 0.1]  # a tie across classes counts half
        cases = [
            ("binary_classification", y, p, {
                "auroc": 0.875, "accuracy": 0.75,
                "log_loss": -(math.log(0.9) + math.log(0.7) + math.log(0.3) + math.log(0.9)) / 4}),
            ("regression", [1.0, 2.0, 3.0], [1.0, 2.0, 6.0],
             {"mae": 1.0, "rmse": math.sqrt(3.0), "r2": 1 - 9 / 2}),
            ("multiclass_classification", ["a", "a", "b", "c"], ["a", "b", "b", "b"],
             # F1: a 2/3, b 2/4, c 0 -> mean 7/18
             {"accuracy": 0.5, "macro_f1": (2 / 3 + 0.5 + 0) / 3}),
        ]
        for task, y_, p_, want in cases:
            for sk in (False, True):
                with self.subTest(task=task, sklearn=sk):
                    got = metrics.compute(task, y_, p_, use_sklearn=sk)
                    self.assertEqual(list(got), list(metrics.NAMES[task]))
                    for k, v in want.items():
                        self.assertAlmostEqual(got[k], v, places=12, msg=k)

    def test_r2_of_constant_labels_is_undefined(self):
        for sk in (False, True):
            for p in ([41.8, 41.8], [0.0, 83.6]):
                got = metrics.compute("regression", [41.8, 41.8], p, use_sklearn=sk)
                self.assertTrue(math.isnan(got["r2"]), (sk, p, got))

    def test_single_class_auroc_is_undefined(self):
        self.assertTrue(math.isnan(metrics.compute("binary_classification", [1, 1],
                                                   [0.2, 0.9])["auroc"]))


@support.pipeline_test
@unittest.skipIf(np is None, "numpy is not available")
class FitTest(unittest.TestCase):
    def data(self, n=120, d=512, seed=3):
        rnd = np.random.default_rng(seed)
        X = rnd.normal(size=(n, d)) * rnd.uniform(0.5, 5, size=d) + rnd.normal(size=d)
        X[:, 7] = 2.5  # a constant feature
        return X.astype(np.float32).astype(np.float64), rnd

    def test_fallback_agrees_with_scikit_learn(self):
        if importlib.util.find_spec("sklearn") is None:
            self.skipTest("scikit-learn is not installed (Debian python3-sklearn)")
        X, rnd = self.data()
        score = X[:, :5].sum(axis=1)
        cases = [
            ("binary_classification", (score > np.median(score)).astype(float), None),
            ("regression", score * 3 + rnd.normal(size=len(score)), None),
            ("multiclass_classification", np.digitize(score, np.quantile(score, [0.33, 0.66])),
             ["a", "b", "c"]),
        ]
        for task, y, classes in cases:
            with self.subTest(task):
                W1, b1 = fit.fit(task, X, y, classes, use_sklearn=True)
                W2, b2 = fit.fit(task, X, y, classes, use_sklearn=False)
                s1, s2 = X @ W1.T + b1, X @ W2.T + b2
                if task == "multiclass_classification":  # logits are defined up to a shift
                    s1 = s1 - s1.mean(axis=1, keepdims=True)
                    s2 = s2 - s2.mean(axis=1, keepdims=True)
                # Both solvers stop near the same optimum of a smooth convex
                # objective; 1e-4 of the scores' spread is far above their
                # stopping tolerances and far below any visible difference.
                np.testing.assert_allclose(s1, s2, atol=1e-4 * np.abs(s1).max())

    def test_head_file_matches_the_library_writer(self):
        model = support.model()
        with vaduz.FineTuneHead(model, "regression") as head, \
                tempfile.TemporaryDirectory() as d:
            lib_path, ours = os.path.join(d, "lib.head"), os.path.join(d, "ours.head")
            head.save(lib_path)
            with open(lib_path, "rb") as f:
                blob = f.read()
            data = blob[8 + struct.unpack("<Q", blob[:8])[0]:]
            b = struct.unpack("<f", data[:4])
            w = [struct.unpack("<512f", data[16:16 + 2048])]
            fit.write_head(ours, "regression", w, b)
            with open(ours, "rb") as f:
                self.assertEqual(f.read(), blob)


def cli_args(db, *more):
    return ["--db", db, "--checkpoint", support.checkpoint(), "--context-cells", "8",
            "--batch-size", "3"] + list(more)


@support.pipeline_test
class CommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = Db(SHOP)
        cls.dir = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.db.close()
        cls.dir.cleanup()

    Q = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"

    def test_evaluate_command_and_api_agree(self):
        csv_path = os.path.join(self.dir.name, "eval.csv")
        png = os.path.join(self.dir.name, "roc.png")
        rc, out, err = run_cli(["evaluate"] + cli_args(self.db.path, "--query", self.Q,
                                                       "--as-of", AS_OF, "--out", csv_path,
                                                       "--plot", png))
        if importlib.util.find_spec("matplotlib") is None:
            self.assertEqual(rc, 1)
            self.assertIn("--plot needs matplotlib: install the Debian package "
                          "python3-matplotlib", err)
            rc, out, err = run_cli(["evaluate"] + cli_args(
                self.db.path, "--query", self.Q, "--as-of", AS_OF, "--out", csv_path))
        else:
            with open(png, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(rc, 0, err)
        with open(csv_path) as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["customer_id", "label", "prediction"])
        self.assertEqual([r[:2] for r in rows[1:]], [["1", "1"], ["2", "1"], ["3", "0"]])
        with vaduz.Predictor(self.db.path, checkpoint=support.checkpoint(),
                             options=vaduz.Options(context_cells=8, batch_size=3)) as p:
            e = p.evaluate(self.Q, AS_OF)
        for (_, _, v), want in zip(rows[1:], e.predictions):
            self.assertEqual(float(v), want)
            self.assertTrue(0 <= want <= 1)
        for name, row in e.metrics.items():
            line = [x for x in out.splitlines() if x.startswith(name + ": ")]
            self.assertEqual(len(line), 1, out)
            self.assertTrue(line[0].startswith("%s: %.4f (constant %.4f, history" % (
                name, row["model"], row["constant"])), line[0])
        # History (05-31, 06-30]: 1 yes, 2 no, 3 yes; labels 1, 1, 0.
        self.assertEqual(e.metrics["accuracy"]["history"], 1 / 3)
        self.assertEqual(e.metrics["accuracy"]["constant"], 2 / 3)

    def test_regression_predictions_are_in_target_units(self):
        with vaduz.Predictor(self.db.path, checkpoint=support.checkpoint(),
                             options=vaduz.Options(context_cells=8)) as p:
            q = "PREDICT SUM(orders.amount) OVER (30 DAYS FOLLOWING) FROM customers"
            r = p.predict(q, AS_OF)
            raw = p._run(p._query(q), p.population(q, r.as_of), r.as_of, "raw", {})
        # History sums over the population: 99, 0, 7.
        mean = 106 / 3
        std = math.sqrt(((99 - mean) ** 2 + mean ** 2 + (7 - mean) ** 2) / 3)
        for got, x in zip(r.values, raw):
            self.assertAlmostEqual(got, x * std + mean, places=9)

    @unittest.skipIf(np is None, "fitting needs numpy")
    def test_fit_head_then_predict_and_evaluate_with_it(self):
        head = os.path.join(self.dir.name, "head.safetensors")
        rc, out, err = run_cli(["fit-head"] + cli_args(self.db.path, "--query", self.Q,
                                                       "--train-as-of", "2024-06-01,2024-06-30",
                                                       "--out", head))
        self.assertEqual(rc, 0, err)
        self.assertIn("loaded back through the library", out)
        # The fitted head through the library equals the host-side fit.
        with vaduz.Predictor(self.db.path, checkpoint=support.checkpoint(), head=head,
                             options=vaduz.Options(context_cells=8, batch_size=3)) as p:
            q = p._query(self.Q)
            at, _ = p.resolve_as_of(self.Q, "2024-07-31")
            feats = np.asarray(p._run(q, p.population(self.Q, at), at, "features", {}))
            r = p.predict(self.Q, "2024-07-31")
            with vaduz.FineTuneHead.load(head) as h:
                logits = np.asarray(h.predict(feats.astype(np.float32)))[:, 0]
            np.testing.assert_allclose(r.values, 1 / (1 + np.exp(-logits.astype(float))),
                                       rtol=1e-6)
        cases = [
            (["evaluate", "--as-of", "2024-06-15"],
             "the head was trained at the cut-off 2024-06-30 00:00:00, not before the evaluation "
             "cut-off 2024-06-15 00:00:00: that would leak the future"),
            (["evaluate", "--as-of", "2024-07-15"],
             "the head's training labels at 2024-06-30 00:00:00 reach to 2024-07-30 00:00:00, "
             "past the evaluation cut-off 2024-07-15 00:00:00: that would leak the future"),
            (["predict", "--query", "PREDICT SUM(orders.amount) OVER (30 DAYS FOLLOWING) "
              "FROM customers"],
             "the head is a binary head, but the query poses regression"),
        ]
        for argv, msg in cases:
            with self.subTest(msg[:30]):
                extra = [] if "--query" in argv else ["--query", self.Q]
                rc, out, err = run_cli([argv[0]] + cli_args(self.db.path, "--head", head,
                                                            *(argv[1:] + extra)))
                self.assertEqual(rc, 1, out)
                self.assertEqual(err.strip(), "vaduz %s: error: %s" % (argv[0], msg))

    def test_every_task_predicts_in_its_own_terms(self):
        w = "OVER (30 DAYS FOLLOWING)"
        cases = [
            # target, value check, training rows (an empty window gives FIRST no label)
            ("COUNT(orders.*) %s > 0" % w, lambda v: 0 <= v <= 1, 6),
            ("SUM(orders.amount) %s" % w, lambda v: math.isfinite(v), 6),
            ("FIRST(orders.status) %s" % w, lambda v: v in ("open", "paid"), 4),
        ]
        head = os.path.join(self.dir.name, "task.head")
        for target, ok, rows in cases:
            query = "PREDICT %s FROM customers" % target
            with self.subTest(target), vaduz.Predictor(
                    self.db.path, checkpoint=support.checkpoint(),
                    options=vaduz.Options(context_cells=8)) as p:
                heads = [None] if np is None else [None, head]
                for h in heads:
                    if h is not None:
                        r = p.fit_head(query, ["2024-05-31", "2024-06-30"], h)
                        self.assertEqual(r.rows, rows)
                    pred = p.predict(query, "2024-07-31")
                    self.assertEqual(list(pred.keys), [1, 2, 3, 4])
                    self.assertTrue(all(ok(v) for v in pred.values), list(pred.values))
                    if pred.task == "multiclass_classification":
                        self.assertTrue(all(0 < v <= 1 for v in pred.probabilities))

    def test_bad_input_messages(self):
        q = ["--query", self.Q]
        cases = [
            (["evaluate", "--as-of", "2024-09-01"] + q,
             "the cut-off 2024-09-01 00:00:00 leaves no future window to label: the latest "
             "orders row is at 2024-07-30 00:00:01"),
            (["evaluate", "--as-of", AS_OF, "--query",
              "PREDICT customers.name FROM customers"],
             "not supported for labels: the plain column target customers.name: it has no "
             "future window; predict an aggregation over a window instead"),
            (["predict", "--as-of", "2023-01-01"] + q,
             "no customers row exists at the cut-off 2023-01-01 00:00:00"),
            (["predict", "--as-of", "nan"] + q, "'nan' is not a point in time"),
            (["fit-head", "--train-as-of", "2024-09-01", "--out",
              os.path.join(self.dir.name, "x")] + q,
             "the cut-off 2024-09-01 00:00:00 leaves no future window to label: the latest "
             "orders row is at 2024-07-30 00:00:01" if np is not None else
             "fitting a head needs numpy: install the Debian package python3-numpy"),
        ]
        for argv, msg in cases:
            with self.subTest(msg[:40]):
                rc, out, err = run_cli([argv[0]] + cli_args(self.db.path, *argv[1:]))
                self.assertEqual(rc, 1, out)
                self.assertEqual(err.strip(), "vaduz %s: error: %s" % (argv[0], msg))


class MessyDatabaseTest(unittest.TestCase):
    """Generated databases as users have them: predictions or one clear
    line, never a traceback."""

    NAMES = ["plain", "with space", 'quo"te', "select", "Mixed Case", "semi;colon"]

    def make(self, rnd, path):
        con = sqlite3.connect(path)
        # The query names plain tables; odd names sit in a table beside them.
        parent, child = "accounts", "events"
        odd = rnd.choice(self.NAMES)
        q = lambda s: '"' + s.replace('"', '""') + '"'  # noqa: E731
        con.execute("CREATE TABLE %s (%s INTEGER PRIMARY KEY, %s INTEGER REFERENCES events(id), "
                    "%s TEXT)" % (q(odd), q(rnd.choice(self.NAMES)), q("from"), q("a b")))
        for i in range(rnd.randint(0, 4)):
            con.execute("INSERT INTO %s VALUES (?, ?, ?)" % q(odd), (i, rnd.randint(0, 9), "z"))
        ptype = rnd.choice(["INTEGER", "TEXT"])
        con.execute("CREATE TABLE %s (id %s PRIMARY KEY, v REAL, note TEXT, at %s)"
                    % (q(parent), ptype, rnd.choice(["DATETIME", "DATE", "INTEGER"])))
        con.execute("CREATE TABLE %s (id INTEGER PRIMARY KEY, pid %s REFERENCES %s(id), "
                    "other INTEGER REFERENCES %s(id), amount %s, at DATETIME)"
                    % (q(child), rnd.choice(["INTEGER", "TEXT"]), q(parent), q(child),
                       rnd.choice(["REAL", "TEXT", "NUMERIC"])))
        times = ["2024-01-0%d" % rnd.randint(1, 9), "2024-02-03T10:00:00Z", 1706745600,
                 "2024/03/01", None, "garbage", "2024-03-05 10:00:00+02:00"]
        values = [1.5, None, "n/a", 7, -1e300, "", float("inf")]
        for i in range(rnd.randint(0, 6)):
            key = rnd.choice([i + 1, None, str(i + 1)]) if ptype == "TEXT" else i + 1
            con.execute("INSERT INTO %s VALUES (?, ?, ?, ?)" % q(parent),
                        (key, rnd.choice(values), rnd.choice(["x", None, "ü"]),
                         rnd.choice(times)))
        for i in range(rnd.randint(0, 12)):
            con.execute("INSERT INTO %s VALUES (?, ?, ?, ?, ?)" % q(child),
                        (i + 1, rnd.choice([1, 2, "2", 99, None]), rnd.choice([i, i + 1, None]),
                         rnd.choice(values), rnd.choice(times)))
        con.commit()
        con.close()
        return parent, child

    def test_generated_databases(self):
        rnd = random.Random(11)
        outcomes = []
        with tempfile.TemporaryDirectory() as d:
            for n in range(12):
                path = os.path.join(d, "db%d.sqlite" % n)
                parent, child = self.make(rnd, path)
                query = "PREDICT COUNT(%s.*) OVER (30 DAYS FOLLOWING) > 0 FROM %s" % (child,
                                                                                     parent)
                for cmd in (["predict"], ["evaluate", "--as-of", "2024-01-15"]):
                    with self.subTest(db=n, cmd=cmd[0]):
                        rc, out, err = run_cli(cmd + cli_args(path, "--query", query))
                        self.assertNotIn("Traceback", err)
                        outcomes.append(rc)
                        if rc == 0:
                            continue
                        self.assertEqual(rc, 1, err)
                        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn(0, outcomes)  # some databases do get predictions


if __name__ == "__main__":
    unittest.main()
