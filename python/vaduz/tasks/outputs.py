"""What a prediction may be, whoever makes it: regression values that cannot
be negative.

A COUNT or COUNT_DISTINCT is never below zero, and neither is a SUM, MIN,
MAX or AVG of a column whose training labels hold no negative value (a spend,
a duration): a linear head or a tree ensemble can still extrapolate below
zero, so such predictions are clipped at zero.  Targets built by arithmetic
(a difference of two counts, say) can be negative and are left alone.
"""

import math

COUNTS = ("COUNT", "COUNT_DISTINCT")
BY_LABELS = ("SUM", "MIN", "MAX", "AVG")


def nonnegative(target_node, train_labels=()):
    """Whether the regression target (the query's target node) cannot be
    negative: a count, or a SUM/MIN/MAX/AVG whose training labels are all
    zero or more (and there is at least one)."""
    if not isinstance(target_node, dict) or target_node.get("kind") != "agg":
        return False
    func = target_node.get("func")
    if func in COUNTS:
        return True
    if func not in BY_LABELS:
        return False
    seen = False
    for v in train_labels:
        if v is None:
            continue
        v = float(v)
        if math.isnan(v):
            continue
        if v < 0:
            return False
        seen = True
    return seen


def clip(values, np=None):
    """`values` with everything below zero raised to zero (a numpy array
    stays one)."""
    if np is not None and isinstance(values, np.ndarray):
        return np.maximum(values, 0.0)
    return [v if v is None or v >= 0 else 0.0 for v in values]
