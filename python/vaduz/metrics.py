"""The metrics of each task, on plain sequences.

scikit-learn's implementations are used when it is installed (Debian
python3-sklearn); the plain-Python versions here give the same values and
need nothing beyond the standard library.

binary_classification (labels 0/1, predictions probabilities): "auroc"
(area under the ROC curve, ties counted half), "accuracy" (prediction >= 0.5
counts as 1), "log_loss" (natural log, probabilities clipped to
[1e-15, 1 - 1e-15]).
regression: "mae", "rmse", "r2" (1 - residual / total sum of squares; NaN,
printed n/a, when every label is the same: there is no spread to explain).
multiclass_classification (labels and predicted classes): "accuracy",
"macro_f1" (the unweighted mean of the F1 of every class that occurs among
labels or predictions; a class never predicted has F1 0).
ranking (labels: the set of relevant items per entity, never empty;
predictions: the ranked top k): "precision@k" (hits in the top k over k),
"recall@k" (hits over the number of relevant items), "map@k" (the mean over
entities of the average precision at each hit, over min(k, relevant)), all
means over entities.
"""

import math

EPS = 1e-15

NAMES = {
    "binary_classification": ("auroc", "accuracy", "log_loss"),
    "regression": ("mae", "rmse", "r2"),
    "multiclass_classification": ("accuracy", "macro_f1"),
}

# Which way is better, for the summary line (by the name before any "@").
HIGHER_IS_BETTER = {"auroc": True, "accuracy": True, "log_loss": False, "mae": False,
                    "rmse": False, "r2": True, "macro_f1": True, "precision": True,
                    "recall": True, "map": True}


def higher_is_better(name):
    return HIGHER_IS_BETTER[name.split("@")[0]]


def ranking(y, p, k):
    """precision@k, recall@k and map@k of ranked lists `p` against the sets
    of relevant items `y` (each non-empty)."""
    if not y:
        return {"precision@%d" % k: math.nan, "recall@%d" % k: math.nan, "map@%d" % k: math.nan}
    prec, rec, ap = [], [], []
    for rel, ranked in zip(y, p):
        rel = set(rel)
        hits, total = 0, 0.0
        for i, item in enumerate(list(ranked)[:k]):
            if item in rel:
                hits += 1
                total += hits / (i + 1)
        prec.append(hits / k)
        rec.append(hits / len(rel))
        ap.append(total / min(k, len(rel)))
    n = len(y)
    return {"precision@%d" % k: math.fsum(prec) / n, "recall@%d" % k: math.fsum(rec) / n,
            "map@%d" % k: math.fsum(ap) / n}


def _sklearn():
    from .native import lib as _lib

    if _lib._np is None:
        return None
    try:
        from sklearn import metrics
    except ImportError:
        return None
    return metrics


def auroc(y, p):
    """Mann-Whitney form of the area under the ROC curve; NaN when only one
    class occurs."""
    pos = sum(1 for v in y if v)
    neg = len(y) - pos
    if pos == 0 or neg == 0:
        return math.nan
    order = sorted(range(len(p)), key=lambda i: p[i])
    rank_sum = 0.0
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and p[order[j + 1]] == p[order[i]]:
            j += 1
        mid = (i + j) / 2 + 1  # average 1-based rank of the tie group
        rank_sum += mid * sum(1 for k in order[i:j + 1] if y[k])
        i = j + 1
    return (rank_sum - pos * (pos + 1) / 2) / (pos * neg)


def binary_accuracy(y, p):
    return sum(1 for a, b in zip(y, p) if (b >= 0.5) == bool(a)) / len(y)


def log_loss(y, p):
    s = 0.0
    for a, b in zip(y, p):
        b = min(max(b, EPS), 1 - EPS)
        s -= math.log(b) if a else math.log(1 - b)
    return s / len(y)


def mae(y, p):
    return math.fsum(abs(a - b) for a, b in zip(y, p)) / len(y)


def rmse(y, p):
    return math.sqrt(math.fsum((a - b) ** 2 for a, b in zip(y, p)) / len(y))


def r2(y, p):
    mean = math.fsum(y) / len(y)
    tot = math.fsum((a - mean) ** 2 for a in y)
    res = math.fsum((a - b) ** 2 for a, b in zip(y, p))
    if tot == 0:
        return math.nan
    return 1 - res / tot


def accuracy(y, p):
    return sum(1 for a, b in zip(y, p) if a == b) / len(y)


def macro_f1(y, p):
    classes = sorted(set(y) | set(p), key=str)
    total = 0.0
    for c in classes:
        tp = sum(1 for a, b in zip(y, p) if a == c and b == c)
        fp = sum(1 for a, b in zip(y, p) if a != c and b == c)
        fn = sum(1 for a, b in zip(y, p) if a == c and b != c)
        total += 2 * tp / (2 * tp + fp + fn) if tp else 0.0
    return total / len(classes)


def compute(task, y, p, use_sklearn=True):
    """{metric name: value} for the task, in the order of NAMES[task]."""
    y, p = list(y), list(p)
    if not y:
        return {n: math.nan for n in NAMES[task]}
    sk = _sklearn() if use_sklearn else None
    if task == "binary_classification":
        y = [1 if v else 0 for v in y]
        p = [float(v) for v in p]
        if sk is not None:
            out = {"auroc": float(sk.roc_auc_score(y, p)) if 0 < sum(y) < len(y) else math.nan,
                   "accuracy": float(sk.accuracy_score(y, [int(v >= 0.5) for v in p])),
                   "log_loss": log_loss(y, p)}  # sklearn's clipping changes across versions
            return out
        return {"auroc": auroc(y, p), "accuracy": binary_accuracy(y, p),
                "log_loss": log_loss(y, p)}
    if task == "regression":
        y = [float(v) for v in y]
        p = [float(v) for v in p]
        if sk is not None:
            return {"mae": float(sk.mean_absolute_error(y, p)),
                    "rmse": math.sqrt(float(sk.mean_squared_error(y, p))),
                    # scikit-learn scores constant labels 0 or 1: undefined here.
                    "r2": float(sk.r2_score(y, p)) if len(set(y)) > 1 else r2(y, p)}
        return {"mae": mae(y, p), "rmse": rmse(y, p), "r2": r2(y, p)}
    if task == "multiclass_classification":
        y = [str(v) for v in y]
        p = [str(v) for v in p]
        if sk is not None:
            return {"accuracy": float(sk.accuracy_score(y, p)),
                    "macro_f1": float(sk.f1_score(y, p, average="macro", zero_division=0))}
        return {"accuracy": accuracy(y, p), "macro_f1": macro_f1(y, p)}
    raise ValueError("no metrics for the task %s" % task)
