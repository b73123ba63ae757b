"""Contexts bounded to the recent past, and heads that carry the sampling
options they were fitted with to the predictions made with them."""

import os
import sqlite3
import tempfile
import unittest

import support
import vaduz
import vaduz.model.fit
from vaduz.cli import common
from vaduz.sources.base import parse_time

DAY = 86400.0
T = "2024-06-01 00:00:00"
QUERY = "PREDICT COUNT(orders.*) OVER (10 DAYS FOLLOWING) > 0 FROM customers"


def _db(path):
    t = parse_time(T)
    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);
        CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),
                             amount REAL, at DATETIME);
    """)
    con.executemany("INSERT INTO customers VALUES (?, ?)",
                    [(i, "c%d" % i) for i in range(1, 9)])
    # Customer c orders every 3 + 4c days over 300 days before T and 30 days
    # after it, so 10-day windows have labels of both kinds.
    orders, oid = [], 1
    for c in range(1, 9):
        day = -300.0
        while day < 30:
            orders.append((oid, c, float(c), t + day * DAY))
            oid += 1
            day += 3 + 4 * c
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, datetime(?, 'unixepoch'))", orders)
    con.commit()
    con.close()


@support.pipeline_test
class ContextDaysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.dir.name, "shop.sqlite")
        _db(cls.db)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def order_times(self, options):
        with vaduz.Predictor(self.db, checkpoint=support.checkpoint(), options=options) as p:
            out = []
            for _, rows in p.context(QUERY, T, limit=8):
                out.append(([time for table, _, time, _ in rows if table == "orders"],
                            sum(1 for row in rows if row[3] == "label history")))
        return out

    def test_rows_older_than_the_horizon_stay_out(self):
        t = parse_time(T)
        wide = self.order_times(vaduz.Options(context_cells=256, max_children=64))
        recent = self.order_times(vaduz.Options(context_cells=256, max_children=64,
                                                context_days=40))
        self.assertTrue(any(x < t - 40 * DAY for times, _ in wide for x in times))
        for (times, history), (_, history_wide) in zip(recent, wide):
            self.assertTrue(times, "every customer ordered within 40 days")
            self.assertTrue(all(t - 40 * DAY <= x <= t for x in times), times)
            # The label history reaches 80 days back and is not cut by the horizon.
            self.assertEqual(history, history_wide)
            self.assertEqual(history, 8)

    @unittest.skipIf(support.np is None, "fitting a head needs numpy (python3-numpy)")
    def test_a_head_brings_its_sampling_options(self):
        head = os.path.join(self.dir.name, "head.safetensors")
        fitted = vaduz.Options(context_cells=48, context_days=60, max_children=5)
        cutoffs = ["2024-01-01", "2024-02-01", "2024-03-01", "2024-04-01", "2024-05-01"]
        with vaduz.Predictor(self.db, checkpoint=support.checkpoint(), options=fitted) as p:
            p.fit_head(QUERY, cutoffs, head)
            plain = [float(x) for x in p.predict(QUERY, T).values]
        # No options of the caller's: the head's are taken, and the predictions
        # are those of the predictor it was fitted with.
        with vaduz.Predictor(self.db, checkpoint=support.checkpoint(), head=head) as p:
            self.assertEqual(p.options.sampling(), fitted.sampling())
            self.assertEqual([float(x) for x in p.predict(QUERY, T).values], plain)
        # Options of the caller's are kept, with a warning naming what differs.
        said = []
        with vaduz.Predictor(self.db, checkpoint=support.checkpoint(), head=head,
                             options=vaduz.Options(), log=said.append) as p:
            self.assertEqual(p.options.context_cells, 32)
        self.assertTrue(any("context_days None (head: 60)" in s for s in said), said)
        # The command line: what is given wins, the rest comes from the head.
        ap = common.argparse.ArgumentParser()
        common.add_model_arguments(ap)
        args = ap.parse_args(["--head", head, "--context-cells", "64"])
        o = common.options(args, vaduz.model.fit.read_meta(head)["sampling"])
        self.assertEqual((o.context_cells, o.context_days, o.max_children, o.label_history),
                         (64, 60, 5, 8))
        o = common.options(ap.parse_args([]))
        self.assertEqual(o.sampling(), vaduz.Options().sampling())


if __name__ == "__main__":
    unittest.main()
