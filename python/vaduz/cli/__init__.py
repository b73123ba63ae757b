"""The command line: a few lines each over the `Predictor` API.

    python3 -m vaduz predict  --db FILE --query Q [--as-of T] [--head F] [--out CSV]
    python3 -m vaduz evaluate --db FILE --query Q --as-of T [--head F] [--out CSV] [--plot PNG]
    python3 -m vaduz fit-head --db FILE --query Q --train-as-of T1[,T2,...] --out HEAD
    python3 -m vaduz train    --db FILE --query Q --train-as-of T1,T2,... --out DIR
    python3 -m vaduz pretrain --db FILE [--db FILE2 ...] --out DIR
    python3 -m vaduz demo     (a shop database, a head fit and an honest evaluation)
    python3 -m vaduz schema   --db FILE|DIR [--write SCHEMA.json]

--db also takes a folder of CSV files (or CSV files, --db repeated).

Each command is a module here (predict, evaluate, fit_head, demo, schema) of a few
functions over the `Predictor` API; common holds what they share.
"""

import argparse
import sys

from ..errors import InputError
from ..native.lib import VaduzError
from . import demo, schema
from .common import add_model_arguments, add_query, add_source_arguments
from .evaluate import cmd_evaluate
from .fit_head import cmd_fit_head
from .predict import cmd_predict
from . import train as train_cli


def build_parser():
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
    s.add_argument("--model", choices=("vaduz", "gbdt"), default="vaduz",
                   help="vaduz: the model (and --head); gbdt: the gradient-boosted baseline, "
                   "fitted on cut-offs one target window apart before --as-of (needs "
                   "python3-sklearn) (default: %(default)s)")
    s.add_argument("--gbdt-engine", choices=("sklearn", "xgboost"), default="sklearn",
                   help="the trees of the gradient-boosted baseline: scikit-learn's histogram "
                   "boosting or xgboost (python3-xgboost) (default: %(default)s)")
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
    s.add_argument("--no-gbdt", action="store_true", help="leave out the gradient-boosted "
                   "baseline (fitted on cut-offs before --as-of; it takes the longest)")
    s.add_argument("--gbdt-engine", choices=("sklearn", "xgboost"), default="sklearn",
                   help="the trees of the gradient-boosted baseline: scikit-learn's histogram "
                   "boosting or xgboost (python3-xgboost) (default: %(default)s)")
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

    train_cli.add_train(sub)
    train_cli.add_pretrain(sub)

    s = sub.add_parser("demo", help="the whole pipeline on a small shop database",
                       description="Create a small shop database (or read --db), fit a head at "
                       "two earlier cut-offs, evaluate at a later one and predict.")
    demo.add_arguments(s)
    s = sub.add_parser("schema", help="the tables, keys, links and times as the host reads them",
                       description="Print every table with its key, links (declared or "
                       "inferred, and why), time column, column kinds, and what is left out "
                       "and why; --write saves it as an editable schema file.")
    schema.add_arguments(s)
    sub.add_parser("info", help="where the library is and what it can use")
    return p


def main(argv=None, out=None, err=None):
    out = out or sys.stdout
    err = err or sys.stderr
    p = build_parser()
    args = p.parse_args(argv)
    handlers = {"predict": cmd_predict, "evaluate": cmd_evaluate, "fit-head": cmd_fit_head,
                "schema": schema.cmd_schema, "train": train_cli.cmd_train,
                "pretrain": train_cli.cmd_pretrain}
    if args.command == "info":
        return info(out, err)
    if args.command == "demo":
            handlers["demo"] = demo.run
    if args.command not in handlers:
        p.print_help(err)
        return 2
    try:
        return handlers[args.command](args, out, err)
    except (InputError, VaduzError) as e:
        err.write("vaduz %s: error: %s\n" % (args.command, _explained(str(e))))
        return 1
    except MemoryError:
        err.write("vaduz %s: error: %s\n" % (args.command, _explained("MemoryError")))
        return 1
    except Exception as e:
        # The database failing under a command that already read it (a file
        # locked, truncated or removed, a server stopped) is the user's to
        # fix, not a fault of the host: one line, no traceback.
        if not _database_error(e):
            raise
        lines = str(e).strip().splitlines()
        err.write("vaduz %s: error: the database could not be read: %s\n" % (
            args.command, lines[0] if lines else type(e).__name__))
        return 1
    except KeyboardInterrupt:
        err.write("\nvaduz %s: interrupted\n" % args.command)
        return 130


def _database_error(e):
    import sqlite3

    if isinstance(e, sqlite3.Error):
        return True
    psycopg = sys.modules.get("psycopg")
    return psycopg is not None and isinstance(e, psycopg.Error)


def _explained(msg):
    """A failed allocation said in words, with what to try."""
    if "bad_alloc" in msg or msg == "MemoryError":
        return ("out of memory (%s): the process's memory limit (ulimit -v) or the machine's "
                "memory is too small for this model and batch; raise the limit, or try a "
                "smaller --batch-size or --threads" % msg)
    return msg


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
