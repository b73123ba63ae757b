"""True targets from the source database: what a query's target turned out to
be for each entity, computed with SQL over the window after a cut-off.

A target is compiled once from the analysed query (`Target.compile`).  Each
aggregation becomes one grouped SQL query over its table, joined to the
entity table on the foreign key (so keys match by the database's own rules)
and restricted to the rows whose time t lies in the window:
cut-off + start < t <= cut-off + end.  A table further away (a customer's
invoice lines lead to tracks, tracks to genres) is joined along the one
shortest chain of links from the entity's own rows, and timed by the first
table on that chain, counted from the aggregated one, that has a time.  A row exactly at the cut-off is
therefore context, never label.  Conditions, arithmetic and logic around the
aggregations are then evaluated per entity.

Empty windows: COUNT and SUM give 0, EXISTS false, LIST_DISTINCT and
ARRAY_AGG the empty list, AVG, MIN, MAX, FIRST and LAST give no value (the
entity has no label).  A condition that meets a missing value is false.

A ranking target (LIST_DISTINCT or ARRAY_AGG, with or without RANK TOP)
labels each entity with the sorted distinct non-null values of the column
in the window.  A forecast (HORIZONS n) labels horizon h (0-based) over its
aggregations' windows moved h steps later: (cut-off + start + h*step,
cut-off + end + h*step]; aggregations with a single horizon stay put.
"""

import calendar
import decimal
import itertools
import math
import re
from datetime import datetime, timezone

from ..errors import InputError
from ..sources.base import format_time, parse_time, quote, time_sql

_SECONDS_PER = {"seconds": 1, "minutes": 60, "hours": 3600, "days": 86400, "weeks": 604800}

_SQL_AGG = {"COUNT": "count({x})", "COUNT_DISTINCT": "count(DISTINCT {x})",
            "SUM": "sum({x})", "AVG": "avg({x})", "MIN": "min({x})", "MAX": "max({x})"}
_EMPTY = {"COUNT": 0, "COUNT_DISTINCT": 0, "SUM": 0, "EXISTS": 0}

_CMP = {"GT": ">", "LT": "<", "EQ": "=", "NEQ": "<>", "GE": ">=", "LE": "<="}

_TASKS = ("binary_classification", "regression", "multiclass_classification")
_LISTS = ("LIST_DISTINCT", "ARRAY_AGG")
_OTHER_OPS = ("IN", "NOT_IN", "IS_NULL", "IS_NOT_NULL", "STARTS_WITH", "ENDS_WITH", "CONTAINS",
              "NOT_CONTAINS", "LIKE", "NOT_LIKE")


def unsupported(what):
    return InputError("not supported for labels: %s" % what)


def shift(seconds, offset, unit):
    """The instant `offset` units after `seconds` (negative: before).  Months
    and years are calendar units: the day of the month is kept, or clamped to
    the month's last day."""
    if math.isinf(offset):
        return offset
    if unit in _SECONDS_PER:
        return seconds + offset * _SECONDS_PER[unit]
    months = offset * 12 if unit == "years" else offset
    if months != int(months):
        raise unsupported("a window of %g %s (not a whole number of months)" % (offset, unit))
    t = datetime.fromtimestamp(seconds, timezone.utc)
    m = t.year * 12 + (t.month - 1) + int(months)
    y, mo = divmod(m, 12)
    if not 1 <= y <= 9999:
        raise InputError("the window reaches outside the years 1 to 9999")
    day = min(t.day, calendar.monthrange(y, mo + 1)[1])
    return t.replace(year=y, month=mo + 1, day=day).timestamp()


def _bound(v):
    if v == "inf":
        return math.inf
    if v == "-inf":
        return -math.inf
    return float(v)


class _Agg:
    """One aggregation of the target: its table, link and window.  A table
    that refers to the entity directly is joined on its link `fk`; one
    further away on the chain of links `path` (from the entity, see
    chain), its rows timed by the `clock` table on that chain."""

    def __init__(self, node, table, fk, start, end, unit, path=None, clock=None):
        self.node = node
        self.func = node["func"]
        self.table = table
        self.fk = fk
        self.path = path
        self.clock = table if clock is None else clock
        self.column = node["column"]["column"]
        self.start, self.end, self.unit = start, end, unit
        self.horizons, self.step = 1, 0.0

    def frame(self, as_of, history, horizon=0):
        """(lo, hi] in seconds; the history frame is the window of the same
        length just before the future one (of the first horizon)."""
        s, e = self.start, self.end
        if horizon and self.horizons > 1 and not history:
            s, e = s + horizon * self.step, e + horizon * self.step
        if history:
            length = e - s
            s, e = (-math.inf, s) if math.isinf(length) else (s - length, s)
        return shift(as_of, s, self.unit), shift(as_of, e, self.unit)


