"""The manual in docs/ against the library it describes.

* Every RelQL example (a ``{relql}`` block) is parsed and analysed against
  the manual's example schema, and must behave as the ":key: value" lines at
  its top promise (see docs/_ext/relql_docs.py): fail with the documented
  message, or succeed with the documented plan target, task, output kind,
  windows and counterfactual.
* Every message template of the RelQL error tables is shown failing by at
  least one of those examples.
* Every Python session (a ``pycon`` block) runs as a doctest.
* The C examples compile with the system C compiler and print what the
  manual shows.
* The checkpoint conversion script writes what the checkpoint tool writes.
* The manual builds with warnings as errors.

The C examples, the conversion script and the manual build run once per
build: not in the VADUZ_NO_NUMPY variant of the Python tests.
"""

import doctest
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import support
import vaduz
from vaduz.native import lib as _lib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(ROOT, "docs")
EXAMPLES = os.path.join(DOCS, "examples")
SCHEMA_PATH = os.path.join(DOCS, "relql", "example_schema.json")
ERRORS_PAGE = os.path.join(DOCS, "relql", "errors.md")

PLAIN_VARIANT = bool(os.environ.get("VADUZ_NO_NUMPY"))


def manual_sources():
    for d, dirs, files in os.walk(DOCS):
        dirs[:] = sorted(x for x in dirs if not x.startswith(("_", ".")))
        for f in sorted(files):
            if f.endswith(".md"):
                yield os.path.join(d, f)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def rel(path):
    return os.path.relpath(path, ROOT)


# --------------------------------------------------------------------------
# RelQL examples
# --------------------------------------------------------------------------

