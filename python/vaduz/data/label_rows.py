"""The entity's own past outcomes as rows of its context.

At a cut-off t the target of a query is also known for earlier windows: the
window that ends at t, the one before it, and so on.  Those labels are the
strongest signal most tasks have (an entity that churned, failed or bought
in the last windows tends to do so again), so each entity gets K label rows,
one per earlier window k = 1..K, whose window is the target's own window
moved back until it ends at t - (k-1)·w (w the window's length).  A label
whose window ends after t is never built.

A label row is a row of the entity's own table (so its value cell shares a
column with the masked target cell and the two meet in column attention)
holding two cells: the label in the target's column, and how many windows
back it lies (the windows are those of data.history).  The label cell is there only when the entity had rows of the
target's tables in that window: "no rows" (a driver who did not race) then
reads apart from a label that happens to be 0 or false (he raced and
finished), and the label of an empty window is implied by the row's lack of
one.  It refers to its entity (feature and neighbour attention
relate the two), and in the sampling graph it is a parent of its entity:
parents are followed before any child, so an entity's own history enters
its context first, and other entities' recent outcomes enter through the
rows they share with it.  An entity without a label in a window (AVG over
no rows) gets the row without the value cell.

With a Record, each entity also gets a record row, aggregates of the rows
that refer to it (see Record), numbered before its label rows so that it
enters the context right after them.
"""

import array
import math

from ..errors import InputError
from ..native.model import EMBED
from .encode import embed_text
from .features import FeatureSet, target_marks
from .rows import BOOLEAN, MAX_NODES, NUMBER, TEXT, Stacked, _index_dtype, parent_width

DEFAULT_WINDOWS = 8
LAG_LABEL = "label history windows back"
_PLAIN = {int, float, bool, type(None)}
TABLE_LABEL = "label history"   # how EXPLAIN CONTEXT names these rows
TABLE_RECORD = "record"          # and an entity's record row
RECORD_LABEL = "record: "        # the record's column names: this and the aggregate's name


class LabelRows:
    """The label rows of one query at one cut-off, appended to a Data."""

    def __init__(self, data, embeddings, first, count, windows_back, records=0):
        self.data = data              # the Data with the rows appended
        self.embeddings = embeddings  # the query's embeddings plus the added columns
        self.first = first            # first node number of the added rows
        self.records = records        # record rows first (one per entity, or none)
        self.count = count            # then the label rows
        self.windows_back = windows_back  # per label row: k

    def describe(self, node):
        """(table text, key text) of an added row, for EXPLAIN CONTEXT."""
        if node < self.first + self.records:
            return TABLE_RECORD, "aggregates"
        k = self.windows_back[node - self.first - self.records]
        return TABLE_LABEL, "%d window%s back" % (k, "" if k == 1 else "s")


def with_label_rows(d, xb, q, embeddings, history, as_of, pool, record=None):
    """A LabelRows holding `d` with K label rows per entity row of `pool`
    (first node, count) at the cut-off `as_of`.  `q` is the analysed query
    (its target cell), `embeddings` the tables its batches use, `history`
    the query's data.history.LabelHistory (K windows); with a `record`
    (Record), a record row per entity too, numbered before the label rows."""
    records = 0
    if record is not None:
        d, embeddings = record.append(d, xb, q, embeddings, as_of, pool)
        records = pool[1]
    rows = _with_label_rows(d, xb, q, embeddings, history, as_of, pool)
    if records:
        rows.first -= records
        rows.records = records
    return rows


