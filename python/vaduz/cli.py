"""The commands: a few lines each over the `Predictor` API.

    python3 -m vaduz predict  --db FILE --query Q [--as-of T] [--head F] [--out CSV]
    python3 -m vaduz evaluate --db FILE --query Q --as-of T [--head F] [--out CSV] [--plot PNG]
    python3 -m vaduz fit-head --db FILE --query Q --train-as-of T1[,T2,...] --out HEAD
    python3 -m vaduz demo     (a shop database, a head fit and an honest evaluation)
"""

import argparse
import csv
import json
import math
import re
import sys
import time

from ._lib import VaduzError
from .errors import InputError
from .metrics import higher_is_better
from .predictor import Options, Predictor
from .source import format_time, time_label


class Progress:
    """A progress bar with rate and time left on stderr, drawn only when
    stderr is a terminal (pipes and logs stay clean)."""

    def __init__(self, stream, what="entities"):
        self.stream = stream
        self.what = what
        self.on = hasattr(stream, "isatty") and stream.isatty()
        self.t0 = None
        self.last = 0.0

    def __call__(self, done, total):
        if not self.on:
            return
        now = time.perf_counter()
        if done == 0 or self.t0 is None:
            self.t0 = now
        if 0 < done < total and now - self.last < 0.1:
            return
        self.last = now
        width = 30
        fill = width * done // max(total, 1)
        elapsed = max(now - self.t0, 1e-9)
        rate = done / elapsed
        left = (total - done) / rate if rate > 0 else math.inf
        eta = "%ds left" % left if math.isfinite(left) else "--"
        self.stream.write("\r[%s%s] %d/%d %s, %.1f/s, %s " % (
            "#" * fill, "." * (width - fill), done, total, self.what, rate, eta))
        if done >= total:
            self.stream.write("\n")
        self.stream.flush()


def positive(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a positive integer, got %r" % text) from None
    if v < 1:
        raise argparse.ArgumentTypeError("expected a positive integer, got %r" % text)
    return v


def add_source_arguments(p, db_required=True, db_help=None):
    p.add_argument("--db", metavar="FILE|DIR|URI", required=db_required, action="append",
                   help="SQLite database file, postgresql://USER@HOST:PORT/DBNAME (both "
                   "read-only; a password is best given in ~/.pgpass or PGPASSWORD), a folder "
                   "of CSV files (one table per file), or a CSV file (repeat --db for more)"
                   + ("; " + db_help if db_help else ""))
    p.add_argument("--schema", metavar="FILE", help="schema file written by `vaduz schema "
                   "--write`: its keys, links, time columns and dropped columns win over "
                   "what is inferred")
    p.add_argument("--time-column", action="append", default=[], metavar="TABLE.COLUMN",
                   help="time column of a table (default: its date column named as when the "
                   "row happened, never a last_update or a date of birth)")
    p.add_argument("--no-time-column", action="append", default=[], metavar="TABLE",
                   help="the table's rows have no time (always known)")
    p.add_argument("--link", action="append", default=[], metavar="CHILD.COLUMN=PARENT.COLUMN",
                   help="a link the database does not declare (checked: every value must be a "
                   "key of the parent)")
    p.add_argument("--no-infer", action="store_true",
                   help="take only declared keys and links (and the options): no keys, links, "
                   "date columns or times through links found from names and values")
    p.add_argument("--drop-column", action="append", default=[], metavar="TABLE.COLUMN",
                   help="leave a column out (e.g. one of a type the encoder does not read)")
    p.add_argument("--key", action="append", default=[], metavar="TABLE.COLUMN",
                   help="the key column of a view or of a table without a primary key")
    p.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                   help="a bind parameter of the query (JSON, or text; dates as "
                   "2024-06-30)")


