"""Outputs are whole or untouched: a write that fails midway leaves the
previous file, a destination that cannot be written fails before any work,
and a head and its notes are one unit."""

import io
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import support
from support import np
import vaduz
from vaduz import atomic, cli, demo
from vaduz.errors import InputError

QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
GOOD = "customer_id,prediction\n1,0.5\n"
HERE = os.path.dirname(os.path.abspath(__file__))


def run_cli(*argv):
    out, err = io.StringIO(), io.StringIO()
    rc = cli.main(list(argv), out, err)
    return rc, out.getvalue(), err.getvalue()


class AtomicTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "out.csv")
        with open(self.path, "w") as f:
            f.write(GOOD)

    def test_an_interrupted_write_leaves_the_previous_file(self):
        for stop in (KeyboardInterrupt, OSError(28, "No space left on device")):
            with self.subTest(stop=stop):
                with self.assertRaises((KeyboardInterrupt, InputError)):
                    with atomic.replacing(self.path) as f:
                        f.write("customer_id,prediction\n1,0.45014")
                        raise stop
                with open(self.path) as f:
                    self.assertEqual(f.read(), GOOD)
                self.assertEqual(os.listdir(self.dir), ["out.csv"])

    def test_a_whole_write_replaces_it_keeping_its_permissions(self):
        os.chmod(self.path, 0o640)
        atomic.write_text(self.path, "new\n")
        with open(self.path) as f:
            self.assertEqual(f.read(), "new\n")
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o640)

    def test_destinations_that_cannot_be_written(self):
        cases = [(os.path.join(self.dir, "missing", "x.csv"), "the folder %s does not exist"
                  % os.path.join(self.dir, "missing")),
                 (os.path.join(self.path, "x.csv"), "does not exist"),
                 (self.dir, "is a folder, not a file")]
        if os.geteuid() != 0:  # root writes in a read-only folder
            ro = os.path.join(self.dir, "ro")
            os.mkdir(ro, 0o555)
            cases.append((os.path.join(ro, "x.csv"), "cannot write in %s" % ro))
        for path, msg in cases:
            with self.subTest(path):
                with self.assertRaises(InputError) as cm:
                    atomic.check(path)
                self.assertIn(msg, str(cm.exception))


@support.pipeline_test
class CommandOutputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.db = os.path.join(cls.dir, "shop.sqlite")
        demo.make_default_db(cls.db, customers=30, products=4, seed=2)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def common(self):
        return ["--db", self.db, "--query", QUERY, "--checkpoint", support.checkpoint(),
                "--context-cells", "8"]

    def test_unwritable_destinations_fail_before_any_work(self):
        missing = os.path.join(self.dir, "nope", "f")
        cases = [("predict", "--out"), ("evaluate", "--out"), ("evaluate", "--plot"),
                 ("fit-head", "--out")]
        for cmd, opt in cases:
            with self.subTest(cmd + " " + opt):
                extra = ["--as-of", "2024-06-30"] if cmd == "evaluate" else \
                    ["--train-as-of", "2024-05-31"] if cmd == "fit-head" else []
                rc, out, err = run_cli(cmd, *self.common(), *extra, opt, missing)
                self.assertEqual(rc, 1)
                self.assertEqual(out, "")  # nothing read, nothing scored
                self.assertEqual(err, "vaduz %s: error: %s %s: the folder %s does not exist\n"
                                 % (cmd, opt, missing, os.path.dirname(missing)))

    def test_a_full_disk_leaves_the_previous_file(self):
        def small_disk():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (300, 300))

        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [os.path.dirname(os.path.dirname(vaduz.__file__)), HERE]))
        cases = [("predict", "full.csv", [])]
        if np is not None:
            cases.append(("fit-head", "full.head", ["--train-as-of", "2024-05-31"]))
        for cmd, name, extra in cases:
            with self.subTest(cmd):
                d = tempfile.mkdtemp(dir=self.dir)
                path = os.path.join(d, name)
                with open(path, "w") as f:
                    f.write(GOOD)
                r = subprocess.run([sys.executable, "-m", "vaduz", cmd, *self.common(), *extra,
                                    "--out", path], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, universal_newlines=True, timeout=120,
                                   env=env, preexec_fn=small_disk)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr, "vaduz %s: error: cannot write %s: File too large\n"
                                 % (cmd, path))
                with open(path) as f:
                    self.assertEqual(f.read(), GOOD)
                self.assertEqual(os.listdir(d), [name])

    def test_a_database_failing_after_the_load_is_one_line(self):
        from unittest import mock

        def evaluate(p, *a, **k):
            p.src.execute("SELECT * FROM orders_gone")

        with mock.patch.object(vaduz.Predictor, "evaluate", evaluate):
            rc, out, err = run_cli("evaluate", *self.common(), "--as-of", "2024-06-30")
        self.assertEqual((rc, err), (1, "vaduz evaluate: error: the database could not be "
                                        "read: no such table: orders_gone\n"))

    @unittest.skipIf(np is None, "fitting needs numpy")
    def test_a_head_and_its_notes_are_one_unit(self):
        d = tempfile.mkdtemp(dir=self.dir)
        a, b = os.path.join(d, "a.head"), os.path.join(d, "b.head")
        for path, at in ((a, "2024-05-31"), (b, "2024-04-30")):
            rc, out, err = run_cli("fit-head", *self.common(), "--train-as-of", at,
                                   "--out", path)
            self.assertEqual(rc, 0, err)
        with open(a + ".json") as f:
            self.assertEqual(json.load(f)["head_sha256"], atomic.sha256(a))
        # Notes renamed into place, the head not yet: the old head beside the
        # new notes is refused, not read with the wrong cut-offs and classes.
        shutil.copy(b + ".json", a + ".json")
        with self.assertRaises(InputError) as cm:
            vaduz.Predictor(self.db, checkpoint=support.checkpoint(), head=a)
        self.assertEqual(str(cm.exception), "head %s does not match its notes %s.json (a write "
                         "of the head was interrupted?): fit it again" % (a, a))
        self.assertEqual(sorted(os.listdir(d)), ["a.head", "a.head.json", "b.head",
                                                 "b.head.json"])


if __name__ == "__main__":
    unittest.main()
