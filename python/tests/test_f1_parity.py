"""The F1 slice three ways: the CSV folder as it is, the tables as pandas'
to_sql(index=False) writes them (no keys, dates as TEXT), and a SQLite copy
with declared keys, links and types.  With nothing but the database (the
first two) the host must find the same schema the third declares, and so
build the same graph and predict the same values, bit for bit."""

import csv
import os
import shutil
import sqlite3
import tempfile
import unittest

import support
import vaduz
from vaduz.predictor import Options

F1 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "f1")
QUERY = "PREDICT COUNT(results.*) OVER (30 DAYS FOLLOWING) > 0 FROM drivers"
AS_OF = "2009-07-01"

# table: (key, [(column, declared type, parent table or None)])
DECLARED = {
    "circuits": ("circuitId", [("name", "TEXT"), ("location", "TEXT"), ("country", "TEXT"),
                               ("lat", "REAL"), ("lng", "REAL"), ("alt", "REAL")]),
    "constructors": ("constructorId", [("name", "TEXT"), ("nationality", "TEXT")]),
    "drivers": ("driverId", [("dob", "DATE"), ("nationality", "TEXT")]),
    "races": ("raceId", [("year", "INTEGER"), ("round", "INTEGER"), ("circuitId", "circuits"),
                         ("name", "TEXT"), ("date", "DATETIME")]),
}


def declared_copy(path):
    """The slice with every key, link and type declared."""
    con = sqlite3.connect(path)
    for name in sorted(n[:-4] for n in os.listdir(F1) if n.endswith(".csv")):
        with open(os.path.join(F1, name + ".csv"), newline="") as f:
            rows = list(csv.reader(f))
        header, body = rows[0], rows[1:]
        defs, convs = [], []
        for i, col in enumerate(header):
            values = [r[i] for r in body if r[i] != ""]
            parent = next((t for t, (k, _) in DECLARED.items() if k == col and i > 0), None)
            if i == 0:
                defs.append('"%s" INTEGER PRIMARY KEY' % col)
                convs.append(int)
            elif parent is not None:
                defs.append('"%s" INTEGER REFERENCES %s("%s")' % (col, parent, col))
                convs.append(int)
            elif col in ("date", "dob"):
                defs.append('"%s" %s' % (col, "DATE" if col == "dob" else "DATETIME"))
                convs.append(str)
            elif all(v.lstrip("-").isdigit() for v in values):
                defs.append('"%s" INTEGER' % col)
                convs.append(int)
            else:
                try:
                    [float(v) for v in values]
                    defs.append('"%s" REAL' % col)
                    convs.append(float)
                except ValueError:
                    defs.append('"%s" TEXT' % col)
                    convs.append(str)
        con.execute('CREATE TABLE "%s" (%s)' % (name, ", ".join(defs)))
        con.executemany('INSERT INTO "%s" VALUES (%s)' % (name, ", ".join("?" * len(header))),
                        [[None if v == "" else c(v) for v, c in zip(r, convs)] for r in body])
    con.commit()
    con.close()


def to_sql_copy(path):
    import pandas as pd

    con = sqlite3.connect(path)
    for n in sorted(os.listdir(F1)):
        if n.endswith(".csv"):
            df = pd.read_csv(os.path.join(F1, n), keep_default_na=False, na_values=[""])
            df.to_sql(n[:-4], con, index=False)
    con.close()


def graph(p):
    d = p.data
    return {"tables": [(t.name, t.pk, t.time_col, sorted(t.fks),
                        [(c.name, c.vtype, c.encoded) for c in t.columns]) for t in p.tables],
            "offsets": list(d.offsets), "keys": [list(k) for k in d.pk_values],
            "edges": sorted(zip(support.tolist(d.edge_src), support.tolist(d.edge_dst))),
            "times": [repr(x) for x in support.tolist(d.times)],
            "cells": [support.tolist(a) for a in (d.cell_ptr, d.cell_col, d.cell_txt)],
            "values": [repr(x) for x in support.tolist(d.cell_val)],  # NaN == NaN as text
            "vocab": sorted(d.vocab.items(), key=lambda kv: kv[1])}


@support.pipeline_test
class F1ParityTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaduz-f1-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.folder = os.path.join(self.dir, "f1")  # the cache is written beside the data
        shutil.copytree(F1, self.folder)

    def run_on(self, db, **kw):
        with vaduz.Predictor(db, checkpoint=support.checkpoint(), options=Options(threads=1),
                             **kw) as p:
            r = p.predict(QUERY, AS_OF)
            return graph(p), list(r.keys), [repr(float(v)) for v in r.values]

    def test_same_graph_and_predictions(self):
        declared = os.path.join(self.dir, "declared.sqlite")
        declared_copy(declared)
        want = self.run_on(declared, no_time_columns=["drivers"], time_columns=[
            "%s.date" % t for t in ("races", "results", "standings", "constructor_results",
                                    "constructor_standings", "qualifying")])
        dbs = {"CSV folder": self.folder,
               "CSV files": [os.path.join(self.folder, n) for n in sorted(os.listdir(F1))
                             if n.endswith(".csv")]}
        try:
            import pandas  # noqa: F401
        except ImportError:
            pass
        else:
            dbs["to_sql"] = os.path.join(self.dir, "to_sql.sqlite")
            to_sql_copy(dbs["to_sql"])
        for what, db in dbs.items():
            with self.subTest(what):
                got = self.run_on(db)
                self.assertEqual(len(got[0]["edges"]), len(want[0]["edges"]))
                self.assertEqual(got[0]["tables"], want[0]["tables"])
                self.assertEqual(got, want)
        self.assertEqual(len(want[1]), 25)


if __name__ == "__main__":
    unittest.main()
