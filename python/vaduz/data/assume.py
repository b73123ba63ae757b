"""The assumed world of an ASSUMING clause: the rows a context may hold once
the clause holds.

Each part of the clause, in the order written, changes the world left by
the ones before it, for every entity of the population at once:

- `t.c = v` on the entity table sets the entity's own row;
- `t.c = v` on another table sets that column on every row of `t` linked to
  the entity (rows referring to it, or the row it refers to) known at the
  cut-off;
  a row set for one entity keeps its actual value in the contexts of all
  the others (another member's row in a member's context is as it is);
- a count bound (`COUNT(t.*) OVER (...) >= k`, `<= k`, `= k`, `>`, `<`),
  EXISTS(t.*) (at least one) and NOT EXISTS(t.*) (none) add or remove the
  entity's rows of `t` in the part of the window known at the cut-off,
  (cut-off + start, min(cut-off + end, cut-off)], until the bound holds.
  Rows are removed latest first (ties: the later row number first).  An
  added row copies the entity's latest row of `t` known at the cut-off
  (its cells and the rows it refers to), or, when it has none, holds each
  column's mean (numbers and times) or most frequent value (texts and
  booleans) over the rows of `t` known at the cut-off and refers only to
  the entity.  The m added rows get the times hi - i * (hi - lo) / m for
  i = 0 .. m-1: the first at the window's end, spread evenly towards its
  start (all at the end when the window reaches back without limit).
  Rows added for one entity appear in no other entity's context, and rows
  removed for one entity stay in every other entity's context.

Nothing is random.  A bound the data already satisfies leaves every row as
it is, so the predictions in the assumed world equal the plain ones bit
for bit.
"""

import math

from ..errors import InputError
from ..tasks.labels import shift
from .rows import DATETIME, with_rows, with_values
from ..sources.base import format_time, parse_time

_OPS = ("GT", "LT", "EQ", "GE", "LE")


class Change:
    """One part of the clause: kind "set" (table, column, value) or "count"
    (table, node, at least, at most)."""

    def __init__(self, kind, text, table, column=None, value=None, node=None, least=0,
                 most=math.inf):
        self.kind = kind
        self.text = text
        self.table = table
        self.column = column
        self.value = value
        self.node = node
        self.least = least
        self.most = most


class World:
    """The assumed world: `data` (the rows with every change made),
    `removed_by` (per entity node, the node numbers taken out of its own
    world), and a record of what changed: `added` [(entity key, table,
    time)], `dropped` [(entity key, table, row key)] and `set` [(table, row
    key or None for an added row, column)]."""

    def __init__(self, data):
        self.data = data
        self.private = None  # Private: what only one entity's context sees
        self.removed_by = {}
        self.added = []
        self.dropped = []
        self.set = []

    @property
    def removed(self):
        """Every node some entity's world lost."""
        return frozenset(v for vs in self.removed_by.values() for v in vs)

    @property
    def changed(self):
        return bool(self.added or self.dropped or self.set)


def parse(q, tables):
    """The changes of the query's ASSUMING clause ([] without one)."""
    plan = q.plan
    if not plan["assuming_present"]:
        return []
    if not plan.get("assuming"):
        raise InputError("ASSUMING cannot be applied: %s" % "; ".join(plan["warnings"]))
    by_name = {t.name: t for t in tables}
    entity = q.entity
    out = []

    def table_of(name, what):
        t = by_name.get(name)
        if t is None:
            why = tables.left_out.get(name) if hasattr(tables, "left_out") else None
            raise InputError("ASSUMING %s: %s is not a table the model reads%s"
                             % (what, name, " (left out: %s)" % why if why else ""))
        return t

    def walk(node):
        kind = node["kind"]
        if kind == "logic" and node["op"] == "AND":
            walk(node["left"])
            walk(node["right"])
            return
        if kind == "cond" and node["op"] == "EQ" and node["left"].get("kind") == "col":
            left = node["left"]
            what = "%s.%s" % (left["table"], left["column"])
            t = table_of(left["table"], what)
            col = t.column(left["column"])
            if col is None or not col.encoded:
                raise InputError("ASSUMING %s: the column is not one the model reads" % what)
            if t is not entity and _link(t, entity) is None and _link(entity, t) is None:
                raise InputError("ASSUMING %s: %s is not linked to %s directly, so it has no "
                                 "rows of the entity to set" % (what, t.name, entity.name))
            value = node.get("right")
            if isinstance(value, dict) and "date" in value:
                value = parse_time(value["date"])
            out.append(Change("set", what, t, column=col, value=value))
            return
        if kind == "not" and node["expr"].get("kind") == "agg":
            agg = node["expr"]
            out.append(_count(agg, "NOT EXISTS", 0, 0, table_of, entity, q))
            return
        if kind == "agg" and node["func"] == "EXISTS":
            out.append(_count(node, "EXISTS", 1, math.inf, table_of, entity, q))
            return
        if kind == "cond" and node["left"].get("kind") == "agg" and node["op"] in _OPS:
            agg = node["left"]
            k = node.get("right")
            if isinstance(k, bool) or not isinstance(k, (int, float)):
                raise InputError("ASSUMING: a count bound compares with a number")
            if agg["func"] == "EXISTS":
                ok = [b for b in (0, 1) if _holds(b, node["op"], k)]
                least, most = (0, math.inf) if len(ok) == 2 else \
                    (1, math.inf) if ok == [1] else (0, 0) if ok == [0] else (1, 0)
            else:
                least, most = _bounds(node["op"], k)
            out.append(_count(agg, "%s %s %g" % (agg["func"], node["op"], k), least, most,
                              table_of, entity, q))
            return
        raise InputError("ASSUMING %s: not a setting (table.column = value) or a count bound"
                         % plan["assuming"])

    walk(q.analysis["query"]["assuming"])
    return out


