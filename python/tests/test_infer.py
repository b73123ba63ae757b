"""Keys, links and times found from names and checked against the data, on
a handful of tiny tables; and the schema file, written and read back."""

import json
import os
import shutil
import sqlite3
import tempfile
import unittest

from vaduz.errors import InputError
from vaduz.sources import SqliteSource
from vaduz.sources.csv import load_csv
from vaduz.sources.infer import (infer_schema, read_schema_file, report_lines, schema_document,
                                 time_rank, write_schema_file)

F1 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "f1")


def source(sql):
    con = sqlite3.connect(":memory:")
    con.executescript(sql)
    return SqliteSource(con, "(test)", True)


def links(plan):
    return sorted("%s.%s -> %s.%s" % (x.table, x.column, x.parent, x.parent_column)
                  for x in plan.links)


class KeysTest(unittest.TestCase):
    def test_keys(self):
        # (table SQL, expected key or the start of why it is left out)
        cases = [
            ("CREATE TABLE t (x TEXT, id INTEGER); INSERT INTO t VALUES ('a', 1), ('b', 2);",
             "id"),
            ("CREATE TABLE t (x TEXT, T_Id INTEGER); INSERT INTO t VALUES ('a', 1);", "T_Id"),
            ("CREATE TABLE categories (name TEXT, categoryId INTEGER);"
             "INSERT INTO categories VALUES ('a', 1);", "categoryId"),
            ("CREATE TABLE standings (driverStandingsId INTEGER, driverId INTEGER);"
             "INSERT INTO standings VALUES (1, 5), (2, 5);", "driverStandingsId"),
            ("CREATE TABLE t (id INTEGER, tid INTEGER); INSERT INTO t VALUES (1, 1), (1, 2);",
             "tid"),  # id repeats: the next candidate
            ("CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1), (NULL);",
             "!table t has no primary key, and no column can be one (id not a key: 1 row(s) "
             "have no id)"),
            ("CREATE TABLE t (code TEXT, n INTEGER); INSERT INTO t VALUES ('a', 1);",
             "!table t has no primary key: every row needs one"),
            ("CREATE TABLE t (tid INTEGER PRIMARY KEY, id INTEGER); INSERT INTO t VALUES (1, 1);",
             "tid"),  # declared wins
        ]
        for sql, expected in cases:
            with self.subTest(sql=sql):
                plan = infer_schema(source(sql))
                t = plan.tables[0]
                if expected.startswith("!"):
                    self.assertIsNone(t.key)
                    self.assertTrue(t.left_out.startswith(expected[1:]), t.left_out)
                else:
                    self.assertEqual(t.key, expected)

    def test_no_infer_leaves_tables_without_keys_out(self):
        plan = infer_schema(source("CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1);"),
                            infer=False)
        self.assertIsNone(plan.tables[0].key)


LINKED = """
CREATE TABLE customers (customer_id INTEGER, name TEXT);
INSERT INTO customers VALUES (1, 'a'), (2, 'b');
CREATE TABLE shops (shop_id INTEGER, customer_id INTEGER);
INSERT INTO shops VALUES (1, 1), (2, 2);
CREATE TABLE orders (order_id INTEGER, customer_id INTEGER, shop_id INTEGER,
                     product_id INTEGER, placed TEXT);
INSERT INTO orders VALUES (1, 1, 2, 7, '2024-01-01'), (2, 2, NULL, 8, '2024-01-02');
CREATE TABLE products (product_id INTEGER, name TEXT);
INSERT INTO products VALUES (7, 'x');
"""


