"""The demo's shop database: customers, products and orders with timestamps
and foreign keys, made up from a seed.  The `vaduz demo` command
(vaduz.cli.demo) runs the whole pipeline on it:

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

import sqlite3
from datetime import datetime, timezone

from .errors import InputError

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
