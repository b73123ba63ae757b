"""Aggregate features and the label history against values worked out by hand
on a tiny shop, with rows exactly on the cut-off, just after it, and on
window boundaries; the same features from PostgreSQL."""

import math
import os
import sqlite3
import tempfile
import unittest

import pg_server
import support
import vaduz
from vaduz.data.features import FeatureSet, Mark, target_marks
from vaduz.data.history import LabelHistory, step
from vaduz.data.label_rows import RECORD_LABEL, Record
from vaduz.errors import InputError
from vaduz.native.query import analyze
from vaduz.sources import SqliteSource, format_time, open_source, parse_time, read_schema, \
    schema_json
from vaduz.tasks.labels import Target

T = parse_time("2024-01-31 00:00:00")
DAY = 86400.0


def at(offset_days):
    return format_time(T + offset_days * DAY)


SCHEMA = [
    "CREATE TABLE customers (id INTEGER PRIMARY KEY, age INTEGER, signup DATETIME)",
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),"
    " amount REAL, at DATETIME)",
    # Items have no time of their own: an item is known when its order is.
    "CREATE TABLE items (id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders(id),"
    " qty INTEGER)",
    # Notes have no time at all: static rows.
    "CREATE TABLE notes (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),"
    " len INTEGER)",
    "CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT)",
]
ROWS = {
    "customers": [(1, 30, at(-400)), (2, 41, at(-10)), (3, None, at(-200))],
    "orders": [
        (1, 1, 5.0, at(-50)),
        (2, 1, 7.0, at(-20)),
        (3, 1, 2.0, at(-10)),             # exactly on the start of the w window: not in it
        (4, 1, 3.0, at(-5)),
        (5, 1, 11.0, at(0)),              # exactly at the cut-off: known
        (7, 1, 9.0, at(0)),               # the same time, a larger key: the last row
        (6, 1, 1000.0, at(1.0 / 86400)),  # one second after: never seen
        (8, 3, 4.0, None),                # no time: unknown, left out
        (9, 3, -1.0, at(-100)),
    ],
    "items": [(1, 5, 2), (2, 6, 100), (3, 1, 1), (4, 1, 4)],
    "notes": [(1, 1, 3), (2, 1, 5)],
    "tags": [(1, "x")],
}
QUERY = "PREDICT COUNT(orders.*) OVER (10 DAYS FOLLOWING) FROM customers"


# Customers shop at stores (rows without a time of their own): a customer's
# store is the one of his latest order or visit known at the cut-off.
PARENT_SCHEMA = [
    "CREATE TABLE customers (id INTEGER PRIMARY KEY, age INTEGER)",
    "CREATE TABLE stores (id INTEGER PRIMARY KEY, size INTEGER)",
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),"
    " store_id INTEGER REFERENCES stores(id), amount REAL, at DATETIME)",
    "CREATE TABLE visits (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),"
    " store_id INTEGER REFERENCES stores(id), at DATETIME)",
]
PARENT_ROWS = {
    "customers": [(1, 30), (2, 41), (3, 50), (4, 20)],
    "stores": [(1, 100), (2, 200)],
    "orders": [
        (1, 1, 1, 5.0, at(-50)),
        (2, 1, 1, 7.0, at(-20)),
        (3, 1, 2, 2.0, at(-10)),
        (4, 1, 2, 3.0, at(-5)),
        (5, 1, 1, 11.0, at(0)),
        (7, 1, 2, 9.0, at(0)),              # the same time as 5, a larger key: the latest
        (6, 1, 1, 1000.0, at(1.0 / 86400)),  # a second after: never seen, never decides
        (8, 3, 1, 4.0, None),                # no time: left out
        (9, 3, 1, -1.0, at(-100)),
    ],
    # Customer 2 never ordered; his visit names store 1.  Customer 3's visit
    # is older than his order, so the order decides.
    "visits": [(1, 2, 1, at(-2)), (2, 3, 2, at(-200))],
}
PARENT_QUERY = "PREDICT COUNT(orders.* WHERE orders.amount > 6) OVER (10 DAYS FOLLOWING) " \
    "FROM customers"


