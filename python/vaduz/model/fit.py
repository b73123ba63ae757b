"""Fitting a fine-tune head on the host, and writing it in the library's head
file format.

The library has no training backend, so a head is fitted here on target
features (the model's per-entity 512-wide outputs) and labels:

- binary: logistic regression, L2 penalty 1/2 |w|^2 against C = 1 times the
  summed log loss;
- regression: least squares with a ridge penalty alpha = 1;
- multiclass: softmax (multinomial logistic) regression, penalty as binary.

Features are standardised for the fit (mean 0, standard deviation 1 per
feature; constant features are left unscaled) and the coefficients are then
mapped back, so the written head reads the raw features.  The intercept is
never penalised.  scikit-learn does the fit when it is installed; otherwise a
Newton solver in numpy minimises the same objective to the same optimum.
"""

import json
import os
import struct
import time

from .. import atomic, metrics
from ..errors import InputError
from ..native.head import FineTuneHead
from ..native.lib import VaduzError
from ..results import FitResult
from ..sources.base import format_time, parse_time
from ..tasks import outputs
from ..tasks.labels import shift

C = 1.0
ALPHA = 1.0
WIDTH = 512

HEAD_TASK = {"binary_classification": "binary", "regression": "regression",
             "multiclass_classification": "multiclass"}
_TASK_IDS = {"binary": 0, "regression": 1, "multiclass": 2, "ranking": 3}


def need_numpy():
    from ..native import lib as _lib

    if _lib._np is None:
        raise InputError("fitting a head needs numpy: install the Debian package python3-numpy")
    return _lib._np


def write_head(path, task, weight, bias):
    """Writes a head file: `task` is binary, regression, multiclass or
    ranking, `weight` has N rows of 512 values, `bias` N values."""
    n = len(bias)
    rows = [list(map(float, r)) for r in weight]
    if n < 1 or len(rows) != n or any(len(r) != WIDTH for r in rows):
        raise ValueError("a head needs N rows of %d weights and N biases" % WIDTH)
    b, w = 4 * n, 4 * WIDTH * n
    header = ('{"head.bias":{"dtype":"F32","shape":[%d],"data_offsets":[0,%d]},'
              '"head.info":{"dtype":"F32","shape":[3],"data_offsets":[%d,%d]},'
              '"head.weight":{"dtype":"F32","shape":[%d,%d],"data_offsets":[%d,%d]}}'
              % (n, b, b, b + 12, n, WIDTH, b + 12, b + 12 + w))
    header += " " * (-len(header) % 8)
    with atomic.replacing(path, "wb") as f:
        f.write(struct.pack("<Q", len(header)))
        f.write(header.encode("ascii"))
        f.write(struct.pack("<%df" % n, *bias))
        f.write(struct.pack("<3f", 1.0, float(_TASK_IDS[task]), float(n)))
        for r in rows:
            f.write(struct.pack("<%df" % WIDTH, *r))


def meta_path(head_path):
    """The host's notes about a head (query, classes, cut-offs) live beside
    the head file, which holds only weights."""
    return str(head_path) + ".json"


def write_meta(head_path, meta):
    atomic.write_text(meta_path(head_path), json.dumps(meta, indent=1, sort_keys=True) + "\n")


def read_meta(head_path):
    """The notes beside a head (None: none), checked to describe this very
    head file when they carry its checksum."""
    try:
        with open(meta_path(head_path)) as f:
            meta = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as e:
        raise InputError("cannot read %s: %s" % (meta_path(head_path), e)) from None
    want = meta.get("head_sha256") if isinstance(meta, dict) else None
    if want:
        try:
            have = atomic.sha256(head_path)
        except OSError as e:
            raise InputError("cannot read %s: %s" % (head_path, e.strerror or e)) from None
        if have != want:
            raise InputError("head %s does not match its notes %s (a write of the head was "
                             "interrupted?): fit it again" % (head_path, meta_path(head_path)))
    return meta


# --------------------------------------------------------------------------
# Fitting
# --------------------------------------------------------------------------


def _standardize(X, np):
    mean = X.mean(axis=0)
    std = X.std(axis=0)
    std[~(std > 0)] = 1.0
    return (X - mean) / std, mean, std


