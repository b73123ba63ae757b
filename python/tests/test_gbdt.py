"""The gradient-boosted baseline: deterministic fits, files that predict what
the fitted model predicts, the held-out split, outputs that stay possible,
and the notes and errors a user sees instead of a traceback."""

import contextlib
import io
import json
import math
import os
import sys
import tempfile
import unittest

import support
import vaduz
from vaduz import cli, demo
from vaduz.errors import InputError
from vaduz.model import gbdt
from vaduz.sources import parse_time
from vaduz.tasks import outputs

try:
    import sklearn  # noqa: F401
    WHY = None
except ImportError:
    WHY = "needs scikit-learn (python3-sklearn)"
try:
    import xgboost  # noqa: F401
    HAVE_XGB = True
except ImportError:
    HAVE_XGB = False

BINARY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
SPEND = "PREDICT SUM(orders.amount) OVER (30 DAYS FOLLOWING) FROM customers"
AS_OF = "2024-09-30"


def run_cli(argv):
    out, err = io.StringIO(), io.StringIO()
    rc = cli.main(argv, out, err)
    return rc, out.getvalue(), err.getvalue()


@contextlib.contextmanager
def _without_sklearn():
    """scikit-learn made unimportable for the block."""
    saved = {k: v for k, v in sys.modules.items() if k == "sklearn" or
             k.startswith("sklearn.")}
    try:
        for k in saved:
            del sys.modules[k]
        sys.modules["sklearn"] = None
        yield
    finally:
        del sys.modules["sklearn"]
        sys.modules.update(saved)


class PureTest(unittest.TestCase):
    def test_holdout_is_the_latest_fifth(self):
        cases = [([5.0], ([5.0], [])), ([1.0, 2.0], ([1.0], [2.0])),
                 (list(range(10)), (list(range(8)), [8, 9])),
                 (list(range(11)), (list(range(9)), [9, 10])),
                 ([3, 1, 2, 2], ([1, 2], [3]))]
        for cutoffs, want in cases:
            self.assertEqual(gbdt.holdout(cutoffs), want, cutoffs)

    def test_nonnegative_targets(self):
        agg = {"kind": "agg", "func": "SUM"}
        cases = [
            ({"kind": "agg", "func": "COUNT"}, [], True),
            ({"kind": "agg", "func": "COUNT_DISTINCT"}, [-1], True),
            (agg, [0, 2.5, None], True),
            (agg, [3, -0.5], False),
            (agg, [], False),           # nothing seen: no promise
            ({"kind": "agg", "func": "AVG"}, [1.0, float("nan")], True),
            ({"kind": "arith", "op": "-"}, [1, 2], False),
            ({"kind": "agg", "func": "FIRST"}, [1], False),
        ]
        for node, labels, want in cases:
            self.assertEqual(outputs.nonnegative(node, labels), want, (node, labels))
        self.assertEqual(outputs.clip([-5.0, 0.0, 2.0, None]), [0.0, 0.0, 2.0, None])

    def test_without_sklearn_the_note_names_the_package(self):
        with _without_sklearn():
            with self.assertRaisesRegex(InputError, "python3-sklearn"):
                gbdt.need_sklearn()


