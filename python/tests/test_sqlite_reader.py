"""SQLite rows read as column arrays give exactly what the sqlite3 driver
gives: every kind of value SQLite's dynamic typing allows, the same nodes,
edges and cells, the same errors on broken files and bad texts."""

import os
import random
import shutil
import sqlite3
import tempfile
import unittest
from contextlib import contextmanager
from unittest import mock

import support
from vaduz.data import rows
from vaduz.errors import InputError
from vaduz.native import arrays, sqlite_reader
from vaduz.sources.schema import read_schema
from vaduz.sources.sqlite import SqliteSource

np = support.np

# Every kind a value can take in SQLite, in columns of every declared type:
# integers at and past 2^53 and at both ends of 64 bits, reals, numeric and
# other texts, empty texts and blobs, a text with a NUL, a blob holding the
# same bytes as a text, and dangling, NULL and text-typed foreign keys.
VALUES = [None, 0, 1, -1, 2 ** 53, 2 ** 53 + 1, -2 ** 53 - 1, 2 ** 63 - 1, -2 ** 63, 0.5, -0.0,
          1e300, 5e-324, 3.0, "", "text", "1.5", " 2 ", "1_000", "nan", "-inf", "1e999",
          "true", "no", "Zürich", "a\x00b", "😀", b"", b"text", b"\x00\xff", "2024-01-01",
          "2024-01-01T10:00:00Z", 1700000000, 1.7e12]

SCHEMA = """
CREATE TABLE parents (id INTEGER PRIMARY KEY, label TEXT);
CREATE TABLE things (id INTEGER PRIMARY KEY, n NUMERIC, r REAL, t TEXT, b BOOLEAN,
                     d DATETIME, x, parent INTEGER REFERENCES parents(id),
                     tag TEXT REFERENCES tags(code));
CREATE TABLE tags (code TEXT PRIMARY KEY, note TEXT);
"""


