"""An analysed query over one database: its plan, entity table, target cell
and task kind, the label SQL of its target and WHERE clause, and what it
asks of the data: the cut-off it predicts at and the population there."""

import json
import math

from ..data.encode import Embeddings, Target as CellTarget
from ..data.rows import BOOLEAN, NUMBER, TEXT
from ..errors import InputError
from ..native.lib import VaduzError
from ..native.query import analyze, parse
from ..sources.base import format_time, parse_time
from . import binary, forecast, multiclass, ranking, regression
from .labels import Target, base_task, chain, chain_clock, describe

KINDS = {k.name: k for k in (binary.KIND, regression.KIND, multiclass.KIND, ranking.KIND,
                             forecast.KIND)}

_SEM_OF = {"number": NUMBER, "text": TEXT, "datetime": 2, "boolean": BOOLEAN}


def kind_of(task):
    """The TaskKind of a task type (a type the host does not know is read as
    a regression)."""
    return KINDS.get(task, regression.KIND)


class Query:
    """One analysed query over this database."""

    def __init__(self, text, analysis, tables, data):
        self.text = text
        self.analysis = analysis
        self.plan = analysis["plan"]
        self.task = self.plan["task_type"]
        self.kind = kind_of(self.task)
        by_name = {t.name: t for t in tables}
        self.entity = by_name[self.plan["entity_table"]]
        qt = analysis["query"]["target"]
        col = None
        if qt.get("kind") == "col" and qt.get("table") == self.entity.name:
            col = self.entity.column(qt.get("column", ""))
        self.column = col if col is not None and col.encoded else None
        # A forecast's single window is read as that window's own task.
        self.base_task = base_task(qt) if self.task == "forecasting" else self.task
        if self.column is not None:
            self.cell = CellTarget(self.column.gid, _SEM_OF[self.column.vtype])
        else:
            sem = KINDS[self.base_task].sem if self.base_task in KINDS else NUMBER
            self.cell = CellTarget(len(data.col_labels), sem)
        self.labels = None       # labels.Target, or the InputError saying why not
        self.embeddings = None

    def label_target(self):
        """The labels.Target of the query, or the error saying why it has none."""
        if isinstance(self.labels, InputError):
            raise self.labels
        return self.labels


def _aggregated_tables(node, out):
    """{table: the first aggregation over it, as text} of a parsed query."""
    if isinstance(node, dict):
        if node.get("kind") == "agg" and isinstance(node.get("column"), dict):
            t = node["column"].get("table")
            if t and t not in out:
                out[t] = "%s(%s.%s)" % (node.get("func"), t, node["column"].get("column"))
        for v in node.values():
            _aggregated_tables(v, out)
    elif isinstance(node, list):
        for v in node:
            _aggregated_tables(v, out)
    return out


def chain_schema(text, tables, schema):
    """(schema, {table: InputError}): the schema the query is analysed
    against.  A table with no time of its own that the entity's rows reach
    along a chain of links (a customer's invoice lines lead to tracks) has
    its rows timed by the chain, as its labels are, so a window over it is
    one the analysis accepts: for this query its time column names the
    chain's time.  The errors say why a table read by the query has no
    chain (none, or an ambiguous one)."""
    if not isinstance(schema, dict):
        return schema, {}
    try:
        parsed = parse(text)
    except VaduzError:
        return schema, {}  # the analysis reports it
    by_name = {t.name: t for t in tables}
    entity = by_name.get((parsed.get("entity_key") or {}).get("table"))
    if entity is None:
        return schema, {}
    timed, errors = {}, {}
    aggregated = _aggregated_tables([parsed.get(k) for k in ("target", "where", "assuming")],
                                    {})
    for name, what in aggregated.items():
        t = by_name.get(name)
        if t is None or t is entity or t.has_time or any(fk[1] == entity.name
                                                          for fk in t.fks):
            continue
        try:
            path = chain(by_name, entity, t, what)
        except InputError as e:
            errors[name] = e
            continue
        clock = chain_clock(path)
        while clock is not None and clock.time_col is None:
            clock = clock.time_via[1]  # where the time is written: an invoice line's invoice
        if clock is not None:
            timed[name] = "%s.%s via %s" % (clock.name, clock.time_col,
                                           describe(path, columns=False))
    if not timed:
        return schema, errors
    out = dict(schema)
    out["tables"] = [dict(d, time_column=timed[d.get("name")]) if d.get("name") in timed else d
                     for d in schema.get("tables", [])]
    return out, errors


def analyse(text, params, tables, schema, data, src, xb):
    """The Query of `text` with `params` bound, its labels compiled."""
    schema, no_chain = chain_schema(text, tables, schema)
    try:
        analysis = analyze(text, schema, params or None)
    except VaduzError as e:
        for name, why in no_chain.items():
            if str(e).startswith("invalid: windowed aggregation over '%s'," % name):
                raise InputError("the query does not fit the database: %s"
                                 % str(why).replace("not supported for labels: ", "")) from None
        for name, why in tables.left_out.items():
            if "'%s'" % name in str(e) and str(e).startswith("invalid: unknown"):
                raise InputError("the query needs %s, which is left out: %s"
                                 % (name, why)) from None
        what = {"syntax": "the query does not parse",
                "invalid": "the query does not fit the database",
                "schema": "the schema derived from the database was refused"}
        raise InputError("%s: %s" % (what.get(str(e).split(":", 1)[0],
                                              "query analysis failed"), e)) from None
    plan = getattr(tables, "plan", None)
    entity = plan.table(analysis["plan"]["entity_table"]) if plan is not None else None
    if entity is not None and entity.key_how == "rowid":
        raise InputError("%s cannot be a population: its rows have no key of their own (%s)"
                         % (entity.name, entity.key_why))
    q = Query(text, analysis, tables, data)
    q.params = dict(params or {})
    try:
        q.labels = Target.compile(analysis, tables, src)
    except InputError as e:
        q.labels = e
    q.where = Target.where(analysis, tables, src)
    q.ablate = ablations(q, tables)
    q.embeddings = Embeddings(data, q.plan["target"], xb)
    return q


