"""Masked-cell pretraining: the backbone learns a database before any task.

Each step takes one database (in turn), a random cut-off among its row
times, a random table with rows known by then and a random column of it,
and a batch of that table's rows that hold a value in the column.  Their
contexts are assembled at the cut-off exactly as for a prediction (the row
anchored at the cut-off, its column's cell masked); besides that cell a
share of the other cells of each context is masked too.  Every masked cell
is scored against the value it hides through the model's two decoders:

- numbers: squared error of the number decoder on the standardised value;
- datetimes: squared error of the number decoder on the time before the
  cut-off, graded as the model reads it (`encode.datetime_input`);
- booleans: cross-entropy of the number decoder's output as a logit;
- text: cosine loss (1 - cosine) of the text decoder against the cell's
  text embedding.

A held-out set of batches (drawn with another seed) is scored before the
first step and after each round of steps; model.safetensors is written (to a
temporary file, then renamed) after every round, so an interrupted run
leaves the last complete checkpoint.
"""

import json
import os
import time

from ..data.encode import Embeddings, Target, pack_batch
from ..data.rows import BOOLEAN, DATETIME, NUMBER, TEXT
from ..errors import InputError
from ..sources.base import format_time
from ..native.graph import Graph, Policy
from .scoring import recent_edges
from .train import _check_writable, _versions, _write_json, check_rate, need_torch, plan_memory

ROUND = 25   # steps between held-out scores and checkpoint writes


class _Source:
    """One database's rows and what pretraining draws from them."""

    def __init__(self, p, np, before=None):
        self.p, self.np = p, np
        d = p.data
        self.d = d
        self.emb = Embeddings(d, "masked cell", p.xb)
        times = np.asarray(d.times, np.float64)
        self.times = times
        known = times[~np.isnan(times)]
        if not len(known):
            raise InputError("%s has no row times: pretraining draws cut-offs from them"
                             % p.db_name)
        self.t_lo, self.t_hi = np.quantile(known, 0.05), known.max()
        if before is not None:
            # Cut-offs before `before` only: a later period stays unseen, to
            # validate on.
            self.t_hi = min(self.t_hi, float(before))
            if not self.t_hi > self.t_lo:
                raise InputError("%s: no cut-off to draw before %s (its rows start %s)"
                                 % (p.db_name, format_time(before), format_time(self.t_lo)))
        cell_node = np.repeat(np.arange(d.n_nodes), np.diff(np.asarray(d.cell_ptr)))
        self.cell_node = cell_node
        self.cell_col = np.asarray(d.cell_col)
        self.cell_sem = np.asarray(d.cell_sem)
        table = np.asarray(d.node_table)[cell_node]
        # (table index, column gid, semantic type) of every column with values.
        self.columns = sorted({(int(t), int(c), int(s)) for t, c, s in
                               zip(table, self.cell_col, self.cell_sem)
                               if s in (NUMBER, TEXT, DATETIME, BOOLEAN)})
        self.by_column = {}
        for t, c, s in self.columns:
            m = (table == t) & (self.cell_col == c)
            self.by_column[(t, c)] = np.unique(cell_node[m])
        self.graph = None

    def _graph(self, as_of, pool):
        d, xb, np = self.d, self.p.xb, self.np
        times = self.times.copy()
        first, count = pool
        seg = times[first:first + count]
        seg[~(seg > as_of)] = as_of
        times[np.isnan(times)] = as_of
        # The same horizon as the predictor's contexts.
        src, dst = recent_edges(d, times, as_of, self.p.options.context_days, xb)
        return Graph(xb.f64(times) if hasattr(xb, "f64") else times, d.cells,
                     xb.i32(d.node_table), None, src, dst)

    def draw(self, rng, B, policy):
        """(batch, cells) of B rows of one (table, column) at a random
        cut-off, the column's cell masked; None when the draw finds no rows."""
        np, d = self.np, self.d
        for _ in range(20):
            at = float(rng.uniform(self.t_lo, self.t_hi))
            t, c, s = self.columns[rng.randint(len(self.columns))]
            nodes = self.by_column[(t, c)]
            tt = self.times[nodes]
            nodes = nodes[~(tt > at)]
            if len(nodes) >= 2:
                break
        else:
            return None
        chosen = rng.choice(nodes, size=min(B, len(nodes)), replace=False)
        pool = (int(d.offsets[t]), int(d.offsets[t + 1] - d.offsets[t]))
        g = self._graph(at, pool)
        try:
            contexts = [g.assemble(int(v), at, policy, pool=pool)[0] for v in chosen]
        finally:
            g.close()
        return pack_batch(d, self.emb, Target(c, s), [int(v) for v in chosen], contexts,
                          self.p.xb, at)

    def close(self):
        self.p.close()