def _with_label_rows(d, xb, q, embeddings, history, as_of, pool):
    first_entity, n_entities = pool
    base = d.offsets[q.entity.index]
    keys = list(d.pk_values[q.entity.index][first_entity - base:
                                            first_entity - base + n_entities])
    k_max = history.depth
    sem = q.cell.sem
    if xb.np is not None:
        return _with_label_rows_np(d, xb.np, q, embeddings, history.windows(keys, as_of),
                                   k_max, first_entity, n_entities, xb)
    per_key = history.rows(keys, as_of)
    scale = _scale([v for hist in per_key for _, v, _ in hist]) if sem == NUMBER else (0.0, 1.0)
    lag_gid = len(embeddings.cols)
    lag_mid = (k_max + 1) / 2.0
    lag_div = max(k_max - 1, 1) / 2.0

    n0 = d.n_nodes
    times, cells, col, sems, val, txt, ptr = [], [], [], [], [], [], []
    parents, windows_back = [], []
    total = int(d.cell_ptr[-1]) if len(d.cell_ptr) else 0
    # Node numbers: per entity, k = K first down to k = 1, so that the
    # nearest window has the highest number and is expanded first (the
    # assembler pops parents from a stack in ascending order).
    for e in range(n_entities):
        ent = first_entity + e
        hist = per_key[e]
        for k in range(k_max, 0, -1):
            end, v, had_rows = hist[k - 1]
            enc = _encode(v if had_rows else None, sem, scale, d.vocab)
            times.append(end)
            row = []
            if enc is not None:
                row.append((q.cell.gid, sem, enc[0], enc[1]))
            row.append((lag_gid, NUMBER, (k - lag_mid) / lag_div, -1))
            for c, s, x, t in row:
                col.append(c)
                sems.append(s)
                val.append(x)
                txt.append(t)
            total += len(row)
            ptr.append(total)
            cells.append(len(row))
            parents.append(ent)
            windows_back.append(k)
    out = _append(d, xb, q.entity.index, times, cells, parents, ptr, col, sems, val, txt)
    return LabelRows(out, _with_lag_column(embeddings, xb), n0, len(times), windows_back)


def _with_label_rows_np(d, np, q, embeddings, wins, k_max, first_entity, n, xb):
    """with_label_rows over numpy arrays: the same rows, cells and values,
    built column-wise in the database arrays' own types and kept beside
    them (rows.Stacked), never joined to a copy of them."""
    sem, gid = q.cell.sem, q.cell.gid
    # Rows are entity-major and, within an entity, k = K down to 1 (see
    # with_label_rows); column j of these matrices is k = K - j.
    order = list(range(k_max - 1, -1, -1))
    ends = np.array([wins[j][0] for j in order], np.float64)
    values = [wins[j][1] for j in order]
    had = np.array([wins[j][2] for j in order], bool).T.reshape(n, k_max)
    scale = (_scale([v for vs in values for v in vs]) if sem == NUMBER else (0.0, 1.0))
    val = np.zeros((k_max, n), np.float64)
    txt = np.full((k_max, n), -1, np.int32)
    known = np.zeros((k_max, n), bool)
    for j, vs in enumerate(values):
        if not _encode_np(np, vs, sem, scale, val[j], known[j]):
            for e, v in enumerate(vs):
                enc = _encode(v, sem, scale, d.vocab)
                if enc is not None:
                    known[j, e] = True
                    val[j, e], txt[j, e] = enc
    present = (known.T & had).reshape(-1)
    del known, had
    val, txt = val.T.reshape(-1)[present], txt.T.reshape(-1)[present]
    rows = n * k_max
    n0 = d.n_nodes
    if n0 + rows > MAX_NODES:
        raise InputError("the label history would make %d rows; at most %d (2^31 - 1) can be "
                         "held" % (n0 + rows, MAX_NODES))
    lag_mid = (k_max + 1) / 2.0
    lag_div = max(k_max - 1, 1) / 2.0
    ks = np.tile(np.arange(k_max, 0, -1, dtype=np.int16 if k_max < 2 ** 15 else np.int32), n)
    lag = (np.arange(k_max, 0, -1, dtype=np.float64) - lag_mid) / lag_div
    cells = present.astype(d.cells.dtype)
    cells += 1
    total = int(d.cell_ptr[-1]) if len(d.cell_ptr) else 0
    m = rows + len(val)
    ptr = np.cumsum(cells, dtype=np.int64 if total + m > MAX_NODES else d.cell_ptr.dtype)
    # Each row's cells: the label cell where there is one, then the lag cell.
    at = ptr - 1                      # the lag cell, always last
    col = np.empty(m, d.cell_col.dtype)
    sems = np.empty(m, d.cell_sem.dtype)
    vals = np.empty(m, d.cell_val.dtype)
    txts = np.empty(m, d.cell_txt.dtype)
    first = at[present] - 1           # the label cell, where there is one
    col[first], sems[first], vals[first], txts[first] = gid, sem, val, txt
    del first, val, txt, present
    col[at], sems[at], txts[at] = len(embeddings.cols), NUMBER, -1
    vals[at] = np.tile(lag, n)
    del at
    ptr += total
    node = _index_dtype(np, n0 + rows)
    ents = np.repeat(np.arange(first_entity, first_entity + n, dtype=node), k_max)
    times = np.tile(ends, n)
    out = _append(d, xb, q.entity.index, times, cells, ents, ptr, col, sems, vals, txts)
    return LabelRows(out, _with_lag_column(embeddings, xb), n0, rows, ks)


