"""Loading speed of CSV folders into the embedded SQLite database (run by
hand; not a test).

    PYTHONPATH=python python3 python/bench/bench_csv.py [--folder DIR] [--rows N]

Loads the folder (default: the F1 test data) into memory --repeat times,
then a generated table of --rows rows of mixed columns (integers, reals, a
code, a boolean, a date-time, text, some empty fields), and reports rows per
second on one core: the loader is single-threaded, and process CPU time
(--clock cpu) keeps other load on the machine out of the figure.  Also
times writing the cache file and opening it again unchanged.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from vaduz.sources.csv import load_csv  # noqa: E402

F1 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared",
                  "testdata", "f1")


def generated(path, n, seed=5):
    rnd = random.Random(seed)
    with open(path, "w") as f:
        f.write("eventId,userId,amount,code,flag,created_at,label\n")
        for i in range(n):
            f.write("%d,%d,%s,%03d,%s,2024-%02d-%02d %02d:%02d:%02d,%s\n" % (
                i + 1, rnd.randrange(50000), "" if i % 17 == 0 else "%.2f" % rnd.uniform(0, 500),
                rnd.randrange(1000), "true" if rnd.random() < 0.3 else "false",
                rnd.randint(1, 12), rnd.randint(1, 28), rnd.randrange(24), rnd.randrange(60),
                rnd.randrange(60), rnd.choice(("red", "green", "blue", "amber", ""))))


def best(fn, repeat, clock):
    times = []
    for _ in range(repeat):
        t0 = clock()
        out = fn()
        times.append(clock() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--folder", default=F1)
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--clock", choices=("cpu", "wall"), default="cpu")
    a = ap.parse_args()
    clock = time.process_time if a.clock == "cpu" else time.perf_counter
    with open("/proc/loadavg") as f:
        print("load average: %s (%s clock)" % (" ".join(f.read().split()[:3]), a.clock))

    def report(what, seconds, rows):
        print("%-34s %8d rows  %7.3f s  %9.0f rows/s" % (what, rows, seconds, rows / seconds))

    s, loaded = best(lambda: load_csv(a.folder, cache=False), a.repeat, clock)
    report("folder %s (memory)" % os.path.basename(os.path.normpath(a.folder)), s, loaded.rows)
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, "data")
        shutil.copytree(a.folder, copy)
        s, loaded = best(lambda: (shutil.rmtree(copy), shutil.copytree(a.folder, copy),
                                  load_csv(copy))[2], 1, clock)
        report("  written to a cache file", s, loaded.rows)
        s, loaded = best(lambda: load_csv(copy), a.repeat, clock)
        assert loaded.reused
        report("  cache reopened unchanged", s, loaded.rows)
        big = os.path.join(d, "events.csv")
        generated(big, a.rows)
        s, loaded = best(lambda: load_csv([big], cache=False), max(1, a.repeat // 2), clock)
        report("generated, 7 columns (memory)", s, loaded.rows)
        print("  types: %s" % ", ".join(loaded.tables[0].types))


if __name__ == "__main__":
    main()
