"""A writer committing while a predictor reads: the rows, their links and
the labels are all those of one state of the database."""

import os
import shutil
import sqlite3
import tempfile
import unittest

import support
import vaduz
from vaduz import demo
from vaduz.sources import SqliteSource

QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
AS_OF = "2024-06-30"


def links(p):
    """{order key: customer key} as the predictor's graph holds them."""
    d = p.data
    by = {t.name: t for t in p.tables}
    cust, orders = by["customers"], by["orders"]
    out = {}
    for s, t in zip(d.edge_src, d.edge_dst):
        s, t = int(s), int(t)
        if int(d.node_table[s]) == cust.index and int(d.node_table[t]) == orders.index:
            out[d.pk_values[orders.index][t - d.offsets[orders.index]]] = \
                d.pk_values[cust.index][s - d.offsets[cust.index]]
    return out


def move_rows(execute):
    """What a busy writer does: an order deleted and inserted under a new
    key (so it moves to the end of the key order), its customer's other
    orders given to another customer, and new orders added."""
    (first, cust), = execute("SELECT order_id, customer_id FROM orders ORDER BY order_id "
                             "LIMIT 1")
    execute("INSERT INTO orders SELECT order_id + 100000, customer_id, product_id, quantity, "
            "amount, ordered_at FROM orders WHERE order_id = ?", (first,))
    execute("DELETE FROM orders WHERE order_id = ?", (first,))
    execute("UPDATE orders SET customer_id = ? WHERE customer_id = ? AND order_id < 100000",
            (cust % 3 + 1, cust))
    execute("INSERT INTO orders SELECT order_id + 200000, 1, product_id, quantity, amount, "
            "'2024-07-05' FROM orders ORDER BY order_id LIMIT 7")


class Interrupting:
    """A source that lets `write()` run once, after its first query."""

    def __init__(self, src, write):
        self.src, self.write, self.calls, self.result = src, write, 0, None

    def __getattr__(self, name):
        return getattr(self.src, name)

    def execute(self, sql, params=()):
        rows = self.src.execute(sql, params)
        self.calls += 1
        if self.calls == 1:
            try:
                self.write()
                self.result = "written"
            except Exception as e:  # a writer the snapshot keeps waiting
                self.result = e
        return rows


def snapshot_of(p):
    return links(p), [list(x) for x in p.labels(QUERY, AS_OF)]


@support.pipeline_test
class SqliteWriterTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "shop.sqlite")
        demo.make_default_db(self.path, customers=10, products=4, seed=5)

    def predictor(self, db):
        return vaduz.Predictor(db, checkpoint=support.checkpoint(),
                               options=vaduz.Options(context_cells=8))

    def run_with_writer(self, journal):
        con = sqlite3.connect(self.path)
        con.execute("PRAGMA journal_mode = %s" % journal)
        con.close()
        ref = os.path.join(self.dir, "ref.sqlite")
        shutil.copy(self.path, ref)
        with self.predictor(ref) as p:
            before = snapshot_of(p)
        writer = sqlite3.connect(self.path, timeout=0.2, isolation_level=None)
        self.addCleanup(writer.close)

        def write():
            writer.execute("BEGIN IMMEDIATE")
            try:
                move_rows(lambda sql, params=(): writer.execute(sql, params).fetchall())
                writer.execute("COMMIT")
            except BaseException:
                writer.execute("ROLLBACK")
                raise

        src = Interrupting(SqliteSource.open(self.path), write)
        with self.predictor(src) as p:
            seen = snapshot_of(p)
        self.assertEqual(seen, before)
        return src.result

    def test_wal_writer_commits_beside_the_snapshot(self):
        self.assertEqual(self.run_with_writer("wal"), "written")
        with self.predictor(self.path) as p:
            self.assertNotEqual(links(p), {})  # the write is seen once the reader is done

    def test_rollback_journal_writer_waits_for_the_reader(self):
        result = self.run_with_writer("delete")
        self.assertIsInstance(result, sqlite3.OperationalError)
        self.assertIn("locked", str(result))


@support.pipeline_test
class SharedPredictorTest(unittest.TestCase):
    def test_threads_sharing_one_predictor_get_the_serial_results(self):
        import threading

        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "shop.sqlite")
            demo.make_default_db(path, customers=12, products=3, seed=5)
            with vaduz.Predictor(path, checkpoint=support.checkpoint(),
                                 options=vaduz.Options(context_cells=8)) as p:
                want = list(p.predict(QUERY, AS_OF).values)
                got, errors = [], []

                def work():
                    try:
                        for _ in range(2):
                            got.append(list(p.predict(QUERY, AS_OF).values))
                            p.labels(QUERY, AS_OF)
                    except Exception as e:  # recorded: the test names it
                        errors.append(repr(e))

                threads = [threading.Thread(target=work) for _ in range(8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(got, [want] * 16)


if __name__ == "__main__":
    unittest.main()
