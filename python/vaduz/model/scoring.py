"""Scoring partitions of entities: contexts, cells and the forward pass.

The same function runs in this process or on the workers of a Dask cluster
(Debian python3-distributed).  A `Job` carries everything a partition needs
(the graph arrays, embeddings, target cell, sampling policy, cut-off and
checkpoint path); it is shipped to each worker once, and each worker loads
the checkpoint and builds the graph once per job.  Since a sequence's
outputs do not depend on the rest of its batch, any partitioning gives the
same outputs, bit for bit.
"""

import os
import time
import uuid
from concurrent.futures import CancelledError

from ..data.encode import pack_batch
from ..data.rows import graph_edges
from ..errors import InputError
from ..native import lib as _lib
from ..native.graph import Graph, Policy


# Graphs of single entities built at once (see Scorer._own_graphs).
_BUILDERS = 4


def recent_edges(d, times, as_of, days, xb):
    """The edges (src, dst) of `d` a graph at `as_of` keeps under a horizon
    of `days` (None or 0: all of them), as the library's edge arrays.  A
    row older than the horizon loses the links to its parents, so contexts
    hold the entity's recent past instead of a uniform draw over all of it.
    `times` must already have rows without a time anchored at the cut-off,
    so those rows are never old; entity rows are never children, and label
    rows only parents."""
    horizon = as_of - float(days) * 86400.0 if days else None
    return graph_edges(d, xb, times, horizon)


class Job:
    """One scoring run: what every partition shares."""

    def __init__(self, data, embeddings, cell, options, as_of, checkpoint, kind, xb, pool,
                 population, ablate=frozenset(), private=None):
        self.id = uuid.uuid4().hex
        self.pool = pool              # (first node, count) of the entity table
        self.population = population  # the entities of the run
        self.ablate = ablate          # indexes of tables whose rows no context may hold
        self.private = private        # assume.Private: rows one entity's context owns
        self.data = data
        self.embeddings = embeddings
        self.cell = cell
        self.options = options
        self.as_of = as_of
        self.checkpoint = checkpoint
        self.kind = kind
        self.xb = xb