def make_sqlite(path, schema=SCHEMA, data=ROWS):
    con = sqlite3.connect(path)
    for sql in schema:
        con.execute(sql)
    for name, rows in data.items():
        con.executemany("INSERT INTO %s VALUES (%s)" % (name, ",".join("?" * len(rows[0]))),
                        rows)
    con.commit()
    con.close()


def open_db(src, query=QUERY):
    tables = read_schema(src)
    target = Target.compile(analyze(query, schema_json(tables)), tables, src)
    return tables, target


NAN = math.nan
# Customer 1 at T, windows w = (T-10d, T], 4w = (T-40d, T], all time.
EXPECTED_1 = {
    "customers|age": 30, "customers|days_since(signup)": 400,
    "orders|w|count": 3, "orders|w|mean(amount)": 23 / 3, "orders|w|min(amount)": 3,
    "orders|w|max(amount)": 11,
    "orders|4w|count": 5, "orders|4w|mean(amount)": 32 / 5, "orders|4w|min(amount)": 2,
    "orders|4w|max(amount)": 11,
    "orders|all|count": 6, "orders|all|mean(amount)": 37 / 6, "orders|all|min(amount)": 2,
    "orders|all|max(amount)": 11,
    "orders|last(amount)": 9, "orders|days_since_last": 0,
    "orders>items|w|count": 1, "orders>items|w|mean(qty)": 2, "orders>items|w|min(qty)": 2,
    "orders>items|w|max(qty)": 2,
    "orders>items|4w|count": 1, "orders>items|4w|mean(qty)": 2,
    "orders>items|4w|min(qty)": 2, "orders>items|4w|max(qty)": 2,
    "orders>items|all|count": 3, "orders>items|all|mean(qty)": 7 / 3,
    "orders>items|all|min(qty)": 1, "orders>items|all|max(qty)": 4,
    "orders>items|last(qty)": 2, "orders>items|days_since_last": 0,
    "notes|all|count": 2, "notes|all|mean(len)": 4, "notes|all|min(len)": 3,
    "notes|all|max(len)": 5,
}
# Customer 2 has no linked rows; customer 3 one order 100 days back (and one
# without a time).
EXPECTED_2 = {n: (0 if n.endswith("|count") else NAN) for n in EXPECTED_1}
EXPECTED_2.update({"customers|age": 41, "customers|days_since(signup)": 10})
EXPECTED_3 = dict(EXPECTED_2)
EXPECTED_3.update({"customers|age": NAN, "customers|days_since(signup)": 200,
                   "orders|all|count": 1, "orders|all|mean(amount)": -1,
                   "orders|all|min(amount)": -1, "orders|all|max(amount)": -1,
                   "orders|last(amount)": -1, "orders|days_since_last": 100})


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "shop.sqlite")
        make_sqlite(self.path)
        self.src = SqliteSource.open(self.path)
        self.tables, self.target = open_db(self.src)

    def tearDown(self):
        self.src.close()
        self.dir.cleanup()

    def assertRow(self, names, row, expected):
        self.assertEqual(len(names), len(row))
        got = dict(zip(names, row))
        for name, want in expected.items():
            v = got[name]
            if isinstance(want, float) and math.isnan(want):
                self.assertTrue(math.isnan(v), "%s: %r, expected missing" % (name, v))
            else:
                self.assertAlmostEqual(v, want, places=9, msg=name)


