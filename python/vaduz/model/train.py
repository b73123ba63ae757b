"""Training the whole model for one query: the backbone and a head, on the
contexts the predictor itself assembles, so that what the model learns on
is exactly what it later sees when it predicts.

At each training cut-off the population is the fit-head one (the query's, or
the entities the caller names), kept to the entities with a label; their
contexts come from the predictor's own job (label history included) through
the scorer's assembly and packing, and their labels from the label SQL.  The
contexts are packed once and kept compactly (`Sequences`); each epoch visits
fixed batches in a new order.

The latest fifth of the training cut-offs (or the cut-offs the caller gives)
validate.  With a time budget and that default split, only the latest
cut-offs whose contexts the budget can visit several times are used (see
`_budget_cutoffs`), and the latest fifth of those validate.  After each
epoch the validation metric is computed by the PyTorch model, and the best
epoch is what is exported.  The run stops at the last
epoch or when the time budget is spent (then the partial epoch validates
too).  At the end the exported checkpoint and head are loaded by the library
and the validation metric is computed natively, which must agree with the
trainer's.

Every file is written to a temporary name and renamed into place; the
training state (DIR/train-state.pt) is saved after every epoch and when the
budget runs out, and `resume` continues from it exactly as an uninterrupted
run would have (same thread count).
"""

import json
import os
import platform
import time

from .. import metrics
from ..errors import InputError
from ..sources.base import format_time, parse_time
from ..tasks import outputs
from .fit import (HEAD_TASK, check_no_leak, meta_path, read_meta, training_population,
                  validation_split)

STATE_FILE = "train-state.pt"
MIN_ROWS = 20
# Packed batches keep their tensors and attention relations between epochs
# (about CELL_BYTES a cell, and with a frozen lower part its output, 2 kB a
# cell) while they take at most CACHE_SHARE of the free memory; larger sets
# rebuild them every epoch, which slows a step of the top blocks by a third.
# Where the free memory cannot be read, up to CACHE_CELLS cells are kept.
CELL_BYTES = 3_500
CACHE_SHARE = 0.25
CACHE_CELLS = 250_000
# A regression head's error is judged on the outputs' level, which the
# optimizer's last steps move about: a moving average of the weights steadies
# it (on the benchmark's position task: a smoother validation error from
# epoch to epoch and a slightly lower median over three seeds).  Ranking
# metrics are blind to such shifts, so the other heads train without one
# unless asked.
REGRESSION_EMA = 0.99
# The backbone's learning rate.  The absolute loss (a regression head's
# default) steps by the error's sign, not its size, so it stays as large near
# the optimum as far from it and settles only at a smaller rate: on the
# benchmark's position task a third of the rate gave a lower error over three
# seeds, alone and blended with the trees, than the squared loss at the
# trainer's own default rate (`train_core.TrainConfig`).
ABSOLUTE_LR = 1e-4
# A step keeps every trained block's activations for its backward pass while
# they take at most this share of the memory free when training starts (the
# rest is for the optimizer's state, the gradients and the allocator's
# slack); past it each block runs again in the backward pass instead, a
# little slower with the same results, so that a smaller machine trains
# rather than runs out of memory.
ACTIVATION_SHARE = 0.5
# Options a resumed run must share with the run it continues.
_SAME_ON_RESUME = ("query", "train_as_of", "val_as_of", "seed", "batch_size", "lr", "loss",
                   "top_k", "bf16", "sampling", "init", "thin", "condition", "ema", "blend")


def need_torch(what="training"):
    """(numpy, torch), or the one line saying which package is missing."""
    try:
        import numpy
    except ImportError:
        raise InputError("%s needs numpy: install the Debian package python3-numpy"
                         % what) from None
    try:
        import torch
    except ImportError:
        raise InputError("%s needs PyTorch: install the Debian package python3-torch"
                         % what) from None
    from ..native import lib as _lib

    if _lib._np is None:
        raise InputError("%s needs numpy: install the Debian package python3-numpy" % what)
    return numpy, torch


# --------------------------------------------------------------------------
# Packed contexts, kept compactly
# --------------------------------------------------------------------------

_SCALARS = ("node_ids", "column_ids", "table_ids", "sem_types", "is_masked",
            "number_values", "datetime_values", "boolean_values")


class _Rows:
    """A table of distinct embedding rows: each row is stored once and cells
    keep its index, so a context costs ~100 bytes a cell, not 3 kB."""

    def __init__(self, np, width):
        self.np = np
        self.index = {}
        self.rows = []
        self.width = width
        self._table = None

    def ids(self, a):
        out = self.np.empty(len(a), self.np.int32)
        index, rows = self.index, self.rows
        for i, r in enumerate(a):
            k = r.tobytes()
            j = index.get(k)
            if j is None:
                j = index[k] = len(rows)
                rows.append(r.copy())
            out[i] = j
        self._table = None
        return out

    def table(self):
        if self._table is None:
            np = self.np
            self._table = (np.stack(self.rows) if self.rows else
                           np.zeros((0, self.width), np.float32)).astype(np.float32)
        return self._table


class HostBatch:
    """The batch fields of a set of sequences, as `Cells` reads them."""

    def __init__(self, B, S, arrays):
        self.B, self.S = B, S
        for k, v in arrays.items():
            setattr(self, k, v)