# A fenced block, possibly indented (inside a list or a definition).
_BLOCK = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>`{3,}|~{3,})\{relql\}[ \t]*\n(?P<body>.*?)"
                    r"^(?P=indent)(?P=fence)[ \t]*$", re.M | re.S)
_PROMISE = re.compile(r"^:([a-z][a-z-]*):[ \t]*(.*)$")
_PROMISES = {"fails", "params", "schema", "target", "task", "output", "windows", "assuming"}


class Example:
    def __init__(self, path, line, query, promises):
        self.path, self.line, self.query, self.promises = path, line, query, promises

    def __str__(self):
        return "%s:%d" % (rel(self.path), self.line)


def relql_examples():
    out = []
    for path in manual_sources():
        text = read(path)
        for m in _BLOCK.finditer(text):
            cut = len(m.group("indent"))
            lines = [x[cut:] for x in m.group("body").split("\n")]
            promises = {}
            while lines and _PROMISE.match(lines[0]):
                k, v = _PROMISE.match(lines[0]).groups()
                promises[k] = v
                lines.pop(0)
            line = text.count("\n", 0, m.start()) + 1
            out.append(Example(path, line, "\n".join(lines).strip("\n"), promises))
    return out


def _num(x):
    if isinstance(x, str):
        return x
    if isinstance(x, float) and x.is_integer():
        x = int(x)
    return str(x)


def windows_text(plan):
    parts = []
    for w in plan["windows"]:
        s = "%s (%s, %s] %s" % (w["role"], _num(w["start"]), _num(w["end"]), w["unit"])
        if w["horizons"] != 1:
            s += " x%d" % w["horizons"]
        if w["step"] is not None:
            s += " step %s" % _num(w["step"])
        parts.append(s)
    return "; ".join(parts) or "none"


_SYNTAX = re.compile(r"^RelQL syntax error at position \d+: ")


def message_core(message):
    """A failure message without its stage prefix, syntax-error position and
    excerpt: what the error tables list."""
    for prefix in ("syntax: ", "invalid: ", "schema: "):
        if message.startswith(prefix):
            message = message[len(prefix):]
            break
    m = _SYNTAX.match(message)
    if m:
        message = message[m.end():]
        head, sep, tail = message.rpartition(": ...")
        if sep and ">>>" in tail:
            message = head
    return message


def message_templates(page):
    """The first cells of the rows of every table whose first column is
    headed "message"."""
    out, in_table = [], False
    for line in page.splitlines():
        if not line.startswith("|"):
            in_table = False
        elif re.match(r"^\| *message *\|", line):
            in_table = True
        elif in_table:
            m = re.match(r"^\| *`([^`]+)` *\|", line)
            if m:
                out.append(m.group(1))
    return out


# Messages the error tables list that no readable example can show: the
# query that gives each is built here.
GENERATED_FAILURES = [
    " \t\r\n",
    "PREDICT " + "(" * 201 + "customers.age" + ")" * 201,
    "PREDICT customers.age > " + "9" * 400 + ".5",
]


class RelqlExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.schema = read(SCHEMA_PATH)
        cls.examples = relql_examples()

    def test_the_manual_has_examples(self):
        self.assertGreater(len(self.examples), 50)

    def test_every_example_behaves_as_documented(self):
        for ex in self.examples:
            with self.subTest(str(ex)):
                unknown = set(ex.promises) - _PROMISES
                self.assertFalse(unknown, "unknown key(s) %s" % sorted(unknown))
                self.assertTrue(ex.query.strip(), "empty example")
                self.check(ex)

    def check(self, ex):
        schema = ex.promises.get("schema", self.schema)
        params = ex.promises.get("params")
        if "fails" in ex.promises:
            want = ex.promises["fails"]
            with self.assertRaises(vaduz.VaduzError, msg="the example analysed") as cm:
                vaduz.analyze(ex.query, schema, params)
            got = cm.exception.message
            if got != want and got.rstrip() == want:
                self.fail("the message ends in blanks, which a promise line cannot hold: change the "
                          "example so that its excerpt does not end in one")
            self.assertEqual(got, want)
            # The parser alone reports syntax errors without the stage
            # prefix, and accepts what only the analysis rejects.
            if want.startswith("syntax: ") or not want.startswith(("invalid: ", "schema: ")):
                with self.assertRaises(vaduz.VaduzError) as cm:
                    vaduz.parse(ex.query)
                self.assertEqual(cm.exception.message, want[len("syntax: "):]
                                 if want.startswith("syntax: ") else want)
            elif "schema" not in ex.promises:
                vaduz.parse(ex.query)
            for key in ("target", "task", "output", "windows", "assuming"):
                self.assertNotIn(key, ex.promises, "a failing example has no %s" % key)
            return
        vaduz.parse(ex.query)
        doc = vaduz.analyze(ex.query, schema, params)
        plan = doc["plan"]
        if "target" in ex.promises:
            self.assertEqual(plan["target"], ex.promises["target"])
        if "task" in ex.promises:
            self.assertEqual(doc["task_type"], ex.promises["task"])
        if "output" in ex.promises:
            self.assertEqual(plan["output"], ex.promises["output"])
        if "windows" in ex.promises:
            self.assertEqual(windows_text(plan), ex.promises["windows"])
        if "assuming" in ex.promises:
            if ex.promises["assuming"] == "not applicable":
                self.assertIsNone(plan["assuming"])
                self.assertTrue(plan["warnings"][0].startswith("ASSUMING '"))
            else:
                self.assertEqual(plan["assuming"], ex.promises["assuming"])

    def test_every_listed_error_message_is_shown_failing(self):
        shown = [message_core(ex.promises["fails"]) for ex in self.examples
                 if "fails" in ex.promises]
        for q in GENERATED_FAILURES:
            with self.assertRaises(vaduz.VaduzError) as cm:
                vaduz.analyze(q, self.schema)
            shown.append(message_core(cm.exception.message))
        templates = message_templates(read(ERRORS_PAGE))
        self.assertGreater(len(templates), 40)
        for t in templates:
            pattern = re.escape(t)
            pattern = re.sub(r"<[^<>]+>", ".+?", pattern.replace(r"\<", "<").replace(r"\>", ">"))
            with self.subTest(t):
                self.assertTrue(any(re.fullmatch(pattern, m, re.S) for m in shown),
                                "no example fails with this message")

    def test_queries_appear_only_as_checked_examples(self):
        for path in manual_sources():
            with self.subTest(rel(path)):
                fence = re.search(r"^[ \t]*(`{3,}|~{3,})[ \t]*(relql|sql)[ \t]*$", read(path), re.M)
                self.assertIsNone(fence, "write queries as {relql} examples, which are checked")


# --------------------------------------------------------------------------
# Python sessions
# --------------------------------------------------------------------------

_PYCON = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>`{3,})pycon[ \t]*\n(?P<body>.*?)"
                    r"^(?P=indent)(?P=fence)[ \t]*$", re.M | re.S)

# An example marked "# doctest: +NUMPY" runs only where the package uses
# numpy, one marked "+NO_NUMPY" only where it does not (the VADUZ_NO_NUMPY
# variant): fitting a head needs numpy, and results are numpy arrays or lists.
# The manual's HTML shows neither mark.
NUMPY = doctest.register_optionflag("NUMPY")
NO_NUMPY = doctest.register_optionflag("NO_NUMPY")


# Sessions that run the pipeline (they open a vaduz.Predictor) make many
# forward passes; like the pipeline's other longer tests they run in the
# Release build, not in a sanitized one (which sets VADUZ_SANITIZED).
SANITIZED = bool(os.environ.get("VADUZ_SANITIZED"))


def skip_other_variant(test):
    other = NO_NUMPY if vaduz.HAVE_NUMPY else NUMPY
    for ex in test.examples:
        if ex.options.get(other):
            ex.options[doctest.SKIP] = True


class PythonSessionsTest(unittest.TestCase):
    def test_sessions_run_as_doctests(self):
        parser = doctest.DocTestParser()
        flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
        cwd = os.getcwd()
        os.chdir(ROOT)  # sessions open files by their path in the source tree
        try:
            for path in manual_sources():
                text = read(path)
                blocks = list(_PYCON.finditer(text))
                if not blocks:
                    continue
                with self.subTest(rel(path)):
                    if SANITIZED and "vaduz.Predictor(" in text:
                        self.skipTest("the pipeline's sessions run in the Release build")
                    # One namespace per page: later sessions use earlier names.
                    globs = {"__name__": "__docs__"}
                    for m in blocks:
                        line = text.count("\n", 0, m.start("body"))
                        cut = len(m.group("indent"))
                        body = "\n".join(x[cut:] for x in m.group("body").split("\n"))
                        test = parser.get_doctest(body, globs, rel(path), path, line)
                        skip_other_variant(test)
                        out = []
                        runner = doctest.DocTestRunner(optionflags=flags)
                        runner.run(test, out=out.append, clear_globs=False)
                        globs = test.globs  # a DocTest works on a copy
                        self.assertEqual(runner.failures, 0, "".join(out))
        finally:
            os.chdir(cwd)


# --------------------------------------------------------------------------
# C examples
# --------------------------------------------------------------------------


def c_compiler():
    for cc in (os.environ.get("CC"), "cc", "gcc", "clang"):
        if cc and shutil.which(cc):
            return cc
    return None


@unittest.skipIf(PLAIN_VARIANT, "run once, in the variant with numpy")
class CExamplesTest(unittest.TestCase):
    def test_examples_compile_and_print_what_the_manual_shows(self):
        cc = c_compiler()
        if cc is None:
            self.skipTest("no C compiler: install gcc to check the C examples")
        lib = _lib.library_path()
        sources = sorted(f for f in os.listdir(EXAMPLES) if f.endswith(".c"))
        self.assertTrue(sources)
        args = {"forward.c": [support.checkpoint()]}
        with tempfile.TemporaryDirectory() as tmp:
            for src in sources:
                with self.subTest(src):
                    # The library's file name has no "lib" prefix, so it is
                    # linked by path, as the manual shows.
                    exe = os.path.join(tmp, src[:-2])
                    cmd = [cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic",
                           "-I", os.path.join(ROOT, "cpp", "include"),
                           os.path.join(EXAMPLES, src), lib,
                           "-Wl,-rpath," + os.path.dirname(lib), "-o", exe]
                    # A sanitized library's runtimes are preloaded for the run,
                    # not for the compiler.
                    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
                    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       universal_newlines=True, env=env)
                    self.assertEqual(r.returncode, 0, " ".join(cmd) + "\n" + r.stdout)
                    r = subprocess.run([exe] + args.get(src, []), stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, universal_newlines=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    expect = os.path.join(EXAMPLES, src[:-2] + ".out")
                    if os.path.exists(expect):
                        self.assertEqual(
                            r.stdout, read(expect),
                            "%s printed other lines than %s shows (the forward example runs the "
                            "random seed-1 Q4 checkpoint of vaduz-make-checkpoint)"
                            % (src, rel(expect)))


# --------------------------------------------------------------------------
# Checkpoint conversion script
# --------------------------------------------------------------------------


def safetensors_entries(path):
    """{name: (dtype, shape, bytes)} of a safetensors file."""
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    header.pop("__metadata__", None)
    return {k: (v["dtype"], v["shape"], data[v["data_offsets"][0]:v["data_offsets"][1]])
            for k, v in header.items()}


@unittest.skipIf(_lib._np is None, "the conversion script needs numpy")
class ConvertScriptTest(unittest.TestCase):
    def test_conversion_writes_what_the_checkpoint_tool_writes(self):
        tool = os.path.join(os.path.dirname(_lib.library_path()), "vaduz-make-checkpoint")
        if not os.access(tool, os.X_OK):
            self.skipTest("vaduz-make-checkpoint is not built")
        script = os.path.join(EXAMPLES, "convert_checkpoint.py")
        with tempfile.TemporaryDirectory() as tmp:
            def tool_file(kind):
                path = os.path.join(tmp, "tool-%s.safetensors" % kind)
                subprocess.run([tool, "--kind", kind, "--seed", "1", path], check=True,
                               stdout=subprocess.DEVNULL)
                return path

            f32 = tool_file("f32")
            for kind in ("q4", "i8"):  # the layouts of their own; f16 and bf16 are plain casts
                with self.subTest(kind):
                    ours = os.path.join(tmp, kind + ".safetensors")
                    r = subprocess.run([sys.executable, script, f32, ours, "--kind", kind],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       universal_newlines=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    # The tool's seed-1 Q4 file is the tests' shared checkpoint.
                    theirs = support.checkpoint() if kind == "q4" else tool_file(kind)
                    a, b = safetensors_entries(ours), safetensors_entries(theirs)
                    self.assertEqual(sorted(a), sorted(b))
                    for name in a:
                        self.assertEqual(a[name][:2], b[name][:2], name)
                        self.assertTrue(a[name][2] == b[name][2], name + ": other bytes")
                    if kind == "q4":
                        with vaduz.Model(ours) as m, vaduz.Model(theirs) as t:
                            self.assertEqual(m.num_params, t.num_params)
                    for path in (ours, theirs):
                        if path.startswith(tmp):
                            os.remove(path)


# --------------------------------------------------------------------------
# The manual itself
# --------------------------------------------------------------------------


@unittest.skipIf(PLAIN_VARIANT, "run once, in the variant with numpy")
class ManualBuildTest(unittest.TestCase):
    def test_manual_builds_without_warnings(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = subprocess.run(["bash", os.path.join(ROOT, "tools", "build_docs.sh"), tmp],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               universal_newlines=True)
            if r.returncode == 77:
                self.skipTest(r.stdout.strip().splitlines()[-1])
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertTrue(os.path.isfile(os.path.join(tmp, "index.html")))


if __name__ == "__main__":
    unittest.main()