class FeatureTest(Fixture):
    def features(self, marks=()):
        return FeatureSet(self.src, self.tables, self.target.entity, 10, "days", marks)

    def test_names_are_fixed_and_complete(self):
        fs = self.features()
        self.assertEqual(fs.names, list(EXPECTED_1))
        self.assertEqual([p.name for p in fs.paths], ["orders", "orders>items", "notes"])

    def test_hand_computed_values(self):
        fs = self.features()
        rows = fs.compute([1, 2, 3], T)
        for row, expected in zip(rows, (EXPECTED_1, EXPECTED_2, EXPECTED_3)):
            self.assertRow(fs.names, row, expected)
        # Keys come back in the order asked, whatever the database's order.
        self.assertEqual(fs.compute([3, 1], T), [rows[2], rows[0]])

    def test_rows_after_the_cut_off_are_never_read(self):
        fs = self.features()
        before = fs.compute([1], T)[0]
        # Moving the cut-off one second on brings in the 1000.0 order and its
        # item (100), and the two rows at T leave the "just now" state.
        after = dict(zip(fs.names, fs.compute([1], T + 1)[0]))
        self.assertEqual(after["orders|w|max(amount)"], 1000.0)
        self.assertEqual(after["orders>items|all|max(qty)"], 100)
        self.assertNotIn(1000.0, before)
        self.assertNotIn(100.0, before)
        # One second before T the two orders at T are not known, and the one
        # at T-10d is inside (T-1-10d, T-1].
        early = dict(zip(fs.names, fs.compute([1], T - 1)[0]))
        self.assertEqual(early["orders|w|count"], 2)
        self.assertEqual(early["orders|last(amount)"], 3)

    def test_marks_count_rows_meeting_a_condition(self):
        mark = Mark("big", "orders", "customer_id",
                    lambda params: (params.append(6.0), "(c.\"amount\" > ?)")[1])
        fs = self.features([mark])
        got = dict(zip(fs.names, fs.compute([1, 2], T)[0]))
        self.assertEqual((got["orders|w|count[big]"], got["orders|w|share[big]"]), (2, 2 / 3))
        self.assertEqual(got["orders|all|count[big]"], 3)
        empty = dict(zip(fs.names, fs.compute([2], T)[0]))
        self.assertEqual(empty["orders|all|count[big]"], 0)
        self.assertTrue(math.isnan(empty["orders|all|share[big]"]))
        self.assertNotIn("orders>items|w|count[big]", fs.names)

    def test_no_linked_table_is_an_input_error(self):
        tags = next(t for t in self.tables if t.name == "tags")
        with self.assertRaisesRegex(InputError, "no table refers to tags"):
            FeatureSet(self.src, self.tables, tags, 10, "days")


