"""Memory and load time of the host at scale (run by hand; not a test).

    PYTHONPATH=python python3 python/bench/bench_scale.py --rows 1M 10M
    python3 python/bench/bench_scale.py --rows 1M --host /work/main/python --host python
    python3 python/bench/bench_scale.py --rows 1M --host python --host "python VADUZ_SQLITE_LIB=off"

Each host finds the library of its own source tree (its ../build/vaduz_u.so)
unless VADUZ_LIB is set, so two trees compare their own builds.

Generates a shop database per size inside SQLite itself (customers,
products and about ten orders per customer; every value a function of the
row number, so each size is the same database on every run), then, in a
fresh process per (host, size):

    fetchmany   a bare sqlite3 fetchmany loop over the rows the host reads
    load        vaduz.Predictor(db): schema, rows, nodes, edges and cells
    peak RSS    the process's high-water mark once loaded
    steady RSS  resident memory once loaded (after a garbage collection)
    first       time from the start to the first prediction (--limit 1)
    B/row       peak and steady RSS over the database's rows

Several --host paths are measured interleaved size by size, so the
variants see the same machine.  The load average is printed beside each
figure: the machine may be shared.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"

# SQL only: a recursive counter and arithmetic on the row number.  The
# multipliers are odd and large, so neighbouring rows get unrelated values.
_SCHEMA = """
CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT,
                        age INTEGER, vip BOOLEAN, signup_date DATETIME NOT NULL);
CREATE TABLE products (product_id INTEGER PRIMARY KEY, name TEXT NOT NULL, category TEXT,
                       price REAL);
CREATE TABLE orders (order_id INTEGER PRIMARY KEY,
                     customer_id INTEGER NOT NULL REFERENCES customers(customer_id),
                     product_id INTEGER NOT NULL REFERENCES products(product_id),
                     quantity INTEGER, amount REAL, ordered_at DATETIME NOT NULL);
"""

START = 1672531200   # 2023-01-01
SPAN = 2 * 365 * 86400


def sizes(text):
    mult = {"K": 10 ** 3, "M": 10 ** 6, "G": 10 ** 9}
    t = text.upper()
    return int(float(t[:-1]) * mult[t[-1]]) if t[-1] in mult else int(t)


def generate(path, rows):
    """A shop database of about `rows` rows: 1/11 customers, 2 000
    products (fewer for tiny sizes) and the rest orders."""
    import sqlite3

    products = min(2000, max(rows // 500, 10))
    customers = max(rows // 11, 1)
    orders = rows - customers - products
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    con = sqlite3.connect(tmp)
    con.execute("PRAGMA journal_mode = OFF")
    con.execute("PRAGMA synchronous = OFF")
    con.executescript(_SCHEMA)
    counter = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
    con.execute(counter + "INSERT INTO products SELECT i, 'product ' || (i * 7919 % 600), "
                "'category ' || (i * 31 % 12), round(3 + (i * 2654435761 % 24700) / 100.0, 2) "
                "FROM n", (products,))
    con.execute(counter + "INSERT INTO customers SELECT i, 'name ' || (i * 48271 % 900), "
                "CASE WHEN i % 20 = 0 THEN NULL ELSE 'city ' || (i * 16807 % 40) END, "
                "18 + i * 69621 % 63, (i * 40503 % 100) < 15, "
                "datetime(? + (i * 2654435761 % ?), 'unixepoch') FROM n",
                (customers, START, SPAN - 60 * 86400))
    con.execute(counter + "INSERT INTO orders SELECT i, 1 + (i * 2654435761 % ?), "
                "1 + (i * 40503 % ?), 1 + i * 69621 % 4, "
                "round((1 + i * 69621 % 4) * (3 + (i * 48271 % 24700) / 100.0), 2), "
                "datetime(? + (i * 1103515245 % ?), 'unixepoch') FROM n",
                (orders, customers, products, START, SPAN))
    con.commit()
    con.close()
    os.replace(tmp, path)
    return customers + products + orders


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def rss_now():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def arrays_of(d):
    """{array: bytes} of the loaded rows' long-lived arrays."""
    out = {}
    for name in ("times", "node_table", "cells", "parents", "edge_src", "edge_dst", "cell_ptr",
                 "cell_col", "cell_sem", "cell_val", "cell_txt"):
        # Only what is stored: a host that derives its edges from the
        # parent slots makes them on request, and would be charged for them.
        a = vars(d).get(name)
        if a is not None:
            out[name] = int(getattr(a, "nbytes", 0))
    extra = vars(d).get("extra_edges")
    if extra is not None:
        out["extra_edges"] = sum(int(getattr(a, "nbytes", 0)) for a in extra)
    out["keys"] = sum(int(getattr(getattr(k, "values", k), "nbytes", 0)) for k in d.pk_values)
    return out