@support.pipeline_test
@unittest.skipIf(WHY is not None, WHY or "")
class BaselineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.dir.name, "shop.sqlite")
        demo.make_default_db(cls.db)
        # Small fits: one thread each, which is also the quickest here.
        cls.p = vaduz.Predictor(cls.db, checkpoint=support.checkpoint(),
                                options=vaduz.Options(threads=1))
        cls.at = parse_time(AS_OF)

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        cls.dir.cleanup()

    def fit(self, query=BINARY, **kw):
        return gbdt.fit_for_query(self.p, self.p.query(query), self.at, **kw)

    def keys(self, query=BINARY):
        q = self.p.query(query)
        return self.p._keys(q, self.p.population(q, self.at))

    def test_fit_is_deterministic_and_held_out_on_the_latest_cut_offs(self):
        m1, r1 = self.fit()
        m2, r2 = self.fit(threads=2)
        keys = self.keys()
        p1, p2 = m1.predict(keys, self.at), m2.predict(keys, self.at)
        self.assertEqual(p1, p2)
        self.assertEqual(r1.chosen, r2.chosen)
        self.assertTrue(all(0.0 <= v <= 1.0 for v in p1))
        # Training cut-offs are one window apart and the latest one's labels
        # end exactly at the cut-off.
        self.assertAlmostEqual(max(m1.train_as_of) + 30 * 86400, self.at)
        self.assertGreater(r1.held_out, 0)
        self.assertFalse(math.isnan(r1.validation))

    def test_saved_file_predicts_the_same(self):
        engines = ["sklearn"] + (["xgboost"] if HAVE_XGB else [])
        keys = self.keys(SPEND)
        for engine in engines:
            model, _ = self.fit(SPEND, engine=engine)
            self.assertTrue(model.nonnegative)  # no spend below zero among the labels
            path = os.path.join(self.dir.name, "gbdt-%s.json" % engine)
            model.save(path)
            self.assertEqual([f for f in os.listdir(self.dir.name) if ".tmp" in f], [])
            want = model.predict(keys, self.at)
            if engine == "sklearn":
                # Serving a file needs numpy alone.
                with _without_sklearn():
                    got = gbdt.Baseline.load(path, model.target, self.p.src,
                                             self.p.tables).predict(keys, self.at)
                self.assertEqual(got, gbdt.Baseline.load(path, model.target, self.p.src,
                                                         self.p.tables).predict(keys, self.at))
            else:
                loaded = gbdt.Baseline.load(path, model.target, self.p.src, self.p.tables)
                got = loaded.predict(keys, self.at)
            for a, b in zip(want, got):
                self.assertAlmostEqual(a, b, delta=1e-12 if engine == "sklearn" else 1e-5)
            self.assertTrue(all(v >= 0 for v in got))
            other = self.p.query(BINARY).label_target()
            with self.assertRaisesRegex(InputError, "was fitted for"):
                gbdt.Baseline.load(path, other, self.p.src, self.p.tables)
        # A file written before the latest parents' aggregates (a customer's
        # latest product here) and the population's summary existed reads
        # the features it was fitted on.
        self.assertTrue(any(n.startswith("latest(products)>") for n in model.names))
        self.assertIn("population[8]|label", model.names)
        plain = gbdt.Baseline(model.target, self.p.src, self.p.tables, latest_parents=False,
                              population=False)
        with open(path) as f:
            doc = json.load(f)
        del doc["latest_parents"], doc["population"]
        doc["features"] = plain.names
        with open(path, "w") as f:
            json.dump(doc, f)
        self.assertEqual(gbdt.Baseline.load(path, model.target, self.p.src, self.p.tables).names,
                         plain.names)

    def test_training_labels_past_the_cut_off_are_refused(self):
        with self.assertRaisesRegex(InputError, "leak the future"):
            self.fit(train_as_of=[self.at - 10 * 86400])

    def test_evaluate_scores_gbdt_beside_the_baselines(self):
        e = self.p.evaluate(BINARY, AS_OF, gbdt=True)
        self.assertEqual(set(e.metrics["auroc"]), {"model", "constant", "history", "gbdt"})
        self.assertIsNotNone(e.gbdt)
        ranking = "PREDICT LIST_DISTINCT(orders.product_id) OVER (30 DAYS FOLLOWING " \
                  "RANK TOP 3) FROM customers"
        e = self.p.evaluate(ranking, AS_OF, gbdt=True)
        self.assertTrue(any(n.startswith("gbdt skipped: ") for n in e.notes), e.notes)

    def test_commands(self):
        rc, out, err = run_cli(["evaluate", "--db", self.db, "--query", BINARY, "--as-of",
                                AS_OF, "--checkpoint", support.checkpoint(), "--threads", "1"])
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"auroc: \S+ \(constant \S+, history \S+, gbdt \S+;")
        self.assertIn("baseline gbdt:", out)
        self.assertRegex(out, r"\nbetter:   (neither|the model|the gradient-boosted)")
        rc, out, err = run_cli(["predict", "--db", self.db, "--query", SPEND, "--as-of",
                                AS_OF, "--model", "gbdt", "--checkpoint", support.checkpoint(),
                                "--threads", "1"])
        self.assertEqual(rc, 0, err)
        self.assertIn("gradient-boosted baseline", out)
        # A target without labels has nothing to fit on: one line, no traceback.
        rc, out, err = run_cli(["predict", "--db", self.db, "--query",
                                "PREDICT customers.age FROM customers", "--model", "gbdt",
                                "--checkpoint", support.checkpoint()])
        self.assertNotEqual(rc, 0)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertNotIn("Traceback", err)


if __name__ == "__main__":
    unittest.main()