class LinksTest(unittest.TestCase):
    def test_name_and_values_must_both_match(self):
        plan = infer_schema(source(LINKED))
        self.assertEqual(links(plan), ["orders.customer_id -> customers.customer_id",
                                       "orders.shop_id -> shops.shop_id",
                                       "shops.customer_id -> customers.customer_id"])
        notes = "\n".join(plan.notes)
        # product 8 is not a product: a name match whose values do not match
        self.assertIn("orders.product_id is named like a link to products.product_id, but 1 "
                      "of its 2 value(s) are not keys of products (e.g. 8): not a link", notes)

    def test_an_ambiguous_link_is_reported_and_skipped(self):
        plan = infer_schema(source("""
            CREATE TABLE person (person_id INTEGER); INSERT INTO person VALUES (1), (2);
            CREATE TABLE persons (person_id INTEGER); INSERT INTO persons VALUES (1), (2);
            CREATE TABLE visits (visit_id INTEGER, person_id INTEGER);
            INSERT INTO visits VALUES (1, 1), (2, 2);"""))
        self.assertEqual(links(plan), [])
        self.assertIn("visits.person_id could link to person.person_id or persons.person_id: "
                      "skipped (state it with --link visits.person_id=TABLE.COLUMN)", plan.notes)
        plan = infer_schema(source("""
            CREATE TABLE person (person_id INTEGER); INSERT INTO person VALUES (1), (2);
            CREATE TABLE persons (person_id INTEGER); INSERT INTO persons VALUES (1), (2);
            CREATE TABLE visits (visit_id INTEGER, person_id INTEGER);
            INSERT INTO visits VALUES (1, 1), (2, 2);"""),
            links=["visits.person_id=persons.person_id"])
        self.assertEqual(links(plan), ["visits.person_id -> persons.person_id"])

    def test_declared_foreign_keys_win(self):
        plan = infer_schema(source("""
            CREATE TABLE a (a_id INTEGER PRIMARY KEY); INSERT INTO a VALUES (1);
            CREATE TABLE b (b_id INTEGER PRIMARY KEY); INSERT INTO b VALUES (1);
            CREATE TABLE c (c_id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES b(b_id));
            INSERT INTO c VALUES (1, 1);"""))
        self.assertEqual(links(plan), ["c.a_id -> b.b_id"])
        self.assertEqual(plan.links[0].how, "declared")

    def test_stated_links_are_checked(self):
        src = source(LINKED)
        cases = [
            ("orders.product_id=products.product_id",
             "--link orders.product_id=products.product_id: 1 of 2 value(s) of "
             "orders.product_id are not in products.product_id (e.g. 8)"),
            ("orders.nope=products", "--link orders.nope=products: orders.nope: no such "
                                     "column"),
            ("orders.product_id=nope.x", "--link orders.product_id=nope.x: no table nope"),
            ("orders.product_id", "--link expects CHILD.COLUMN=PARENT.COLUMN, got "
                                  "'orders.product_id'"),
        ]
        for item, message in cases:
            with self.subTest(item=item):
                with self.assertRaises(InputError) as cm:
                    infer_schema(src, links=[item])
                self.assertEqual(str(cm.exception), message)
        # a unique non-key parent column may be named
        plan = infer_schema(src, links=["orders.customer_id=shops.customer_id"])
        self.assertIn("orders.customer_id -> shops.customer_id", links(plan))


