"""Training the backbone and a head with PyTorch, on batches and labels.

This module knows nothing of databases, queries or the sampler: it takes the
batches the host builds (anything with the batch fields, wrapped once in a
`Cells`) and one label per sequence, and trains `CellModel` plus a `Head` on
the sequences' target features (per sequence, the sum of the final
normalised states of its masked cells, which is what the library's
``encode_targets`` returns and its fine-tune heads read).

- `Head`: a linear head for binary (logistic loss), regression (squared or
  absolute error on the standardised target) or multiclass (cross-entropy);
- `TrainConfig` and `Trainer`: AdamW with decoupled weight decay on the
  matrices only, optional warm-up and cosine decay, gradient clipping, an
  option to train only the top K blocks (the encoder and the lower blocks
  then run without gradients, and their output is cached per batch), and
  bfloat16 block products;
- `Trainer.save_state` / `Trainer.from_state`: one file with the model's,
  the head's and the optimizer's state, the step, the random generators and
  whatever the caller adds, written atomically; resuming continues bit for
  bit as an uninterrupted run (same thread count);
- `Trainer.export`: model.safetensors (the runtime's checkpoint, F32),
  head.safetensors (the library's head file) and model-<kind>.safetensors
  for each quantized kind asked for.

Results are deterministic for a given seed and thread count: nothing here
draws random numbers except `Trainer.permutation`, from the trainer's own
generator, whose state is part of the saved state.
"""

import contextlib
import io
import os
import random
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from .fit import write_head
from .torch_model import (BLOCKS, WIDTH, WEIGHT_KINDS, CellModel, Cells, atomic_write,
                          read_checkpoint, write_checkpoint)

TASK_IDS = {"binary": 0, "regression": 1, "multiclass": 2}
# Squared error fits the mean, absolute error the median: the one that
# minimises mean absolute error, the metric regression is judged by.
REGRESSION_LOSSES = ("squared", "absolute")
STATE_FORMAT = "vaduz-train-state"
STATE_VERSION = 1


# --------------------------------------------------------------------------
# Head
# --------------------------------------------------------------------------

