"""Scoring on a local Dask cluster bound to 127.0.0.1: the same predictions as
one process, bit for bit, even when a worker dies mid-run."""

import importlib.util
import io
import os
import signal
import tempfile
import threading
import time
import unittest

import support
import vaduz
from vaduz import cli, demo
from vaduz.errors import InputError

HAVE_DASK = importlib.util.find_spec("distributed") is not None
QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
# Removes rows of some customers: those are assembled on graphs of their own.
ASSUMED = QUERY + " ASSUMING COUNT(orders.*) OVER (60 DAYS PRECEDING) <= 1"


@support.pipeline_test
@unittest.skipUnless(HAVE_DASK, "Dask is not installed: install the Debian package "
                     "python3-distributed")
class DaskTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from vaduz.model.scoring import DaskCluster

        cls.dir = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.dir.name, "shop.sqlite")
        demo.make_default_db(cls.db, customers=24, products=5, seed=5)
        cls.options = vaduz.Options(context_cells=12, batch_size=4)
        with vaduz.Predictor(cls.db, checkpoint=support.checkpoint(),
                             options=cls.options) as p:
            cls.local = p.predict(QUERY, "2024-06-30")
            cls.local_assumed = p.predict(ASSUMED, "2024-06-30")
        cls.cluster = DaskCluster(workers=2, partition=3)

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()
        cls.dir.cleanup()

    def predict(self, progress=None, query=QUERY):
        with vaduz.Predictor(self.db, checkpoint=support.checkpoint(), options=self.options,
                             cluster=self.cluster, progress=progress) as p:
            return p.predict(query, "2024-06-30")

    def test_same_predictions_as_one_process(self):
        r = self.predict()
        self.assertEqual(list(r.keys), list(self.local.keys))
        self.assertEqual(list(r.values), list(self.local.values))
        self.assertEqual(r.cells, self.local.cells)
        a = self.predict(query=ASSUMED)
        self.assertTrue(a.world.dropped)
        self.assertEqual(list(a.assumed), list(self.local_assumed.assumed))

    def test_a_worker_killed_mid_run_loses_nothing(self):
        killed = []

        def progress(done, total):
            if done > 0 and not killed:
                pid = self.cluster.worker_pids()[0]
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)

        r = self.predict(progress)
        self.assertTrue(killed)
        self.assertEqual(list(r.values), list(self.local.values))
        # The nanny brings the worker back.
        for _ in range(100):
            if len(self.cluster.worker_pids()) == 2:
                break
            time.sleep(0.1)
        self.assertNotIn(killed[0], self.cluster.worker_pids())

    def test_a_worker_that_cannot_load_the_checkpoint(self):
        from vaduz.model.scoring import Job

        with vaduz.Predictor(self.db, checkpoint=support.checkpoint(),
                             options=self.options) as p:
            q = p._query(QUERY)
            at, _ = p.resolve_as_of(QUERY, "2024-06-30")
            pop = p.population(QUERY, at)
            job = Job(p.data, q.embeddings, q.cell, self.options, at, "/nonexistent/model",
                      "raw", p.xb, (0, 24), pop)
        with self.assertRaises(InputError) as cm:
            self.cluster.score(job, pop, {})
        self.assertEqual(str(cm.exception), "a Dask worker cannot load the checkpoint "
                         "/nonexistent/model: cannot open /nonexistent/model")

    def test_a_stopped_worker_s_partitions_are_done_by_the_others(self):
        # Stopped for good, or stopped and killed before the stall timeout:
        # its partitions go with it, and the job's arrays too once Dask has
        # dropped the copy on the idle worker (it keeps one where tasks wait).
        from vaduz.model.scoring import DaskCluster

        for stall, kill_after in ((2, None), (10, 2.5)):
            with self.subTest(kill_after=kill_after):
                cluster = DaskCluster(workers=2, partition=3, stall_timeout=stall)
                pid = cluster.worker_pids()[0]
                self.addCleanup(_kill, pid, signal.SIGKILL)
                self.addCleanup(cluster.close)
                self.addCleanup(_kill, pid, signal.SIGCONT)  # it closes as it should

                def progress(done, total):  # the job is on both workers: one stops
                    if done == 0:
                        os.kill(pid, signal.SIGSTOP)
                        if kill_after is not None:
                            timer = threading.Timer(kill_after, _kill, (pid, signal.SIGKILL))
                            timer.start()
                            self.addCleanup(timer.cancel)

                t0 = time.monotonic()
                with vaduz.Predictor(self.db, checkpoint=support.checkpoint(),
                                     options=self.options, cluster=cluster,
                                     progress=progress) as p:
                    r = p.predict(QUERY, "2024-06-30")
                self.assertLess(time.monotonic() - t0, 30)
                self.assertEqual(list(r.values), list(self.local.values))
                self.assertEqual(r.cells, self.local.cells)

    def test_a_stopped_worker_and_none_to_take_over_end_the_run_with_one_line(self):
        from vaduz.model.scoring import DaskCluster

        cluster = DaskCluster(workers=1, partition=3, stall_timeout=2)
        pid = cluster.worker_pids()[0]
        self.addCleanup(_kill, pid, signal.SIGKILL)
        self.addCleanup(cluster.close)
        self.addCleanup(_kill, pid, signal.SIGCONT)

        def progress(done, total):
            if done == 0:
                os.kill(pid, signal.SIGSTOP)

        t0 = time.monotonic()
        with vaduz.Predictor(self.db, checkpoint=support.checkpoint(), options=self.options,
                             cluster=cluster, progress=progress) as p:
            with self.assertRaises(InputError) as cm:
                p.predict(QUERY, "2024-06-30")
        self.assertLess(time.monotonic() - t0, 30)
        self.assertRegex(str(cm.exception), r"^no Dask partition finished for 2 s \(\d+ of \d+ "
                         r"left\): a worker is stopped, swapping or unreachable; the run is "
                         r"abandoned$")

    def test_commands(self):
        from vaduz.model.scoring import DaskCluster

        with self.assertRaises(InputError) as cm:
            DaskCluster(scheduler="tcp://127.0.0.1:9", timeout=1)
        self.assertTrue(str(cm.exception).startswith(
            "the Dask scheduler at tcp://127.0.0.1:9 does not answer within 1 s"), cm.exception)
        out, err = io.StringIO(), io.StringIO()
        rc = cli.main(["predict", "--db", self.db, "--query", QUERY, "--as-of", "2024-06-30",
                       "--checkpoint", support.checkpoint(), "--context-cells", "12",
                       "--batch-size", "4", "--scheduler", self.cluster.client.scheduler.address,
                       "--show", "0"], out, err)
        self.assertEqual(rc, 0, err.getvalue())
        shown = [line.split() for line in out.getvalue().splitlines()
                 if line[:1].isdigit() and len(line.split()) == 2]
        self.assertEqual([float(v) for _, v in shown],
                         [float("%.6f" % v) for v in self.local.values])


def _kill(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    unittest.main()
