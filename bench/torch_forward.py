"""The forward pass written in plain PyTorch, timed against vaduz_u.so.

The model is written the way a PyTorch user would write it from the
architecture description: ``torch.nn`` modules, fp32, dense masked attention
over each sequence's S cells (one additive mask per attention kind, built with
tensor ops from the batch's identifiers).  It loads the same F32 safetensors
checkpoint as the library and runs the same batch.  The script first checks
that both give the same predictions for every slot, then times them in one
process, interleaved (ours, torch, ours, torch, ...), and prints cells/s.

    cmake --build build -j2 --target vaduz_u vaduz-make-checkpoint
    build/vaduz-make-checkpoint --kind f32 /tmp/vaduz_f32.safetensors
    /usr/bin/python3 bench/torch_forward.py /tmp/vaduz_f32.safetensors

Options: --shapes 1x256,8x256 (B x S), --threads 1,2, --rounds N,
--check-only.  PyTorch (Debian: python3-torch) is needed only here; it is
no dependency of the library, its tests or its package.  Debian's torch
uses whichever libblas.so.3 the system selects; with the reference BLAS its
products are several times slower, so install libopenblas0-openmp (or put
its library directory on LD_LIBRARY_PATH) before timing.

"threads" is the ``threads`` argument of ``rt_forward`` for ours and
``torch.set_num_threads`` for PyTorch; both bound every step of a pass,
the matrix products included.
"""

import argparse
import json
import os
import re
import statistics
import sys
import time

try:
    import numpy as np
    import torch
    import torch.nn as nn
    import torch.nn.functional as F
except ImportError as e:
    sys.exit("torch_forward.py: needs PyTorch and numpy (apt-get install python3-torch): %s" % e)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import vaduz  # noqa: E402  (the source tree's package; it finds build/vaduz_u.so)

WIDTH, HEADS, HEAD_DIM, FFN, EMBED, BLOCKS = 512, 8, 64, 2048, 384, 12
SEM = ("number", "text", "datetime", "boolean")
KINDS = ("col", "feat", "nbr")
EPS = 1e-6


def col_key_cap():
    """The library's RT_COL_KEY_CAP: a leading decimal number, cut to 32
    bits; unset means 512, zero, negative or no number means no cap."""
    text = os.environ.get("RT_COL_KEY_CAP")
    if text is None:
        return 512
    m = re.match(r"\s*[+-]?\d+", text)
    v = max(-2**63, min(2**63 - 1, int(m.group()))) if m else 0
    v &= 0xFFFFFFFF
    v = v - 2**32 if v >= 2**31 else v
    return v if v > 0 else None


COL_KEY_CAP = col_key_cap()
SHAPES = ((1, 256), (8, 256), (32, 256), (64, 128), (8, 1024))
TOLERANCE = 1e-4        # max |ours - torch| / spread of the predictions


# --------------------------------------------------------------------------
# Checkpoint
# --------------------------------------------------------------------------

