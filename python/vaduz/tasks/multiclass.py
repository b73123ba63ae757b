"""Multiclass classification: which class?  `values` holds the predicted
class and `probabilities` its probability (a softmax over the classes);
RETURN DISTRIBUTION gives every class's.  Without a head the candidate
classes are the target column's distinct values known at the cut-off,
each scored by the dot product of the text the model decodes with the
class's text embedding.  Scored by accuracy and macro F1; the constant
baseline is the majority class, the history one the same target over the
window before the cut-off."""

from ..data.encode import embed_text
from ..data.rows import TEXT
from ..errors import InputError
from ..native import arrays
from ..sources.base import distinct_known
from .base import WindowKind


class Multiclass(WindowKind):
    name = "multiclass_classification"
    sem = TEXT
    value_kind = "object"

    def from_head(self, scores, p):
        return argmax(scores, p.head_meta["classes"])

    def from_model(self, s):
        classes = known_classes(s.predictor, s.q, s.at)
        emb = [embed_text(c) for c in classes]
        scores = [[sum(a * b for a, b in zip(t, e)) for e in emb] for t in s.run("text")]
        return argmax(scores, classes)

    def check_head(self, p, q):
        super().check_head(p, q)
        classes = p.head_meta.get("classes")
        if not classes:
            raise InputError("the multiclass head %s has no class list (%s.json is missing)"
                             % (p.head_path, p.head_path))
        if len(classes) != p.head.outputs:
            raise InputError("the head has %d outputs but its notes list %d classes"
                             % (p.head.outputs, len(classes)))

    def baselines(self, y, p, h):
        y = [str(v) for v in y]
        counts = {}
        for v in y:
            counts[v] = counts.get(v, 0) + 1
        major = min(counts, key=lambda c: (-counts[c], c))
        return y, p, [major] * len(y), [str(v) if v is not None else major for v in h]

    def change(self, base, vals):
        # Classes: the share of entities whose answer changed.
        return sum(1 for a, b in zip(base, vals) if list(a) != list(b)) / len(base)

    def head_labels(self, y):
        classes = sorted({str(v) for v in y})
        index = {c: i for i, c in enumerate(classes)}
        return [index[str(v)] for v in y], classes

    def head_guess(self, out, classes, y):
        return [classes[i] for i in out.argmax(axis=1)], [classes[i] for i in y]


def known_classes(p, q, as_of):
    """Candidate classes of a multiclass target without a head: the
    distinct values of its column among rows known at the cut-off."""
    node = q.analysis["query"]["target"]
    if node["kind"] == "agg":
        node = node["column"]
    table = {t.name: t for t in p.tables}.get(node.get("table"))
    col = node.get("column")
    if table is None or col in (None, "*"):
        raise InputError("cannot tell the classes of the target %s" % q.plan["target"])
    classes = sorted({str(v) for v in distinct_known(p.src, table, col, as_of)})
    if not classes:
        raise InputError("the target column %s.%s holds no values at the cut-off"
                         % (table.name, col))
    return classes


def argmax(scores, classes):
    """Per row: the most likely class, its probability, and every class's
    probability (softmax over the scores)."""
    values, probs, dist = [], [], []
    for s in scores:
        p = arrays.softmax(list(s))
        i = max(range(len(p)), key=lambda j: (p[j], -j))
        values.append(classes[i])
        probs.append(p[i])
        dist.append(dict(zip(classes, p)))
    return values, probs, dist


KIND = Multiclass()
