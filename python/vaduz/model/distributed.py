"""Data-parallel training over several processes (torch.distributed, gloo).

Every process holds the same model, optimizer and generators and takes the
same fixed batches in the same order; each one works on its part of every
batch (a contiguous split of the batch's sequence indices), and the
gradients are summed weighted by the parts' sequence counts, so every
process steps with the gradient of the whole batch's mean loss, as one
process would.  What differs from one process is only the order of the
float sums (the parts are padded and added separately).

- contexts: each process assembles the contexts of its share of the
  cut-offs (cut-off i goes to process i mod N) and all of them exchange the
  results, so every process ends with the same `Sequences` one process
  would have built;
- validation: each process scores its share of the validation batches and
  the outputs are gathered, so every process computes the same metric;
- files: only rank 0 writes (checkpoints, head, state, train.json) and
  decides when a time budget ends; the others follow its word each step.

A process group is either made here (`launch`: the command line's
`--nproc`, with `--nnodes`/`--node-rank` across machines) or by the caller
(any launcher that sets RANK, WORLD_SIZE, MASTER_ADDR and MASTER_PORT, or
`torch.distributed.init_process_group` before `Predictor.train`).

Failures: a process that stops (an error, a kill) closes its connections
and the others' next exchange fails at once; each exchange also has a
timeout (VADUZ_DIST_TIMEOUT seconds, default 900; the context exchange
waits longer, since processes assemble different cut-offs).  `launch`
watches its processes, ends the others when one fails and reports the
first cause in one line.
"""

import datetime
import io
import os
import signal
import sys
import time
import traceback

from ..errors import InputError

DEFAULT_TIMEOUT = 900.0
# Assembling contexts can take far longer on one process than another.
COLLECT_TIMEOUT = 6 * 3600.0
CHILD_ENV = "VADUZ_DIST_CHILD"


class PeerLost(InputError):
    """Another training process stopped, or did not answer in time: the
    consequence of a failure elsewhere, not its cause."""


def timeout_seconds():
    try:
        return max(float(os.environ.get("VADUZ_DIST_TIMEOUT", DEFAULT_TIMEOUT)), 1.0)
    except ValueError:
        raise InputError("VADUZ_DIST_TIMEOUT must be a number of seconds") from None


def _lost(e):
    msg = str(e).strip().splitlines()
    msg = msg[0] if msg else type(e).__name__
    if "imeout" in msg or "imed out" in msg:
        return PeerLost("another training process did not answer within its timeout (%s)"
                        % msg)
    return PeerLost("another training process stopped (%s)" % msg)


