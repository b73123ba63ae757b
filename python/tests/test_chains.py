"""Targets over tables the entity reaches through other tables: labels along
a chain of links (a customer's order lines lead to products and genres), a
junction table keyed by two links, and the chains that are refused."""

import io
import unittest

import support
import vaduz
from vaduz import cli
from vaduz.errors import InputError
from vaduz.sources.base import format_time, parse_time

# Cut-off 2024-06-30 00:00:00; the 30-day window is (06-30, 07-30].  Order
# lines have no time of their own: they take their order's.
SHOP = """
CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE orders (order_id INTEGER PRIMARY KEY,
                     customer_id INTEGER REFERENCES customers(customer_id), ordered_at DATETIME);
CREATE TABLE genres (genre_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE products (product_id INTEGER PRIMARY KEY,
                       genre_id INTEGER REFERENCES genres(genre_id), title TEXT);
CREATE TABLE lines (line_id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders(order_id),
                    product_id INTEGER REFERENCES products(product_id), qty INTEGER);
CREATE TABLE tags (tag_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE product_tags (product_id INTEGER REFERENCES products(product_id),
                           tag_id INTEGER REFERENCES tags(tag_id),
                           PRIMARY KEY (product_id, tag_id));
CREATE TABLE suppliers (supplier_id INTEGER PRIMARY KEY, joined DATETIME);
INSERT INTO customers VALUES (1, 'Ada'), (2, 'Ben'), (3, 'Cleo');
INSERT INTO orders VALUES
  (1, 1, '2024-06-30 00:00:00'),  -- at the cut-off: context, not label
  (2, 1, '2024-07-02'), (3, 1, '2024-07-02'),  -- one time: order 2 comes first
  (4, 2, '2024-07-30 00:00:00'),  -- at the window's end: label
  (5, 2, '2024-07-31'),           -- after it
  (6, 3, '2024-06-01');           -- the window before only
INSERT INTO genres VALUES (1, 'rock'), (2, 'jazz'), (3, 'folk');
INSERT INTO products VALUES (1, 2, 'p1'), (2, 1, 'p2'), (3, 3, 'p3');
INSERT INTO lines VALUES (1, 1, 1, 1), (2, 3, 3, 1), (3, 2, 2, 2), (4, 2, 1, 1),
                         (5, 4, 3, 1), (6, 5, 2, 1), (7, 6, 1, 1);
INSERT INTO tags VALUES (1, 'a'), (2, 'b');
INSERT INTO product_tags VALUES (1, 1), (1, 2), (2, 2);
INSERT INTO suppliers VALUES (1, '2024-07-01');
"""

# Genres reached from customers through reviews and through wishes alike.
TWO_WAYS = """
CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE genres (genre_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE products (product_id INTEGER PRIMARY KEY,
                       genre_id INTEGER REFERENCES genres(genre_id));
CREATE TABLE reviews (review_id INTEGER PRIMARY KEY,
                      customer_id INTEGER REFERENCES customers(customer_id),
                      product_id INTEGER REFERENCES products(product_id), at DATETIME);
CREATE TABLE wishes (wish_id INTEGER PRIMARY KEY,
                     customer_id INTEGER REFERENCES customers(customer_id),
                     product_id INTEGER REFERENCES products(product_id), at DATETIME);
INSERT INTO customers VALUES (1, 'Ada');
INSERT INTO genres VALUES (1, 'rock');
INSERT INTO products VALUES (1, 1);
INSERT INTO reviews VALUES (1, 1, 1, '2024-07-01');
INSERT INTO wishes VALUES (1, 1, 1, '2024-07-02');
"""

AS_OF = "2024-06-30"
W = "OVER (30 DAYS FOLLOWING)"


def run_cli(argv):
    out, err = io.StringIO(), io.StringIO()
    rc = cli.main(argv, out, err)
    return rc, out.getvalue(), err.getvalue()


