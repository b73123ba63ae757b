"""The trained model blended with the gradient-boosted baseline.

Trees over the entity's aggregates and the network over its sampled context
are fitted to the same labels from different views of the data, and their
errors differ; a weighted mean of the two is often better than either.
`train` therefore also fits the baseline (vaduz.model.gbdt) and chooses the
mix on its own validation cut-offs:

- the baseline is fitted on the training cut-offs before the validation ones
  (all of them: a time budget narrows only the network's contexts), on the
  entities the network trains on there (see model.train.training_rows), and its
  predictions at the validation rows are mixed with the written model's, as
  the library computes them, for each weight w of WEIGHTS; of the mixes
  whose validation metric is within one standard error of the best one's,
  the one nearest the equal mix wins (see `Fitted.choose`);
- the baseline is then fitted again on those cut-offs and the validation
  ones, as it refits on all it was shown, and written beside the head as
  FILE.  With w = 1 nothing is written and the model predicts alone.

A blended prediction is w * model + (1 - w) * trees in the task's own output:
a probability for binary classification, a value for regression (clipped at
zero like the model's when the target cannot be negative).  The head's notes
hold the weight and the file name under "blend"; the predictor mixes
whenever a head says so (see `Mix`).  Multiclass heads are not blended.
"""

import math
import os
import time

from .. import metrics
from ..errors import InputError

FILE = "gbdt.json"
WEIGHTS = tuple(i / 10.0 for i in range(11))
# Resamples of the validation rows that measure how far apart the mixes'
# metrics are beyond chance; a fixed seed keeps the choice reproducible.
RESAMPLES = 200
RESAMPLE_SEED = 0
TASKS = ("binary_classification", "regression")


def available():
    """Whether the baseline's trees can be fitted here (scikit-learn)."""
    try:
        import sklearn.ensemble  # noqa: F401
    except ImportError:
        return False
    return True


def mix(w, model, trees):
    return [w * a + (1.0 - w) * b for a, b in zip(model, trees)]


class Fitted:
    """The baseline fitted for a training run on the rows the model trains
    on (`rows(at)` gives a cut-off's keys and labels): `held`, fitted before
    the validation cut-offs, with its predictions at the validation rows
    (`val_predictions`, in the rows' order), and `final`, refitted with the
    validation cut-offs too, which is the one written.  After `choose`,
    `best` is the best mix's weight and `spread` the standard errors."""

    def __init__(self, p, q, fit_cutoffs, val_cutoffs, val_keys, val_at, rows, threads=None,
                 say=None):
        from . import gbdt

        self.best = self.spread = None
        say = say or (lambda line: None)
        t0 = time.perf_counter()
        target = q.label_target()

        def examples(cutoffs):
            out = []
            for at in cutoffs:
                keys, labels = rows(at)
                if keys:
                    out.append(gbdt.Example(at, keys, labels))
            return out

        fit = examples(fit_cutoffs)
        if not fit:
            raise InputError("no training cut-off before the validation ones has a labelled row")
        self.held = gbdt.Baseline(target, p.src, p.tables, threads=threads)
        self.held_report = self.held.fit(fit)
        self.val_predictions = [math.nan] * len(val_keys)
        for at in sorted(set(val_at)):
            idx = [i for i, t in enumerate(val_at) if t == at]
            guess = self.held.predict([val_keys[i] for i in idx], at)
            for i, g in zip(idx, guess):
                self.val_predictions[i] = float(g)
        self.final = gbdt.Baseline(target, p.src, p.tables, threads=threads)
        self.final.share_rows(self.held)
        self.final_report = self.final.fit(fit + examples(val_cutoffs))
        self.seconds = time.perf_counter() - t0
        say("gradient-boosted baseline fitted for the blend: %d rows over %d cut-offs, then "
            "%d with the validation ones, in %.1f s" % (
                self.held_report.rows, len(fit), self.final_report.rows, self.seconds))

    def choose(self, task, model_guess, truth):
        """(weight, {weight: metric}) over WEIGHTS for the model's outputs
        `model_guess` (probabilities or values, the validation rows' order)
        against `truth`.

        A validation period of a few hundred rows tells the mixes apart
        only roughly, and its best weight often does not carry over to the
        next period: on F1 the trees won train's own validation by 0.01-0.03
        AUROC where the equal mix was the best one after it.  So the best
        weight stands only as far as the rows show it: every mix whose
        metric is within one standard error of the best one's (the spread of
        their difference over bootstrap resamples of the rows) is as good,
        and of those the one nearest the equal mix wins, a tie going to the
        larger w."""
        name = metrics.NAMES[task][0]
        higher = metrics.higher_is_better(name)
        mixed = {w: mix(w, model_guess, self.val_predictions) for w in WEIGHTS}
        scores = {w: metrics.compute(task, truth, mixed[w])[name] for w in WEIGHTS}
        best = self.best = _best(scores, higher)
        if best is None:
            self.spread = None
            return 1.0, scores
        se = self.spread = _spread(task, name, truth, mixed, best)
        near = [w for w in WEIGHTS if scores[w] == scores[w]
                and abs(scores[best] - scores[w]) <= se[w]]
        return min(near, key=lambda w: (abs(w - 0.5), -w)), scores

    def write(self, out_dir):
        path = os.path.join(out_dir, FILE)
        self.final.save(path)
        return path


