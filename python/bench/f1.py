"""The Formula 1 benchmark: three driver tasks on a real database, scored on
exactly the rows the tasks define, every method beside the history rule and
the constant baseline.

    PYTHONPATH=python python3 python/bench/f1.py [--db DIR] [--split val|test]
        [--methods constant,history,gbdt,head] [--seeds 3] [--tasks dnf,top3,position]

`--db` is the folder of the nine CSV files (default: the development copy,
rows before 2010) or a SQLite file holding the same tables.  The tasks, for
a cut-off t:

- driver-dnf (AUROC): drivers with a result in (t, t+30 days]: did one of
  them end with statusId != 1?
- driver-top3 (AUROC): drivers with a qualifying row in (t, t+30 days]: was
  the best qualifying position <= 3?
- driver-position (MAE): drivers with a result in (t, t+60 days]: the mean
  positionOrder of those results.

Cut-offs: training every step (30 days, 60 for position) back from
2005-01-01; validation 2005-01-01 and every step after it while the window
ends before 2010-01-01; test 2010-01-01 and the 39 steps after it.  Labels
here come from this script's own SQL, not from the library's label
compiler, so the benchmark also checks the product's labels.

Every method is fitted on the training cut-offs only and chooses what it
chooses (regularisation, early stopping) on data before the first
validation cut-off; the figures printed are for the split asked for.  A
figure with seeds is the median of the seeds with the spread (max - min).
"""

import argparse
import csv
import math
import os
import resource
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
DEFAULT_DB = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "testdata", "f1"))

# The tables, their keys and links, as the data's README states them.  The
# loader declares them so this script does not depend on key inference.
TABLES = {
    "circuits": ("circuitId", {}),
    "drivers": ("driverId", {}),
    "constructors": ("constructorId", {}),
    "races": ("raceId", {"circuitId": "circuits"}),
    "results": ("resultId", {"raceId": "races", "driverId": "drivers",
                             "constructorId": "constructors"}),
    "standings": ("driverStandingsId", {"raceId": "races", "driverId": "drivers"}),
    "constructor_results": ("constructorResultsId", {"raceId": "races",
                                                     "constructorId": "constructors"}),
    "constructor_standings": ("constructorStandingsId", {"raceId": "races",
                                                         "constructorId": "constructors"}),
    "qualifying": ("qualifyId", {"raceId": "races", "driverId": "drivers",
                                 "constructorId": "constructors"}),
}
TEXT_COLUMNS = {"name", "location", "country", "nationality", "dob"}
REAL_COLUMNS = {"lat", "lng", "alt", "points"}

DAY = 86400.0


class Task:
    def __init__(self, name, kind, days, query, population_table, label_sql):
        self.name, self.kind, self.days = name, kind, days
        self.query = query                    # RelQL: what the product is asked
        self.population_table = population_table
        self.label_sql = label_sql            # (driverId, label) for rows in (t, t+w]
        self.metric = "auroc" if kind == "binary" else "mae"

    def window(self):
        return self.days * DAY


TASKS = {
    "dnf": Task(
        "driver-dnf", "binary", 30,
        "PREDICT EXISTS(results.* WHERE results.statusId != 1) OVER (30 DAYS FOLLOWING) "
        "FROM drivers",
        "results",
        "SELECT driverId, max(statusId != 1) FROM results WHERE {w} GROUP BY driverId"),
    "top3": Task(
        "driver-top3", "binary", 30,
        "PREDICT MIN(qualifying.position) OVER (30 DAYS FOLLOWING) <= 3 FROM drivers",
        "qualifying",
        "SELECT driverId, min(position) <= 3 FROM qualifying WHERE {w} AND position IS NOT NULL "
        "GROUP BY driverId"),
    "position": Task(
        "driver-position", "regression", 60,
        "PREDICT AVG(results.positionOrder) OVER (60 DAYS FOLLOWING) FROM drivers",
        "results",
        "SELECT driverId, avg(positionOrder) FROM results WHERE {w} GROUP BY driverId"),
}


# -- the database --------------------------------------------------------

