"""The forward pass in PyTorch, timed against vaduz_u.so.

The PyTorch model is the package's own mirror of the forward
(vaduz/model/torch_model.py, the one the trainer trains): ``torch.nn``
modules, fp32, attention either over the runtime's segments or, with
``--attention dense``, over one S x S additive mask per attention kind (the
plain formulation a PyTorch user would write first).  It loads the same
checkpoint as the library (any weight kind; quantized ones dequantized) and
runs the same batch.  The script first checks that both give the same
predictions for every slot, then times them in one process, interleaved
(ours, torch, ours, torch, ...), and prints cells/s.

    cmake --build build -j2 --target vaduz_u vaduz-make-checkpoint
    build/vaduz-make-checkpoint --kind f32 /tmp/vaduz_f32.safetensors
    /usr/bin/python3 bench/torch_forward.py /tmp/vaduz_f32.safetensors

Options: --shapes 1x256,8x256 (B x S), --threads 1,2, --rounds N,
--attention segments,dense, --bf16 (block products in bfloat16), --check-only.  PyTorch (Debian: python3-torch) is needed only here; it is
no dependency of the library, its tests or its package.  Debian's torch
uses whichever libblas.so.3 the system selects; with the reference BLAS its
products are several times slower, so install libopenblas0-openmp (or put
its library directory on LD_LIBRARY_PATH) before timing.

"threads" is the ``threads`` argument of ``rt_forward`` for ours and
``torch.set_num_threads`` for PyTorch; both bound every step of a pass,
the matrix products included.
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
    sys.exit("torch_forward.py: needs PyTorch and numpy (apt-get install python3-torch): %s" % e)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import vaduz  # noqa: E402  (the source tree's package; it finds build/vaduz_u.so)

from vaduz.model import torch_model as tm

EMBED = tm.EMBED
SHAPES = ((1, 256), (8, 256), (32, 256), (64, 128), (8, 1024))
TOLERANCE = 1e-4        # max |ours - torch| / spread of the predictions


# --------------------------------------------------------------------------
# Batch, shaped like bench/bench_forward.cc's (same generator and values)
# --------------------------------------------------------------------------

def lcg_floats(seed, n):
    """n draws of seed = seed * 1664525 + 1013904223 (mod 2^32), each as
    (seed >> 8) / 2^23 - 1, and the final seed: the generator of
    bench_forward.cc, unrolled with numpy (uint64 wrap-around is exact mod 2^32)."""
    a = np.full(n, 1664525, dtype=np.uint64)
    powers = np.cumprod(a)                              # a^1 .. a^n
    geometric = np.cumsum(np.concatenate((np.ones(1, np.uint64), powers[:-1])))
    seeds = (powers * np.uint64(seed) + np.uint64(1013904223) * geometric) & np.uint64(0xFFFFFFFF)
    return ((seeds >> np.uint64(8)).astype(np.float32) / np.float32(8388608.0)
            - np.float32(1.0)), int(seeds[-1])


def context_batch(B, S):
    """B sequences of S cells: rows of eight cells from three tables, each
    child row naming the row before it, one masked cell (the first) per
    sequence and the last S/32 slots padding."""
    N = B * S
    text, seed = lcg_floats(99, N * EMBED)
    names, seed = lcg_floats(seed, N * EMBED)
    per_cell, _ = lcg_floats(seed, N * 3)               # number, datetime, boolean per cell
    s = np.tile(np.arange(S), B)
    row, col = s // 8, s % 8
    table = row % 3
    parents = np.full((N, 5), -1, dtype=np.int64)
    parents[:, 0] = np.where(table > 0, row - 1, -1)
    masked = np.zeros(N, dtype=np.uint8)
    masked[::S] = 1
    return vaduz.Batch(
        B, S,
        node_ids=row.astype(np.int64),
        parent_ids=parents.reshape(-1),
        column_ids=(table * 8 + col).astype(np.int64),
        table_ids=table.astype(np.int64),
        is_padding=(s >= S - S // 32).astype(np.uint8),
        sem_types=(col % 4).astype(np.int64),
        is_masked=masked,
        number_values=per_cell[0::3].copy(),
        datetime_values=per_cell[1::3].copy(),
        boolean_values=np.where(per_cell[2::3] > 0, 1.0, 0.0).astype(np.float32),
        text_embeddings=text,
        column_name_embeddings=names)


def edge_batch():
    """Three small sequences with what the benchmark batch lacks: columns
    out of order, padding in the middle, parents named twice or naming the
    row itself, rows with several parents, negative node ids, NaN values,
    masked cells of every type and an unknown semantic type.  Set
    RT_COL_KEY_CAP to a small number to exercise the key cap as well."""
    rng = np.random.RandomState(7)
    B, S = 3, 48
    N = B * S
    node = rng.randint(-1, 9, N)
    parents = np.where(rng.rand(N, 5) < 0.35, rng.randint(-1, 9, (N, 5)), -1)
    parents[::7, 1] = parents[::7, 0]                  # the same parent twice
    parents[::11, 2] = node[::11]                      # the row names itself
    sem = rng.randint(0, 4, N)
    sem[::17] = 5
    values = rng.randn(3, N).astype(np.float32)
    values[:, ::5] = np.nan
    masked = (rng.rand(N) < 0.2).astype(np.uint8)
    masked[:4] = 1
    padding = (rng.rand(N) < 0.15).astype(np.uint8)
    padding[S:S + 3] = 1
    padding[2 * S:3 * S] = 0
    return vaduz.Batch(
        B, S,
        node_ids=node.astype(np.int64),
        parent_ids=parents.astype(np.int64).reshape(-1),
        column_ids=rng.randint(0, 6, N).astype(np.int64),
        table_ids=rng.randint(0, 2, N).astype(np.int64),
        is_padding=padding,
        sem_types=sem.astype(np.int64),
        is_masked=masked,
        number_values=values[0].copy(),
        datetime_values=values[1].copy(),
        boolean_values=values[2].copy(),
        text_embeddings=rng.uniform(-1, 1, N * EMBED).astype(np.float32),
        column_name_embeddings=rng.uniform(-1, 1, N * EMBED).astype(np.float32))


def torch_cells(batch, dtype=torch.float32, attention="segments"):
    return tm.Cells(batch, dtype=dtype, attention=attention)


# --------------------------------------------------------------------------
# Agreement and timing
# --------------------------------------------------------------------------

def check(ours_model, torch_model, torch64, batch, threads):
    """Largest |ours - torch| over all slots, relative to the spread of the
    predictions; with torch64, the same for both against an fp64 run."""
    B, S = batch.B, batch.S
    ours = torch.from_numpy(np.asarray(ours_model.forward_tokens(batch, threads=threads),
                                       dtype=np.float32)).view(B, S)
    ours_seq = torch.from_numpy(np.asarray(ours_model.forward(batch, threads=threads)))
    with torch.inference_mode():
        pred, _ = torch_model(torch_cells(batch))
    seq = (pred * torch.from_numpy(np.asarray(batch.is_masked).reshape(B, S) != 0)).sum(-1)
    spread = float(pred.max() - pred.min())
    rel = float((ours - pred).abs().max()) / spread
    rel_seq = float((ours_seq - seq).abs().max()) / spread
    line = "  agree %4dx%-5d  rel.diff %.2e (per slot), %.2e (per sequence)" % (B, S, rel, rel_seq)
    if torch64 is not None:
        with torch.inference_mode():
            ref = torch64(torch_cells(batch, torch.float64))[0]
        line += "; vs fp64: ours %.2e, torch %.2e" % (
            float((ours.double() - ref).abs().max()) / spread,
            float((pred.double() - ref).abs().max()) / spread)
    print(line, flush=True)
    return max(rel, rel_seq)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def compare(ours_model, torch_model, B, S, threads, rounds, gap, attention):
    batch = context_batch(B, S)
    cells = torch_cells(batch, attention=attention)
    torch.set_num_threads(threads)

    def run_ours():
        ours_model.forward(batch, threads=threads)

    def run_torch():
        with torch.inference_mode():
            torch_model(cells)

    run_ours(), run_torch()                              # warm-up: buffers, thread pools
    t_ours, t_torch = [], []
    for _ in range(rounds):
        time.sleep(gap)   # let the other runtime's spinning workers go idle
        t_ours.append(timed(run_ours))
        time.sleep(gap)
        t_torch.append(timed(run_torch))
    cells_n = B * S
    ours_rate = cells_n / statistics.median(t_ours)
    torch_rate = cells_n / statistics.median(t_torch)
    print("%4d %5d %7d %-9s %12.0f %12.0f %7.2f" % (B, S, threads, attention, ours_rate,
                                                  torch_rate, ours_rate / torch_rate),
          flush=True)


def blas_library():
    """The BLAS torch linked (the Debian package takes whichever libblas.so.3
    the system's alternatives select)."""
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f}
    libs = sorted(p for p in paths if re.search(r"/lib(open)?blas[^/]*\.so|/libmkl_", p))
    return ", ".join(libs) or "?"


