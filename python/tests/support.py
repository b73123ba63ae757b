"""Shared fixtures: one random-weight checkpoint and model per test run."""

import atexit
import os
import shutil
import tempfile
import unittest

import vaduz
from vaduz.native import checkpoint as _checkpoint, lib as _lib

np = _lib._np  # None when numpy is absent or disabled with VADUZ_NO_NUMPY

# The host pipeline's longer tests (servers, clusters, many forward passes)
# run in the Release build; a sanitized build sets VADUZ_SANITIZED.
pipeline_test = unittest.skipIf(
    bool(os.environ.get("VADUZ_SANITIZED")),
    "the pipeline's longer tests run in the Release build (VADUZ_SANITIZED is set)")

_state = {}


def checkpoint():
    """A full-architecture Q4 checkpoint with random weights, written once
    through the demo's own cache logic (VADUZ_CACHE, else a temporary
    directory removed at exit)."""
    if "ckpt" not in _state:
        if not os.environ.get("VADUZ_CACHE"):
            d = tempfile.mkdtemp(prefix="vaduz-test-cache-")
            atexit.register(shutil.rmtree, d, True)
            os.environ["VADUZ_CACHE"] = d
        _state["ckpt"] = _checkpoint.demo_checkpoint(lambda line: None)
    return _state["ckpt"]


def model():
    """One model shared by every test that only reads it."""
    if "model" not in _state:
        m = vaduz.Model(checkpoint())
        atexit.register(m.close)
        _state["model"] = m
    return _state["model"]


def tolist(a):
    """A result (numpy array, array.array or list of rows) as nested lists."""
    if np is not None and isinstance(a, np.ndarray):
        return a.tolist()
    if isinstance(a, list):
        return [tolist(x) for x in a]
    return list(a)


def tiny_batch(B=2, S=4, masked=(0,)):
    """B sequences of S number cells: two rows of two columns each (column
    ids 7, 3, 7, 3, so preparation reorders them), the slots in `masked`
    masked in every sequence.  Built from plain lists."""
    n = B * S
    return vaduz.Batch(
        B, S,
        node_ids=[(i % S) // 2 for i in range(n)],
        parent_ids=[-1] * (n * 5),
        column_ids=[(7, 3)[i % 2] for i in range(n)],
        table_ids=[0] * n,
        is_padding=[0] * n,
        sem_types=[0] * n,
        is_masked=[1 if i % S in masked else 0 for i in range(n)],
        number_values=[0.25 * i - 1.0 for i in range(n)],
        datetime_values=[0.0] * n,
        boolean_values=[0.0] * n,
        text_embeddings=[0.0] * (n * 384),
        column_name_embeddings=[((i // 384) % 2) * 0.1 + (i % 7) * 0.01 for i in range(n * 384)],
    )


class SqliteDb:
    """A database file made from SQL text, removed by close() or `with`."""

    def __init__(self, sql):
        import sqlite3

        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "db.sqlite")
        con = sqlite3.connect(self.path)
        con.executescript(sql)
        con.close()

    def close(self):
        self.dir.cleanup()

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        self.close()
