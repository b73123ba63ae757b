"""What a task kind is: how its predictions are made from the model's
outputs, put in the form the query asks for, labelled, scored against the
baselines and compared under ablation.  One module per kind (binary,
regression, multiclass, ranking, forecast) subclasses `TaskKind`; the
`Predictor` asks the query's kind and never branches on it.
"""

import math
import time

from .. import metrics
from ..errors import InputError
from ..model.blend import TASKS as BLENDED
from ..model.fit import HEAD_TASK
from ..model.scoring import rows as score_rows
from ..results import Evaluation, Predictions
from ..sources.base import format_time


class Scope:
    """One prediction run: the query, its population (node numbers) and their
    keys at the cut-off `at`, the timing record, and the world the contexts
    see (`data` and `embeddings`, None: the database's; `private`, what an
    assumption made each entity's own); `blend`, whether a head's mix with
    the gradient-boosted trees applies)."""

    def __init__(self, predictor, q, population, keys, at, timing, data=None, embeddings=None,
                 private=None):
        self.predictor = predictor
        self.q = q
        self.population = population
        self.keys = keys
        self.at = at
        self.timing = timing
        self.data = data
        self.embeddings = embeddings
        self.private = private
        self.blend = True

    def run(self, kind, embeddings=None):
        """The model's outputs for each entity: kind "raw" (one value each),
        "text" (decoded text, 384 each) or "features" (512 each)."""
        return self.predictor._run(self.q, self.population, self.at, kind, self.timing,
                                   self.data, embeddings or self.embeddings,
                                   private=self.private)


class TaskKind:
    """The behaviour of one task type (`name`, as the query analysis names it)."""

    name = None
    sem = None   # semantic type of the target cell when the target is not a plain column

    @property
    def head(self):
        """The head task fitted for this kind, None when heads do not apply."""
        return HEAD_TASK.get(self.name)

    def check_supported(self, q, fitting=False, has_head=False):
        """Clauses the host cannot execute are errors, never dropped."""

    def predict(self, s):
        """(values, probabilities or None, class distributions or None)."""
        raise NotImplementedError

    def result(self, q, keys, values, probs, dist, at, at_from, timing, xb):
        """The predictions in the form the query's output kind asks for."""
        raise NotImplementedError

    def labels(self, target, keys, at, xb):
        """(keys, labels) of the population: the target over the window after
        the cut-off, None where an entity has no label."""
        values = target.values(keys, at)
        return xb.result(keys, "object"), xb.result(values, "object")

    def evaluate(self, s, target, values, t0):
        raise NotImplementedError

    def change(self, base, vals):
        """How much the predictions moved under an ablation: the mean absolute
        change."""
        return math.fsum(abs(a - b) for a, b in zip(base, vals)) / len(base)

    # -- heads ---------------------------------------------------------------

    def head_labels(self, y):
        """(training labels as the fit takes them, class list or None)."""
        return y, None

    def head_guess(self, out, classes, y):
        """(the head's training predictions from its outputs, the labels they
        are scored against)."""
        raise NotImplementedError


class WindowKind(TaskKind):
    """A kind with one label per entity from a single window (binary,
    regression, multiclass): predicted by the model's own decoder or by a
    fitted head, scored against the constant and history baselines."""

    def predict(self, s):
        p = s.predictor
        if p.head is not None:
            self.check_head(p, s.q)
            values, probs, dist = self.from_head(
                score_rows(p.head.predict(flat(s.run("features"), p.xb))), p)
            if p.blend is not None and s.blend and self.name in BLENDED:
                values = p.blend.apply(p, s.q, s.keys, s.at, values)
            return values, probs, dist
        return self.from_model(s)

    def from_head(self, scores, p):
        raise NotImplementedError

    def from_model(self, s):
        raise NotImplementedError

    def check_head(self, p, q):
        want = self.head
        if want is None or p.head.task != want:
            raise InputError("the head is a %s head, but the query poses %s" % (
                p.head.task, q.task))
        meta_task = p.head_meta.get("task")
        if meta_task and meta_task != q.task:
            raise InputError("the head was fitted for %s, but the query poses %s"
                             % (meta_task, q.task))

    def shape(self, out, values, probs, dist):
        """(values, probabilities, distributions) for the output kind `out`."""
        return values, probs, dist

    value_kind = "f8"

    def result(self, q, keys, values, probs, dist, at, at_from, timing, xb):
        out = q.plan["output"]
        values, probs, dist = self.shape(out, values, probs, dist)
        if out != "distribution":
            dist = None
        kind = "object" if out == "class" else self.value_kind
        r = Predictions(q.task, q.entity.pk, xb.result(keys, "object"), xb.result(values, kind),
                        xb.result(probs) if probs is not None else None,
                        at, at_from, timing.get("cells", 0), timing)
        r.output = out
        r.distribution = dist
        return r

    def baselines(self, y, p, h):
        """(labels, model predictions, constant, history) as the metrics take
        them; `h` holds the history labels (None: no history)."""
        raise NotImplementedError

    def evaluate(self, s, target, values, t0):
        keys, at, seconds = s.keys, s.at, s.timing
        t1 = time.perf_counter()
        labels = target.values(keys, at)
        history = target.values(keys, at, history=True)
        t_labels = time.perf_counter() - t1
        keep = [i for i, v in enumerate(labels) if v is not None]
        if not keep:
            raise InputError("no entity has a label at the cut-off %s (the target has no "
                             "value in any window)" % format_time(at))
        y, p, const, hist = self.baselines([labels[i] for i in keep], [values[i] for i in keep],
                                           [history[i] for i in keep])
        table = score_table(self.name, y, p, const, hist)
        seconds["labels"] = seconds.get("labels", 0.0) + t_labels
        seconds["total"] = time.perf_counter() - t0
        xb = s.predictor.xb
        q = s.q
        return Evaluation(q.task, q.entity.pk, xb.result([keys[i] for i in keep], "object"),
                          xb.result(y, "object"), xb.result(p, "object"), table,
                          len(keys) - len(keep), at, seconds)


def score_table(task, y, p, const, hist, suffix="", table=None):
    """{metric + suffix: {"model": v, "constant": v, "history": v}}."""
    table = {} if table is None else table
    for who, guess in (("model", p), ("constant", const), ("history", hist)):
        for name, v in metrics.compute(task, y, guess).items():
            table.setdefault(name + suffix, {})[who] = v
    return table


def flat(rows, xb):
    """Rows of features as one float32 array, as a head takes them."""
    if xb.np is not None:
        return xb.np.asarray(rows, dtype=xb.np.float32)
    import array

    out = array.array("f")
    for r in rows:
        out.extend(r)
    return out
