"""CSV folders and DataFrames as databases: the types read from the values,
the cache beside the data, and one clear line for each kind of bad input."""

import os
import shutil
import sqlite3
import tempfile
import unittest

from vaduz.errors import InputError
from vaduz.sources.base import SECONDS_SQL, parse_time
from vaduz.sources.csv import load_csv

F1 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "f1")


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    return path


class TypesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaduz-csv-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def load_one(self, text):
        loaded = load_csv([write(self.dir, "t.csv", text)], cache=False)
        con = loaded.connection
        rows = con.execute("SELECT * FROM t ORDER BY rowid").fetchall()
        return loaded.tables[0].types, rows

    def test_column_types(self):
        # (values of one column, declared type, stored values)
        cases = [
            (["1", "-2", "30"], "INTEGER", [1, -2, 30]),
            (["1", "", "3"], "INTEGER", [1, None, 3]),
            (["007", "012"], "TEXT", ["007", "012"]),
            (["0", "10"], "INTEGER", [0, 10]),
            (["1.5", "2", "-0.25"], "REAL", [1.5, 2.0, -0.25]),
            (["1e3", "2.5E-1"], "REAL", [1000.0, 0.25]),
            (["0.1000000000000000055511151231257827"], "REAL", [0.1]),
            (["12345678901234567890"], "REAL", [1.2345678901234567e19]),
            (["true", "False", ""], "BOOLEAN", [1, 0, None]),
            (["yes", "no"], "BOOLEAN", [1, 0]),
            (["2024-01-05", "1999-12-31"], "DATE", ["2024-01-05", "1999-12-31"]),
            (["2024-01-05 10:00:00", "2024-01-06"], "DATETIME",
             ["2024-01-05 10:00:00", "2024-01-06"]),
            (["2024-01-05T10:00Z", "2024-01-06 11:30:00.5+02:00"], "DATETIME",
             ["2024-01-05T10:00Z", "2024-01-06 11:30:00.5+02:00"]),
            (["2024-13-05"], "TEXT", ["2024-13-05"]),         # no 13th month
            (["2024-01-05 25:00:00"], "TEXT", ["2024-01-05 25:00:00"]),
            (["03/29/2009"], "TEXT", ["03/29/2009"]),         # not a shape SQLite reads
            (["1", "x"], "TEXT", ["1", "x"]),
            (["", ""], "TEXT", [None, None]),
            (["nan", "inf"], "TEXT", ["nan", "inf"]),
            (["-", "5"], "TEXT", ["-", "5"]),
        ]
        for values, decl, stored in cases:
            with self.subTest(values=values):
                types, rows = self.load_one("c,n\n" + "".join("%s,%d\n" % (v, i) for i, v in
                                                               enumerate(values)))
                self.assertEqual(types[0], decl)
                self.assertEqual([r[0] for r in rows], stored)

    def test_dates_read_as_the_host_reads_them(self):
        _, rows = self.load_one("d\n2024-01-05 10:00:00\n2024-01-06\n")
        con = sqlite3.connect(":memory:")
        for (text,) in rows:
            v = con.execute("SELECT %s FROM (SELECT ? AS v)" % SECONDS_SQL.format(c="v"),
                            (text,)).fetchone()[0]
            self.assertEqual(v, parse_time(text))

    def test_quoted_fields_blank_lines_and_bom(self):
        types, rows = self.load_one('\ufeffname,n\n"Smith, J.",1\n\n"say ""hi""\nthere",2\n')
        self.assertEqual(types, ["TEXT", "INTEGER"])
        self.assertEqual(rows, [("Smith, J.", 1), ('say "hi"\nthere', 2)])

    def test_f1_folder(self):
        loaded = load_csv(F1, cache=False)
        types = {t.name: t.types for t in loaded.tables}
        self.assertEqual(types["drivers"], ["INTEGER", "DATE", "TEXT"])
        self.assertEqual(types["races"], ["INTEGER", "INTEGER", "INTEGER", "INTEGER", "TEXT",
                                          "DATETIME"])
        self.assertEqual(sorted(types), ["circuits", "constructor_results",
                                         "constructor_standings", "constructors", "drivers",
                                         "qualifying", "races", "results", "standings"])
        n = loaded.connection.execute("SELECT count(*) FROM results").fetchone()[0]
        self.assertEqual(n, 340)


class CacheTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaduz-csv-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        write(self.dir, "a.csv", "a_id,x\n1,2\n")
        write(self.dir, "b.csv", "b_id,a_id\n1,1\n")

    def caches(self):
        return sorted(n for n in os.listdir(self.dir) if n.startswith(".vaduz-"))

    def test_reused_while_unchanged_and_rebuilt_after_an_edit(self):
        first = load_csv(self.dir)
        self.assertFalse(first.reused)
        self.assertEqual(self.caches(), [os.path.basename(first.path)])
        again = load_csv(self.dir)
        self.assertTrue(again.reused)
        self.assertEqual(again.path, first.path)
        self.assertEqual([(t.name, t.rows, t.types) for t in again.tables],
                         [(t.name, t.rows, t.types) for t in first.tables])
        st = os.stat(os.path.join(self.dir, "a.csv"))
        write(self.dir, "a.csv", "a_id,x\n1,2\n2,3\n")
        os.utime(os.path.join(self.dir, "a.csv"), ns=(st.st_atime_ns,
                                                      st.st_mtime_ns + 10 ** 9))
        edited = load_csv(self.dir)
        self.assertFalse(edited.reused)
        self.assertEqual(edited.tables[0].rows, 2)
        self.assertEqual(self.caches(), [os.path.basename(edited.path)])  # the old one is gone
        con = sqlite3.connect(edited.path)
        self.assertEqual(con.execute("SELECT count(*) FROM a").fetchone()[0], 2)
        con.close()

    def test_memory_when_the_folder_cannot_be_written(self):
        if os.geteuid() == 0:
            self.skipTest("root writes into read-only folders")
        os.chmod(self.dir, 0o555)
        self.addCleanup(os.chmod, self.dir, 0o755)
        loaded = load_csv(self.dir)
        self.assertIsNone(loaded.path)
        self.assertIsNotNone(loaded.connection)
        self.assertTrue(loaded.notes)


class BadInputTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaduz-csv-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_bad_input(self):
        # (files written, error line with {d} for the folder); nothing may be left behind
        cases = [
            ({"t.csv": "a,b\n1,2\n3\n"}, "{d}/t.csv line 3: 1 field(s) where the header has 2"),
            ({"t.csv": "a,b\n1,2\n\n3,4,5\n"},
             "{d}/t.csv line 4: 3 field(s) where the header has 2"),
            ({"t.csv": 'a,b\n"x\ny",2\n3,4,5\n'},
             "{d}/t.csv line 4: 3 field(s) where the header has 2"),
            ({"t.csv": "a,A\n1,2\n"},
             "{d}/t.csv: the header names column 'A' twice (columns 1 and 2)"),
            ({"t.csv": "a,,c\n1,2,3\n"}, "{d}/t.csv: column 2 of the header has no name"),
            ({"t.csv": ""}, "{d}/t.csv is empty: a CSV file starts with a header line naming "
                            "its columns"),
            ({"t.csv": b"a,b\n1,caf\xe9\n"},
             "{d}/t.csv is not UTF-8 text: at byte offset 9 (0xe9) invalid continuation byte; "
             "save it as UTF-8"),
            ({"t.csv": 'a,b\n"x"y,2\n'}, "{d}/t.csv line 2: ',' expected after '\"'"),
            ({"Orders.csv": "a\n1\n", "orders.tsv": "a\n1\n"},
             "{d}/Orders.csv and {d}/orders.tsv would both be table orders; rename one of "
             "them"),
            ({"sqlite_x.csv": "a\n1\n"}, "{d}/sqlite_x.csv: table names starting with sqlite_ "
                                         "are reserved by SQLite; rename the file"),
            ({"notes.txt": "a\n"}, "no CSV files (*.csv, *.tsv) in {d}"),
        ]
        for files, message in cases:
            with self.subTest(files=sorted(files)):
                d = tempfile.mkdtemp(dir=self.dir)
                for name, data in files.items():
                    write(d, name, data)
                before = sorted(os.listdir(d))
                with self.assertRaises(InputError) as cm:
                    load_csv(d)
                self.assertEqual(str(cm.exception), message.format(d=d))
                self.assertEqual(sorted(os.listdir(d)), before)

    def test_two_files_of_one_name_in_two_folders(self):
        a, b = (tempfile.mkdtemp(dir=self.dir) for _ in range(2))
        pa, pb = write(a, "t.csv", "x\n1\n"), write(b, "t.csv", "x\n1\n")
        with self.assertRaises(InputError) as cm:
            load_csv([pa, pb])
        self.assertEqual(str(cm.exception), "%s and %s would both be table t; rename one of "
                                            "them" % (pa, pb))