def _best(scores, higher):
    best = None
    for w in reversed(WEIGHTS):
        s = scores[w]
        if s != s:
            continue
        if best is None or (s > scores[best] if higher else s < scores[best]):
            best = w
    return best


def _spread(task, name, truth, mixed, best):
    """{w: standard deviation of metric(best) - metric(w)} over bootstrap
    resamples of the rows (those where the metric is defined)."""
    import numpy as np

    # RandomState's stream is frozen across numpy versions: the same rows
    # give the same choice everywhere.
    rng = np.random.RandomState(RESAMPLE_SEED)
    y = np.asarray(truth, dtype=np.float64)
    m = {w: np.asarray(v, dtype=np.float64) for w, v in mixed.items()}
    n = len(y)
    score = _scorer(task, name, np)
    diffs = {w: [] for w in WEIGHTS}
    for _ in range(RESAMPLES):
        idx = rng.randint(0, n, size=n)
        yi = y[idx]
        if name == "auroc" and not 0 < int((yi > 0.5).sum()) < n:
            continue    # one class only: no AUROC
        got = {w: score(yi, m[w][idx]) for w in WEIGHTS}
        if got[best] != got[best]:
            continue
        for w in WEIGHTS:
            if got[w] == got[w]:
                diffs[w].append(got[best] - got[w])
    out = {}
    for w, d in diffs.items():
        # Too few resamples to measure anything: no mix is known to be worse.
        out[w] = float(np.std(d)) if len(d) >= 2 else (0.0 if w == best else math.inf)
    return out


def _scorer(task, name, np):
    """The metric on numpy arrays of labels and outputs."""
    if name == "mae":
        return lambda y, p: float(np.mean(np.abs(y - p)))
    if name == "auroc":
        from sklearn.metrics import roc_auc_score
        return lambda y, p: float(roc_auc_score(y > 0.5, p))
    return lambda y, p: metrics.compute(task, y.tolist(), p.tolist())[name]


def note(weight, scores, metric_name, best=None, spread=None):
    """The run's "blend" entry: the chosen weight and its validation metric,
    those of the model alone and of the trees alone, and with `best` and
    `spread` (from `Fitted.choose`) the best mix and how far the chosen one
    may be from it by chance."""
    out = {"model": FILE, "weight": weight, "metric": metric_name,
           "validation": scores[weight], "model_alone": scores[1.0],
           "trees_alone": scores[0.0]}
    if best is not None:
        out["best_weight"] = best
        out["best_validation"] = scores[best]
    if spread is not None:
        out["standard_error"] = spread[weight]
    return out


def summary(b):
    """One line on a run's blend entry, for the logs and the command line."""
    line = "weight %.1f on the model, validation %s %.4f (model alone %.4f, trees alone %.4f)" % (
        b["weight"], b["metric"], b["validation"], b["model_alone"], b["trees_alone"])
    if b.get("best_weight") is not None and b["best_weight"] != b["weight"]:
        line += "; the best mix, %.1f, scored %.4f, within one standard error (%.4f)" % (
            b["best_weight"], b["best_validation"], b.get("standard_error", math.nan))
    return line


class Mix:
    """A head's blend as the predictor applies it: the baseline read from
    the file the head's notes name, in the head's own folder."""

    def __init__(self, meta, head_path):
        if not isinstance(meta, dict):
            raise InputError("the head's blend notes are not an object")
        name, w = meta.get("model"), meta.get("weight")
        # A plain file name beside the head: the notes may not point anywhere else.
        if not isinstance(name, str) or os.path.basename(name) != name or \
                name in ("", ".", ".."):
            raise InputError("the head's blend names %r, not a file beside the head" % (name,))
        if isinstance(w, bool) or not isinstance(w, (int, float)) or not 0.0 <= w <= 1.0:
            raise InputError("the head's blend weight %r is not between 0 and 1" % (w,))
        self.path = os.path.join(os.path.dirname(os.path.abspath(head_path)), name)
        self.weight = float(w)
        self._models = {}

    def model(self, p, q):
        from . import gbdt

        target = q.label_target()
        key = target.plan["target"]
        m = self._models.get(key)
        if m is None:
            m = gbdt.Baseline.load(self.path, target, p.src, p.tables,
                                   threads=p.options.threads or None)
            self._models[key] = m
        return m

    def apply(self, p, q, keys, at, values):
        m = self.model(p, q)
        trees = m.predict(list(keys), at)
        m.forget_rows()   # a served predictor meets ever new cut-offs
        return mix(self.weight, values, trees)
