"""The prediction pipeline as one object: a database, a model and optionally a
fine-tune head, asked for predictions, labels, evaluations and head fits.

    >>> p = Predictor("shop.sqlite")                       # doctest: +SKIP
    >>> r = p.predict("PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 "
    ...               "FROM customers", as_of="2024-06-30")  # doctest: +SKIP
    >>> r.keys[:3], r.values[:3]                           # doctest: +SKIP

What a prediction means depends on the task the query poses:

- binary_classification: `values` holds the probability that the target is
  true, in [0, 1] (the logistic sigmoid of the model's or the head's output);
- regression: `values` holds the target in its own units (for a column the
  model's standardised output is put back into the column's units; for an
  aggregation without a head, into the units of the same aggregation over
  the window before the cut-off; a fitted head predicts the units directly);
- multiclass_classification: `values` holds the predicted class and
  `probabilities` its probability (a softmax over the classes);
- multilabel_ranking (LIST_DISTINCT / ARRAY_AGG, RANK TOP k): `values[i]`
  lists entity i's top k candidates, best first, and `scores[i]` their
  scores (lists); with RETURN MULTILABEL, `values[i]` lists the candidates
  and `probabilities[i]` the probability of each (the sigmoid of its score);
- forecasting (HORIZONS n): `values[i]` holds entity i's n predictions, one
  per horizon, each read as the task of a single window would be.
"""

import copy
import json
import math
import os
import re
import time

from . import arrays, checkpoint as ckpt_mod, metrics
from ._lib import VaduzError
from .encode import Embeddings, Target as CellTarget, embed_text
from .errors import InputError
from .fit import HEAD_TASK, fit as fit_coefficients, need_numpy, read_meta, write_head, \
    write_meta
from .head import FineTuneHead
from . import assume
from .labels import Target, base_task, shift
from .model import Model
from .query import analyze
from .rows import BOOLEAN, NUMBER, TEXT, load_rows
from .scoring import Job, Scorer, rows as _rows
from .source import (format_time, open_source, parse_time, quote, read_schema, schema_json,
                     time_sql)

_TASK_SEM = {"binary_classification": BOOLEAN, "regression": NUMBER, "forecasting": NUMBER,
             "multiclass_classification": TEXT, "multilabel_ranking": TEXT}
_SEM_OF = {"number": NUMBER, "text": TEXT, "datetime": 2, "boolean": BOOLEAN}


class Options:
    """How contexts are sampled and batches run (the command line's options)."""

    def __init__(self, context_cells=32, max_children=8, walks=4, walk_length=4,
                 batch_size=16, threads=0, seed=7, limit=None):
        self.context_cells = context_cells
        self.max_children = max_children
        self.walks = walks
        self.walk_length = walk_length
        self.batch_size = batch_size
        self.threads = threads
        self.seed = seed
        self.limit = limit


class Predictions:
    """Per entity of the population: `keys` (the entity table's key values)
    and `values` (see the module's text for their meaning per task);
    `probabilities` for multiclass.  numpy arrays when numpy is present,
    lists otherwise."""

    def __init__(self, task, key_column, keys, values, probabilities, as_of, as_of_from,
                 cells, seconds):
        self.output = None        # the output kind of the plan (RETURN, else the task's)
        self.scores = None        # ranking: the scores of the listed candidates
        self.horizons = None      # forecasting: [(start, end)] of each horizon, in seconds
        self.assumed_scores = None
        self.world = None         # ASSUMING: the assume.World the assumed predictions saw
        self.distribution = None  # RETURN DISTRIBUTION: {class: probability} per entity
        self.assumed = None       # ASSUMING: the predictions in the assumed world
        self.assumed_probabilities = None
        self.assumption = None
        self.task = task
        self.key_column = key_column
        self.keys = keys
        self.values = values
        self.probabilities = probabilities
        self.as_of = as_of
        self.as_of_from = as_of_from
        self.cells = cells
        self.seconds = seconds

    def __len__(self):
        return len(self.keys)


class Evaluation:
    """Predictions beside labels, and each metric for the model and the two
    baselines: `metrics[name]` is {"model": v, "constant": v, "history": v}.

    The constant baseline predicts the evaluated labels' mean (regression)
    or their majority class (classification; for binary, the base rate as
    the probability).  The history baseline predicts what the same target
    was over the window just before the cut-off (entities whose history has
    no value get the constant)."""

    def __init__(self, task, key_column, keys, labels, predictions, metrics_, unlabelled,
                 as_of, seconds):
        self.task = task
        self.key_column = key_column
        self.keys = keys
        self.labels = labels
        self.predictions = predictions
        self.metrics = metrics_
        self.unlabelled = unlabelled
        self.as_of = as_of
        self.seconds = seconds


class FitResult:
    """A fitted head: its file, the host's notes beside it (`meta`), the
    number of training rows and the training metrics."""

    def __init__(self, path, meta, rows, train_metrics, seconds):
        self.path = path
        self.meta = meta
        self.rows = rows
        self.train_metrics = train_metrics
        self.seconds = seconds


