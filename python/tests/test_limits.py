"""Commands under the limits operators set: each ends, within a bounded
wait, with its results or one line saying what failed."""

import importlib.util
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

import support
import vaduz
from vaduz import blas, demo

QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
HERE = os.path.dirname(os.path.abspath(__file__))


class BlasThreadsTest(unittest.TestCase):
    def test_capped_unless_the_user_chose(self):
        cases = [({}, True, "1"), ({"OMP_NUM_THREADS": "4"}, False, None),
                 ({"OPENBLAS_NUM_THREADS": "3"}, False, "3"), ({"OMP_NUM_THREADS": ""}, True, "1")]
        for env, capped, openblas in cases:
            with self.subTest(env):
                env = dict(env)
                self.assertEqual(blas.cap_threads(env), capped)
                self.assertEqual(env.get("OPENBLAS_NUM_THREADS"), openblas)

    def test_set_before_numpy_loads(self):
        env = {k: v for k, v in os.environ.items() if k not in blas.VARIABLES}
        env["PYTHONPATH"] = os.path.dirname(os.path.dirname(vaduz.__file__))
        r = subprocess.run([sys.executable, "-c", "import vaduz, os, sys; print("
                            "os.environ['OPENBLAS_NUM_THREADS'], 'numpy' in sys.modules)"],
                           stdout=subprocess.PIPE, universal_newlines=True, timeout=60, env=env)
        self.assertEqual(r.stdout.split()[0], "1")


@support.pipeline_test
class MemoryLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.db = os.path.join(cls.dir, "shop.sqlite")
        demo.make_default_db(cls.db, customers=20, products=4, seed=2)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def test_every_limit_ends_with_results_or_one_line(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [os.path.dirname(os.path.dirname(vaduz.__file__)), HERE]))
        # Around the size of the model, allocations fail on whichever thread
        # comes first; far below, the checkpoint does not load at all.
        for mb in (1100, 1000, 977, 900, 800, 600, 300):
            with self.subTest(limit="%d MB" % mb):
                def limit(b=mb << 20):
                    resource.setrlimit(resource.RLIMIT_AS, (b, b))

                r = subprocess.run(
                    [sys.executable, "-m", "vaduz", "predict", "--db", self.db, "--query",
                     QUERY, "--checkpoint", support.checkpoint(), "--show", "1"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                    timeout=120, env=env, preexec_fn=limit)
                if r.returncode == 0:
                    self.assertIn("predicted 20 entities", r.stdout)
                else:
                    self.assertEqual(r.returncode, 1, r.stderr[-400:])
                    self.assertRegex(r.stderr, r"^vaduz predict: error: [^\n]+\n$")


@support.pipeline_test
@unittest.skipIf(importlib.util.find_spec("distributed") is None, "needs python3-distributed")
class OpenFilesLimitTest(unittest.TestCase):
    def test_workers_under_a_low_limit_is_one_line(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vaduz.__file__)))
        with tempfile.TemporaryDirectory() as d:
            db = os.path.join(d, "shop.sqlite")
            demo.make_default_db(db, customers=5, products=2, seed=2)
            r = subprocess.run([sys.executable, "-m", "vaduz", "predict", "--db", db, "--query",
                                QUERY, "--checkpoint", support.checkpoint(), "--workers", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, timeout=120, env=env, preexec_fn=limit)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "vaduz predict: error: a local Dask cluster of 2 workers needs at "
                          "least 64 open files, and the limit is 32 (ulimit -n): raise it, or "
                          "score without --workers\n"))


if __name__ == "__main__":
    unittest.main()
