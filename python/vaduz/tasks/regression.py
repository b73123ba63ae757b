"""Regression: the target's value.  `values` holds it in its own units: for
a column the model's standardised output is put back into the column's
units; for an aggregation without a head, into the units of the same
aggregation over the window before the cut-off; a fitted head predicts the
units directly.  Scored by MAE, RMSE and R²; the constant baseline is the
labels' mean, the history one the same target over the window before the
cut-off."""

import math
import time

from ..data.rows import NUMBER
from ..errors import InputError
from . import outputs
from .base import WindowKind


class Regression(WindowKind):
    name = "regression"
    sem = NUMBER

    def predict(self, s):
        values, probs, dist = super().predict(s)
        if never_negative(s):
            values = outputs.clip(values)
        return values, probs, dist

    def from_head(self, scores, p):
        return [float(s[0]) for s in scores], None, None

    def from_model(self, s):
        raw = s.run("raw")
        mean, std = target_scale(s)
        return [x * std + mean for x in raw], None, None

    def baselines(self, y, p, h):
        y = [float(v) for v in y]
        mean = math.fsum(y) / len(y)
        return y, [float(v) for v in p], [mean] * len(y), \
            [float(v) if v is not None else mean for v in h]

    def head_guess(self, out, classes, y):
        return list(out[:, 0]), y


def never_negative(s):
    """Whether the target cannot be negative: a count; or a SUM, MIN, MAX or
    AVG whose head was fitted on labels never below zero (without a head:
    whose labels over the window before the cut-off are never below zero)."""
    node = s.q.analysis["query"]["target"]
    if outputs.nonnegative(node):
        return True
    p = s.predictor
    if p.head is not None:
        return bool((p.head_meta or {}).get("nonnegative"))
    if node.get("kind") != "agg" or node.get("func") not in outputs.BY_LABELS or \
            isinstance(s.q.labels, InputError):
        return False
    return outputs.nonnegative(node, s.q.labels.values(s.keys, s.at, history=True))


def target_scale(s):
    """(mean, std) that turn the model's standardised output into the
    target's units."""
    p, q = s.predictor, s.q
    if q.column is not None:
        return p.data.col_stats.get(q.column.gid, (0.0, 1.0))
    if isinstance(q.labels, InputError):
        return 0.0, 1.0
    t0 = time.perf_counter()
    hist = [float(v) for v in q.labels.values(s.keys, s.at, history=True) if v is not None]
    s.timing["labels"] = s.timing.get("labels", 0.0) + time.perf_counter() - t0
    if not hist:
        return 0.0, 1.0
    mean = math.fsum(hist) / len(hist)
    std = math.sqrt(math.fsum((v - mean) ** 2 for v in hist) / len(hist))
    return mean, std if std > 0 else 1.0


KIND = Regression()