def _typed(value, column):
    if value == "":
        return None
    if column in TEXT_COLUMNS or column == "date":
        return value
    if column in REAL_COLUMNS:
        return float(value)
    try:
        return int(value)
    except ValueError:
        return float(value)


def load_csv_folder(folder, path):
    """The nine CSV files into a SQLite file at `path` with their keys,
    links and types declared (row times as DATETIME; the date of birth as
    TEXT so it is not taken for the driver row's time)."""
    con = sqlite3.connect(path)
    for table in ("circuits", "drivers", "constructors", "races", "results", "standings",
                  "constructor_results", "constructor_standings", "qualifying"):
        key, links = TABLES[table]
        with open(os.path.join(folder, table + ".csv"), newline="", encoding="utf-8") as f:
            rows = csv.reader(f)
            header = next(rows)
            cols = []
            for c in header:
                decl = ("DATETIME" if c == "date" else "TEXT" if c in TEXT_COLUMNS else
                        "REAL" if c in REAL_COLUMNS else "INTEGER")
                cols.append('"%s" %s%s' % (c, decl, " PRIMARY KEY" if c == key else ""))
            for c, parent in links.items():
                cols.append('FOREIGN KEY ("%s") REFERENCES "%s" ("%s")' % (
                    c, parent, TABLES[parent][0]))
            con.execute('CREATE TABLE "%s" (%s)' % (table, ", ".join(cols)))
            con.executemany('INSERT INTO "%s" VALUES (%s)' % (table, ",".join("?" * len(header))),
                            ([_typed(v, c) for v, c in zip(r, header)] for r in rows))
    con.commit()
    con.close()


def open_database(db, tmp):
    """A SQLite file with the benchmark's tables: `db` itself when it is a
    SQLite file, else a copy of the CSV folder made in `tmp`."""
    if os.path.isdir(db):
        path = os.path.join(tmp, "f1.sqlite")
        load_csv_folder(db, path)
        return path
    return db


# -- cut-offs and task rows ---------------------------------------------

def _seconds(day):
    return datetime(*day, tzinfo=timezone.utc).timestamp()