class Scorer:
    """Holds a model and the graph of the current job (one per process)."""

    def __init__(self, model=None):
        self.model = model
        self.graph = None
        self.job_id = None
        self.mask = None
        self._arrays = None  # what the graph was built from, while entities need their own
        self._touching = None

    def close(self):
        if self.graph is not None:
            self.graph.close()
        self.graph = None
        self.job_id = None  # the next use of the job builds its graph again
        self._arrays = self._touching = None

    def _prepare(self, job, timing):
        if self.job_id == job.id:
            return
        t0 = time.perf_counter()
        self.close()
        d, xb = job.data, job.xb
        times = xb.copy(d.times)
        # A target row is anchored at the cut-off: its context may only hold
        # rows known by then, whatever its own timestamp says.  Every entity
        # row that exists at the cut-off is anchored, not only those being
        # predicted, so an entity's context does not depend on which others
        # WHERE, --limit or a Dask partition put beside it.
        first, count = job.pool
        if xb.np is not None:
            pool = times[first:first + count]
            pool[~(pool > job.as_of)] = job.as_of   # NaN too: it is not later
        else:
            for v in range(first, first + count):
                if not times[v] > job.as_of:
                    times[v] = job.as_of
        # A row without a time (a product, say) is known at the cut-off and no
        # later: expanding it must admit only children up to the cut-off, not
        # every child it will ever have.
        if xb.np is not None:
            times[xb.np.isnan(times)] = job.as_of
        else:
            for v in range(len(times)):
                if times[v] != times[v]:
                    times[v] = job.as_of
        src, dst = recent_edges(d, times, job.as_of, getattr(job.options, "context_days", None),
                                xb)
        self.mask = xb.u8(d.n_nodes, 1)
        if job.ablate:
            # An ablated table's rows lose every edge and are masked out of
            # walks and the pool: no context can reach them.
            gone = [job.data.node_table[v] in job.ablate for v in range(d.n_nodes)]
            keep = [i for i in range(len(src)) if not gone[src[i]] and not gone[dst[i]]]
            src = xb.i64([src[i] for i in keep])
            dst = xb.i64([dst[i] for i in keep])
            for v, g in enumerate(gone):
                if g:
                    self.mask[v] = 0
        private = getattr(job, "private", None)
        if private is not None:
            # A row added for one entity is linked to that entity alone, so
            # no other context can come to it through a shared parent.
            owner = private.owner
            keep = [i for i in range(len(src))
                    if owner.get(int(dst[i]), int(src[i])) == int(src[i])] if owner else ()
            if owner and len(keep) < len(src):
                src = xb.i64([src[i] for i in keep])
                dst = xb.i64([dst[i] for i in keep])
            for v in private.hidden:
                self.mask[v] = 0
        removed = private.removed_by if private is not None else None
        if removed:
            # Rows an assumption removed for one entity stay in the shared
            # graph, where every other entity's context may hold them; the
            # entity itself is assembled on a graph of its own without their
            # edges (_graph_without), built from these arrays.
            self._arrays = (times, d.cells, d.node_table, src, dst)
            self._touching = _edges_touching(src, dst, removed, xb)
        # The compact arrays are widened to the library's types inside Graph,
        # once per job, and dropped as soon as the library holds its copy.
        # This is the run's high-water mark: what was freed goes back first.
        _lib.trim_heap()
        self.graph = Graph(times, d.cells, d.node_table, None, src, dst)
        del times, src, dst
        self.job_id = job.id
        timing["graph"] = timing.get("graph", 0.0) + time.perf_counter() - t0

    def run(self, job, population, timing, batch_size, progress=None):
        """The job's outputs for every node of `population`, scored in batches
        of `batch_size` in this process; `progress(done, total)` after each.
        The job's graph is dropped at the end."""
        out = []
        cells = 0
        total = len(population)
        if progress:
            progress(0, total)
        step = max(batch_size, 1)
        try:
            for lo in range(0, total, step):
                chunk = population[lo:lo + step]
                o, c = self.score(job, chunk, timing)
                out.extend(o)
                cells += c
                if progress:
                    progress(lo + len(chunk), total)
        finally:
            self.close()
        timing["cells"] = timing.get("cells", 0) + cells
        return out

    def context(self, job, node):
        """(nodes, focus flags) of one entity's context."""
        self._prepare(job, {})
        policy = self._policy(job)
        nodes, flags = self.graph.assemble(node, job.as_of, policy, mask=self.mask,
                                           pool=job.pool)
        return [int(v) for v in nodes], [int(f) for f in flags]

    def _policy(self, job):
        o = job.options
        return Policy(max_context_cells=o.context_cells, max_seed_cells=o.context_cells,
                      max_children=o.max_children, num_walks=o.walks,
                      walk_length=o.walk_length, seed=o.seed)

    def batches(self, job, chunk, timing):
        """(entities, batch, cells in use, contexts) for each run of
        `job.options.batch_size` entities of `chunk`: the batches a forward
        pass reads, assembled and packed as for scoring (the trainer takes
        its inputs from here, so training contexts are prediction
        contexts)."""
        self._prepare(job, timing)
        o = job.options
        policy = self._policy(job)
        for lo in range(0, len(chunk), o.batch_size):
            part = chunk[lo:lo + o.batch_size]
            t0 = time.perf_counter()
            private = getattr(job, "private", None)
            if private is None:
                contexts = [self.graph.assemble(v, job.as_of, policy, mask=self.mask,
                                                pool=job.pool)[0] for v in part]
                store = rows_of = None
            else:
                contexts, rows_of = [], []
                own = self._own_graphs(part, private, job.xb)
                for v in part:
                    graph = next(own) if private.own_removed(v) else self.graph
                    nodes, r = private.context(
                        v, self._assemble_own(v, job, policy, private, graph))
                    contexts.append(nodes)
                    rows_of.append(r)
                store = private.cells
            t1 = time.perf_counter()
            batch, used = pack_batch(job.data, job.embeddings, job.cell, part, contexts, job.xb,
                                     job.as_of, store, rows_of)
            t2 = time.perf_counter()
            timing["assembly"] = timing.get("assembly", 0.0) + t1 - t0
            timing["encoding"] = timing.get("encoding", 0.0) + t2 - t1
            yield part, batch, used, contexts

    def score(self, job, chunk, timing):
        """Outputs of the entities `chunk` (node numbers), in order, and the
        cells they used."""
        o = job.options
        out, cells = [], 0
        for part, batch, used, _ in self.batches(job, chunk, timing):
            t2 = time.perf_counter()
            if job.kind == "raw":
                out.extend(float(x) for x in self.model.forward(batch, threads=o.threads))
            elif job.kind == "text":
                _, text = self.model.forward_ex(batch, threads=o.threads)
                out.extend(rows(text))
            else:
                out.extend(rows(self.model.encode_targets(batch, threads=o.threads)))
            t3 = time.perf_counter()
            timing["forward"] = timing.get("forward", 0.0) + t3 - t2
            cells += used
        return out, cells

    def _assemble_own(self, v, job, policy, private, graph):
        """A context in which the rows an assumption added for `v` may be
        walked to, and those added for other entities may not; on a graph
        of its own (`_own_graphs`, closed here), the rows it removed for
        `v` are out of reach and the cell budget goes to the others."""
        own = private.own_added(v)
        for a in own:
            self.mask[a] = 1
        try:
            return graph.assemble(v, job.as_of, policy, mask=self.mask, pool=job.pool)[0]
        finally:
            for a in own:
                self.mask[a] = 0
            if graph is not self.graph:
                graph.close()

    def _own_graphs(self, part, private, xb):
        """In the order of `part`, for each entity an assumption took rows
        from, the job's graph without the edges of those rows.  Building a
        graph costs about as much as a few forward passes, so a few are
        built at once on threads (the library lets go of the interpreter
        while it builds), and no more are held than are being built."""
        need = [private.own_removed(v) for v in part if private.own_removed(v)]
        if not need:
            return
        from concurrent.futures import ThreadPoolExecutor

        ahead = min(len(need), _BUILDERS)
        with ThreadPoolExecutor(ahead) as builders:
            queue = [builders.submit(self._graph_without, gone, xb) for gone in need[:ahead]]
            for k in range(len(need)):
                graph = queue.pop(0).result()
                if k + ahead < len(need):
                    queue.append(builders.submit(self._graph_without, need[k + ahead], xb))
                yield graph

    def _graph_without(self, nodes, xb):
        """The job's graph with every edge of `nodes` left out (the library
        copies the arrays; the caller closes it)."""
        times, cells, tables, src, dst = self._arrays
        drop = sorted({i for v in nodes for i in self._touching.get(int(v), ())})
        if xb.np is not None:
            src, dst = xb.np.delete(src, drop), xb.np.delete(dst, drop)
        else:
            src, dst = _without(src, drop), _without(dst, drop)
        return Graph(times, cells, tables, None, src, dst)


