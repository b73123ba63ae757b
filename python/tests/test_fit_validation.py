"""fit-head chooses its regularisation on the latest training cut-offs and
reports the head there beside the baselines; empty cut-offs are skipped."""

import json
import os
import tempfile
import unittest

import support
import vaduz
from vaduz.demo import make_default_db
from vaduz.model import fit as fit_mod
from vaduz.sources.base import format_time, parse_time

QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
CUTOFFS = ["2024-05-01", "2024-06-01", "2024-07-01", "2024-08-01", "2024-09-01",
           "2024-10-01"]


@unittest.skipIf(support.np is None, "fitting a head needs numpy")
@support.pipeline_test
class FitValidationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.dir.name, "shop.sqlite")
        make_default_db(cls.db, customers=60)
        cls.p = vaduz.Predictor(cls.db, checkpoint=support.checkpoint(),
                                options=vaduz.Options(context_cells=16))

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        cls.dir.cleanup()

    def test_split_sizes(self):
        for n, held in ((1, 0), (2, 1), (5, 1), (9, 1), (10, 2), (24, 4)):
            self.assertEqual(fit_mod.validation_split(n), held, n)

    def test_latest_cutoffs_choose_the_strength(self):
        out = os.path.join(self.dir.name, "head.safetensors")
        r = self.p.fit_head(QUERY, list(reversed(CUTOFFS)), out)
        v = r.validation
        # Six cut-offs: the latest one is held out, whatever order they came in.
        self.assertEqual([format_time(t)[:10] for t in v["cutoffs"]], ["2024-10-01"])
        self.assertEqual(v["metric"], "auroc")
        grid = fit_mod.STRENGTHS["binary_classification"][1]
        self.assertEqual(sorted(float(k) for k in v["grid"]), sorted(grid))
        (name, chosen), = r.meta["regularisation"].items()
        self.assertEqual(name, "C")
        best = max(v["grid"].values())
        self.assertEqual(v["grid"][repr(chosen)], best)
        self.assertEqual(set(v["metrics"]["auroc"]), {"head", "constant", "history"})
        self.assertEqual(v["metrics"]["auroc"]["constant"], 0.5)
        with open(out + ".json") as f:
            notes = json.load(f)
        self.assertEqual(notes["validation"]["beats_baselines"], v["beats_baselines"])
        self.assertEqual(notes["train_as_of"], sorted(parse_time(c) for c in CUTOFFS))

    def test_empty_cutoffs_are_skipped_with_a_note(self):
        out = os.path.join(self.dir.name, "head2.safetensors")
        early = "2000-01-01"  # before every customer signed up
        r = self.p.fit_head(QUERY, [early] + CUTOFFS[-2:], out)
        self.assertEqual(len(r.meta["train_as_of"]), 2)
        self.assertTrue(any(n.startswith("skipped the training cut-off 2000-01-01")
                            for n in r.notes), r.notes)
        with self.assertRaises(vaduz.InputError):
            self.p.fit_head(QUERY, [early, "1999-01-01"], out)

    def test_command_reports_validation_beside_the_baselines(self):
        from vaduz import cli
        import io

        out, err = io.StringIO(), io.StringIO()
        head = os.path.join(self.dir.name, "head3.safetensors")
        rc = cli.main(["fit-head", "--db", self.db, "--checkpoint", support.checkpoint(),
                       "--context-cells", "16", "--query", QUERY,
                       "--train-as-of", ",".join(CUTOFFS[-3:]), "--out", head], out, err)
        self.assertEqual(rc, 0, err.getvalue())
        lines = out.getvalue().splitlines()
        self.assertTrue(any(line.startswith("validation: ") and "chose C = " in line
                            for line in lines), lines)
        self.assertTrue(any(line.startswith("  auroc: ") and "(constant 0.5000, history "
                            in line for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
