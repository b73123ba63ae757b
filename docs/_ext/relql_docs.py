"""Sphinx support for the RelQL chapters of the manual.

* A Pygments lexer for RelQL, so query examples are highlighted.
* The ``relql`` directive: one query example, shown as a code block and
  followed by the outcome the manual promises (an error message, the inferred
  task, the plan's output kind and windows).  python/tests/test_docs.py finds
  every such block in the sources and checks each promise against the
  library, so an example that no longer behaves as documented fails a test.

In MyST Markdown::

    ```{relql}
    :fails: invalid: unknown table 'visits'
    PREDICT COUNT(visits.*) > 0 FROM customers
    ```

Keys (all optional; their values are what the library returns):

``:fails:``     the error message relql_analyze reports (with its
                "syntax: ", "invalid: " or "schema: " prefix);
``:params:``    bind parameters as a JSON object;
``:schema:``    a schema (JSON) to use instead of the example schema;
``:target:``    the plan's target, the query's target as the library reads
                it (every operation in parentheses);
``:task:``      the task inferred with the example schema;
``:output:``    the plan's output kind;
``:windows:``   the plan's windows, "; "-separated, each
                ``ROLE (START, END] UNIT`` plus `` xN`` for N horizons and
                `` step K`` for a written STEP;
``:assuming:``  the plan's counterfactual, or ``not applicable``.
"""

import re

from docutils import nodes
from docutils.parsers.rst import Directive
from pygments.lexer import RegexLexer, bygroups, words
from pygments.token import (Comment, Keyword, Name, Number, Operator, Punctuation, String,
                            Text, Whitespace)

# The language's keywords; reserved words cannot name a table or column.
RESERVED = ("PREDICT", "FROM", "WHERE", "ASSUMING", "AND", "OR", "NOT", "NULL")
KEYWORDS = RESERVED + (
    "CLASSIFY", "RANK", "TOP", "AS", "OF", "RETURN", "ABLATE", "TABLE", "EXPLAIN", "PLAN",
    "CONTEXT", "ANALYZE", "ABLATION", "FORMAT", "TEXT", "JSON", "WINDOW", "OVER", "RANGE",
    "BETWEEN", "PRECEDING", "FOLLOWING", "UNBOUNDED", "NOW", "HORIZONS", "STEP", "CASE", "WHEN",
    "THEN", "ELSE", "END", "TRUE", "FALSE", "EXPECTED", "VALUE", "PROBABILITY", "CLASS",
    "DISTRIBUTION", "QUANTILES", "INTERVAL", "MULTILABEL", "MULTICLASS", "IN", "IS", "LIKE",
    "CONTAINS", "STARTS", "ENDS", "WITH", "SECOND", "SECONDS", "MINUTE", "MINUTES", "HOUR",
    "HOURS", "DAY", "DAYS", "WEEK", "WEEKS", "MONTH", "MONTHS", "YEAR", "YEARS")
FUNCTIONS = ("SUM", "AVG", "MIN", "MAX", "COUNT", "COUNT_DISTINCT", "LIST_DISTINCT",
             "ARRAY_AGG", "FIRST", "LAST", "EXISTS", "COALESCE", "NULLIF", "ABS", "LOG", "EXP",
             "LEAST", "GREATEST")


class RelqlLexer(RegexLexer):
    name = "RelQL"
    aliases = ["relql"]
    filenames = ["*.relql"]
    flags = re.IGNORECASE

    tokens = {
        "root": [
            (r"[ \t\r\n]+", Whitespace),
            (r"--[^\r\n]*", Comment.Single),
            (r"/\*(.|\n)*?\*/", Comment.Multiline),
            (r"\d{4}-\d{2}-\d{2}( \d{2}:\d{2}:\d{2})?", String.Other),
            (r"\d+\.\d+", Number.Float),
            (r"\d+", Number.Integer),
            (r"'(\\.|''|[^'\\])*'", String.Single),
            (r'"(\\.|""|[^"\\])*"', String.Double),
            (r"(:)(\s*)([A-Za-z_][A-Za-z0-9_]*)", bygroups(Name.Variable, Whitespace,
                                                            Name.Variable)),
            (words(FUNCTIONS, prefix=r"\b", suffix=r"\b(?=\s*\()"), Name.Builtin),
            (words(KEYWORDS, prefix=r"\b", suffix=r"\b"), Keyword),
            (r"[A-Za-z_][A-Za-z0-9_]*", Name),
            (r">=|<=|!=|==|[<>=+\-*/%]", Operator),
            (r"[(),.:]", Punctuation),
            (r".", Text),
        ],
    }



# The example's promises: ":key: value" lines at the top of its body.  They are
# read here rather than declared as directive options, so that a value may
# hold any text (MyST reads declared options as YAML, where ": " and quotes
# have meanings of their own).
_PROMISE = re.compile(r"^:([a-z][a-z-]*):[ \t]*(.*)$")
PROMISES = ("params", "schema", "fails", "target", "task", "output", "windows", "assuming")
_LABELS = {"params": "with parameters", "schema": "with schema", "fails": "fails with",
           "target": "plan target", "task": "task", "output": "output", "windows": "windows",
           "assuming": "counterfactual"}


class RelqlExample(Directive):
    """A query example whose outcome python/tests/test_docs.py checks."""

    has_content = True

    def run(self):
        lines = list(self.content)
        promises = {}
        while lines and _PROMISE.match(lines[0]):
            key, value = _PROMISE.match(lines[0]).groups()
            if key not in PROMISES:
                raise self.error("unknown relql example key :%s: (known: %s)"
                                 % (key, ", ".join(PROMISES)))
            promises[key] = value
            lines.pop(0)
        text = "\n".join(lines).strip("\n")
        if not text:
            raise self.error("a relql example needs a query")
        block = nodes.literal_block(text, text)
        block["language"] = "relql"
        container = nodes.container(classes=["relql-example"])
        container += block
        if promises:
            para = nodes.paragraph(classes=["relql-outcome"])
            for i, key in enumerate(k for k in PROMISES if k in promises):
                if i:
                    para += nodes.Text("; ")
                para += nodes.emphasis(_LABELS[key], _LABELS[key])
                para += nodes.Text(": ")
                para += nodes.literal(promises[key], promises[key])
            container += para
        return [container]


def setup(app):
    app.add_lexer("relql", RelqlLexer)
    app.add_directive("relql", RelqlExample)
    app.add_css_file("relql.css")
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