class TimesTest(unittest.TestCase):
    def test_rank_of_names(self):
        cases = [("orders", "order_date", 0), ("Invoice", "InvoiceDate", 0),
                 ("races", "date", 0), ("orders", "ordered_at", 1), ("x", "HireDate", 1),
                 ("x", "shipped_on", 1), ("x", "signup", 2), ("x", "last_update", None),
                 ("x", "updated_at", None), ("x", "LastModified", None), ("x", "dob", None),
                 ("x", "BirthDate", None), ("x", "date_of_birth", None),
                 ("x", "signup_date", 1), ("x", "lastupdate", None)]
        for table, column, rank in cases:
            with self.subTest(column=column):
                self.assertEqual(time_rank(table, column)[0], rank)

    def test_text_dates_and_the_choice_of_time(self):
        plan = infer_schema(source("""
            CREATE TABLE people (person_id INTEGER, dob TEXT, last_update TEXT, joined TEXT);
            INSERT INTO people VALUES (1, '1980-01-01', '2030-01-01', '2020-01-01');
            CREATE TABLE visits (visit_id INTEGER, person_id INTEGER, last_update TEXT,
                                 visit_date TEXT, note TEXT, code TEXT);
            INSERT INTO visits VALUES (1, 1, '2030-01-01', '2024-01-01 10:00', '2024-01-01 x',
                                       '12');"""))
        people, visits = plan.table("people"), plan.table("visits")
        self.assertEqual(people.time_column, "joined")
        self.assertEqual(visits.time_column, "visit_date")
        self.assertEqual([c[2] for c in visits.columns],
                         ["number", "number", "datetime", "datetime", "text", "text"])
        self.assertEqual(people.kind("dob"), "datetime")
        self.assertEqual(infer_schema(source("CREATE TABLE t (id INTEGER, d TEXT);"
                                             "INSERT INTO t VALUES (1, '2024-01-01');"),
                                      time_columns=["t.d"], no_time=["t"]).tables[0].time_column,
                         None)

    def test_a_creation_date_after_everything_that_refers_to_it_is_not_the_time(self):
        sql = """
            CREATE TABLE customer (customer_id INTEGER, create_date TEXT);
            INSERT INTO customer VALUES (1, '2006-02-14'), (2, '2006-02-14');
            CREATE TABLE rental (rental_id INTEGER, customer_id INTEGER, rental_date TEXT);
            INSERT INTO rental VALUES (1, 1, '2005-05-01'), (2, 2, '2005-06-01'),
                                      (3, 1, '2005-07-01');"""
        plan = infer_schema(source(sql))
        self.assertIsNone(plan.table("customer").time_column)
        self.assertEqual(plan.table("rental").time_column, "rental_date")
        self.assertIn("customer.create_date is not taken as the row time: 2 of 2 customer rows "
                      "are dated after all of their rental rows, so it records when the row "
                      "was entered", plan.notes)
        plan = infer_schema(source(sql.replace("2006-02-14", "2005-01-01")))
        self.assertEqual(plan.table("customer").time_column, "create_date")

    def test_times_through_links(self):
        plan = infer_schema(source("""
            CREATE TABLE invoice (invoice_id INTEGER, customer_id INTEGER, invoice_date TEXT);
            INSERT INTO invoice VALUES (1, 1, '2024-01-01');
            CREATE TABLE customer (customer_id INTEGER, rep_id INTEGER);
            INSERT INTO customer VALUES (1, 1);
            CREATE TABLE invoice_line (invoice_line_id INTEGER, invoice_id INTEGER,
                                       track_id INTEGER);
            INSERT INTO invoice_line VALUES (1, 1, 1);
            CREATE TABLE track (track_id INTEGER); INSERT INTO track VALUES (1);"""))
        line = plan.table("invoice_line")
        self.assertEqual((line.time_column, line.time_via), (None, "invoice_id"))
        self.assertEqual(plan.table("customer").time_via, None)  # invoices refer to customers
        self.assertIn("  time:   invoice.invoice_date's time through invoice_id (its rows belong "
                      "to invoice (through invoice_id), whose time they take)",
                      report_lines(plan))


class F1Test(unittest.TestCase):
    def test_f1_folder(self):
        loaded = load_csv(F1, cache=False)
        plan = infer_schema(SqliteSource(loaded.connection, F1, True))
        self.assertEqual(links(plan), sorted("%s -> %s" % x for x in [
            ("constructor_results.raceId", "races.raceId"),
            ("constructor_results.constructorId", "constructors.constructorId"),
            ("constructor_standings.raceId", "races.raceId"),
            ("constructor_standings.constructorId", "constructors.constructorId"),
            ("qualifying.raceId", "races.raceId"), ("qualifying.driverId", "drivers.driverId"),
            ("qualifying.constructorId", "constructors.constructorId"),
            ("races.circuitId", "circuits.circuitId"), ("results.raceId", "races.raceId"),
            ("results.driverId", "drivers.driverId"),
            ("results.constructorId", "constructors.constructorId"),
            ("standings.raceId", "races.raceId"), ("standings.driverId", "drivers.driverId")]))
        keys = {t.name: t.key for t in plan.tables}
        self.assertEqual(keys["standings"], "driverStandingsId")
        self.assertEqual(keys["qualifying"], "qualifyId")
        self.assertEqual(keys["results"], "resultId")
        times = {t.name: t.time_column for t in plan.tables}
        self.assertEqual(times, {"circuits": None, "constructors": None, "drivers": None,
                                 "constructor_results": "date", "constructor_standings": "date",
                                 "qualifying": "date", "races": "date", "results": "date",
                                 "standings": "date"})


class SchemaFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaduz-schema-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_round_trip_and_the_file_wins(self):
        src = SqliteSource(load_csv(F1, cache=False).connection, F1, True)
        plan = infer_schema(src)
        path = os.path.join(self.dir, "f1.json")
        write_schema_file(plan, path)
        self.assertEqual(os.listdir(self.dir), ["f1.json"])
        again = infer_schema(src, schema=read_schema_file(path), infer=False)
        self.assertEqual(schema_document(again), schema_document(plan))
        # edits win over what inference would find
        with open(path) as f:
            doc = json.load(f)
        doc["links"] = [x for x in doc["links"] if x["from"] != "results.driverId"]
        doc["tables"]["drivers"]["time_column"] = "dob"
        doc["tables"]["results"]["drop"] = ["milliseconds"]
        doc["tables"]["races"]["columns"]["year"] = "text"
        with open(path, "w") as f:
            json.dump(doc, f)
        edited = infer_schema(src, schema=read_schema_file(path))
        self.assertNotIn("results.driverId -> drivers.driverId", links(edited))
        self.assertEqual(edited.table("drivers").time_column, "dob")
        self.assertFalse(edited.table("results").has("milliseconds"))
        self.assertEqual(edited.table("races").kind("year"), "text")

    def test_bad_schema_files(self):
        src = SqliteSource(load_csv(F1, cache=False).connection, F1, True)
        cases = [
            ("{", "is not JSON: Expecting property name enclosed in double quotes: line 1 "
                  "column 2 (char 1)"),
            ('{"tables": {}}', ': not a schema file (it should start with "format": '
                               "'vaduz schema 1')"),
            ('{"format": "vaduz schema 1", "tables": {"races": {"keys": "x"}}}',
             ": table races: unknown setting 'keys'"),
            ('{"format": "vaduz schema 1", "links": [{"from": "results.driverId"}]}',
             ': links should be a list of {"from": "CHILD.COLUMN", "to": "PARENT.COLUMN"}'),
        ]
        path = os.path.join(self.dir, "s.json")
        for text, message in cases:
            with self.subTest(text=text):
                with open(path, "w") as f:
                    f.write(text)
                with self.assertRaises(InputError) as cm:
                    read_schema_file(path)
                self.assertEqual(str(cm.exception), "schema file %s%s%s" % (
                    path, " " if message.startswith("is") else "", message))
        with open(path, "w") as f:
            f.write('{"format": "vaduz schema 1", "tables": {"races": {"key": "nope"}}}')
        with self.assertRaises(InputError) as cm:
            infer_schema(src, schema=read_schema_file(path))
        self.assertEqual(str(cm.exception), "schema file key races.nope: no such column")


if __name__ == "__main__":
    unittest.main()


class TextKeyOrderTest(unittest.TestCase):
    """Text keys that all hold whole numbers are numbered in the numbers'
    order; any other text key keeps the text's order."""

    def test_order_of_rows(self):
        from vaduz.data.rows import load_rows
        from vaduz.native.arrays import default
        from vaduz.sources.schema import read_schema

        cases = [
            (["10", "2", "1"], ["1", "2", "10"]),
            (["10", "2", "1", "x"], ["1", "10", "2", "x"]),
            (["10", "7", "007"], ["007", "7", "10"]),
            (["-1", "2"], ["-1", "2"]),
        ]
        for keys, want in cases:
            with self.subTest(keys=keys):
                con = sqlite3.connect(":memory:")
                con.executescript("CREATE TABLE items (code TEXT PRIMARY KEY, n REAL);"
                                  "CREATE TABLE sales (id INTEGER PRIMARY KEY, "
                                  "code TEXT REFERENCES items(code), amount REAL);")
                con.executemany("INSERT INTO items VALUES (?, ?)",
                                [(k, float(i)) for i, k in enumerate(keys)])
                con.executemany("INSERT INTO sales VALUES (?, ?, 1.0)",
                                [(i, k) for i, k in enumerate(keys)])
                src = SqliteSource(con, "mem", True)
                tables = read_schema(src)
                d = load_rows(src, tables, default())
                items = next(t for t in tables if t.name == "items")
                self.assertEqual(list(d.pk_values[items.index]), want)
                # Each sale still links to its own item.
                sales = next(t for t in tables if t.name == "sales")
                self.assertEqual(d.n_nodes, 2 * len(keys))
                self.assertGreater(len(d.edge_src), 0, sales.name)
                src.close()