def masked_loss(model, cells, values, torch):
    """Mean loss over the masked cells (see the module text) and their
    count."""
    import torch.nn.functional as F

    x = model.final(model.run_blocks(model.encode(cells), cells))
    m = cells.is_masked
    sem = cells.sem_types
    num = model.dec_dict["number"](x)[:, 0]
    parts = []
    for kind, v in ((NUMBER, cells.number_values[:, 0]), (DATETIME, cells.datetime_values[:, 0])):
        sel = m & (sem == kind) & torch.isfinite(values[kind])
        if sel.any():
            parts.append(((num[sel] - values[kind][sel]) ** 2).clamp(max=100.0))
    sel = m & (sem == BOOLEAN)
    if sel.any():
        parts.append(F.binary_cross_entropy_with_logits(num[sel], values[BOOLEAN][sel],
                                                        reduction="none"))
    tv = values[TEXT]
    sel = m & (sem == TEXT) & (tv.abs().sum(-1) > 0) & torch.isfinite(tv).all(-1)
    if sel.any():
        pred = model.dec_dict["text"](x[sel])
        parts.append(1.0 - F.cosine_similarity(pred, tv[sel], dim=-1))
    if not parts:
        return None, 0
    allp = torch.cat(parts)
    return allp.mean(), int(allp.numel())


def _prepare(batch, rng, rate, np, torch):
    """Cells of `batch` with a share `rate` of the other cells masked too,
    and the hidden values per semantic type."""
    from .torch_model import Cells

    B, S = int(batch.B), int(batch.S)
    valid = np.asarray(batch.is_padding).reshape(-1) == 0
    masked = np.asarray(batch.is_masked).reshape(-1).astype(bool)
    extra = valid & ~masked & (rng.rand(B * S) < rate)
    batch.is_masked[:] = (masked | extra).astype(np.uint8)
    cells = Cells(batch)
    f = lambda name: torch.from_numpy(np.asarray(getattr(batch, name), np.float32)  # noqa
                                      .reshape(B * S).copy())
    values = {NUMBER: f("number_values"), DATETIME: f("datetime_values"),
              BOOLEAN: f("boolean_values"),
              TEXT: torch.from_numpy(np.asarray(batch.text_embeddings, np.float32)
                                     .reshape(B * S, -1).copy())}
    return cells, values


