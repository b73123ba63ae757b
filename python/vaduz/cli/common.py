"""What every command shares: its options, opening the predictor they
describe, the plan and data lines printed before results, and the formats
of values, times and CSV files."""

import argparse
import csv
import json
import math
import re
import time

from .. import atomic
from ..errors import InputError
from ..model.fit import read_meta
from ..predictor import Options, Predictor
from ..results import SAMPLING, SAMPLING_BEFORE
from ..sources import time_label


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


def positive_float(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a positive number, got %r" % text) from None
    if not v > 0 or v == float("inf"):
        raise argparse.ArgumentTypeError("expected a positive number, got %r" % text)
    return v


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


def add_model_arguments(p, head=True):
    p.add_argument("--checkpoint", metavar="FILE", help="model checkpoint (default: a random-"
                   "weight Q4 checkpoint written once to $VADUZ_CACHE or ~/.cache/vaduz)")
    if head:
        p.add_argument("--head", metavar="FILE", help="fine-tune head written by fit-head")
    # The sampling options default to what the head's notes record (a head
    # reads contexts of the kind it was fitted on), else to Options().
    p.add_argument("--context-cells", type=positive, default=None,
                   help="cell budget of one entity's context (default: the head's, else 32)")
    p.add_argument("--context-days", type=positive_float, default=None, metavar="DAYS",
                   help="contexts hold rows of at most DAYS days before the cut-off "
                   "(default: the head's, else any age)")
    p.add_argument("--max-children", type=int, default=None,
                   help="children sampled per expanded row (default: the head's, else 8)")
    p.add_argument("--walks", type=int, default=None,
                   help="random walks from each entity (default: the head's, else 4)")
    p.add_argument("--walk-length", type=int, default=None,
                   help="steps per walk (default: the head's, else 4)")
    p.add_argument("--batch-size", type=positive, default=16,
                   help="entities per forward pass (default: %(default)s)")
    p.add_argument("--threads", type=int, default=0,
                   help="worker threads, 0 for all (default: %(default)s)")
    p.add_argument("--limit", type=positive, help="only the first N entities")
    p.add_argument("--seed", type=int, default=7, help="seed of context sampling")
    p.add_argument("--precision", choices=("exact", "int8"), default="exact",
                   help="products of an I8 or Q4 checkpoint: exact (weights widened to "
                   "floats) or int8 (inputs quantized too; faster) (default: %(default)s)")
    p.add_argument("--label-history", type=int, default=None, metavar="K",
                   help="earlier windows of the target each context holds, 0 for none "
                   "(default: the head's, else 8)")
    p.add_argument("--record", action=argparse.BooleanOptionalAction, default=None,
                   help="each context also holds its entity's record: counts, shares and "
                   "recent means of the rows that refer to it (default: the head's, else off)")
    p.add_argument("--record-parents", action=argparse.BooleanOptionalAction, default=None,
                   help="the record also holds the target as the entity's latest parents met "
                   "it, e.g. a driver's constructor (default: the head's, else off)")
    p.add_argument("--workers", type=positive, metavar="N", help="score on a local Dask "
                   "cluster of N worker processes (bound to 127.0.0.1; needs python3-distributed)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="score on an existing Dask cluster, "
                   "e.g. tcp://10.0.0.5:8786")


def add_query(p, required=True, default=None):
    p.add_argument("--query", required=required, default=default,
                   help="RelQL query" + (" (default: %(default)s)" if default else ""))


def options(args, sampling=None):
    """Options of the command line; a sampling option not given takes the
    value of `sampling` (a head's notes), else the default."""
    base = Options()
    given = {}
    for k in SAMPLING:
        v = getattr(args, k, None)
        if v is None:
            v = getattr(base, k) if sampling is None else sampling.get(
                k, SAMPLING_BEFORE.get(k, getattr(base, k)))
        given[k] = v
    given["label_history"] = max(int(given["label_history"] or 0), 0)
    return Options(batch_size=args.batch_size, threads=args.threads, seed=args.seed,
                   limit=args.limit, precision=args.precision, **given)


def db_arg(args):
    """--db once (a file, folder or URI) or repeated (CSV files)."""
    dbs = args.db or []
    return dbs[0] if len(dbs) == 1 else dbs


def open_predictor(args, err, db=None, checkpoint=None):
    """A Predictor for the command's options; closing it also stops the
    Dask cluster that --workers started."""
    cluster = None
    if args.workers and args.scheduler:
        raise InputError("give --workers or --scheduler, not both")
    if args.workers or args.scheduler:
        from ..model.scoring import DaskCluster

        cluster = DaskCluster(workers=args.workers, scheduler=args.scheduler)
    try:
        head = getattr(args, "head", None)
        sampling = (read_meta(head) or {}).get("sampling") if head else None
        p = Predictor(db or db_arg(args), checkpoint=checkpoint or args.checkpoint,
                      head=head, options=options(args, sampling),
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


def plan_lines(query, analysis):
    plan = analysis["plan"]
    out = ["query:    %s" % query,
           "task:     %s (output: %s)" % (plan["task_type"], plan["output"]),
           "entity:   %s (key %s)" % (plan["entity_table"], plan["entity_pk"]),
           "target:   %s" % target_text(analysis)]
    for w in plan["windows"]:
        def b(x):
            return x if isinstance(x, str) else ("%g" % x)
        out.append("window:   %s.%s (%s, %s] %s, %d horizon(s) [%s]" % (
            w["table"], w["time_column"] or "(no time column)", b(w["start"]), b(w["end"]),
            w["unit"], w["horizons"], w["role"]))
    if not plan["selector_all"]:
        out.append("entities: %s" % ", ".join(plan["selector"]))
    return out


_OPS = {"GT": ">", "LT": "<", "EQ": "=", "NEQ": "!=", "GE": ">=", "LE": "<=",
        "STARTS_WITH": "STARTS WITH", "ENDS_WITH": "ENDS WITH", "CONTAINS": "CONTAINS",
        "NOT_CONTAINS": "NOT CONTAINS", "LIKE": "LIKE", "NOT_LIKE": "NOT LIKE", "IN": "IN",
        "NOT_IN": "NOT IN", "IS_NULL": "IS NULL", "IS_NOT_NULL": "IS NOT NULL"}


def target_text(analysis):
    """The plan's target text with each aggregation's row filter put back
    (the plan leaves filters out; the header should say which rows count)."""
    text = analysis["plan"]["target"]
    for agg in _aggs(analysis["query"].get("target")):
        if agg.get("filter") is None:
            continue
        col = agg["column"]
        bare = "%s(%s.%s)" % (agg["func"], col["table"], col["column"])
        try:
            shown = "%s(%s.%s WHERE %s)" % (agg["func"], col["table"], col["column"],
                                            _expr(agg["filter"]))
        except (KeyError, TypeError):
            continue  # a form this display does not know: the plan's text
        text = text.replace(bare, shown, 1)
    return text


def _aggs(node):
    if isinstance(node, dict):
        if node.get("kind") == "agg":
            yield node
        for v in node.values():
            yield from _aggs(v)
    elif isinstance(node, list):
        for v in node:
            yield from _aggs(v)


def _expr(n):
    kind = n["kind"]
    if kind == "col":
        return "%s.%s" % (n["table"], n["column"])
    if kind == "cond":
        op = _OPS[n["op"]]
        if n["op"] in ("IS_NULL", "IS_NOT_NULL"):
            return "%s %s" % (_expr(n["left"]), op)
        right = _expr(n["right_expr"]) if n.get("right_expr") else _lit(n.get("right"))
        return "%s %s %s" % (_expr(n["left"]), op, right)
    if kind == "logic":
        return "(%s %s %s)" % (_expr(n["left"]), n["op"], _expr(n["right"]))
    if kind == "not":
        return "NOT (%s)" % _expr(n["expr"])
    raise KeyError(kind)


def _lit(v):
    if isinstance(v, bool) or v is None:
        return repr(v)
    if isinstance(v, str):
        return "'%s'" % v.replace("'", "''")
    if isinstance(v, float) and v.is_integer():
        return "%d" % v
    if isinstance(v, list):
        return "(%s)" % ", ".join(_lit(x) for x in v)
    if isinstance(v, dict) and "date" in v:
        return "DATE '%s'" % v["date"]
    return str(v)


def data_lines(p):
    d = p.data
    counts = ", ".join("%s %d" % (t.name, d.offsets[t.index + 1] - d.offsets[t.index])
                       for t in p.tables)
    out = ["graph:    %d rows (%s), %d foreign-key edges" % (d.n_nodes, counts,
                                                            d.n_edges)]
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


def _metric(v):
    return "n/a" if isinstance(v, float) and math.isnan(v) else "%.4f" % v


def write_csv(path, header, rows):
    with atomic.replacing(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        w.writerows(rows)


def timing_line(s):
    parts = []
    for k in ("labels", "graph", "assembly", "encoding", "forward", "fitting"):
        if k in s:
            parts.append("%s %.2f s" % (k, s[k]))
    if "sent_per_worker" in s:
        parts.append("sent to each worker %.1f MB" % (s["sent_per_worker"] / 1e6))
    return "time:     %s" % ", ".join(parts)
