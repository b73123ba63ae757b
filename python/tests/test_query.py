"""parse and analyze: documents as dicts, errors with the library's text."""

import json
import unittest

import vaduz

SCHEMA = {
    "tables": [
        {"name": "customers", "primary_key": "customer_id", "time_column": "signup_date",
         "columns": [{"name": "customer_id", "type": "number"},
                     {"name": "age", "type": "number"},
                     {"name": "signup_date", "type": "datetime"}]},
        {"name": "orders", "primary_key": "order_id", "time_column": "ordered_at",
         "columns": [{"name": "order_id", "type": "number"},
                     {"name": "ordered_at", "type": "datetime"}]},
    ],
    "links": [{"from_table": "orders", "fk_column": "customer_id", "to_table": "customers"}],
}

QUERY = ("PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers "
         "WHERE customers.age >= 18 RETURN PROBABILITY")


class QueryTest(unittest.TestCase):
    def test_parse_document(self):
        expect = json.loads(
            '{"explain":null,"target":{"kind":"cond","left":{"kind":"agg","func":"COUNT",'
            '"column":{"table":"orders","column":"*"},"filter":null,"window":{"start":0,"end":30,'
            '"unit":"days","horizons":1,"step":null,"top_k":null,"implied":false}},"op":"GT",'
            '"right":0,"right_expr":null},"entity_key":{"table":"customers","column":null,'
            '"inferred":false},"where":{"kind":"cond","left":{"kind":"col","table":"customers",'
            '"column":"age"},"op":"GE","right":18,"right_expr":null},"assuming":null,'
            '"as_of":null,"ablations":[],"ret":{"kind":"PROBABILITY"},"windows":{},"rank":null,'
            '"top_k":null,"num_forecasts":null,"task_type":"binary_classification"}')
        self.assertEqual(vaduz.parse(QUERY), expect)

    def test_analyze_accepts_dicts_and_text(self):
        doc = vaduz.analyze(QUERY, SCHEMA)
        self.assertEqual(doc, vaduz.analyze(QUERY, json.dumps(SCHEMA)))
        plan = doc["plan"]
        self.assertEqual((plan["entity_table"], plan["entity_pk"], plan["output"]),
                         ("customers", "customer_id", "probability"))
        self.assertEqual(plan["windows"][0]["time_column"], "ordered_at")
        self.assertEqual(doc["query"]["entity_key"]["column"], "customer_id")

    def test_parameters_are_bound(self):
        q = "PREDICT customers.age WHERE customers.customer_id IN :ids"
        doc = vaduz.analyze(q, SCHEMA, {"ids": [3, 4]})
        self.assertEqual(doc["plan"]["selector"], ["3", "4"])
        self.assertFalse(doc["plan"]["selector_all"])

    def test_a_document_larger_than_the_first_buffer_is_returned_whole(self):
        # The output buffer starts at 16 KiB and grows when the library
        # reports that the document did not fit.
        long_text = "x" * 40000
        doc = vaduz.parse("PREDICT customers.age WHERE customers.name = '%s'" % long_text)
        self.assertEqual(doc["where"]["right"], long_text)

    def test_errors(self):
        cases = [
            (lambda: vaduz.parse(""), "RelQL syntax error: empty query"),
            (lambda: vaduz.analyze(QUERY, "[]"), "schema: schema JSON must be an object"),
            (lambda: vaduz.analyze("PREDICT COUNT(visits.*) OVER (7 DAYS FOLLOWING) > 0 "
                                   "FROM customers", SCHEMA),
             "invalid: unknown table 'visits'"),
        ]
        for call, msg in cases:
            with self.subTest(msg):
                with self.assertRaises(vaduz.VaduzError) as cm:
                    call()
                self.assertEqual(cm.exception.message, msg)
                self.assertEqual(cm.exception.code, 1)
        with self.assertRaises(vaduz.VaduzError) as cm:
            vaduz.analyze("PREDICT", SCHEMA)
        self.assertTrue(cm.exception.message.startswith("syntax: RelQL syntax error"))
        for bad in ("PREDICT\0 x", b"PREDICT\0"):
            with self.assertRaises(ValueError):
                vaduz.parse(bad)
        with self.assertRaises(TypeError):
            vaduz.parse(42)


if __name__ == "__main__":
    unittest.main()
