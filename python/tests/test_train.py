"""`vaduz train` and `vaduz pretrain` on a tiny shop database: the loss goes
down and the written checkpoint and head predict through the library;
resuming gives the same bytes as an uninterrupted run; leaks, bad files and
too little data are refused in one line; without PyTorch the command names
the package."""

import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import types
import unittest

import vaduz
import vaduz.cli
from vaduz.demo import make_default_db
from vaduz.errors import InputError
from vaduz.sources.base import parse_time

from support import pipeline_test

try:
    import numpy  # noqa: F401
    import torch  # noqa: F401
except ImportError:
    torch = None

try:
    import sklearn  # noqa: F401
    _sklearn = True
except ImportError:
    _sklearn = False

needs_torch = unittest.skipIf(
    torch is None or os.environ.get("VADUZ_NO_NUMPY"),
    "training needs PyTorch and numpy: install the Debian package python3-torch")

QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
CUTOFFS = ["2024-02-01", "2024-03-01", "2024-04-01", "2024-05-01"]
MONTHLY = ["2023-%02d-01" % m for m in range(4, 13)] + CUTOFFS
# Small contexts and few entities: each step is a few hundred cells.
OPTIONS = dict(context_cells=12, label_history=2, threads=2, batch_size=8, limit=16)


def _train(path, out, **kw):
    args = dict(batch_size=8, threads=2, top_k=2, epochs=2)
    args.update(kw)
    with vaduz.Predictor(path, options=vaduz.Options(**OPTIONS)) as p:
        return p.train(QUERY, CUTOFFS, out, **args)


def _bytes(path):
    with open(path, "rb") as f:
        return f.read()