class Group:
    """This process's place in a data-parallel run of `world` processes;
    `local_world` of them share this machine."""

    def __init__(self, rank, world, local_world=None):
        import torch
        import torch.distributed as dist

        self.torch, self.dist = torch, dist
        self.rank, self.world = int(rank), int(world)
        self.local_world = int(local_world or world)
        self.main = self.rank == 0

    # -- splitting the work --

    def shard(self, idx):
        """This process's part of a batch's sequence indices (contiguous;
        possibly empty when the batch has fewer sequences than processes)."""
        import numpy as np

        return np.array_split(np.asarray(idx), self.world)[self.rank]

    def mine(self, n):
        """Indices of n items of work this process takes."""
        return range(self.rank, n, self.world)

    # -- exchanges --

    def _call(self, fn, *a, **kw):
        try:
            return fn(*a, **kw)
        except RuntimeError as e:
            raise _lost(e) from None

    def barrier(self, seconds):
        """Waits for every process, at most `seconds`."""
        self._call(self.dist.monitored_barrier,
                   timeout=datetime.timedelta(seconds=seconds), wait_all_ranks=True)

    def gather(self, obj):
        """[obj of rank 0, obj of rank 1, ...] on every process."""
        out = [None] * self.world
        self._call(self.dist.all_gather_object, out, obj)
        return out

    def broadcast(self, obj):
        """Rank 0's `obj` on every process."""
        box = [obj if self.main else None]
        self._call(self.dist.broadcast_object_list, box, 0)
        return box[0]

    def shared_file(self, path):
        """The bytes of rank 0's file `path` on every process, as a file
        object (the other processes may run on machines without it)."""
        data = None
        if self.main:
            with open(path, "rb") as f:
                data = f.read()
        return io.BytesIO(self.broadcast(data))

    def go(self, trainer, stop=None):
        """Before each step: True to take it, False when rank 0 has stopped
        (its time budget).  Rank 0 calls it with stop=None to go on (and
        sends its learning-rate horizon, which a time budget changes) or,
        once, with the reason it stopped."""
        torch = self.torch
        t = torch.zeros(2, dtype=torch.float64)
        if self.main:
            t[0] = 0.0 if stop else 1.0
            t[1] = float(trainer.config.total_steps or 0)
        self._call(self.dist.broadcast, t, 0)
        if not self.main:
            trainer.config.total_steps = int(t[1]) or None
        return bool(t[0])

    def reduce_gradients(self, params, loss, count, cells):
        """Sums every process's gradients weighted by its sequence count
        (the batch mean's gradient), in place; returns the batch's (mean
        loss, cells).  A parameter without a gradient on every process
        keeps none, as it would in one process."""
        torch = self.torch
        sizes = [p.numel() for p in params]
        flat = torch.zeros(sum(sizes) + len(params) + 3, dtype=torch.float32)
        at = 0
        for p, n in zip(params, sizes):
            if p.grad is not None:
                flat[at:at + n] = p.grad.reshape(-1) * float(count)
            at += n
        flat[at:at + len(params)] = torch.tensor([p.grad is not None for p in params],
                                                 dtype=torch.float32)
        tail = sum(sizes) + len(params)
        flat[tail:] = torch.tensor([float(loss) * count, float(count), float(cells)],
                                   dtype=torch.float64).float()
        # The counts ride with the gradients (one exchange a step); float32
        # holds them exactly up to 2^24.
        self._call(self.dist.all_reduce, flat)
        total = float(flat[tail + 1])
        at = 0
        for i, (p, n) in enumerate(zip(params, sizes)):
            if float(flat[sum(sizes) + i]) > 0:
                g = (flat[at:at + n] / total).reshape(p.shape)
                if p.grad is None:
                    p.grad = g.clone()
                else:
                    p.grad.copy_(g)
            else:
                p.grad = None
            at += n
        return float(flat[tail]) / total, int(round(float(flat[tail + 2])))

    # -- contexts --

    def collect(self, collect, p, q, target, cutoffs, entities, timing, notes, **kw):
        """`Sequences` of every cut-off, as `collect` would build them in one
        process: this process assembles cut-offs rank, rank+N, ..., and all
        exchange what they built."""
        mine = {}
        for i in self.mine(len(cutoffs)):
            n = []
            mine[i] = (_plain(collect(p, q, target, [cutoffs[i]], entities, timing, n, **kw)),
                       n)
        self.barrier(max(COLLECT_TIMEOUT, timeout_seconds()))
        parts = {}
        for got in self.gather(mine):
            parts.update(got)
        out = collect(p, q, target, [], entities, timing, [])   # an empty Sequences
        for i in range(len(cutoffs)):
            plain, n = parts[i]
            _merge(out, plain)
            notes.extend(n)
        out.first_index = 0
        return out


def _plain(seqs):
    """A Sequences as plain picklable values."""
    return {"text": seqs.text.table(), "cols": seqs.cols.table(), "seqs": seqs.seqs,
            "labels": list(seqs.labels), "cutoffs": list(seqs.cutoffs),
            "keys": list(seqs.keys)}


def _merge(out, plain):
    for s in plain["seqs"]:
        s = dict(s)
        s["text"] = out.text.ids(plain["text"][s["text"]])
        s["cols"] = out.cols.ids(plain["cols"][s["cols"]])
        out.seqs.append(s)
        out.cells += len(s["node_ids"])
    out.labels.extend(plain["labels"])
    out.cutoffs.extend(plain["cutoffs"])
    out.keys.extend(plain["keys"])