def make_db(path, values=VALUES, seed=0):
    rnd = random.Random(seed)
    con = sqlite3.connect(path)
    con.executescript(SCHEMA)
    con.executemany("INSERT INTO parents VALUES (?, ?)",
                    [(i, rnd.choice(values)) for i in range(1, 40)])
    con.executemany("INSERT INTO tags VALUES (?, ?)",
                    [("t%d" % i, rnd.choice(values)) for i in range(12)] + [("5", "five")])
    rows_ = []
    for i in range(300):
        vals = [values[(i + k * 7) % len(values)] if rnd.random() < 0.6 else rnd.choice(values)
                for k in range(6)]
        parent = rnd.choice([None, rnd.randrange(1, 60), "3", 2.0, b"\x01"])
        tag = rnd.choice([None, "t%d" % rnd.randrange(15), 5, "5"])
        rows_.append([i * 3 - 200] + vals + [parent, tag])
    con.executemany("INSERT INTO things VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows_)
    con.commit()
    con.close()


@contextmanager
def driver_only():
    """The rows read through the sqlite3 driver alone."""
    old = os.environ.get("VADUZ_SQLITE_LIB")
    os.environ["VADUZ_SQLITE_LIB"] = "off"
    sqlite_reader.reset()
    try:
        yield
    finally:
        if old is None:
            del os.environ["VADUZ_SQLITE_LIB"]
        else:
            os.environ["VADUZ_SQLITE_LIB"] = old
        sqlite_reader.reset()


def load(path):
    src = SqliteSource.open(path)
    try:
        src.snapshot()
        return rows.load_rows(src, read_schema(src), arrays.default())
    finally:
        src.close()


def summary(d):
    out = {f: bytes(np.ascontiguousarray(getattr(d, f)).view(np.uint8)) +
           str(getattr(d, f).dtype).encode() for f in (
               "times", "node_table", "cells", "parents", "edge_src", "edge_dst", "cell_ptr",
               "cell_col", "cell_sem", "cell_val", "cell_txt")}
    out.update(keys=[list(k) for k in d.pk_values], vocab=list(d.vocab.items()), notes=d.notes,
               missing=d.missing_parents, unreadable=d.unreadable, stats=d.col_stats,
               norm=d.col_norm, offsets=d.offsets)
    return out


def outcome(path):
    """What loading gives: the arrays, or the error's class and text."""
    try:
        return ("ok", summary(load(path)))
    except (InputError, sqlite3.Error, MemoryError, UnicodeDecodeError) as e:
        return ("error", type(e).__name__, str(e))


def attempt(read):
    """Rows (each value with its type) or the error's class and text."""
    try:
        return [tuple(map(repr, r)) for r in read()]
    except (sqlite3.Error, UnicodeDecodeError) as e:
        return (type(e).__name__, str(e))


@unittest.skipIf(np is None, "the column reader serves the numpy host")
class ReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not sqlite_reader.available():
            raise unittest.SkipTest("vaduz_sqlite.so is not built (needs libsqlite3-dev)")
        cls.dir = tempfile.mkdtemp(prefix="vaduz-reader-")
        cls.db = os.path.join(cls.dir, "kinds.sqlite")
        make_db(cls.db)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_values_as_the_driver_gives_them(self):
        con = sqlite3.connect(self.db)
        try:
            for sql in ("SELECT * FROM things ORDER BY id", "SELECT * FROM parents",
                        "SELECT t, x, n, t || x, typeof(x), x IS NULL FROM things",
                        "SELECT ?, ?, ?, ?, ?"):
                params = (1, 2 ** 63 - 1, 0.25, "é", None) if "?" in sql else ()
                want = attempt(lambda: con.execute(sql, params).fetchall())
                for size in (1, 7, 65536):
                    with self.subTest(sql=sql, size=size):
                        got = attempt(lambda: [row for part in sqlite_reader.open_reader(
                            con, sql, params).chunks(size) for row in part.rows()])
                        self.assertEqual(got, want)
        finally:
            con.close()

    def test_loading_gives_the_same_arrays(self):
        with driver_only():
            want = outcome(self.db)
        self.assertEqual(want[0], "ok")
        for chunk in (1, 5, 65536):
            with self.subTest(chunk=chunk), mock.patch.object(rows, "CHUNK", chunk):
                self.assertEqual(outcome(self.db), want)

    def test_every_value_kind_in_every_column_kind(self):
        # One value repeated down a whole table, so a chunk holds one kind
        # only (the reader's fast paths), for each kind in turn.
        for i, v in enumerate(VALUES):
            path = os.path.join(self.dir, "one-%d.sqlite" % i)
            make_db(path, values=[v, None] if v is not None else [None], seed=i)
            with self.subTest(value=v):
                native = outcome(path)
                with driver_only():
                    self.assertEqual(outcome(path), native)

    def test_text_that_is_not_utf8_is_the_drivers_error(self):
        path = os.path.join(self.dir, "latin1.sqlite")
        make_db(path)
        con = sqlite3.connect(path)
        # Overlong, surrogate, truncated and plain Latin-1 bytes, cast to TEXT.
        for k, raw in enumerate((b"caf\xe9", b"\xc0\x80", b"\xed\xa0\x80", b"ok\xf0\x9f")):
            con.execute("UPDATE things SET t = CAST(? AS TEXT) WHERE id = ?", (raw, 100 + 3 * k))
        con.commit()
        con.close()
        native = outcome(path)
        self.assertEqual(native[:2], ("error", "OperationalError"))
        self.assertIn("Could not decode to UTF-8 column", native[2])
        with driver_only():
            self.assertEqual(outcome(path), native)

    def test_broken_files_fail_alike(self):
        # Bytes overwritten at random places: whatever SQLite makes of the
        # file (rows, a "malformed" error, garbage values), both readers
        # give the same, and neither crashes.
        with open(self.db, "rb") as f:
            good = f.read()
        rnd = random.Random(7)
        kinds = set()
        for trial in range(60):
            data = bytearray(good)
            for _ in range(rnd.choice((1, 4, 32))):
                at = rnd.randrange(100, len(data))
                data[at:at + rnd.choice((1, 8))] = os.urandom(rnd.choice((1, 8)))
            if trial % 10 == 9:
                data = data[:rnd.randrange(100, len(data))]   # cut short
            path = os.path.join(self.dir, "broken.sqlite")
            with open(path, "wb") as f:
                f.write(bytes(data))
            native = outcome(path)
            kinds.add(native[0])
            with self.subTest(trial=trial), driver_only():
                self.assertEqual(outcome(path), native)
        self.assertIn("error", kinds)

    def test_a_connection_the_caller_holds(self):
        # An in-memory database is reachable only through its connection.
        con = sqlite3.connect(":memory:")
        con.executescript(SCHEMA)
        con.execute("INSERT INTO parents VALUES (1, 'x'), (2, NULL)")
        r = sqlite_reader.open_reader(con, "SELECT * FROM parents ORDER BY id")
        self.assertIsNotNone(r)
        self.assertEqual([row for p in r.chunks(10) for row in p.rows()], [(1, "x"), (2, None)])
        # A caller's connection may convert values its own way (a text
        # factory, converters of declared types): its own driver reads it.
        self.assertIsNone(SqliteSource(con, "(connection)", False).stream_columns(
            "SELECT * FROM parents"))
        own = SqliteSource(con, "(connection)", True)
        self.assertIsNotNone(own.stream_columns("SELECT * FROM parents"))
        con.text_factory = bytes
        self.assertIsNone(own.stream_columns("SELECT * FROM parents"))
        con.close()
        self.assertIsNone(sqlite_reader.open_reader(con, "SELECT 1"))

    def test_reads_stay_in_the_snapshot(self):
        path = os.path.join(self.dir, "wal.sqlite")
        make_db(path)
        w = sqlite3.connect(path)
        w.execute("PRAGMA journal_mode = WAL")
        src = SqliteSource.open(path)
        try:
            src.snapshot()
            before = src.execute("SELECT count(*) FROM things")[0][0]
            w.execute("INSERT INTO things (id) VALUES (100000)")
            w.commit()
            parts = src.stream_columns("SELECT id FROM things")
            self.assertEqual(sum(len(p) for p in parts), before)
        finally:
            src.close()
            w.close()

    def test_errors_of_the_query(self):
        con = sqlite3.connect(self.db)
        try:
            for sql in ("SELECT nope FROM things", "SELECT * FROM nowhere", "SELEC 1"):
                with self.subTest(sql=sql):
                    with self.assertRaises(sqlite3.OperationalError) as want:
                        con.execute(sql).fetchall()
                    with self.assertRaises(sqlite3.OperationalError) as got:
                        list(sqlite_reader.open_reader(con, sql).chunks(10))
                    self.assertEqual(str(got.exception), str(want.exception))
        finally:
            con.close()


if __name__ == "__main__":
    unittest.main()