@needs_torch
@pipeline_test
class TrainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.tmp.name, "shop.sqlite")
        make_default_db(cls.db, customers=24, products=6)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_loss_goes_down_and_the_library_predicts_with_the_files(self):
        out = os.path.join(self.tmp.name, "run")
        r = _train(self.db, out, epochs=3, top_k=None, lr=1e-4)
        losses = [e["loss"] for e in r.epochs]
        self.assertEqual(len(losses), 3)
        self.assertLess(losses[-1], losses[0])
        self.assertAlmostEqual(r.native_validation, r.validation, delta=0.01)
        for name in ("model.safetensors", "head.safetensors", "head.safetensors.json",
                     "train.json", "train-state.pt"):
            self.assertTrue(os.path.exists(os.path.join(out, name)), name)
        self.assertEqual([f for f in os.listdir(out) if f.endswith(".tmp")], [])
        # The command line's predict reads both files (and the head's notes).
        so, se = io.StringIO(), io.StringIO()
        rc = vaduz.cli.main(["predict", "--db", self.db, "--query", QUERY,
                             "--as-of", "2024-07-01", "--checkpoint", r.paths["model"],
                             "--head", r.paths["head"], "--context-cells", "12",
                             "--label-history", "2", "--show", "0"], so, se)
        self.assertEqual(rc, 0, se.getvalue())
        # The leak check knows every cut-off the run saw.
        with vaduz.Predictor(self.db, checkpoint=r.paths["model"], head=r.paths["head"],
                             options=vaduz.Options(**OPTIONS)) as p:
            with self.assertRaisesRegex(InputError, "leak"):
                p.evaluate(QUERY, "2024-04-15")

    def test_resume_equals_an_uninterrupted_run(self):
        whole = os.path.join(self.tmp.name, "whole")
        part = os.path.join(self.tmp.name, "part")
        _train(self.db, whole)
        # Its first part runs each block again in the backward pass: the
        # memory plan may choose that on a small machine, and it must not
        # change a bit of the model.
        first = _train(self.db, part, max_steps=2, recompute=True)
        self.assertEqual(first.stopped, "steps")
        self.assertTrue(first.record["memory"]["recompute"])
        _train(self.db, part, resume=True)
        # Another process with the same seed and threads: the same bytes too
        # (nothing may hang on addresses, dictionary order or the clock).
        other = os.path.join(self.tmp.name, "other")
        env = _cli_env()
        r = subprocess.run([sys.executable, "-m", "vaduz"] +
                           _cli_train(self.db, other, "--threads", "2"),
                           env=env, capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("model.safetensors", "head.safetensors"):
            self.assertEqual(_bytes(os.path.join(whole, name)),
                             _bytes(os.path.join(part, name)), name)
            self.assertEqual(_bytes(os.path.join(whole, name)),
                             _bytes(os.path.join(other, name)), name)

    def test_the_command_line_trains_on_the_record_and_predict_reads_it(self):
        # train's contexts hold the entity's record unless told otherwise;
        # the head's notes carry that, so the library's own check of the
        # files and a later predict build the same contexts.
        from vaduz.model.fit import read_meta

        out = os.path.join(self.tmp.name, "record")
        so, se = io.StringIO(), io.StringIO()
        rc = vaduz.cli.main(_cli_train(self.db, out, "--threads", "2", "--context-cells", "32",
                                       record=True), so, se)
        self.assertEqual(rc, 0, se.getvalue())
        with open(os.path.join(out, "train.json")) as f:
            doc = json.load(f)
        self.assertAlmostEqual(doc["native_validation"], doc["best"]["validation"], delta=0.01)
        head = os.path.join(out, "head.safetensors")
        self.assertTrue(read_meta(head)["sampling"]["record"])
        with vaduz.Predictor(self.db, checkpoint=os.path.join(out, "model.safetensors"),
                             head=head) as p:
            self.assertTrue(p.options.record)
            key, rows = p.context(QUERY, CUTOFFS[-1], limit=1)[0]
            self.assertIn(("record", "label history"), {(r[0], r[3]) for r in rows})

    @unittest.skipUnless(_sklearn, "the blend needs scikit-learn: python3-sklearn")
    def test_a_blended_head_mixes_the_trees_in_as_its_notes_say(self):
        from vaduz.model import blend, gbdt
        from vaduz.model.fit import meta_path, read_meta

        out = os.path.join(self.tmp.name, "blend")
        r = _train(self.db, out)
        b = r.blend
        self.assertEqual(set(b), {"model", "weight", "metric", "validation", "model_alone",
                                  "trees_alone", "trees_seconds", "best_weight",
                                  "best_validation", "standard_error"})
        self.assertIn(b["weight"], blend.WEIGHTS)
        # The best mix includes both alone, and the chosen one is as good
        # within chance.
        self.assertEqual(b["best_validation"],
                         max(b["best_validation"], b["model_alone"], b["trees_alone"]))
        self.assertLessEqual(b["best_validation"] - b["validation"], b["standard_error"])
        head = r.paths["head"]
        meta = read_meta(head)
        self.assertEqual(os.path.exists(os.path.join(out, blend.FILE)), b["weight"] < 1.0)
        self.assertEqual("blend" in meta, b["weight"] < 1.0)
        # Whatever this run chose, a head whose notes give weight 0.3 mixes
        # the trees in beside it exactly so.
        with vaduz.Predictor(self.db, options=vaduz.Options(**OPTIONS)) as p:
            q = p._query(QUERY)
            trees, _ = gbdt.fit_for_query(p, q, parse_time("2024-05-01"),
                                          [parse_time(t) for t in CUTOFFS[:3]])
        trees.save(os.path.join(out, blend.FILE))
        meta["blend"] = {"model": blend.FILE, "weight": 0.3, "metric": "auroc",
                         "validation": 0.5}
        with open(meta_path(head), "w") as f:
            json.dump(meta, f)
        at = "2024-07-01"
        with vaduz.Predictor(self.db, checkpoint=r.paths["model"], head=head,
                             options=vaduz.Options(**OPTIONS)) as p:
            mixed = p.predict(QUERY, at)
            keys = list(mixed.keys)
            from_trees = gbdt.Baseline.load(
                os.path.join(out, blend.FILE), p._query(QUERY).label_target(), p.src,
                p.tables).predict(keys, parse_time(at))
            ablated = p.ablation(QUERY, at)[1]
            with self.assertRaisesRegex(InputError, "ASSUMING"):
                p.predict(QUERY + " ASSUMING customers.age = 99", at)
            p.blend = None
            alone = p.predict(QUERY, at)
            self.assertEqual(list(alone.keys), keys)
            # Ablation measures the model: the trees read every table.
            self.assertEqual(list(p.ablation(QUERY, at)[1]), list(ablated))
        self.assertEqual(list(alone.values), list(ablated))
        for m, a, t in zip(mixed.values, alone.values, from_trees):
            self.assertAlmostEqual(m, 0.3 * a + 0.7 * t, places=12)
        # The command line says what it serves.
        for cmd in ("predict", "evaluate"):
            so, se = io.StringIO(), io.StringIO()
            rc = vaduz.cli.main([cmd, "--db", self.db, "--query", QUERY, "--as-of", at,
                                 "--checkpoint", r.paths["model"], "--head", head,
                                 "--no-gbdt"][:None if cmd == "evaluate" else -1], so, se)
            self.assertEqual(rc, 0, se.getvalue())
            self.assertIn("the trained model, 30%, blended with its gradient-boosted trees",
                          so.getvalue())
        self.assertGreater(max(abs(m - a) for m, a in zip(mixed.values, alone.values)), 1e-6)
        # Notes that point outside the head's folder, or weigh outside [0, 1].
        for bad, msg in (({"model": "../gbdt.json", "weight": 0.5}, "beside the head"),
                         ({"model": "/etc/passwd", "weight": 0.5}, "beside the head"),
                         ({"model": blend.FILE, "weight": 1.5}, "between 0 and 1"),
                         ({"model": blend.FILE, "weight": "0.5"}, "between 0 and 1"),
                         ("gbdt.json", "not an object")):
            meta["blend"] = bad
            with open(meta_path(head), "w") as f:
                json.dump(meta, f)
            with self.assertRaisesRegex(InputError, msg):
                vaduz.Predictor(self.db, checkpoint=r.paths["model"], head=head).close()

    def test_a_short_budget_trains_on_the_latest_cut_offs_and_resumes_on_them(self):
        from vaduz.model import train as tr

        monthly = MONTHLY
        out = os.path.join(self.tmp.name, "budget")
        passes = tr.BUDGET_PASSES
        # A budget that can visit almost nothing: the latest five cut-offs
        # with contexts are all it keeps, the latest of them validating.
        tr.BUDGET_PASSES = 1e9
        try:
            with vaduz.Predictor(self.db, options=vaduz.Options(**OPTIONS)) as p:
                first = p.train(QUERY, monthly, out, batch_size=8, threads=2, top_k=2,
                                minutes=5, max_steps=1, bf16=False)
        finally:
            tr.BUDGET_PASSES = passes
        got = first.record["train_as_of_text"] + first.record["val_as_of_text"]
        self.assertEqual([t[:10] for t in got], monthly[-5:])
        self.assertEqual([t[:10] for t in first.record["val_as_of_text"]], monthly[-1:])
        self.assertEqual(first.record["settings"]["ema"], 0.0)
        self.assertTrue(any("latest 5 of " in n for n in first.record["notes"]),
                        first.record["notes"])
        # A budget that could visit everything many times keeps every cut-off
        # with contexts, the latest fifth validating, and says nothing.
        tr.BUDGET_PASSES = 1e-6
        try:
            with vaduz.Predictor(self.db, options=vaduz.Options(**OPTIONS)) as p:
                wide = p.train(QUERY, monthly, os.path.join(self.tmp.name, "wide"),
                               batch_size=8, threads=2, top_k=2, minutes=5, max_steps=1,
                               bf16=False)
        finally:
            tr.BUDGET_PASSES = passes
        self.assertEqual(len(wide.record["train_as_of"]) + len(wide.record["val_as_of"]), 12)
        self.assertEqual(len(wide.record["val_as_of"]), 2)
        self.assertFalse(any("latest" in n for n in wide.record["notes"]), wide.record["notes"])
        # Resumed with a budget that would keep every cut-off: the same ones.
        with vaduz.Predictor(self.db, options=vaduz.Options(**OPTIONS)) as p:
            again = p.train(QUERY, monthly, out, batch_size=8, threads=2, top_k=2,
                            minutes=5, resume=True, max_steps=2, bf16=False)
        self.assertEqual(again.record["train_as_of"], first.record["train_as_of"])
        self.assertEqual(again.record["val_as_of"], first.record["val_as_of"])
        self.assertEqual(again.record["rows"], first.record["rows"])

    def test_regression_exports_the_moving_average_it_validated(self):
        # The library's check of the written files passes only if what was
        # exported is what validated.
        query = "PREDICT SUM(orders.amount) OVER (30 DAYS FOLLOWING) FROM customers"
        with vaduz.Predictor(self.db, options=vaduz.Options(**OPTIONS)) as p:
            r = p.train(query, MONTHLY, os.path.join(self.tmp.name, "sum"), batch_size=8,
                        threads=2, top_k=1, max_steps=3)
        # A regression head fits the median, at the smaller rate that loss needs.
        self.assertEqual((r.record["settings"]["ema"], r.record["settings"]["loss"],
                          r.record["settings"]["lr"]), (0.99, "absolute", 1e-4))
        self.assertAlmostEqual(r.native_validation, r.validation,
                               delta=0.02 * abs(r.validation))

    def test_a_model_no_better_than_the_prior_says_so(self):
        # With both rates at zero the head keeps the labels' prior: a constant.
        said = []
        r = _train(self.db, os.path.join(self.tmp.name, "still"), epochs=1, lr=0.0,
                   head_lr=0.0, log=said.append)
        self.assertTrue(any("does not beat a constant" in n for n in r.record["notes"]),
                        r.record["notes"])
        self.assertTrue(any(line.startswith("warning: the model does not beat") for line in said))
        trained = _train(self.db, os.path.join(self.tmp.name, "moved"), epochs=3, top_k=None,
                         lr=1e-4)
        if trained.validation > 0.5:
            self.assertFalse(any("does not beat" in n for n in trained.record["notes"]))

    def test_refusals_are_one_line(self):
        junk = os.path.join(self.tmp.name, "junk.safetensors")
        with open(junk, "wb") as f:
            f.write(b"not a checkpoint")
        base = ["train", "--db", self.db, "--query", QUERY, "--context-cells", "12",
                "--threads", "2"]
        cases = [
            (["--train-as-of", ",".join(CUTOFFS), "--val-as-of", "2024-03-15"], "leak"),
            (["--train-as-of", ",".join(CUTOFFS), "--init", junk], "not a model checkpoint"),
            (["--train-as-of", "2023-01-02,2023-02-02"], "at least %d" % 20),
            (["--train-as-of", ",".join(CUTOFFS), "--ema", "1.5"], "moving average's decay"),
            (["--train-as-of", ",".join(CUTOFFS), "--lr", "-1"], "number from 0 up, not -1.0"),
            (["--train-as-of", ",".join(CUTOFFS), "--lr", "nan"], "number from 0 up, not nan"),
            (["--query", "PREDICT LIST_DISTINCT(orders.product_id) OVER (30 DAYS FOLLOWING) "
              "FROM customers", "--train-as-of", ",".join(CUTOFFS)], "one value per entity"),
        ]
        for extra, why in cases:
            with self.subTest(why=why):
                out = os.path.join(self.tmp.name, "refused-%d" % len(why))
                so, se = io.StringIO(), io.StringIO()
                rc = vaduz.cli.main(base + extra + ["--out", out], so, se)
                self.assertEqual(rc, 1)
                lines = se.getvalue().splitlines()
                self.assertIn(why, lines[-1])
                self.assertTrue(lines[-1].startswith("vaduz train: error:"), lines)
                self.assertFalse(os.path.exists(os.path.join(out, "model.safetensors")))
        # A budget of no time is a mistake, not "no budget" (it used to train
        # without bound); the parser refuses it before anything is read.
        for minutes in ("0", "-5"):
            with self.subTest(minutes=minutes), contextlib.redirect_stderr(io.StringIO()) as se:
                with self.assertRaises(SystemExit) as e:
                    vaduz.cli.main(base + ["--train-as-of", ",".join(CUTOFFS), "--minutes",
                                           minutes, "--out", self.tmp.name])
                self.assertEqual(e.exception.code, 2)
                self.assertIn("--minutes: expected a positive number", se.getvalue())

    def test_pretrain_writes_a_checkpoint_train_starts_from(self):
        out = os.path.join(self.tmp.name, "pre")
        so, se = io.StringIO(), io.StringIO()
        rc = vaduz.cli.main(["pretrain", "--db", self.db, "--out", out, "--steps", "2",
                             "--batch-size", "4", "--context-cells", "12", "--threads", "2"],
                            so, se)
        self.assertEqual(rc, 0, se.getvalue())
        ckpt = os.path.join(out, "model.safetensors")
        vaduz.Model(ckpt).close()
        r = _train(self.db, os.path.join(self.tmp.name, "from-pre"), init=ckpt, max_steps=1,
                   epochs=1)
        self.assertEqual(r.record["settings"]["init"], os.path.abspath(ckpt))
        # Cut-offs drawn before a time the data does not reach: one line.
        so, se = io.StringIO(), io.StringIO()
        rc = vaduz.cli.main(["pretrain", "--db", self.db, "--out", out + "-early", "--steps",
                             "1", "--before", "1990-01-01", "--threads", "2"], so, se)
        self.assertEqual(rc, 1)
        self.assertIn("no cut-off to draw before 1990-01-01", se.getvalue().splitlines()[-1])
        so, se = io.StringIO(), io.StringIO()
        rc = vaduz.cli.main(["pretrain", "--db", self.db, "--out", out + "-backwards",
                             "--steps", "1", "--lr", "-0.1"], so, se)
        self.assertEqual(rc, 1)
        self.assertIn("learning rate is a number from 0 up", se.getvalue().splitlines()[-1])


def _dormant_db(path):
    """Four customers who order every week and sixteen whose only order was
    two years before the first cut-off."""
    import sqlite3

    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);
        CREATE TABLE orders (id INTEGER PRIMARY KEY,
                             customer_id INTEGER REFERENCES customers(id), amount REAL,
                             at DATETIME);
    """)
    con.executemany("INSERT INTO customers VALUES (?, ?)", [(i, "c%d" % i) for i in range(1, 21)])
    rows = [(c, 1.0, "2022-01-0%d" % (1 + c % 9)) for c in range(5, 21)]
    rows += [(c, float(c), "2024-%02d-%02d" % (m, d)) for c in range(1, 5) for m in range(1, 7)
             for d in (3 + c, 10 + c, 17 + c)]
    con.executemany("INSERT INTO orders (customer_id, amount, at) VALUES (?, ?, ?)", rows)
    con.commit()
    con.close()


@unittest.skipUnless(_sklearn, "the blend's metrics need scikit-learn: python3-sklearn")
class BlendChoiceTest(unittest.TestCase):
    @staticmethod
    def _choose(task, model, trees, labels):
        from vaduz.model import blend

        f = object.__new__(blend.Fitted)
        f.val_predictions = trees
        return f.choose(task, model, labels)

    def test_a_weight_stands_as_far_as_the_rows_show_it(self):
        from vaduz.model import blend

        y = [float(i % 7) for i in range(40)]
        far = [v + 10.0 for v in y]
        cases = [  # (model, trees, task, labels, weight)
            (y, far, "regression", y, 1.0),
            (far, y, "regression", y, 0.0),
            # Errors of opposite sign cancel at the middle.
            ([v + 1.0 for v in y], [v - 1.0 for v in y], "regression", y, 0.5),
            # Every mix with more of the model ranks perfectly: the one
            # nearest the equal mix of those wins.
            ([i / 40.0 for i in range(40)], [1.0 - i / 40.0 for i in range(40)],
             "binary_classification", [int(i >= 20) for i in range(40)], 0.6),
        ]
        for model, trees, task, labels, want in cases:
            w, scores = self._choose(task, model, trees, labels)
            self.assertEqual(w, want, (task, model[:3], trees[:3]))
            self.assertEqual(set(scores), set(blend.WEIGHTS))

    def test_within_chance_of_the_best_the_equal_mix_wins(self):
        import random

        from vaduz.model import blend

        # Two views sharing most of their errors.  In the first draw the
        # model alone is the best on these 80 rows by less than their noise,
        # so the equal mix wins; in the second by more, and it stands.
        picked = {}
        for seed in (4, 6):
            rng = random.Random(seed)
            y = [i % 2 for i in range(80)]
            common = [rng.gauss(0, 1) for _ in y]
            model = [v + c + rng.gauss(0, 0.3) for v, c in zip(y, common)]
            trees = [v + c + rng.gauss(0, 0.3) for v, c in zip(y, common)]
            w, scores = self._choose("binary_classification", model, trees, y)
            picked[seed] = (w, blend._best(scores, True))
        self.assertEqual(picked, {4: (0.5, 1.0), 6: (1.0, 1.0)})
        # The same rows, the same choice.
        self.assertEqual(self._choose("binary_classification", model, trees, y)[0], 1.0)


@needs_torch
@pipeline_test
class CollectTest(unittest.TestCase):
    def test_dormant_entities_thinned_and_cut_offs_bounded_by_time(self):
        import time

        from vaduz.model import train as tr
        from vaduz.sources.base import parse_time

        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(tmp, "d.sqlite")
            _dormant_db(db)
            cutoffs = [parse_time(t) for t in ("2024-03-01", "2024-04-01", "2024-05-01")]
            with vaduz.Predictor(db, options=vaduz.Options(context_cells=12, label_history=2,
                                                           threads=2)) as p:
                q = p._query(QUERY)
                target = q.label_target()
                notes = []
                full = tr.collect(p, q, target, cutoffs, None, {}, notes)
                thin = tr.collect(p, q, target, cutoffs, None, {}, notes, thin=True)
                late = tr.collect(p, q, target, cutoffs, None, {}, notes,
                                  until=time.perf_counter() - 1)
        self.assertEqual(len(full), 60)
        # Per cut-off the four active customers and four of the sixteen dormant
        # ones, spread over them.
        self.assertEqual(len(thin), 24)
        self.assertEqual(sorted(set(thin.keys)), [1, 2, 3, 4, 5, 9, 13, 17])
        self.assertTrue(any("left out 36 dormant" in n for n in notes), notes)
        # A budget already spent still collects the latest cut-off, and says so.
        self.assertEqual(set(late.cutoffs), {cutoffs[-1]})
        self.assertEqual(late.first_index, 2)
        self.assertTrue(any("latest 1 of 3 training cut-offs" in n for n in notes), notes)

    def test_entities_with_rows_when_their_absence_decides_the_label(self):
        from vaduz.model import train as tr
        from vaduz.sources.base import parse_time

        big = "PREDICT EXISTS(orders.* WHERE orders.amount > 2.5) OVER (30 DAYS FOLLOWING) " \
              "FROM customers"
        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(tmp, "d.sqlite")
            _dormant_db(db)
            cutoffs = [parse_time(t) for t in ("2024-03-01", "2024-04-01", "2024-05-01")]
            with vaduz.Predictor(db, options=vaduz.Options(context_cells=12, label_history=2,
                                                           threads=2)) as p:
                decided = {}
                for text in (QUERY, big):
                    q = p._query(text)
                    decided[text] = tr.absence_decides(p, q, q.label_target(), cutoffs, [])
                q = p._query(big)
                seqs = tr.collect(p, q, q.label_target(), cutoffs, None, {}, [],
                                  condition=True)
        # Every customer with orders buys (COUNT > 0 is true for all of them):
        # the dormant ones carry the other outcome and are kept.  A big order
        # is made by two of the four who order: the others' False is absence.
        self.assertEqual(decided, {QUERY: False, big: True})
        self.assertEqual(sorted(set(seqs.keys)), [1, 2, 3, 4])
        self.assertEqual(sorted(set(seqs.labels)), [0, 1])


def _cli_train(db, out, *extra, record=False):
    """train's command line for the options of `_train` (without the
    record, which `_train`'s contexts leave out)."""
    return ["train", "--db", db, "--query", QUERY, "--train-as-of", ",".join(CUTOFFS),
            "--context-cells", "12", "--label-history", "2", "--limit", "16",
            "--batch-size", "8", "--epochs", "2", "--top-k", "2", "--out", out] + \
        ([] if record else ["--no-record"]) + list(extra)