_GROUP = [None, None]


def current():
    """The Group of this process when it takes part in a run of more than
    one process, else None (one process: the plain path)."""
    try:
        import torch.distributed as dist
    except ImportError:
        return None
    if not (dist.is_available() and dist.is_initialized()) or dist.get_world_size() < 2:
        return None
    key = (dist.get_rank(), dist.get_world_size())
    if _GROUP[0] != key:
        place = from_env()
        _GROUP[0], _GROUP[1] = key, Group(key[0], key[1], place[2] if place else None)
    return _GROUP[1]


def init(rank, world, addr, port):
    """Joins the gloo process group at addr:port as `rank` of `world`."""
    import torch.distributed as dist

    # Another launcher may already serve the rendezvous at addr:port; the
    # environment's method joins it as that launcher intends.
    how = "tcp://%s:%d" % (addr, int(port)) if os.environ.get(CHILD_ENV) else "env://"
    try:
        dist.init_process_group("gloo", init_method=how,
                                rank=int(rank), world_size=int(world),
                                timeout=datetime.timedelta(seconds=timeout_seconds()))
    except (RuntimeError, ValueError) as e:
        raise _lost(e) from None


def finish():
    import torch.distributed as dist

    if dist.is_initialized():
        dist.destroy_process_group()


def from_env():
    """(rank, world, local_world, addr, port) when a launcher (ours or
    another) set the environment of a data-parallel run, else None."""
    env = os.environ
    if env.get(CHILD_ENV):
        rank, world, local_world, addr, port = env[CHILD_ENV].split(",")
        return int(rank), int(world), int(local_world), addr, int(port)
    if env.get("WORLD_SIZE") and env.get("RANK") and int(env["WORLD_SIZE"]) > 1:
        if not env.get("MASTER_ADDR") or not env.get("MASTER_PORT"):
            raise InputError("RANK and WORLD_SIZE are set but MASTER_ADDR or MASTER_PORT is "
                             "not: set both to rank 0's address and a free port")
        return (int(env["RANK"]), int(env["WORLD_SIZE"]),
                int(env.get("LOCAL_WORLD_SIZE") or env["WORLD_SIZE"]), env["MASTER_ADDR"],
                int(env["MASTER_PORT"]))
    return None


