"""Setups that are wrong are said to be: an error, or a warning on stderr
when the run can still mean something."""

import io
import os
import tempfile
import unittest

import support
from support import np
from vaduz import cli

# Orders in January and in June, none between: a gap of four months.
SHOP = """
CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE orders (order_id INTEGER PRIMARY KEY,
                     customer_id INTEGER REFERENCES customers(customer_id),
                     amount REAL, ordered_at DATETIME);
CREATE TABLE visits (customer_id INTEGER REFERENCES customers(customer_id), page TEXT,
                     seen DATETIME);
INSERT INTO customers VALUES (1, 'Ada'), (2, 'Ben'), (3, 'Cleo'), (4, 'Dan');
INSERT INTO orders VALUES (1, 1, 5, '2024-01-03'), (2, 2, 7, '2024-01-09'),
  (3, 3, 9, '2024-01-20'), (4, 1, 2, '2024-06-02'), (5, 4, 4, '2024-06-20'),
  (6, 2, 3, '2024-06-28');
INSERT INTO visits VALUES (1, 'a', '2024-01-01'), (1, 'b', '2024-01-02'), (2, 'a', '2024-01-02');
"""
QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"


@support.pipeline_test
class WrongSetupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = support.SqliteDb(SHOP)

    @classmethod
    def tearDownClass(cls):
        cls.db.close()

    def run_cli(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        rc = cli.main([argv[0], "--db", self.db.path, "--checkpoint", support.checkpoint(),
                       "--context-cells", "8"] + list(argv[1:]), out, err)
        return rc, out.getvalue(), err.getvalue()

    def test_errors(self):
        cases = [
            (["predict", "--query", QUERY, "--key", "visits.customer_id"],
             "the key visits.customer_id is not unique: 3 rows, 2 distinct values; name a "
             "unique column with --key visits.COLUMN"),
            (["predict", "--query", QUERY, "--time-column", "customers.name"],
             "--time-column customers.name: the column holds no dates or times (none of its 4 "
             "values reads as one)"),
        ]
        if np is not None:
            cases.append((["fit-head", "--query", QUERY, "--train-as-of", "2024-06-10", "--out",
                           os.path.join(tempfile.gettempdir(), "never-written.head")],
                          "training cut-off 2024-06-10 00:00:00: the label window (2024-06-10 "
                          "00:00:00, 2024-07-10 00:00:00] runs past the latest orders row (at "
                          "2024-06-28 00:00:00): rows after it are missing, so labels read as "
                          "nothing happened; choose an earlier cut-off"))
        for argv, msg in cases:
            with self.subTest(msg[:30]):
                rc, out, err = self.run_cli(*argv)
                self.assertEqual((rc, err), (1, "vaduz %s: error: %s\n" % (argv[0], msg)))

    def test_warnings(self):
        cases = [
            ("2024-06-10", "the label window (2024-06-10 00:00:00, 2024-07-10 00:00:00] runs "
             "past the latest orders row (at 2024-06-28 00:00:00): rows after it are missing, "
             "so labels read as nothing happened"),
            ("2024-03-01", "no orders row falls in the label window (2024-03-01 00:00:00, "
             "2024-03-31 00:00:00]: every label is the empty one (is the cut-off before the "
             "data or inside a gap?)"),
            ("2023-06-01", "no orders row falls in the label window (2023-06-01 00:00:00, "
             "2023-07-01 00:00:00]: every label is the empty one (is the cut-off before the "
             "data or inside a gap?)"),
        ]
        for at, msg in cases:
            with self.subTest(at):
                rc, out, err = self.run_cli("evaluate", "--query", QUERY, "--as-of", at)
                self.assertEqual((rc, err), (0, "warning: %s\n" % msg))
        rc, out, err = self.run_cli("evaluate", "--query", QUERY, "--as-of", "2024-01-05")
        self.assertEqual((rc, err), (0, ""))

    @unittest.skipIf(np is None, "fitting needs numpy")
    def test_a_head_used_with_another_query(self):
        with tempfile.TemporaryDirectory() as d:
            head = os.path.join(d, "h.head")
            rc, out, err = self.run_cli("fit-head", "--query", QUERY, "--train-as-of",
                                        "2024-01-01", "--out", head)
            self.assertEqual(rc, 0, err)
            other = QUERY.replace("> 0", ">= 2")
            rc, out, err = self.run_cli("predict", "--query", other, "--head", head)
        self.assertEqual((rc, err), (0, "warning: the head %s was fitted for another query "
                                        "(%s): its outputs follow that query's target\n"
                                        % (head, QUERY)))


if __name__ == "__main__":
    unittest.main()
