"""A gradient-boosted baseline: trees over the entity's label history and
aggregate features of its linked rows, fitted on training cut-offs.

Each row is one entity at one cut-off t: its label history (the query's
target in the K windows before t and whether it had any row there, see
data.history) followed by the SQL aggregates of data.features (those
through the entity's latest parents included), all from rows known at t.
The trees are scikit-learn's HistGradientBoosting (Debian python3-sklearn),
or xgboost's (python3-xgboost) when asked for.

Choosing: the latest fifth of the training cut-offs (at least one) is held
out; each setting of a small grid is fitted on the rest and scored on the
held-out rows after every boosting round with the task's own metric (AUROC,
MAE, accuracy); the best setting and round count are then refitted on all
training cut-offs.  With a single training cut-off nothing can be held
out, and the first setting is fitted with its default round count.  Fits
are deterministic: fixed random states, no random validation split.

Saving: a JSON document with the trees themselves, never a pickle, so a
model file can be read without trusting whoever wrote it.  scikit-learn's
trees are written node by node and evaluated here with numpy (the same
sums in the same order as scikit-learn's own prediction); xgboost's model
is its own JSON format, read back by xgboost.

Regression targets that cannot be negative are clipped at zero (see
tasks.outputs).
"""

import json
import math
import os
import time

from .. import metrics
from ..data.features import FeatureSet, target_marks
from ..data.history import LabelHistory
from ..errors import InputError
from ..sources.base import format_time as _fmt
from ..tasks import outputs

FORMAT = "vaduz-gbdt"
VERSION = 1
TASKS = ("binary_classification", "regression", "multiclass_classification")
LEARNING_RATE = 0.05
MAX_ROUNDS = 400


class Example:
    """The labelled rows of one cut-off: entity keys and their labels."""

    def __init__(self, as_of, keys, labels):
        self.as_of = float(as_of)
        self.keys = list(keys)
        self.labels = list(labels)


class FitReport:
    """What `fit` chose: `chosen` (settings and rounds), `validation` (the
    held-out score of that choice, NaN without a held-out part), `metric`,
    the row counts and the seconds taken."""

    def __init__(self, chosen, metric, validation, rows, held_out, seconds):
        self.chosen = chosen
        self.metric = metric
        self.validation = validation
        self.rows = rows
        self.held_out = held_out
        self.seconds = seconds


def need_sklearn():
    try:
        import numpy as np
        from sklearn import ensemble
    except ImportError:
        raise InputError("the gradient-boosted baseline needs scikit-learn: install the Debian "
                         "package python3-sklearn") from None
    return np, ensemble


def need_xgboost():
    try:
        import xgboost
    except ImportError:
        raise InputError("the xgboost engine needs xgboost: install the Debian package "
                         "python3-xgboost") from None
    return xgboost


def _numpy():
    try:
        import numpy as np
    except ImportError:
        raise InputError("the gradient-boosted baseline needs numpy: install the Debian "
                         "package python3-numpy") from None
    return np