def _holds(b, op, k):
    return {"GT": b > k, "LT": b < k, "EQ": b == k, "GE": b >= k, "LE": b <= k}[op]


def _bounds(op, k):
    """(at least, at most) rows for COUNT op k."""
    if op == "GE":
        return max(math.ceil(k), 0), math.inf
    if op == "GT":
        return max(math.floor(k) + 1, 0), math.inf
    if op == "LE":
        return 0, math.floor(k)
    if op == "LT":
        return 0, math.ceil(k) - 1
    if k != int(k):
        return 1, 0  # a count is a whole number: cannot hold
    return int(k), int(k)


def _link(child, parent):
    """The foreign key column of `child` naming `parent` (None: none or
    several)."""
    links = [fk[0] for fk in child.fks if fk[1] == parent.name]
    return links[0] if len(links) == 1 else None


def _count(agg, what, least, most, table_of, entity, q):
    col = agg["column"]
    t = table_of(col["table"], "%s(%s.%s)" % (agg["func"], col["table"], col["column"]))
    text = "%s(%s.%s)" % (agg["func"], t.name, col["column"])
    if agg["func"] not in ("COUNT", "EXISTS"):
        raise InputError("ASSUMING %s: only COUNT and EXISTS bounds can be made to hold"
                         % text)
    if col["column"] not in ("*", t.pk) and col["column"] not in [f[0] for f in t.fks]:
        raise InputError("ASSUMING %s: count rows, as %s(%s.*)" % (text, agg["func"], t.name))
    if agg.get("filter") is not None:
        raise InputError("ASSUMING %s: a bound on filtered rows cannot be made to hold "
                         "(which rows would be added?)" % text)
    if t is entity or _link(t, entity) is None:
        raise InputError("ASSUMING %s: %s does not refer to %s through one foreign key, so "
                         "it has no rows of the entity to add or remove"
                         % (text, t.name, entity.name))
    if least > most or most < 0:
        raise InputError("ASSUMING %s: no number of rows satisfies the bound" % text)
    return Change("count", text, t, node=agg, least=least, most=most)


def build(changes, q, data, xb, population, at):
    """The World once every change holds for each entity of `population`
    (node numbers) at the cut-off `at`."""
    w = World(data)
    base = data.offsets[q.entity.index]
    keys = data.pk_values[q.entity.index]
    set_by, added_by = {}, {}
    for ch in changes:
        if ch.kind == "set":
            nodes = []
            for e in population:
                mine = [e] if ch.table is q.entity else _linked(w, ch.table, e, at)
                set_by.setdefault(e, set()).update(mine)
                nodes.extend(mine)
            if nodes:
                w.data = with_values(w.data, xb, nodes, ch.column, ch.value)
                w.set.extend((ch.table.name, _row_key(w.data, v), ch.column.name)
                             for v in nodes)
            continue
        lo, hi = _window(ch, at)
        adds = []
        for e in population:
            rows = [v for v in _linked(w, ch.table, e, at) if _inside(w.data.times[v], lo, hi,
                                                                      ch.table)]
            if len(rows) > ch.most:
                rows.sort(key=lambda v: (-float(w.data.times[v]), -v))
                for v in rows[:int(len(rows) - ch.most)]:
                    w.removed_by.setdefault(e, set()).add(v)
                    w.dropped.append((keys[e - base], ch.table.name, _row_key(w.data, v)))
            elif len(rows) < ch.least:
                m = int(ch.least - len(rows))
                for i, tm in enumerate(_times(lo, hi, m)):
                    added_by.setdefault(e, set()).add(w.data.n_nodes + len(adds))
                    adds.append(_new_row(w, ch.table, e, at, tm))
                    w.added.append((keys[e - base], ch.table.name, tm))
        if adds:
            w.data = with_rows(w.data, xb, adds)
    if set_by or added_by or w.removed_by:
        w.private = Private(w.data, data, set_by, added_by, xb, w.removed_by)
    return w


