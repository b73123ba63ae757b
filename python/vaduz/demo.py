"""The demo: the whole pipeline on a small shop database, end to end.

    python3 -m vaduz demo [--db FILE] [--query TEXT] [--as-of TIME] ...

1. create a shop database (customers, products, orders with timestamps and
   foreign keys), or read --db;
2. fit a fine-tune head at two earlier cut-offs (labels from the database);
3. evaluate it at a later cut-off against the constant and history
   baselines, so the number printed is an honest, measured one;
4. predict every customer's target after the latest time in the data.

With the default random backbone weights the head learns from random
features: the demo says so, and shows what that reaches.
"""

import os
import sqlite3
import tempfile
from datetime import datetime, timezone

from . import cli
from ._lib import _np
from .errors import InputError
from .labels import shift
from .source import format_time

DemoError = InputError  # the name earlier versions used

DEFAULT_QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"

# --------------------------------------------------------------------------
# The embedded default database
# --------------------------------------------------------------------------

_CITIES = ["Lisbon", "Oslo", "Vaduz", "Porto", "Graz", "Ghent", "Turku", "Split", "Basel",
           "Lyon"]
_FIRST = ["Ada", "Ben", "Cleo", "Dan", "Eva", "Finn", "Gia", "Hugo", "Ines", "Jon", "Kai",
          "Lena", "Milo", "Nora", "Otto", "Pia"]
_LAST = ["Berg", "Costa", "Dahl", "Egger", "Frey", "Gruber", "Huber", "Keller", "Lind", "Moser"]
_CATEGORIES = ["books", "garden", "kitchen", "music", "outdoor", "toys"]
_ADJ = ["small", "large", "classic", "eco", "deluxe", "compact", "smart", "vintage"]
_NOUN = ["lamp", "kettle", "tent", "chair", "guitar", "puzzle", "shovel", "novel", "mug"]


def make_default_db(path, customers=150, products=40, seed=7):
    """Writes the shop database to `path`: customers, products and orders,
    about twelve orders per customer over two years."""
    import random

    rnd = random.Random(seed)
    con = sqlite3.connect(path)
    try:
        con.executescript("""
            PRAGMA foreign_keys = ON;
            CREATE TABLE customers (
              customer_id INTEGER PRIMARY KEY,
              name TEXT NOT NULL,
              city TEXT,
              age INTEGER,
              vip BOOLEAN,
              signup_date DATETIME NOT NULL);
            CREATE TABLE products (
              product_id INTEGER PRIMARY KEY,
              name TEXT NOT NULL,
              category TEXT,
              price REAL);
            CREATE TABLE orders (
              order_id INTEGER PRIMARY KEY,
              customer_id INTEGER NOT NULL REFERENCES customers(customer_id),
              product_id INTEGER NOT NULL REFERENCES products(product_id),
              quantity INTEGER,
              amount REAL,
              ordered_at DATETIME NOT NULL);
        """)
        day = 86400
        start = int(datetime(2023, 1, 1, tzinfo=timezone.utc).timestamp())
        end = int(datetime(2024, 12, 31, tzinfo=timezone.utc).timestamp())

        def stamp(t):
            return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%d %H:%M:%S")

        prices = []
        for p in range(1, products + 1):
            price = round(rnd.uniform(3, 250), 2)
            prices.append(price)
            con.execute("INSERT INTO products VALUES (?, ?, ?, ?)",
                        (p, "%s %s" % (rnd.choice(_ADJ), rnd.choice(_NOUN)),
                         rnd.choice(_CATEGORIES), price))
        order_id = 0
        for c in range(1, customers + 1):
            signup = rnd.randrange(start, end - 60 * day)
            con.execute("INSERT INTO customers VALUES (?, ?, ?, ?, ?, ?)",
                        (c, "%s %s" % (rnd.choice(_FIRST), rnd.choice(_LAST)),
                         rnd.choice(_CITIES) if rnd.random() > 0.05 else None,
                         rnd.randint(18, 80), int(rnd.random() < 0.15), stamp(signup)))
            # Active customers order often, others rarely: a signal worth
            # predicting even if this demo's random weights cannot see it.
            rate = rnd.choice([0.2, 1.0, 3.0]) / (30 * day)
            t = signup + rnd.expovariate(rate)
            while t < end:
                order_id += 1
                p = rnd.randrange(products)
                q = rnd.randint(1, 4)
                con.execute("INSERT INTO orders VALUES (?, ?, ?, ?, ?, ?)",
                            (order_id, c, p + 1, q, round(q * prices[p], 2), stamp(int(t))))
                t += rnd.expovariate(rate)
        con.commit()
    finally:
        con.close()


