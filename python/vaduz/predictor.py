"""The prediction pipeline as one object: a database, a model and optionally a
fine-tune head, asked for predictions, labels, evaluations and head fits.

    >>> p = Predictor("shop.sqlite")                       # doctest: +SKIP
    >>> r = p.predict("PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 "
    ...               "FROM customers", as_of="2024-06-30")  # doctest: +SKIP
    >>> r.keys[:3], r.values[:3]                           # doctest: +SKIP

The predictor holds the parts and asks them: the source and its rows
(vaduz.sources, vaduz.data), the analysed query (vaduz.tasks.query), the
query's task kind for everything that differs per kind (vaduz.tasks.binary,
regression, multiclass, ranking, forecast), the scorer that runs the model
(vaduz.model.scoring) and the head fit (vaduz.model.fit).  What a
prediction means per task is told in vaduz.results.
"""

import functools
import os
import threading
import time

from . import metrics
from .data import assume
from .data.history import LabelHistory
from .data.label_rows import Record, with_label_rows
from .data.encode import Embeddings
from .data.rows import load_rows
from .errors import InputError
from .model.blend import TASKS as BLENDED, Mix
from .model.fit import check_no_leak, fit_head, read_meta
from .model.scoring import Job, Scorer, set_precision
from .native import arrays, checkpoint as ckpt_mod
from .native.head import FineTuneHead
from .native.lib import VaduzError
from .native.model import Model
from .results import Evaluation, FitResult, Options, Predictions

__all__ = ["Predictor", "Options", "Predictions", "Evaluation", "FitResult"]
from .sources import open_source, reachable, read_schema, schema_json
from .tasks import ranking
from .tasks.base import Scope
from .tasks.query import Query, analyse, cache_key, keys_of, population, resolve_as_of


# Task kinds whose target has one window of its own, so that earlier windows
# of the same target are known at the cut-off.
_HISTORY_TASKS = ("binary_classification", "regression", "multiclass_classification")


