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

from ..data.encode import pack_batch
from ..errors import InputError
from ..native.graph import Graph, Policy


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
        src, dst = d.edge_src, d.edge_dst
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
                for v in part:
                    nodes, r = private.context(v, self._assemble_own(v, job, policy, private))
                    contexts.append(nodes)
                    rows_of.append(r)
                store = private.cells
            t1 = time.perf_counter()
            batch, used = pack_batch(job.data, job.embeddings, job.cell, part, contexts, job.xb,
                                     store, rows_of)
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

    def _assemble_own(self, v, job, policy, private):
        """A context in which the rows an assumption added for `v` may be
        walked to, and those added for other entities may not; the rows it
        removed for `v` are out of reach (they keep no edge in the graph
        `v` is assembled on) and the cell budget is spent on the others."""
        own = private.own_added(v)
        gone = private.own_removed(v)
        graph = self._graph_without(gone, job.xb) if gone else self.graph
        for a in own:
            self.mask[a] = 1
        try:
            return graph.assemble(v, job.as_of, policy, mask=self.mask, pool=job.pool)[0]
        finally:
            for a in own:
                self.mask[a] = 0
            if graph is not self.graph:
                graph.close()

    def _graph_without(self, nodes, xb):
        """The job's graph with every edge of `nodes` left out.  Only the
        entities an assumption took rows from need one, each its own; the
        library copies the arrays, so the graph lives for one assembly."""
        times, cells, tables, src, dst = self._arrays
        drop = sorted({i for v in nodes for i in self._touching.get(int(v), ())})
        if xb.np is not None:
            src, dst = xb.np.delete(src, drop), xb.np.delete(dst, drop)
        else:
            skip = set(drop)
            src = xb.i64([x for i, x in enumerate(src) if i not in skip])
            dst = xb.i64([x for i, x in enumerate(dst) if i not in skip])
        return Graph(times, cells, tables, None, src, dst)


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
        # A partition running longer than this without any partition
        # finishing means a worker that is stopped, swapping or lost.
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
        self._quiet_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def worker_pids(self):
        return sorted(self.client.run(os.getpid).values())

    def score(self, job, population, timing, progress=None):
        """Outputs for every entity of `population`, in its order."""
        n = len(population)
        workers = max(len(self.client.scheduler_info()["workers"]), 1)
        size = self.partition or max(job.options.batch_size,
                                     -(-n // (4 * workers)))  # a few partitions per worker
        chunks = [population[i:i + size] for i in range(0, n, size)]
        # Once per worker, not per task: the graph and cell arrays go out in
        # one broadcast and every task names them.  The driver's own arrays
        # are the ones sent (no copy is made for the cluster).
        slim = for_workers(job)
        try:
            shared = self.client.scatter(slim, broadcast=True, timeout=self.stall_timeout)
        except Exception as e:  # a worker that does not take the job in time
            raise InputError("cannot send the job to every Dask worker within %g s: %s"
                             % (self.stall_timeout, _reason(e))) from None
        timing["sent_per_worker"] = timing.get("sent_per_worker", 0) + pickled_size(slim)
        del slim
        futures = [self.client.submit(_worker_score, shared, c, pure=False) for c in chunks]
        results = [None] * len(futures)
        index = {f.key: i for i, f in enumerate(futures)}
        done = 0
        if progress:
            progress(0, n)
        pending = set(futures)
        try:
            while pending:
                try:
                    finished, pending = self.distributed.wait(
                        pending, timeout=self.stall_timeout, return_when="FIRST_COMPLETED")
                except self.distributed.TimeoutError:
                    finished = ()
                if not finished:
                    raise InputError(
                        "no Dask partition finished for %g s (%d of %d left): a worker is "
                        "stopped, swapping or unreachable; the run is abandoned" % (
                            self.stall_timeout, len(pending), len(futures)))
                for f in finished:
                    i = index[f.key]
                    results[i] = _result(f)
                    done += len(chunks[i])
                    if progress:
                        progress(done, n)
        finally:
            if pending:
                try:
                    self.client.cancel(list(pending))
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


def _result(f):
    """A partition's result; a worker's failure as one line (InputError
    raised on a worker comes through as it is)."""
    try:
        return f.result()
    except InputError:
        raise
    except Exception as e:  # CancelledError, KilledWorker, a lost connection
        raise InputError("a Dask partition failed: %s" % _reason(e)) from None