def cmd_schema(args, out, err):
    from .source import open_source, read_schema
    from .sources.infer import read_schema_file, report_lines, write_schema_file

    schema = read_schema_file(args.schema) if args.schema else None
    src = open_source(db_arg(args))
    try:
        try:
            tables = read_schema(src, args.time_column, args.drop_column, args.key,
                                 links=args.link, no_time=args.no_time_column, schema=schema,
                                 infer=not args.no_infer)
        except src.Error as e:
            raise InputError("cannot read %s: %s" % (src.name, e)) from None
    finally:
        src.close()
    out.write("database: %s\n" % src.name)
    for line in report_lines(tables.plan):
        out.write(line + "\n")
    if args.write:
        write_schema_file(tables.plan, args.write)
        out.write("wrote %s (edit it, then pass --schema %s)\n" % (args.write, args.write))
    return 0


def add_model_arguments(p, head=True):
    p.add_argument("--checkpoint", metavar="FILE", help="model checkpoint (default: a random-"
                   "weight Q4 checkpoint written once to $VADUZ_CACHE or ~/.cache/vaduz)")
    if head:
        p.add_argument("--head", metavar="FILE", help="fine-tune head written by fit-head")
    p.add_argument("--context-cells", type=positive, default=32,
                   help="cell budget of one entity's context (default: %(default)s)")
    p.add_argument("--max-children", type=int, default=8,
                   help="children sampled per expanded row (default: %(default)s)")
    p.add_argument("--walks", type=int, default=4,
                   help="random walks from each entity (default: %(default)s)")
    p.add_argument("--walk-length", type=int, default=4,
                   help="steps per walk (default: %(default)s)")
    p.add_argument("--batch-size", type=positive, default=16,
                   help="entities per forward pass (default: %(default)s)")
    p.add_argument("--threads", type=int, default=0,
                   help="worker threads, 0 for all (default: %(default)s)")
    p.add_argument("--limit", type=positive, help="only the first N entities")
    p.add_argument("--seed", type=int, default=7, help="seed of context sampling")
    p.add_argument("--workers", type=positive, metavar="N", help="score on a local Dask "
                   "cluster of N worker processes (bound to 127.0.0.1; needs python3-distributed)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="score on an existing Dask cluster, "
                   "e.g. tcp://10.0.0.5:8786")


def options(args):
    return Options(context_cells=args.context_cells, max_children=args.max_children,
                   walks=args.walks, walk_length=args.walk_length, batch_size=args.batch_size,
                   threads=args.threads, seed=args.seed, limit=args.limit)


def db_arg(args):
    """--db once (a file, folder or URI) or repeated (CSV files)."""
    dbs = args.db or []
    return dbs[0] if len(dbs) == 1 else dbs


def open_predictor(args, err, db=None):
    """A Predictor for the command's options; closing it also stops the
    Dask cluster that --workers started."""
    cluster = None
    if args.workers and args.scheduler:
        raise InputError("give --workers or --scheduler, not both")
    if args.workers or args.scheduler:
        from .scoring import DaskCluster

        cluster = DaskCluster(workers=args.workers, scheduler=args.scheduler)
    try:
        p = Predictor(db or db_arg(args), checkpoint=args.checkpoint,
                      head=getattr(args, "head", None), options=options(args),
                      time_columns=args.time_column, drop_columns=args.drop_column,
                      keys=args.key, links=args.link, no_time_columns=args.no_time_column,
                      schema=args.schema, infer=not args.no_infer, progress=Progress(err),
                      log=lambda line: err.write(line + "\n"), cluster=cluster)
    except BaseException:
        if cluster is not None:
            cluster.close()
        raise
    p.own_cluster = cluster is not None
    return p


def plan_lines(query, analysis):
    plan = analysis["plan"]
    out = ["query:    %s" % query,
           "task:     %s (output: %s)" % (plan["task_type"], plan["output"]),
           "entity:   %s (key %s)" % (plan["entity_table"], plan["entity_pk"]),
           "target:   %s" % plan["target"]]
    for w in plan["windows"]:
        def b(x):
            return x if isinstance(x, str) else ("%g" % x)
        out.append("window:   %s.%s (%s, %s] %s, %d horizon(s) [%s]" % (
            w["table"], w["time_column"] or "(no time column)", b(w["start"]), b(w["end"]),
            w["unit"], w["horizons"], w["role"]))
    if not plan["selector_all"]:
        out.append("entities: %s" % ", ".join(plan["selector"]))
    return out