def _locked(method):
    """One call at a time: the scorer's graph, the query cache and the
    database connection are the predictor's own state, not safe to share
    between threads running at once."""
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        with self._lock:
            return method(self, *args, **kwargs)
    return call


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
    (a `vaduz.model.scoring.DaskCluster`) spreads the scoring over Dask
    workers, with the same results bit for bit."""

    def __init__(self, db, checkpoint=None, head=None, options=None, time_columns=(),
                 drop_columns=(), keys=(), progress=None, log=None, cluster=None, links=(),
                 no_time_columns=(), schema=None, infer=True):
        self._lock = threading.RLock()
        self.options = options or Options()
        # Without options of the caller's, a head's sampling options are taken.
        self._own_options = options is None
        self.progress = progress
        self.log = log or (lambda line: None)
        self.xb = arrays.default()
        self.cluster = cluster
        self._scorer = None
        self.src = open_source(db)
        self.db_name = self.src.name
        self._queries = {}
        self._label_rows = None   # (key, LabelRows) of the latest cut-off
        self.model = None
        self.head = None
        self.blend = None       # the head's mix with the gradient-boosted trees, if any
        self.head_meta = None
        try:
            t0 = time.perf_counter()
            # The schema, the rows and every label query of this predictor
            # read one state of the database: a writer committing meanwhile
            # can neither tear the graph nor move labels under it.
            if hasattr(self.src, "snapshot"):
                self.src.snapshot()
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
            set_precision(self.model, self.options.precision, self.checkpoint)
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

    @_locked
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

    @_locked
    def set_head(self, path):
        """Uses the head file at `path` (None: the model's own decoders)."""
        if self.head is not None:
            self.head.close()
        self.head, self.head_meta, self.blend = None, None, None
        if path is None:
            return
        meta = read_meta(path) or {}
        # A head trained with the gradient-boosted baseline mixes its trees in.
        mix = Mix(meta["blend"], path) if meta.get("blend") is not None else None
        try:
            self.head = FineTuneHead.load(os.fspath(path))
        except VaduzError as e:
            raise InputError("head %s does not load: %s" % (path, e)) from None
        self.head_meta = meta
        self.blend = mix
        self.head_path = os.fspath(path)
        sampling = meta.get("sampling")
        if isinstance(sampling, dict) and sampling != self.options.sampling():
            if self._own_options:
                self.options = self.options.with_sampling(sampling)
            else:
                differ = ", ".join("%s %s (head: %s)" % (k, getattr(self.options, k), v)
                                   for k, v in sorted(sampling.items())
                                   if getattr(self.options, k, v) != v)
                if differ:
                    self.log("warning: the head was fitted on other contexts than these "
                             "options sample: " + differ)

    # -- queries -----------------------------------------------------------

    @_locked
    def analyze(self, query):
        """The library's analysis of `query` against this database's schema."""
        return self._query(query).analysis

    @_locked
    def query(self, text, params=None):
        """The analysed query (bind `params`: a dict of parameter values);
        every method takes this object or the query text."""
        return self._query(text, params)

    def _query(self, text, params=None):
        if isinstance(text, Query):
            return text
        key = cache_key(text, params)
        q = self._queries.get(key)
        if q is None:
            q = analyse(text, params, self.tables, self.schema, self.data, self.src, self.xb)
            self._queries[key] = q
        return q

    @_locked
    def resolve_as_of(self, query, as_of=None, params=None):
        """(seconds, where it came from): the query's own AS OF (a date, a
        bound parameter, or NOW: the latest time in the data), else `as_of`,
        else the latest time in the data.  Both at once is an error."""
        return resolve_as_of(self._query(query, params), self.data, as_of)

    @_locked
    def population(self, query, as_of, entities=None):
        """Node numbers of the entities predicted at `as_of`: entity rows that
        exist by then (time at or before it, or no time) and satisfy the
        query's WHERE clause at the cut-off; given `entities` (keys of the
        entity table), those rows instead."""
        return population(self._query(query), self.data, as_of, self.options.limit, entities)

    def _keys(self, q, population):
        return keys_of(q, self.data, population)

    def _scope(self, q, at, timing, entities=None):
        population = self.population(q, at, entities)
        return Scope(self, q, population, self._keys(q, population), at, timing)

    # -- running the model -------------------------------------------------

    def _run(self, q, population, as_of, kind, timing, data=None, embeddings=None,
             private=None):
        """Model outputs for each entity: kind "raw" (one value each), "text"
        (decoded text, 384 each) or "features" (512 each)."""
        job = self._job(q, population, as_of, kind, timing, data, embeddings, private)
        if self.cluster is not None:
            return self.cluster.score(job, population, timing, self.progress)
        return self._scorer.run(job, population, timing, self.options.batch_size,
                                self.progress)

    def _job(self, q, population, as_of, kind, timing, data=None, embeddings=None,
             private=None):
        d = data or self.data
        emb = embeddings or q.embeddings
        base = d.offsets[q.entity.index]
        pool = (base, d.offsets[q.entity.index + 1] - base)
        rows = self.label_rows(q, as_of, d, emb, timing)
        if rows is not None:
            d, emb = rows.data, rows.embeddings
            if private is not None:
                private = private.over(d, self.xb)
        return Job(d, emb, q.cell, self.options, as_of, self.checkpoint, kind, self.xb, pool,
                   population, q.ablate, private)

    def label_rows(self, q, as_of, data=None, embeddings=None, timing=None):
        """The query's label history at the cut-off as rows of the entities'
        contexts (data.label_rows.LabelRows), or None: no history asked for,
        or a target without a bounded window of its own."""
        k = self.options.label_history
        if not k or q.column is not None or q.task not in _HISTORY_TASKS or \
                isinstance(q.labels, InputError):
            return None
        d = data or self.data
        key = (id(q), as_of, id(d), id(embeddings or q.embeddings), k, self.options.record,
               self.options.record_parents)
        hit = self._label_rows
        if hit is not None and hit[0] == key:
            return hit[1]
        t0 = time.perf_counter()
        base = d.offsets[q.entity.index]
        pool = (base, self.data.offsets[q.entity.index + 1] - base)
        history = getattr(q, "label_history", None)
        if history is None or history.depth != k:
            try:
                history = q.label_history = LabelHistory(q.labels, k)
            except InputError:  # no bounded window of its own: nothing to show
                return None
        record = None
        if self.options.record:
            parents = self.options.record_parents
            record = getattr(q, "record", None)
            if record is None or getattr(q, "record_parents", None) != parents:
                try:
                    record = Record(q.labels, self.tables, history.length, history.unit,
                                    parents)
                except InputError:  # no timed rows refer to the entity: no record to hold
                    record = False
                q.record, q.record_parents = record, parents
        rows = with_label_rows(d, self.xb, q, embeddings or q.embeddings, history, as_of, pool,
                               record or None)
        if timing is not None:
            timing["labels"] = timing.get("labels", 0.0) + time.perf_counter() - t0
        self._label_rows = (key, rows)
        return rows

    # -- predictions -------------------------------------------------------

    @_locked
    def predict(self, query, as_of=None, params=None, entities=None):
        """Predictions for every entity of the query's population at the
        cut-off `as_of` (a date text or seconds since 1970; default: the
        query's AS OF, else the latest time in the data).  With an ASSUMING
        clause, `assumed` holds the predictions in the assumed world beside
        the plain ones.  `entities` (keys of the entity table) replaces the
        query's population."""
        t_start = time.perf_counter()
        q = self._query(query, params)
        q.kind.check_supported(q, has_head=self.head is not None)
        self._check_head(q)
        changes = assume.parse(q, self.tables)
        if changes and self.blend is not None:
            raise InputError("the head blends in the gradient-boosted baseline, whose trees "
                             "cannot see an ASSUMING world; predict with a head trained "
                             "without the blend (train --no-blend)")
        at, at_from = self.resolve_as_of(q, as_of)
        timing = {}
        s = self._scope(q, at, timing, entities)
        values, probs, dist = q.kind.predict(s)
        assumed = world = None
        if changes:
            world = self.assumed_world(q, at, s.population, changes)
            emb = q.embeddings if world.data is self.data else \
                Embeddings(world.data, q.plan["target"], self.xb)
            assumed = q.kind.predict(Scope(self, q, s.population, s.keys, at, timing,
                                           world.data, emb, world.private))
        timing["total"] = time.perf_counter() - t_start
        r = q.kind.result(q, s.keys, values, probs, dist, at, at_from, timing, self.xb)
        if assumed is not None:
            a = q.kind.result(q, s.keys, *assumed, at, at_from, {}, self.xb)
            r.assumed, r.assumed_probabilities = a.values, a.probabilities
            r.assumed_scores = a.scores
            r.assumption = q.plan["assuming"]
            r.world = world
        return r

    @_locked
    def assumed_world(self, query, as_of=None, population=None, changes=None, params=None):
        """The assume.World of the query's ASSUMING clause at the cut-off:
        the rows every context of the population may hold, and a record of
        the rows added, removed and set (see vaduz.data.assume)."""
        q = self._query(query, params)
        if changes is None:
            changes = assume.parse(q, self.tables)
        if population is None:
            at, _ = self.resolve_as_of(q, as_of)
            population = self.population(q, at)
        else:
            at = as_of
        return assume.build(changes, q, self.data, self.xb, population, at)

    @_locked
    def candidates(self, query, as_of=None, params=None):
        """[(candidate, text)] a ranking target chooses from at the cut-off:
        the rows of the table its column refers to (their keys), known by
        then; for a column that refers to no table, its distinct values among
        rows known by then."""
        q = self._query(query, params)
        at = as_of if isinstance(as_of, float) else self.resolve_as_of(q, as_of)[0]
        return ranking.candidates(self, q, at)

    # -- EXPLAIN -----------------------------------------------------------

    @_locked
    def context(self, query, as_of=None, params=None, limit=5):
        """Per entity (the first `limit`): its key and the rows of its
        context as (table, key, time, why), why being "target" (the entity's
        own expansion) or "walk/pool" (rows reached by random walks or drawn
        from the population)."""
        q = self._query(query, params)
        at, _ = self.resolve_as_of(q, as_of)
        population = self.population(q, at)[:limit]
        job = self._job(q, population, at, "raw", {})
        rows = self.label_rows(q, at)
        d = job.data
        base = d.offsets[q.entity.index]
        out = []
        try:
            for v in population:
                nodes, flags = self._scorer.context(job, v)
                ctx = []
                for n, f in zip(nodes, flags):
                    if rows is not None and n >= rows.first:
                        table, key = rows.describe(n)
                        why = "label history" if f else "walk/pool"
                    else:
                        t = self.tables[int(d.node_table[n])]
                        table, key = t.name, d.pk_values[t.index][n - d.offsets[t.index]]
                        why = "target" if f else "walk/pool"
                    ctx.append((table, key, float(d.times[n]), why))
                out.append((d.pk_values[q.entity.index][v - base], ctx))
        finally:
            self._scorer.close()
        return out

    @_locked
    def ablation(self, query, as_of=None, params=None):
        """For each table linked to the entity table (directly or through
        others), the change of the predictions when contexts are built
        without any of its rows: [(table, change)], and the plain
        predictions.  The change is the mean absolute change, or for classes
        and top-k lists the share of entities whose answer changed."""
        q = self._query(query, params)
        q.kind.check_supported(q, has_head=self.head is not None)
        at, _ = self.resolve_as_of(q, as_of)
        s = self._scope(q, at, {})
        s.blend = False   # what the model reads from each table; the trees see every table
        base = q.kind.predict(s)[0]
        out = []
        for t in reachable(self.tables, q.entity):
            saved = q.ablate
            q.ablate = saved | {t.index}
            try:
                s.timing = {}
                vals = q.kind.predict(s)[0]
            finally:
                q.ablate = saved
            out.append((t.name, q.kind.change(base, vals)))
        return out, base

    # -- labels and evaluation ---------------------------------------------

    @_locked
    def labels(self, query, as_of=None, params=None):
        """(keys, labels) of the population at `as_of`: the target computed
        from the database over the window after the cut-off; None where an
        entity has no label (for example AVG over an empty window).  A
        ranking's label is the list of items in the window; a forecast's a
        list of one label per horizon."""
        q = self._query(query, params)
        target = q.label_target()
        at, _ = self.resolve_as_of(q, as_of)
        target.check_future(at)
        keys = self._keys(q, self.population(q, at))
        self._warn_windows(target, at)
        return q.kind.labels(target, keys, at, self.xb)

    @_locked
    def evaluate(self, query, as_of=None, params=None, entities=None, gbdt=False,
                 gbdt_engine="sklearn"):
        """Predictions and labels at `as_of`, and the task's metrics for the
        model and both baselines (see `Evaluation`).  Scores are always the
        task's own outputs (probabilities, values, classes), whatever RETURN
        asks for.  `entities` (keys of the entity table) replaces the query's
        population.  With `gbdt`, the gradient-boosted baseline (fitted on
        cut-offs before `as_of`, see vaduz.model.gbdt) is scored beside them
        as "gbdt", or `notes` says why it could not be."""
        q = self._query(query, params)
        q.kind.check_supported(q, has_head=self.head is not None)
        self._check_head(q)
        target = q.label_target()
        at, _ = self.resolve_as_of(q, as_of)
        target.check_future(at)
        if self.head is not None:
            check_no_leak(self.head_meta, target, at)
        t0 = time.perf_counter()
        s = self._scope(q, at, {}, entities)
        self._warn_windows(target, at)
        values = q.kind.predict(s)[0]
        e = q.kind.evaluate(s, target, values, t0)
        if self.blend is not None and q.task in BLENDED:
            e.notes.append("model: the trained model, %.0f%%, blended with its gradient-boosted "
                           "trees (%s)" % (100 * self.blend.weight,
                                           os.path.basename(self.blend.path)))
        if gbdt:
            self._score_gbdt(q, e, at, gbdt_engine)
        return e

    def _score_gbdt(self, q, e, at, engine="sklearn"):
        from .model import gbdt

        t0 = time.perf_counter()
        try:
            if q.base_task not in gbdt.TASKS or q.task == "forecasting":
                raise InputError("it predicts one value per entity, not %s" % q.task)
            model, report = gbdt.fit_for_query(self, q, at, engine=engine)
            guess = model.predict(list(e.keys), at)
        except InputError as ex:
            e.notes.append("gbdt skipped: %s" % ex)
            return
        for name, v in metrics.compute(q.task, list(e.labels), guess).items():
            e.metrics.setdefault(name, {})["gbdt"] = v
        e.gbdt = report
        e.seconds["gbdt"] = time.perf_counter() - t0

    def predict_gbdt(self, query, as_of=None, params=None, train_as_of=None, engine="sklearn"):
        """Predictions of the gradient-boosted baseline for the query's
        population at `as_of`, fitted on cut-offs before it (`train_as_of`,
        else one target window apart going back from it); the Predictions
        carry the fit's report as `gbdt`."""
        from .model import gbdt

        t_start = time.perf_counter()
        q = self._query(query, params)
        if q.base_task not in gbdt.TASKS or q.task == "forecasting" or q.plan["assuming"]:
            raise InputError("the gradient-boosted baseline predicts one value per entity "
                             "for a plain query, not %s%s" % (
                                 q.task, " with ASSUMING" if q.plan["assuming"] else ""))
        at, at_from = self.resolve_as_of(q, as_of)
        timing = {}
        s = self._scope(q, at, timing)
        model, report = gbdt.fit_for_query(self, q, at, train_as_of, engine)
        timing["gbdt fit"] = report.seconds
        probs = None
        if q.task == "multiclass_classification":
            P = model.predict_matrix(model.matrix(s.keys, at))
            values = [model.classes[i] for i in P.argmax(axis=1)]
            probs = [float(r.max()) for r in P]
        else:
            values = model.predict(s.keys, at)
        timing["total"] = time.perf_counter() - t_start
        r = q.kind.result(q, s.keys, values, probs, None, at, at_from, timing, self.xb)
        r.gbdt = report
        return r

    def _warn_windows(self, target, at):
        for _, text in target.window_warnings(at):
            self.log("warning: " + text)

    def _check_head(self, q):
        """A head serves the query it was fitted for: another query of the
        same task is a warning (another task is refused where the head is
        applied)."""
        meta = self.head_meta or {}
        fitted = meta.get("query")
        if self.head is None or not fitted or " ".join(fitted.split()) == " ".join(
                q.text.split()):
            return
        if meta.get("task") and meta["task"] != q.task:
            return  # another task: the head's own check refuses it
        said = self.__dict__.setdefault("_head_warned", set())
        if q.text not in said:
            said.add(q.text)
            self.log("warning: the head %s was fitted for another query (%s): its outputs "
                     "follow that query's target" % (self.head_path, fitted))

    # -- fitting -----------------------------------------------------------

    @_locked
    def fit_head(self, query, train_as_of, out, params=None, entities=None):
        """Fits a head on target features and labels at each training
        cut-off, writes it to `out` (plus `out`.json with the host's notes),
        loads it back through the library to check it, and uses it for this
        predictor's later predictions.  The regularisation is chosen on the
        latest fifth of the cut-offs (`FitResult.validation`).  `entities`,
        when given, maps a cut-off (seconds) to the entity keys to fit on
        there, instead of the query's population."""
        return fit_head(self, self._query(query, params), train_as_of, out, entities)

    def train(self, query, train_as_of, out_dir, params=None, entities=None, **kw):
        """Trains the backbone and a head for the query with PyTorch on the
        contexts this predictor assembles at each training cut-off (see
        vaduz.model.train: validation on the latest fifth of the cut-offs
        or `val_as_of`, the best epoch kept, `minutes` bounding the wall
        time) and writes out_dir/model.safetensors, head.safetensors and
        train.json.  Returns a TrainResult; the predictor itself keeps its
        model (open a new one with checkpoint= and head= the written
        files).  `entities` maps a cut-off (seconds) to the entity keys to
        train on there."""
        from .model import train as train_mod

        return train_mod.train(self, self._query(query, params), train_as_of, out_dir,
                               entities=entities, **kw)