def pretrain(args, open_db, progress=None, log=None):
    """Runs `vaduz pretrain` for the parsed command line `args`, opening
    each database with open_db(db) -> Predictor; returns its record (also
    written to DIR/pretrain.json)."""
    np, torch = need_torch("pretraining")
    from .torch_model import CellModel, CheckpointError, read_checkpoint, write_checkpoint

    t_start = time.perf_counter()
    deadline = t_start + args.minutes * 60.0 if args.minutes else None
    say = log or (lambda line: None)
    check_rate(args.lr)
    out_dir = args.out
    _check_writable(out_dir)
    if args.threads:
        torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True)
    torch.manual_seed(args.train_seed)
    if args.init:
        try:
            model = CellModel.from_tensors(read_checkpoint(args.init))
        except (CheckpointError, OSError, ValueError) as e:
            raise InputError("--init %s is not a model checkpoint: %s" % (args.init, e)) \
                from None
    else:
        model = CellModel.random(seed=args.train_seed + 1)
    model.matmul_dtype = torch.float32 if args.fp32 else torch.bfloat16
    sources = []
    try:
        for db in args.db:
            sources.append(_Source(open_db(db), np, getattr(args, "before", None)))
            say("%s: %d rows, %d columns to mask" % (
                db, sources[-1].d.n_nodes, len(sources[-1].columns)))
        o = sources[0].p.options
        policy = Policy(max_context_cells=o.context_cells, max_seed_cells=o.context_cells,
                        max_children=o.max_children, num_walks=o.walks,
                        walk_length=o.walk_length, seed=o.seed)
        decay = [p for n, p in model.named_parameters() if p.dim() == 2]
        rest = [p for n, p in model.named_parameters() if p.dim() != 2]
        opt = torch.optim.AdamW([{"params": decay, "weight_decay": 0.01},
                                 {"params": rest, "weight_decay": 0.0}], lr=args.lr,
                                foreach=False)
        B = args.batch_size
        hrng = np.random.RandomState(10_000 + args.train_seed)
        heldout = []
        for i in range(4 * len(sources)):
            b = sources[i % len(sources)].draw(hrng, B, policy)
            if b is not None:
                heldout.append(_prepare(b[0], hrng, args.mask_rate, np, torch))

        def score_heldout():
            model.eval()
            tot, n = 0.0, 0
            with torch.no_grad():
                for cells, values in heldout:
                    loss, k = masked_loss(model, cells, values, torch)
                    if loss is not None:
                        tot += float(loss) * k
                        n += k
            model.train()
            return tot / max(n, 1)

        # A held-out batch is a training batch's size and shape.
        memory = plan_memory(model, 0, heldout[0][0], B, getattr(args, "recompute", None),
                             say) if heldout else None
        curve = [score_heldout()]
        say("held-out masked-cell loss before training: %.4f" % curve[0])
        rng = np.random.RandomState(args.train_seed)
        step, cells_done, train_s, losses = 0, 0, 0.0, []
        path = os.path.join(out_dir, "model.safetensors")
        per = None
        while True:
            if args.steps and step >= args.steps:
                break
            if step >= args.epochs * 1000:
                break
            if deadline is not None and per is not None and \
                    time.perf_counter() + 2 * per > deadline:
                break
            t0 = time.perf_counter()
            drawn = sources[step % len(sources)].draw(rng, B, policy)
            if drawn is None:
                step += 1
                continue
            cells, values = _prepare(drawn[0], rng, args.mask_rate, np, torch)
            warm = min(1.0, (step + 1) / 20.0)
            for g in opt.param_groups:
                g["lr"] = args.lr * warm
            opt.zero_grad(set_to_none=True)
            loss, k = masked_loss(model, cells, values, torch)
            if loss is not None:
                loss.backward()
                torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
                opt.step()
                losses.append(float(loss))
            step += 1
            dt = time.perf_counter() - t0
            per = dt if per is None else 0.9 * per + 0.1 * dt
            cells_done += cells.cells
            train_s += dt
            if progress:
                progress("step %d  loss %.4f  %.0f cells/s" % (
                    step, sum(losses[-20:]) / max(len(losses[-20:]), 1),
                    cells_done / max(train_s, 1e-9)))
            if step % ROUND == 0:
                curve.append(score_heldout())
                write_checkpoint(path, model.tensors())
                if progress:
                    progress("step %d  held-out masked-cell loss %.4f" % (step, curve[-1]),
                             True)
        curve.append(score_heldout())
        try:
            write_checkpoint(path, model.tensors())
        except OSError as e:
            raise InputError("cannot write %s: %s" % (path, e.strerror or e)) from None
        from ..native.lib import VaduzError
        from ..native.model import Model

        try:
            Model(path).close()
        except VaduzError as e:
            raise InputError("the written checkpoint does not load: %s" % e) from None
        record = {"databases": [str(d) for d in args.db], "steps": step,
                  "batch_size": B, "lr": args.lr, "mask_rate": args.mask_rate,
                  "seed": args.train_seed, "heldout": curve, "losses": losses,
                  "cells_per_second": cells_done / max(train_s, 1e-9),
                  "seconds": time.perf_counter() - t_start, "model": path,
                  "context_cells": o.context_cells, "init": args.init,
                  "threads": torch.get_num_threads(), "memory": memory,
                  "versions": _versions()}
        _write_json(os.path.join(out_dir, "pretrain.json"), record)
        return record
    finally:
        for s in sources:
            s.close()