def threads_per_process(threads, local_world):
    """The CPUs given (`threads`, or all this process may use) divided
    among the processes on this machine."""
    total = threads if threads and threads > 0 else len(os.sched_getaffinity(0))
    return max(1, total // max(local_world, 1))


# --------------------------------------------------------------------------
# The launcher
# --------------------------------------------------------------------------

def _free_port():
    import socket

    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Stream:
    """A text stream of a child process that the launcher writes out."""

    def __init__(self, queue, name, tty):
        self.queue, self.name, self.tty = queue, name, tty

    def write(self, text):
        if self.queue is not None and text:
            self.queue.put((self.name, text))
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return self.tty


def _die_with_parent():
    """Ends this process when the launcher goes (Linux), so a killed
    launcher leaves no training processes behind."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, int(signal.SIGTERM), 0, 0, 0)   # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _child(run, args, place, queue, tty_out, tty_err, parent):
    _die_with_parent()
    if os.getppid() != parent:
        os._exit(1)
    rank = place[0]

    def ended(signum, frame):
        # As an interrupt: a file being written is dropped, not left half-done.
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, ended)
    os.environ[CHILD_ENV] = ",".join(str(v) for v in place)
    out = _Stream(queue if rank == 0 else None, "out", tty_out)
    err = _Stream(queue if rank == 0 else None, "err", tty_err)
    code = 0
    try:
        code = run(args, out, err) or 0
    except KeyboardInterrupt:
        code = 130
    except PeerLost as e:
        queue.put(("fail", rank, False, str(e)))
        code = 1
    except BaseException as e:  # noqa: BLE001 - reported to the launcher, one line
        from ..native.lib import VaduzError

        if isinstance(e, (InputError, VaduzError)):
            msg = str(e)
        elif isinstance(e, MemoryError):
            msg = "out of memory in training process %d" % rank
        else:
            tb = traceback.format_exc().strip().splitlines()
            msg = "training process %d failed: %s (%s)" % (rank, tb[-1] if tb else e,
                                                          _where(e))
        queue.put(("fail", rank, True, msg))
        code = 1
    queue.close()
    queue.join_thread()
    sys.stdout.flush()
    os._exit(code)


def _where(e):
    tb = traceback.extract_tb(e.__traceback__)
    if not tb:
        return "?"
    f = tb[-1]
    return "%s:%d" % (os.path.basename(f.filename), f.lineno)


def launch(run, args, out, err, nproc, nnodes=1, node_rank=0, addr=None, port=None):
    """Runs `run(args, out, err)` in `nproc` new processes on this machine,
    ranks node_rank*nproc ... of nnodes*nproc, and returns rank 0's exit
    code (0 on the other machines).  Rank 0's output is written to `out`
    and `err`; the first failure ends every process here and is raised as
    one InputError."""
    import multiprocessing

    world = nproc * nnodes
    addr = addr or "127.0.0.1"
    if port is None:
        if nnodes > 1:
            raise InputError("set MASTER_PORT (and MASTER_ADDR, rank 0's address) on every "
                             "machine of a run across machines")
        port = _free_port()
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    tty_out = hasattr(out, "isatty") and out.isatty()
    tty_err = hasattr(err, "isatty") and err.isatty()
    procs = []
    for i in range(nproc):
        place = (node_rank * nproc + i, world, nproc, addr, port)
        procs.append(ctx.Process(target=_child, args=(run, args, place, queue, tty_out,
                                                      tty_err, os.getpid()), daemon=False))
    failure, lost, lost_at = None, None, None
    codes = {}

    def ended(signum, frame):
        raise KeyboardInterrupt

    try:
        # A kill of the launcher ends its processes as Ctrl-C does.
        before = signal.signal(signal.SIGTERM, ended)
    except ValueError:      # not the main thread: leave signals alone
        before = None
    try:
        for pr in procs:
            pr.start()

        def drain(wait):
            nonlocal failure, lost, lost_at
            t_end = time.monotonic() + wait
            while True:
                try:
                    m = queue.get(timeout=max(t_end - time.monotonic(), 0.0))
                except Exception:  # noqa: BLE001 - queue.Empty
                    return
                if m[0] == "out":
                    out.write(m[1])
                    out.flush()
                elif m[0] == "err":
                    err.write(m[1])
                    err.flush()
                elif m[2]:
                    failure = failure or m[3]
                else:
                    lost = lost or m[3]
                    lost_at = lost_at or time.monotonic()

        while True:
            drain(0.1)
            for i, pr in enumerate(procs):
                if i not in codes and pr.exitcode is not None:
                    codes[i] = pr.exitcode
                    if pr.exitcode != 0:
                        drain(0.2)
                        if pr.exitcode < 0 and failure is None:
                            try:
                                name = signal.Signals(-pr.exitcode).name
                            except ValueError:
                                name = str(-pr.exitcode)
                            failure = "training process %d of %d was ended by %s" % (
                                node_rank * nproc + i, world, name)
            if failure is not None:
                break
            if lost is not None and time.monotonic() - lost_at > 1.0:
                failure = lost
                break
            if len(codes) == nproc:
                if any(codes.values()):
                    failure = lost or "a training process failed (exit code %d)" % max(
                        codes.values())
                break
    except KeyboardInterrupt:
        _end(procs)
        raise
    finally:
        _end(procs)
        if before is not None:
            signal.signal(signal.SIGTERM, before)
    if failure is not None:
        raise InputError(failure)
    drain(0.0)
    return codes.get(0, 0) if node_rank == 0 else 0


def _end(procs):
    procs = [pr for pr in procs if pr.pid is not None]
    for pr in procs:
        if pr.exitcode is None:
            pr.terminate()
    for pr in procs:
        pr.join(5)
        if pr.exitcode is None:
            pr.kill()
            pr.join()
