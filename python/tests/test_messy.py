"""Databases as users have them: each case a small SQLite database and the
exact outcome (finite predictions, the edge count, the message)."""

import io
import math
import os
import sqlite3
import tempfile
import unittest

import support
from vaduz import cli
from vaduz.sources import parse_time

BASE = """
CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, name TEXT, score REAL,
                        signup DATETIME);
CREATE TABLE orders (order_id INTEGER PRIMARY KEY,
                     customer_id INTEGER REFERENCES customers(customer_id),
                     amount REAL, ordered_at DATETIME);
INSERT INTO customers VALUES (1, 'Ada', 1.5, '2024-01-01'), (2, 'Ben', 2.5, '2024-01-02'),
                             (3, 'Cleo', 3.5, '2024-01-03');
INSERT INTO orders VALUES (1, 1, 10, '2024-02-01'), (2, 2, 20, '2024-02-02'),
                          (3, 2, 30, '2024-02-03');
"""

QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"

# name, SQL added to BASE (or replacing it when it starts with '!'), extra
# options, and the expected outcome: ("ok", predictions, edges, lines that
# must appear) or ("error", message).
CASES = [
    ("infinity in a REAL column",
     "INSERT INTO customers VALUES (4, 'Dan', 1e999, '2024-01-04');", [],
     ("ok", 4, 3, ["          read 1 unreadable value(s) as null"])),
    ("the largest double",
     "INSERT INTO customers VALUES (4, 'Dan', 1.7976931348623157e308, '2024-01-04'), "
     "(5, 'Eva', -1.7976931348623157e308, '2024-01-05');", [], ("ok", 5, 3, [])),
    ("milliseconds in a DATETIME column",
     "INSERT INTO orders VALUES (4, 3, 5, 1706745600000);", [],
     ("ok", 3, 4, ["note:     orders.ordered_at: 1 time(s) outside the years 1 to 9999 read "
                   "as missing; numbers are read as seconds since 1970, and these look like "
                   "milliseconds"])),
    ("a cut-off in milliseconds", "", ["--as-of", "1e12"],
     ("error", "'1e12' is outside the years 1 to 9999 (numbers are read as seconds since "
               "1970)")),
    ("TEXT keys naming INTEGER keys",
     "!CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, signup DATETIME);"
     "CREATE TABLE orders (order_id INTEGER PRIMARY KEY, "
     "customer_id TEXT REFERENCES customers(customer_id), ordered_at DATETIME);"
     "INSERT INTO customers VALUES (5, '2024-01-01'), (6, '2024-01-01');"
     "INSERT INTO orders VALUES (1, '5', '2024-02-01'), (2, '6', '2024-02-02'), "
     "(3, '7', '2024-02-02');", [],
     ("ok", 2, 2, ["          skipped 1 foreign key(s) naming no row"])),
    ("names in another case",
     "!CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, signup DATETIME);"
     "CREATE TABLE orders (order_id INTEGER PRIMARY KEY, "
     "cid INTEGER REFERENCES Customers(Customer_ID), ordered_at DATETIME);"
     "INSERT INTO customers VALUES (1, '2024-01-01');"
     "INSERT INTO orders VALUES (1, 1, '2024-02-01'), (2, 1, '2024-02-02');", [],
     ("ok", 1, 2, [])),
    ("a foreign key to a non-unique column",
     "CREATE TABLE notes (note_id INTEGER PRIMARY KEY, who TEXT REFERENCES customers(name));"
     "INSERT INTO customers VALUES (4, 'Ada', 0, '2024-01-04');", [],
     ("error", "foreign key notes.who refers to customers(name), whose values are not unique, "
               "so a row's parent is ambiguous (SQLite reports a foreign key mismatch)")),
    ("rows without a key",
     "!CREATE TABLE customers (customer_id TEXT PRIMARY KEY, signup DATETIME);"
     "CREATE TABLE orders (order_id INTEGER PRIMARY KEY, "
     "customer_id TEXT REFERENCES customers(customer_id), ordered_at DATETIME);"
     "INSERT INTO customers VALUES ('a', '2024-01-01'), (NULL, '2024-01-01'), "
     "(NULL, '2024-01-02');", [],
     ("ok", 1, 0, ["          left out 2 row(s) without a primary key"])),
    ("tables the query does not need",
     "CREATE TABLE log (at DATETIME, line TEXT);"
     "CREATE TABLE pairs (a INTEGER, b INTEGER, PRIMARY KEY (a, b));"
     "CREATE TABLE files (file_id INTEGER PRIMARY KEY, data BLOB);", [],
     ("ok", 3, 3, ["note:     left out: table log has no primary key: every row needs one to "
                   "be a node of the graph (name one with --key log.COLUMN)",
                   "note:     left out: table pairs has a composite primary key (a, b); a node "
                   "needs a single key column",
                   "note:     column files.data left out: its type 'BLOB' is not one the "
                   "encoder reads (INTEGER, REAL, NUMERIC, TEXT, BOOLEAN, DATE, DATETIME)"])),
    ("a view as the population",
     "CREATE VIEW buyers AS SELECT customer_id AS buyer_id, name FROM customers;", [],
     ("error", "the query needs buyers, which is left out: buyers is a view: name its key "
               "with --key buyers.COLUMN to use it"), "PREDICT buyers.name FROM buyers"),
    ("a view with its key named",
     "CREATE VIEW buyers AS SELECT customer_id AS buyer_id, name FROM customers;",
     ["--key", "buyers.buyer_id"], ("ok", 3, 3, []), "PREDICT buyers.name FROM buyers"),
    ("a dropped column that does not exist", "", ["--drop-column", "orders.nothing"],
     ("error", "--drop-column orders.nothing: no such column")),
]


