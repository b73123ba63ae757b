"""Aggregate features of entities at a cut-off, computed by SQL.

The features of an entity at cut-off t describe the rows linked to it that
are known at t, read from the tables that refer to the entity table (its
children) and from the tables that refer to those (one hop beyond).  Each
such chain of links is a *path*; its rows are those of the last table on it,
dated by that table's time column (or, when it has none, by the time of the
child row it hangs from).

Per path, over three windows before the cut-off -- the target window w,
four target windows 4w, and all time:

- ``count``: the number of rows (0 when there are none);
- per numeric column: ``mean``, ``min`` and ``max`` (missing when the
  window holds no row with a value).

and once per path, over all time: the ``last`` value of each numeric column
(the latest row, ties broken by the row's key) and ``days_since_last`` row.
Over a window those two are either the all-time value or missing (exactly
when the window's count is 0), so they are given once.

A *mark* (see Mark: the target's own filter, say) adds, per window, the
rows of a child table that meet a condition and their share of the
window's rows.

The entity's own numeric columns are features too, and each of its date
columns as the days from it to the cut-off (an age).

With `latest_parents`, paths also run through the entity's current parent:
where a timed child table links the entity to a table without a time of its
own (a driver's results to his constructor), that parent is the one on the
entity's latest child row known at the cut-off, and the path aggregates
every timed table that refers to it (the constructor's results and
standings), over the same windows.  What happens to a driver in his next race
depends on his team's car this season as much as on his own record, and
the team's other rows are two links away from him.

No leak: a row is known at t when its time is at or before t; windows are
(t - n*w, t].  Rows of a timed table without a time are left out: their
time is unknown, so they could lie after the cut-off.  A path without any
time (static rows) gets the all-time aggregates only, over every row.

Every table and column name is quoted, every value a parameter, and only
SQL that SQLite and PostgreSQL read alike is used (times through the
source's own `seconds`), so the same database gives the same features on
either.  Missing values are NaN; the column order is fixed by the schema
(tables in the database's order, links in column order) and given by
`names`.
"""

import decimal
import math

from ..errors import InputError
from ..sources.base import quote
from ..tasks.labels import shift

# (name, multiple of the target window; None: all time).  Three spans a tree
# can contrast: the latest window (what the history rule reads), a longer
# recent trend, and the entity's whole record.
WINDOWS = (("w", 1), ("4w", 4), ("all", None))

_DAY = 86400.0


class Path:
    """A chain of links from the entity table to the table whose rows are
    aggregated: `hops` is [(table, link)], child first, each link the
    table's (fk column, referenced table, referenced column).  `via`, when
    given, is [(child table, its link to the entity, its link to a parent)]:
    the path then starts at the entity's latest parent named by any of those
    children, and `hops` is the one link from the aggregated table to that
    parent."""

    def __init__(self, hops, via=None):
        self.hops = hops
        self.via = via
        self.marks = []
        self.table = hops[-1][0]
        self.numeric = _numeric(self.table)
        # The table that dates a row: the last one on the path with a time.
        self.time_table = next((t for t, _ in reversed(hops) if t.time_col), None)
        self.name = ">".join(_link_name(t, link) for t, link in hops)
        if via is not None:
            self.name = "latest(%s)>%s" % (via[0][2][1], self.name)


def _link_name(t, link):
    return t.name if sum(1 for f in t.fks if f[1] == link[1]) == 1 \
        else "%s(%s)" % (t.name, link[0])


def _numeric(table):
    keys = {table.pk} | {fk[0] for fk in table.fks}
    return [c.name for c in table.columns
            if c.encoded and c.vtype == "number" and c.name not in keys]


def paths(tables, entity):
    """The paths from `entity`: each link of a child table, each followed by
    every link of a table referring to that child."""
    out = []
    for c in tables:
        for fk in c.fks:
            if fk[1] != entity.name:
                continue
            out.append(Path([(c, fk)]))
            for g in tables:
                out.extend(Path([(c, fk), (g, gk)]) for gk in g.fks if gk[1] == c.name)
    return out