def _unstandardize(W, b, mean, std):
    """Coefficients for standardised features -> coefficients for raw ones."""
    Wr = W / std
    return Wr, b - Wr @ mean


def _sklearn():
    try:
        from sklearn import linear_model
    except ImportError:
        return None
    return linear_model


def fit(task, X, y, classes=None, use_sklearn=True, strength=None):
    """(weight rows, biases) of a head for `task` (a task name of the plan),
    fitted on features X (n x 512) and labels y (0/1, numbers, or class
    indexes into `classes`).  `strength` is logistic C or ridge alpha
    (default: C = 1, alpha = 1)."""
    np = need_numpy()
    c = C if strength is None else float(strength)
    alpha = ALPHA if strength is None else float(strength)
    X = np.asarray(X, np.float64)
    y = np.asarray(y)
    Z, mean, std = _standardize(X, np)
    lm = _sklearn() if use_sklearn else None
    if task == "binary_classification":
        y = y.astype(np.float64)
        if y.min() == y.max():
            raise InputError("every training label is %d: a classifier needs both outcomes; "
                             "choose other training cut-offs" % int(y[0]))
        if lm is not None:
            m = lm.LogisticRegression(C=c, tol=1e-10, max_iter=10000).fit(Z, y)
            W, b = m.coef_, m.intercept_
        else:
            W, b = _newton_binary(Z, y, np, c)
    elif task == "regression":
        y = y.astype(np.float64)
        if lm is not None:
            m = lm.Ridge(alpha=alpha).fit(Z, y)
            W, b = m.coef_.reshape(1, -1), np.atleast_1d(m.intercept_)
        else:
            W, b = _ridge(Z, y, np, alpha)
    elif task == "multiclass_classification":
        k = len(classes)
        if k < 2 or len(set(y.tolist())) < 2:
            raise InputError("the training labels hold fewer than two classes: a classifier "
                             "needs at least two")
        y = y.astype(np.int64)
        if lm is not None:
            m = lm.LogisticRegression(C=c, tol=1e-10, max_iter=10000).fit(Z, y)
            W = np.zeros((k, Z.shape[1]))
            b = np.zeros(k)
            if len(m.classes_) == 2:  # one row: the logit of the second class
                W[m.classes_[1]], b[m.classes_[1]] = m.coef_[0], m.intercept_[0]
            else:
                W[m.classes_], b[m.classes_] = m.coef_, m.intercept_
        else:
            W, b = _newton_softmax(Z, y, k, np, c)
    else:
        raise InputError("cannot fit a head for the task %s" % task)
    return _unstandardize(np.asarray(W, np.float64), np.asarray(b, np.float64), mean, std)


def _ridge(Z, y, np, alpha=ALPHA):
    ym = y.mean()
    Zc = Z - Z.mean(axis=0)
    A = Zc.T @ Zc + alpha * np.eye(Z.shape[1])
    w = np.linalg.solve(A, Zc.T @ (y - ym))
    return w.reshape(1, -1), np.array([ym - Z.mean(axis=0) @ w])


def _newton_binary(Z, y, np, C=C):
    n, d = Z.shape
    A = np.hstack([Z, np.ones((n, 1))])
    w = np.zeros(d + 1)
    reg = np.ones(d + 1)
    reg[d] = 0.0  # the intercept is not penalised
    for _ in range(100):
        z = A @ w
        p = 0.5 * (1 + np.tanh(0.5 * z))
        g = C * (A.T @ (p - y)) + reg * w
        if np.abs(g).max() < 1e-10:
            break
        s = C * p * (1 - p)
        H = (A * s[:, None]).T @ A + np.diag(reg) + 1e-12 * np.eye(d + 1)
        step = np.linalg.solve(H, g)
        w = _line_search(lambda v: _binary_loss(A, y, v, reg, np, C), w, step, g)
    return w[:d].reshape(1, -1), np.array([w[d]])


def _binary_loss(A, y, w, reg, np, C=C):
    z = A @ w
    return C * np.sum(np.logaddexp(0, z) - y * z) + 0.5 * np.sum(reg * w * w)


def _line_search(loss, w, step, g):
    t, f0 = 1.0, loss(w)
    for _ in range(50):
        cand = w - t * step
        if loss(cand) <= f0 - 1e-4 * t * float(g @ step):
            return cand
        t *= 0.5
    return w - t * step