class _Query:
    """One analysed query over this database."""

    def __init__(self, text, analysis, tables, data):
        self.text = text
        self.analysis = analysis
        self.plan = analysis["plan"]
        self.task = self.plan["task_type"]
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
            self.cell = CellTarget(len(data.col_labels), _TASK_SEM.get(self.base_task, NUMBER))
        self.labels = None       # labels.Target, or the InputError saying why not
        self.embeddings = None


class Predictor:
    """A database, a model checkpoint and optionally a fine-tune head.

    `db` is a SQLite file (opened read-only), a PostgreSQL connection URI
    (postgresql://USER@HOST:PORT/DBNAME, read-only), a folder of CSV files
    or a list of CSV files, a mapping of table names to pandas DataFrames,
    or an open sqlite3 connection;
    `checkpoint` a model file (default: the random-weight demo checkpoint,
    whose predictions mean nothing); `head` a head file written by
    `fit_head`.  `time_columns`, `drop_columns` and `keys` (the key of a
    view or of a table without one) take TABLE.COLUMN texts, `links`
    CHILD.COLUMN=PARENT.COLUMN texts, `no_time_columns` table names;
    `schema` is a schema file (or its contents) that wins over what is
    inferred, and `infer=False` takes only what is declared or stated.
    `progress`, when given, is called as progress(done, total).  `cluster`
    (a `scoring.DaskCluster`) spreads the scoring over Dask workers, with
    the same results bit for bit."""

    def __init__(self, db, checkpoint=None, head=None, options=None, time_columns=(),
                 drop_columns=(), keys=(), progress=None, log=None, cluster=None, links=(),
                 no_time_columns=(), schema=None, infer=True):
        self.options = options or Options()
        self.progress = progress
        self.log = log or (lambda line: None)
        self.xb = arrays.default()
        self.cluster = cluster
        self._scorer = None
        self.src = open_source(db)
        self.db_name = self.src.name
        self._queries = {}
        self.model = None
        self.head = None
        self.head_meta = None
        try:
            t0 = time.perf_counter()
            if isinstance(schema, (str, os.PathLike)):
                from .sources.infer import read_schema_file

                schema = read_schema_file(os.fspath(schema))
            self.tables = read_schema(self.src, time_columns, drop_columns, keys, links=links,
                                      no_time=no_time_columns, schema=schema, infer=infer)
            self.schema = schema_json(self.tables)
            self.data = load_rows(self.src, self.tables, self.xb)
            self.load_seconds = time.perf_counter() - t0
            self.random_weights = checkpoint is None
            self.checkpoint = checkpoint or ckpt_mod.demo_checkpoint(self.log)
            try:
                self.model = Model(self.checkpoint)
            except VaduzError as e:
                raise InputError("checkpoint %s does not load: %s" % (self.checkpoint, e)) \
                    from None
            self._scorer = Scorer(self.model)
            if head is not None:
                self.set_head(head)
        except self.src.Error as e:
            self.close()
            raise InputError("cannot read %s: %s" % (self.db_name, e)) from None
        except BaseException:
            self.close()
            raise

    # -- lifetime ----------------------------------------------------------

    def close(self):
        if self._scorer is not None:
            self._scorer.close()
        if self.cluster is not None and getattr(self, "own_cluster", False):
            self.cluster.close()
            self.cluster = None
        for h in (self.head, self.model):
            if h is not None:
                h.close()
        if self.src is not None:
            self.src.close()
        self.src = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def set_head(self, path):
        """Uses the head file at `path` (None: the model's own decoders)."""
        if self.head is not None:
            self.head.close()
        self.head, self.head_meta = None, None
        if path is None:
            return
        try:
            self.head = FineTuneHead.load(os.fspath(path))
        except VaduzError as e:
            raise InputError("head %s does not load: %s" % (path, e)) from None
        self.head_meta = read_meta(path) or {}
        self.head_path = os.fspath(path)

    # -- queries -----------------------------------------------------------

    def analyze(self, query):
        """The library's analysis of `query` against this database's schema."""
        return self._query(query).analysis

    def query(self, text, params=None):
        """The analysed query (bind `params`: a dict of parameter values);
        every method takes this object or the query text."""
        return self._query(text, params)

    def _query(self, text, params=None):
        if isinstance(text, _Query):
            return text
        key = (text, json.dumps(params, sort_keys=True) if params else "")
        q = self._queries.get(key)
        if q is None:
            try:
                analysis = analyze(text, self.schema, params or None)
            except VaduzError as e:
                for name, why in self.tables.left_out.items():
                    if "'%s'" % name in str(e) and str(e).startswith("invalid: unknown"):
                        raise InputError("the query needs %s, which is left out: %s"
                                         % (name, why)) from None
                what = {"syntax": "the query does not parse",
                        "invalid": "the query does not fit the database",
                        "schema": "the schema derived from the database was refused"}
                raise InputError("%s: %s" % (what.get(str(e).split(":", 1)[0],
                                                      "query analysis failed"), e)) from None
            q = _Query(text, analysis, self.tables, self.data)
            q.params = dict(params or {})
            try:
                q.labels = Target.compile(analysis, self.tables, self.src)
            except InputError as e:
                q.labels = e
            q.where = Target.where(analysis, self.tables, self.src)
            q.ablate = self._ablations(q)
            q.embeddings = Embeddings(self.data, q.plan["target"], self.xb)
            self._queries[key] = q
        return q

    def _ablations(self, q):
        by_name = {t.name: t for t in self.tables}
        out = set()
        for name in q.plan["ablations"]:
            t = by_name.get(name)
            if t is None:
                raise InputError("ABLATE TABLE %s: no such table%s" % (
                    name, " (left out: %s)" % self.tables.left_out[name]
                    if name in self.tables.left_out else ""))
            if t is q.entity:
                raise InputError("ABLATE TABLE %s: the population's own table cannot be "
                                 "removed" % name)
            out.add(t.index)
        return frozenset(out)

    def _label_target(self, q):
        if isinstance(q.labels, InputError):
            raise q.labels
        return q.labels

    def resolve_as_of(self, query, as_of=None, params=None):
        """(seconds, where it came from): the query's own AS OF (a date, a
        bound parameter, or NOW: the latest time in the data), else `as_of`,
        else the latest time in the data.  Both at once is an error."""
        q = self._query(query, params)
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
        d = self.data
        read = [t for t in self.tables if t.name in {w["table"] for w in q.plan["windows"]}]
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

    def population(self, query, as_of):
        """Node numbers of the entities predicted at `as_of`: entity rows that
        exist by then (time at or before it, or no time) and satisfy the
        query's WHERE clause at the cut-off."""
        q = self._query(query)
        d = self.data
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
        if self.options.limit is not None:
            out = out[:self.options.limit]
        if not out:
            raise InputError("no %s row exists at the cut-off %s%s" % (
                q.entity.name, format_time(as_of),
                "" if not q.plan["where_present"] else " that satisfies WHERE"))
        return out

    def _keys(self, q, population):
        base = self.data.offsets[q.entity.index]
        keys = self.data.pk_values[q.entity.index]
        return [keys[v - base] for v in population]

    # -- running the model -------------------------------------------------

    def _run(self, q, population, as_of, kind, timing, data=None, embeddings=None,
             removed=frozenset()):
        """Model outputs for each entity: kind "raw" (one value each), "text"
        (decoded text, 384 each) or "features" (512 each)."""
        d = data or self.data
        base = d.offsets[q.entity.index]
        job = Job(d, embeddings or q.embeddings, q.cell, self.options, as_of, self.checkpoint,
                  kind, self.xb, (base, d.offsets[q.entity.index + 1] - base), population,
                  q.ablate, frozenset(removed))
        if self.cluster is not None:
            return self.cluster.score(job, population, timing, self.progress)
        out = []
        cells = 0
        total = len(population)
        if self.progress:
            self.progress(0, total)
        step = max(self.options.batch_size, 1)
        try:
            for lo in range(0, total, step):
                chunk = population[lo:lo + step]
                o, c = self._scorer.score(job, chunk, timing)
                out.extend(o)
                cells += c
                if self.progress:
                    self.progress(lo + len(chunk), total)
        finally:
            self._scorer.close()
        timing["cells"] = timing.get("cells", 0) + cells
        return out

    def _distinct_known(self, table, col, at):
        """The distinct non-NULL values of table.col among rows known at the
        cut-off `at` (rows without a time count as known)."""
        where, params = "", []
        if table.has_time:
            t = time_sql(self.src, table)
            where = " AND (%s IS NULL OR %s <= ?)" % (t, t)
            params.append(at)
        rows = self.src.execute("SELECT DISTINCT %s FROM %s WHERE %s IS NOT NULL%s" % (
            quote(col), quote(table.name), quote(col), where), params)
        return [r[0] for r in rows]

    def _classes(self, q, as_of):
        """Candidate classes of a multiclass target without a head: the
        distinct values of its column among rows known at the cut-off."""
        node = q.analysis["query"]["target"]
        if node["kind"] == "agg":
            node = node["column"]
        table = {t.name: t for t in self.tables}.get(node.get("table"))
        col = node.get("column")
        if table is None or col in (None, "*"):
            raise InputError("cannot tell the classes of the target %s" % q.plan["target"])
        classes = sorted({str(v) for v in self._distinct_known(table, col, as_of)})
        if not classes:
            raise InputError("the target column %s.%s holds no values at the cut-off"
                             % (table.name, col))
        return classes

    def _check_head(self, q):
        want = HEAD_TASK.get(q.task)
        if want is None or self.head.task != want:
            raise InputError("the head is a %s head, but the query poses %s" % (
                self.head.task, q.task))
        meta_task = self.head_meta.get("task")
        if meta_task and meta_task != q.task:
            raise InputError("the head was fitted for %s, but the query poses %s"
                             % (meta_task, q.task))
        if q.task == "multiclass_classification":
            classes = self.head_meta.get("classes")
            if not classes:
                raise InputError("the multiclass head %s has no class list (%s.json is missing)"
                                 % (self.head_path, self.head_path))
            if len(classes) != self.head.outputs:
                raise InputError("the head has %d outputs but its notes list %d classes"
                                 % (self.head.outputs, len(classes)))

    def predict(self, query, as_of=None, params=None):
        """Predictions for every entity of the query's population at the
        cut-off `as_of` (a date text or seconds since 1970; default: the
        query's AS OF, else the latest time in the data).  With an ASSUMING
        clause, `assumed` holds the predictions in the assumed world beside
        the plain ones."""
        t_start = time.perf_counter()
        q = self._query(query, params)
        self._check_supported(q)
        changes = assume.parse(q, self.tables)
        at, at_from = self.resolve_as_of(q, as_of)
        population = self.population(q, at)
        keys = self._keys(q, population)
        timing = {}
        values, probs, dist = self._predict_values(q, population, keys, at, timing)
        assumed = world = None
        if changes:
            world = self.assumed_world(q, at, population, changes)
            emb = q.embeddings if world.data is self.data else \
                Embeddings(world.data, q.plan["target"], self.xb)
            assumed = self._predict_values(q, population, keys, at, timing, world.data, emb,
                                           world.removed)
        timing["total"] = time.perf_counter() - t_start
        r = self._result(q, keys, values, probs, dist, at, at_from, timing)
        if assumed is not None:
            a = self._result(q, keys, *assumed, at, at_from, {})
            r.assumed, r.assumed_probabilities = a.values, a.probabilities
            r.assumed_scores = a.scores
            r.assumption = q.plan["assuming"]
            r.world = world
        return r

    def assumed_world(self, query, as_of=None, population=None, changes=None, params=None):
        """The assume.World of the query's ASSUMING clause at the cut-off:
        the rows every context of the population may hold, and a record of
        the rows added, removed and set (see the assume module)."""
        q = self._query(query, params)
        if changes is None:
            changes = assume.parse(q, self.tables)
        if population is None:
            at, _ = self.resolve_as_of(q, as_of)
            population = self.population(q, at)
        else:
            at = as_of
        return assume.build(changes, q, self.data, self.xb, population, at)

    # -- EXPLAIN -----------------------------------------------------------

    def context(self, query, as_of=None, params=None, limit=5):
        """Per entity (the first `limit`): its key and the rows of its
        context as (table, key, time, why), why being "target" (the entity's
        own expansion) or "walk/pool" (rows reached by random walks or drawn
        from the population)."""
        q = self._query(query, params)
        at, _ = self.resolve_as_of(q, as_of)
        population = self.population(q, at)[:limit]
        d = self.data
        base = d.offsets[q.entity.index]
        job = Job(d, q.embeddings, q.cell, self.options, at, self.checkpoint, "raw", self.xb,
                  (base, d.offsets[q.entity.index + 1] - base), population, q.ablate)
        out = []
        try:
            for v in population:
                nodes, flags = self._scorer.context(job, v)
                rows = []
                for n, f in zip(nodes, flags):
                    t = self.tables[int(d.node_table[n])]
                    rows.append((t.name, d.pk_values[t.index][n - d.offsets[t.index]],
                                 float(d.times[n]), "target" if f else "walk/pool"))
                out.append((d.pk_values[q.entity.index][v - base], rows))
        finally:
            self._scorer.close()
        return out

    def ablation(self, query, as_of=None, params=None):
        """For each table linked to the entity table (directly or through
        others), the mean absolute change of the predictions when contexts
        are built without any of its rows: [(table, change)], and the plain
        predictions."""
        q = self._query(query, params)
        self._check_supported(q)
        at, _ = self.resolve_as_of(q, as_of)
        population = self.population(q, at)
        keys = self._keys(q, population)
        base = self._predict_values(q, population, keys, at, {})[0]
        out = []
        for t in self._reachable(q.entity):
            saved = q.ablate
            q.ablate = saved | {t.index}
            try:
                vals = self._predict_values(q, population, keys, at, {})[0]
            finally:
                q.ablate = saved
            if q.task in ("multiclass_classification", "multilabel_ranking"):
                # Classes, or top-k lists: the share of entities whose answer changed.
                change = sum(1 for a, b in zip(base, vals) if list(a) != list(b)) / len(base)
            elif q.task == "forecasting":
                change = math.fsum(abs(x - y) for a, b in zip(base, vals)
                                   for x, y in zip(a, b)) / (len(base) * len(base[0]))
            else:
                change = math.fsum(abs(a - b) for a, b in zip(base, vals)) / len(base)
            out.append((t.name, change))
        return out, base

    def _reachable(self, entity):
        seen = {entity.name}
        order = []
        frontier = [entity]
        while frontier:
            nxt = []
            for t in frontier:
                for u in self.tables:
                    linked = any(r == t.name for _, r, _ in u.fks) or \
                        any(r == u.name for _, r, _ in t.fks)
                    if linked and u.name not in seen:
                        seen.add(u.name)
                        order.append(u)
                        nxt.append(u)
            frontier = nxt
        return order

    def _check_supported(self, q, fitting=False):
        """Clauses the host cannot execute are errors, never dropped."""
        if q.task == "forecasting" and q.base_task == "multiclass_classification":
            raise InputError("HORIZONS over a FIRST or LAST target: forecasting a class per "
                             "horizon is not supported; predict each window on its own")
        if q.task in ("multilabel_ranking", "forecasting") and (fitting or self.head is not None):
            raise InputError("%s: heads are fitted and used for binary, regression and "
                             "multiclass targets only%s" % (
                                 "RANK TOP / LIST_DISTINCT" if q.task == "multilabel_ranking"
                                 else "HORIZONS", "" if fitting else "; predict without --head"))

    def _predict_values(self, q, population, keys, at, timing, data=None, embeddings=None,
                        removed=frozenset()):
        """(values, probabilities or None, class distributions or None); for
        a ranking (candidate lists, score or probability lists, None)."""
        probs = dist = None
        run = lambda kind: self._run(q, population, at, kind, timing, data, embeddings,  # noqa
                                     removed)
        if q.task == "multilabel_ranking":
            return self._rank(q, at, run("text"))
        if q.task == "forecasting":
            return self._forecast(q, population, keys, at, timing, data, embeddings, removed)
        if self.head is not None:
            self._check_head(q)
            scores = _rows(self.head.predict(_flat(run("features"), self.xb)))
            if q.task == "binary_classification":
                values = [arrays.sigmoid(s[0]) for s in scores]
            elif q.task == "regression":
                values = [float(s[0]) for s in scores]
            else:
                classes = self.head_meta["classes"]
                values, probs, dist = _argmax(scores, classes)
        elif q.task == "multiclass_classification":
            classes = self._classes(q, at)
            emb = [embed_text(c) for c in classes]
            scores = [[sum(a * b for a, b in zip(t, e)) for e in emb] for t in run("text")]
            values, probs, dist = _argmax(scores, classes)
        else:
            raw = run("raw")
            if q.task == "binary_classification":
                values = [arrays.sigmoid(x) for x in raw]
            else:
                mean, std = self._target_scale(q, keys, at, timing)
                values = [x * std + mean for x in raw]
        return values, probs, dist

    # -- ranking and forecasts ----------------------------------------------

    def candidates(self, query, as_of=None, params=None):
        """[(candidate, text)] a ranking target chooses from at the cut-off:
        the rows of the table its column refers to (their keys), known by
        then; for a column that refers to no table, its distinct values among
        rows known by then."""
        q = self._query(query, params)
        at = as_of if isinstance(as_of, float) else self.resolve_as_of(q, as_of)[0]
        return self._candidates(q, at)

    def _candidates(self, q, at):
        node = q.analysis["query"]["target"]
        if node.get("kind") != "agg" or node.get("func") not in ("LIST_DISTINCT", "ARRAY_AGG"):
            raise InputError("RANK TOP: rank the values of LIST_DISTINCT(table.column) or "
                             "ARRAY_AGG(table.column), not %s" % q.plan["target"])
        by_name = {t.name: t for t in self.tables}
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
                declared = [r[2] for r in self.src.foreign_keys(tname) if r[3] == cname]
            except self.src.Error:
                declared = []
            if declared:
                refs = [(cname, declared[0], None)]
        ref = by_name.get(refs[0][1]) if refs else None
        if refs and (ref is None or not ref.pk or refs[0][2] not in (None, ref.pk)):
            why = getattr(self.tables, "left_out", {}).get(refs[0][1])
            raise InputError("%s: the candidates' table %s has no usable key%s" % (
                what, refs[0][1], " (%s)" % why if why else ""))
        d = self.data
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
        vals = sorted(set(self._distinct_known(table, cname, at)),
                      key=lambda v: (isinstance(v, str), v))
        if not vals:
            raise InputError("%s: the column holds no values at the cut-off" % what)
        return [(v, str(v)) for v in vals]

    def _top_k(self, q, n):
        k = q.analysis["query"].get("top_k")
        return min(int(k) if k else DEFAULT_TOP_K, n)

    def _rank(self, q, at, vectors):
        """Each candidate scored by the dot product of the text the model
        decodes for the masked target cell with the candidate's text
        embedding; the top k per entity (every candidate for MULTILABEL
        without RANK TOP), best first, ties in candidate order."""
        cands = self._candidates(q, at)
        np = self.xb.np
        emb = [embed_text(t) for _, t in cands]
        multilabel = q.plan["output"] == "multilabel"
        k = len(cands) if multilabel and not q.analysis["query"].get("top_k") else \
            self._top_k(q, len(cands))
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

    def _horizon_windows(self, q):
        """(start, end, unit) of each horizon of the target's multi-horizon
        window, and that window's plan entry."""
        n = int(q.analysis["query"]["num_forecasts"])
        w = next(w for w in q.plan["windows"] if w["role"] == "target" and w["horizons"] > 1)
        start, end = float(w["start"]), float(w["end"])
        if w.get("step") == 0:
            raise InputError("HORIZONS: a STEP shorter than one %s (the window's unit) is not "
                             "supported; write the window in a finer unit" % w["unit"][:-1])
        step = float(w["step"]) if w.get("step") else end - start
        return [(start + h * step, end + h * step, w["unit"]) for h in range(n)]

    def _horizon_label(self, q, h):
        """The text naming horizon h's window, which the target cell's
        column name embeds: the target with that window written out."""
        s, e, unit = self._horizon_windows(q)[h]
        text, hits = re.subn(r"OVER \([^\]]*\] \w+ HORIZONS \d+",
                             "OVER (%s, %s] %s" % (_num(s), _num(e), unit), q.plan["target"],
                             count=1)
        return text if hits else "%s horizon %d" % (q.plan["target"], h + 1)

    def _forecast(self, q, population, keys, at, timing, data, embeddings, removed):
        """One prediction per horizon: the model's output for the target
        cell named by that horizon's window, read as the base task."""
        d = data or self.data
        base = embeddings or q.embeddings
        n = len(self._horizon_windows(q))
        out = [[] for _ in population]
        scale = None
        for h in range(n):
            emb = copy.copy(base)
            last = embed_text(self._horizon_label(q, h))
            if self.xb.np is not None:
                emb.cols = base.cols.copy()
                emb.cols[-1] = last
            else:
                import array as _array

                emb.cols = list(base.cols[:-1]) + [_array.array("f", last)]
            raw = self._run(q, population, at, "raw", timing, d, emb, removed)
            if q.base_task == "binary_classification":
                vals = [arrays.sigmoid(x) for x in raw]
            else:
                if scale is None:
                    scale = self._target_scale(q, keys, at, timing)
                vals = [x * scale[1] + scale[0] for x in raw]
            for row, v in zip(out, vals):
                row.append(v)
        return out, None, None

    def _result(self, q, keys, values, probs, dist, at, at_from, timing):
        """Predictions in the form the query's output kind asks for."""
        out = q.plan["output"]
        xb = self.xb
        if q.task == "multilabel_ranking":
            multilabel = out == "multilabel"
            r = Predictions(q.task, q.entity.pk, xb.result(keys, "object"), values,
                            probs if multilabel else None, at, at_from,
                            timing.get("cells", 0), timing)
            r.scores = None if multilabel else probs
            r.output = out
            return r
        if q.task == "forecasting":
            r = Predictions(q.task, q.entity.pk, xb.result(keys, "object"),
                            xb.result(values) if values else xb.result([]), None, at, at_from,
                            timing.get("cells", 0), timing)
            r.output = out
            r.horizons = [(shift(at, s, u), shift(at, e, u))
                          for s, e, u in self._horizon_windows(q)]
            return r
        if q.task == "binary_classification":
            if out == "class":
                values, probs = [1 if p >= 0.5 else 0 for p in values], None
            elif out == "distribution":
                dist = [{"0": 1 - p, "1": p} for p in values]
        if out != "distribution":
            dist = None
        kind = "object" if q.task == "multiclass_classification" or out == "class" else "f8"
        r = Predictions(q.task, q.entity.pk, xb.result(keys, "object"), xb.result(values, kind),
                        xb.result(probs) if probs is not None else None,
                        at, at_from, timing.get("cells", 0), timing)
        r.output = out
        r.distribution = dist
        return r

    def _target_scale(self, q, keys, as_of, timing):
        """(mean, std) that turn the model's standardised output into the
        target's units."""
        if q.column is not None:
            return self.data.col_stats.get(q.column.gid, (0.0, 1.0))
        if isinstance(q.labels, InputError):
            return 0.0, 1.0
        t0 = time.perf_counter()
        hist = [float(v) for v in q.labels.values(keys, as_of, history=True) if v is not None]
        timing["labels"] = timing.get("labels", 0.0) + time.perf_counter() - t0
        if not hist:
            return 0.0, 1.0
        mean = math.fsum(hist) / len(hist)
        std = math.sqrt(math.fsum((v - mean) ** 2 for v in hist) / len(hist))
        return mean, std if std > 0 else 1.0

    # -- labels and evaluation ---------------------------------------------

    def labels(self, query, as_of=None, params=None):
        """(keys, labels) of the population at `as_of`: the target computed
        from the database over the window after the cut-off; None where an
        entity has no label (for example AVG over an empty window).  A
        ranking's label is the list of items in the window; a forecast's a
        list of one label per horizon."""
        q = self._query(query, params)
        target = self._label_target(q)
        at, _ = self.resolve_as_of(q, as_of)
        target.check_future(at)
        keys = self._keys(q, self.population(q, at))
        if target.horizons > 1:
            # A forecast: per entity, the label of each horizon's window.
            per = [target.values(keys, at, horizon=h) for h in range(target.horizons)]
            return self.xb.result(keys, "object"), [list(v) for v in zip(*per)]
        values = target.values(keys, at)
        return self.xb.result(keys, "object"), self.xb.result(values, "object")

    def _check_no_leak(self, q, as_of):
        cutoffs = self.head_meta.get("train_as_of") if self.head_meta else None
        if not cutoffs:
            return
        target = self._label_target(q)
        for t in cutoffs:
            if t >= as_of:
                raise InputError("the head was trained at the cut-off %s, not before the "
                                 "evaluation cut-off %s: that would leak the future"
                                 % (format_time(t), format_time(as_of)))
        for t in cutoffs:
            for a in target.aggs:
                end = shift(t, a.end, a.unit)
                if end > as_of:
                    raise InputError(
                        "the head's training labels at %s reach to %s, past the evaluation "
                        "cut-off %s: that would leak the future" % (
                            format_time(t), format_time(end), format_time(as_of)))

    def evaluate(self, query, as_of=None, params=None):
        """Predictions and labels at `as_of`, and the task's metrics for the
        model and both baselines (see `Evaluation`).  Scores are always the
        task's own outputs (probabilities, values, classes), whatever RETURN
        asks for."""
        q = self._query(query, params)
        self._check_supported(q)
        target = self._label_target(q)
        at, _ = self.resolve_as_of(q, as_of)
        target.check_future(at)
        if self.head is not None:
            self._check_no_leak(q, at)
        t0 = time.perf_counter()
        keys = self._keys(q, self.population(q, at))
        seconds = {}
        values = self._predict_values(q, self.population(q, at), keys, at, seconds)[0]
        if q.task == "multilabel_ranking":
            return self._evaluate_ranking(q, target, keys, values, at, seconds, t0)
        if q.task == "forecasting":
            return self._evaluate_forecast(q, target, keys, values, at, seconds, t0)
        t1 = time.perf_counter()
        labels = target.values(keys, at)
        history = target.values(keys, at, history=True)
        t_labels = time.perf_counter() - t1
        keep = [i for i, v in enumerate(labels) if v is not None]
        if not keep:
            raise InputError("no entity has a label at the cut-off %s (the target has no "
                             "value in any window)" % format_time(at))
        y = [labels[i] for i in keep]
        p = [values[i] for i in keep]
        h = [history[i] for i in keep]
        task = q.task
        if task == "binary_classification":
            rate = sum(y) / len(y)
            const = [rate] * len(y)
            hist = [float(v) if v is not None else rate for v in h]
        elif task == "regression":
            y = [float(v) for v in y]
            mean = math.fsum(y) / len(y)
            const = [mean] * len(y)
            hist = [float(v) if v is not None else mean for v in h]
            p = [float(v) for v in p]
        else:
            y = [str(v) for v in y]
            counts = {}
            for v in y:
                counts[v] = counts.get(v, 0) + 1
            major = min(counts, key=lambda c: (-counts[c], c))
            const = [major] * len(y)
            hist = [str(v) if v is not None else major for v in h]
        table = {}
        for who, guess in (("model", p), ("constant", const), ("history", hist)):
            for name, v in metrics.compute(task, y, guess).items():
                table.setdefault(name, {})[who] = v
        seconds["labels"] = seconds.get("labels", 0.0) + t_labels
        seconds["total"] = time.perf_counter() - t0
        xb = self.xb
        return Evaluation(task, q.entity.pk, xb.result([keys[i] for i in keep], "object"),
                          xb.result(y, "object"), xb.result(p, "object"), table,
                          len(keys) - len(keep), at, seconds)

    def _evaluate_ranking(self, q, target, keys, ranked, at, seconds, t0):
        """Ranking metrics at k over the entities with at least one item in
        the window.  Baselines: constant = the k items most frequent among
        those labels; history = the entity's own items of the window before
        the cut-off (most frequent first), then the frequent ones."""
        t1 = time.perf_counter()
        labels = target.values(keys, at)
        history = target.values(keys, at, history=True)
        seconds["labels"] = seconds.get("labels", 0.0) + time.perf_counter() - t1
        keep = [i for i, v in enumerate(labels) if v]
        if not keep:
            raise InputError("no entity has an item in the window after the cut-off %s"
                             % format_time(at))
        k = self._top_k(q, max(len(r) for r in ranked) or 1)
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

    def _evaluate_forecast(self, q, target, keys, values, at, seconds, t0):
        """Each horizon labelled over its own window and scored with the
        base task's metrics ("mae@h1", ...), over the entities labelled at
        every horizon; baselines as for a single window (the history is the
        window before the cut-off, the same for every horizon)."""
        n = target.horizons
        t1 = time.perf_counter()
        labels = [target.values(keys, at, horizon=h) for h in range(n)]
        history = target.values(keys, at, history=True)
        seconds["labels"] = seconds.get("labels", 0.0) + time.perf_counter() - t1
        keep = [i for i in range(len(keys)) if all(lab[i] is not None for lab in labels)]
        if not keep:
            raise InputError("no entity has a label at every horizon after the cut-off %s"
                             % format_time(at))
        task = q.base_task
        table = {}
        for h in range(n):
            y = [float(labels[h][i]) for i in keep]
            p = [float(values[i][h]) for i in keep]
            mean = math.fsum(y) / len(y)
            const = [mean] * len(y)
            hist = [float(history[i]) if history[i] is not None else mean for i in keep]
            for who, guess in (("model", p), ("constant", const), ("history", hist)):
                for name, v in metrics.compute(task, y, guess).items():
                    table.setdefault("%s@h%d" % (name, h + 1), {})[who] = v
        seconds["total"] = time.perf_counter() - t0
        return Evaluation(q.task, q.entity.pk, [keys[i] for i in keep],
                          [[labels[h][i] for h in range(n)] for i in keep],
                          [list(values[i]) for i in keep], table, len(keys) - len(keep), at,
                          seconds)

    # -- fitting -----------------------------------------------------------

    def fit_head(self, query, train_as_of, out, params=None):
        """Fits a head on target features and labels at each training
        cut-off, writes it to `out` (plus `out`.json with the host's notes),
        loads it back through the library to check it, and uses it for this
        predictor's later predictions."""
        t_start = time.perf_counter()
        q = self._query(query, params)
        self._check_supported(q, fitting=True)
        np = need_numpy()
        target = self._label_target(q)
        if isinstance(train_as_of, (str, int, float)):
            train_as_of = [train_as_of]
        cutoffs = [parse_time(str(t)) if not isinstance(t, (int, float)) else
                   parse_time(repr(float(t))) for t in train_as_of]
        if not cutoffs:
            raise InputError("fitting a head needs at least one training cut-off")
        X, y = [], []
        timing = {}
        for at in cutoffs:
            target.check_future(at)
            population = self.population(q, at)
            keys = self._keys(q, population)
            t0 = time.perf_counter()
            labels = target.values(keys, at)
            timing["labels"] = timing.get("labels", 0.0) + time.perf_counter() - t0
            keep = [i for i, v in enumerate(labels) if v is not None]
            if not keep:
                continue
            feats = self._run(q, [population[i] for i in keep], at, "features", timing)
            X.extend(feats)
            y.extend(labels[i] for i in keep)
        if not y:
            raise InputError("no entity has a label at the training cut-offs")
        classes = None
        if q.task == "multiclass_classification":
            classes = sorted({str(v) for v in y})
            index = {c: i for i, c in enumerate(classes)}
            y = [index[str(v)] for v in y]
        t0 = time.perf_counter()
        X = np.asarray(X, np.float64)
        W, b = fit_coefficients(q.task, X, y, classes)
        timing["fitting"] = time.perf_counter() - t0
        path = os.fspath(out)
        write_head(path, HEAD_TASK[q.task], W, b)
        host = X.astype(np.float32).astype(np.float64) @ W.astype(np.float32).T + \
            b.astype(np.float32)
        try:
            head = FineTuneHead.load(path)
        except VaduzError as e:
            raise InputError("the written head %s does not load: %s" % (path, e)) from None
        with head:
            lib = np.asarray(head.predict(X.astype(np.float32)), np.float64)
        if not np.allclose(lib, host, rtol=1e-4, atol=1e-4 * (1 + np.abs(host).max())):
            raise InputError("the head read back from %s does not reproduce the fit" % path)
        meta = {"query": q.text, "task": q.task, "target": q.plan["target"],
                "train_as_of": cutoffs, "rows": len(y), "classes": classes,
                "checkpoint": os.path.basename(self.checkpoint)}
        write_meta(path, meta)
        if q.task == "binary_classification":
            guess = [arrays.sigmoid(v) for v in lib[:, 0]]
        elif q.task == "regression":
            guess = list(lib[:, 0])
        else:
            guess = [classes[i] for i in lib.argmax(axis=1)]
            y = [classes[i] for i in y]
        train = metrics.compute(q.task, y, guess)
        self.set_head(path)
        timing["total"] = time.perf_counter() - t_start
        return FitResult(path, meta, len(y), train, timing)


DEFAULT_TOP_K = 10  # a ranking without RANK TOP lists this many candidates


def _num(x):
    return ("%d" % x) if x == int(x) else ("%g" % x)


def _flat(rows, xb):
    if xb.np is not None:
        return xb.np.asarray(rows, dtype=xb.np.float32)
    import array

    out = array.array("f")
    for r in rows:
        out.extend(r)
    return out


def _order(v):
    return (0, v, "") if isinstance(v, (int, float)) else (1, 0, str(v))


def _argmax(scores, classes):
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