def data_lines(p):
    d = p.data
    counts = ", ".join("%s %d" % (t.name, d.offsets[t.index + 1] - d.offsets[t.index])
                       for t in p.tables)
    out = ["graph:    %d rows (%s), %d foreign-key edges" % (d.n_nodes, counts,
                                                            len(d.edge_src))]
    times = ["%s.%s" % (t.name, time_label(t)) for t in p.tables if t.has_time]
    out.append("times:    %s" % (", ".join(times) or "none: every row is always known"))
    if d.missing_parents:
        out.append("          skipped %d foreign key(s) naming no row" % d.missing_parents)
    if d.unreadable:
        out.append("          read %d unreadable value(s) as null" % d.unreadable)
    if d.null_keys:
        out.append("          left out %d row(s) without a primary key" % d.null_keys)
    for note in list(p.tables.notes) + d.notes:
        out.append("note:     %s" % note)
    if p.random_weights:
        out.append("model:    %s: RANDOM WEIGHTS, so the model's own predictions are not "
                   "meaningful; pass --checkpoint FILE for a trained model" % p.checkpoint)
    else:
        out.append("model:    %s (%d parameters)" % (p.checkpoint, p.model.num_params))
    if p.head is not None:
        out.append("head:     %s (%s, %d output(s))" % (p.head_path, p.head.task,
                                                       p.head.outputs))
    return out


def meaning(task, output):
    if task == "multilabel_ranking":
        if output == "multilabel":
            return ("prediction: per candidate, the probability that it is in the entity's "
                    "list")
        return "prediction: the top candidates, best first, with their scores"
    if task == "forecasting":
        return "prediction: the target over each horizon's window, in order"
    if task == "binary_classification":
        if output == "class":
            return "prediction: 1 when the target is more likely true than not, else 0"
        if output == "distribution":
            return "prediction: the probability that the target is true; p(0), p(1): both"
        return "prediction: the probability that the target is true"
    if task == "regression":
        return "prediction: the target's value in its own units"
    if output == "distribution":
        return "prediction: the most likely class; p(class): every class's probability"
    return "prediction: the most likely class; probability: its probability"


def _fmt(v):
    if isinstance(v, float):
        return "%.6f" % v
    return str(v)


def write_csv(path, header, rows):
    try:
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(header)
            w.writerows(rows)
    except OSError as e:
        raise InputError("cannot write %s: %s" % (path, e)) from None


def timing_line(s):
    parts = []
    for k in ("labels", "graph", "assembly", "encoding", "forward", "fitting"):
        if k in s:
            parts.append("%s %.2f s" % (k, s[k]))
    return "time:     %s" % ", ".join(parts)


# --------------------------------------------------------------------------
# Commands
# --------------------------------------------------------------------------


def cmd_predict(args, out, err):
    with open_predictor(args, err) as p:
        return show_predictions(p, args, out, err)


def params(args):
    """--param NAME=VALUE values: JSON when they parse as JSON, else text;
    a value that reads as a date is bound as a date."""
    out = {}
    for item in getattr(args, "param", None) or []:
        name, sep, text = item.partition("=")
        if not sep or not name:
            raise InputError("--param expects NAME=VALUE, got %r" % item)
        try:
            value = json.loads(text)
        except ValueError:
            value = text
        if isinstance(value, str) and re.match(r"^\d{4}-\d{2}-\d{2}([ T].*)?$", value):
            value = {"__date__": value}
        out[name] = value
    return out


def warn_once(p, query, analysis, err):
    """The plan's warnings, on stderr, once per query."""
    said = p.__dict__.setdefault("_warned", set())
    if query in said:
        return
    said.add(query)
    for w in analysis["plan"]["warnings"]:
        err.write("warning: %s\n" % w)