def cache_key(text, params):
    return (text, json.dumps(params, sort_keys=True) if params else "")


def ablations(q, tables):
    """Table numbers of the query's ABLATE TABLE clauses."""
    by_name = {t.name: t for t in tables}
    out = set()
    for name in q.plan["ablations"]:
        t = by_name.get(name)
        if t is None:
            raise InputError("ABLATE TABLE %s: no such table%s" % (
                name, " (left out: %s)" % tables.left_out[name]
                if name in tables.left_out else ""))
        if t is q.entity:
            raise InputError("ABLATE TABLE %s: the population's own table cannot be "
                             "removed" % name)
        out.add(t.index)
    return frozenset(out)


def resolve_as_of(q, data, as_of=None):
    """(seconds, where it came from): the query's own AS OF (a date, a
    bound parameter, or NOW: the latest time in the data), else `as_of`,
    else the latest time in the data.  Both at once is an error."""
    written = q.analysis["query"].get("as_of") or {}
    kind = written.get("kind")
    if kind is not None and as_of is not None:
        raise InputError("the query sets its own cut-off (AS OF %s), so --as-of %s "
                         "conflicts with it; drop one of them" % (
                             written.get("value") if kind == "date" else
                             ":" + written["value"] if kind == "param" else "NOW", as_of))
    if as_of is not None:
        if isinstance(as_of, (int, float)):
            v = float(as_of)
            if not math.isfinite(v):
                raise InputError("%r is not a point in time" % as_of)
            return v, "--as-of"
        return parse_time(str(as_of)), "--as-of"
    if kind == "date":
        return parse_time(written["value"]), "the query"
    if kind == "param":
        name = written["value"]
        if name not in q.params:
            raise InputError("the query takes its cut-off from the parameter :%s; give it "
                             "with --param %s=DATE" % (name, name))
        v = q.params[name]
        if isinstance(v, dict) and "__date__" in v:
            v = v["__date__"]
        return parse_time(str(v)), "the parameter :%s" % name
    # The latest time of what the target reads: a bookkeeping date or a
    # birth date elsewhere must not move the cut-off past the events.
    d = data
    # A table reached along a chain of links is timed by a table on it.
    clocks = {a.table.name: a.clock.name for target in (q.labels, q.where)
              if isinstance(target, Target) for a in target.aggs}
    names = {clocks.get(w["table"], w["table"]) for w in q.plan["windows"]}
    read = [t for t in d.tables if t.name in names]
    times = [x for t in read for x in d.times[d.offsets[t.index]:d.offsets[t.index + 1]]
             if not math.isnan(x)]
    where = "the latest time of %s" % ", ".join(t.name for t in read)
    if not times:
        times = [x for x in d.times if not math.isnan(x)]
        where = "the latest time in the data"
    if not times:
        raise InputError("the data has no times, so there is no latest time to predict "
                         "from; give a cut-off with --as-of")
    return float(max(times)), ("NOW, " + where if kind == "now" else where)


def population(q, d, as_of, limit=None, entities=None):
    """Node numbers of the entities predicted at `as_of`: entity rows that
    exist by then (time at or before it, or no time) and satisfy the
    query's WHERE clause at the cut-off; the first `limit` of them.  Given
    `entities` (entity keys), those rows instead, in that order."""
    if entities is not None:
        return chosen_population(q, d, as_of, entities, limit)
    base = d.offsets[q.entity.index]
    rows = d.offsets[q.entity.index + 1] - base
    keys = d.pk_values[q.entity.index]
    out = []
    for i in range(rows):
        t = d.times[base + i]
        if not math.isnan(t) and t > as_of:
            continue
        out.append(base + i)
    if q.where is not None and out:
        keep = q.where.values([keys[v - base] for v in out], as_of)
        out = [v for v, k in zip(out, keep) if k]
    if limit is not None:
        out = out[:limit]
    if not out:
        raise InputError("no %s row exists at the cut-off %s%s" % (
            q.entity.name, format_time(as_of),
            "" if not q.plan["where_present"] else " that satisfies WHERE"))
    return out


def chosen_population(q, d, as_of, entities, limit=None):
    """The nodes of the entity keys a caller chose (a task table's rows at
    one cut-off, say); a key that is no row, or a row not known at the
    cut-off, is the caller's error."""
    node_of = d.node_of(q.entity)
    out = []
    for k in entities:
        v = node_of.get(k)
        if v is None and isinstance(k, str):
            v = node_of.get(_as_number(k))
        if v is None:
            raise InputError("entity %r is not a row of %s" % (k, q.entity.name))
        t = d.times[v]
        if not math.isnan(t) and t > as_of:
            raise InputError("entity %r of %s is not known at the cut-off %s (its row is "
                             "dated %s)" % (k, q.entity.name, format_time(as_of),
                                            format_time(t)))
        out.append(v)
    if limit is not None:
        out = out[:limit]
    if not out:
        raise InputError("no %s row exists at the cut-off %s among the chosen entities"
                         % (q.entity.name, format_time(as_of)))
    return out


def _as_number(text):
    try:
        return int(text)
    except ValueError:
        try:
            return float(text)
        except ValueError:
            return None


def keys_of(q, d, population):
    """The entity table's key values of the population's nodes."""
    base = d.offsets[q.entity.index]
    keys = d.pk_values[q.entity.index]
    return [keys[v - base] for v in population]