class Head(nn.Module):
    """A linear map from 512-wide target features to the task's outputs.

    `forward` gives what the library's head computes from the same features:
    a logit (binary), one logit per class (multiclass) or the predicted value
    (regression).  For regression the layer works on the standardised target
    ((y - target_mean) / target_std) and the scaling is folded into the
    exported weights."""

    def __init__(self, task, n_outputs=1, target_mean=0.0, target_std=1.0,
                 loss="squared"):
        super().__init__()
        if loss not in REGRESSION_LOSSES:
            raise ValueError("a regression loss is one of %s, not %r"
                             % (", ".join(REGRESSION_LOSSES), loss))
        if task not in TASK_IDS:
            raise ValueError("a head is trained for %s, not %r" % (", ".join(TASK_IDS), task))
        if task == "multiclass" and n_outputs < 2:
            raise ValueError("a multiclass head needs at least two classes")
        if task != "multiclass":
            n_outputs = 1
        if not (target_std > 0 and np.isfinite(target_std) and np.isfinite(target_mean)):
            raise ValueError("the target's mean must be finite and its std positive")
        self.task = task
        self.n_outputs = n_outputs
        self.target_mean = float(target_mean)
        self.target_std = float(target_std)
        self.regression_loss = loss
        self.linear = nn.Linear(WIDTH, n_outputs)
        with torch.no_grad():
            self.linear.weight.zero_()
            self.linear.bias.zero_()

    @classmethod
    def for_labels(cls, task, labels, n_outputs=None, loss="squared"):
        """A zero-weight head whose bias predicts the labels' prior: the
        log-odds of the positive rate (binary), the log class frequencies
        (multiclass), the value that minimises `loss` (regression: the mean
        for squared error, the median for absolute error; the labels' mean
        and standard deviation are its scale)."""
        y = np.asarray(labels, np.float64).reshape(-1)
        if y.size == 0:
            raise ValueError("no labels")
        if task == "regression":
            std = float(y.std())
            head = cls(task, 1, float(y.mean()), std if std > 0 else 1.0, loss=loss)
            if loss == "absolute":
                with torch.no_grad():
                    head.linear.bias.fill_((float(np.median(y)) - head.target_mean)
                                           / head.target_std)
            return head
        if task == "binary":
            head = cls(task)
            p = min(max(float(y.mean()), 1e-4), 1 - 1e-4)
            prior = [np.log(p / (1 - p))]
        else:
            n = int(n_outputs if n_outputs is not None else y.max() + 1)
            head = cls(task, n)
            freq = np.bincount(y.astype(np.int64), minlength=n)[:n] + 1.0
            prior = np.log(freq / freq.sum())
        with torch.no_grad():
            head.linear.bias.copy_(torch.tensor(prior, dtype=torch.float32))
        return head

    def meta(self):
        return {"task": self.task, "n_outputs": self.n_outputs,
                "target_mean": self.target_mean, "target_std": self.target_std,
                "loss": self.regression_loss}

    def forward(self, features):
        out = self.linear(features)
        if self.task == "regression":
            out = out * self.target_std + self.target_mean
        return out

    def loss(self, features, labels, weights=None):
        """Mean loss over the sequences (weighted when `weights` is given)."""
        z = self.linear(features)
        if self.task == "binary":
            per = F.binary_cross_entropy_with_logits(z[:, 0], labels.to(z.dtype),
                                                     reduction="none")
        elif self.task == "regression":
            target = (labels.to(z.dtype) - self.target_mean) / self.target_std
            per = (z[:, 0] - target)
            per = per.abs() if self.regression_loss == "absolute" else per.pow(2)
        else:
            per = F.cross_entropy(z, labels.long(), reduction="none")
        if weights is None:
            return per.mean()
        w = weights.to(per.dtype)
        return (per * w).sum() / w.sum()

    def exported(self):
        """(weight (N, 512), bias (N,)) as float32 arrays in the head file's
        units: the standardisation of a regression target folded in."""
        w = self.linear.weight.detach().double().numpy()
        b = self.linear.bias.detach().double().numpy()
        if self.task == "regression":
            w, b = w * self.target_std, b * self.target_std + self.target_mean
        return w.astype(np.float32), b.astype(np.float32)

    def save(self, path):
        w, b = self.exported()
        write_head(path, self.task, w, b)


# --------------------------------------------------------------------------
# Configuration
# --------------------------------------------------------------------------

class TrainConfig:
    """Optimisation settings (all plain values, recorded in the state file).

    lr, head_lr   - AdamW learning rates of the backbone and of the head;
    weight_decay  - decoupled decay of the matrices (not of scales, biases,
                    embeddings);
    betas, eps    - AdamW's moment decay rates and epsilon;
    grad_clip     - clip the global gradient norm to this (0: no clipping);
    warmup_steps  - linear warm-up of both rates from 0;
    total_steps   - when set, cosine decay to 0 at this step;
    top_k         - train only the top K blocks (and the final norm and the
                    head); None or 12 trains everything, 0 only the head;
    bf16          - block products in bfloat16 (32-bit accumulation);
    cache_frozen  - keep each batch's output of the frozen part on its Cells;
    ema           - when above 0, the decay of an exponential moving average
                    of the trained weights (the head's too), which predicts,
                    validates and is exported in their place;
    seed          - the trainer generator's seed;
    threads       - torch threads (0: leave torch's setting)."""

    FIELDS = {"lr": 3e-4, "head_lr": 1e-3, "weight_decay": 0.01, "betas": (0.9, 0.999),
              "eps": 1e-8, "grad_clip": 1.0, "warmup_steps": 0, "total_steps": None,
              "top_k": None, "bf16": False, "cache_frozen": True, "ema": 0.0, "seed": 0,
              "threads": 0}

    def __init__(self, **kw):
        unknown = set(kw) - set(self.FIELDS)
        if unknown:
            raise TypeError("unknown training option(s): %s" % ", ".join(sorted(unknown)))
        for k, v in self.FIELDS.items():
            setattr(self, k, kw.get(k, v))
        self.betas = tuple(self.betas)
        if self.top_k is not None and not 0 <= self.top_k <= BLOCKS:
            raise ValueError("top_k must be between 0 and %d" % BLOCKS)

    def to_dict(self):
        return {k: (list(v) if isinstance(v, tuple) else v)
                for k, v in ((k, getattr(self, k)) for k in self.FIELDS)}

    @classmethod
    def from_dict(cls, d):
        return cls(**d)

    @property
    def first_trained(self):
        """Index of the lowest trained block (BLOCKS when only the head
        trains); below it everything is frozen."""
        return 0 if self.top_k is None else BLOCKS - self.top_k


