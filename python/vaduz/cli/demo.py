"""`vaduz demo`: the whole pipeline on a small shop database (see
vaduz.demo): a head fitted at two cut-offs, an evaluation one window later,
and the predictions."""

import os
import sqlite3
import tempfile

from .. import atomic
from ..demo import DEFAULT_QUERY, make_default_db
from ..errors import InputError
from ..native.lib import _np
from ..sources.base import format_time
from ..tasks.labels import shift
from . import common
from .evaluate import show_evaluation
from .fit_head import show_fit
from .predict import show_predictions


def add_arguments(p):
    common.add_source_arguments(p, db_required=False,
                             db_help="default: create a small shop database of customers, "
                             "products and orders")
    p.add_argument("--query", default=DEFAULT_QUERY, help="RelQL query (default: %(default)s)")
    p.add_argument("--as-of", metavar="TIME", help="cut-off of the final predictions (default: "
                   "the query's AS OF date, else the latest time in the data)")
    p.add_argument("--customers", type=common.positive, default=150,
                   help="customers in the created database (default: %(default)s)")
    p.add_argument("--write-db", metavar="FILE", help="keep the created database in FILE")
    p.add_argument("--write-head", metavar="FILE", help="keep the fitted head in FILE (and its "
                   "notes in FILE.json); otherwise it is removed when the demo ends")
    p.add_argument("--no-fit", action="store_true",
                   help="skip the head fit and evaluation; only predict")
    common.add_model_arguments(p, head=False)
    p.add_argument("--out", metavar="FILE", help="write every prediction to a CSV file")
    p.add_argument("--show", type=int, default=20,
                   help="predictions to print, 0 for all (default: %(default)s)")


def _open_db(args, err, tmpdir):
    if args.db:
        return common.db_arg(args)
    path = args.write_db or os.path.join(tmpdir, "shop.sqlite")
    if args.write_db and os.path.exists(path):
        raise InputError("--write-db %s: the file exists already" % path)
    make_default_db(path, customers=args.customers, seed=args.seed)
    err.write("created the demo database %s (%d customers)\n" % (
        path if args.write_db else "in a temporary file", args.customers))
    return path


def run(args, out, err):
    for path, what in ((args.out, "--out"), (args.write_head, "--write-head")):
        if path:
            atomic.check(path, what)
    with tempfile.TemporaryDirectory(prefix="vaduz-demo-") as tmpdir:
        db = _open_db(args, err, tmpdir)
        args.head = None
        with common.open_predictor(args, err, db=db) as p:
            if not args.no_fit:
                _fit_and_evaluate(p, args, out, err, tmpdir)
            out.write("\n== predictions\n")
            return show_predictions(p, args, out, err)


def _fit_and_evaluate(p, args, out, err, tmpdir):
    """Fit a head at two cut-offs one window apart, evaluate one window
    later, where the labels are all in the data."""
    plan = p.query(args.query, common.params(args)).plan
    target = [w for w in plan["windows"] if w["role"] == "target"]
    end = target[0]["end"] if target else None
    if not isinstance(end, (int, float)) or end <= 0:
        out.write("note:     the query's target has no finite future window, so the demo "
                  "skips fitting and evaluation\n")
        return
    unit = target[0]["unit"]
    latest, _ = p.resolve_as_of(args.query, None)
    evaluate_at = shift(latest, -end, unit)
    train = [shift(evaluate_at, -2 * end, unit), shift(evaluate_at, -end, unit)]
    if _np is None:
        out.write("note:     fitting a head needs numpy (Debian python3-numpy); evaluating the "
                  "backbone alone\n")
    else:
        out.write("== fit a head at %s and %s\n" % tuple(format_time(t) for t in train))
        head = args.write_head or os.path.join(tmpdir, "head.safetensors")
        try:
            show_fit(p, args, [repr(t) for t in train], head, out)
            if not args.write_head:
                out.write("note:     the head is in a temporary folder removed when the demo "
                          "ends; --write-head FILE keeps it\n")
        except InputError as e:
            out.write("note:     no head fitted: %s\n" % e)
    out.write("\n== evaluate at %s\n" % format_time(evaluate_at))
    ev_args = _Args(query=args.query, as_of=repr(evaluate_at), out=None, plot=None,
                    param=args.param)
    try:
        show_evaluation(p, ev_args, _Quiet(out), err)
    except InputError as e:
        out.write("note:     no evaluation: %s\n" % e)
    if p.random_weights:
        out.write("note:     the backbone has RANDOM WEIGHTS: the head learns from random "
                  "features, so compare its numbers with the baselines, not with a trained "
                  "model's\n")


class _Args:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class _Quiet:
    """Passes only the metric and summary lines of an evaluation through
    (the plan was printed once already)."""

    def __init__(self, out):
        self.out = out

    def write(self, text):
        head = text.split(":", 1)[0]
        if head in ("query", "task", "entity", "target", "window", "graph", "model", "head",
                    "entities", "warning") or text.startswith("          "):
            return
        self.out.write(text)


def main(args, out=None, err=None):
    """Runs the demo with parsed arguments (kept for callers of earlier
    versions; `python3 -m vaduz demo` goes through common.main)."""
    import sys

    out = out or sys.stdout
    err = err or sys.stderr
    try:
        return run(args, out, err)
    except (InputError, sqlite3.Error) as e:
        err.write("vaduz demo: error: %s\n" % e)
        return 1
    except Exception as e:  # VaduzError
        from ..native.lib import VaduzError

        if isinstance(e, VaduzError):
            err.write("vaduz demo: error: %s\n" % e)
            return 1
        raise