def show_predictions(p, args, out, err=None):
    err = err or sys.stderr
    q = p.query(args.query, params(args))
    analysis = q.analysis
    warn_once(p, args.query, analysis, err)
    explain = analysis["query"].get("explain")
    if explain:
        return show_explain(p, q, args, explain, out)
    r = p.predict(q, args.as_of)
    for line in plan_lines(args.query, analysis) + data_lines(p):
        out.write(line + "\n")
    out.write("as of:    %s (%s)\n" % (format_time(r.as_of), r.as_of_from))
    if r.assumption:
        out.write("assuming: %s (the prediction without it is shown beside)\n" % r.assumption)
    out.write("%s\n" % meaning(r.task, r.output))
    if r.horizons:
        out.write("horizons: %s\n" % ", ".join(
            "%d = (%s, %s]" % (h + 1, format_time(a), format_time(b))
            for h, (a, b) in enumerate(r.horizons)))
    out.write("\n")
    long = r.task in ("multilabel_ranking", "forecasting")
    header, rows = long_table(r) if long else prediction_table(r)
    out.write("%-16s %s\n" % (header[0], "  ".join(header[1:])))
    if long:
        per = {}
        for row in rows:
            per.setdefault(row[0], []).append(row)
        shown_keys = list(per) if args.show == 0 else list(per)[:args.show]
        for k in shown_keys:
            for row in per[k]:
                out.write("%-16s %s\n" % (row[0], "  ".join(_fmt(v) for v in row[1:])))
        more = len(per) - len(shown_keys)
    else:
        shown = len(rows) if args.show == 0 else min(args.show, len(rows))
        for row in rows[:shown]:
            out.write("%-16s %s\n" % (row[0], "  ".join(_fmt(v) for v in row[1:])))
        more = len(rows) - shown
    if more > 0:
        out.write("... %d more (--show 0 prints all, --out FILE writes a CSV)\n" % more)
    if args.out:
        write_csv(args.out, header, [[repr(v) if isinstance(v, float) else v for v in row]
                                     for row in rows])
        out.write("wrote %s\n" % args.out)
    s = r.seconds
    n = len(r.keys)
    fwd = max(s.get("forward", 0.0), 1e-9)
    out.write("\npredicted %d entities: %.1f entities/s, %.0f cells/s in the forward pass "
              "(%d cells, %.1f per entity, batches of %d, %s)\n" % (
                  n, n / fwd, r.cells / fwd, r.cells, r.cells / n, p.options.batch_size,
                  p.xb.name))
    out.write(timing_line(s) + "\n")
    return 0


def prediction_table(r):
    """(header, rows) of a prediction result, one row per entity."""
    keys, values = list(r.keys), list(r.values)
    header = [r.key_column, "prediction"]
    cols = [values]
    if r.probabilities is not None:
        header.append("probability")
        cols.append(list(r.probabilities))
    if r.distribution is not None:
        classes = sorted({c for d in r.distribution for c in d}, key=str)
        for c in classes:
            header.append("p(%s)" % c)
            cols.append([d.get(c, 0.0) for d in r.distribution])
    if r.assumed is not None:
        header.append("prediction_assuming")
        cols.append(list(r.assumed))
        if r.assumed_probabilities is not None:
            header.append("probability_assuming")
            cols.append(list(r.assumed_probabilities))
    rows = [[k] + [c[i] for c in cols] for i, k in enumerate(keys)]
    return header, rows


def long_table(r):
    """(header, rows) of a ranking, multilabel or forecast result: one row
    per (key, rank), (key, candidate) or (key, horizon)."""
    keys = list(r.keys)
    assumed = r.assumed is not None
    rows = []
    if r.task == "forecasting":
        header = [r.key_column, "horizon", "prediction"] + (
            ["prediction_assuming"] if assumed else [])
        for i, k in enumerate(keys):
            for h, v in enumerate(list(r.values[i])):
                rows.append([k, h + 1, float(v)] + ([float(r.assumed[i][h])] if assumed else []))
        return header, rows
    if r.output == "multilabel":
        header = [r.key_column, "candidate", "probability"] + (
            ["probability_assuming"] if assumed else [])
        for i, k in enumerate(keys):
            other = dict(zip(r.assumed[i], r.assumed_probabilities[i])) if assumed else {}
            for c, v in zip(r.values[i], r.probabilities[i]):
                rows.append([k, c, v] + ([other.get(c, float("nan"))] if assumed else []))
        return header, rows
    header = [r.key_column, "rank", "candidate", "score"] + (
        ["candidate_assuming", "score_assuming"] if assumed else [])
    for i, k in enumerate(keys):
        for n, (c, v) in enumerate(zip(r.values[i], r.scores[i])):
            rows.append([k, n + 1, c, v] + ([r.assumed[i][n], r.assumed_scores[i][n]]
                                            if assumed else []))
    return header, rows


