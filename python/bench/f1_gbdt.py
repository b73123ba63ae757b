"""The gradient-boosted baseline as a method of the F1 benchmark (run by hand;
not a test).

    PYTHONPATH=python python3 python/bench/f1_gbdt.py [f1.py's options]
        [--engine sklearn|xgboost] [--threads N] [--no-latest-parents] [--no-population]
        [--fit-before YYYY-MM-DD]

runs f1.py with the `gbdt` method registered beside its own (constant,
history, history-lr), on exactly the rows f1.py builds for each task.  From
another script: `register(f1.register)` adds it, or call `method_gbdt` with
f1.py's (ctx, task, train, evals, seed).  `--no-latest-parents` and
`--no-population` leave out the aggregates through the entity's latest
parents and the population's summary of the history windows.
`--fit-before` fits on the training cut-offs before that day only: what the
latest period is worth to the trees (a model written before it never saw it).

The baseline is fitted on the training cut-offs only, chooses its settings
and round count on their latest fifth, and is then scored on the split
f1.py asks for.  Its labels for the label history come from the product's
own label SQL (f1.py's labels come from its own SQL), so a disagreement
between the two would show as a poor score.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))

import f1  # noqa: E402
from vaduz.data.history import LabelHistory  # noqa: E402
from vaduz.errors import InputError  # noqa: E402
from vaduz.model import gbdt  # noqa: E402
from vaduz.native.query import analyze  # noqa: E402
from vaduz.sources import SqliteSource, read_schema, schema_json  # noqa: E402
from vaduz.tasks.labels import Target  # noqa: E402

OPTIONS = {"engine": "sklearn", "threads": None, "latest_parents": True,
           "population": True, "fit_before": None}


def _state(ctx, task):
    """Per task: the compiled target, its label history and one baseline
    whose rows are kept across seeds (they do not depend on the seed)."""
    if "gbdt_src" not in ctx:
        src = SqliteSource.open(ctx["path"])
        ctx["gbdt_src"] = src
        ctx["gbdt_tables"] = read_schema(src)
    key = "gbdt_" + task.name
    if key not in ctx:
        src, tables = ctx["gbdt_src"], ctx["gbdt_tables"]
        target = Target.compile(analyze(task.query, schema_json(tables)), tables, src)
        model = gbdt.Baseline(target, src, tables, engine=OPTIONS["engine"],
                              threads=OPTIONS["threads"], history=LabelHistory(target),
                              latest_parents=OPTIONS["latest_parents"],
                              population=OPTIONS["population"])
        ctx[key] = model
    return ctx[key]


def _examples(split):
    out, i = [], 0
    for at, keys in split.by_cutoff:
        labels = split.labels[i:i + len(keys)]
        i += len(keys)
        if keys:
            out.append(gbdt.Example(at, keys, labels))
    return out


def method_gbdt(ctx, task, train, evals, seed):
    """Predictions for `evals`' rows of a baseline fitted on `train`'s, or
    None (with a note) when it cannot be fitted."""
    try:
        model = _state(ctx, task)
        model.seed = seed
        t0 = time.perf_counter()
        fit = _examples(train)
        if OPTIONS["fit_before"] is not None:
            fit = [e for e in fit if e.as_of < OPTIONS["fit_before"]]
            if not fit:
                print("  gbdt skipped: no training cut-off before --fit-before")
                return None
        report = model.fit(fit)
        fit_s = time.perf_counter() - t0
        t0 = time.perf_counter()
        out = []
        for ex in _examples(evals):
            out.extend(model.predict(ex.keys, ex.as_of))
    except InputError as e:
        print("  gbdt skipped: %s" % e)
        return None
    print("    gbdt seed %d: chose %s (held-out %s %.4f on %d rows); fit %.1f s, predict %.1f s"
          % (seed, report.chosen, report.metric, report.validation, report.held_out, fit_s,
             time.perf_counter() - t0))
    return out


def _day(text):
    try:
        return f1._seconds(tuple(int(x) for x in text.split("-")))
    except (TypeError, ValueError):
        raise argparse.ArgumentTypeError("not a day (YYYY-MM-DD): %r" % text) from None


def register(add):
    add("gbdt", method_gbdt)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    # f1.py imports this file by its name to register the method; run as a
    # script it would be a second module whose OPTIONS the flags never set.
    sys.modules.setdefault("f1_gbdt", sys.modules[__name__])
    # This file's options; the rest are f1.py's (--threads is the trees' own
    # here, so f1.py's model methods keep theirs).
    ap = argparse.ArgumentParser(prog="f1_gbdt.py", add_help=False, allow_abbrev=False)
    ap.add_argument("--engine", choices=("sklearn", "xgboost"), default="sklearn")
    ap.add_argument("--threads", type=int, default=None)
    ap.add_argument("--no-latest-parents", action="store_true")
    ap.add_argument("--no-population", action="store_true")
    ap.add_argument("--fit-before", type=_day, default=None)
    mine, argv = ap.parse_known_args(argv)
    OPTIONS.update(engine=mine.engine, threads=mine.threads,
                   latest_parents=not mine.no_latest_parents,
                   population=not mine.no_population, fit_before=mine.fit_before)
    register(f1.register)
    with open("/proc/loadavg") as f:
        print("load before: %s; cores seen by the process: %d; engine %s, threads %s%s%s%s"
              % (" ".join(f.read().split()[:3]), len(os.sched_getaffinity(0)),
                 OPTIONS["engine"], OPTIONS["threads"] or "default",
                 "" if OPTIONS["latest_parents"] else "; without the latest parents' features",
                 "" if OPTIONS["population"] else "; without the population's summary",
                 "" if mine.fit_before is None else "; fitted before %s" % f1.text_time(
                     mine.fit_before)))
    t0 = time.perf_counter()
    f1.main(argv)
    with open("/proc/loadavg") as f:
        print("load after: %s; wall %.0f s" % (" ".join(f.read().split()[:3]),
                                               time.perf_counter() - t0))


if __name__ == "__main__":
    main()