def child(db, mode):
    """One measurement in this (fresh) process; prints a JSON line."""
    import gc
    import sqlite3

    out = {"load_avg": loadavg()}
    if mode == "fetchmany":
        con = sqlite3.connect(db)
        t0 = time.perf_counter()
        rows = 0
        for table in ("customers", "products", "orders"):
            cur = con.execute('SELECT * FROM "%s" ORDER BY rowid' % table)
            while True:
                part = cur.fetchmany(10000)
                if not part:
                    break
                rows += len(part)
        out["seconds"] = time.perf_counter() - t0
        out["rows"] = rows
        print(json.dumps(out))
        return
    import vaduz

    t0 = time.perf_counter()
    p = vaduz.Predictor(db)
    out["load"] = time.perf_counter() - t0
    out["peak_load"] = peak_rss()
    gc.collect()
    out["steady"] = rss_now()
    out["arrays"] = arrays_of(p.data)
    if mode == "load-only":
        out["first"] = out["peak_first"] = float("nan")
        print(json.dumps(out))
        return
    p.options.limit = 1
    p.predict(QUERY, "2024-11-30")
    out["first"] = time.perf_counter() - t0
    out["peak_first"] = peak_rss()
    print(json.dumps(out))


def measure(host, db, mode):
    env = dict(os.environ)
    # "PATH NAME=VALUE ...": a host with settings of its own.
    host, *settings = host.split()
    env.update(x.split("=", 1) for x in settings)
    if host:
        env["PYTHONPATH"] = host
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", db, mode],
                       env=env, capture_output=True, text=True)
    if r.returncode != 0:
        return {"error": (r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[-1]}
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", nargs="+", default=["1M", "10M"])
    ap.add_argument("--host", action="append",
                    help="a PYTHONPATH holding the vaduz package, optionally followed by "
                         "NAME=VALUE settings of its environment (repeat to compare)")
    ap.add_argument("--dir", help="where the databases are kept (default: a temporary folder)")
    ap.add_argument("--load-only", action="store_true",
                    help="stop after loading (no prediction: for a size whose first "
                         "prediction would not fit in memory)")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child(*a.child)
        return
    hosts = a.host or [os.environ.get("PYTHONPATH", "")]
    keep = a.dir
    folder = keep or tempfile.mkdtemp(prefix="vaduz-scale-")
    os.makedirs(folder, exist_ok=True)
    print("%-8s %-30s %9s %8s %9s %9s %9s %7s %7s %9s  %s" % (
        "rows", "host", "fetchmany", "load", "load/fm", "peak", "steady", "B/row", "steady",
        "first", "load avg"))
    try:
        for text in a.rows:
            n = sizes(text)
            db = os.path.join(folder, "shop-%s.sqlite" % text)
            if not os.path.exists(db):
                t0 = time.perf_counter()
                generate(db, n)
                print("# generated %s (%d rows, %.0f MB) in %.1f s" % (
                    db, n, os.path.getsize(db) / 1e6, time.perf_counter() - t0), flush=True)
            fm = measure(hosts[0], db, "fetchmany")
            for host in hosts:
                r = measure(host, db, "load-only" if a.load_only else "load")
                if "error" in r:
                    print("%-8s %-30s %s" % (text, host[-30:], r["error"]), flush=True)
                    continue
                print("%-8s %-30s %8.2fs %7.1fs %8.1fx %8.0fM %8.0fM %7.0f %7.0f %8.1fs  %s"
                      % (text, host[-30:], fm["seconds"], r["load"], r["load"] / fm["seconds"],
                         r["peak_load"] / 1e6, r["steady"] / 1e6, r["peak_load"] / n,
                         r["steady"] / n, r["first"], r["load_avg"]), flush=True)
                print("#   peak to the first prediction %.0f MB (%.0f B/row)"
                      % (r["peak_first"] / 1e6, r["peak_first"] / n), flush=True)
                print("#   B/row: " + ", ".join("%s %.1f" % (k, v / n)
                                                 for k, v in r.get("arrays", {}).items()),
                      flush=True)
    finally:
        if not keep:
            import shutil

            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