class Target:
    """A query target that can be labelled: build with `Target.compile`."""

    def __init__(self, analysis, tables, src):
        self.analysis = analysis
        self.plan = analysis["plan"]
        self.task = self.plan["task_type"]
        self.by_name = {t.name: t for t in tables}
        self.entity = self.by_name[self.plan["entity_table"]]
        self.src = src
        self.aggs = []
        self.root = None
        self.horizons = 1

    @classmethod
    def compile(cls, analysis, tables, src):
        """Checks that the target can be labelled; raises InputError naming
        the construct that cannot."""
        self = cls(analysis, tables, src)
        q = analysis["query"]
        target = q["target"]
        if self.task == "forecasting":
            self.task = base_task(target)
            self.horizons = int(q.get("num_forecasts") or 1)
        elif self.task == "multilabel_ranking":
            if target["kind"] != "agg" or target["func"] not in _LISTS:
                raise unsupported("RANK TOP over a target that is not LIST_DISTINCT(...) or "
                                  "ARRAY_AGG(...) of a linked table")
            self.task = "ranking"
        if self.task not in _TASKS + ("ranking",):
            raise unsupported("the task %s" % self.task)
        if target["kind"] == "col":
            raise unsupported("the plain column target %s.%s: it has no future window; "
                              "predict an aggregation over a window instead"
                              % (target["table"], target["column"]))
        self.root = self._check(target)
        if not self.aggs:
            raise unsupported("a target without an aggregation over a time window")
        self._steps(analysis["plan"]["windows"])
        return self

    def _steps(self, windows):
        """Each aggregation's horizon count and step, from the plan's target
        windows (listed in the same pre-order as the aggregations)."""
        mine = [w for w in windows if w.get("role") == "target"]
        if len(mine) != len(self.aggs):
            mine = [a.node["window"] for a in self.aggs]
        for a, w in zip(self.aggs, mine):
            a.horizons = int(w.get("horizons") or 1)
            step = w.get("step")
            if step == 0 and a.horizons > 1:
                raise unsupported("a STEP shorter than the window's unit")
            a.step = float(step) if step is not None else a.end - a.start
            if a.horizons > 1 and a.horizons != self.horizons:
                raise unsupported("aggregations with different HORIZONS counts in one target")

    @classmethod
    def where(cls, analysis, tables, src):
        """The query's WHERE clause as a condition on each entity at a
        cut-off (None without WHERE): conditions on the entity's columns and
        windowed aggregations over the window before the cut-off (by default
        everything up to it), with the labels' boundary rules."""
        node = analysis["query"].get("where")
        if node is None:
            return None
        self = cls(analysis, tables, src)
        self.task = "binary_classification"
        try:
            self.root = self._check(node)
        except InputError as e:
            raise InputError("WHERE cannot be evaluated: %s" % str(e).replace(
                "not supported for labels: ", "")) from None
        return self

    # -- compilation -------------------------------------------------------

    def _check(self, node):
        kind = node["kind"]
        if kind == "agg":
            self._agg(node)
            return node
        if kind == "cond":
            if node["op"] not in _CMP and node["op"] not in _OTHER_OPS:
                raise unsupported("the operator %s" % node["op"])
            self._check(node["left"])
            if node.get("right_expr") is not None:
                self._check(node["right_expr"])
            return node
        if kind == "logic":
            self._check(node["left"])
            self._check(node["right"])
            return node
        if kind == "not":
            self._check(node["expr"])
            return node
        if kind == "arith":
            self._check(node["left"])
            self._check(node["right"])
            return node
        if kind == "lit":
            return node
        if kind == "col" and node["table"] == self.entity.name:
            return node
        what = {"func": "the function %s" % node.get("name"), "case": "CASE",
                "param": "an unbound parameter :%s" % node.get("name"),
                "col": "a column of another table (%s.%s) outside an aggregation"
                % (node.get("table"), node.get("column"))}
        raise unsupported(what.get(kind, kind))

    def _agg(self, node):
        func = node["func"]
        if func not in _SQL_AGG and func not in ("EXISTS", "FIRST", "LAST") + _LISTS:
            raise unsupported("the aggregation %s" % func)
        tname = node["column"]["table"]
        table = self.by_name.get(tname)
        if table is None:
            raise unsupported("an aggregation over %s, which is not a table of the database"
                              % tname)
        if table is self.entity:
            raise unsupported("an aggregation over the entity table %s itself" % tname)
        links = [fk for fk in table.fks if fk[1] == self.entity.name]
        path = clock = None
        if len(links) > 1:
            raise unsupported("%s(%s.*): table %s refers to %s through several keys"
                              % (func, tname, tname, self.entity.name))
        if not links:
            # Further away: the rows of the table that the entity's own rows
            # lead to, along the one shortest chain of links.
            path = chain(self.by_name, self.entity, table,
                         "%s(%s.%s)" % (func, tname, node["column"]["column"]))
            clock = chain_clock(path)
        if func in _LISTS and node["column"]["column"] == "*":
            raise unsupported("%s(%s.*): name the column whose values are listed"
                              % (func, tname))
        if not table.has_time and clock is None:
            raise unsupported("%s over %s, which has no time column%s" % (
                func, tname, "" if path is None else
                " (nor has any table on its chain of links to %s)" % self.entity.name))
        w = node.get("window")
        if w is None:
            raise unsupported("%s over %s without a time window" % (func, tname))
        if node.get("filter") is not None:
            self._filter_sql(node["filter"], table, [])  # checked now, built per call
        self.aggs.append(_Agg(node, table, links[0][0] if links else None, _bound(w["start"]),
                              _bound(w["end"]), w["unit"], path, clock))

    def _filter_sql(self, node, table, params):
        """SQL text of an aggregation's filter over rows of `table` (alias c)."""
        kind = node["kind"]
        if kind == "logic":
            return "(%s %s %s)" % (self._filter_sql(node["left"], table, params), node["op"],
                                   self._filter_sql(node["right"], table, params))
        if kind == "not":
            return "(NOT %s)" % self._filter_sql(node["expr"], table, params)
        if kind != "cond":
            raise unsupported("a filter of kind %s" % kind)
        left = node["left"]
        if left["kind"] != "col" or left["table"] != table.name:
            raise unsupported("a filter on something other than a column of %s" % table.name)
        col = table.column(left["column"])
        if col is None and left["column"] not in [table.pk] + [f[0] for f in table.fks]:
            raise unsupported("the filter column %s.%s" % (table.name, left["column"]))
        is_time = col is not None and col.vtype == "datetime"
        x = "c." + quote(left["column"])
        if is_time:
            x = self.src.seconds(x, col)
        op = node["op"]
        if op == "IS_NULL":
            return "(%s IS NULL)" % x
        if op == "IS_NOT_NULL":
            return "(%s IS NOT NULL)" % x
        if node.get("right_expr") is not None:
            raise unsupported("a filter comparing two expressions")

        def value(lit):
            if isinstance(lit, dict) and "date" in lit:
                return parse_time(lit["date"])
            if isinstance(lit, (dict, list)):
                raise unsupported("the literal %r in a filter" % (lit,))
            if is_time and isinstance(lit, str):
                return parse_time(lit)
            return int(lit) if isinstance(lit, bool) else lit

        right = node.get("right")
        if op in _CMP:
            params.append(value(right))
            return "(%s %s ?)" % (x, _CMP[op])
        if op in ("IN", "NOT_IN"):
            items = right if isinstance(right, list) else [right]
            if not items:
                return "(0 = 1)" if op == "IN" else "(1 = 1)"
            params.extend(value(v) for v in items)
            return "(%s %s (%s))" % (x, "IN" if op == "IN" else "NOT IN",
                                     ", ".join("?" * len(items)))
        if not isinstance(right, str):
            raise unsupported("%s with a value that is not a text" % op)
        esc = right.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
        pattern = {"STARTS_WITH": esc + "%", "ENDS_WITH": "%" + esc, "CONTAINS": "%" + esc + "%",
                   "NOT_CONTAINS": "%" + esc + "%", "LIKE": right, "NOT_LIKE": right}[op]
        params.append(pattern)
        negate = "NOT " if op in ("NOT_CONTAINS", "NOT_LIKE") else ""
        escape = "" if op in ("LIKE", "NOT_LIKE") else " ESCAPE '\\'"
        return "(%s %sLIKE ?%s)" % (x, negate, escape)

    # -- evaluation --------------------------------------------------------

    def _agg_values(self, agg, as_of, history, horizon=0):
        """{entity key: value} of one aggregation over its frame."""
        lo, hi = agg.frame(as_of, history, horizon)
        e, c = self.entity, agg.table
        if agg.path is None:
            t = time_sql(self.src, c, "c")
            where = ["c.%s = e.%s" % (quote(agg.fk), quote(e.pk))]
        else:
            joins, where, t, tie = chain_sql(self.src, e, agg.path, agg.clock)
        params = []
        if not math.isinf(lo):
            where.append("%s > ?" % t)
            params.append(lo)
        if not math.isinf(hi):
            where.append("%s <= ?" % t)
            params.append(hi)
        if agg.node.get("filter") is not None:
            where.append(self._filter_sql(agg.node["filter"], c, params))
        if agg.path is None:
            source = "%s AS e JOIN %s AS c ON %s" % (quote(e.name), quote(c.name),
                                                     " AND ".join(where))
        else:
            source = "%s AS e %s ON %s" % (quote(e.name), joins, " AND ".join(where))
        col = agg.column
        x = "*" if col == "*" else "c." + quote(col)
        if agg.func in ("FIRST", "LAST"):
            if col == "*":
                raise unsupported("%s(%s.*): name a column" % (agg.func, c.name))
            way = "ASC" if agg.func == "FIRST" else "DESC"
            if agg.path is None:
                order = "%s %s, c.%s %s" % (t, way, quote(c.pk), way)
            else:
                # Rows at one time (the lines of one invoice) in the order of
                # their keys along the chain, so the choice never depends on
                # how the database happens to return them.
                order = ", ".join("%s %s" % (x_, way) for x_ in [t] + tie)
            sql = ("SELECT k, v FROM (SELECT e.%s AS k, %s AS v, row_number() OVER "
                   "(PARTITION BY e.%s ORDER BY %s) AS r FROM %s) AS f WHERE r = 1"
                   % (quote(e.pk), x, quote(e.pk), order, source))
        elif agg.func == "EXISTS":
            sql = "SELECT DISTINCT e.%s, 1 FROM %s" % (quote(e.pk), source)
        elif agg.func in _LISTS:
            sql = "SELECT DISTINCT e.%s, %s FROM %s WHERE %s IS NOT NULL" % (
                quote(e.pk), x, source, x)
            out = {}
            for k, v in self.src.execute(sql, params):
                out.setdefault(k, []).append(_plain(v))
            return {k: sorted(v, key=_order) for k, v in out.items()}
        else:
            if x == "*" and agg.func != "COUNT":
                raise unsupported("%s(%s.*): name a column" % (agg.func, c.name))
            sql = "SELECT e.%s, %s FROM %s GROUP BY e.%s" % (
                quote(e.pk), _SQL_AGG[agg.func].format(x=x), source, quote(e.pk))
        return {k: _plain(v) for k, v in self.src.execute(sql, params)}

    def values(self, keys, as_of, history=False, horizon=0, found=None):
        """The target of each entity key (None: no label), for the window
        after `as_of` (moved `horizon` steps on for a forecast) or, with
        `history`, the one just before it.  `found`, a dictionary, receives
        each aggregation's {entity key: value} by id of its node."""
        got = {id(a.node): (a, self._agg_values(a, as_of, history, horizon))
               for a in self.aggs}
        if found is not None:
            found.update(got)
        return self.labels(keys, got)

    def labels(self, keys, found):
        """The target of each entity key from aggregations already computed
        (`found`, as `values` fills it), coded as `values` returns them."""
        binary = self.task == "binary_classification"
        out = []
        for k, v in zip(keys, self._eval_keys(keys, found)):
            if binary:
                v = 1 if v else 0
            elif isinstance(v, bool):
                v = int(v)
            out.append(v)
        return out

    def check_future(self, as_of):
        """Refuses a cut-off with no rows after it in any aggregated table:
        there is no future window to label."""
        first = None
        for a in self.aggs:
            lo, _ = a.frame(as_of, False)
            t = time_sql(self.src, a.clock)
            latest = self.src.execute("SELECT max(%s) FROM %s" % (t, quote(a.clock.name)))[0][0]
            if latest is not None and latest > lo:
                return
            if first is None:
                first = (a.clock.name, latest)
        name, latest = first
        if latest is None:
            raise InputError("the cut-off %s leaves no future window to label: table %s has "
                             "no rows with a time" % (format_time(as_of), name))
        raise InputError("the cut-off %s leaves no future window to label: the latest %s row "
                         "is at %s" % (format_time(as_of), name, format_time(latest)))

    def window_warnings(self, as_of):
        """[(kind, text)] of label windows that cannot give true labels at
        the cut-off: kind "past" for a window running past the latest row
        of its table (later rows are missing, read as nothing happened),
        "empty" for one holding no row at all (a cut-off before the data
        or inside a gap of it)."""
        out = []
        for a in self.aggs:
            clock = a.clock
            if a.path is not None:
                t = time_sql(self.src, clock)  # an invoice line's time is its invoice's
            elif not clock.time_col:
                continue
            else:
                t = self.src.seconds(quote(clock.time_col), clock.column(clock.time_col))
            lo, hi = a.frame(as_of, False)
            latest, inside = self.src.execute(
                "SELECT max(%s), sum(CASE WHEN %s > ? AND %s <= ? THEN 1 ELSE 0 END) FROM %s"
                % (t, t, t, quote(clock.name)), (lo, hi))[0]
            if latest is None:
                continue
            window = "(%s, %s]" % (format_time(lo), format_time(hi))
            if math.isfinite(hi) and hi > latest:
                out.append(("past", "the label window %s runs past the latest %s row (at %s): "
                            "rows after it are missing, so labels read as nothing happened"
                            % (window, clock.name, format_time(latest))))
            elif not inside:
                out.append(("empty", "no %s row falls in the label window %s: every label is "
                            "the empty one (is the cut-off before the data or inside a gap?)"
                            % (clock.name, window)))
        return out

    def _eval_keys(self, keys, found):
        """_eval of the target for every key.  A target that reads a key
        only through the value of one aggregation (COUNT(...) > 0, say) is
        evaluated once per distinct value: a few values stand for millions
        of entities.  Values are told apart by type and, for floats, by
        their repr, so 1, 1.0, True, 0.0 and -0.0 each get their own."""
        root = self.root
        reads = set()
        if not _reads_aggs(root, reads) or len(reads) != 1:
            return [self._eval(root, k, found) for k in keys]
        agg, vals = found[reads.pop()]
        col = list(map(vals.get, keys, itertools.repeat(_EMPTY.get(agg.func))))
        if root["kind"] == "agg":
            return col
        memo = {}
        out = []
        for k, a in zip(keys, col):
            t = type(a)
            sig = ((t, repr(a)) if a == a else None) if t is float else \
                (t, a) if t in _EXACT else None
            v = memo.get(sig, _UNSEEN) if sig is not None else _UNSEEN
            if v is _UNSEEN:
                v = self._eval(root, k, found)
                if sig is not None:
                    memo[sig] = v
            out.append(v)
        return out

    def _eval(self, node, key, found):
        kind = node["kind"]
        if kind == "agg":
            agg, vals = found[id(node)]
            if agg.func in _LISTS:
                return list(vals.get(key, ()))
            return vals.get(key, _EMPTY.get(agg.func))
        if kind == "lit":
            v = node["value"]
            return v if not isinstance(v, dict) else parse_time(v["date"])
        if kind == "col":
            return self._entity_value(node["column"], key)
        if kind == "not":
            v = self._eval(node["expr"], key, found)
            return None if v is None else not v
        if kind == "logic":
            a = self._eval(node["left"], key, found)
            b = self._eval(node["right"], key, found)
            if node["op"] == "AND":
                return bool(a) and bool(b)
            return bool(a) or bool(b)
        if kind == "arith":
            a = self._eval(node["left"], key, found)
            b = self._eval(node["right"], key, found)
            if a is None or b is None:
                return None
            try:
                a, b = float(a), float(b)
            except (TypeError, ValueError):
                return None
            op = node["op"]
            if op == "/":
                return a / b if b != 0 else None
            return {"+": a + b, "-": a - b, "*": a * b}.get(op, None) if op != "%" else \
                (math.fmod(a, b) if b != 0 else None)
        # cond
        a = self._eval(node["left"], key, found)
        op = node["op"]
        if op == "IS_NULL":
            return a is None
        if op == "IS_NOT_NULL":
            return a is not None
        b = self._eval(node["right_expr"], key, found) if node.get("right_expr") is not None \
            else node.get("right")
        if a is None or b is None:
            return False
        if op in ("IN", "NOT_IN"):
            items = b if isinstance(b, list) else [b]
            hit = any(_equal(a, v) for v in items)
            return hit if op == "IN" else not hit
        if op in ("STARTS_WITH", "ENDS_WITH", "CONTAINS", "NOT_CONTAINS", "LIKE", "NOT_LIKE"):
            a, b = str(a), str(b)
            if op == "STARTS_WITH":
                return a.startswith(b)
            if op == "ENDS_WITH":
                return a.endswith(b)
            if op in ("CONTAINS", "NOT_CONTAINS"):
                return (b in a) == (op == "CONTAINS")
            hit = re.fullmatch("".join(".*" if ch == "%" else "." if ch == "_" else re.escape(ch)
                                       for ch in b), a, re.S) is not None
            return hit == (op == "LIKE")
        try:
            if op == "EQ":
                return _equal(a, b)
            if op == "NEQ":
                return not _equal(a, b)
            a, b = _comparable(a, b)
            return {"GT": a > b, "LT": a < b, "GE": a >= b, "LE": a <= b}[op]
        except TypeError:
            return False

    def _entity_value(self, column, key):
        cache = self.__dict__.setdefault("_entity_cols", {})
        if column not in cache:
            e = self.entity
            col = e.column(column)
            x = quote(column)
            if col is not None and col.vtype == "datetime":
                x = self.src.seconds(x, col)
            cache[column] = {k: _plain(v) for k, v in self.src.execute(
                "SELECT %s, %s FROM %s" % (quote(e.pk), x, quote(e.name)))}
        return cache[column].get(key)


