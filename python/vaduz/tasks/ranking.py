"""Ranking (LIST_DISTINCT / ARRAY_AGG, RANK TOP k): which items?  Every
candidate (the rows of the table the ranked column refers to, or the
column's distinct values) is scored by the dot product of the text the
model decodes for the masked target cell with the candidate's text
embedding.  `values[i]` lists entity i's top k candidates, best first, and
`scores[i]` their scores; with RETURN MULTILABEL, `values[i]` lists the
candidates and `probabilities[i]` the probability of each (the sigmoid of
its score).  Labelled by the items in the window after the cut-off, scored
by ranking metrics at k."""

import math
import time

from .. import metrics
from ..data.encode import embed_text
from ..data.rows import TEXT
from ..errors import InputError
from ..native import arrays
from ..results import Evaluation, Predictions
from ..sources.base import distinct_known, format_time
from .base import TaskKind

DEFAULT_TOP_K = 10  # a ranking without RANK TOP lists this many candidates


class Ranking(TaskKind):
    name = "multilabel_ranking"
    sem = TEXT

    def check_supported(self, q, fitting=False, has_head=False):
        if fitting or has_head:
            raise InputError("RANK TOP / LIST_DISTINCT: heads are fitted and used for binary, "
                             "regression and multiclass targets only%s"
                             % ("" if fitting else "; predict without --head"))

    def predict(self, s):
        """Each candidate scored against the decoded text; the top k per
        entity (every candidate for MULTILABEL without RANK TOP), best first,
        ties in candidate order: (candidate lists, score or probability
        lists, None)."""
        p, q = s.predictor, s.q
        vectors = s.run("text")
        cands = candidates(p, q, s.at)
        np = p.xb.np
        emb = [embed_text(t) for _, t in cands]
        multilabel = q.plan["output"] == "multilabel"
        k = len(cands) if multilabel and not q.analysis["query"].get("top_k") else \
            top_k(q, len(cands))
        E = np.asarray(emb, np.float64) if np is not None else None
        values, scores = [], []
        for vec in vectors:
            if E is not None:
                sc = (E @ np.asarray(vec, np.float64)).tolist()  # one row at a time
            else:
                sc = [sum(a * b for a, b in zip(e, vec)) for e in emb]
            order = sorted(range(len(cands)), key=lambda j: (-sc[j], j))[:k]
            values.append([cands[j][0] for j in order])
            scores.append([arrays.sigmoid(sc[j]) if multilabel else sc[j] for j in order])
        return values, scores, None

    def result(self, q, keys, values, probs, dist, at, at_from, timing, xb):
        out = q.plan["output"]
        multilabel = out == "multilabel"
        r = Predictions(q.task, q.entity.pk, xb.result(keys, "object"), values,
                        probs if multilabel else None, at, at_from,
                        timing.get("cells", 0), timing)
        r.scores = None if multilabel else probs
        r.output = out
        return r

    def evaluate(self, s, target, ranked, t0):
        """Ranking metrics at k over the entities with at least one item in
        the window.  Baselines: constant = the k items most frequent among
        those labels; history = the entity's own items of the window before
        the cut-off (most frequent first), then the frequent ones."""
        q, keys, at, seconds = s.q, s.keys, s.at, s.timing
        t1 = time.perf_counter()
        labels = target.values(keys, at)
        history = target.values(keys, at, history=True)
        seconds["labels"] = seconds.get("labels", 0.0) + time.perf_counter() - t1
        keep = [i for i, v in enumerate(labels) if v]
        if not keep:
            raise InputError("no entity has an item in the window after the cut-off %s"
                             % format_time(at))
        k = top_k(q, max(len(r) for r in ranked) or 1)
        y = [labels[i] for i in keep]
        counts = {}
        for items in y:
            for v in items:
                counts[v] = counts.get(v, 0) + 1
        popular = sorted(counts, key=lambda v: (-counts[v], _order(v)))
        const = [popular[:k]] * len(y)
        hist = []
        for i in keep:
            own = sorted(history[i] or (), key=lambda v: (-counts.get(v, 0), _order(v)))
            hist.append((own + [v for v in popular if v not in own])[:k])
        p = [list(ranked[i])[:k] for i in keep]
        table = {}
        for who, guess in (("model", p), ("constant", const), ("history", hist)):
            for name, v in metrics.ranking(y, guess, k).items():
                table.setdefault(name, {})[who] = v
        seconds["total"] = time.perf_counter() - t0
        return Evaluation(q.task, q.entity.pk, [keys[i] for i in keep], y, p, table,
                          len(keys) - len(keep), at, seconds)

    def change(self, base, vals):
        # Top-k lists: the share of entities whose answer changed.
        return sum(1 for a, b in zip(base, vals) if list(a) != list(b)) / len(base)


def candidates(p, q, at):
    """[(candidate, text)] a ranking target chooses from at the cut-off:
    the rows of the table its column refers to (their keys), known by
    then; for a column that refers to no table, its distinct values among
    rows known by then."""
    node = q.analysis["query"]["target"]
    if node.get("kind") != "agg" or node.get("func") not in ("LIST_DISTINCT", "ARRAY_AGG"):
        raise InputError("RANK TOP: rank the values of LIST_DISTINCT(table.column) or "
                         "ARRAY_AGG(table.column), not %s" % q.plan["target"])
    by_name = {t.name: t for t in p.tables}
    tname, cname = node["column"]["table"], node["column"]["column"]
    what = "RANK TOP over %s(%s.%s)" % (node["func"], tname, cname)
    table = by_name.get(tname)
    if table is None or cname == "*":
        raise InputError("%s: name the column whose values are ranked, e.g. a foreign "
                         "key naming the candidates' rows" % what)
    refs = [f for f in table.fks if f[0] == cname]
    if not refs:
        # A link the schema dropped (its table was left out, say) still
        # names rows: ranking the bare values would rank keys of rows the
        # model never sees.
        try:
            declared = [r[2] for r in p.src.foreign_keys(tname) if r[3] == cname]
        except p.src.Error:
            declared = []
        if declared:
            refs = [(cname, declared[0], None)]
    ref = by_name.get(refs[0][1]) if refs else None
    if refs and (ref is None or not ref.pk or refs[0][2] not in (None, ref.pk)):
        why = getattr(p.tables, "left_out", {}).get(refs[0][1])
        raise InputError("%s: the candidates' table %s has no usable key%s" % (
            what, refs[0][1], " (%s)" % why if why else ""))
    d = p.data
    if ref is not None:
        first = d.offsets[ref.index]
        out = []
        for i, k in enumerate(d.pk_values[ref.index]):
            t = float(d.times[first + i])
            if math.isnan(t) or t <= at:
                out.append((k, str(k)))
        if not out:
            raise InputError("%s: table %s has no rows at the cut-off" % (what, ref.name))
        return out
    col = table.column(cname)
    if col is None:
        raise InputError("%s: the column is not one the model reads" % what)
    vals = sorted(set(distinct_known(p.src, table, cname, at)),
                  key=lambda v: (isinstance(v, str), v))
    if not vals:
        raise InputError("%s: the column holds no values at the cut-off" % what)
    return [(v, str(v)) for v in vals]


def top_k(q, n):
    k = q.analysis["query"].get("top_k")
    return min(int(k) if k else DEFAULT_TOP_K, n)


def _order(v):
    return (0, v, "") if isinstance(v, (int, float)) else (1, 0, str(v))


KIND = Ranking()
