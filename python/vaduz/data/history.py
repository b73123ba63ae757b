"""The entity's label history: what the query's own target was in the windows
before a cut-off.

For a cut-off t, a target window of length L (the end of the target's
latest-ending window, in its unit) and k = 1..K, the k-th window back is the
target's window as seen from the earlier cut-off t - k*L, so it ends at
t - (k-1)*L at the latest: the label SQL of `labels.Target` computes it, with
its boundary rules (a row at a window's start belongs to the window before).
Beside each label: whether the entity had any row of the target's tables in
that window, which tells "no row" apart from "a row, and the label is 0".

Per window, the population's summary as well: how many entities had a row
there and the mean of their labels (the share of positives, for a binary
target).  It is the same for every entity at a cut-off, and it tells a model
how the whole database has been moving: on F1, how often the field has been
failing to finish lately, which is most of why one month's rate differs from
another's.  It reads every entity with a row, never just the keys asked, so
a prediction does not depend on which other entities share its batch.

A label whose window ends after t is never returned: every window is checked
against the cut-off before it is read.
"""

import math

from ..errors import InputError
from ..native import lib as _lib
from ..tasks.labels import _LISTS, _Agg, shift

DEPTH = 8  # windows back, K
_KEPT = 2  # key lists whose labels are kept per cut-off

# The longest a calendar unit can be, so a window written in months never
# reaches past the cut-off when its length is counted in seconds.
_LONGEST = {"seconds": 1, "minutes": 60, "hours": 3600, "days": 86400, "weeks": 604800,
            "months": 31 * 86400, "years": 366 * 86400}


def step(target):
    """(length, unit): how far back each history window is moved.  The
    longest end offset over the target's windows (their start is never
    before the cut-off), so window k ends by t - (k-1)*length."""
    aggs = target.aggs
    if any(math.isinf(a.end) for a in aggs):
        raise InputError("the label history needs a target window that ends: %s reaches "
                         "without bound" % target.plan["target"])
    units = {a.unit for a in aggs}
    if len(units) == 1:
        return max(a.end for a in aggs), aggs[0].unit
    return max(a.end * _LONGEST[a.unit] for a in aggs), "seconds"


class LabelHistory:
    """The label history of one compiled target (`labels.Target`), K
    windows deep.  Labels at each earlier cut-off are computed once and kept,
    so cut-offs one window apart share their SQL."""

    def __init__(self, target, depth=DEPTH):
        if target.horizons > 1:
            raise InputError("the label history reads single-window targets, not forecasts")
        self.target = target
        self.depth = int(depth)
        if self.depth < 1:
            raise InputError("the label history needs at least one window (K >= 1)")
        self.length, self.unit = step(target)
        # One EXISTS per (table, link) of the target: any row there, whatever
        # the aggregation's own filter.
        seen = {}
        for a in target.aggs:
            node = {"func": "EXISTS", "column": {"table": a.table.name, "column": "*"},
                    "filter": None}
            seen.setdefault((a.table.name, a.fk, a.start, a.end, a.unit),
                            _Agg(node, a.table, a.fk, a.start, a.end, a.unit, a.path,
                                 a.clock if a.path else None))
        self._rows_aggs = list(seen.values())
        self._cache = {}
        self._population = {}   # cut-off -> (entities with rows, mean label)
        # Whether each window's population summary is made while its labels
        # are at hand (for the trees, which read it); otherwise `population`
        # reads the window again, and contexts never pay for it.
        self.summarise = False
        self._keys = None

    def cutoff(self, as_of, k):
        """The earlier cut-off of window k (1-based) before `as_of`."""
        return shift(as_of, -k * self.length, self.unit)

    def window_end(self, as_of):
        """When the target's window seen from `as_of` ends (its latest end)."""
        return max(a.frame(as_of, False)[1] for a in self.target.aggs)

    def had_rows(self, keys, as_of, found=None):
        """Per key: whether it has any row of the target's tables in the
        window after `as_of` (the population of a window-defined task).
        `found` holds the target's own aggregations at `as_of`, as
        labels.Target.values gives them: one over the same table, link and
        window without a filter already names every entity with a row
        there, and saves a pass over the table."""
        rows = self._row_keys(as_of, found)
        return [k in rows for k in keys]

    def _row_keys(self, as_of, found):
        """The set of entity keys with a row in the window after `as_of`."""
        rows = set()
        for a in self._rows_aggs:
            same = _same_rows(a, found or {})
            rows.update(same if same is not None else self.target._agg_values(a, as_of, False))
        return rows

    def _summary(self, rows, found):
        """(entities, mean label) of the entities `rows` with a row in a
        window, from that window's aggregations `found`.  The mean is NaN
        where no entity has a label, and for a multiclass target, whose
        labels have no mean; it is an exact sum, so the order the keys come
        in cannot move it."""
        mean = math.nan
        if self.target.task != "multiclass_classification" and rows:
            got = [float(v) for v in self.target.labels(list(rows), found) if v is not None]
            if got:
                mean = math.fsum(got) / len(got)
        return float(len(rows)), mean

    def _at(self, keys, at):
        """(values, had_rows) of the target's window after `at`, in the
        order of `keys`.  Kept per cut-off as two lists beside the key list
        they were computed for (not a pair per key: a history of a few
        million entities is tens of millions of labels), for the last few
        key lists asked."""
        kept = self._cache.setdefault(at, [])
        for i, (ks, values, had) in enumerate(kept):
            if ks is keys or ks == keys:
                kept.append(kept.pop(i))
                return _unpack(values), _unpack(had)
        found = {}
        values = self.target.values(keys, at, found=found)
        rows = self._row_keys(at, found)
        had = [k in rows for k in keys]
        if self.summarise and at not in self._population:
            self._population[at] = self._summary(rows, found)
        del found, rows
        kept.append((keys, _pack(values), _pack(had)))
        del kept[:-_KEPT]
        return values, had

    def _same(self, keys):
        """`keys` as a list, the one kept from the last call when it holds
        the same keys (so the cut-offs of a run share one key list, and
        finding their labels is a test of identity)."""
        keys = keys if isinstance(keys, list) else list(keys)
        last = self._keys
        if last is not None and (last is keys or last == keys):
            return last
        self._keys = keys
        return keys

    def windows(self, keys, as_of):
        """[(window end, values, had_rows)] for k = 1..K, nearest window
        first, each list in the order of `keys`: the same labels as `rows`,
        by window instead of by key."""
        as_of = float(as_of)
        keys = self._same(keys)
        out = []
        for k in range(1, self.depth + 1):
            at = self.cutoff(as_of, k)
            end = self.window_end(at)
            if end > as_of:  # cannot happen with `step`; a leak if it did
                raise AssertionError("history window %d ends after the cut-off" % k)
            values, had = self._at(keys, at)
            out.append((end, values, had))
        return out

    def rows(self, keys, as_of):
        """Per key: [(window end, value, had_rows)] for k = 1..K, nearest
        window first.  `value` is None where the target has no value (an AVG
        over no row, say)."""
        windows = self.windows(keys, as_of)
        return [[(end, values[i], had[i]) for end, values, had in windows]
                for i in range(len(keys))]

    def population(self, as_of):
        """[(entities with rows, mean label)] for k = 1..K, nearest window
        first: the same windows as `windows`, summarised over every entity
        with a row in them (see the module's notes)."""
        out = []
        for k in range(1, self.depth + 1):
            at = self.cutoff(float(as_of), k)
            if self.window_end(at) > float(as_of):  # as in `windows`
                raise AssertionError("history window %d ends after the cut-off" % k)
            got = self._population.get(at)
            if got is None:
                found = {}
                self.target.values([], at, found=found)
                got = self._population[at] = self._summary(self._row_keys(at, found), found)
            out.append(got)
        return out

    def forget(self):
        """Drops the kept labels (memory, or a database that changed)."""
        self._cache.clear()
        self._population.clear()
        self._keys = None