class Private:
    """What makes the assumed world each entity's own: the rows set for one
    entity keep their actual values in every other entity's context, the
    rows added for one entity appear in no other context, and the rows
    removed for one entity are gone from its context alone.

    `cells` holds the world's cells followed by the actual cells of every
    row set for some entity (read through `cell_rows`); `hidden` are the
    added rows, kept out of walks and the pool except for their own
    entity (`own_added`); `removed_by` are the rows each entity's own graph
    goes without (`own_removed`)."""

    def __init__(self, world, plain, set_by, added_by, xb, removed_by=None):
        self.removed_by = {e: tuple(sorted(v)) for e, v in (removed_by or {}).items() if v}
        self.set_by = {e: frozenset(v) for e, v in set_by.items()}
        self.added_by = {e: tuple(sorted(v)) for e, v in added_by.items()}
        self.owner = {v: e for e, vs in self.added_by.items() for v in vs}
        self.hidden = frozenset(self.owner)
        touched = sorted({v for vs in self.set_by.values() for v in vs if v < plain.n_nodes})
        self._actual = [(v, [(int(plain.cell_col[c]), int(plain.cell_sem[c]),
                              float(plain.cell_val[c]), int(plain.cell_txt[c]))
                             for c in range(int(plain.cell_ptr[v]), int(plain.cell_ptr[v + 1]))])
                        for v in touched]
        self._store(world, xb)

    def _store(self, base, xb):
        """The cell store: `base`'s cells, then the actual cells of every
        row set for some entity (`alias` names where each one starts)."""
        ptr = [int(x) for x in base.cell_ptr]
        col, sem, val, txt = (list(map(int, base.cell_col)), list(map(int, base.cell_sem)),
                              [float(x) for x in base.cell_val],
                              list(map(int, base.cell_txt)))
        self.alias = {}
        for v, cells in self._actual:
            self.alias[v] = len(ptr) - 1
            for c, s_, x, t in cells:
                col.append(c)
                sem.append(s_)
                val.append(x)
                txt.append(t)
            ptr.append(len(col))
        self.cells = _Cells(xb, ptr, col, sem, val, txt)

    def over(self, data, xb):
        """The same privacy over `data`, the world with rows appended after
        it (the label history): its cells come first in the store."""
        import copy

        out = copy.copy(self)
        out._store(data, xb)
        return out

    def own_added(self, e):
        return self.added_by.get(int(e), ())

    def own_removed(self, e):
        return self.removed_by.get(int(e), ())

    def context(self, e, nodes):
        """(nodes, cell rows) of entity `e`'s context: rows added for other
        entities left out, rows set for others read with their actual
        cells."""
        e = int(e)
        mine = self.set_by.get(e, frozenset())
        own = set(self.added_by.get(e, ()))
        keep, rows = [], []
        for v in nodes:
            v = int(v)
            if v in self.hidden and v not in own:
                continue
            keep.append(v)
            rows.append(v if v in mine else self.alias.get(v, v))
        return keep, rows


class _Cells:
    def __init__(self, xb, ptr, col, sem, val, txt):
        self.cell_ptr = xb.i64(ptr)
        self.cell_col = xb.i64(col)
        self.cell_sem = xb.i64(sem)
        self.cell_val = xb.f32(val)
        self.cell_txt = xb.i64(txt)


def _row_key(d, v):
    t = int(d.node_table[v])
    first = d.offsets[t]
    if first <= v < d.offsets[t + 1]:
        return d.pk_values[t][v - first]
    return None  # a row an assumption added


def _window(ch, at):
    """(lo, hi] in seconds: the part of the bound's window known at `at`."""
    t = ch.table
    w = ch.node.get("window")
    if not t.has_time or w is None:
        return -math.inf, at
    start = _num(w["start"])
    end = _num(w["end"])
    lo = shift(at, start, w["unit"])
    hi = min(shift(at, end, w["unit"]), at)
    if not lo < hi:
        raise InputError("ASSUMING %s: its window (%s, %s] lies after the cut-off %s, and a "
                         "context holds only rows up to it; give a window that reaches back, "
                         "e.g. OVER (30 DAYS PRECEDING)" % (
                             ch.text, format_time(lo), _fmt(shift(at, end, w["unit"])),
                             format_time(at)))
    return lo, hi


def _fmt(x):
    return "unbounded" if math.isinf(x) else format_time(x)


def _num(v):
    if v == "inf":
        return math.inf
    if v == "-inf":
        return -math.inf
    return float(v)


def _inside(t, lo, hi, table):
    t = float(t)
    if math.isnan(t):
        return not table.has_time  # rows without a time are known, never in a window
    return lo < t <= hi