def parse_shapes(text):
    return [tuple(int(v) for v in s.split("x")) for s in text.split(",")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("checkpoint", help="a checkpoint (vaduz-make-checkpoint --kind f32)")
    ap.add_argument("--shapes", type=parse_shapes, default=list(SHAPES), help="e.g. 1x256,8x1024")
    ap.add_argument("--threads", type=lambda s: [int(v) for v in s.split(",")], default=[1, 2])
    ap.add_argument("--rounds", type=int, default=3, help="timed calls of each, interleaved")
    ap.add_argument("--gap", type=float, default=0.05, help="seconds idle before each call")
    ap.add_argument("--attention", type=lambda s: s.split(","), default=["segments", "dense"],
                    help="segments, dense or both (timed one after the other)")
    ap.add_argument("--bf16", action="store_true",
                    help="torch's block products in bfloat16 (agreement then not checked)")
    ap.add_argument("--check-only", action="store_true")
    args = ap.parse_args()

    torch.zeros(4, 4) @ torch.zeros(4, 4)               # loads the BLAS library
    blas = blas_library()
    tensors = tm.read_checkpoint(args.checkpoint)
    torch_model = tm.CellModel.from_tensors(tensors).eval()
    ours_model = vaduz.Model(args.checkpoint)
    torch64 = tm.CellModel.from_tensors(tensors).double().eval()
    del tensors

    print("torch %s (BLAS %s), vaduz_u %s, load %s"
          % (torch.__version__, blas, vaduz.library_path(),
             open("/proc/loadavg").read().split()[0]))
    if "openblas" not in blas and "mkl" not in blas:
        print("warning: torch's matrix products use the reference BLAS, several times slower "
              "than a tuned one; install libopenblas0-openmp for a fair comparison")
    print("agreement (max |ours - torch| / (max - min of torch's predictions), "
          "tolerance %.0e):" % TOLERANCE)
    torch.set_num_threads(max(args.threads))
    worst = check(ours_model, torch_model, torch64, edge_batch(), max(args.threads))
    for B, S in args.shapes:
        worst = max(worst, check(ours_model, torch_model, torch64 if B * S <= 2048 else None,
                                 context_batch(B, S), max(args.threads)))
    del torch64
    if args.bf16:
        torch_model.matmul_dtype = torch.bfloat16
        print("torch's block products now in bfloat16")
    elif worst > TOLERANCE:
        sys.exit("torch_forward.py: outputs differ by %.2e of their spread (tolerance %.0e); "
                 "timings would compare different models" % (worst, TOLERANCE))
    if args.check_only:
        return
    print("\n   B     S threads attention ours cells/s torch cells/s  ours/torch")
    for B, S in args.shapes:
        for threads in args.threads:
            for attention in args.attention:
                compare(ours_model, torch_model, B, S, threads, args.rounds, args.gap,
                        attention)
    print("load after: %s" % open("/proc/loadavg").read().split()[0])


if __name__ == "__main__":
    main()
