"""PostgreSQL as a source, against a private server: the same data gives the
same cells, labels and predictions as SQLite, bit for bit."""

import io
import os
import sqlite3
import tempfile
import unittest

import pg_server
import support
import vaduz
from vaduz import cli, demo

WHY = pg_server.why_not()
SERVER = None

ODD = 'we"ird; name'
QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
PG_TYPES = {"INTEGER": "bigint", "TEXT": "text", "REAL": "double precision",
            "BOOLEAN": "boolean", "DATETIME": "timestamp"}


def q(name):
    return '"' + name.replace('"', '""') + '"'


def setUpModule():
    global SERVER
    if WHY is None and not os.environ.get("VADUZ_SANITIZED"):
        SERVER = pg_server.Server().start()


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()


def copy_to_postgres(sqlite_path, uri):
    """The shop database with one more oddly named table, in both."""
    import psycopg

    src = sqlite3.connect(sqlite_path)
    src.execute("CREATE TABLE %s (%s INTEGER PRIMARY KEY, %s INTEGER REFERENCES "
                "customers(customer_id), note TEXT)" % (q(ODD), q("key; DROP"), q("a b")))
    src.executemany("INSERT INTO %s VALUES (?, ?, ?)" % q(ODD),
                    [(i, i % 5 + 1, "n%d" % i) for i in range(1, 9)])
    src.commit()
    with psycopg.connect(uri, autocommit=True) as dst:
        for (name,) in src.execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                   "ORDER BY rowid").fetchall():
            cols = src.execute("PRAGMA table_info(%s)" % q(name)).fetchall()
            fks = {r[3]: (r[2], r[4]) for r in
                   src.execute("PRAGMA foreign_key_list(%s)" % q(name))}
            defs = []
            for _, col, decl, notnull, _, pk in cols:
                d = "%s %s" % (q(col), PG_TYPES[decl.split()[0].upper()])
                if pk:
                    d += " PRIMARY KEY"
                if col in fks:
                    d += " REFERENCES %s(%s)" % (q(fks[col][0]), q(fks[col][1]))
                defs.append(d)
            dst.execute("CREATE TABLE %s (%s)" % (q(name), ", ".join(defs)))
            rows = src.execute("SELECT * FROM %s" % q(name)).fetchall()
            bools = [i for i, c in enumerate(cols) if c[2].upper() == "BOOLEAN"]
            rows = [tuple(bool(v) if i in bools and v is not None else v
                          for i, v in enumerate(r)) for r in rows]
            with dst.cursor() as cur:
                cur.executemany("INSERT INTO %s VALUES (%s)" % (
                    q(name), ", ".join(["%s"] * len(cols))), rows)
    src.close()


