"""Time split of `evaluate` and `fit-head` on a created shop database (run by
hand; not a test).

    PYTHONPATH=python python3 python/bench/bench_pipeline.py --customers 20000

Runs evaluate over every entity with the forward pass replaced by a stub, so
label SQL, graph, context assembly and cell encoding are measured at full
size; then the real forward pass over the first --forward-entities entities,
whose time per cell is scaled to the full run; then a head fit on features
of the full training size.  --clock cpu counts process CPU seconds (all
threads), so other load on the machine does not inflate the figures.
"""

import argparse
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import vaduz  # noqa: E402
from vaduz import demo  # noqa: E402
from vaduz.model import fit  # noqa: E402
from vaduz.native import lib as _lib, model  # noqa: E402

QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--customers", type=int, default=20000)
    ap.add_argument("--forward-entities", type=int, default=200)
    ap.add_argument("--as-of", default="2024-11-30")
    ap.add_argument("--clock", choices=("cpu", "wall"), default="cpu")
    ap.add_argument("--checkpoint")
    a = ap.parse_args()
    if a.clock == "cpu":
        time.perf_counter = time.process_time  # the pipeline's clock, for this process only
    with tempfile.TemporaryDirectory() as d:
        db = os.path.join(d, "shop.sqlite")
        demo.make_default_db(db, customers=a.customers)
        t0 = time.perf_counter()
        p = vaduz.Predictor(db, checkpoint=a.checkpoint)
        load = time.perf_counter() - t0
        real = model.Model.forward
        model.Model.forward = lambda self, batch, threads=0: _lib.empty(_lib.F32, batch.B)
        try:
            e = p.evaluate(QUERY, a.as_of)
        finally:
            model.Model.forward = real
        s = dict(e.seconds)
        n = len(e.keys) + e.unlabelled
        cells = s["cells"]
        p.options.limit = a.forward_entities
        f = p.predict(QUERY, a.as_of)
        per_cell = f.seconds["forward"] / f.cells
        rows = 2 * n  # two training cut-offs
        rng = random.Random(1)
        X = [[rng.gauss(0, 1) for _ in range(512)] for _ in range(rows)]
        y = [i % 2 for i in range(rows)]
        t0 = time.perf_counter()
        if _lib.HAVE_NUMPY:
            fit.fit("binary_classification", X, y)
        fitting = time.perf_counter() - t0
        p.close()
    print("customers %d, entities %d, cells %d (%.1f per entity), %s, %s seconds"
          % (a.customers, n, cells, cells / n, "numpy" if _lib.HAVE_NUMPY else "no numpy",
             a.clock))
    print("  schema and rows          %.2f" % load)
    print("  label SQL (+ history)    %.2f" % s.get("labels", 0.0))
    print("  graph                    %.2f" % s.get("graph", 0.0))
    print("  context assembly         %.2f" % s["assembly"])
    print("  cell encoding            %.2f" % s["encoding"])
    print("  forward                  %.2f  (%d entities / %d cells measured: %.2f ms per cell)"
          % (per_cell * cells, len(f.keys), f.cells, 1000 * per_cell))
    print("  fitting (%d rows)     %.2f" % (rows, fitting))


if __name__ == "__main__":
    main()
