"""Forecasting (HORIZONS n): the target over n windows one step apart.
`values[i]` holds entity i's n predictions, one per horizon, each read as
the task of a single window would be (binary or regression): the model's
output for the target cell named by that horizon's window.  Each horizon is
labelled over its own window and scored with the base task's metrics
("mae@h1", ...)."""

import copy
import math
import re
import time

from ..data.encode import embed_text
from ..data.rows import NUMBER
from ..errors import InputError
from ..native import arrays
from ..results import Evaluation, Predictions
from ..sources.base import format_time
from .base import TaskKind, score_table
from .labels import shift
from .regression import target_scale


class Forecast(TaskKind):
    name = "forecasting"
    sem = NUMBER

    def check_supported(self, q, fitting=False, has_head=False):
        if q.base_task == "multiclass_classification":
            raise InputError("HORIZONS over a FIRST or LAST target: forecasting a class per "
                             "horizon is not supported; predict each window on its own")
        if fitting or has_head:
            raise InputError("HORIZONS: heads are fitted and used for binary, regression and "
                             "multiclass targets only%s"
                             % ("" if fitting else "; predict without --head"))

    def predict(self, s):
        """One prediction per horizon: the model's output for the target
        cell named by that horizon's window, read as the base task."""
        p, q = s.predictor, s.q
        base = s.embeddings or q.embeddings
        n = len(horizon_windows(q))
        out = [[] for _ in s.population]
        scale = None
        for h in range(n):
            emb = copy.copy(base)
            last = embed_text(horizon_label(q, h))
            if p.xb.np is not None:
                emb.cols = base.cols.copy()
                emb.cols[-1] = last
            else:
                import array as _array

                emb.cols = list(base.cols[:-1]) + [_array.array("f", last)]
            raw = s.run("raw", emb)
            if q.base_task == "binary_classification":
                vals = [arrays.sigmoid(x) for x in raw]
            else:
                if scale is None:
                    scale = target_scale(s)
                vals = [x * scale[1] + scale[0] for x in raw]
            for row, v in zip(out, vals):
                row.append(v)
        return out, None, None

    def result(self, q, keys, values, probs, dist, at, at_from, timing, xb):
        r = Predictions(q.task, q.entity.pk, xb.result(keys, "object"),
                        xb.result(values) if values else xb.result([]), None, at, at_from,
                        timing.get("cells", 0), timing)
        r.output = q.plan["output"]
        r.horizons = [(shift(at, s, u), shift(at, e, u)) for s, e, u in horizon_windows(q)]
        return r

    def labels(self, target, keys, at, xb):
        if target.horizons <= 1:
            return super().labels(target, keys, at, xb)
        # Per entity, the label of each horizon's window.
        per = [target.values(keys, at, horizon=h) for h in range(target.horizons)]
        return xb.result(keys, "object"), [list(v) for v in zip(*per)]

    def evaluate(self, s, target, values, t0):
        """Over the entities labelled at every horizon; baselines as for a
        single window (the history is the window before the cut-off, the
        same for every horizon)."""
        q, keys, at, seconds = s.q, s.keys, s.at, s.timing
        n = target.horizons
        t1 = time.perf_counter()
        labels = [target.values(keys, at, horizon=h) for h in range(n)]
        history = target.values(keys, at, history=True)
        seconds["labels"] = seconds.get("labels", 0.0) + time.perf_counter() - t1
        keep = [i for i in range(len(keys)) if all(lab[i] is not None for lab in labels)]
        if not keep:
            raise InputError("no entity has a label at every horizon after the cut-off %s"
                             % format_time(at))
        table = {}
        for h in range(n):
            y = [float(labels[h][i]) for i in keep]
            p = [float(values[i][h]) for i in keep]
            mean = math.fsum(y) / len(y)
            const = [mean] * len(y)
            hist = [float(history[i]) if history[i] is not None else mean for i in keep]
            score_table(q.base_task, y, p, const, hist, "@h%d" % (h + 1), table)
        seconds["total"] = time.perf_counter() - t0
        return Evaluation(q.task, q.entity.pk, [keys[i] for i in keep],
                          [[labels[h][i] for h in range(n)] for i in keep],
                          [list(values[i]) for i in keep], table, len(keys) - len(keep), at,
                          seconds)

    def change(self, base, vals):
        return math.fsum(abs(x - y) for a, b in zip(base, vals)
                         for x, y in zip(a, b)) / (len(base) * len(base[0]))


def horizon_windows(q):
    """(start, end, unit) of each horizon of the target's multi-horizon
    window."""
    n = int(q.analysis["query"]["num_forecasts"])
    w = next(w for w in q.plan["windows"] if w["role"] == "target" and w["horizons"] > 1)
    start, end = float(w["start"]), float(w["end"])
    if w.get("step") == 0:
        raise InputError("HORIZONS: a STEP shorter than one %s (the window's unit) is not "
                         "supported; write the window in a finer unit" % w["unit"][:-1])
    step = float(w["step"]) if w.get("step") else end - start
    return [(start + h * step, end + h * step, w["unit"]) for h in range(n)]


def horizon_label(q, h):
    """The text naming horizon h's window, which the target cell's column
    name embeds: the target with that window written out."""
    s, e, unit = horizon_windows(q)[h]
    text, hits = re.subn(r"OVER \([^\]]*\] \w+ HORIZONS \d+",
                         "OVER (%s, %s] %s" % (_num(s), _num(e), unit), q.plan["target"],
                         count=1)
    return text if hits else "%s horizon %d" % (q.plan["target"], h + 1)


def _num(x):
    return ("%d" % x) if x == int(x) else ("%g" % x)


KIND = Forecast()