def load_safetensors(path):
    """name -> fp32 tensor, for every tensor of the file (F32 only)."""
    with open(path, "rb") as f:
        data = f.read()
    n = int.from_bytes(data[:8], "little")
    header = json.loads(data[8:8 + n])
    header.pop("__metadata__", None)
    out = {}
    for name, t in header.items():
        if t["dtype"] != "F32":
            sys.exit("torch_forward.py: %s is %s; this comparison needs an F32 checkpoint "
                     "(vaduz-make-checkpoint --kind f32)" % (name, t["dtype"]))
        a, b = t["data_offsets"]
        arr = np.frombuffer(data, dtype="<f4", count=(b - a) // 4, offset=8 + n + a)
        out[name] = torch.from_numpy(arr.reshape(t["shape"]).copy())
    return out


def rms_norm(x, scale):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * scale


def linear(weight, bias=None):
    layer = nn.Linear(weight.shape[1], weight.shape[0], bias=bias is not None)
    with torch.no_grad():
        layer.weight.copy_(weight)
        if bias is not None:
            layer.bias.copy_(bias)
    return layer


# --------------------------------------------------------------------------
# Model: one class per block kind
# --------------------------------------------------------------------------

class CellEncoder(nn.Module):
    """Input encoding: the normalised column-name embedding plus either the
    normalised value encoding of the cell's type or, for a masked cell, that
    type's mask embedding.  Padding cells start from zero."""

    def __init__(self, t):
        super().__init__()
        self.col_name = linear(t["enc_dict.col_name.weight"], t["enc_dict.col_name.bias"])
        self.col_name_norm = nn.Parameter(t["norm_dict.col_name.scale"])
        self.enc = nn.ModuleList(linear(t["enc_dict.%s.weight" % s], t["enc_dict.%s.bias" % s])
                                 for s in SEM)
        self.norm = nn.ParameterList(nn.Parameter(t["norm_dict.%s.scale" % s]) for s in SEM)
        self.mask_emb = nn.ParameterList(nn.Parameter(t["mask_emb.%s" % s]) for s in SEM)

    def forward(self, cells):
        valid = cells["valid"].unsqueeze(-1)
        h = rms_norm(self.col_name(cells["column_name_embeddings"]), self.col_name_norm)
        inputs = (cells["number_values"].nan_to_num(0.0).unsqueeze(-1),
                  cells["text_embeddings"],
                  cells["datetime_values"].nan_to_num(0.0).unsqueeze(-1),
                  cells["boolean_values"].nan_to_num(0.0).unsqueeze(-1))
        masked = cells["is_masked"].unsqueeze(-1)
        for t, x in enumerate(inputs):
            value = torch.where(masked, self.mask_emb[t], rms_norm(self.enc[t](x), self.norm[t]))
            h = h + value * (cells["sem_types"] == t).unsqueeze(-1)
        return h * valid


class Attention(nn.Module):
    """Pre-normalised, gated multi-head attention restricted by a mask.

    Queries and keys are RMS-normalised per head; the scores of a query are
    scaled by its head's learned scale times ln(number of keys it sees) / 64
    (no 1/sqrt(d)).  The output is gated by 2 * sigmoid(g) and projected back
    into the residual stream; a query without keys contributes nothing."""

    def __init__(self, t, prefix, norm):
        super().__init__()
        self.norm = nn.Parameter(norm)
        self.qkvg = linear(torch.cat([t[prefix + w + ".weight"] for w in ("wq", "wk", "wv", "wg")]))
        self.wo = linear(t[prefix + "wo.weight"])
        self.q_norm = nn.Parameter(t[prefix + "q_norm.scale"])
        self.k_norm = nn.Parameter(t[prefix + "k_norm.scale"])
        self.head_scale = nn.Parameter(t[prefix + "scale"])

    def forward(self, h, mask):
        B, S, _ = h.shape
        q, k, v, g = self.qkvg(rms_norm(h, self.norm)).split(WIDTH, dim=-1)
        heads = lambda x: x.view(B, S, HEADS, HEAD_DIM).transpose(1, 2)  # noqa: E731
        # (B, 1, S, 1) log-count times (1, H, 1, 1) head scale, over 64.
        c = (self.head_scale.view(1, HEADS, 1, 1) * mask.log_keys) * (1.0 / HEAD_DIM)
        q = rms_norm(heads(q), self.q_norm) * c
        k = rms_norm(heads(k), self.k_norm)
        o = attend(q, k, heads(v), mask.bias)
        o = o.transpose(1, 2).reshape(B, S, WIDTH) * mask.has_keys
        return h + self.wo(2.0 * o * torch.sigmoid(g))


class FeedForward(nn.Module):
    """Pre-normalised SwiGLU: w2(silu(w1 x) * w3 x), added to the residual."""

    def __init__(self, t, prefix):
        super().__init__()
        self.norm = nn.Parameter(t[prefix + "norms.ffn.scale"])
        self.w1 = linear(t[prefix + "ffn.w1.weight"])
        self.w2 = linear(t[prefix + "ffn.w2.weight"])
        self.w3 = linear(t[prefix + "ffn.w3.weight"])

    def forward(self, h):
        x = rms_norm(h, self.norm)
        return h + self.w2(F.silu(self.w1(x)) * self.w3(x))


class Block(nn.Module):
    def __init__(self, t, i):
        super().__init__()
        p = "blocks.%d." % i
        self.attns = nn.ModuleList(Attention(t, p + "attns.%s." % k, t[p + "norms.%s.scale" % k])
                                   for k in KINDS)
        self.ffn = FeedForward(t, p)

    def forward(self, h, masks):
        for attn, mask in zip(self.attns, masks):
            h = attn(h, mask)
        return self.ffn(h)


class NumberDecoder(nn.Module):
    def __init__(self, t):
        super().__init__()
        self.norm = nn.Parameter(t["norm_out.scale"])
        self.dec = linear(t["dec_dict.number.weight"], t["dec_dict.number.bias"])

    def forward(self, h):
        return self.dec(rms_norm(h, self.norm)).squeeze(-1)


class CellModel(nn.Module):
    def __init__(self, t):
        super().__init__()
        self.encoder = CellEncoder(t)
        self.blocks = nn.ModuleList(Block(t, i) for i in range(BLOCKS))
        self.decoder = NumberDecoder(t)

    def forward(self, cells):
        """(per-slot predictions (B, S), per-sequence sum over masked cells (B,))."""
        masks = attention_masks(cells)
        h = self.encoder(cells)
        for block in self.blocks:
            h = block(h, masks)
        pred = self.decoder(h)
        return pred, (pred * cells["is_masked"]).sum(-1)


if hasattr(F, "scaled_dot_product_attention"):
    def attend(q, k, v, bias):
        return F.scaled_dot_product_attention(q, k, v, attn_mask=bias, scale=1.0)
else:
    def attend(q, k, v, bias):
        # torch < 2.0 has no fused attention, and its CPU batched product
        # (bmm) without MKL runs several times slower than 2-D products,
        # which reach BLAS: one product per sequence and head.
        out = torch.empty_like(q)
        for b in range(q.shape[0]):
            for h in range(q.shape[1]):
                w = torch.softmax(torch.addmm(bias[b, 0], q[b, h], k[b, h].t()), dim=-1)
                torch.mm(w, v[b, h], out=out[b, h])
        return out


# --------------------------------------------------------------------------
# Which cells attend to which
# --------------------------------------------------------------------------

class Mask:
    """One attention kind's relation as tensors: `bias` (B, 1, S, S) is
    ln(multiplicity) of key k for query q (a key can be listed more than
    once) or -inf; `log_keys` (B, 1, S, 1) is ln(max(1, key count rounded to
    bfloat16)); `has_keys` (B, S, 1) marks queries with at least one key."""

    def __init__(self, mult, dtype):
        mult = mult.to(dtype)
        count = mult.sum(-1)
        self.has_keys = (count > 0).unsqueeze(-1).to(dtype)
        # A query without keys gets a harmless all-zero row; its output is
        # zeroed by has_keys.
        self.bias = mult.log().masked_fill((count == 0).unsqueeze(-1), 0.0).unsqueeze(1)
        rounded = count.float().to(torch.bfloat16).float().to(dtype)
        self.log_keys = rounded.clamp(min=1.0).log().view(count.shape[0], 1, -1, 1)


def attention_masks(cells):
    """The three relations of each sequence's non-padding cells:
    col  - same column key (column id << 32 xor table id); only the first
           COL_KEY_CAP cells of a column (in slot order) serve as keys;
    feat - the cells of the query's row and of the rows it names as parents;
    nbr  - the cells of rows naming the query's row as a parent, once per
           parent slot that names it."""
    valid = cells["valid"]
    pair = valid.unsqueeze(-1) & valid.unsqueeze(-2)
    node, parents = cells["node_ids"], cells["parent_ids"]           # (B, S), (B, S, 5)
    S = node.shape[1]

    key = (cells["column_ids"] << 32) ^ cells["table_ids"]
    same_col = pair & (key.unsqueeze(-1) == key.unsqueeze(-2))
    earlier = torch.ones(S, S, dtype=torch.bool).tril(-1)            # [k, j]: j before k
    rank = (same_col & earlier).sum(-1)                              # place of k in its column
    col = same_col & (rank < COL_KEY_CAP).unsqueeze(-2) if COL_KEY_CAP else same_col

    same_row = node.unsqueeze(-1) == node.unsqueeze(-2)
    # parent p of query q names the row of key k (distinct parents: a key is in one row)
    names = (parents.unsqueeze(2) == node.unsqueeze(1).unsqueeze(-1)) & (parents >= 0).unsqueeze(2)
    feat = pair & (same_row | names.any(-1))

    # times key k names the row of query q
    named_by = ((parents.unsqueeze(1) == node.unsqueeze(2).unsqueeze(-1))
                & (parents >= 0).unsqueeze(1)).sum(-1)
    nbr = named_by * pair

    dtype = cells["text_embeddings"].dtype
    return [Mask(col, dtype), Mask(feat, dtype), Mask(nbr, dtype)]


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


def torch_cells(batch, dtype=torch.float32):
    B, S = batch.B, batch.S
    t = lambda name: torch.from_numpy(np.asarray(getattr(batch, name)))  # noqa: E731
    cells = {name: t(name).view(B, S) for name in
             ("node_ids", "column_ids", "table_ids", "sem_types")}
    cells["parent_ids"] = t("parent_ids").view(B, S, 5)
    cells["valid"] = t("is_padding").view(B, S) == 0
    cells["is_masked"] = t("is_masked").view(B, S) != 0
    for name in ("number_values", "datetime_values", "boolean_values"):
        cells[name] = t(name).view(B, S).to(dtype)
    for name in ("text_embeddings", "column_name_embeddings"):
        cells[name] = t(name).view(B, S, EMBED).to(dtype)
    return cells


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
        pred, seq = torch_model(torch_cells(batch))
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


def compare(ours_model, torch_model, B, S, threads, rounds, gap):
    batch = context_batch(B, S)
    cells = torch_cells(batch)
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
    print("%4d %5d %7d %12.0f %12.0f %7.2f" % (B, S, threads, ours_rate, torch_rate,
                                             ours_rate / torch_rate), flush=True)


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
    ap.add_argument("checkpoint", help="F32 checkpoint (vaduz-make-checkpoint --kind f32)")
    ap.add_argument("--shapes", type=parse_shapes, default=list(SHAPES), help="e.g. 1x256,8x1024")
    ap.add_argument("--threads", type=lambda s: [int(v) for v in s.split(",")], default=[1, 2])
    ap.add_argument("--rounds", type=int, default=3, help="timed calls of each, interleaved")
    ap.add_argument("--gap", type=float, default=0.05, help="seconds idle before each call")
    ap.add_argument("--check-only", action="store_true")
    args = ap.parse_args()

    torch.zeros(4, 4) @ torch.zeros(4, 4)               # loads the BLAS library
    blas = blas_library()
    tensors = load_safetensors(args.checkpoint)
    torch_model = CellModel(tensors).eval()
    ours_model = vaduz.Model(args.checkpoint)
    torch64 = CellModel(tensors).double().eval()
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
    if worst > TOLERANCE:
        sys.exit("torch_forward.py: outputs differ by %.2e of their spread (tolerance %.0e); "
                 "timings would compare different models" % (worst, TOLERANCE))
    if args.check_only:
        return
    print("\n   B     S threads  ours cells/s torch cells/s  ours/torch")
    for B, S in args.shapes:
        for threads in args.threads:
            compare(ours_model, torch_model, B, S, threads, args.rounds, args.gap)
    print("load after: %s" % open("/proc/loadavg").read().split()[0])


if __name__ == "__main__":
    main()