def chain(by_name, entity, table, what):
    """The shortest chain of links from the entity's rows to `table`, as
    steps [(from table, to table, child, column, parent column)]: each
    step's child table holds `column`, which names a row of the other table
    (None: by its key).  The chain starts with a table that refers to the
    entity (the entity's own rows: its invoices, its rentals) and may then
    go either way (an invoice line to its track, a film to its categories).
    Raises InputError when no chain reaches the table, or when two of the
    shortest do: which rows belong to the entity is then a guess."""
    edges = {}
    for t in by_name.values():
        for col, ref, ref_col in t.fks:
            p = by_name.get(ref)
            if p is None or p is t:
                continue
            edges.setdefault(p.name, []).append((p, t, t, col, ref_col))  # down to a child
            edges.setdefault(t.name, []).append((t, p, t, col, ref_col))  # up to a parent
    # Breadth first from the entity, which no chain passes through again;
    # `into` keeps every shortest way into each table.
    dist = {entity.name: 0}
    into = {}
    frontier = [entity]
    while frontier and table.name not in dist:
        nxt = []
        for u in frontier:
            for step in edges.get(u.name, ()):
                a, b, child = step[0], step[1], step[2]
                if u is entity and child is not b:
                    continue  # the first step reaches a row that refers to the entity
                if b.name in dist and dist[b.name] <= dist[u.name]:
                    continue
                if b.name not in dist:
                    dist[b.name] = dist[u.name] + 1
                    nxt.append(b)
                into.setdefault(b.name, []).append(step)
        frontier = nxt
    if table.name not in dist:
        raise unsupported("%s: table %s is not linked to %s: no chain of links leads to it from "
                          "the rows that refer to %s" % (what, table.name, entity.name,
                                                         entity.name))
    paths = [[]]
    done = []
    while paths:
        p = paths.pop()
        at = p[0][0].name if p else table.name
        if at == entity.name:
            done.append(p)
            if len(done) > 2:
                break
            continue
        paths.extend([s] + p for s in reversed(into[at]))
    if len(done) > 1:
        raise unsupported(
            "%s: table %s is linked to %s by more than one chain of %d links (%s; %s), so which "
            "of its rows belong to an entity is ambiguous: aggregate over a table on the chain "
            "you mean, or leave the other links out in a schema file (vaduz schema --write)"
            % (what, table.name, entity.name, len(done[0]), describe(done[0]),
               describe(done[1])))
    return done[0]