class FramesTest(unittest.TestCase):
    def setUp(self):
        try:
            import pandas
        except ImportError:
            self.skipTest("needs pandas")
        self.pd = pandas

    def test_types_and_missing_values(self):
        from vaduz.sources.frames import load_frames

        pd = self.pd
        con = load_frames({
            "orders": pd.DataFrame({
                "order_id": [1, 2, 3], "amount": [1.5, None, 2.0],
                "ordered_at": ["2024-01-01", "2024-01-02 10:00", None],
                "paid": [True, False, True], "note": ["a", None, "007"],
                "shipped": pd.to_datetime(["2024-01-03", None, "2024-01-04 05:06:07"]),
                "n": pd.array([1, None, 3], dtype="Int64")}),
            "customers": pd.DataFrame({"name": ["a", "b"]},
                                      index=pd.Index([7, 8], name="customer_id"))})
        decl = {r[1]: r[2] for r in con.execute("PRAGMA table_info(orders)")}
        self.assertEqual(decl, {"order_id": "INTEGER", "amount": "REAL", "ordered_at": "DATETIME",
                                "paid": "BOOLEAN", "note": "TEXT", "shipped": "DATETIME",
                                "n": "INTEGER"})
        self.assertEqual(con.execute("SELECT * FROM orders ORDER BY order_id").fetchall(), [
            (1, 1.5, "2024-01-01", 1, "a", "2024-01-03 00:00:00", 1),
            (2, None, "2024-01-02 10:00", 0, None, None, None),
            (3, 2.0, None, 1, "007", "2024-01-04 05:06:07", 3)])
        self.assertEqual(con.execute("SELECT * FROM customers").fetchall(), [(7, "a"), (8, "b")])

    def test_frames_hold_the_same_rows_as_the_csv_folder(self):
        from vaduz.sources.frames import load_frames

        frames = {n[:-4]: self.pd.read_csv(os.path.join(F1, n), keep_default_na=False,
                                           na_values=[""])
                  for n in sorted(os.listdir(F1)) if n.endswith(".csv")}
        a = load_frames(frames)
        b = load_csv(F1, cache=False).connection
        for name in frames:
            q = "SELECT * FROM %s ORDER BY rowid" % name
            self.assertEqual(a.execute(q).fetchall(), b.execute(q).fetchall(), name)

    def test_bad_frames(self):
        from vaduz.sources.frames import load_frames

        pd = self.pd
        cases = [
            ({"t": [1, 2]}, "table t is a list, not a DataFrame"),
            ({"T": pd.DataFrame({"a": [1]}), "t": pd.DataFrame({"a": [1]})},
             "tables T and t would be the same table (names are compared without case)"),
            ({"t": pd.DataFrame([[1, 2]], columns=["a", "A"])},
             "table t names column 'A' twice (columns 1 and 2)"),
        ]
        for frames, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(InputError) as cm:
                    load_frames(frames)
                self.assertEqual(str(cm.exception), message)


if __name__ == "__main__":
    unittest.main()
