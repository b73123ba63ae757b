"""Binary classification: is the target true?  `values` holds the
probability that it is, in [0, 1] (the logistic sigmoid of the model's or
the head's output); RETURN CLASS gives 0 or 1, RETURN DISTRIBUTION both
probabilities.  Scored by AUROC, accuracy and log loss; the constant
baseline is the base rate, the history one the same target over the window
before the cut-off."""

from ..data.rows import BOOLEAN
from ..native import arrays
from .base import WindowKind


class Binary(WindowKind):
    name = "binary_classification"
    sem = BOOLEAN

    def from_head(self, scores, p):
        return [arrays.sigmoid(s[0]) for s in scores], None, None

    def from_model(self, s):
        return [arrays.sigmoid(x) for x in s.run("raw")], None, None

    def shape(self, out, values, probs, dist):
        if out == "class":
            values, probs = [1 if p >= 0.5 else 0 for p in values], None
        elif out == "distribution":
            dist = [{"0": 1 - p, "1": p} for p in values]
        return values, probs, dist

    def baselines(self, y, p, h):
        rate = sum(y) / len(y)
        return y, p, [rate] * len(y), [float(v) if v is not None else rate for v in h]

    def head_guess(self, out, classes, y):
        return [arrays.sigmoid(v) for v in out[:, 0]], y


KIND = Binary()