class LatestParentTest(unittest.TestCase):
    """Paths through the entity's latest parent: which parent is the latest,
    and what its rows add up to, known at the cut-off."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "stores.sqlite")
        make_sqlite(path, PARENT_SCHEMA, PARENT_ROWS)
        self.src = SqliteSource.open(path)
        self.tables, self.target = open_db(self.src, PARENT_QUERY)
        self.fs = FeatureSet(self.src, self.tables, self.target.entity, 10, "days",
                             target_marks(self.target), latest_parents=True)

    def tearDown(self):
        self.src.close()
        self.dir.cleanup()

    def values(self, as_of, keys=(1, 2, 3, 4)):
        return [{n: v for n, v in zip(self.fs.names, row) if n.startswith("latest(")}
                for row in self.fs.compute(list(keys), as_of)]

    def test_paths_and_names(self):
        self.assertEqual([p.name for p in self.fs.paths if p.via],
                         ["latest(stores)>orders", "latest(stores)>visits"])
        # Without the option nothing changes.
        plain = FeatureSet(self.src, self.tables, self.target.entity, 10, "days",
                           target_marks(self.target))
        self.assertFalse(any(p.via for p in plain.paths))
        self.assertEqual(plain.names, [n for n in self.fs.names if not n.startswith("latest(")])

    def test_the_latest_parent_known_at_the_cut_off_decides(self):
        c1, c2, c3, c4 = self.values(T)
        o = "latest(stores)>orders|"
        # Customer 1: orders 5 and 7 are both at T, 7 has the larger key, so
        # store 2: its orders 3 (T-10d, on the window's start: not in w),
        # 4 and 7.  Order 6 (store 1, a second later) is not known.
        self.assertEqual((c1[o + "w|count"], c1[o + "w|mean(amount)"]), (2, 6.0))
        self.assertEqual((c1[o + "4w|count"], c1[o + "4w|max(amount)"]), (3, 9.0))
        self.assertEqual((c1[o + "w|count[target]"], c1[o + "w|share[target]"]), (1, 0.5))
        self.assertEqual((c1[o + "last(amount)"], c1[o + "days_since_last"]), (9.0, 0.0))
        # Customer 2 never ordered: his visit names store 1, whose known
        # orders are 1, 2, 5 and 9 (8 has no time, 6 is after T).
        # Customer 3: his order at T-100d (store 1) is later than his visit.
        for c in (c2, c3):
            self.assertEqual((c[o + "w|count"], c[o + "w|mean(amount)"]), (1, 11.0))
            self.assertEqual((c[o + "4w|count"], c[o + "4w|mean(amount)"]), (2, 9.0))
            self.assertEqual((c[o + "all|count"], c[o + "all|mean(amount)"],
                              c[o + "all|min(amount)"]), (4, 5.5, -1.0))
            self.assertEqual(c[o + "all|share[target]"], 0.5)   # 7 and 11 of four
        # Customer 4 has no store: counts 0, the rest missing.
        self.assertEqual(c4[o + "all|count"], 0)
        self.assertTrue(math.isnan(c4[o + "all|mean(amount)"]))
        # A second later order 6 is known and names store 1 for customer 1.
        late = self.values(T + 1, (1,))[0]
        self.assertEqual((late[o + "w|count"], late[o + "w|max(amount)"]), (2, 1000.0))
        # Before customer 3's order his visit decides (store 2, no orders yet).
        early = self.values(T - 150 * DAY, (3,))[0]
        self.assertEqual(early[o + "all|count"], 0)
        self.assertEqual(early["latest(stores)>visits|all|count"], 1)

    def test_the_record_keeps_the_parents_target_only(self):
        names = Record(self.target, self.tables, 10, "days", parents=True).names
        self.assertEqual([n for n in names if "latest(" in n],
                         [RECORD_LABEL + "latest(stores)>orders|4w|share[target]"])
        self.assertEqual([n for n in names if "latest(" not in n],
                         Record(self.target, self.tables, 10, "days").names)


@support.pipeline_test
class RecordParentsTest(unittest.TestCase):
    """The record through a predictor: the latest parent's own target is a
    cell of the entity's record row when asked for, and only then."""

    def test_the_record_row_holds_the_parents_share(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "stores.sqlite")
            make_sqlite(path, PARENT_SCHEMA, PARENT_ROWS)
            cells = {}
            for parents in (True, False):
                options = vaduz.Options(context_cells=64, record=True, record_parents=parents)
                with vaduz.Predictor(path, checkpoint=support.checkpoint(),
                                     options=options) as p:
                    q = p._query(PARENT_QUERY)
                    rows = p.label_rows(q, T)
                    gid0 = len(q.embeddings.cols)
                    dd, names = rows.data, q.record.names
                    keys = [int(k) for k in p.data.pk_values[q.entity.index]]
                    cells[parents] = {
                        key: {names[int(dd.cell_col[c]) - gid0].split("|", 1)[0]
                              for c in range(int(dd.cell_ptr[v]), int(dd.cell_ptr[v + 1]))}
                        for key, v in zip(keys, range(rows.first, rows.first + rows.records))}
            parent = RECORD_LABEL + "latest(stores)>orders"
            # Customers 1-3 have a store with orders in the last four windows;
            # customer 4 has none, so the cell is left out, as a mean over no
            # rows is.
            self.assertEqual({k for k, c in cells[True].items() if parent in c}, {1, 2, 3})
            self.assertFalse(any(parent in c for c in cells[False].values()))
            self.assertEqual({k: c - {parent} for k, c in cells[True].items()}, cells[False])