@support.pipeline_test
class ChainLabelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = support.SqliteDb(SHOP)
        cls.p = vaduz.Predictor(cls.db.path, checkpoint=support.checkpoint())

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        cls.db.close()

    def labels(self, target, history=False):
        query = "PREDICT %s FROM customers" % target
        q = self.p._query(query)
        at, _ = self.p.resolve_as_of(query, AS_OF)
        vals = q.label_target().values([1, 2, 3], at, history=history)
        return dict(zip([1, 2, 3], vals))

    def test_labels_along_the_chain_equal_the_hand_computed_ones(self):
        cases = [
            # two links: lines -> orders -> customers, timed by the order
            ("COUNT(lines.*) " + W, {1: 3, 2: 1, 3: 0}),
            ("SUM(lines.qty) " + W, {1: 4, 2: 1, 3: 0}),
            ("COUNT_DISTINCT(lines.product_id) " + W, {1: 3, 2: 1, 3: 0}),
            # four links: ... lines -> products -> genres
            ("FIRST(genres.name) " + W, {1: "rock", 2: "folk", 3: None}),
            ("LAST(genres.name) " + W, {1: "folk", 2: "folk", 3: None}),
            ("FIRST(products.genre_id) " + W, {1: 1, 2: 3, 3: None}),
            ("FIRST(genres.name WHERE genres.name != 'rock') " + W,
             {1: "jazz", 2: "folk", 3: None}),
            ("EXISTS(genres.* WHERE genres.name = 'jazz') " + W, {1: 1, 2: 0, 3: 0}),
            ("LIST_DISTINCT(genres.name) " + W, {1: ["folk", "jazz", "rock"], 2: ["folk"], 3: []}),
            ("FIRST(genres.name)", {1: "rock", 2: "folk", 3: None}),  # the next one, ever
            # five links, through the junction table keyed by two links
            ("LIST_DISTINCT(tags.name) " + W, {1: ["a", "b"], 2: [], 3: []}),
            ("COUNT(product_tags.*) " + W, {1: 3, 2: 0, 3: 0}),
        ]
        for target, want in cases:
            with self.subTest(target):
                self.assertEqual(self.labels(target), want)

    def test_history_and_default_cut_off_follow_the_chain(self):
        self.assertEqual(self.labels("COUNT(genres.*) " + W, history=True), {1: 1, 2: 0, 3: 1})
        at, where = self.p.resolve_as_of("PREDICT FIRST(genres.name) FROM customers")
        self.assertEqual((format_time(at), where),
                         ("2024-07-31 00:00:00", "the latest time of lines"))
        target = self.p._query("PREDICT FIRST(genres.name) %s FROM customers" % W).labels
        self.assertEqual([(k, text.split(": ")[0]) for k, text in
                          target.window_warnings(parse_time("2024-07-20"))],
                         [("past", "the label window (2024-07-20 00:00:00, 2024-08-19 00:00:00] "
                                   "runs past the latest lines row (at 2024-07-31 00:00:00)")])

    def test_refused_chains_say_why_in_one_line(self):
        cases = [
            ("PREDICT COUNT(suppliers.*) %s FROM customers" % W,
             "not supported for labels: COUNT(suppliers.*): table suppliers is not linked to "
             "customers: no chain of links leads to it from the rows that refer to customers"),
            ("PREDICT COUNT(lines.*) %s FROM product_tags" % W,
             "product_tags cannot be a population: its rows have no key of their own (the key "
             "(product_id, tag_id) is composite, so its rows are numbered by SQLite's rowid)"),
        ]
        for query, want in cases:
            with self.subTest(query):
                with self.assertRaises(InputError) as cm:
                    self.p.labels(query, AS_OF)
                self.assertEqual(str(cm.exception), want)

    def test_a_written_window_over_a_table_without_time_is_timed_by_the_chain(self):
        rc, out, err = run_cli(["predict", "--db", self.db.path, "--as-of", AS_OF,
                                "--checkpoint", support.checkpoint(), "--context-cells", "8",
                                "--query", "PREDICT FIRST(genres.name) %s FROM customers" % W])
        self.assertEqual(rc, 0, err)
        self.assertIn("window:   genres.orders.ordered_at via customers <- orders <- lines -> "
                      "products -> genres (0, 30] days", out)
        self.assertIn("product_tags 3", out)  # the junction table's rows are nodes


@support.pipeline_test
class AmbiguousChainTest(unittest.TestCase):
    def test_two_equally_short_chains_are_refused(self):
        want = ("FIRST(genres.name): table genres is linked to customers by more than one "
                "chain of 3 links (customers <- reviews.customer_id -> products "
                "(reviews.product_id) -> genres (products.genre_id); customers <- "
                "wishes.customer_id -> products (wishes.product_id) -> genres "
                "(products.genre_id)), so which of its rows belong to an entity is ambiguous")
        with support.SqliteDb(TWO_WAYS) as path:
            rc, out, err = run_cli(["predict", "--db", path, "--as-of", AS_OF,
                                    "--checkpoint", support.checkpoint(), "--query",
                                    "PREDICT FIRST(genres.name) %s FROM customers" % W])
            self.assertEqual(rc, 1)
            self.assertEqual(len(err.strip().splitlines()), 1, err)
            self.assertTrue(err.startswith("vaduz predict: error: the query does not fit the "
                                           "database: " + want), err)
            with vaduz.Predictor(path, checkpoint=support.checkpoint()) as p:
                with self.assertRaises(InputError) as cm:
                    p.labels("PREDICT FIRST(genres.name) FROM customers", AS_OF)
                self.assertIn(want, str(cm.exception))


if __name__ == "__main__":
    unittest.main()