def _encode_np(np, values, sem, scale, val, known):
    """The labels of one window as cells, at C speed, into `val` and `known`
    when every label is a plain number (or None); False: read them one by
    one."""
    if sem not in (NUMBER, BOOLEAN) or not set(map(type, values)) <= _PLAIN:
        return False
    try:
        x = np.array(values, np.float64)   # None reads as NaN
    except (TypeError, ValueError, OverflowError):
        return False
    none = np.equal(np.array(values, object), None)
    if sem == BOOLEAN:
        val[:] = x != 0
    else:
        val[:] = (x - scale[0]) / scale[1]
    known[:] = ~none
    val[none] = 0.0
    return True


def _scale(values):
    """(mean, std) of every known label in the history windows: numbers are
    given to the model standardised, like every number column."""
    xs = [float(v) for v in values if v is not None]
    if not xs:
        return 0.0, 1.0
    m = math.fsum(xs) / len(xs)
    s = math.sqrt(math.fsum((x - m) ** 2 for x in xs) / len(xs))
    return m, s if s > 0 else 1.0


def _by_column(rows, n):
    """The values of each of n columns over rows of [(column, value)]."""
    out = [[] for _ in range(n)]
    for cells in rows:
        for j, v in cells:
            out[j].append(v)
    return out


def _encode(v, sem, scale, vocab):
    """(value, text index) of a label as a cell, or None for no cell."""
    if v is None:
        return None
    if sem == BOOLEAN:
        return (1.0 if v else 0.0), -1
    if sem == NUMBER:
        return (float(v) - scale[0]) / scale[1], -1
    if sem == TEXT:
        i = vocab.get(str(v))
        return None if i is None else (math.nan, i)
    return None


def _with_lag_column(emb, xb):
    return _with_columns(emb, xb, [LAG_LABEL])


def _with_columns(emb, xb, names):
    """`emb` with a column named by each of `names` after its own."""
    class _Embeddings:
        pass

    out = _Embeddings()
    out.text = emb.text
    added = [embed_text(n) for n in names]
    if xb.np is not None:
        np = xb.np
        out.cols = np.vstack([emb.cols] + [np.asarray(e, np.float32).reshape(1, EMBED)
                                           for e in added])
    else:
        out.cols = list(emb.cols) + [array.array("f", e) for e in added]
    return out