def _times(lo, hi, m):
    if math.isinf(lo):
        return [hi] * m
    return [hi - i * (hi - lo) / m for i in range(m)]


def _linked(w, table, e, at):
    """Rows of `table` linked to the entity node `e` and known at `at`
    (children through the foreign key, or the rows it refers to), in node
    order, leaving out removed ones."""
    d = w.data
    out = set()
    ti = table.index
    parents = d.parents
    if w.__dict__.get("_children_of") is not d:
        # Children of each entity, from the edges of the current rows.
        kids = {}
        for s, t in zip(d.edge_src, d.edge_dst):
            kids.setdefault(int(s), []).append(int(t))
        w._kids, w._children_of = kids, d
    for v in w._kids.get(int(e), ()):
        if int(d.node_table[v]) == ti:
            out.add(v)
    row = parents[e] if hasattr(parents, "reshape") else \
        parents[e * len(parents) // d.n_nodes:(e + 1) * len(parents) // d.n_nodes]
    for p in row:
        p = int(p)
        if p >= 0 and int(d.node_table[p]) == ti:
            out.add(p)
    known = []
    gone = w.removed_by.get(int(e), ())
    for v in sorted(out):
        t = float(d.times[v])
        if v in gone or (not math.isnan(t) and t > at):
            continue
        known.append(v)
    return known


def _new_row(w, table, e, at, tm):
    """(table index, time, cells, parents) of one added row of `table` for
    the entity node `e`."""
    d = w.data
    mine = [v for v in _linked(w, table, e, at) if int(d.node_table[v]) == table.index
            and _refers(d, v, e)]
    tcol = table.column(table.time_col) if table.time_col else None
    if mine:
        tpl = max(mine, key=lambda v: (_time_key(d.times[v]), v))
        cells = []
        for c in range(int(d.cell_ptr[tpl]), int(d.cell_ptr[tpl + 1])):
            cell = [int(d.cell_col[c]), int(d.cell_sem[c]), float(d.cell_val[c]),
                    int(d.cell_txt[c])]
            if tcol is not None and tcol.encoded and cell[0] == tcol.gid:
                cell[2] = tm
            cells.append(tuple(cell))
        row = d.parents[tpl]
        if not hasattr(d.parents, "reshape"):
            k = len(d.parents) // d.n_nodes
            row = d.parents[tpl * k:(tpl + 1) * k]
        parents = [int(p) for p in row if int(p) >= 0]
        return table.index, tm, cells, parents
    return table.index, tm, _typical(w, table, e, at, tm), [e]


def _refers(d, v, e):
    row = d.parents[v]
    if not hasattr(d.parents, "reshape"):
        k = len(d.parents) // d.n_nodes
        row = d.parents[v * k:(v + 1) * k]
    return any(int(p) == e for p in row)


def _time_key(t):
    t = float(t)
    return -math.inf if math.isnan(t) else t


def _typical(w, table, e, at, tm):
    """Cells of a row holding each column's mean or most frequent value
    among the rows of `table` known at `at` in the world of entity `e`."""
    cache = w.__dict__.setdefault("_typical", {})
    d = w.data
    first, last = d.offsets[table.index], d.offsets[table.index + 1]
    gone = frozenset(v for v in w.removed_by.get(int(e), ()) if first <= v < last)
    key = (table.index, id(w.data), gone)
    if key not in cache:
        per = {}
        for v in range(first, last):
            t = float(d.times[v])
            if v in gone or (not math.isnan(t) and t > at):
                continue
            for c in range(int(d.cell_ptr[v]), int(d.cell_ptr[v + 1])):
                per.setdefault(int(d.cell_col[c]), []).append(
                    (int(d.cell_sem[c]), float(d.cell_val[c]), int(d.cell_txt[c])))
        cells = []
        for c in table.columns:
            vals = per.get(c.gid)
            if not c.encoded or not vals:
                continue
            sem = vals[0][0]
            if c.vtype in ("number", "datetime"):
                cells.append([c.gid, sem, math.fsum(v for _, v, _ in vals) / len(vals), -1])
            else:
                counts = {}
                for _, v, x in vals:
                    k = x if c.vtype == "text" else v
                    counts[k] = counts.get(k, 0) + 1
                best = min(counts, key=lambda k: (-counts[k], k))
                cells.append([c.gid, sem, math.nan if c.vtype == "text" else best,
                              best if c.vtype == "text" else -1])
        cache[key] = cells
    tcol = table.column(table.time_col) if table.time_col else None
    out = []
    for cell in cache[key]:
        cell = list(cell)
        if tcol is not None and tcol.encoded and cell[0] == tcol.gid and cell[1] == DATETIME:
            cell[2] = tm
        out.append(tuple(cell))
    return out