def show_explain(p, q, args, explain, out):
    mode, fmt = explain["mode"], explain["format"]
    if mode == "PLAN":
        if fmt == "JSON":
            out.write(json.dumps(q.analysis, indent=1, sort_keys=False) + "\n")
        else:
            for line in plan_lines(args.query, q.analysis):
                out.write(line + "\n")
        return 0
    if mode == "ANALYZE":
        return _analyze(p, q, args, out)
    if mode == "CONTEXT":
        result = p.context(q, args.as_of, limit=args.limit or 5)
        if fmt == "JSON":
            out.write(json.dumps([{"key": k, "rows": [{"table": t, "key": key, "time": tm,
                                                       "why": why} for t, key, tm, why in rows]}
                                  for k, rows in result], default=str, indent=1) + "\n")
            return 0
        for k, rows in result:
            out.write("%s %s: %d rows\n" % (q.entity.pk, k, len(rows)))
            for t, key, tm, why in rows:
                out.write("  %-16s %-12s %-19s %s\n" % (t, key, format_time(tm), why))
        return 0
    if mode == "ABLATION":
        changes, _ = p.ablation(q, args.as_of)
        what = ("share of changed classes" if q.task == "multiclass_classification"
                else "mean absolute change")
        if fmt == "JSON":
            out.write(json.dumps({t: c for t, c in changes}, indent=1) + "\n")
            return 0
        out.write("ablation: %s of the predictions without each table\n" % what)
        for t, c in changes:
            out.write("  %-16s %.6f\n" % (t, c))
        return 0
    raise InputError("EXPLAIN %s is not supported" % mode)


def _analyze(p, q, args, out):
    """EXPLAIN ANALYZE: run the query and report each stage."""
    t0 = time.perf_counter()
    r = p.predict(q, args.as_of)
    total = time.perf_counter() - t0
    s = r.seconds
    n = len(r.keys)
    if explain_format(q) == "JSON":
        out.write(json.dumps({"entities": n, "cells": r.cells, "seconds": s}, indent=1) + "\n")
        return 0
    out.write("analyze:  %d entities, %d cells (%.1f per entity), %.2f s in all\n"
              % (n, r.cells, r.cells / n, total))
    for k in ("labels", "graph", "assembly", "encoding", "forward"):
        if k in s:
            out.write("  %-10s %.3f s\n" % (k, s[k]))
    return 0


def explain_format(q):
    return q.analysis["query"]["explain"]["format"]


def cmd_evaluate(args, out, err):
    with open_predictor(args, err) as p:
        return show_evaluation(p, args, out, err)