def describe(path, columns=True):
    """A chain of links as text: Customer <- Invoice.CustomerId <- ...
    -> Track (InvoiceLine.TrackId), or without the link columns."""
    out = [path[0][0].name]
    for a, b, child, col, _ in path:
        if not columns:
            out.append(("<- " if child is b else "-> ") + b.name)
        elif child is b:
            out.append("<- %s.%s" % (b.name, col))
        else:
            out.append("-> %s (%s.%s)" % (b.name, a.name, col))
    return " ".join(out)


def chain_clock(path):
    """The table whose time dates the chain's rows: the first one, counted
    from the aggregated table back towards the entity, that has a time."""
    for _, b, _, _, _ in reversed(path):
        if b.has_time:
            return b
    return None


def chain_sql(src, entity, path, clock):
    """(joins, join conditions, time SQL, tie-break keys) of a chain: the
    entity is alias e, the aggregated table c, the tables between j1, j2..."""
    joins, keys = [], []
    alias = {0: "e"}
    t = on = None
    for i, (a, b, child, col, ref_col) in enumerate(path, 1):
        alias[i] = "c" if i == len(path) else "j%d" % i
        pa, pb = alias[i - 1], alias[i]
        if on is not None:
            joins[-1] += " ON " + on
        if child is b:  # b refers to a
            on = "%s.%s = %s.%s" % (pb, quote(col), pa, quote(ref_col or a.pk))
        else:           # a refers to b
            on = "%s.%s = %s.%s" % (pa, quote(col), pb, quote(ref_col or b.pk))
        joins.append("JOIN %s AS %s" % (quote(b.name), pb))
        keys.append("%s.%s" % (pb, quote(b.pk)))
        if b is clock:
            t = time_sql(src, b, pb)
    # The last join's condition leads the caller's list, which adds the
    # window and the filter.
    return " ".join(joins), [on], t, keys