def _newton_softmax(Z, y, k, np, C=C):
    """Newton steps with the Hessian applied by products (conjugate
    gradients), so the k*513 x k*513 matrix is never formed."""
    n, d = Z.shape
    A = np.hstack([Z, np.ones((n, 1))])
    Y = np.zeros((n, k))
    Y[np.arange(n), y] = 1.0
    reg = np.ones((1, d + 1))
    reg[0, d] = 0.0
    W = np.zeros((k, d + 1))

    def probs(W):
        S = A @ W.T
        S -= S.max(axis=1, keepdims=True)
        P = np.exp(S)
        return P / P.sum(axis=1, keepdims=True)

    def loss(W):
        S = A @ W.T
        m = S.max(axis=1, keepdims=True)
        lse = (m[:, 0] + np.log(np.exp(S - m).sum(axis=1)))
        return C * np.sum(lse - (S * Y).sum(axis=1)) + 0.5 * np.sum(reg * W * W)

    for _ in range(100):
        P = probs(W)
        G = C * (P - Y).T @ A + reg * W
        gn = np.abs(G).max()
        if gn < 1e-10:
            break

        def hess(V):
            R = A @ V.T
            Q = P * (R - (P * R).sum(axis=1, keepdims=True))
            return C * Q.T @ A + reg * V + 1e-12 * V

        # Conjugate gradients for H s = G.
        s = np.zeros_like(W)
        r = G.copy()
        p = r.copy()
        rr = float((r * r).sum())
        for _ in range(500):
            Hp = hess(p)
            a = rr / float((p * Hp).sum())
            s += a * p
            r -= a * Hp
            rr2 = float((r * r).sum())
            if rr2 ** 0.5 < 1e-12 * max(1.0, gn):
                break
            p = r + (rr2 / rr) * p
            rr = rr2
        W = _line_search_mat(loss, W, s, G)
    return W[:, :d], W[:, d]


def _line_search_mat(loss, W, S, G):
    t, f0 = 1.0, loss(W)
    slope = float((G * S).sum())
    for _ in range(50):
        cand = W - t * S
        if loss(cand) <= f0 - 1e-4 * t * slope:
            return cand
        t *= 0.5
    return W - t * S


# --------------------------------------------------------------------------
# A predictor's head: features and labels at training cut-offs, the fit,
# the file read back through the library
# --------------------------------------------------------------------------


# The regularisation a head may take, from the strongest to the weakest: the
# latest training cut-offs choose among them (a tie keeps the stronger).
STRENGTHS = {"binary_classification": ("C", (1e-4, 1e-3, 1e-2, 1e-1, 1.0)),
             "multiclass_classification": ("C", (1e-4, 1e-3, 1e-2, 1e-1, 1.0)),
             "regression": ("alpha", (1e4, 1e3, 1e2, 10.0, 1.0))}