def show_evaluation(p, args, out, err):
    q = p.query(args.query, params(args))
    analysis = q.analysis
    warn_once(p, args.query, analysis, err)
    if analysis["query"].get("explain"):
        raise InputError("EXPLAIN queries run with the predict command")
    for line in plan_lines(args.query, analysis) + data_lines(p):
        out.write(line + "\n")
    e = p.evaluate(q, args.as_of)
    out.write("as of:    %s\n" % format_time(e.as_of))
    out.write("scored:   %d entities with a label" % len(e.keys))
    out.write(", %d without (no value in the window)\n" % e.unlabelled if e.unlabelled
              else "\n")
    if e.task == "multilabel_ranking":
        out.write("baselines: constant = the items most frequent among the labels; history = "
                  "the entity's own items of the window just before the cut-off, then the "
                  "frequent ones\n")
    else:
        out.write("baselines: constant = %s; history = the same target over the window just "
                  "before the cut-off\n" % (
                      "the base rate" if e.task == "binary_classification"
                      else "the mean" if e.task in ("regression", "forecasting")
                      else "the majority class"))
    for name, row in e.metrics.items():
        out.write("%s: %s (constant %s, history %s; %s is better)\n" % (
            name, _metric(row["model"]), _metric(row["constant"]), _metric(row["history"]),
            "higher" if higher_is_better(name) else "lower"))
    if args.out:
        if e.task == "multilabel_ranking":
            write_csv(args.out, [e.key_column, "label", "prediction"],
                      [[k, " ".join(map(str, y)), " ".join(map(str, v))]
                       for k, y, v in zip(e.keys, e.labels, e.predictions)])
        elif e.task == "forecasting":
            write_csv(args.out, [e.key_column, "horizon", "label", "prediction"],
                      [[k, h + 1, y[h], repr(float(v[h]))]
                       for k, y, v in zip(e.keys, e.labels, e.predictions)
                       for h in range(len(y))])
        else:
            write_csv(args.out, [e.key_column, "label", "prediction"],
                      [[k, y, repr(v) if isinstance(v, float) else v]
                       for k, y, v in zip(e.keys, e.labels, e.predictions)])
        out.write("wrote %s\n" % args.out)
    if getattr(args, "plot", None):
        plot(e, args.plot)
        out.write("wrote %s\n" % args.plot)
    out.write(timing_line(e.seconds) + "\n")
    return 0


def _metric(v):
    return "n/a" if isinstance(v, float) and math.isnan(v) else "%.4f" % v