_EXACT = (int, bool, str, type(None))
_UNSEEN = object()


def _reads_aggs(node, reads):
    """Adds the ids of the aggregation nodes of `node` to `reads`; False
    when the expression reads a key another way too (an entity column, or
    a list aggregation)."""
    kind = node["kind"]
    if kind == "agg":
        reads.add(id(node))
        return node["func"] not in _LISTS
    if kind == "lit":
        return True
    if kind == "not":
        return _reads_aggs(node["expr"], reads)
    if kind in ("logic", "arith"):
        return _reads_aggs(node["left"], reads) and _reads_aggs(node["right"], reads)
    if kind == "cond":
        right = node.get("right_expr")
        return _reads_aggs(node["left"], reads) and (right is None or
                                                     _reads_aggs(right, reads))
    return False


def base_task(target):
    """The task of one horizon of a forecast: a condition is a yes-or-no
    question, FIRST and LAST a class, anything else a number."""
    kind = target["kind"]
    if kind in ("cond", "logic", "not") or (kind == "agg" and target["func"] == "EXISTS"):
        return "binary_classification"
    if kind == "agg" and target["func"] in ("FIRST", "LAST"):
        return "multiclass_classification"
    return "regression"


def _order(v):
    """Sort key for mixed values: numbers before texts."""
    return (0, v, "") if isinstance(v, (int, float)) else (1, 0, str(v))


def _plain(v):
    """Database numbers as Python numbers (PostgreSQL returns decimals for
    sums and averages)."""
    if isinstance(v, decimal.Decimal):
        return int(v) if v == v.to_integral_value() and "." not in str(v) else float(v)
    return v


def _comparable(a, b):
    if isinstance(a, str) != isinstance(b, str):
        try:
            return float(a), float(b)
        except ValueError:
            raise TypeError from None
    return a, b


def _equal(a, b):
    try:
        a, b = _comparable(a, b)
    except TypeError:
        return False
    return a == b