class MessyDatabaseTest(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as d:
            for n, case in enumerate(CASES):
                name, sql, extra, want = case[:4]
                query = case[4] if len(case) > 4 else QUERY
                with self.subTest(name):
                    path = os.path.join(d, "db%d.sqlite" % n)
                    con = sqlite3.connect(path)
                    con.executescript(sql[1:] if sql.startswith("!") else BASE + sql)
                    con.close()
                    argv = ["predict", "--db", path, "--query", query, "--show", "0",
                            "--checkpoint", support.checkpoint(), "--context-cells", "8"]
                    if "--as-of" not in extra:
                        argv += ["--as-of", "2024-01-31"]
                    out, err = io.StringIO(), io.StringIO()
                    rc = cli.main(argv + extra, out, err)
                    out, err = out.getvalue(), err.getvalue()
                    if want[0] == "error":
                        self.assertEqual((rc, err.strip()),
                                         (1, "vaduz predict: error: " + want[1]))
                        continue
                    self.assertEqual(rc, 0, err)
                    _, count, edges, lines = want
                    self.assertIn("predicted %d entities" % count, out)
                    self.assertIn("foreign-key edges", out)
                    graph = [x for x in out.splitlines() if x.startswith("graph:")][0]
                    self.assertTrue(graph.endswith(" %d foreign-key edges" % edges), graph)
                    for line in lines:
                        self.assertIn(line, out.splitlines())
                    rows = out.splitlines()
                    start = next(i for i, x in enumerate(rows) if x.split()[1:2] == ["prediction"])
                    body = rows[start + 1:rows.index("", start)]
                    self.assertEqual(len(body), count)
                    for row in body:
                        value = row.split()[1]
                        if value not in ("Ada", "Ben", "Cleo"):
                            self.assertTrue(math.isfinite(float(value)), row)

    def test_text_times_are_exact(self):
        con = sqlite3.connect(":memory:")
        try:
            cases = [("2024-03-01T00:00:00+02:00", 1709244000.0),
                     ("2024-03-01 12:34:56.789", 1709296496.789),
                     ("2024-03-01", 1709251200.0)]
            for text, want in cases:
                self.assertEqual(parse_time(text), want, text)
        finally:
            con.close()


if __name__ == "__main__":
    unittest.main()