def _without(a, drop):
    """`a` (an array.array) without the entries at the sorted indexes
    `drop`: the runs between them copied slice by slice."""
    out = a[:0]
    lo = 0
    for i in drop:
        out.extend(a[lo:i])
        lo = i + 1
    out.extend(a[lo:])
    return out


def _edges_touching(src, dst, removed, xb):
    """{node: indexes of the edges that start or end at it} for every node
    some entity's assumption removed."""
    nodes = {int(v) for vs in removed.values() for v in vs}
    out = {}
    if xb.np is not None:
        np = xb.np
        pick = np.fromiter(sorted(nodes), np.int64, len(nodes))
        for ends in (src, dst):
            hit = np.flatnonzero(np.isin(ends, pick))
            for i, v in zip(hit.tolist(), np.asarray(ends)[hit].tolist()):
                out.setdefault(v, []).append(i)
        return out
    for i, (a, b) in enumerate(zip(src, dst)):
        for v in (int(a), int(b)):
            if v in nodes:
                out.setdefault(v, []).append(i)
    return out


def rows(a):
    """Rows of a 2-D result (numpy array or list of arrays) as lists."""
    if hasattr(a, "tolist"):
        return a.tolist()
    return [list(r) for r in a]


# --------------------------------------------------------------------------
# Dask
# --------------------------------------------------------------------------

# Per worker process: the scorer of the job it last ran (its model stays
# loaded across jobs with the same checkpoint).
_WORKER = {}


def set_precision(model, mode, checkpoint):
    """Puts `model` into the products' precision `mode`; a mode the
    checkpoint's weight kind cannot take is the user's error."""
    if mode in (None, "exact"):
        return
    from ..native.lib import VaduzError

    try:
        model.set_precision(mode)
    except VaduzError as e:
        raise InputError("--precision %s: checkpoint %s: %s" % (mode, checkpoint, e)) from None


def _worker_score(job, chunk):
    s = _WORKER.get("scorer")
    precision = getattr(job.options, "precision", "exact")
    if s is None or _WORKER.get("checkpoint") != (job.checkpoint, precision):
        from ..native.lib import VaduzError
        from ..native.model import Model

        if s is not None:
            _WORKER.clear()
            s.close()
            s.model.close()
        try:
            model = Model(job.checkpoint)
        except VaduzError as e:
            raise InputError("a Dask worker cannot load the checkpoint %s: %s"
                             % (job.checkpoint, e)) from None
        set_precision(model, precision, job.checkpoint)
        s = Scorer(model)
        _WORKER["scorer"], _WORKER["checkpoint"] = s, (job.checkpoint, precision)
    timing = {}
    out, cells = s.score(job, chunk, timing)
    return out, cells, timing, os.getpid()