def parent_paths(tables, entity):
    """The paths through the entity's latest parent: per table P without a
    time that timed children of the entity link to, every link of a timed
    table to P.  The parent is read from every such child (a driver's
    results and his qualifying rows both name his constructor), the latest
    row of any of them deciding."""
    by_name = {t.name: t for t in tables}
    links = {}
    for c in tables:
        if not c.time_col:
            continue
        for fk in c.fks:
            if fk[1] != entity.name:
                continue
            for up in c.fks:
                parent = by_name.get(up[1])
                if up is fk or parent is None or parent is entity or parent.time_col:
                    continue
                # Links to one parent column: their values can be compared.
                found = links.setdefault(parent.name, [])
                if not found or found[0][2][2] == up[2]:
                    found.append((c, fk, up))
    out = []
    for name, via in links.items():
        for g in tables:
            if g.time_col:
                out.extend(Path([(g, gk)], via=via) for gk in g.fks
                           if gk[1] == name and gk[2] == via[0][2][2])
    return out


class Mark:
    """A condition on the rows of one child table (the target's own filter,
    say): per window, the rows that meet it are counted and given as a share
    of the window's rows.  `sql(params)` returns the condition over alias
    c, appending its parameters."""

    def __init__(self, name, table, fk, sql):
        self.name, self.table, self.fk, self.sql = name, table, fk, sql


def target_marks(target):
    """The target's filters as marks: how many linked rows met the target's
    own condition in each window before the cut-off, and their share."""
    filtered = [a for a in target.aggs if a.node.get("filter") is not None]
    out = []
    for i, a in enumerate(filtered):
        name = "target" if len(filtered) == 1 else "target%d" % (i + 1)
        out.append(Mark(name, a.table.name, a.fk,
                        lambda params, a=a: target._filter_sql(a.node["filter"], a.table,
                                                               params)))
    return out