class Sequences:
    """Packed contexts of many cut-offs, one per labelled entity, with their
    labels (as the head takes them), cut-offs and keys."""

    def __init__(self, np):
        self.np = np
        self.text = _Rows(np, 384)
        self.cols = _Rows(np, 384)
        self.seqs = []
        self.labels = []     # raw labels (the label SQL's values)
        self.cutoffs = []
        self.keys = []
        self.cells = 0

    def __len__(self):
        return len(self.seqs)

    def add(self, batch, labels, at, keys):
        np = self.np
        B, S = int(batch.B), int(batch.S)
        pad = np.asarray(batch.is_padding).reshape(B, S)
        lens = (pad == 0).sum(1)
        flat = {f: np.asarray(getattr(batch, f)).reshape(B, S) for f in _SCALARS}
        parents = np.asarray(batch.parent_ids).reshape(B, S, -1)
        text = np.asarray(batch.text_embeddings, np.float32).reshape(B, S, -1)
        cols = np.asarray(batch.column_name_embeddings, np.float32).reshape(B, S, -1)
        for b in range(B):
            n = int(lens[b])
            if not (pad[b, :n] == 0).all():
                raise AssertionError("a packed sequence has padding before its last cell")
            seq = {f: flat[f][b, :n].copy() for f in _SCALARS}
            seq["parent_ids"] = parents[b, :n].copy()
            seq["text"] = self.text.ids(text[b, :n])
            seq["cols"] = self.cols.ids(cols[b, :n])
            self.seqs.append(seq)
            self.cells += n
        self.labels.extend(labels)
        self.cutoffs.extend([at] * B)
        self.keys.extend(keys)

    def at_cutoffs(self, cutoffs):
        """The sequences of the given cut-offs, sharing this one's embedding
        tables."""
        cutoffs = set(cutoffs)
        out = Sequences(self.np)
        out.text, out.cols = self.text, self.cols
        for i, t in enumerate(self.cutoffs):
            if t in cutoffs:
                out.seqs.append(self.seqs[i])
                out.labels.append(self.labels[i])
                out.cutoffs.append(t)
                out.keys.append(self.keys[i])
                out.cells += len(self.seqs[i]["node_ids"])
        return out

    def batch(self, idx):
        """A HostBatch of the sequences `idx`, padded to the longest."""
        np = self.np
        seqs = [self.seqs[i] for i in idx]
        B = len(seqs)
        S = max(len(s["node_ids"]) for s in seqs)
        text, cols = self.text.table(), self.cols.table()
        out = {}
        for f in _SCALARS:
            out[f] = np.zeros((B, S), seqs[0][f].dtype)
        out["parent_ids"] = np.full((B, S, seqs[0]["parent_ids"].shape[1]), -1, np.int64)
        out["is_padding"] = np.ones((B, S), np.uint8)
        out["text_embeddings"] = np.zeros((B, S, text.shape[1]), np.float32)
        out["column_name_embeddings"] = np.zeros((B, S, cols.shape[1]), np.float32)
        for b, s in enumerate(seqs):
            n = len(s["node_ids"])
            for f in _SCALARS:
                out[f][b, :n] = s[f]
            out["parent_ids"][b, :n] = s["parent_ids"]
            out["is_padding"][b, :n] = 0
            out["text_embeddings"][b, :n] = text[s["text"]]
            out["column_name_embeddings"][b, :n] = cols[s["cols"]]
        return HostBatch(B, S, out)


def _dormant(p, q, at, keys):
    """Per key: whether the entity had no row of the target's tables in the
    label window after `at` nor in any window of its label history (None:
    the query keeps no label history to tell)."""
    if p.label_rows(q, at) is None:
        return None
    history = q.label_history
    active = history.had_rows(keys, at)
    for _, _, had in history.windows(keys, at):
        active = [a or h for a, h in zip(active, had)]
    return [not a for a in active]


