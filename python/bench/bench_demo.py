"""Time split of the demo on a created shop database (run by hand).

    PYTHONPATH=python python3 python/bench/bench_demo.py --customers 2000

Runs the demo twice on one database: once over every entity with the forward
pass replaced by a stub (so schema and graph build, assembly and encoding are
measured at full size), once with the real forward pass over the first
--forward-entities entities, whose time per cell is scaled to the full run.
Times are process CPU seconds (all threads) with --clock cpu, so that other
load on the machine does not inflate them, or wall seconds with --clock wall.
"""

import argparse
import io
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from vaduz import _lib, demo, model  # noqa: E402


def run(argv):
    p = argparse.ArgumentParser()
    demo.add_arguments(p)
    out = io.StringIO()
    rc = demo.run(p.parse_args(argv), out, io.StringIO())
    assert rc == 0, out.getvalue()
    text = out.getvalue()
    t = re.search(r"schema and graph ([\d.]+) s, assembly ([\d.]+) s, encoding ([\d.]+) s, "
                  r"forward ([\d.]+) s", text)
    cells = int(re.search(r"\((\d+) cells", text).group(1))
    n = int(re.search(r"predicted (\d+) entities", text).group(1))
    return [float(x) for x in t.groups()], cells, n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--customers", type=int, default=2000)
    ap.add_argument("--forward-entities", type=int, default=100)
    ap.add_argument("--clock", choices=("cpu", "wall"), default="cpu")
    ap.add_argument("--checkpoint")
    a = ap.parse_args()
    if a.clock == "cpu":
        time.perf_counter = time.process_time  # the demo's clock, for this process only
    with tempfile.TemporaryDirectory() as d:
        db = os.path.join(d, "shop.sqlite")
        t0 = time.perf_counter()
        demo.make_default_db(db, customers=a.customers)
        made = time.perf_counter() - t0
        common = ["--db", db, "--show", "0", "--out", os.devnull]
        if a.checkpoint:
            common += ["--checkpoint", a.checkpoint]

        real_forward = model.Model.forward
        model.Model.forward = lambda self, batch, threads=0: _lib.empty(_lib.F32, batch.B)
        try:
            (build, asm, enc, _), cells, n = run(common)
        finally:
            model.Model.forward = real_forward
        (_, _, _, fwd), fcells, fn = run(common + ["--limit", str(a.forward_entities)])
    per_cell = fwd / fcells
    print("customers %d, entities %d, cells %d (%.1f per entity), numpy %s, %s seconds"
          % (a.customers, n, cells, cells / n, "yes" if _lib.HAVE_NUMPY else "no", a.clock))
    print("  database creation (not part of the split) %.2f" % made)
    print("  schema and graph build %.2f" % build)
    print("  assembly               %.2f" % asm)
    print("  cell encoding          %.2f" % enc)
    print("  forward                %.2f  (measured on %d entities / %d cells: %.2f ms per cell)"
          % (per_cell * cells, fn, fcells, 1000 * per_cell))


if __name__ == "__main__":
    main()