class FeatureSet:
    """The features of one entity table, for target windows of `length`
    `unit`s (labels' units: days, months, ...), with optional `marks`, over
    the paths of at most `hops` links.  Raises InputError when no table refers to the entity: there is nothing
    to aggregate."""

    def __init__(self, src, tables, entity, length, unit, marks=(), hops=2,
                 latest_parents=False):
        self.src = src
        self._latest_memo = None
        self.entity = entity
        self.length, self.unit = float(length), unit
        if not math.isfinite(self.length) or self.length <= 0:
            raise InputError("aggregate features need a target window of finite length")
        self.paths = [p for p in paths(tables, entity) if len(p.hops) <= hops]
        if latest_parents:
            self.paths += parent_paths(tables, entity)
        if not self.paths:
            raise InputError("no table refers to %s, so there are no linked rows to compute "
                             "features from" % entity.name)
        # A mark is the entity's own condition on its rows; through a parent
        # it counts the parent's rows of that table that meet it (how often
        # the team's cars failed to finish).
        for p in self.paths:
            p.marks = [m for m in marks if len(p.hops) == 1 and p.table.name == m.table
                       and (p.via is not None or p.hops[0][1][0] == m.fk)]
        keys = {entity.pk} | {fk[0] for fk in entity.fks}
        self.own_numbers = [c.name for c in entity.columns
                            if c.encoded and c.vtype == "number" and c.name not in keys]
        self.own_dates = [c.name for c in entity.columns
                          if c.encoded and c.vtype == "datetime" and c.name not in keys]
        self.names = ["%s|%s" % (entity.name, c) for c in self.own_numbers]
        self.names += ["%s|days_since(%s)" % (entity.name, c) for c in self.own_dates]
        # The path of each name (None: the entity's own columns).
        self.paths_of = [None] * len(self.names)
        for p in self.paths:
            stats = _stats(p)
            self.names += ["%s|%s" % (p.name, n) for n in stats]
            self.paths_of += [p] * len(stats)

    # -- SQL ---------------------------------------------------------------

    def _from(self, p):
        """FROM clause joining the entity (alias e) to the path's tables:
        the aggregated table is c, a child in between p0.  Through a parent,
        only the aggregated table: its rows are grouped by the parent."""
        if p.via is not None:
            return "%s AS c" % quote(p.table.name)
        sql = "%s AS e" % quote(self.entity.name)
        prev = "e"
        for i, (t, (fk, _, ref)) in enumerate(p.hops):
            alias = "c" if i == len(p.hops) - 1 else "p%d" % i
            sql += " JOIN %s AS %s ON %s.%s = %s.%s" % (quote(t.name), alias, alias, quote(fk),
                                                       prev, quote(ref))
            prev = alias
        return sql

    def _latest_parents(self, via, as_of):
        """{entity key: the key of its latest parent} through the children
        of `via`: the parent its latest child row known at `as_of` names
        (equal times: the child row with the larger key, then the child
        table first in the schema).  Kept for the last cut-off asked, which
        the paths through one parent share."""
        memo = (tuple((c.name, fk[0], up[0]) for c, fk, up in via), as_of)
        if self._latest_memo is not None and self._latest_memo[0] == memo:
            return self._latest_memo[1]
        e = self.entity
        latest, params = [], []
        for i, (child, (fk, _, ref), (up, _, _)) in enumerate(via):
            when = self.src.seconds("x.%s" % quote(child.time_col), child.column(child.time_col))
            rank = self.src.ordered("x.%s" % quote(child.pk), child.column(child.pk))
            params.append(as_of)
            latest.append(
                "SELECT k, par, tt, %d AS ci FROM (SELECT e.%s AS k, x.%s AS par, %s AS tt, "
                "row_number() OVER (PARTITION BY e.%s ORDER BY %s DESC, %s DESC) AS r FROM %s "
                "AS e JOIN %s AS x ON x.%s = e.%s WHERE %s <= ? AND x.%s IS NOT NULL) AS y%d "
                "WHERE r = 1" % (i, quote(e.pk), quote(up), when, quote(e.pk), when, rank,
                                 quote(e.name), quote(child.name), quote(fk), quote(ref), when,
                                 quote(up), i))
        sql = ("SELECT k, par FROM (SELECT k, par, row_number() OVER (PARTITION BY k ORDER BY "
               "tt DESC, ci) AS r FROM (%s) AS u) AS z WHERE r = 1" % " UNION ALL ".join(latest))
        out = {k: par for k, par in self.src.execute(sql, params)}
        self._latest_memo = (memo, out)
        return out

    def _time(self, p):
        i = max(j for j, (t, _) in enumerate(p.hops) if t is p.time_table)
        alias = "c" if i == len(p.hops) - 1 else "p%d" % i
        t = p.time_table
        return self.src.seconds("%s.%s" % (alias, quote(t.time_col)), t.column(t.time_col))

    def _path_values(self, p, as_of):
        """{entity key: [feature values of the path]}, in `_stats` order."""
        timed = p.time_table is not None
        params = []
        # Through a parent the rows are grouped by the parent they refer
        # to, and each entity then takes its latest parent's: a parent's
        # rows are read once, not once per entity that names it.
        inner = ["c.%s AS k" % quote(p.hops[0][1][0]) if p.via is not None
                 else "e.%s AS k" % quote(self.entity.pk)]
        if timed:
            lt = p.table
            inner += ["%s AS tt" % self._time(p),
                      "%s AS rk" % self.src.ordered("c.%s" % quote(lt.pk), lt.column(lt.pk))]
        inner += ["CAST(c.%s AS DOUBLE PRECISION) AS v%d" % (quote(c), i)
                  for i, c in enumerate(p.numeric)]
        for j, m in enumerate(p.marks):
            inner.append("CASE WHEN %s THEN 1 ELSE 0 END AS m%d" % (m.sql(params), j))
        # The rows known at the cut-off, each row's time computed once (a
        # materialised step, so the engine does not inline the time
        # expression into every aggregate that reads it).
        sql = "WITH s AS MATERIALIZED (SELECT %s FROM %s" % (", ".join(inner), self._from(p))
        if timed:
            sql += " WHERE %s <= ?" % self._time(p)
            params.append(as_of)
        sel = []
        for _, mult in (WINDOWS if timed else WINDOWS[-1:]):
            if mult is None:
                cond = None
            else:
                cond = "tt > ?"
            lo = None if mult is None else shift(as_of, -mult * self.length, self.unit)

            def agg(f, x, otherwise=""):
                if cond is None:
                    return "%s(%s)" % (f, x)
                params.append(lo)
                return "%s(CASE WHEN %s THEN %s%s END)" % (f, cond, x, otherwise)

            sel.append("count(*)" if cond is None else agg("sum", "1", " ELSE 0"))
            sel += [agg("sum", "m%d" % j, " ELSE 0") for j in range(len(p.marks))]
            for i in range(len(p.numeric)):
                sel += [agg(f, "v%d" % i) for f in ("avg", "min", "max")]
        sql += "), a AS (SELECT k, %s FROM s GROUP BY k)" % ", ".join(sel)
        vs = "".join(", v%d" % i for i in range(len(p.numeric)))
        if timed:
            # The latest row: equal times are ordered by the row's key so the
            # pick does not depend on the scan order.
            sql += (", l AS (SELECT k, tt%s, row_number() OVER (PARTITION BY k ORDER BY tt "
                    "DESC, rk DESC) AS r FROM s) SELECT a.*, l.tt%s FROM a JOIN l ON l.k = a.k "
                    "AND l.r = 1" % (vs, vs.replace(", v", ", l.v")))
        else:
            sql += " SELECT a.* FROM a"
        nm, nv = len(p.marks), len(p.numeric)
        out = {}
        for r in self.src.execute(sql, params):
            vals, i = [], 1
            for _ in (WINDOWS if timed else WINDOWS[-1:]):
                n = _num(r[i])
                marked = [_num(v) for v in r[i + 1:i + 1 + nm]]
                vals.append(n)
                vals += marked
                vals += [m / n if n else math.nan for m in marked]
                i += 1 + nm
                vals += [_num(v) for v in r[i:i + 3 * nv]]
                i += 3 * nv
            if timed:
                last_t = float(r[i])
                vals += [_num(v) for v in r[i + 1:i + 1 + nv]]
                vals.append((as_of - last_t) / _DAY)
            out[r[0]] = vals
        if p.via is not None:
            out = {k: out[par] for k, par in self._latest_parents(p.via, as_of).items()
                   if par in out}
        return out

    def _own(self, as_of):
        if not self.own_numbers and not self.own_dates:
            return {}
        e = self.entity
        sel = ["CAST(%s AS DOUBLE PRECISION)" % quote(c) for c in self.own_numbers]
        sel += [self.src.seconds(quote(c), e.column(c)) for c in self.own_dates]
        n = len(self.own_numbers)
        out = {}
        for r in self.src.execute("SELECT %s, %s FROM %s" % (quote(e.pk), ", ".join(sel),
                                                          quote(e.name))):
            vals = [_num(v) for v in r[1:]]
            out[r[0]] = vals[:n] + [(as_of - v) / _DAY for v in vals[n:]]
        return out

    def compute(self, keys, as_of):
        """One row of floats (NaN: missing) per key, in the order of `names`."""
        as_of = float(as_of)
        own = self._own(as_of)
        own_missing = [math.nan] * (len(self.own_numbers) + len(self.own_dates))
        parts = [(self._path_values(p, as_of), _empty_row(p)) for p in self.paths]
        rows = []
        for k in keys:
            row = list(own.get(k, own_missing))
            for vals, empty in parts:
                row.extend(vals.get(k, empty))
            rows.append(row)
        return rows


def _stats(p):
    """The feature names of a path, without its name."""
    out = []
    timed = p.time_table is not None
    for w, _ in (WINDOWS if timed else WINDOWS[-1:]):
        out.append("%s|count" % w)
        out += ["%s|count[%s]" % (w, m.name) for m in p.marks]
        out += ["%s|share[%s]" % (w, m.name) for m in p.marks]
        for c in p.numeric:
            out += ["%s|%s(%s)" % (w, s, c) for s in ("mean", "min", "max")]
    if timed:
        out += ["last(%s)" % c for c in p.numeric]
        out.append("days_since_last")
    return out


def _empty_row(p):
    """An entity without rows on the path: counts 0, the rest missing."""
    return [0.0 if n.endswith("|count") or "|count[" in n else math.nan for n in _stats(p)]


def _num(v):
    if v is None:
        return math.nan
    if isinstance(v, decimal.Decimal):
        return float(v)
    try:
        return float(v)
    except (TypeError, ValueError):
        return math.nan
