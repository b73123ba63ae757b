"""Training throughput of the PyTorch model against the library's forward.

Times one training step (forward, backward, AdamW update) of the package's
trainer (vaduz/model/train_core.py) on the benchmark's context batches, in
several variants, and the library's forward pass on the same batch, all in
one process and interleaved (native, variant 1, variant 2, ..., native, ...).
Prints cells/s (B x S per second, as bench/torch_forward.py counts them) and
each variant's ratio to the native forward.

    build/vaduz-make-checkpoint --kind f32 /tmp/vaduz_f32.safetensors
    /usr/bin/python3 bench/torch_train.py /tmp/vaduz_f32.safetensors

Variants (--variants, comma-separated):
    full-f32      every parameter trained, 32-bit products
    full-bf16     every parameter trained, bfloat16 block products
    topK-f32      only the top K blocks (and the head) trained; the frozen
    topK-bf16     part runs without gradients on every step
    topK-bf16-cached  the same with the frozen part's output cached per
                  batch: the steady state of the second and later epochs
    fwd-f32, fwd-bf16  the torch forward alone, without gradients
    *-dense       with S x S attention masks instead of segments
    *-recompute   each block run again in the backward pass instead of
                  keeping its activations (what train does when memory is short)

Options: --shapes 8x256,32x128 (B x S), --threads 2, --rounds 2.
Memory: every variant holds its own model copy, and a full-model step keeps
the activations of all twelve blocks for the backward pass (about 3 GB per
4096 cells); run the full-model variants a few at a time on large shapes.  PyTorch's
fp32 products go to whichever libblas.so.3 the system selects; the reference
BLAS is many times slower than OpenBLAS (libopenblas0-openmp, or its folder
on LD_LIBRARY_PATH).  bfloat16 products go to oneDNN, which needs no BLAS and
is fast on CPUs with AVX-512 BF16.
"""

import argparse
import os
import re
import statistics
import sys
import time

try:
    import numpy as np
    import torch
except ImportError as e:
    sys.exit("torch_train.py: needs PyTorch and numpy (apt-get install python3-torch): %s" % e)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vaduz  # noqa: E402
from torch_forward import blas_library, context_batch  # noqa: E402

from vaduz.model import torch_model as tm, train_core as tc

DEFAULT_VARIANTS = ("fwd-f32,fwd-bf16,full-f32,full-bf16,top2-bf16,top2-bf16-cached,"
                    "top4-bf16,top4-bf16-cached,full-bf16-dense")


class Variant:
    def __init__(self, name, tensors, threads):
        m = re.fullmatch(r"(fwd|full|top(\d+))-(f32|bf16)(-cached)?(-dense)?(-recompute)?", name)
        if not m:
            sys.exit("torch_train.py: unknown variant %r" % name)
        self.name = name
        self.forward_only = m.group(1) == "fwd"
        self.bf16 = m.group(3) == "bf16"
        self.cached = bool(m.group(4))
        self.attention = "dense" if m.group(5) else "segments"
        top_k = int(m.group(2)) if m.group(2) else None
        model = tm.CellModel.from_tensors(tensors)
        if self.forward_only:
            model.matmul_dtype = torch.bfloat16 if self.bf16 else torch.float32
            self.model = model.eval()
        else:
            self.trainer = tc.Trainer(model, tc.Head("binary"), tc.TrainConfig(
                top_k=top_k, bf16=self.bf16, cache_frozen=self.cached, threads=threads))
            model.recompute = bool(m.group(6))
        self.cells = {}

    def run(self, batch):
        key = id(batch)
        if key not in self.cells:
            self.cells[key] = tm.Cells(batch, attention=self.attention)
        cells = self.cells[key]
        if self.forward_only:
            with torch.no_grad():
                self.model(cells)
        else:
            self.trainer.train_step(cells, np.arange(batch.B) % 2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("checkpoint")
    ap.add_argument("--shapes", default="8x256,32x128",
                    type=lambda s: [tuple(int(v) for v in x.split("x")) for x in s.split(",")])
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--variants", default=DEFAULT_VARIANTS)
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.zeros(4, 4) @ torch.zeros(4, 4)
    tensors = tm.read_checkpoint(args.checkpoint)
    variants = [Variant(v, tensors, args.threads) for v in args.variants.split(",")]
    del tensors
    native = vaduz.Model(args.checkpoint)
    print("torch %s (BLAS %s), %d threads, load %s"
          % (torch.__version__, blas_library(), args.threads,
             open("/proc/loadavg").read().split()[0]), flush=True)
    print("%-22s %9s %10s %8s" % ("variant", "B x S", "cells/s", "/native"))
    for B, S in args.shapes:
        batch = context_batch(B, S)
        runs = [("native forward", lambda: native.forward(batch, threads=args.threads))]
        runs += [(v.name, (lambda v=v: v.run(batch))) for v in variants]
        for _, fn in runs:           # warm-up; fills the frozen caches
            fn()
        times = {name: [] for name, _ in runs}
        for _ in range(args.rounds):
            for name, fn in runs:
                time.sleep(0.05)
                t0 = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - t0)
        base = B * S / statistics.median(times["native forward"])
        for name, _ in runs:
            rate = B * S / statistics.median(times[name])
            print("%-22s %9s %10.0f %8.3f" % (name, "%dx%d" % (B, S), rate, rate / base),
                  flush=True)
    print("load after: %s" % open("/proc/loadavg").read().split()[0])


if __name__ == "__main__":
    main()