def add_arguments(p):
    cli.add_source_arguments(p, db_required=False,
                             db_help="default: create a small shop database of customers, "
                             "products and orders")
    p.add_argument("--query", default=DEFAULT_QUERY, help="RelQL query (default: %(default)s)")
    p.add_argument("--as-of", metavar="TIME", help="cut-off of the final predictions (default: "
                   "the query's AS OF date, else the latest time in the data)")
    p.add_argument("--customers", type=cli.positive, default=150,
                   help="customers in the created database (default: %(default)s)")
    p.add_argument("--write-db", metavar="FILE", help="keep the created database in FILE")
    p.add_argument("--no-fit", action="store_true",
                   help="skip the head fit and evaluation; only predict")
    cli.add_model_arguments(p, head=False)
    p.add_argument("--out", metavar="FILE", help="write every prediction to a CSV file")
    p.add_argument("--show", type=int, default=20,
                   help="predictions to print, 0 for all (default: %(default)s)")


def _open_db(args, err, tmpdir):
    if args.db:
        return cli.db_arg(args)
    path = args.write_db or os.path.join(tmpdir, "shop.sqlite")
    if args.write_db and os.path.exists(path):
        raise InputError("--write-db %s: the file exists already" % path)
    make_default_db(path, customers=args.customers, seed=args.seed)
    err.write("created the demo database %s (%d customers)\n" % (
        path if args.write_db else "in a temporary file", args.customers))
    return path


def run(args, out, err):
    with tempfile.TemporaryDirectory(prefix="vaduz-demo-") as tmpdir:
        db = _open_db(args, err, tmpdir)
        args.head = None
        with cli.open_predictor(args, err, db=db) as p:
            if not args.no_fit:
                _fit_and_evaluate(p, args, out, err, tmpdir)
            out.write("\n== predictions\n")
            return cli.show_predictions(p, args, out, err)


def _fit_and_evaluate(p, args, out, err, tmpdir):
    """Fit a head at two cut-offs one window apart, evaluate one window
    later, where the labels are all in the data."""
    plan = p.query(args.query, cli.params(args)).plan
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
        head = os.path.join(tmpdir, "head.safetensors")
        try:
            cli.show_fit(p, args, [repr(t) for t in train], head, out)
        except InputError as e:
            out.write("note:     no head fitted: %s\n" % e)
    out.write("\n== evaluate at %s\n" % format_time(evaluate_at))
    ev_args = _Args(query=args.query, as_of=repr(evaluate_at), out=None, plot=None,
                    param=args.param)
    try:
        cli.show_evaluation(p, ev_args, _Quiet(out), err)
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
    versions; `python3 -m vaduz demo` goes through cli.main)."""
    import sys

    out = out or sys.stdout
    err = err or sys.stderr
    try:
        return run(args, out, err)
    except (InputError, sqlite3.Error) as e:
        err.write("vaduz demo: error: %s\n" % e)
        return 1
    except Exception as e:  # VaduzError
        from ._lib import VaduzError

        if isinstance(e, VaduzError):
            err.write("vaduz demo: error: %s\n" % e)
            return 1
        raise