def plot(e, path):
    """The ROC curve (binary) or predicted against true values
    (regression), drawn with matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise InputError("--plot needs matplotlib: install the Debian package "
                         "python3-matplotlib") from None
    y, p = list(e.labels), list(e.predictions)
    fig, ax = plt.subplots(figsize=(5, 5))
    try:
        if e.task == "binary_classification":
            pts = roc_points(y, p)
            ax.plot([a for a, _ in pts], [b for _, b in pts], label="model")
            ax.plot([0, 1], [0, 1], linestyle="--", color="grey", label="chance")
            ax.set_xlabel("false positive rate")
            ax.set_ylabel("true positive rate")
            ax.set_title("ROC, AUROC %s" % _metric(e.metrics["auroc"]["model"]))
            ax.legend(loc="lower right")
        elif e.task == "regression":
            ax.scatter(y, p, s=8)
            lo, hi = min(y + p), max(y + p)
            ax.plot([lo, hi], [lo, hi], linestyle="--", color="grey")
            ax.set_xlabel("true value")
            ax.set_ylabel("prediction")
        else:
            raise InputError("--plot draws binary and regression tasks only")
        fig.savefig(path, dpi=100)
    except OSError as ex:
        raise InputError("cannot write %s: %s" % (path, ex)) from None
    finally:
        plt.close(fig)


def roc_points(y, p):
    """(false positive rate, true positive rate) at every threshold."""
    pos = sum(1 for v in y if v) or 1
    neg = (len(y) - sum(1 for v in y if v)) or 1
    pts = [(0.0, 0.0)]
    tp = fp = 0
    order = sorted(range(len(p)), key=lambda i: -p[i])
    for n, i in enumerate(order):
        if y[i]:
            tp += 1
        else:
            fp += 1
        if n + 1 == len(order) or p[order[n + 1]] != p[i]:
            pts.append((fp / neg, tp / pos))
    return pts


def cmd_fit_head(args, out, err):
    with open_predictor(args, err) as p:
        return show_fit(p, args, args.train_as_of.split(","), args.out, out)


def show_fit(p, args, cutoffs, path, out):
    r = p.fit_head(args.query, [c.strip() for c in cutoffs], path, params=params(args))
    out.write("fitted a %s head on %d entities at %s\n" % (
        r.meta["task"], r.rows, ", ".join(format_time(t) for t in r.meta["train_as_of"])))
    out.write("training fit: %s\n" % ", ".join("%s %s" % (k, _metric(v))
                                              for k, v in r.train_metrics.items()))
    out.write("wrote %s (and %s.json); loaded back through the library\n" % (path, path))
    out.write(timing_line(r.seconds) + "\n")
    return 0


def add_query(p, required=True, default=None):
    p.add_argument("--query", required=required, default=default,
                   help="RelQL query" + (" (default: %(default)s)" if default else ""))


def build_parser():
    from . import demo

    p = argparse.ArgumentParser(prog="python3 -m vaduz",
                                description="vaduz: relational foundation model runtime")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")

    s = sub.add_parser("predict", help="predict a query's target for every entity",
                       description="Predict a query's target for every entity of its "
                       "population at a cut-off.")
    add_source_arguments(s)
    add_query(s)
    s.add_argument("--as-of", metavar="TIME", help="cut-off, e.g. 2024-06-30 (default: the "
                   "query's AS OF date, else the latest time in the data)")
    add_model_arguments(s)
    s.add_argument("--out", metavar="CSV", help="write every prediction to a CSV file")
    s.add_argument("--show", type=int, default=20,
                   help="predictions to print, 0 for all (default: %(default)s)")

    s = sub.add_parser("evaluate", help="score predictions against the database's own labels",
                       description="Predict at a cut-off, compute the true targets from the "
                       "window after it, and print the task's metrics beside two baselines.")
    add_source_arguments(s)
    add_query(s)
    s.add_argument("--as-of", metavar="TIME", required=True, help="cut-off, e.g. 2024-06-30")
    add_model_arguments(s)
    s.add_argument("--out", metavar="CSV", help="write key, label and prediction to a CSV file")
    s.add_argument("--plot", metavar="PNG", help="draw the ROC curve (binary) or predicted "
                   "against true values (regression); needs matplotlib")

    s = sub.add_parser("fit-head", help="fit a fine-tune head on labels at earlier cut-offs",
                       description="Fit a linear head on the model's target features and the "
                       "database's labels at one or more training cut-offs.")
    add_source_arguments(s)
    add_query(s)
    s.add_argument("--train-as-of", metavar="T1[,T2,...]", required=True,
                   help="training cut-offs, comma-separated")
    s.add_argument("--out", metavar="HEAD", required=True, help="head file to write")
    add_model_arguments(s, head=False)

    s = sub.add_parser("demo", help="the whole pipeline on a small shop database",
                       description="Create a small shop database (or read --db), fit a head at "
                       "two earlier cut-offs, evaluate at a later one and predict.")
    demo.add_arguments(s)
    s = sub.add_parser("schema", help="the tables, keys, links and times as the host reads them",
                       description="Print every table with its key, links (declared or "
                       "inferred, and why), time column, column kinds, and what is left out "
                       "and why; --write saves it as an editable schema file.")
    add_source_arguments(s)
    s.add_argument("--write", metavar="FILE", help="write the schema file (JSON) that "
                   "--schema FILE reads back")
    sub.add_parser("info", help="where the library is and what it can use")
    return p


def main(argv=None, out=None, err=None):
    out = out or sys.stdout
    err = err or sys.stderr
    p = build_parser()
    args = p.parse_args(argv)
    handlers = {"predict": cmd_predict, "evaluate": cmd_evaluate, "fit-head": cmd_fit_head,
                "schema": cmd_schema}
    if args.command == "info":
        return info(out, err)
    if args.command == "demo":
        from . import demo

        handlers["demo"] = demo.run
    if args.command not in handlers:
        p.print_help(err)
        return 2
    try:
        return handlers[args.command](args, out, err)
    except (InputError, VaduzError) as e:
        err.write("vaduz %s: error: %s\n" % (args.command, e))
        return 1
    except KeyboardInterrupt:
        err.write("\nvaduz %s: interrupted\n" % args.command)
        return 130


def info(out, err):
    import vaduz

    try:
        path = vaduz.library_path()
    except vaduz.VaduzError as e:
        err.write("vaduz: error: %s\n" % e)
        return 1
    out.write("library: %s\n" % path)
    out.write("numpy:   %s\n" % ("yes" if vaduz.HAVE_NUMPY else "no"))
    out.write("devices: %s\n" % ", ".join(n for n in vaduz.DEVICES if vaduz.device_available(n)))
    return 0