class HistoryTest(Fixture):
    def test_windows_and_boundaries(self):
        h = LabelHistory(self.target, depth=3)
        rows = h.rows([1, 2], T)
        # (T-10d, T]: orders 4, 5 and 7 (5 and 7 exactly at T); order 3 at
        # T-10d belongs to (T-20d, T-10d], order 2 at T-20d to the window
        # before; the order one second after T is in no window.
        self.assertEqual(rows[0], [(T, 3, True), (T - 10 * DAY, 1, True),
                                   (T - 20 * DAY, 1, True)])
        self.assertEqual(rows[1], [(T, 0, False), (T - 10 * DAY, 0, False),
                                   (T - 20 * DAY, 0, False)])
        # One second later the order after T enters the nearest window.
        self.assertEqual(h.rows([1], T + 1)[0][0], (T + 1, 4, True))

    def test_had_rows_ignores_the_target_filter(self):
        tables = self.tables
        q = "PREDICT EXISTS(orders.* WHERE orders.amount > 100) OVER (10 DAYS FOLLOWING) " \
            "FROM customers"
        target = Target.compile(analyze(q, schema_json(tables)), tables, self.src)
        h = LabelHistory(target, depth=1)
        # The 1000.0 order is one second after T: not a label before T.
        self.assertEqual(h.rows([1], T)[0], [(T, 0, True)])
        self.assertEqual(h.rows([1], T + 1)[0], [(T + 1, 1, True)])
        self.assertEqual(h.had_rows([1, 2, 3], T - 1), [True, False, False])

    def test_no_window_ends_after_the_cut_off(self):
        cases = [
            ("OVER (10 DAYS FOLLOWING)", (10, "days")),
            ("OVER (RANGE BETWEEN 5 DAYS FOLLOWING AND 10 DAYS FOLLOWING)", (10, "days")),
            ("OVER (1 MONTH FOLLOWING)", (1, "months")),
        ]
        for frame, want in cases:
            q = "PREDICT COUNT(orders.*) %s FROM customers" % frame
            target = Target.compile(analyze(q, schema_json(self.tables)), self.tables,
                                    self.src)
            self.assertEqual(step(target), want, frame)
            h = LabelHistory(target, depth=4)
            for t in (T, parse_time("2024-03-31")):
                ends = [end for end, _, _ in h.rows([1], t)[0]]
                self.assertTrue(all(e <= t for e in ends), (frame, ends))
                self.assertEqual(ends, sorted(ends, reverse=True))

    def test_unbounded_window_has_no_history(self):
        q = "PREDICT COUNT(orders.*) OVER (RANGE BETWEEN NOW AND UNBOUNDED FOLLOWING) " \
            "FROM customers"
        target = Target.compile(analyze(q, schema_json(self.tables)), self.tables, self.src)
        with self.assertRaisesRegex(InputError, "window that ends"):
            LabelHistory(target)


WHY = pg_server.why_not()


@unittest.skipIf(WHY is not None or os.environ.get("VADUZ_SANITIZED"),
                 WHY or "PostgreSQL tests run in the Release build")
class PostgresFeatureTest(unittest.TestCase):
    def test_same_features_and_history_as_sqlite(self):
        import psycopg

        # The shop, and the stores with paths through each customer's
        # latest store (window functions and a union over two children).
        fixtures = (("shop", SCHEMA, ROWS, QUERY, False, [1, 2, 3]),
                    ("stores", PARENT_SCHEMA, PARENT_ROWS, PARENT_QUERY, True, [1, 2, 3, 4]))
        types = {"INTEGER": "bigint", "REAL": "double precision", "DATETIME": "timestamp",
                 "TEXT": "text"}
        server = pg_server.Server().start()
        try:
            for name, schema, data, query, parents, keys in fixtures:
                with self.subTest(fixture=name):
                    with psycopg.connect(server.uri(), autocommit=True) as con:
                        con.execute("CREATE DATABASE %s" % name)
                    uri = server.uri(name)
                    with psycopg.connect(uri, autocommit=True) as con:
                        for sql in schema:
                            for a, b in types.items():
                                sql = sql.replace(" " + a, " " + b)
                            con.execute(sql)
                        for table, rows in data.items():
                            with con.cursor() as cur:
                                cur.executemany("INSERT INTO %s VALUES (%s)" % (
                                    table, ",".join(["%s"] * len(rows[0]))), rows)
                    with tempfile.TemporaryDirectory() as d:
                        path = os.path.join(d, name + ".sqlite")
                        make_sqlite(path, schema, data)
                        got = [self.features(db, query, parents, keys) for db in (path, uri)]
                    self.assertSame(*got)
        finally:
            server.stop()

    @staticmethod
    def features(db, query, parents, keys):
        src = open_source(db)
        try:
            tables, target = open_db(src, query)
            fs = FeatureSet(src, tables, target.entity, 10, "days", target_marks(target),
                            latest_parents=parents)
            return (fs.names, fs.compute(keys, T) + fs.compute(keys, T + 1),
                    LabelHistory(target, 3).rows(keys, T))
        finally:
            src.close()

    def assertSame(self, a, b):
        (n1, f1, h1), (n2, f2, h2) = a, b
        self.assertEqual(n1, n2)
        self.assertEqual(h1, h2)
        for r1, r2 in zip(f1, f2):
            for name, x, y in zip(n1, r1, r2):
                if math.isnan(x):
                    self.assertTrue(math.isnan(y), name)
                else:
                    self.assertAlmostEqual(x, y, places=9, msg=name)


if __name__ == "__main__":
    unittest.main()