def thin_dormant(p, q, at, population, keys):
    """Indexes of `population` to train on: every entity active in the label
    window or its label history, and of the dormant ones (no row of the
    target's tables in any of those windows) evenly spaced ones, as many as
    the active ones.  A dormant entity's label is fixed by its absence, and
    in a population of everyone ever known (every driver since the first
    race, every customer ever) they outnumber the rest many times over; a
    share of them keeps the model told what dormancy means.  Returns
    (indexes, dormant left out)."""
    dormant = _dormant(p, q, at, keys)
    if dormant is None:
        return list(range(len(population))), 0
    active = [i for i, d in enumerate(dormant) if not d]
    idle = [i for i, d in enumerate(dormant) if d]
    if len(idle) <= max(len(active), 1):
        return list(range(len(population))), 0
    n = max(len(active), 1)
    picked = [idle[(j * len(idle)) // n] for j in range(n)]
    return sorted(active + picked), len(idle) - len(picked)


def _cutoffs_with_rows(p, q, target, cutoffs):
    """The cut-offs at which some entity of the query's population has a row
    of the target's tables in the label window (None: no label history to
    tell)."""
    history = getattr(q, "label_history", None)
    if history is None and p.label_rows(q, cutoffs[-1]) is None:
        return None
    history = q.label_history
    out = []
    for at in cutoffs:
        try:
            chosen = training_population(p, q, target, at, None, [])
        except InputError:
            continue
        if chosen is not None and any(history.had_rows(chosen[1], at)):
            out.append(at)
    return out


def absence_decides(p, q, target, cutoffs, notes, probes=24):
    """Whether an entity's label is fixed by its having no row of the
    target's tables in the label window (an EXISTS or COUNT over a
    filtered table: a driver who does not race has no DNF), while the
    entities with rows have both outcomes.  Then what is worth learning is
    the label of the entities that will have rows, and training on the rest
    teaches only who will have rows.  Decided on up to `probes` cut-offs
    spread over `cutoffs` (latest first)."""
    if p.label_rows(q, cutoffs[-1]) is None:
        return False
    history = q.label_history
    step = max(len(cutoffs) // probes, 1)
    absent, present = set(), set()
    for at in cutoffs[::-1][::step][:probes]:
        chosen = training_population(p, q, target, at, None, [])
        if chosen is None:
            continue
        _, keys = chosen
        labels = target.values(keys, at)
        for v, had in zip(labels, history.had_rows(keys, at)):
            if v is not None:
                (present if had else absent).add(repr(v))
    return len(absent) == 1 and len(present) >= 2


def training_rows(p, q, target, at, entities, notes, thin=False, condition=False,
                  timing=None):
    """(population, keys, labels, keep, thinned out) at the cut-off `at`:
    `keep` indexes the entities trained on, those with a label, with
    `condition` only those with rows of the target's tables in the label
    window, else with `thin` the dormant ones thinned out (`thin_dormant`);
    None when the cut-off has no population."""
    chosen = training_population(p, q, target, at, entities, notes)
    if chosen is None:
        return None
    population, keys = chosen
    t0 = time.perf_counter()
    labels = target.values(keys, at)
    if timing is not None:
        timing["labels"] = timing.get("labels", 0.0) + time.perf_counter() - t0
    keep = [j for j, v in enumerate(labels) if v is not None]
    left = 0
    if condition and entities is None and keep:
        had = q.label_history.had_rows([keys[j] for j in keep], at)
        keep = [j for j, h in zip(keep, had) if h]
    elif thin and entities is None and keep:
        idx, left = thin_dormant(p, q, at, [population[j] for j in keep],
                                 [keys[j] for j in keep])
        keep = [keep[j] for j in idx]
    return population, keys, labels, keep, left


def collect(p, q, target, cutoffs, entities, timing, notes, log=None, until=None,
            thin=False, condition=False, enough=None):
    """Sequences of every labelled entity at each cut-off, assembled and
    packed through the predictor's own job (its label history included).

    With `until` (a perf_counter time) the cut-offs are visited from the
    latest back and collection stops once that time has passed (the
    earlier cut-offs are left out with a note); with `thin`, dormant
    entities are thinned out (`thin_dormant`); with `condition`, only the
    entities with rows of the target's tables in the label window are kept
    (see `absence_decides`).  With `enough`, the cut-offs are visited from
    the latest back too, and `enough(batch, cells, cutoffs)` is called after
    each packed batch (`cells` and `cutoffs` with contexts so far): True stops
    the collection after that cut-off."""
    np = need_torch()[0]
    seqs = Sequences(np)
    scorer = p._scorer
    parts = {}
    thinned = 0
    order = list(range(len(cutoffs)))
    if until is not None or enough is not None:
        order.reverse()
    done = 0
    cells = 0
    stopped = False
    for n_done, i in enumerate(order):
        if stopped:
            break
        if until is not None and n_done and time.perf_counter() > until:
            notes.append("collected contexts at the latest %d of %d training cut-offs within "
                         "the share of the time budget set aside for it (from %s on)"
                         % (n_done, len(cutoffs), format_time(cutoffs[order[n_done - 1]])))
            break
        at = cutoffs[i]
        done += 1
        chosen = training_rows(p, q, target, at, entities, notes, thin, condition, timing)
        if chosen is None:
            continue
        population, keys, labels, keep, left = chosen
        thinned += left
        if not keep:
            continue
        chosen = [population[j] for j in keep]
        job = p._job(q, chosen, at, "features", timing)
        got = []
        try:
            lo = 0
            for part, batch, used, _ in scorer.batches(job, chosen, timing):
                got.append((batch, [labels[keep[lo + j]] for j in range(len(part))],
                            [keys[keep[lo + j]] for j in range(len(part))]))
                lo += len(part)
                if enough is not None:
                    cells += int((np.asarray(batch.is_padding) == 0).sum())
                    stopped = enough(batch, cells, len(parts) + 1) or stopped
        finally:
            scorer.close()
        parts[i] = got
        if log is not None:
            log(done, len(cutoffs))
    # The earliest cut-off visited, so a resumed run collects the same ones.
    seqs.first_index = min(parts) if parts else len(cutoffs)
    if (until is not None or enough is not None) and done:
        seqs.first_index = min(seqs.first_index, order[done - 1])
    # Kept in time order whichever way they were collected.
    for i in sorted(parts):
        for batch, labels, keys in parts[i]:
            seqs.add(batch, labels, cutoffs[i], keys)
    if thinned:
        notes.append("left out %d dormant entity row(s) (no row of the target's tables in the "
                     "label window or its history) beyond as many as the active ones" % thinned)
    return seqs


# --------------------------------------------------------------------------
# Results
# --------------------------------------------------------------------------

class TrainResult:
    """What a training run wrote and measured.

    `paths` maps "model", "head", "train_json" (and each quantized kind) to
    files; `epochs` is the per-epoch record of train.json; `best_epoch`, the
    exported one (1-based); `validation` its metric as the trainer computed
    it and `native_validation` as the library computes it from the written
    files; `blend` the mix with the gradient-boosted baseline (its weight
    and validation metrics, see vaduz.model.blend) or None;
    `cells_per_second` the training throughput."""

    def __init__(self, out_dir, paths, record):
        self.out_dir = out_dir
        self.paths = paths
        self.record = record
        self.epochs = record["epochs"]
        self.best_epoch = record["best"]["epoch"] if record.get("best") else None
        self.metric = record["metric"]
        self.validation = record["best"]["validation"] if record.get("best") else None
        self.native_validation = record.get("native_validation")
        self.blend = record.get("blend")
        self.cells_per_second = record.get("cells_per_second")
        self.seconds = record.get("seconds")
        self.stopped = record.get("stopped")

    def __repr__(self):
        return "TrainResult(%s: %s %s native %s, best epoch %s)" % (
            self.out_dir, self.metric, self.validation, self.native_validation,
            self.best_epoch)


# --------------------------------------------------------------------------
# The run
# --------------------------------------------------------------------------

def _cutoffs(values, what):
    if values is None:
        return []
    if isinstance(values, (str, int, float)):
        values = [values]
    out = set()
    for t in values:
        t = str(t).strip() if not isinstance(t, (int, float)) else repr(float(t))
        if t:
            out.add(parse_time(t))
    return sorted(out)


def _check_writable(out_dir):
    try:
        os.makedirs(out_dir, exist_ok=True)
        probe = os.path.join(out_dir, ".vaduz-train-probe")
        with open(probe, "wb") as f:
            f.write(b"0")
        os.remove(probe)
    except OSError as e:
        raise InputError("cannot write to %s: %s" % (out_dir, e.strerror or e)) from None


def check_rate(value, what="the learning rate"):
    """A learning rate is a number from 0 (frozen) up; the optimizer would
    end a run on anything else with a traceback."""
    if not 0.0 <= float(value) < float("inf"):
        raise InputError("%s is a number from 0 up, not %r" % (what, value))
    return float(value)


def _write_json(path, obj):
    from .torch_model import atomic_write

    text = json.dumps(obj, indent=1, sort_keys=True) + "\n"
    try:
        atomic_write(path, [text.encode("utf-8")])
    except OSError as e:
        raise InputError("cannot write %s: %s" % (path, e.strerror or e)) from None


def _versions():
    import numpy
    import torch

    from ..native import lib as _lib

    try:
        from .. import __version__ as v
    except ImportError:
        v = None
    return {"vaduz": v, "torch": torch.__version__, "numpy": numpy.__version__,
            "python": platform.python_version(), "library": _lib.library_path()}


class _Metric:
    """The query's primary validation metric over the trainer's (or the
    library's) head outputs."""

    def __init__(self, q, classes, nonneg, np):
        self.q, self.classes, self.nonneg, self.np = q, classes, nonneg, np
        self.name = metrics.NAMES[q.task][0]
        self.higher = metrics.higher_is_better(self.name)

    def __call__(self, out, y):
        out = self.np.asarray(out, self.np.float64)
        if self.nonneg:
            out = self.np.maximum(out, 0.0)
        guess, truth = self.q.kind.head_guess(out, self.classes, list(y))
        return metrics.compute(self.q.task, truth, guess)[self.name]

    def better(self, a, b):
        if a != a:
            return False
        return b is None or (a > b if self.higher else a < b)

    def agreement(self, value, y):
        """How far the library's metric may lie from the trainer's, whose
        products are bfloat16: 0.01 AUROC or accuracy, or 2% of an error;
        on a small validation set at least two of the metric's own steps
        (one pair of AUROC, one row of accuracy), as a near tie the two
        break apart moves it by a whole step."""
        if not self.higher:
            return 0.02 * max(abs(value), 1e-9)
        y = list(y)
        if self.name == "auroc":
            pos = sum(1 for v in y if v == 1 or v is True)
            step = 1.0 / max(pos * (len(y) - pos), 1)
        else:
            step = 1.0 / max(len(y), 1)
        return max(0.01, 2.0 * step)


def train(p, q, train_as_of, out_dir, val_as_of=None, entities=None, init=None,
          minutes=None, epochs=20, batch_size=32, lr=None, head_lr=1e-3, seed=0,
          threads=0, top_k=None, quantize=(), bf16=True, resume=False, warmup_steps=20,
          progress=None, log=None, max_steps=None, thin=True, loss=None, ema=None,
          recompute=None, blend=None):
    """Trains the backbone and a head for predictor `p`'s query `q` (see the
    module text) and writes out_dir/model.safetensors, head.safetensors (+
    its .json notes), train.json and model-<kind>.safetensors per kind of
    `quantize`.  Returns a TrainResult.

    `entities`, when given, maps a cut-off (seconds) to the entity keys used
    there.  `val_as_of` defaults to the latest fifth of `train_as_of`.
    `minutes` bounds the wall time, `max_steps` the optimizer steps (both
    stop the run like the last epoch does); collecting the training contexts
    takes at most a third of `minutes`, and with the default validation split
    a budget keeps the latest cut-offs it can visit `BUDGET_PASSES` times.
    `thin` thins out dormant entities when the population is the query's
    (see `thin_dormant`).  `loss` is a
    regression head's training loss, "absolute" (the default: it fits the
    median, which minimises the absolute error the run validates on; its
    gradient does not shrink near the optimum) or "squared" (the mean).
    `lr` is the backbone's learning rate, by default `ABSOLUTE_LR` under
    the absolute loss and the trainer's own default otherwise.  `ema`, when above 0, is the decay of
    a moving average of the weights that validates and is exported in their
    place (see `train_core.TrainConfig`); None gives `REGRESSION_EMA` to a
    regression head and none to the others.  `recompute` True runs each
    block again in the backward pass instead of keeping its activations,
    False never does, None (the default) does when a step would not fit the
    free memory well (see `plan_memory`); it changes the memory and the time
    a step takes, not the results.  `blend` True mixes the gradient-boosted
    baseline into the head's predictions with a weight chosen on validation
    (see vaduz.model.blend), False never does; None (the default) does for
    binary and regression queries where scikit-learn is installed, in a
    single process.  `progress(line)` is called with a one-line status after
    steps and epochs."""
    np, torch = need_torch()
    from . import blend as blend_mod
    from . import distributed
    from . import train_core as tc
    from .torch_model import CellModel, CheckpointError, read_checkpoint

    t_start = time.perf_counter()
    deadline = t_start + minutes * 60.0 if minutes else None
    # In a data-parallel run (a process group of several) rank 0 alone
    # writes, reports and watches the clock; the others follow it.
    dist = distributed.current()
    if dist is not None and not dist.main:
        deadline, log, progress = None, None, None
    say = log or (lambda line: None)
    task = HEAD_TASK.get(q.task)
    if task is None:
        what = {"multilabel_ranking": "rank candidates (predict ranks them with the model's "
                "own decoders; fit-head fits a ranking head)",
                "forecasting": "forecast several horizons (train one query per horizon, its "
                "window as a single target)"}.get(q.task, q.task)
        raise InputError("train learns one value per entity (binary classification, "
                         "regression, multiclass); this query asks to %s" % what)
    if q.column is not None:
        raise InputError("train learns a query's own target over a window; %s is a column "
                         "of the entity's row" % q.plan["target"])
    q.kind.check_supported(q, fitting=True)
    target = q.label_target()
    cut_train = _cutoffs(train_as_of, "training")
    if not cut_train:
        raise InputError("training needs at least one training cut-off")
    cut_val = _cutoffs(val_as_of, "validation")
    notes = []
    leak_note = None
    # The cut-offs a time budget may narrow down to the latest ones (the
    # default split only: cut-offs the caller chose to validate are kept).
    candidates = None if cut_val else list(cut_train)
    if cut_val:
        first_val = cut_val[0]
        late = [t for t in cut_train if t >= first_val]
        if late:
            raise InputError("the training cut-off %s is not before the validation cut-off "
                             "%s: that would leak the future" % (format_time(late[0]),
                                                                  format_time(first_val)))
        check_no_leak({"train_as_of": cut_train}, target, first_val)
    else:
        n_val = validation_split(len(cut_train))
        if not n_val:
            raise InputError("training needs at least two training cut-offs (the latest "
                             "fifth validates) or --val-as-of")
        cut_val = cut_train[-n_val:]
        live = _cutoffs_with_rows(p, q, target, cut_train) if entities is None else None
        if live and len(live) < len(cut_train) and validation_split(len(live)):
            # The latest fifth of the cut-offs whose label windows hold rows at
            # all: cut-offs from before a table's data begins (qualifying rows
            # from 1994 on, say) would otherwise push the validation cut-offs
            # back over the only period with anything to learn.
            cut_val = live[-validation_split(len(live)):]
            candidates = live
        cut_train = [t for t in cut_train if t < cut_val[0]]
        kept = _clear_of(cut_train, target, cut_val[0])
        if len(kept) < len(cut_train):
            leak_note = _LEAK_NOTE % (len(cut_train) - len(kept))
        cut_train = kept
        if not cut_train:
            raise InputError("no training cut-off is a whole window before the validation "
                             "cut-offs; give cut-offs further apart")
    if dist is None or dist.main:
        _check_writable(out_dir)
    state_path = os.path.join(out_dir, STATE_FILE)
    o = p.options
    # With the query's own population, train on the entities that will have
    # rows when their absence alone would decide the label (thin: the
    # default; the caller's entities are taken as they are).
    condition = bool(thin and entities is None and
                     absence_decides(p, q, target, cut_train, notes))
    if loss is None:
        loss = "absolute"
    if loss not in tc.REGRESSION_LOSSES:
        raise InputError("the loss is one of %s, not %r" % (", ".join(tc.REGRESSION_LOSSES), loss))
    if task != "regression":
        loss = None
    if lr is None:
        lr = ABSOLUTE_LR if loss == "absolute" else tc.TrainConfig.FIELDS["lr"]
    lr = check_rate(lr)
    head_lr = check_rate(head_lr, "the head's learning rate")
    blend_asked = blend is not None
    if blend is None:
        blend = q.task in blend_mod.TASKS and dist is None and blend_mod.available()
    elif blend:
        if q.task not in blend_mod.TASKS:
            raise InputError("the blend with the gradient-boosted baseline is for binary "
                             "classification and regression, not %s" % q.task)
        if dist is not None:
            raise InputError("the blend with the gradient-boosted baseline is fitted in a "
                             "single process; leave out --blend in a data-parallel run")
        from .gbdt import need_sklearn

        need_sklearn()
    if ema is None:
        ema = REGRESSION_EMA if task == "regression" else 0.0
    if not 0.0 <= float(ema) < 1.0:
        raise InputError("the moving average's decay is from 0 (off) up to 1, not %r" % ema)
    settings = {
        "query": q.text, "loss": loss, "train_as_of": cut_train, "val_as_of": cut_val,
        "seed": int(seed),
        "batch_size": int(batch_size), "lr": float(lr), "head_lr": float(head_lr),
        "top_k": top_k, "bf16": bool(bf16), "warmup_steps": int(warmup_steps),
        "init": os.path.abspath(init) if init else None, "thin": bool(thin),
        "condition": bool(condition), "ema": float(ema), "blend": bool(blend),
        "sampling": {"context_cells": o.context_cells, "max_children": o.max_children,
                     "walks": o.walks, "walk_length": o.walk_length, "seed": o.seed,
                     "label_history": o.label_history, "context_days": o.context_days,
                     "record": o.record, "record_parents": o.record_parents},
    }
    state = None
    if resume:
        if (dist is None or dist.main) and not os.path.exists(state_path):
            raise InputError("nothing to resume: %s has no %s" % (out_dir, STATE_FILE))
        try:
            trainer, state = tc.Trainer.from_state(
                state_path if dist is None else dist.shared_file(state_path))
        except ValueError as e:
            raise InputError(str(e)) from None
        was = state.get("settings", {})
        if not blend_asked:
            # A run resumes as it started (one from before the blend, without).
            blend = settings["blend"] = bool(was.get("blend", False))
        for k in _SAME_ON_RESUME:
            if was.get(k, {"ema": 0.0, "blend": False}.get(k)) != settings.get(k):
                raise InputError("--resume: the run in %s was started with another %s (%r); "
                                 "resume it with the same options" % (out_dir, k, was.get(k)))
    tensors = None
    if init and state is None:
        try:
            tensors = read_checkpoint(init)
            model = CellModel.from_tensors(tensors)
        except (CheckpointError, OSError, ValueError) as e:
            raise InputError("--init %s is not a model checkpoint: %s" % (init, e)) from None

    # -- the data --
    timing = {}
    t0 = time.perf_counter()
    budget = bool(dist is None and state is None and minutes and candidates)
    if budget:
        say("assembling contexts from the latest of %d cut-offs back, as many as the time "
            "budget can visit about %d times" % (len(candidates), BUDGET_PASSES))
    else:
        say("assembling contexts at %d training and %d validation cut-offs" % (
            len(cut_train), len(cut_val)))
    split = state["record"].get("split") if state is not None else None
    if leak_note and not budget and split is None:
        notes.append(leak_note)   # (a budget's own split says so itself)
    if condition:
        notes.append("trained on the entities with rows of the target's tables in each label "
                     "window: without a row the label is fixed by that absence, so the model "
                     "learns the label given that the entity has rows then")
    if split is not None:
        # A run whose cut-offs the budget chose resumes on the same ones.
        cut_train, cut_val = list(split[0]), list(split[1])
        notes.extend(state["record"].get("split_notes", []))
    if budget:
        if tensors is None:
            model = CellModel.random(seed=int(seed) + 1)
        tr, va, split_notes = _budget_cutoffs(
            p, q, target, candidates, entities, timing, thin, condition, model,
            tc.TrainConfig(top_k=top_k, bf16=bf16, threads=threads), deadline, t_start,
            minutes, np, batch_size, recompute, say)
        cut_train, cut_val = sorted(set(tr.cutoffs)), sorted(set(va.cutoffs))
        notes.extend(split_notes)
        collected_from = 0
    elif dist is None:
        # Validation contexts first (they are needed whole); the training ones
        # from the latest cut-off back, within a third of a time budget.
        va = collect(p, q, target, cut_val, entities, timing, notes, thin=thin,
                     condition=condition)
        if state is None:
            until = t_start + minutes * 20.0 if minutes else None
            tr = collect(p, q, target, cut_train, entities, timing, notes, until=until,
                         thin=thin, condition=condition)
            collected_from = tr.first_index
        else:
            collected_from = state["record"].get("collected_from", 0)
            tr = collect(p, q, target, cut_train[collected_from:], entities, timing, notes,
                         thin=thin, condition=condition)
    else:
        # The processes share out every cut-off; no time bound on collecting,
        # which each would meet at another cut-off.
        collected_from = state["record"].get("collected_from", 0) if state is not None else 0
        tr = dist.collect(collect, p, q, target, cut_train[collected_from:], entities, timing,
                          notes, thin=thin, condition=condition)
        va = dist.collect(collect, p, q, target, cut_val, entities, timing, notes, thin=thin,
                          condition=condition)
    data_seconds = time.perf_counter() - t0
    if len(tr) < MIN_ROWS:
        raise InputError("only %d labelled entities at the training cut-offs: training needs "
                         "at least %d" % (len(tr), MIN_ROWS))
    if not len(va):
        raise InputError("no entity has a label at the validation cut-offs")
    y_all, classes = q.kind.head_labels(list(tr.labels) + list(va.labels))
    y_all = np.asarray(y_all)
    y_tr, y_va = y_all[:len(tr)], y_all[len(tr):]
    if task != "regression" and len(set(y_tr.tolist())) < 2:
        raise InputError("every training label is the same: a classifier needs at least two "
                         "outcomes; choose other training cut-offs")
    nonneg = task == "regression" and outputs.nonnegative(q.analysis["query"]["target"],
                                                         tr.labels)
    metric = _Metric(q, classes, nonneg, np)
    say("%d training contexts (%d cells), %d validation contexts, in %.1f s" % (
        len(tr), tr.cells, len(va), data_seconds))
    trees = None
    if blend:
        # Every training cut-off clear of the validation ones: a budget
        # narrows the network's contexts, not the trees' rows.  A resumed run
        # fits on the cut-offs its start chose.
        if state is not None and "tree_cutoffs" in state["record"]:
            tree_cut = list(state["record"]["tree_cutoffs"])
        else:
            tree_cut = _clear_of([t for t in (candidates if budget else cut_train)
                                  if t < cut_val[0]], target, cut_val[0])

        def tree_rows(at):
            # The rows the model trains on at a cut-off: the same entities.
            got = training_rows(p, q, target, at, entities, [], thin, condition)
            if got is None:
                return [], []
            _, keys, labels, keep, _ = got
            return [keys[j] for j in keep], [labels[j] for j in keep]

        try:
            trees = blend_mod.Fitted(p, q, tree_cut, cut_val, list(va.keys), list(va.cutoffs),
                                     tree_rows, threads=threads or None, say=say)
        except InputError as e:
            if blend_asked:
                raise
            notes.append("no blend with the gradient-boosted baseline: %s" % e)
            say("note: " + notes[-1])

    # -- the model --
    if state is None:
        if tensors is None and not budget:
            model = CellModel.random(seed=int(seed) + 1)
        head = tc.Head.for_labels(task, y_tr, len(classes) if classes else None,
                                  loss=loss or "absolute")
        cfg = tc.TrainConfig(lr=lr, head_lr=head_lr, top_k=top_k, bf16=bf16, seed=seed,
                             threads=threads, warmup_steps=warmup_steps,
                             ema=float(ema))
        trainer = tc.Trainer(model, head, cfg)
        record = {"epochs": [], "best": None, "stopped": None, "position": [0, 0],
                  "order": None, "steps": 0, "cells": 0, "train_seconds": 0.0,
                  "collected_from": collected_from}
        if trees is not None:
            record["tree_cutoffs"] = tree_cut
        if budget:
            record["split"] = [cut_train, cut_val]
            record["split_notes"] = split_notes
    else:
        if threads:
            torch.set_num_threads(threads)
        record = state["record"]
        say("resuming at epoch %d, batch %d" % (record["position"][0] + 1,
                                                record["position"][1]))
    if dist is not None:
        trainer.reduce = dist.reduce_gradients
    n_train = len(tr)
    # Fixed batches (a seeded shuffle of all training contexts), visited in a
    # new order every epoch.
    rng = np.random.RandomState(int(seed))
    perm = rng.permutation(n_train)
    batches = [perm[i:i + batch_size] for i in range(0, n_train, batch_size)]
    if len(batches) > 1 and len(batches[-1]) < batch_size // 2:
        batches[-2] = np.concatenate([batches[-2], batches[-1]])
        batches.pop()
    va_batches = [np.arange(i, min(i + batch_size, len(va))) for i in range(0, len(va),
                                                                           batch_size)]
    if state is None:
        # The schedule is fixed when the run starts (a resumed run keeps it).
        trainer.config.total_steps = epochs * len(batches)
    # What the end of the run costs beyond training: the library's validation
    # pass over the written files (its forward runs ~1500 cells/s on two
    # cores).
    reserve = va.cells / 1500.0
    # A fresh budgeted run fits the cosine horizon to the measured speed
    # after a few steps and again after every epoch (the first steps run
    # slower than later ones, so a horizon fitted once ends the decay early
    # and the last epochs would repeat at a rate of zero).  A resumed run
    # keeps the horizon it saved.
    refit = deadline is not None and state is None
    cap_steps = epochs * len(batches)

    def fit_horizon(per, val_cost):
        left = deadline - time.perf_counter() - reserve
        epoch_cost = per * len(batches) + val_cost
        reach = int(left / max(epoch_cost, 1e-9) * len(batches))
        trainer.config.total_steps = min(cap_steps, trainer.step_count + max(reach, 1))
    cache = plan_cache(tr.cells + va.cells, trainer.config.first_trained, free_memory(), say)
    cells_cache = {}

    def cells_of(kind, i, idx, seqs):
        c = cells_cache.get((kind, i))
        if c is None:
            c = trainer.cells(seqs.batch(idx))
            if cache:
                cells_cache[(kind, i)] = c
        return c

    def validate():
        if dist is not None:
            return validate_shared()
        outs = [trainer.predict(cells_of("val", i, idx, va)) for i, idx in
                enumerate(va_batches)]
        out = np.concatenate(outs)
        return metric(out, y_va), out

    def validate_shared():
        mine = {i: trainer.predict(cells_of("val", i, va_batches[i], va))
                for i in dist.mine(len(va_batches))}
        outs = {}
        for got in dist.gather(mine):
            outs.update(got)
        out = np.concatenate([outs[i] for i in range(len(va_batches))])
        return metric(out, y_va), out

    def export_best(epoch, value):
        if dist is not None and not dist.main:
            return None
        try:
            paths = trainer.export(out_dir)
        except OSError as e:
            raise InputError("cannot write to %s: %s" % (out_dir, e.strerror or e)) from None
        meta = _head_meta(p, q, cut_train, cut_val, len(tr), classes, nonneg, metric.name,
                          value, epoch, notes)
        _write_json(meta_path(paths["head"]), meta)
        return paths

    def save_state():
        if dist is not None and not dist.main:
            return
        try:
            trainer.save_state(state_path, {"record": record, "settings": settings})
        except OSError as e:
            raise InputError("cannot write %s: %s" % (state_path, e.strerror or e)) from None

    # Decided again on a training batch, with the contexts now held.
    first_idx = batches[0] if dist is None else dist.shard(batches[0])
    memory = None
    if len(first_idx):
        memory = plan_memory(trainer.model, trainer.config.first_trained,
                             cells_of("train", 0, first_idx, tr),
                             max(len(b) for b in batches), recompute, say)
    memory = dict(memory or {}, cache=cache["on"], cache_bytes=cache["bytes"])

    epoch, pos = record["position"]
    order = record["order"]
    step_seconds = []
    stop = None
    last_val_seconds = 0.0
    while epoch < epochs and stop is None:
        if order is None or pos == 0:
            order = trainer.permutation(len(batches))
        losses = []
        t_epoch = time.perf_counter()
        for j in range(pos, len(batches)):
            if max_steps and trainer.step_count >= max_steps:
                stop = "steps"
                break
            if deadline is not None:
                per = (sum(step_seconds[-20:]) / len(step_seconds[-20:])) if step_seconds \
                    else 0.0
                val_cost = last_val_seconds * 1.2 if last_val_seconds else \
                    0.4 * per * va.cells / max(tr.cells / len(batches), 1)
                now = time.perf_counter()
                if now + per + val_cost + reserve > deadline:
                    stop = "time"
                    break
                if refit and len(step_seconds) == 5:
                    # A time budget ends the run: let the cosine decay end there.
                    fit_horizon(per, val_cost)
            b = order[j]
            if dist is None:
                c = cells_of("train", b, batches[b], tr)
                r = trainer.train_step(c, y_tr[batches[b]])
            else:
                if not dist.go(trainer):
                    stop = "time"
                    break
                mine = dist.shard(batches[b])
                c = cells_of("train", b, mine, tr) if len(mine) else []
                r = trainer.train_step(c, y_tr[mine])
            step_seconds.append(r["seconds"])
            losses.append(r["loss"])
            record["steps"] = trainer.step_count
            record["cells"] += r["cells"]
            record["train_seconds"] += r["seconds"]
            pos = j + 1
            if progress:
                rate = record["cells"] / max(record["train_seconds"], 1e-9)
                left = (deadline - time.perf_counter()) if deadline else \
                    (sum(step_seconds[-20:]) / len(step_seconds[-20:])) * (
                        (epochs - epoch) * len(batches) - pos)
                progress("epoch %d/%d  batch %d/%d  loss %.4f  %.0f cells/s  %s left" % (
                    epoch + 1, epochs, pos, len(batches),
                    sum(losses[-20:]) / len(losses[-20:]), rate, _clock(left)))
        if dist is not None and dist.main and stop == "time":
            dist.go(trainer, stop)
        if not losses:
            break
        tv = time.perf_counter()
        value, _ = validate()
        last_val_seconds = time.perf_counter() - tv
        # The rate of the epoch's last step, before a refit moves the horizon.
        lr_scale = float(trainer.lr_scale(max(trainer.step_count - 1, 0)))
        if refit and stop is None:
            # The epoch's wall time per step: it holds what the steps' own
            # timing leaves out (assembling uncached batches, the exchange).
            fit_horizon((tv - t_epoch) / len(losses), last_val_seconds * 1.2)
        entry = {"epoch": epoch + 1, "batches": pos, "of": len(batches),
                 "loss": float(sum(losses) / len(losses)), "validation": value,
                 "steps": trainer.step_count, "seconds": time.perf_counter() - t_start,
                 "lr_scale": lr_scale}
        record["epochs"].append(entry)
        best = record["best"]
        if metric.better(value, best["validation"] if best else None) or best is None:
            export_best(epoch + 1, value)
            record["best"] = {"epoch": epoch + 1, "validation": value,
                              "step": trainer.step_count}
        if progress:
            progress("epoch %d/%d  loss %.4f  validation %s %.4f%s" % (
                epoch + 1, epochs, entry["loss"], metric.name, value,
                "  (best)" if record["best"]["epoch"] == epoch + 1 else ""), True)
        if pos >= len(batches):
            epoch, pos, order = epoch + 1, 0, None
        record["position"] = [epoch, pos]
        record["order"] = order
        save_state()
    record["stopped"] = stop or "epochs"
    if dist is not None and not dist.main:
        return None

    # -- the written files, read back by the library --
    best = record["best"]
    if best is None:
        raise InputError("the time budget ended before the first training step")
    paths = {"model": os.path.join(out_dir, "model.safetensors"),
             "head": os.path.join(out_dir, "head.safetensors")}
    native, native_out = native_validation(p, q, paths, cut_val, va, y_va, metric, entities)
    tol = metric.agreement(best["validation"], y_va)
    if not abs(native - best["validation"]) <= tol:
        raise InputError("the written model does not reproduce its validation: %s %.4f by "
                         "the trainer, %.4f by the library" % (metric.name, best["validation"],
                                                                native))
    # A model no better than the labels' prior has learned nothing the
    # constant would not give: say so rather than report a plain success.
    prior = tc.Head.for_labels(task, y_tr, len(classes) if classes else None,
                               loss=loss or "absolute")
    with torch.no_grad():
        constant = metric(prior(torch.zeros(len(y_va), tc.WIDTH)).numpy(), y_va)
    if constant == constant and not metric.better(best["validation"], constant):
        notes.append("the model does not beat a constant on validation (%s %.4f; the "
                     "training labels' prior gives %.4f): it has not learned the task; try "
                     "more time, later training cut-offs or the gbdt baseline"
                     % (metric.name, best["validation"], constant))
        say("warning: " + notes[-1])
    if quantize:
        best_model = CellModel.from_tensors(read_checkpoint(paths["model"]))
        from .torch_model import write_checkpoint

        for kind in quantize:
            paths[kind] = os.path.join(out_dir, "model-%s.safetensors" % kind)
            try:
                write_checkpoint(paths[kind], best_model.tensors(), kind)
            except OSError as e:
                raise InputError("cannot write %s: %s" % (paths[kind], e.strerror or e)) \
                    from None
    mixed = None
    stale = os.path.join(out_dir, blend_mod.FILE)
    if trees is not None:
        guess, truth = q.kind.head_guess(np.maximum(native_out, 0.0) if nonneg else native_out,
                                         classes, list(y_va))
        weight, scores = trees.choose(q.task, [float(g) for g in guess], truth)
        mixed = blend_mod.note(weight, scores, metric.name, trees.best, trees.spread)
        mixed["trees_seconds"] = trees.seconds
        say("blend with the gradient-boosted baseline: " + blend_mod.summary(mixed))
        if weight < 1.0:
            # The trees first: a head whose notes name them finds them in place.
            paths["gbdt"] = trees.write(out_dir)
            meta = read_meta(paths["head"])
            meta["blend"] = {k: mixed[k] for k in ("model", "weight", "metric", "validation")}
            _write_json(meta_path(paths["head"]), meta)
    if "gbdt" not in paths and os.path.exists(stale):
        os.remove(stale)   # an earlier run's trees, which no head here names
    rate = record["cells"] / max(record["train_seconds"], 1e-9)
    out = {"query": q.text, "task": q.task, "train_as_of": cut_train, "val_as_of": cut_val,
           "train_as_of_text": [format_time(t) for t in cut_train],
           "val_as_of_text": [format_time(t) for t in cut_val],
           "settings": settings, "epochs_asked": epochs, "minutes": minutes,
           "threads": torch.get_num_threads(), "processes": dist.world if dist else 1,
           "rows": {"train": len(tr), "validation": len(va)},
           "cells": {"train": tr.cells, "validation": va.cells}, "metric": metric.name,
           "epochs": record["epochs"], "best": best, "stopped": record["stopped"],
           "native_validation": native, "blend": mixed, "steps": record["steps"],
           "cells_per_second": rate, "memory": memory,
           "seconds": time.perf_counter() - t_start,
           "data_seconds": data_seconds, "notes": notes, "versions": _versions(),
           "files": {k: os.path.basename(v) for k, v in paths.items()}}
    paths["train_json"] = os.path.join(out_dir, "train.json")
    _write_json(paths["train_json"], out)
    return TrainResult(out_dir, paths, out)


_LEAK_NOTE = ("left out %d training cut-off(s) whose label windows reach past the first "
              "validation cut-off")


def _clear_of(cutoffs, target, first_val):
    """The cut-offs whose label windows end by the first validation cut-off."""
    kept = []
    for t in cutoffs:
        try:
            check_no_leak({"train_as_of": [t]}, target, first_val)
            kept.append(t)
        except InputError:
            pass
    return kept


# How many passes over its training contexts a time budget should allow: the
# contexts of the latest cut-offs it can visit this often are trained on.
# Fewer, recent contexts visited many times teach more in a short budget than
# every cut-off visited once or twice.
BUDGET_PASSES = 8
# What a training step costs beyond the forward and backward passes that
# `Trainer.measure` times (the optimizer, packing a batch).
STEP_OVERHEAD = 1.15


def _budget_cutoffs(p, q, target, candidates, entities, timing, thin, condition, model,
                    config, deadline, t_start, minutes, np, step_contexts, recompute, say):
    """(training Sequences, validation Sequences, notes) for a time budget:
    the contexts of the latest of `candidates`, collected from the latest back
    until the budget left could visit them `BUDGET_PASSES` times at the
    speed measured on the first of them (and within a third of the budget);
    the latest fifth of the cut-offs collected validate."""
    from . import train_core as tc

    state = {"cap": None, "rate": None, "stopped": False}
    enough_cutoffs = 5

    def enough(batch, cells, n_cutoffs):
        if state["cap"] is None and int(batch.B) < 8 and n_cutoffs < 3:
            return False    # a few contexts time their overheads, not a step's work
        if state["cap"] is None:
            probe = tc.Trainer(model, tc.Head("binary"), config)
            packed = probe.cells(batch)
            # The speed is measured the way the steps will run.
            plan_memory(model, config.first_trained, packed, step_contexts, recompute, say)
            rate = probe.measure(packed) / STEP_OVERHEAD
            left = max(deadline - time.perf_counter(), 0.0) * 0.95
            # An epoch: the training four fifths forward and backward, the
            # validating fifth forward only (about a third of the cost).
            state["cap"] = rate * left / (BUDGET_PASSES * (4 / 5 + 1 / 15))
            state["rate"] = rate
        state["stopped"] = cells >= state["cap"] and n_cutoffs >= enough_cutoffs
        return state["stopped"]

    notes = []
    seqs = collect(p, q, target, candidates, entities, timing, notes,
                   until=t_start + minutes * 20.0, thin=thin, condition=condition,
                   enough=enough)
    got = sorted(set(seqs.cutoffs))
    n_val = validation_split(len(got))
    if not n_val:
        raise InputError("training needs labelled entities at two or more cut-offs; %d "
                         "have any" % len(got))
    cut_val = got[-n_val:]
    cut_train = _clear_of(got[:-n_val], target, cut_val[0])
    if len(cut_train) < len(got) - n_val:
        notes.append(_LEAK_NOTE % (len(got) - n_val - len(cut_train)))
    if state["stopped"]:
        notes.append("trained on the latest %d of %d cut-offs (from %s on): the time budget "
                     "visits their contexts about %d times at the measured %.0f cells/s"
                     % (len(got), len(candidates), format_time(got[0]), BUDGET_PASSES,
                        state["rate"]))
    return seqs.at_cutoffs(cut_train), seqs.at_cutoffs(cut_val), notes


def free_memory():
    """Bytes this process may still take: the system's available memory, or
    the room left under a control group's limit when that is less; None
    where neither can be read."""
    free = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    free = int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    for limit, used in (("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"),
                        ("/sys/fs/cgroup/memory/memory.limit_in_bytes",
                         "/sys/fs/cgroup/memory/memory.usage_in_bytes")):
        try:
            with open(limit) as f:
                cap = f.read().strip()
            with open(used) as f:
                current = int(f.read())
        except (OSError, ValueError):
            continue
        # "max" (v2) or a figure near 2**63 (v1) means no limit.
        if cap.isdigit() and int(cap) < 1 << 60:
            room = max(int(cap) - current, 0)
            free = room if free is None else min(free, room)
        break
    return free


def plan_memory(model, first, cells, step_contexts, recompute=None, say=None, free=None):
    """Decides whether training steps run each block again in the backward
    pass (`model.recompute`) rather than keep its activations: when asked
    (`recompute` True), or by default when a step of `step_contexts`
    contexts, measured on `cells` from block `first` up, would keep more
    than `ACTIVATION_SHARE` of the free memory.  Once on it stays on.
    Returns what train.json records of it."""
    from .torch_model import BLOCKS
    per = model.block_activation_bytes(cells, first) * (BLOCKS - first) / max(int(cells.B), 1)
    need = per * step_contexts
    free = free_memory() if free is None else free
    if recompute is None:
        on = free is not None and need > ACTIVATION_SHARE * free
        if on and not model.recompute and say:
            say("memory: a step would keep about %.1f GB of activations with %.1f GB free; "
                "each block runs again in the backward pass instead (slower, the same "
                "results)" % (need / 1e9, free / 1e9))
    else:
        on = bool(recompute)
    model.recompute = bool(model.recompute or on)
    return {"recompute": model.recompute, "step_activations": int(need), "free": free}


def plan_cache(n_cells, first, free, say=None):
    """Whether the packed batches of `n_cells` cells (with a frozen part
    below block `first`, its output too) stay in memory between epochs:
    when they take at most CACHE_SHARE of `free` bytes, or where that is
    unknown (None), when they are at most CACHE_CELLS cells."""
    from .torch_model import WIDTH
    need = int(n_cells) * (CELL_BYTES + (WIDTH * 4 if first > 0 else 0))
    on = int(n_cells) <= CACHE_CELLS if free is None else need <= CACHE_SHARE * free
    if not on and say:
        say("memory: the packed batches would take about %.1f GB%s; they are rebuilt every "
            "epoch instead (slower steps)" % (
                need / 1e9, "" if free is None else " with %.1f GB free" % (free / 1e9)))
    return {"on": bool(on), "bytes": need}


def _clock(s):
    s = max(int(s), 0)
    return "%dm%02ds" % (s // 60, s % 60) if s >= 60 else "%ds" % s


def _head_meta(p, q, cut_train, cut_val, rows, classes, nonneg, metric_name, value, epoch,
               notes):
    """The head's notes in fit-head's keys: `train_as_of` lists every cut-off
    whose labels the run saw (training and validation), for the leak check."""
    meta = {"query": q.text, "task": q.task, "target": q.plan["target"],
            "train_as_of": list(cut_train) + list(cut_val), "rows": int(rows),
            "classes": classes, "checkpoint": "model.safetensors",
            "label_history": p.options.label_history,
            "context_cells": p.options.context_cells, "sampling": p.options.sampling(),
            "validation": {"cutoffs": list(cut_val), "metric": metric_name, "value": value,
                           "epoch": epoch},
            "trained": True, "notes": list(notes)}
    if q.task == "regression":
        meta["nonnegative"] = bool(nonneg)
    return meta


def native_validation(p, q, paths, cut_val, va, y_va, metric, entities=None):
    """The validation metric of the written checkpoint and head, computed by
    the library on the same contexts (the predictor's job at each
    validation cut-off)."""
    np = need_torch()[0]
    from ..native.head import FineTuneHead
    from ..native.lib import VaduzError
    from ..native.model import Model
    from .scoring import Scorer

    try:
        model = Model(paths["model"])
        head = FineTuneHead.load(paths["head"])
    except VaduzError as e:
        raise InputError("the written model does not load: %s" % e) from None
    scorer = Scorer(model)
    out = None
    try:
        cut = np.asarray(va.cutoffs)
        for at in cut_val:
            rows = np.nonzero(cut == at)[0]
            if not len(rows):
                continue
            keys = [va.keys[i] for i in rows]
            population = p.population(q, at, entities=keys)
            job = p._job(q, population, at, "features", {})
            feats = scorer.run(job, population, {}, p.options.batch_size)
            got = np.asarray(head.predict(np.asarray(feats, np.float32)), np.float64)
            if out is None:
                out = np.full((len(va), got.shape[1]), np.nan)
            out[rows] = got
    finally:
        scorer.close()
        head.close()
        model.close()
    return metric(out, y_va), out