def for_workers(job):
    """The job as a worker needs it: the arrays of the graph and the cells,
    without the keys, texts and notes that only the driver reads."""
    import copy

    out = copy.copy(job)
    d = copy.copy(job.data)
    d.pk_values, d.vocab, d._node_of, d.src, d.notes = None, None, {}, None, []
    out.data = d
    return out


def pickled_size(obj):
    """Bytes of `obj` as Dask sends it (cloudpickle, protocol 5): arrays
    are counted in place, never copied to measure them."""
    try:
        import cloudpickle as pickle
    except ImportError:
        import pickle

    buffers = []
    head = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    return len(head) + sum(b.raw().nbytes for b in buffers)


class DaskCluster:
    """Scoring spread over a Dask cluster: a local one of `workers` worker
    processes bound to 127.0.0.1, or an existing one at `scheduler`."""

    def __init__(self, workers=None, scheduler=None, timeout=10.0, partition=None,
                 stall_timeout=600.0):
        try:
            import distributed
        except ImportError:
            raise InputError("--workers and --scheduler need Dask: install the Debian package "
                             "python3-distributed") from None
        self.distributed = distributed
        self.cluster = None
        self.client = None
        self.partition = partition
        # No partition finishing for this long means a worker that is
        # stopped, swapping or lost: what it runs is started again elsewhere.
        self.stall_timeout = stall_timeout
        if scheduler:
            try:
                self.client = distributed.Client(scheduler, timeout=timeout)
            except (OSError, TimeoutError, ValueError) as e:
                raise InputError("the Dask scheduler at %s does not answer within %g s: %s"
                                 % (scheduler, timeout, e)) from None
        else:
            _check_open_files(workers or 1)
            try:
                self.cluster = distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address=None, silence_logs=50)
                self.client = distributed.Client(self.cluster)
            except Exception as e:  # e.g. too many open files under ulimit -n
                self._quiet_close()
                raise InputError("cannot start a local Dask cluster of %s workers: %s" % (
                    workers, _reason(e))) from None

    def _quiet_close(self):
        for part in (self.client, self.cluster):
            if part is not None:
                try:
                    part.close()
                except Exception:
                    pass
        self.client = self.cluster = None

    def close(self):
        if self.cluster is not None and self.client is not None:
            # A worker that its nanny is still restarting (one killed in the
            # run) fails with a traceback of Dask's own when the cluster
            # closes under it: give it a moment to come back first.
            try:
                self.client.wait_for_workers(len(self.cluster.workers), timeout=5)
            except Exception:
                pass
        self._quiet_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def worker_pids(self):
        return sorted(self.client.run(os.getpid).values())

    def score(self, job, population, timing, progress=None):
        """Outputs for every entity of `population`, in its order.

        Partitions are deterministic, so a partition may run twice and
        whichever run finishes first gives its result.  One that a worker
        loses (the worker died, or the job's arrays went with it) runs
        again on the workers left; when no partition finishes for
        `stall_timeout` seconds, each one still running is started again
        on a worker other than its own, so that a stopped worker's share is
        done by the others.  Each partition gets that second run once: a
        partition that fails or stalls again ends the run with one line."""
        n = len(population)
        workers = max(len(self.client.scheduler_info()["workers"]), 1)
        size = self.partition or max(job.options.batch_size,
                                     -(-n // (4 * workers)))  # a few partitions per worker
        chunks = [population[i:i + size] for i in range(0, n, size)]
        # Once per worker, not per task: the graph and cell arrays go out in
        # one broadcast and every task names them.  The driver's own arrays
        # are the ones sent (no copy is made for the cluster).
        slim = for_workers(job)
        shared = self._send(slim)
        timing["sent_per_worker"] = timing.get("sent_per_worker", 0) + pickled_size(slim)
        runs = {}                      # future key: (future, partition)
        again = [False] * len(chunks)  # the partition had its second run
        results = [None] * len(chunks)

        def start(i, data, where=None):
            f = self.client.submit(_worker_score, data, chunks[i], pure=False, workers=where,
                                   allow_other_workers=where is not None)
            runs[f.key] = (f, i)

        def failed(i, e):
            if any(j == i for _, j in runs.values()):
                return  # its other run goes on
            # A partition whose workers died several times over (Dask's
            # KilledWorker) may be what kills them: it does not run again.
            if again[i] or type(e).__name__ == "KilledWorker":
                raise InputError("a Dask partition failed: %s" % _reason(e))
            nonlocal shared
            if shared.status != "finished":  # the job's arrays were lost
                shared = self._send(slim)
            again[i] = True
            start(i, shared)

        for i in range(len(chunks)):
            start(i, shared)
        done = 0
        if progress:
            progress(0, n)
        last = time.monotonic()     # when a run last ended, or a stall was handled
        try:
            while done < n:
                live = [f for f, _ in runs.values()]
                waited = time.monotonic() - last
                try:
                    self.distributed.wait(live, timeout=max(self.stall_timeout - waited, 0.01),
                                          return_when="FIRST_COMPLETED")
                except (self.distributed.TimeoutError, CancelledError):
                    pass  # a cancelled run is among the ended ones below
                ended = [f for f in live if f.status in ("finished", "error", "cancelled")]
                if not ended:
                    if time.monotonic() - last < self.stall_timeout:
                        # wait() can give up at once: a run cancelled when its
                        # worker died is pending again by the time its status
                        # is read.  That is Dask running it again, not a stall.
                        time.sleep(0.05)
                        continue
                    self._restart_stalled(slim, runs, again, results, start)
                    last = time.monotonic()
                    continue
                last = time.monotonic()
                for f in ended:
                    _, i = runs.pop(f.key)
                    if results[i] is not None:
                        continue
                    try:
                        results[i] = self._result(f)
                    except InputError:
                        raise
                    except Exception as e:
                        failed(i, e)
                        continue
                    done += len(chunks[i])
                    if progress:
                        progress(done, n)
        finally:
            if runs:
                try:
                    self.client.cancel([f for f, _ in runs.values()])
                except Exception:
                    pass
        out, cells = [], 0
        for o, c, t, _ in results:
            out.extend(o)
            cells += c
            for k, v in t.items():
                timing[k] = timing.get(k, 0.0) + v
        timing["cells"] = timing.get("cells", 0) + cells
        return out

    def _send(self, slim, workers=None):
        """The job scattered to every worker (or to `workers`)."""
        try:
            return self.client.scatter(slim, workers=workers, broadcast=True,
                                       timeout=self.stall_timeout)
        except Exception as e:  # a worker that does not take the job in time
            raise InputError("cannot send the job to every Dask worker within %g s: %s"
                             % (self.stall_timeout, _reason(e))) from None

    def _result(self, f):
        """A run's result: the error a worker raised (an InputError comes
        through as it is), or its output fetched within the stall timeout."""
        if f.status == "cancelled":
            raise CancelledError(f.key)
        if f.status == "error":
            raise f.exception()
        return f.result(timeout=self.stall_timeout)

    def _restart_stalled(self, slim, runs, again, results, start):
        """No partition finished within the stall timeout: each one running
        on a worker starts again on the workers that run none of them.
        Raises when there is nothing to move or nowhere to move it."""
        on = {key: w for w, keys in self.client.processing().items() for key in keys}
        stuck = {}
        for key, (_, i) in runs.items():
            if results[i] is None and key in on:
                stuck.setdefault(i, set()).add(on[key])
        busy = set().union(*stuck.values())
        others = sorted(set(self.client.scheduler_info()["workers"]) - busy)
        move = [i for i in sorted(stuck) if not again[i]]
        if not move or not others:
            left = sum(r is None for r in results)
            raise InputError(
                "no Dask partition finished for %g s (%d of %d left): a worker is "
                "stopped, swapping or unreachable; the run is abandoned" % (
                    self.stall_timeout, left, len(results)))
        # The copies read the job from the workers they run on, never from
        # a worker that does not answer.
        data = self._send(slim, others)
        for i in move:
            again[i] = True
            start(i, data, others)


def _check_open_files(workers):
    """A local cluster needs a few dozen descriptors per process (sockets,
    pipes, the library): under a lower limit Dask fails deep inside with
    tracebacks of its own, so the limit is checked first."""
    import resource

    need = 32 + 16 * workers
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < need:
        raise InputError("a local Dask cluster of %d workers needs at least %d open files, and "
                         "the limit is %d (ulimit -n): raise it, or score without --workers"
                         % (workers, need, soft))


def _reason(e):
    text = str(e).strip().splitlines()
    return "%s: %s" % (type(e).__name__, text[0]) if text else type(e).__name__