def text_time(s):
    return datetime.fromtimestamp(s, timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def cutoffs(task, split, first_data):
    step = task.window()
    start = _seconds((2005, 1, 1))
    if split == "train":
        out = []
        t = start - step
        while t >= first_data:
            out.append(t)
            t -= step
        return out[::-1]
    if split == "val":
        end = _seconds((2010, 1, 1))
        out = []
        t = start
        while t + step < end:
            out.append(t)
            t += step
        return out
    t0 = _seconds((2010, 1, 1))
    return [t0 + k * step for k in range(40)]


def task_rows(con, task, at):
    """{driverId: label} for the task's population at cut-off `at`."""
    w = ("date > '%s' AND date <= '%s'" % (text_time(at), text_time(at + task.window())))
    return {d: float(v) for d, v in con.execute(task.label_sql.format(w=w)) if v is not None}


class Split:
    """The task's rows over a list of cut-offs: parallel lists."""

    def __init__(self, con, task, ats):
        self.cutoffs, self.keys, self.labels = [], [], []
        self.by_cutoff = []
        for at in ats:
            rows = task_rows(con, task, at)
            ks = sorted(rows)
            self.by_cutoff.append((at, ks))
            for k in ks:
                self.cutoffs.append(at)
                self.keys.append(k)
                self.labels.append(rows[k])

    def __len__(self):
        return len(self.labels)


# -- metrics ---------------------------------------------------------------

def auroc(y, p):
    pairs = sorted(zip(p, y))
    ranks = [0.0] * len(pairs)
    i = 0
    while i < len(pairs):
        j = i
        while j + 1 < len(pairs) and pairs[j + 1][0] == pairs[i][0]:
            j += 1
        for k in range(i, j + 1):
            ranks[k] = (i + j) / 2.0 + 1.0
        i = j + 1
    pos = sum(1 for _, v in pairs if v)
    neg = len(pairs) - pos
    if pos == 0 or neg == 0:
        return float("nan")
    s = sum(r for r, (_, v) in zip(ranks, pairs) if v)
    return (s - pos * (pos + 1) / 2.0) / (pos * neg)


def mae(y, p):
    return math.fsum(abs(a - b) for a, b in zip(y, p)) / len(y)


def score(task, y, p):
    return auroc(y, p) if task.kind == "binary" else mae(y, p)


# -- methods ---------------------------------------------------------------

def method_constant(ctx, task, train, evals, seed):
    """The mean of the scored rows' labels for every row, as `evaluate`
    reports its constant baseline (a constant has AUROC 0.5)."""
    m = statistics.fmean(evals.labels)
    return [m] * len(evals)


def method_history(ctx, task, train, evals, seed):
    """The driver's label in the window just before the cut-off, (t-w, t];
    the constant baseline's value where he had no row there (as `evaluate`)."""
    m = statistics.fmean(evals.labels)
    out = []
    con = ctx["con"]
    for at, ks in evals.by_cutoff:
        prev = task_rows(con, task, at - task.window())
        out.extend(prev.get(k, m) for k in ks)
    return out


def history_features(ctx, task, split, K=8):
    """Per row of `split`: the driver's label in each of the K windows
    before the cut-off and whether he had a row of the task's table there
    (label 0 when he had none), windows (t-kw, t-(k-1)w]."""
    cache = ctx.setdefault("windows", {})
    out = []
    for at, ks in split.by_cutoff:
        per_k = []
        for k in range(1, K + 1):
            key = (task.name, at - k * task.window())
            if key not in cache:
                cache[key] = task_rows(ctx["con"], task, key[1])
            per_k.append(cache[key])
        for d in ks:
            row = []
            for rows in per_k:
                row += [rows.get(d, 0.0), 1.0 if d in rows else 0.0]
            out.append(row)
    return out


def method_history_linear(ctx, task, train, evals, seed):
    """A logistic (binary) or ridge (regression) regression over the label
    history features, standardised; strength chosen on the latest fifth of
    the training cut-offs, then refitted on all of them."""
    try:
        import numpy as np
        from sklearn.linear_model import LogisticRegression, Ridge
    except ImportError:
        print("  history-lr needs numpy and scikit-learn (python3-sklearn)")
        return None
    Xtr = np.asarray(history_features(ctx, task, train), float)
    ytr = np.asarray(train.labels)
    Xev = np.asarray(history_features(ctx, task, evals), float)
    cut = sorted(set(train.cutoffs))
    hold = cut[-max(1, len(cut) // 5)]
    fit_rows = np.asarray(train.cutoffs) < hold
    mu, sd = Xtr.mean(0), Xtr.std(0) + 1e-9

    def model(c):
        return (LogisticRegression(C=c, max_iter=2000) if task.kind == "binary"
                else Ridge(alpha=1.0 / c))

    def predict(m, X):
        Z = (X - mu) / sd
        return m.predict_proba(Z)[:, 1] if task.kind == "binary" else m.predict(Z)

    best = None
    for c in (0.001, 0.01, 0.1, 1.0, 10.0):
        m = model(c).fit(((Xtr - mu) / sd)[fit_rows], ytr[fit_rows])
        s = score(task, list(ytr[~fit_rows]), list(predict(m, Xtr[~fit_rows])))
        s = s if task.kind == "binary" else -s
        if best is None or s > best[0]:
            best = (s, c)
    m = model(best[1]).fit((Xtr - mu) / sd, ytr)
    return list(predict(m, Xev))


def _options(ctx, **kw):
    """The sampling options the model methods share (--context-cells,
    --context-days, --max-children, --label-history, --record), with `kw` on
    top."""
    import vaduz

    o = {"context_cells": ctx["context_cells"] or 32, "context_days": ctx["context_days"],
         "max_children": ctx["max_children"], "label_history": ctx["label_history"],
         "record": bool(ctx["record"]), "record_parents": bool(ctx["record_parents"])}
    o.update(kw)
    return vaduz.Options(**o)


def _head_method(label_history):
    def method(ctx, task, train, evals, seed):
        """A head fitted by `fit_head` on the task's training rows (its
        regularisation chosen on the latest fifth of the training cut-offs),
        then predictions at every evaluation cut-off for the task's rows;
        the backbone is the checkpoint given with --checkpoint (default:
        random weights)."""
        import vaduz

        opts = _options(ctx, seed=7 + seed, label_history=label_history,
                        precision=ctx["precision"], threads=ctx["threads"])
        train_keys = {at: ks for at, ks in train.by_cutoff if ks}
        path = os.path.join(ctx["tmp"], "head-%s-%d.safetensors" % (task.name, seed))
        with vaduz.Predictor(ctx["path"], checkpoint=ctx["checkpoint"], options=opts,
                             keys=ctx["keys"]) as p:
            r = p.fit_head(task.query, sorted(train_keys), path,
                           entities=lambda at: train_keys[at])
            v = r.validation
            if v is not None and seed == 0:
                row = v["metrics"][v["metric"]]
                print("    fit-head: chose %s; held-out %s %.4f (constant %.4f, history %.4f)"
                      % (r.meta["regularisation"], v["metric"], row["head"], row["constant"],
                         row["history"]))
            out = []
            for at, ks in evals.by_cutoff:
                if not ks:
                    continue
                pr = p.predict(task.query, at, entities=ks)
                out.extend(float(x) for x in pr.values)
        return out
    return method


def _epoch_lines(line, keep=False):
    if keep:
        print("      " + line)
        sys.stdout.flush()


def _log(line):
    print("      " + line)
    sys.stdout.flush()


def method_trained(ctx, task, train, evals, seed):
    """The whole model trained by `Predictor.train` on the task's training
    rows (from --trained-from on, so that the time budget covers an epoch or
    more), validated on the latest fifth of those cut-offs, for at most
    --train-minutes; then the exported checkpoint and head predict natively
    at every evaluation cut-off."""
    import vaduz

    opts = _options(ctx, seed=7, threads=ctx["threads"])
    since = _seconds(tuple(int(x) for x in ctx["trained_from"].split("-")))
    train_keys = {at: ks for at, ks in train.by_cutoff if ks and at >= since}
    out = os.path.join(ctx["tmp"], "trained-%s-%d" % (task.name, seed))
    with vaduz.Predictor(ctx["path"], checkpoint=ctx["init"], options=opts,
                         keys=ctx["keys"]) as p:
        r = p.train(task.query, sorted(train_keys), out, entities=lambda at: train_keys[at],
                    init=ctx["init"], minutes=ctx["train_minutes"], seed=seed,
                    threads=ctx["threads"], lr=ctx["lr"], top_k=ctx["top_k"], loss=ctx["loss"],
                    epochs=ctx["epochs"], batch_size=ctx["batch_size"], ema=ctx["ema"],
                    quantize=("q4",) if ctx["q4"] else (), progress=_epoch_lines, log=_log)
    print("    trained: %d steps, %.0f cells/s, %.0f s; best epoch %s of %d, validation %s "
          "%.4f (library %.4f)" % (r.record["steps"], r.cells_per_second, r.seconds,
                                   r.best_epoch, len(r.epochs), r.metric, r.validation,
                                   r.native_validation))

    def predictions(checkpoint, precision="exact"):
        o = _options(ctx, seed=7, threads=ctx["threads"], precision=precision)
        return _exported_predictions(ctx, task, evals, checkpoint, r.paths["head"], precision, o)

    preds = predictions(r.paths["model"])
    if ctx["q4"]:
        _print_q4_scores("trained", task, evals, lambda prec: predictions(r.paths["q4"], prec))
    return preds


def _exported_predictions(ctx, task, evals, checkpoint, head, precision="exact", options=None,
                          blend=True):
    """The predictions of written files at every evaluation cut-off, for
    the task's rows; without `options` the head's notes bring the sampling
    options it was trained with.  `blend` False leaves out a head's mix
    with the gradient-boosted trees: the model alone."""
    import vaduz
    from vaduz.model.scoring import set_precision

    out = []
    with vaduz.Predictor(ctx["path"], checkpoint=checkpoint, head=head, options=options,
                         keys=ctx["keys"]) as p:
        if not blend:
            p.blend = None
        p.options.threads = ctx["threads"]
        if p.options.precision != precision:
            p.options.precision = precision
            set_precision(p.model, precision, checkpoint)
        for at, ks in evals.by_cutoff:
            if ks:
                out.extend(float(x) for x in p.predict(task.query, at, entities=ks).values)
    return out


def _print_q4_scores(name, task, evals, predict_q4):
    """The same model exported as Q4, exact and with integer products."""
    for precision in ("exact", "int8"):
        q4 = predict_q4(precision)
        print("    %s, Q4 export (%s): %s %.4f" % (name, precision, task.metric,
                                                 score(task, evals.labels, q4)))


def _warmup(ctx):
    """train's warm-up steps when --warmup-steps gives them (else train's)."""
    return {} if ctx["warmup_steps"] is None else {"warmup_steps": ctx["warmup_steps"]}


def method_trained_query(ctx, task, train, evals, seed):
    """Trained as the project is scored from outside: `train` given the
    query and every training cut-off of the task (from --train-from on),
    its own population (every driver known at a cut-off) and validation
    split, for --train-minutes; the written files then predict at every
    evaluation cut-off, scored on the task's rows."""
    import vaduz
    from vaduz.cli.train import TRAIN_CONTEXT_CELLS
    from vaduz.model import blend

    # train's own defaults where the command line leaves them open.
    opts = _options(ctx, seed=7, threads=ctx["threads"],
                    context_cells=ctx["context_cells"] or TRAIN_CONTEXT_CELLS,
                    record=ctx["record"] is not False)
    out = os.path.join(ctx["tmp"], "trained-query-%s-%d" % (task.name, seed))
    with vaduz.Predictor(ctx["path"], checkpoint=ctx["init"], options=opts,
                         keys=ctx["keys"]) as p:
        r = p.train(task.query, [at for at, _ in train.by_cutoff], out, init=ctx["init"],
                    minutes=ctx["train_minutes"], seed=seed, threads=ctx["threads"],
                    lr=ctx["lr"], top_k=ctx["top_k"], epochs=ctx["epochs"], loss=ctx["loss"],
                    batch_size=ctx["batch_size"], ema=ctx["ema"], progress=_epoch_lines,
                    log=_log, quantize=("q4",) if ctx["q4"] else (),
                    recompute=ctx["recompute"], blend=ctx["blend"], **_warmup(ctx))
    print("    trained-query: %d rows, %d steps, %.0f cells/s, %.0f s; best epoch %s of %d, "
          "validation %s %.4f (library %.4f)" % (
              r.record["rows"]["train"], r.record["steps"], r.cells_per_second, r.seconds,
              r.best_epoch, len(r.epochs), r.metric, r.validation, r.native_validation))
    m = r.record.get("memory") or {}
    print("    memory: recompute %s, a step's activations %.2f GB, %.1f GB free at the start; "
          "peak RSS %.2f GB" % (m.get("recompute"), m.get("step_activations", 0) / 1e9,
                                (m.get("free") or 0) / 1e9,
                                resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e6))
    for n in r.record["notes"]:
        print("    note: %s" % n)

    preds = _exported_predictions(ctx, task, evals, r.paths["model"], r.paths["head"])
    if r.blend is not None:
        b = r.blend
        print("    blend: %s; trees fitted in %.0f s" % (blend.summary(b), b["trees_seconds"]))
        alone = preds if b["weight"] == 1.0 else _exported_predictions(
            ctx, task, evals, r.paths["model"], r.paths["head"], blend=False)
        print("    trained-query, the model alone: %s %.4f" % (
            task.metric, score(task, evals.labels, alone)))
        if ctx["save"]:
            _save_predictions(ctx["save"], task, "trained-query-alone", seed, evals, alone)
    if ctx["q4"]:
        print("    trained-query, F32: %s %.4f" % (task.metric, score(task, evals.labels, preds)))
        _print_q4_scores("trained-query", task, evals, lambda prec: _exported_predictions(
            ctx, task, evals, r.paths["q4"], r.paths["head"], prec))
    return preds


METHODS = {"constant": method_constant, "history": method_history,
           "history-lr": method_history_linear, "head": _head_method(8),
           "head-nohist": _head_method(0), "trained": method_trained,
           "trained-query": method_trained_query}


def register(name, fn):
    METHODS[name] = fn


def _load_optional_methods():
    """The gradient-boosted baseline (f1_gbdt.py, beside this file)."""
    sys.path.insert(0, HERE)
    import f1_gbdt

    f1_gbdt.register(register)


def _save_predictions(folder, task, method, seed, evals, preds):
    """One method's predictions beside the labels and cut-offs they belong to."""
    import json
    from vaduz.atomic import write_text

    os.makedirs(folder, exist_ok=True)
    doc = {"task": task.name, "metric": task.metric, "method": method, "seed": seed,
           "cutoffs": evals.cutoffs, "keys": evals.keys, "labels": evals.labels,
           "predictions": list(preds)}
    write_text(os.path.join(folder, "%s-%s-s%d.json" % (task.name, method, seed)),
               json.dumps(doc))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--db", default=DEFAULT_DB)
    ap.add_argument("--split", choices=("val", "test"), default="val")
    ap.add_argument("--tasks", default="dnf,top3,position")
    ap.add_argument("--methods", default=None)
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--checkpoint", default=None, help="backbone of the head methods "
                    "(default: random weights)")
    ap.add_argument("--context-cells", type=int, default=None,
                    help="cell budget of a context (default: 32; trained-query: train's, 48)")
    ap.add_argument("--precision", choices=("exact", "int8"), default="exact",
                    help="products of an I8 or Q4 checkpoint (the head methods)")
    ap.add_argument("--train-from", default=None,
                    help="earliest training cut-off (YYYY-MM-DD); default: all")
    ap.add_argument("--train-minutes", type=float, default=10.0,
                    help="time budget of each training run of the trained method")
    ap.add_argument("--trained-from", default="1995-01-01",
                    help="earliest training cut-off of the trained method")
    ap.add_argument("--init", default=None, help="starting checkpoint of the trained method")
    ap.add_argument("--lr", type=float, default=None,
                    help="learning rate of the trained method (default: train's)")
    ap.add_argument("--top-k", type=int, default=None, help="trained method: top K blocks only")
    ap.add_argument("--loss", choices=("absolute", "squared"), default=None,
                    help="trained methods: the regression loss (default: train's)")
    ap.add_argument("--warmup-steps", type=int, default=None,
                    help="trained-query: linear warm-up steps of the learning rates "
                    "(default: train's)")
    ap.add_argument("--ema", type=float, default=None,
                    help="trained methods: moving average of the weights with this decay")
    ap.add_argument("--recompute", action=argparse.BooleanOptionalAction, default=None,
                    help="query-trained method: recompute the blocks in the backward pass "
                    "(default: train's memory plan)")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--context-days", type=float, default=None,
                    help="model methods: contexts hold rows of at most this many days")
    ap.add_argument("--max-children", type=int, default=8)
    ap.add_argument("--label-history", type=int, default=8)
    ap.add_argument("--record", action=argparse.BooleanOptionalAction, default=None,
                    help="model methods: contexts hold the entity's record (default: off; "
                    "trained-query: train's, on)")
    ap.add_argument("--record-parents", action=argparse.BooleanOptionalAction, default=False,
                    help="model methods: the record also holds the target as the entity's "
                    "latest parents met it (a driver's constructor)")
    ap.add_argument("--epochs", type=int, default=20, help="trained method: epochs at most")
    ap.add_argument("--batch-size", type=int, default=32, help="trained method: contexts a step")
    ap.add_argument("--first-seed", type=int, default=0,
                    help="seeds run are first-seed .. first-seed + seeds - 1")
    ap.add_argument("--q4", action="store_true",
                    help="trained method: also score its Q4 export, exact and int8")
    ap.add_argument("--blend", action=argparse.BooleanOptionalAction, default=None,
                    help="trained-query: mix in the gradient-boosted baseline as train "
                    "chooses (default: train's, on)")
    ap.add_argument("--keep-files", action="store_true",
                    help="keep the working folder (the database copy, trained runs) and say "
                    "where it is; by default it is removed at the end")
    ap.add_argument("--save-predictions", default=None, metavar="DIR",
                    help="write each method's evaluation predictions (with the labels) to "
                    "DIR/TASK-METHOD-sSEED.json, to compare or combine methods afterwards")
    args = ap.parse_args(argv)
    _load_optional_methods()
    methods = args.methods.split(",") if args.methods else list(METHODS)
    for m in methods:
        if m not in METHODS:
            sys.exit("f1.py: unknown method %r (known: %s)" % (m, ", ".join(METHODS)))
    for t in args.tasks.split(","):
        if t not in TASKS:
            sys.exit("f1.py: unknown task %r (known: %s)" % (t, ", ".join(TASKS)))
    tmp = tempfile.mkdtemp(prefix="vaduz-f1-")
    t0 = time.perf_counter()
    path = open_database(args.db, tmp)
    con = sqlite3.connect(path)
    load_s = time.perf_counter() - t0
    first = con.execute("SELECT min(date) FROM races").fetchone()[0]
    first_data = datetime.strptime(first[:10], "%Y-%m-%d").replace(tzinfo=timezone.utc).timestamp()
    if args.train_from:
        first_data = max(first_data, _seconds(tuple(int(x) for x in args.train_from.split("-"))))
    ctx = {"con": con, "path": path, "tmp": tmp, "checkpoint": args.checkpoint,
           "context_cells": args.context_cells, "keys": (), "precision": args.precision,
           "threads": args.threads, "train_minutes": args.train_minutes,
           "trained_from": args.trained_from, "init": args.init, "lr": args.lr,
           "top_k": args.top_k, "loss": args.loss, "q4": args.q4, "context_days": args.context_days,
           "max_children": args.max_children, "label_history": args.label_history,
           "record": args.record, "record_parents": args.record_parents,
           "epochs": args.epochs, "batch_size": args.batch_size, "ema": args.ema,
           "recompute": args.recompute, "warmup_steps": args.warmup_steps,
           "blend": args.blend, "save": args.save_predictions}
    print("database %s (loaded in %.1f s); split %s; load %s" % (
        args.db, load_s, args.split, open("/proc/loadavg").read().split()[0]))
    results = {}
    for tname in args.tasks.split(","):
        task = TASKS[tname]
        train = Split(con, task, cutoffs(task, "train", first_data))
        evals = Split(con, task, cutoffs(task, args.split, first_data))
        print("\n%s (%s): %d training rows over %d cut-offs, %d %s rows over %d cut-offs" % (
            task.name, task.metric, len(train), len(train.by_cutoff), len(evals), args.split,
            len(evals.by_cutoff)))
        for m in methods:
            figures, seconds = [], []
            seeds = (range(args.first_seed, args.first_seed + args.seeds)
                     if m not in ("constant", "history") else range(1))
            for seed in seeds:
                s0 = time.perf_counter()
                p = METHODS[m](ctx, task, train, evals, seed)
                seconds.append(time.perf_counter() - s0)
                if p is None:
                    break
                figures.append(score(task, evals.labels, p))
                if args.save_predictions:
                    _save_predictions(args.save_predictions, task, m, seed, evals, p)
            if not figures:
                print("  %-10s skipped" % m)
                continue
            med = statistics.median(figures)
            spread = max(figures) - min(figures)
            results[(tname, m)] = med
            print("  %-10s %s %.4f  spread %.4f  (%d seed%s, %.1f s each)" % (
                m, task.metric, med, spread, len(figures), "" if len(figures) == 1 else "s",
                statistics.fmean(seconds)))
            sys.stdout.flush()
    con.close()
    if args.keep_files:
        print("working files kept in %s" % tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)   # a trained run's files take a gigabyte
    return results


if __name__ == "__main__":
    main()
