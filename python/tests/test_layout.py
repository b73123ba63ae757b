"""The package's modules import each other without circles, and every folder
of the package is a package that pip ships.

The graph is read from the source (every import statement, also those inside
functions): an edge from a module to each module it imports, and to the
packages above that module outside the importer's own, whose __init__ runs
first (a package the importer is inside has started already)."""

import ast
import os
import unittest

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vaduz")


def modules(root=PACKAGE):
    """{dotted name: path} of every module of the package."""
    out = {}
    base = os.path.dirname(root)
    for d, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs if not x.startswith(("_", ".")))
        for f in sorted(files):
            if f.endswith(".py"):
                rel = os.path.relpath(os.path.join(d, f), base)[:-3].split(os.sep)
                if rel[-1] == "__init__":
                    rel = rel[:-1]
                out[".".join(rel)] = os.path.join(d, f)
    return out


def imports(name, path, known):
    """The package's modules that module `name` imports."""
    is_package = path.endswith("__init__.py")
    here = name if is_package else name.rpartition(".")[0]
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                parts = here.split(".")
                base = ".".join(parts[:len(parts) - node.level + 1])
                mod = base + ("." + node.module if node.module else "")
            else:
                mod = node.module
            # `from pkg import name` imports the submodule pkg.name when it is one.
            targets = [mod] + ["%s.%s" % (mod, a.name) for a in node.names]
        else:
            continue
        for t in targets:
            # A package the importer is inside has started running already.
            if t not in known or name.startswith(t + "."):
                continue
            out.add(t)
            # The packages above t run first, unless the importer is inside them.
            parts = t.split(".")
            for i in range(1, len(parts)):
                pkg = ".".join(parts[:i])
                if not (name == pkg or name.startswith(pkg + ".")):
                    out.add(pkg)
    out.discard(name)
    return out


def find_cycle(graph):
    """One import circle as a list of modules, or None."""
    state = {}
    stack = []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for n in sorted(graph[m]):
            if state.get(n) == "open":
                return stack[stack.index(n):] + [n]
            if n not in state:
                found = visit(n)
                if found:
                    return found
        stack.pop()
        state[m] = "done"
        return None

    for m in sorted(graph):
        if m not in state:
            found = visit(m)
            if found:
                return found
    return None


class LayoutTest(unittest.TestCase):
    def test_no_import_cycles(self):
        known = modules()
        graph = {m: imports(m, p, known) for m, p in known.items()}
        self.assertIn("vaduz.cli.demo", graph["vaduz.cli"])  # the graph sees what it should
        cycle = find_cycle(graph)
        self.assertIsNone(cycle, "import circle: %s" % " -> ".join(cycle or ()))

    def test_the_checker_finds_a_cycle(self):
        self.assertEqual(find_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}), ["a", "b", "c", "a"])
        self.assertIsNone(find_cycle({"a": {"b"}, "b": {"c"}, "c": set()}))

    def test_every_folder_is_a_package(self):
        # pip ships the folders that are packages (pyproject.toml finds them),
        # so a folder of modules without __init__.py would go missing.
        for d, dirs, files in os.walk(PACKAGE):
            dirs[:] = [x for x in dirs if not x.startswith(("_", "."))]
            if any(f.endswith(".py") for f in files):
                self.assertIn("__init__.py", files, os.path.relpath(d, PACKAGE))


if __name__ == "__main__":
    unittest.main()