def deterministic():
    """Asks torch for deterministic kernels (the ones used here have them on
    the CPU at no cost)."""
    torch.use_deterministic_algorithms(True)


# --------------------------------------------------------------------------
# Trainer
# --------------------------------------------------------------------------

def _as_labels(labels, task):
    t = torch.as_tensor(np.asarray(labels))
    return t.long() if task == "multiclass" else t.float()


class Trainer:
    """Trains `model` and `head` with AdamW; see `TrainConfig`."""

    def __init__(self, model, head, config=None):
        self.model = model
        self.head = head
        self.config = config or TrainConfig()
        cfg = self.config
        if cfg.threads and cfg.threads > 0:
            torch.set_num_threads(cfg.threads)
        deterministic()
        model.matmul_dtype = torch.bfloat16 if cfg.bf16 else torch.float32
        self.step_count = 0
        self.generator = torch.Generator().manual_seed(int(cfg.seed))
        # Data-parallel runs set this: reduce(params, loss, sequences, cells)
        # turns this process's part of a batch into the whole batch's
        # gradients and returns the whole batch's (loss, cells).
        self.reduce = None
        first = cfg.first_trained
        trained = []
        for name, p in model.named_parameters():
            on = first == 0 or (name.startswith("blocks.")
                                and int(name.split(".")[1]) >= first) \
                or (name.startswith("norm_out.") and first < BLOCKS)
            # The decoders do not feed the head: they keep their weights.
            on = on and not name.startswith("dec_dict.")
            p.requires_grad_(on)
            if on:
                trained.append((name, p))
        decay = [p for n, p in trained if p.dim() == 2]
        no_decay = [p for n, p in trained if p.dim() != 2]
        groups = [
            {"params": decay, "base_lr": cfg.lr, "weight_decay": cfg.weight_decay},
            {"params": no_decay, "base_lr": cfg.lr, "weight_decay": 0.0},
            {"params": [head.linear.weight], "base_lr": cfg.head_lr,
             "weight_decay": cfg.weight_decay},
            {"params": [head.linear.bias], "base_lr": cfg.head_lr, "weight_decay": 0.0},
        ]
        groups = [g for g in groups if g["params"]]
        for g in groups:
            g["lr"] = g["base_lr"]
        self.trained = trained
        # The moving average starts at the weights as they are.
        self.ema = None
        if cfg.ema and cfg.ema > 0:
            self.ema = [p.detach().clone() for p in self._averaged_params()]
        self.optimizer = torch.optim.AdamW(groups, lr=cfg.lr, betas=cfg.betas, eps=cfg.eps,
                                           weight_decay=cfg.weight_decay, foreach=False)

    # -- pieces --

    def _averaged_params(self):
        return [p for _, p in self.trained] + [self.head.linear.weight, self.head.linear.bias]

    def _update_ema(self):
        # The average's warm-up: early steps weigh more, so the first
        # epoch's average is not held back by the random start.
        t = self.step_count
        decay = min(float(self.config.ema), (1.0 + t) / (10.0 + t))
        with torch.no_grad():
            for a, p in zip(self.ema, self._averaged_params()):
                a.mul_(decay).add_(p.detach(), alpha=1.0 - decay)

    def _swap_ema(self):
        if self.ema is None:
            return
        with torch.no_grad():
            for a, p in zip(self.ema, self._averaged_params()):
                kept = p.detach().clone()
                p.copy_(a)
                a.copy_(kept)

    @contextlib.contextmanager
    def averaged(self):
        """A context in which the model and head hold the averaged weights
        (the weights themselves when no average is kept)."""
        self._swap_ema()
        try:
            yield self
        finally:
            self._swap_ema()

    def lr_scale(self, step):
        """The schedule's factor for the step about to be taken (0-based)."""
        cfg = self.config
        s = 1.0
        if cfg.warmup_steps and step < cfg.warmup_steps:
            s = (step + 1) / cfg.warmup_steps
        if cfg.total_steps:
            done = min(step / cfg.total_steps, 1.0)
            s *= 0.5 * (1.0 + np.cos(np.pi * done))
        return s

    def permutation(self, n):
        """A random order of n items from the trainer's generator (saved and
        restored with the state), e.g. the batch order of an epoch."""
        return torch.randperm(n, generator=self.generator).tolist()

    def cells(self, batch, attention="segments"):
        """Wraps a host batch once; reuse the result across epochs."""
        return Cells(batch, attention=attention)

    def _lower(self, cells):
        """The hidden state entering the first trained block; computed
        without gradients (and cached on `cells`) when it is frozen."""
        first = self.config.first_trained
        model = self.model
        if first == 0:
            return model.encode(cells)
        key = ("frozen", id(model), first, model.matmul_dtype)
        h = cells.cache.get(key) if self.config.cache_frozen else None
        if h is None:
            with torch.no_grad():
                h = model.run_blocks(model.encode(cells), cells, 0, first)
            if self.config.cache_frozen:
                cells.cache[key] = h
        return h

    def features(self, cells):
        """Target features (B, 512), with gradients through the trained part."""
        model = self.model
        h = model.run_blocks(self._lower(cells), cells, self.config.first_trained, BLOCKS)
        return model.target_features(model.final(h), cells)

    # -- steps --

    def train_step(self, cells, labels, weights=None):
        """One optimizer step on one batch, or on several (a list of
        (cells, labels[, weights]) parts whose losses are averaged by their
        sequence counts).  Returns {"loss", "grad_norm", "cells", "seconds",
        "step", "lr_scale"}."""
        t0 = time.perf_counter()
        parts = cells if isinstance(cells, (list, tuple)) else [(cells, labels, weights)]
        self.model.train()
        self.head.train()
        self.optimizer.zero_grad(set_to_none=True)
        total = sum(p[0].B for p in parts)
        loss_sum, n_cells = 0.0, 0
        for part in parts:
            c, y = part[0], part[1]
            w = part[2] if len(part) > 2 and part[2] is not None else None
            y = _as_labels(y, self.head.task)
            w = torch.as_tensor(np.asarray(w, np.float32)) if w is not None else None
            loss = self.head.loss(self.features(c), y, w) * (c.B / total)
            loss.backward()
            loss_sum += float(loss.detach())
            n_cells += c.cells
        params = [p for _, p in self.trained] + list(self.head.parameters())
        if self.reduce is not None:
            loss_sum, n_cells = self.reduce(params, loss_sum, total, n_cells)
        if self.config.grad_clip and self.config.grad_clip > 0:
            gnorm = float(torch.nn.utils.clip_grad_norm_(params, self.config.grad_clip))
        else:
            gnorm = float(torch.norm(torch.stack([p.grad.norm() for p in params
                                                  if p.grad is not None])))
        scale = self.lr_scale(self.step_count)
        for g in self.optimizer.param_groups:
            g["lr"] = g["base_lr"] * scale
        self.optimizer.step()
        self.step_count += 1
        if self.ema is not None:
            self._update_ema()
        return {"loss": loss_sum, "grad_norm": gnorm, "cells": n_cells,
                "seconds": time.perf_counter() - t0, "step": self.step_count,
                "lr_scale": scale}

    def measure(self, cells):
        """Cells per second of a training step's forward and backward passes
        over `cells` (timed on the second of two runs, the first paying for
        first-touch costs), leaving the weights, the optimizer and every
        generator as they were."""
        self.model.train()
        seconds = 0.0
        for _ in range(2):
            t0 = time.perf_counter()
            self.features(cells).float().sum().backward()
            seconds = time.perf_counter() - t0
            self.optimizer.zero_grad(set_to_none=True)
        return cells.cells / max(seconds, 1e-9)

    def predict(self, cells):
        """The head's outputs (B, N) as float32 numpy: logits or values."""
        self.model.eval()
        self.head.eval()
        with torch.no_grad(), self.averaged():
            return self.head(self.features(cells)).float().numpy()

    def evaluate(self, cells, labels, weights=None):
        """Mean loss on a batch, without training."""
        self.model.eval()
        self.head.eval()
        w = torch.as_tensor(np.asarray(weights, np.float32)) if weights is not None else None
        with torch.no_grad(), self.averaged():
            return float(self.head.loss(self.features(cells),
                                        _as_labels(labels, self.head.task), w))

    # -- state --

    def state_dict(self, extra=None):
        return {
            "format": STATE_FORMAT, "version": STATE_VERSION,
            "config": self.config.to_dict(),
            "step": self.step_count,
            "model": self.model.state_dict(),
            "extra_tensors": self.model.extra_tensors,
            "head_meta": self.head.meta(),
            "head": self.head.state_dict(),
            "optimizer": self.optimizer.state_dict(),
            "ema": self.ema,
            "rng": {"trainer": self.generator.get_state(), "torch": torch.get_rng_state(),
                    "numpy": np.random.get_state(), "python": random.getstate()},
            "extra": extra or {},
        }

    def load_state_dict(self, state):
        self.model.load_state_dict(state["model"])
        self.model.extra_tensors = dict(state.get("extra_tensors", {}))
        self.head.load_state_dict(state["head"])
        self.optimizer.load_state_dict(state["optimizer"])
        if self.ema is not None:
            with torch.no_grad():
                for a, b in zip(self.ema, state["ema"]):
                    a.copy_(b)
        self.step_count = int(state["step"])
        rng = state["rng"]
        self.generator.set_state(rng["trainer"])
        torch.set_rng_state(rng["torch"])
        np.random.set_state(rng["numpy"])
        random.setstate(rng["python"])

    def save_state(self, path, extra=None):
        """Writes the whole training state to `path` atomically: an
        interrupted write leaves the previous file intact.  `extra` is any
        picklable record the caller wants back on resume (epoch, position in
        the epoch, losses so far)."""
        buf = io.BytesIO()
        torch.save(self.state_dict(extra), buf)
        atomic_write(path, [buf.getbuffer()])

    @classmethod
    def from_state(cls, path):
        """(trainer, extra) restored from a state file."""
        try:
            state = torch.load(path, map_location="cpu")
        except Exception as e:  # noqa: BLE001 - torch raises many kinds
            raise ValueError("%s is not a training state file: %s" % (path, e)) from None
        if not isinstance(state, dict) or state.get("format") != STATE_FORMAT:
            raise ValueError("%s is not a training state file" % path)
        if state.get("version") != STATE_VERSION:
            raise ValueError("%s: training state version %r is not supported"
                             % (path, state.get("version")))
        model = CellModel()
        meta = state["head_meta"]
        head = Head(meta["task"], meta["n_outputs"], meta["target_mean"], meta["target_std"],
                    loss=meta.get("loss", "squared"))
        trainer = cls(model, head, TrainConfig.from_dict(state["config"]))
        trainer.load_state_dict(state)
        return trainer, state["extra"]

    # -- output --

    def export(self, out_dir, quantize=()):
        """Writes out_dir/model.safetensors (F32), out_dir/head.safetensors
        and out_dir/model-<kind>.safetensors for each kind in `quantize`;
        returns {"model": path, "head": path, kind: path, ...}."""
        bad = [k for k in quantize if k not in WEIGHT_KINDS or k == "f32"]
        if bad:
            raise ValueError("unknown export kind %r (bf16, f16, i8, q4)" % bad[0])
        os.makedirs(out_dir, exist_ok=True)
        paths = {"model": os.path.join(out_dir, "model.safetensors"),
                 "head": os.path.join(out_dir, "head.safetensors")}
        # (The tensors share the parameters' memory: written within.)
        with self.averaged():
            tensors = self.model.tensors()
            write_checkpoint(paths["model"], tensors, "f32")
            self.head.save(paths["head"])
            for kind in quantize:
                paths[kind] = os.path.join(out_dir, "model-%s.safetensors" % kind)
                write_checkpoint(paths[kind], tensors, kind)
        return paths


def load_model(path, **kw):
    """A CellModel from a checkpoint of any kind (for --init)."""
    return CellModel.from_tensors(read_checkpoint(path), **kw)