class Record:
    """What an entity's record row holds at a cut-off: aggregates of the rows
    that refer to it.  A context has room for a few of the entity's linked
    rows, drawn from its whole past, while what predicts its next window is
    its recent form and its record: how often it met the target's own
    condition, its recent means (a driver's grid positions), how long since
    its last row.  Per table that refers to the entity and has a time: over
    the last four target windows the row count, how many and what share of
    the rows meet the target's own filter and the mean of each number
    column; over all time the counts and that share; and the days since its
    latest row.  With `parents`, also the target as the entity's latest
    parents met it (data.features' `latest_parents`: a driver's current
    constructor): over the last four target windows, of their rows in the
    target's own tables, the share that meet the target's filter and the
    mean of the column the target aggregates.

    Values are given as sign(x) * log(1 + |x|) (counts, days and lap times
    span orders of magnitude), then standardised per column over every
    entity of the table at the cut-off, as the label history is: the model
    reads a number by where it lies against the others, and raw logs of
    counts and lap times would all lie far on one side.  A missing value (a
    mean over no rows) gets no cell.  Raises InputError when no timed table
    refers to the entity."""

    STATS = ("4w|count", "4w|share[", "4w|mean(", "all|count", "all|share[",
             "days_since_last")

    def __init__(self, target, tables, length, unit, parents=False):
        self.features = FeatureSet(target.src, tables, target.entity, length, unit,
                                   target_marks(target), hops=1, latest_parents=parents)
        own = len(self.features.own_numbers) + len(self.features.own_dates)
        # Through a parent only the target itself, recently: the parent's
        # other numbers say little the entity's own do not, and every cell
        # takes room from the context (a driver's record already takes 28).
        parent = {}
        for a in target.aggs:
            parent.setdefault(a.table.name, {"4w|share["}).add("4w|mean(%s)" % a.column)
        self.picked = []
        for i, name in enumerate(self.features.names[own:], own):
            path, stat = self.features.paths_of[i], name.split("|", 1)[1]
            if path.via is not None:
                chosen = parent.get(path.table.name, ())
                if any(stat.startswith(s) for s in chosen):
                    self.picked.append(i)
            elif stat.startswith(self.STATS):
                self.picked.append(i)
        if not self.picked:
            raise InputError("no table with a time refers to %s, so it has no record"
                             % target.entity.name)
        self.names = [RECORD_LABEL + self.features.names[i] for i in self.picked]

    def values(self, keys, as_of):
        """Per key: [(column number, value)] of its record's cells, each
        column standardised over `keys` (every entity of the table, so that
        the values do not depend on which of them are predicted)."""
        logs = []
        for row in self.features.compute(keys, as_of):
            logs.append([(j, math.copysign(math.log1p(abs(row[i])), row[i]))
                         for j, i in enumerate(self.picked) if math.isfinite(row[i])])
        scales = [_scale(c) for c in _by_column(logs, len(self.picked))]
        return [[(j, (v - scales[j][0]) / scales[j][1]) for j, v in cells] for cells in logs]

    def append(self, d, xb, q, embeddings, as_of, pool):
        """(`d` with a record row per entity of `pool` appended, the
        embeddings with the record's columns).  A record row is a row of
        the entity's table dated at the cut-off, a parent of its entity
        like the label rows."""
        first_entity, n = pool
        if d.n_nodes + n > MAX_NODES:
            raise InputError("the records would make %d rows; at most %d (2^31 - 1) can be "
                             "held" % (d.n_nodes + n, MAX_NODES))
        base = d.offsets[q.entity.index]
        keys = list(d.pk_values[q.entity.index][first_entity - base:first_entity - base + n])
        gid = len(embeddings.cols)
        total = int(d.cell_ptr[-1]) if len(d.cell_ptr) else 0
        cells, ptr, col, val = [], [], [], []
        for row in self.values(keys, as_of):
            for j, v in row:
                col.append(gid + j)
                val.append(v)
            total += len(row)
            cells.append(len(row))
            ptr.append(total)
        m = len(col)
        out = _append(d, xb, q.entity.index, [float(as_of)] * n, cells,
                      list(range(first_entity, first_entity + n)), ptr, col, [NUMBER] * m, val,
                      [-1] * m)
        return out, _with_columns(embeddings, xb, self.names)


def _append(d, xb, table, times, cells, parents, ptr, col, sem, val, txt):
    """A shallow copy of `d` with nodes appended after every existing one."""
    import copy

    np = xb.np
    out = copy.copy(d)
    out._node_of = {}
    n = len(times)
    out.added = d.added + n
    # A label row's slot names the entity it describes, and its edge runs
    # from the label row to the entity (see Data.reversed).
    out.reversed = tuple(d.reversed) + ((d.n_nodes, n),)
    width = parent_width(d)
    if np is not None:
        slots = np.full((n, width), -1, d.parents.dtype)
        slots[:, 0] = parents
    else:
        slots = []
        for p in parents:
            slots.extend([p] + [-1] * (width - 1))
    if np is not None:
        # Beside the database's arrays, not joined to a copy of them, in
        # their types (cell offsets widen past the 32-bit ones).
        def ext(a, extra, widen=False):
            x = np.asarray(extra)
            if not widen or np.can_cast(x.dtype, a.dtype):
                x = x.astype(a.dtype, copy=False)
            return Stacked(a, x)

        out.times = ext(d.times, np.asarray(times, np.float64))
        out.node_table = ext(d.node_table, np.full(n, table, d.node_table.dtype))
        out.cells = ext(d.cells, np.asarray(cells, d.cells.dtype))
        out.parents = ext(d.parents, slots)
        out.cell_ptr = ext(d.cell_ptr, ptr, widen=True)
        out.cell_col = ext(d.cell_col, col)
        out.cell_sem = ext(d.cell_sem, sem)
        out.cell_val = ext(d.cell_val, val)
        out.cell_txt = ext(d.cell_txt, txt)
        return out

    def ext(a, extra):
        b = type(a)(a.typecode, a)
        b.extend(extra)
        return b

    out.times = ext(d.times, times)
    out.node_table = ext(d.node_table, [table] * n)
    out.cells = ext(d.cells, cells)
    out.parents = ext(d.parents, slots)
    out.cell_ptr = ext(d.cell_ptr, ptr)
    out.cell_col = ext(d.cell_col, col)
    out.cell_sem = ext(d.cell_sem, sem)
    out.cell_val = ext(d.cell_val, val)
    out.cell_txt = ext(d.cell_txt, txt)
    return out