def holdout(cutoffs):
    """(fitted, held out): the latest fifth of the distinct cut-offs (at
    least one) held out, when there are at least two."""
    cut = sorted(set(cutoffs))
    if len(cut) < 2:
        return cut, []
    n = max(1, len(cut) // 5)
    return cut[:-n], cut[-n:]


class Baseline:
    """The baseline for one compiled query target (`labels.Target`) over a
    source and its tables.  `engine` is "sklearn" or "xgboost"; `depth` the
    label history's K; `threads` caps the trees' threads (None: the
    library's default); `latest_parents` adds the aggregates through the
    entity's latest parents (data.features: a driver's constructor), which
    on the F1 benchmark's validation period help every task; `population`
    adds the population's summary of each history window (data.history:
    how many entities had rows, their mean label), the same for every row
    of a cut-off, so the trees can follow how the whole database moves."""

    def __init__(self, target, src, tables, engine="sklearn", seed=0, depth=8, threads=None,
                 history=None, latest_parents=True, population=True):
        if target.task not in TASKS or target.horizons > 1:
            raise InputError("the gradient-boosted baseline predicts one value per entity; "
                             "it does not cover %s targets" % (
                                 "forecast" if target.horizons > 1 else target.task))
        if engine not in ("sklearn", "xgboost"):
            raise InputError("unknown gradient-boosting engine %r (sklearn or xgboost)" % engine)
        if engine == "xgboost":
            need_xgboost()
        # Fitting needs scikit-learn (`fit` says so); trees read from a file
        # are evaluated with numpy alone, so a machine that only serves a
        # model file needs no scikit-learn.
        _numpy()
        self.target = target
        self.task = target.task
        self.engine = engine
        self.seed = seed
        self.threads = threads
        self.latest_parents = bool(latest_parents)
        self.population = bool(population)
        self.history = history if history is not None else LabelHistory(target, depth)
        if self.population:
            self.history.summarise = True
        self.features = FeatureSet(src, tables, target.entity, self.history.length,
                                   self.history.unit, target_marks(target),
                                   latest_parents=latest_parents)
        self.names = ["history[%d]|%s" % (k, what) for k in range(1, self.history.depth + 1)
                      for what in ("label", "had_rows")] + self.features.names
        if self.population:
            self.names += ["population[%d]|%s" % (k, what)
                           for k in range(1, self.history.depth + 1)
                           for what in ("entities", "label")]
        self.classes = None
        self.nonnegative = False
        self.model = None       # the fitted estimator or booster, in this process
        self.trees = None       # or the trees read from a file (sklearn engine)
        self.report = None
        self.train_as_of = []
        self._memo = {}

    # -- rows --------------------------------------------------------------

    def forget_rows(self):
        """Drops the feature rows kept so far (a model that serves many
        cut-offs need not hold every one)."""
        self._memo.clear()

    def share_rows(self, other):
        """Reads the feature rows `other` (a Baseline of the same target and
        data) has computed, and adds its own to them: a second fit over
        mostly the same cut-offs computes each row once."""
        if self.task != "multiclass_classification":   # (whose rows code its own classes)
            self._memo = other._memo

    def matrix(self, keys, as_of):
        """The rows of `keys` at the cut-off `as_of` (n x len(names) floats,
        NaN for missing)."""
        np = _numpy()
        memo_key = (float(as_of), tuple(keys))
        X = self._memo.get(memo_key)
        if X is None:
            hist = self.history.rows(keys, as_of)
            feats = self.features.compute(keys, as_of)
            X = np.empty((len(keys), len(self.names)))
            for i, (h, f) in enumerate(zip(hist, feats)):
                row = []
                for _, value, had in h:
                    row += [self._code(value), 1.0 if had else 0.0]
                X[i, :len(row)] = row
                X[i, len(row):len(row) + len(f)] = f
            if self.population:
                pop = [v for window in self.history.population(as_of) for v in window]
                X[:, len(self.names) - len(pop):] = pop
            self._memo[memo_key] = X
        return X

    def _code(self, value):
        if value is None:
            return math.nan
        if self.task == "multiclass_classification":
            if self.classes is None:
                raise AssertionError("classes are set before a multiclass row is built")
            return float(self.classes.index(str(value))) if str(value) in self.classes \
                else math.nan
        return float(value)

    def _labels(self, values, np):
        if self.task == "multiclass_classification":
            return np.asarray([self.classes.index(str(v)) for v in values], np.int64)
        if self.task == "binary_classification":
            return np.asarray([1 if v else 0 for v in values], np.int64)
        return np.asarray([float(v) for v in values], np.float64)

    # -- fitting -----------------------------------------------------------

    def _grid(self):
        if self.engine == "xgboost":
            grid = [{"max_depth": d, "min_child_weight": m} for d in (3, 6) for m in (1, 10)]
        else:
            grid = [{"max_leaf_nodes": n, "min_samples_leaf": m} for n in (7, 31)
                    for m in (20, 100)]
        if self.task == "regression":
            grid = [dict(g, loss=loss) for loss in ("squared_error", "absolute_error")
                    for g in grid]
        return grid

    def fit(self, examples):
        """Fits on `examples` (Example per training cut-off; empty ones are
        skipped) and returns a FitReport."""
        np = need_sklearn()[0]
        t0 = time.perf_counter()
        examples = sorted((e for e in examples if e.keys), key=lambda e: e.as_of)
        pairs = [(k, v) for e in examples for k, v in zip(e.keys, e.labels)]
        if not pairs:
            raise InputError("no entity has a label at the training cut-offs")
        all_labels = [v for e in examples for v in e.labels]
        if any(v is None for v in all_labels):
            raise InputError("a training row has no label")
        if self.task == "multiclass_classification":
            self.classes = sorted({str(v) for v in all_labels})
            if len(self.classes) < 2:
                raise InputError("the training labels hold fewer than two classes")
            self._memo.clear()
        elif self.task == "binary_classification" and len({bool(v) for v in all_labels}) < 2:
            raise InputError("every training label is %d: a classifier needs both outcomes"
                             % int(bool(all_labels[0])))
        self.nonnegative = self.task == "regression" and outputs.nonnegative(
            self.target.analysis["query"]["target"], all_labels)
        fitted, held = holdout([e.as_of for e in examples])
        held = set(held)
        Xs = [self.matrix(e.keys, e.as_of) for e in examples]
        ys = [self._labels(e.labels, np) for e in examples]
        X, y = np.vstack(Xs), np.concatenate(ys)
        metric = metrics.NAMES[self.task][0]
        grid = self._grid()
        best, mask = None, None
        if held:
            mask = np.concatenate([np.full(len(e.keys), e.as_of in held) for e in examples])
            if mask.all() or not mask.any():
                held = set()
        if held:
            Xf, yf, Xh, yh = X[~mask], y[~mask], X[mask], y[mask]
            for settings in grid:
                rounds, score = self._choose_rounds(settings, Xf, yf, Xh, yh, metric, np)
                better = best is None or (score > best[2] if metrics.higher_is_better(metric)
                                          else score < best[2])
                if not math.isnan(score) and better:
                    best = (settings, rounds, score)
        if best is None:
            best = (grid[0], MAX_ROUNDS // 2, math.nan)
        settings, rounds, score = best
        self.model = self._fit_one(settings, rounds, X, y, np)
        self.trees = None
        self.train_as_of = [e.as_of for e in examples]
        chosen = dict(settings, rounds=rounds)
        self.report = FitReport(chosen, metric, score, len(y), int(mask.sum()) if held else 0,
                                time.perf_counter() - t0)
        return self.report

    def _limits(self):
        # Unbounded, the trees' OpenMP threads take every core and spin: on
        # the few thousand rows of a typical fit one thread is several times
        # cheaper in CPU and no slower.  Large fits get the CPUs we may use.
        threads = self.threads
        if threads is None:
            rows = getattr(self, "_rows", 0)
            threads = 1 if rows < 200000 else len(os.sched_getaffinity(0))
        try:
            from threadpoolctl import threadpool_limits
        except ImportError:
            return _NoLimit()
        return threadpool_limits(threads)

    def _sk_estimator(self, settings, rounds):
        from sklearn import ensemble

        kw = dict(learning_rate=LEARNING_RATE, max_iter=rounds, l2_regularization=1.0,
                  early_stopping=False, random_state=self.seed,
                  max_leaf_nodes=settings["max_leaf_nodes"],
                  min_samples_leaf=settings["min_samples_leaf"])
        if self.task == "regression":
            return ensemble.HistGradientBoostingRegressor(loss=settings["loss"], **kw)
        return ensemble.HistGradientBoostingClassifier(**kw)

    def _xgb_params(self, settings):
        p = {"eta": LEARNING_RATE, "max_depth": settings["max_depth"],
             "min_child_weight": settings["min_child_weight"], "subsample": 0.8,
             "colsample_bytree": 0.8, "lambda": 1.0, "tree_method": "hist", "seed": self.seed,
             "nthread": self.threads or (1 if getattr(self, "_rows", 0) < 200000 else 0)}
        if self.task == "binary_classification":
            p["objective"] = "binary:logistic"
        elif self.task == "regression":
            p["objective"] = ("reg:absoluteerror" if settings["loss"] == "absolute_error"
                              else "reg:squarederror")
        else:
            p["objective"] = "multi:softprob"
            p["num_class"] = len(self.classes)
        return p

    def _fit_one(self, settings, rounds, X, y, np):
        self._rows = len(y)
        with self._limits():
            if self.engine == "xgboost":
                xgb = need_xgboost()
                return xgb.train(self._xgb_params(settings), xgb.DMatrix(X, label=y), rounds)
            return self._sk_estimator(settings, rounds).fit(X, y)

    def _choose_rounds(self, settings, Xf, yf, Xh, yh, metric, np):
        """(rounds, held-out score) of the best round of one setting."""
        self._rows = len(yf)
        with self._limits():
            if self.engine == "xgboost":
                xgb = need_xgboost()
                booster = xgb.train(self._xgb_params(settings), xgb.DMatrix(Xf, label=yf),
                                    MAX_ROUNDS)
                dh = xgb.DMatrix(Xh)
                stages = (booster.predict(dh, iteration_range=(0, r))
                          for r in range(1, MAX_ROUNDS + 1))
            else:
                est = self._sk_estimator(settings, MAX_ROUNDS).fit(Xf, yf)
                stages = (est.staged_predict_proba(Xh) if self.task != "regression"
                          else est.staged_predict(Xh))
            best = (0, math.nan)
            for r, out in enumerate(stages, 1):
                score = self._score(yh, out, metric, np)
                if math.isnan(score):
                    continue
                if math.isnan(best[1]) or (score > best[1] if metrics.higher_is_better(metric)
                                           else score < best[1]):
                    best = (r, score)
        return best

    def _score(self, y, out, metric, np):
        out = np.asarray(out)
        if self.task == "binary_classification":
            p = out[:, 1] if out.ndim == 2 else out
            return metrics.compute(self.task, y.tolist(), p.tolist())[metric]
        if self.task == "regression":
            if self.nonnegative:
                out = np.maximum(out, 0.0)
            return metrics.compute(self.task, y.tolist(), out.tolist())[metric]
        pred = out.argmax(axis=1)
        return metrics.compute(self.task, [str(v) for v in y.tolist()],
                               [str(v) for v in pred.tolist()])[metric]

    # -- predicting --------------------------------------------------------

    def raw(self, X):
        """Per row, per output: the ensemble's raw score (log-odds, the
        value, or per-class scores)."""
        np = _numpy()
        if self.trees is not None:
            return _raw(self.trees, X, np)
        if self.model is None:
            raise InputError("the gradient-boosted baseline is not fitted")
        with self._limits():
            if self.engine == "xgboost":
                xgb = need_xgboost()
                out = np.asarray(self.model.predict(xgb.DMatrix(X), output_margin=True))
                return out.reshape(len(X), -1)
            if self.task == "regression":
                return np.asarray(self.model.predict(X), np.float64).reshape(len(X), 1)
            return np.asarray(self.model.decision_function(X), np.float64).reshape(len(X), -1)

    def predict_matrix(self, X):
        """Predictions for rows X: probabilities of the positive class
        (binary), values (regression), or (classes, probabilities) rows
        (multiclass)."""
        np = _numpy()
        r = self.raw(X)
        if self.task == "binary_classification":
            return 1.0 / (1.0 + np.exp(-r[:, 0]))
        if self.task == "regression":
            v = r[:, 0]
            return outputs.clip(v, np) if self.nonnegative else v
        e = np.exp(r - r.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)

    def predict(self, keys, as_of):
        """Predictions for `keys` at the cut-off `as_of` (see
        predict_matrix; multiclass gives the most likely class names)."""
        out = self.predict_matrix(self.matrix(keys, as_of))
        if self.task == "multiclass_classification":
            return [self.classes[i] for i in out.argmax(axis=1)]
        return out.tolist()

    # -- files -------------------------------------------------------------

    def document(self):
        """The fitted model as a JSON-ready dict."""
        if self.model is None and self.trees is None:
            raise InputError("the gradient-boosted baseline is not fitted")
        doc = {"format": FORMAT, "version": VERSION, "engine": self.engine, "task": self.task,
               "target": self.target.plan["target"], "features": self.names,
               "depth": self.history.depth, "classes": self.classes,
               "nonnegative": self.nonnegative, "seed": self.seed,
               "train_as_of": self.train_as_of, "latest_parents": self.latest_parents,
               "population": self.population}
        if self.report is not None:
            doc["chosen"] = self.report.chosen
            doc["validation"] = {self.report.metric: _finite(self.report.validation)}
        if self.trees is not None:
            doc["model"] = self.trees
        elif self.engine == "xgboost":
            doc["model"] = {"xgboost": bytes(self.model.save_raw("json")).decode("utf-8")}
        else:
            doc["model"] = _dump_sklearn(self.model)
        return doc

    def save(self, path):
        """Writes the model to `path` (a temporary file renamed into place)."""
        path = os.fspath(path)
        tmp = "%s.tmp%d" % (path, os.getpid())
        try:
            with open(tmp, "w") as f:
                json.dump(self.document(), f, separators=(",", ":"), allow_nan=False)
                f.write("\n")
            os.replace(tmp, path)
        except OSError as e:
            raise InputError("cannot write %s: %s" % (path, e)) from None
        finally:
            if os.path.exists(tmp):
                os.remove(tmp)

    @classmethod
    def load(cls, path, target, src, tables, threads=None):
        """A model written by `save`, for the same query target over `src`."""
        path = os.fspath(path)
        try:
            with open(path) as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            raise InputError("cannot read the gradient-boosted model %s: %s" % (path, e)) \
                from None
        if not isinstance(doc, dict) or doc.get("format") != FORMAT:
            raise InputError("%s is not a gradient-boosted model file" % path)
        if doc.get("version") != VERSION:
            raise InputError("%s has model format version %r; this version reads %d"
                             % (path, doc.get("version"), VERSION))
        if doc.get("target") != target.plan["target"]:
            raise InputError("the gradient-boosted model %s was fitted for %s, not for %s"
                             % (path, doc.get("target"), target.plan["target"]))
        # Models written before the latest parents' aggregates or the
        # population's summary read without them.
        self = cls(target, src, tables, engine=doc["engine"], seed=doc.get("seed", 0),
                   depth=doc["depth"], threads=threads,
                   latest_parents=bool(doc.get("latest_parents", False)),
                   population=bool(doc.get("population", False)))
        if doc["features"] != self.names:
            raise InputError("the gradient-boosted model %s reads other features than this "
                             "database gives (its schema changed)" % path)
        self.classes = doc.get("classes")
        self.nonnegative = bool(doc.get("nonnegative"))
        self.train_as_of = doc.get("train_as_of", [])
        model = doc["model"]
        if self.engine == "xgboost":
            xgb = need_xgboost()
            self.model = xgb.Booster()
            self.model.load_model(bytearray(model["xgboost"].encode("utf-8")))
        else:
            self.trees = model
        return self


class _NoLimit:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def _finite(v):
    return None if v is None or (isinstance(v, float) and math.isnan(v)) else v


# --------------------------------------------------------------------------
# scikit-learn trees as JSON, and their evaluation
# --------------------------------------------------------------------------


def _dump_sklearn(est):
    """{"baseline": [per output], "trees": [[per output] per round]} with
    each tree's nodes as parallel lists."""
    np = _numpy()
    trees = []
    for per_round in est._predictors:
        row = []
        for pred in per_round:
            n = pred.nodes
            if n["is_categorical"].any():
                raise AssertionError("no feature is declared categorical")
            row.append({"feature": n["feature_idx"].tolist(),
                        # JSON has no infinity; the largest double compares the
                        # same against every finite value.
                        "threshold": np.nan_to_num(n["num_threshold"], nan=0.0).tolist(),
                        "missing_left": n["missing_go_to_left"].astype(int).tolist(),
                        "left": n["left"].tolist(), "right": n["right"].tolist(),
                        "leaf": n["is_leaf"].astype(int).tolist(),
                        "value": n["value"].tolist()})
        trees.append(row)
    return {"baseline": [float(v) for v in est._baseline_prediction.ravel()], "trees": trees}


def _tree_values(tree, X, np):
    feature = np.asarray(tree["feature"], np.int64)
    threshold = np.asarray(tree["threshold"], np.float64)
    missing_left = np.asarray(tree["missing_left"], bool)
    left = np.asarray(tree["left"], np.int64)
    right = np.asarray(tree["right"], np.int64)
    leaf = np.asarray(tree["leaf"], bool)
    value = np.asarray(tree["value"], np.float64)
    node = np.zeros(len(X), np.int64)
    rows = np.arange(len(X))
    while True:
        active = ~leaf[node]
        if not active.any():
            return value[node]
        i, n = rows[active], node[active]
        x = X[i, feature[n]]
        # A missing value follows the side the fit sent missing values to;
        # otherwise x <= threshold goes left, as scikit-learn decides.
        go_left = np.where(np.isnan(x), missing_left[n], x <= threshold[n])
        node[i] = np.where(go_left, left[n], right[n])


def _raw(model, X, np):
    X = np.asarray(X, np.float64)
    base = np.asarray(model["baseline"], np.float64)
    # Summed in scikit-learn's order: zeros, plus the baseline, plus each
    # round's tree, so the values match its own to the last bit.
    out = np.zeros((len(X), len(base)))
    out += base
    for per_round in model["trees"]:
        for k, tree in enumerate(per_round):
            out[:, k] += _tree_values(tree, X, np)
    return out


# --------------------------------------------------------------------------
# For a predictor's query
# --------------------------------------------------------------------------

DEFAULT_CUTOFFS = 24  # training cut-offs one target window apart, by default


def training_cutoffs(history, at, first, count=DEFAULT_CUTOFFS):
    """Up to `count` cut-offs one target window apart, the latest one window
    before `at` (so its labels end by `at`), none before the data's first
    time `first`; oldest first."""
    out = []
    k = 1
    while len(out) < count:
        t = history.cutoff(at, k)
        if t < first:
            break
        out.append(t)
        k += 1
    return out[::-1]


def fit_for_query(p, q, at, train_as_of=None, engine="sklearn", threads=None):
    """A Baseline for predictor `p`'s query `q`, fitted on cut-offs before
    `at` (`train_as_of`, else `training_cutoffs`) over each cut-off's
    population and labels, and its FitReport.  Training labels that end after
    `at` are refused; cut-offs whose population is empty are skipped."""
    target = q.label_target()
    if threads is None and getattr(p.options, "threads", 0):
        threads = p.options.threads  # the predictor's thread bound holds for the trees too
    model = Baseline(target, p.src, p.tables, engine=engine, threads=threads)
    if train_as_of is None:
        times = [t for t in p.data.times if not math.isnan(t)]
        cutoffs = training_cutoffs(model.history, at, min(times) if times else at)
    else:
        cutoffs = sorted(float(t) for t in train_as_of)
    examples = []
    for t in cutoffs:
        end = model.history.window_end(t)
        if end > at:
            raise InputError("the baseline's training labels at %s reach to %s, past the "
                             "cut-off %s: that would leak the future" % (
                                 _fmt(t), _fmt(end), _fmt(at)))
        try:
            keys = p._keys(q, p.population(q, t))
        except InputError:
            continue  # no entity yet at this cut-off
        labels = target.values(keys, t)
        kept = [(k, v) for k, v in zip(keys, labels) if v is not None]
        if kept:
            examples.append(Example(t, [k for k, _ in kept], [v for _, v in kept]))
    if not examples:
        raise InputError("no training cut-off before %s has an entity with a label" % _fmt(at))
    return model, model.fit(examples)