@support.pipeline_test
@unittest.skipIf(WHY is not None, WHY or "")
class PostgresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import psycopg

        cls.dir = tempfile.TemporaryDirectory()
        cls.sqlite = os.path.join(cls.dir.name, "shop.sqlite")
        demo.make_default_db(cls.sqlite, customers=12, products=5, seed=3)
        with psycopg.connect(SERVER.uri(), autocommit=True) as con:
            con.execute("CREATE DATABASE shop")
        cls.uri = SERVER.uri("shop")
        copy_to_postgres(cls.sqlite, cls.uri)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def predictor(self, db):
        return vaduz.Predictor(db, checkpoint=support.checkpoint(),
                               options=vaduz.Options(context_cells=16, batch_size=5))

    def test_same_cells_labels_and_predictions_as_sqlite(self):
        with self.predictor(self.sqlite) as a, self.predictor(self.uri) as b:
            self.assertEqual(a.schema, b.schema)
            for name in ("times", "cells", "parents", "edge_src", "edge_dst", "cell_ptr",
                         "cell_col", "cell_sem", "cell_txt", "cell_val"):
                self.assertEqual(bytes(memoryview(getattr(a.data, name)).cast("B")),
                                 bytes(memoryview(getattr(b.data, name)).cast("B")), name)
            self.assertEqual(a.data.pk_values, b.data.pk_values)
            for query in (QUERY, "PREDICT SUM(orders.amount WHERE orders.quantity >= 2) "
                                 "OVER (60 DAYS FOLLOWING) FROM customers",
                          # products through the customers' orders: a chain of links
                          "PREDICT FIRST(products.category) OVER (60 DAYS FOLLOWING) "
                          "FROM customers"):
                with self.subTest(query):
                    self.assertEqual([list(x) for x in a.labels(query, "2024-06-30")],
                                     [list(x) for x in b.labels(query, "2024-06-30")])
                    pa, pb = a.predict(query, "2024-06-30"), b.predict(query, "2024-06-30")
                    self.assertEqual(list(pa.keys), list(pb.keys))
                    self.assertEqual(list(pa.values), list(pb.values))
        # The odd table came through as a table with its links, and nothing was written.
        self.assertIn(ODD, [t["name"] for t in b.schema["tables"]])

    def test_commands_read_postgresql(self):
        out, err = io.StringIO(), io.StringIO()
        rc = cli.main(["evaluate", "--db", self.uri, "--query", QUERY, "--as-of", "2024-06-30",
                       "--checkpoint", support.checkpoint(), "--context-cells", "16"], out, err)
        self.assertEqual(rc, 0, err.getvalue())
        self.assertIn("auroc: ", out.getvalue())
        self.assertNotIn(SERVER.password, out.getvalue() + err.getvalue())

    def test_connection_errors_name_the_server_and_hide_the_password(self):
        closed = pg_server._free_port()
        cases = [
            (SERVER.uri("shop", password="not-the-secret-42"),
             "cannot connect to PostgreSQL at 127.0.0.1:%d (database shop, user vaduz): "
             % SERVER.port, "password authentication failed"),
            ("postgresql://vaduz:hunter2secret@127.0.0.1:%d/shop" % closed,
             "cannot connect to PostgreSQL at 127.0.0.1:%d (database shop, user vaduz): "
             % closed, ""),
            (SERVER.uri("nosuchdb"),
             "cannot connect to PostgreSQL at 127.0.0.1:%d (database nosuchdb, user vaduz): "
             % SERVER.port, "does not exist"),
        ]
        for uri, start, detail in cases:
            with self.subTest(start):
                out, err = io.StringIO(), io.StringIO()
                rc = cli.main(["predict", "--db", uri, "--query", QUERY,
                               "--checkpoint", support.checkpoint()], out, err)
                line = err.getvalue().strip()
                self.assertEqual(rc, 1)
                self.assertTrue(line.startswith("vaduz predict: error: " + start), line)
                self.assertIn(detail, line)
                self.assertEqual(len(line.splitlines()), 1)
                for secret in ("not-the-secret-42", "hunter2secret", SERVER.password):
                    self.assertNotIn(secret, line)

    def test_a_writer_commits_beside_the_snapshot(self):
        import psycopg

        from test_consistency import Interrupting, move_rows, snapshot_of
        from vaduz.sources.postgres import PostgresSource

        path = os.path.join(self.dir.name, "moved.sqlite")
        demo.make_default_db(path, customers=10, products=4, seed=5)
        with psycopg.connect(SERVER.uri(), autocommit=True) as con:
            con.execute("CREATE DATABASE moved")
        uri = SERVER.uri("moved")
        copy_to_postgres(path, uri)
        with self.predictor(uri) as p:
            before = snapshot_of(p)
        with psycopg.connect(uri, autocommit=True) as writer:
            def write():
                with writer.transaction():
                    move_rows(lambda sql, params=(): list(
                        writer.execute(sql.replace("?", "%s"), params)) if
                        sql.startswith("SELECT") else writer.execute(sql.replace("?", "%s"),
                                                                     params))

            src = Interrupting(PostgresSource.connect(uri), write)
            with self.predictor(src) as p:
                seen = snapshot_of(p)
        self.assertEqual(src.result, "written")
        self.assertEqual(seen, before)
        with self.predictor(uri) as p:
            self.assertNotEqual(snapshot_of(p), before)

    def test_a_query_naming_a_missing_table(self):
        out, err = io.StringIO(), io.StringIO()
        rc = cli.main(["predict", "--db", self.uri, "--query",
                       "PREDICT COUNT(visits.*) OVER (7 DAYS FOLLOWING) > 0 FROM customers",
                       "--checkpoint", support.checkpoint()], out, err)
        self.assertEqual(rc, 1)
        self.assertEqual(err.getvalue().strip(), "vaduz predict: error: the query does not fit "
                         "the database: invalid: unknown table 'visits'")


if __name__ == "__main__":
    unittest.main()