def _pack(values):
    """A kept list of labels in a compact form, where one reads back as the
    same Python values: truth values one byte each, ints in the narrowest
    type that holds them (counts of a few rows: one byte), floats (None as
    NaN, when no label is NaN itself) eight bytes, with no object per label.
    They are kept for later cut-offs while graphs are built, which is when
    memory peaks; anything else (texts, ints beside None, a mixture) stays
    a list."""
    if not isinstance(values, list) or not values:
        return values
    kinds = set(map(type, values))
    if kinds == {bool}:
        return ("bool", bytes(values))
    np = _lib._np
    if np is None:
        return values
    if kinds == {int}:
        try:
            x = np.array(values, np.int64)
        except OverflowError:
            return values
        lo, hi = int(x.min()), int(x.max())
        for t in (np.int8, np.int16, np.int32):
            if np.iinfo(t).min <= lo and hi <= np.iinfo(t).max:
                return ("int", x.astype(t))
        return ("int", x)
    if kinds not in ({float}, {float, type(None)}):
        return values
    x = np.array(values, np.float64)   # None reads as NaN
    if int(np.isnan(x).sum()) != values.count(None):
        return values
    return ("float", x)


def _unpack(kept):
    """The list `_pack` was given."""
    if not isinstance(kept, tuple):
        return kept
    kind, x = kept
    if kind == "bool":
        return [b != 0 for b in x]
    out = x.tolist()
    if kind == "int":
        return out
    if _lib._np.isnan(x).any():
        out = [None if v != v else v for v in out]
    return out


def _same_rows(a, found):
    """The {entity key: value} of an aggregation in `found` whose keys are
    the entities with a row in the window of the EXISTS `a`, or None.  A
    grouped aggregation (or FIRST/LAST, or EXISTS) over the same table,
    link and window, without a filter, has a key for exactly those; a list
    aggregation leaves out entities whose rows are all NULL."""
    for b, got in found.values():
        if (b.table.name == a.table.name and b.fk == a.fk and b.start == a.start and
                b.end == a.end and b.unit == a.unit and b.node.get("filter") is None and
                b.func not in _LISTS):
            return got
    return None


def label_history(target, keys, as_of, depth=DEPTH):
    """Per key: [(window end, value, had_rows)] of the K windows before
    `as_of`, nearest first (see LabelHistory)."""
    return LabelHistory(target, depth).rows(keys, as_of)