def _cli_env():
    """The environment of a `python3 -m vaduz` child: this package first."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(vaduz.__file__))] +
        [p for p in [env.get("PYTHONPATH")] if p])
    return env


def _children(pid):
    """Process ids whose parent is `pid`."""
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                out.append(int(d))
    return out


@needs_torch
@pipeline_test
class DataParallelTest(unittest.TestCase):
    """--nproc: processes on 127.0.0.1 that each take part of every batch."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.tmp.name, "shop.sqlite")
        make_default_db(cls.db, customers=24, products=6)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_two_processes_train_the_model_one_process_trains(self):
        import numpy as np

        from vaduz.model.torch_model import read_checkpoint

        runs = {}
        for n in ("1", "2"):
            out = os.path.join(self.tmp.name, "nproc%s" % n)
            so, se = io.StringIO(), io.StringIO()
            rc = vaduz.cli.main(_cli_train(self.db, out, "--nproc", n, "--threads", "2"),
                                so, se)
            self.assertEqual(rc, 0, se.getvalue())
            with open(os.path.join(out, "train.json")) as f:
                runs[n] = (read_checkpoint(os.path.join(out, "model.safetensors")),
                           read_checkpoint(os.path.join(out, "head.safetensors")),
                           json.load(f))
            self.assertEqual([f for f in os.listdir(out) if f.endswith(".tmp")], [])
        (m1, h1, j1), (m2, h2, j2) = runs["1"], runs["2"]
        self.assertEqual((j1["processes"], j2["processes"]), (1, 2))
        self.assertEqual(j1["steps"], j2["steps"])
        # The same batches and steps; only the order of float sums differs
        # (each process pads and sums its part), which the bfloat16
        # products of the blocks amplify to ~2e-5 after 12 steps that
        # moved the weights by ~2e-4 (32-bit products: ~1e-7).
        for a, b in ((m1, m2), (h1, h2)):
            self.assertEqual(sorted(a), sorted(b))
            for k in a:
                np.testing.assert_allclose(np.asarray(b[k]), np.asarray(a[k]), rtol=0,
                                           atol=1e-4, err_msg=k)
        for e1, e2 in zip(j1["epochs"], j2["epochs"]):
            self.assertAlmostEqual(e1["loss"], e2["loss"], delta=1e-3)
            self.assertAlmostEqual(e1["validation"], e2["validation"], delta=0.02)

    def test_a_killed_process_ends_the_run_in_one_line(self):
        out = os.path.join(self.tmp.name, "killed")
        env = _cli_env()
        r = subprocess.Popen([sys.executable, "-m", "vaduz"] +
                             _cli_train(self.db, out, "--nproc", "2", "--threads", "2",
                                        "--epochs", "50"),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        try:
            # Rank 0 reports the contexts once every process has them.
            line = r.stderr.readline()
            while line and "training contexts" not in line:
                line = r.stderr.readline()
            ranks = [c for c in _children(r.pid) if "spawn_main" in _cmdline(c)]
            self.assertEqual(len(ranks), 2)
            os.kill(max(ranks), 9)
            so, se = r.communicate(timeout=120)
        finally:
            if r.poll() is None:
                r.kill()
                r.wait()
        self.assertEqual(r.returncode, 1)
        lines = se.splitlines()
        self.assertEqual(len([ln for ln in lines if "error" in ln]), 1, se)
        self.assertRegex(lines[-1], r"^vaduz train: error: training process [01] of 2 was "
                         r"ended by SIGKILL$")
        self.assertEqual([c for c in ranks if os.path.exists("/proc/%d" % c)
                          and _state(c) != "Z"], [])
        self.assertEqual([f for f in os.listdir(out) if f.endswith(".tmp")], [])


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid) as f:
            return f.read()
    except OSError:
        return ""


def _state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"


class WithoutTorchTest(unittest.TestCase):
    def test_train_names_the_package(self):
        code = ("import sys; sys.modules['torch'] = None\n"
                "from vaduz.cli import main\n"
                "sys.exit(main(sys.argv[1:]))\n")
        env = _cli_env()
        for cmd in (["train", "--db", "x.sqlite", "--query", QUERY, "--train-as-of",
                     "2023-01-01", "--out", "nowhere"], ["pretrain", "--db", "x", "--out", "y"]):
            with self.subTest(cmd=cmd[0]):
                r = subprocess.run([sys.executable, "-c", code] + cmd, env=env,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn("python3-torch", r.stderr)