def validation_split(n):
    """How many of n training cut-offs (the latest) are held out to choose
    the regularisation: a fifth, at least one, none when there is only one."""
    return 0 if n < 2 else max(1, n // 5)


class _Block:
    """What one training cut-off gives a fit: features, labels (as the fit
    takes them) and the history labels of the same entities."""

    def __init__(self, at, X, y, history):
        self.at, self.X, self.y, self.history = at, X, y, history


def training_population(p, q, target, at, entities, notes):
    """(nodes, keys) of the entities to train on at the cut-off `at`, or
    None (with a note) when there are none; a cut-off whose label window
    runs past the data is refused, since its labels would say that nothing
    ever happens."""
    target.check_future(at)
    try:
        population = p.population(q, at, entities=entities(at) if entities else None)
    except InputError as e:
        if not str(e).startswith("no %s row exists" % q.entity.name):
            raise
        notes.append("skipped the training cut-off %s: %s" % (format_time(at), e))
        return None
    for kind, text in target.window_warnings(at):
        if kind == "past":
            raise InputError("training cut-off %s: %s; choose an earlier cut-off"
                             % (format_time(at), text))
        p.log("warning: training cut-off %s: %s" % (format_time(at), text))
    return population, p._keys(q, population)


def _blocks(p, q, target, cutoffs, entities, timing, notes):
    out = []
    for at in cutoffs:
        chosen = training_population(p, q, target, at, entities, notes)
        if chosen is None:
            continue
        population, keys = chosen
        t0 = time.perf_counter()
        labels = target.values(keys, at)
        keep = [i for i, v in enumerate(labels) if v is not None]
        history = target.values([keys[i] for i in keep], at, history=True) if keep else []
        timing["labels"] = timing.get("labels", 0.0) + time.perf_counter() - t0
        if not keep:
            notes.append("skipped the training cut-off %s: no entity has a label there"
                         % format_time(at))
            continue
        feats = p._run(q, [population[i] for i in keep], at, "features", timing)
        out.append(_Block(at, feats, [labels[i] for i in keep], history))
    return out


def _head_output(np, X, W, b):
    """The head's outputs as the library computes them (float32 weights)."""
    return X.astype(np.float32).astype(np.float64) @ W.astype(np.float32).T + \
        b.astype(np.float32)


def _choose_strength(np, q, X, y, classes, n_fit, notes):
    """(chosen strength, {strength: validation metric}, the head fitted on
    the first n_fit rows with it) by the primary metric on the rows after
    n_fit; (None, {}, None) when the split cannot be used."""
    name, grid = STRENGTHS[q.task]
    metric = metrics.NAMES[q.task][0]
    higher = metrics.higher_is_better(metric)
    scores, best = {}, None
    for value in grid:
        try:
            W, b = fit(q.task, X[:n_fit], y[:n_fit], classes, strength=value)
        except InputError as e:
            notes.append("no validation: the earlier training cut-offs alone cannot be "
                         "fitted (%s)" % e)
            return None, {}, None
        guess, truth = q.kind.head_guess(_head_output(np, X[n_fit:], W, b), classes,
                                         y[n_fit:])
        v = metrics.compute(q.task, truth, guess)[metric]
        scores[value] = v
        if v == v and (best is None or (v > best[1] if higher else v < best[1])):
            best = (value, v, (W, b))
    if best is None:
        notes.append("no validation: %s is undefined on the held-out cut-offs" % metric)
        return None, scores, None
    return best[0], scores, best[2]


def fit_head(p, q, train_as_of, out, entities=None):
    """Fits a head for predictor `p`'s query `q` on target features and
    labels at each training cut-off, writes it to `out` (plus `out`.json
    with the host's notes), loads it back through the library to check it,
    and makes `p` use it.

    The latest fifth of the cut-offs (at least one, when there are two or
    more) is held out: each regularisation strength of STRENGTHS is fitted
    on the others and scored there, the best is refitted on all of them, and
    the held-out figures are reported beside the constant and history
    baselines on the same rows.  Cut-offs whose population is empty are
    skipped with a note.  `entities`, when given, is a function from a
    cut-off to the entity keys to fit on there (instead of the query's own
    population)."""
    t_start = time.perf_counter()
    q.kind.check_supported(q, fitting=True)
    np = need_numpy()
    target = q.label_target()
    if isinstance(train_as_of, (str, int, float)):
        train_as_of = [train_as_of]
    cutoffs = sorted({parse_time(str(t)) if not isinstance(t, (int, float)) else
                      parse_time(repr(float(t))) for t in train_as_of})
    if not cutoffs:
        raise InputError("fitting a head needs at least one training cut-off")
    timing, notes = {}, []
    blocks = _blocks(p, q, target, cutoffs, entities, timing, notes)
    if not blocks:
        raise InputError("no entity has a label at the training cut-offs")
    X = np.asarray([r for blk in blocks for r in blk.X], np.float64)
    y, classes = q.kind.head_labels([v for blk in blocks for v in blk.y])
    y = np.asarray(y)
    t0 = time.perf_counter()
    n_val = validation_split(len(blocks))
    validation = None
    chosen = None
    if n_val:
        held = blocks[-n_val:]
        n_fit = len(X) - sum(len(blk.y) for blk in held)
        chosen, grid_scores, head = _choose_strength(np, q, X, y, classes, n_fit, notes)
        if head is not None:
            validation = _validation(np, q, X[n_fit:], y[n_fit:], classes, head, held,
                                     grid_scores)
    W, b = fit(q.task, X, y, classes, strength=chosen)
    timing["fitting"] = time.perf_counter() - t0
    path = os.fspath(out)
    # The head and its notes are one unit: both are written beside their
    # destinations, the notes (carrying the head's checksum) are renamed
    # first and the head last, so an interruption leaves the previous head
    # in place or notes that name another head, which loading refuses.
    with atomic.pending(path) as tmp:
        write_head(tmp, HEAD_TASK[q.task], W, b)
        host = _head_output(np, X, W, b)
        try:
            head = FineTuneHead.load(tmp)
        except VaduzError as e:
            raise InputError("the written head %s does not load: %s" % (path, e)) from None
        with head:
            lib = np.asarray(head.predict(X.astype(np.float32)), np.float64)
        if not np.allclose(lib, host, rtol=1e-4, atol=1e-4 * (1 + np.abs(host).max())):
            raise InputError("the head read back from %s does not reproduce the fit" % path)
        name = STRENGTHS[q.task][0]
        meta = {"query": q.text, "task": q.task, "target": q.plan["target"],
                "train_as_of": [blk.at for blk in blocks], "rows": int(len(y)),
                "classes": classes, "checkpoint": os.path.basename(p.checkpoint),
                "label_history": p.options.label_history, "sampling": p.options.sampling(),
                "regularisation": {name: chosen if chosen is not None else
                                   (C if name == "C" else ALPHA)},
                "validation": validation, "notes": notes, "head_sha256": atomic.sha256(tmp)}
        if q.task == "regression":
            # Whether predictions are clipped at zero (a count, or a column
            # whose training labels are never negative).
            meta["nonnegative"] = outputs.nonnegative(q.analysis["query"]["target"], y)
        write_meta(path, meta)
    guess, truth = q.kind.head_guess(lib, classes, list(y))
    train = metrics.compute(q.task, truth, guess)
    p.set_head(path)
    timing["total"] = time.perf_counter() - t_start
    r = FitResult(path, meta, len(y), train, timing)
    r.validation = validation
    r.notes = notes
    return r


def _validation(np, q, X, y, classes, head, held, grid_scores):
    """The held-out figures of the head fitted without them: its metrics
    beside the constant and history baselines on the same rows, and whether
    it beats the better baseline on the primary metric."""
    W, b = head
    guess, truth = q.kind.head_guess(_head_output(np, X, W, b), classes, list(y))
    history = [v for blk in held for v in blk.history]
    raw = [v for blk in held for v in blk.y]
    yb, _, const, hist = q.kind.baselines(raw, guess, history)
    table = {}
    for who, g in (("head", guess), ("constant", const), ("history", hist)):
        for m, v in metrics.compute(q.task, yb if who != "head" else truth, g).items():
            table.setdefault(m, {})[who] = v
    metric = metrics.NAMES[q.task][0]
    row = table[metric]
    higher = metrics.higher_is_better(metric)
    others = [v for k, v in row.items() if k != "head" and v == v]
    best_other = (max(others) if higher else min(others)) if others else None
    beats = best_other is None or (row["head"] > best_other if higher else
                                   row["head"] < best_other)
    return {"cutoffs": [blk.at for blk in held], "rows": len(raw), "metric": metric,
            "metrics": table, "grid": {repr(k): v for k, v in grid_scores.items()},
            "beats_baselines": bool(beats)}


def check_no_leak(head_meta, target, as_of):
    """A head trained at or after the evaluation cut-off, or on labels
    reaching past it, would be scored on what it was fitted to."""
    cutoffs = head_meta.get("train_as_of") if head_meta else None
    if not cutoffs:
        return
    for t in cutoffs:
        if t >= as_of:
            raise InputError("the head was trained at the cut-off %s, not before the "
                             "evaluation cut-off %s: that would leak the future"
                             % (format_time(t), format_time(as_of)))
    for t in cutoffs:
        for a in target.aggs:
            end = shift(t, a.end, a.unit)
            if end > as_of:
                raise InputError(
                    "the head's training labels at %s reach to %s, past the evaluation "
                    "cut-off %s: that would leak the future" % (
                        format_time(t), format_time(end), format_time(as_of)))
