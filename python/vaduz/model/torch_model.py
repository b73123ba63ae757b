"""The runtime's forward pass as a PyTorch module, and the runtime's
checkpoint format read and written from Python.

`CellModel` computes what ``vaduz_u.so`` computes for a batch of cells: the
same input encoding, the same three attention relations ("col", "feat",
"nbr") with the same key lists, normalisations, gates and activations, the
same final normalisation and decoders.  Its parameter names are the
checkpoint's tensor names, so ``state_dict()`` is the checkpoint.  It is the
model the trainer trains and the one the comparison benchmark times against
the library.

Attention runs over segments, as the runtime's does: each kind's relation is
a list of (query cells, key cells) groups, and only related pairs are scored.
Segments of similar size are padded into buckets and run as batched products,
so the cost grows with the number of related pairs, not with S^2 per
sequence.  ``attention="dense"`` builds one S x S mask per kind instead (the
plain formulation, kept for comparison and for checking the segments).

Numerics: everything is 32-bit unless ``matmul_dtype=torch.bfloat16`` asks for
the block products (projections, attention scores and sums, feed-forward) in
bfloat16 with 32-bit accumulation, which the CPU's oneDNN runs several times
faster; norms, softmax, gates and the residual stream stay 32-bit.  The model can also be cast to
64-bit (``.double()`` with ``Cells(..., dtype=torch.float64)``) as a
reference.

Checkpoints: `read_checkpoint` reads every kind the runtime reads (F32, BF16,
F16, I8 with row scales, Q4 with group scales and offsets) and returns 32-bit
values, dequantized exactly as the runtime's kernels do; `write_checkpoint`
writes F32 (what the runtime's own save writes) or exports the block matrices
as bf16, f16, i8 or q4 in the layouts the runtime reads.  Files are written to
a temporary name in the same folder and renamed into place.
"""

import json
import math
import os
import re

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
from torch.utils.checkpoint import checkpoint

from .. import atomic

WIDTH, HEADS, HEAD_DIM, FFN, EMBED, BLOCKS, PARENTS = 512, 8, 64, 2048, 384, 12, 5
# The order of both tables fixes the meaning of semantic type and attention
# kind numbers, as in the runtime.
SEM = ("number", "text", "datetime", "boolean")
KINDS = ("col", "feat", "nbr")
EPS = 1e-6
WEIGHT_KINDS = ("f32", "bf16", "f16", "i8", "q4")

# The block matrices: the only tensors the runtime accepts in F16, I8 or Q4.
_BLOCK_MATRIX = re.compile(
    r"^blocks\.\d+\.(attns\.(col|feat|nbr)\.(wq|wk|wv|wg|wo)|ffn\.w[123])\.weight$")


# Drawn at the biases' scale (see CellModel.random).
_GRADED_VALUE_ENCODERS = ("enc_dict.number.weight", "enc_dict.datetime.weight")


def is_block_matrix(name):
    return _BLOCK_MATRIX.match(name) is not None


def col_key_cap():
    """The library's RT_COL_KEY_CAP: a leading decimal number, cut to 32
    bits; unset means 512; zero, negative or no number means no cap (None)."""
    text = os.environ.get("RT_COL_KEY_CAP")
    if text is None:
        return 512
    m = re.match(r"\s*[+-]?\d+", text)
    v = max(-2**63, min(2**63 - 1, int(m.group()))) if m else 0
    v &= 0xFFFFFFFF
    v = v - 2**32 if v >= 2**31 else v
    return v if v > 0 else None


# --------------------------------------------------------------------------
# Checkpoint files
# --------------------------------------------------------------------------

class CheckpointError(ValueError):
    """A file that is not a checkpoint this runtime reads."""


def _header(data, path):
    if len(data) < 8:
        raise CheckpointError("%s is not a safetensors file (too short)" % path)
    n = int.from_bytes(data[:8], "little")
    if n > len(data) - 8:
        raise CheckpointError("%s is not a safetensors file (header length %d)" % (path, n))
    try:
        header = json.loads(bytes(data[8:8 + n]))
    except ValueError:
        raise CheckpointError("%s is not a safetensors file (bad header)" % path) from None
    if not isinstance(header, dict):
        raise CheckpointError("%s is not a safetensors file (bad header)" % path)
    header.pop("__metadata__", None)
    return header, 8 + n


def _span(data, start, entry, name, path):
    try:
        a, b = (int(v) for v in entry["data_offsets"])
    except (KeyError, TypeError, ValueError):
        raise CheckpointError("%s: tensor %s has no data offsets" % (path, name)) from None
    if not 0 <= a <= b <= len(data) - start:
        raise CheckpointError("%s: tensor %s lies outside the file" % (path, name))
    return data[start + a:start + b]


def half_to_float(bits):
    """IEEE half-precision bit patterns (uint16) to float32."""
    return np.asarray(bits, np.uint16).view(np.float16).astype(np.float32)


def bf16_to_float(bits):
    return (np.asarray(bits, np.uint16).astype(np.uint32) << 16).view(np.float32)


def float_to_bf16(x):
    """float32 -> bfloat16 bits, round to nearest even (NaN not special),
    as the runtime's checkpoint tool does."""
    u = np.ascontiguousarray(x, np.float32).view(np.uint32).astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) & 0xFFFFFFFF
    return (u >> 16).astype(np.uint16)


def bf16_round(x):
    """float32 rounded to bfloat16 precision (the key counts' rounding)."""
    return bf16_to_float(float_to_bf16(x))


def dequantize_i8(data, scale, rows, cols):
    q = np.frombuffer(data, np.int8).reshape(rows, cols).astype(np.float32)
    s = np.frombuffer(scale, "<f4").reshape(rows, 1)
    return q * s


def dequantize_q4(data, scale, rows, cols):
    """`cols` logical (4-bit) columns; per row and group of 32 columns a
    (scale, offset) pair of halves; low nibble first."""
    packed = np.frombuffer(data, np.uint8).reshape(rows, cols // 2)
    q = np.empty((rows, cols), np.float32)
    q[:, 0::2] = packed & 0x0F
    q[:, 1::2] = packed >> 4
    pairs = half_to_float(np.frombuffer(scale, "<u2")).reshape(rows, cols // 32, 2)
    s = np.repeat(pairs[:, :, 0], 32, axis=1)
    m = np.repeat(pairs[:, :, 1], 32, axis=1)
    return q * s + m


def read_checkpoint(path, kinds=None):
    """Every tensor of a checkpoint as a float32 numpy array (name -> array),
    dequantized as the runtime does.  A quantized tensor's companion scale
    tensor is folded into it.  With a dict `kinds`, the stored kind of each
    tensor ("F32", "BF16", "F16", "I8", "Q4") is recorded in it."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        data = memoryview(f.read())
    header, start = _header(data, path)
    out = {}
    for name, entry in header.items():
        if not isinstance(entry, dict):
            raise CheckpointError("%s: entry %s is not a tensor" % (path, name))
        for suffix in (".q_scale", ".q4_scale"):
            if name.endswith(suffix) and len(name) > len(suffix) and name[:-len(suffix)] in header:
                break
        else:
            dtype = entry.get("dtype", "")
            shape = [int(v) for v in entry.get("shape", [])]
            count = int(np.prod(shape)) if shape else 1
            raw = _span(data, start, entry, name, path)
            kind = dtype
            if dtype == "F32":
                arr = np.frombuffer(raw, "<f4", count=count).astype(np.float32)
            elif dtype == "BF16":
                arr = bf16_to_float(np.frombuffer(raw, "<u2", count=count))
            elif dtype == "F16":
                arr = half_to_float(np.frombuffer(raw, "<u2", count=count))
            elif dtype in ("I8", "U8"):
                comp = name + (".q_scale" if dtype == "I8" else ".q4_scale")
                want = "F32" if dtype == "I8" else "F16"
                if header.get(comp, {}).get("dtype") != want:
                    raise CheckpointError("%s: %s tensor %s missing %s"
                                          % (path, dtype, name, comp[len(name):]))
                if len(shape) != 2:
                    raise CheckpointError("%s: quantized tensor %s must be 2-D" % (path, name))
                sc = _span(data, start, header[comp], comp, path)
                if dtype == "I8":
                    arr = dequantize_i8(raw, sc, shape[0], shape[1])
                else:
                    shape = [shape[0], 2 * shape[1]]
                    arr = dequantize_q4(raw, sc, shape[0], shape[1])
                    kind = "Q4"
            else:
                raise CheckpointError("%s: unsupported dtype %s for %s" % (path, dtype, name))
            out[name] = arr.reshape(shape)
            if kinds is not None:
                kinds[name] = kind
    return out


def _round_half_away(x):
    """C's lround on float32 values: halves away from zero (computed in
    float64, where x +- 0.5 is exact)."""
    x = x.astype(np.float64)
    return np.where(x >= 0, np.floor(x + 0.5), np.ceil(x - 0.5))


def quantize_i8(w):
    """rows x cols float32 -> (int8 bytes, float32 row-scale bytes): scale =
    max |row| / 127 (1 for an all-zero row), values rounded and clamped to
    +-127."""
    w = np.ascontiguousarray(w, np.float32)
    m = np.abs(w).max(axis=1)
    s = np.where(m > 0, m / np.float32(127.0), np.float32(1.0)).astype(np.float32)
    q = np.clip(_round_half_away(w / s[:, None]), -127, 127).astype(np.int8)
    return q.tobytes(), s.astype("<f4").tobytes()


def quantize_q4(w):
    """rows x cols float32 (cols a multiple of 32) -> (packed bytes, scale
    bytes): per group of 32 columns offset = min, scale = (max - min) / 15,
    both stored as halves; value = round((x - offset) / scale) in 0..15,
    two per byte, low nibble first."""
    w = np.ascontiguousarray(w, np.float32)
    rows, cols = w.shape
    if cols % 32:
        raise ValueError("4-bit weights need a multiple of 32 columns, not %d" % cols)
    g = w.reshape(rows, cols // 32, 32)
    lo, hi = g.min(axis=2), g.max(axis=2)
    hs = ((hi - lo) / np.float32(15.0)).astype(np.float32).astype(np.float16)
    hm = lo.astype(np.float16)
    s, m = hs.astype(np.float32), hm.astype(np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        v = (g - m[:, :, None]) / s[:, :, None]
    q = np.where(s[:, :, None] > 0, _round_half_away(np.nan_to_num(v)), 0)
    q = np.clip(q, 0, 15).astype(np.uint8).reshape(rows, cols)
    packed = (q[:, 0::2] | (q[:, 1::2] << 4)).astype(np.uint8)
    pairs = np.stack([hs, hm], axis=2).reshape(rows, cols // 32 * 2)
    return packed.tobytes(), pairs.view("<u2").tobytes()


def checkpoint_entries(tensors, kind="f32"):
    """(name, dtype, shape, bytes) for every tensor, names in byte order,
    encoded as the weight kind asks: f32 everything 32-bit; bf16 everything
    bfloat16; f16, i8, q4 the block matrices in that kind (i8 and q4 with
    their companion scale tensors) and the rest 32-bit."""
    if kind not in WEIGHT_KINDS:
        raise ValueError("unknown weight kind %r (%s)" % (kind, ", ".join(WEIGHT_KINDS)))
    entries = []
    for name in sorted(tensors, key=lambda s: s.encode("utf-8")):
        a = np.ascontiguousarray(tensors[name], np.float32)
        shape = list(a.shape)
        if kind == "bf16":
            entries.append((name, "BF16", shape, float_to_bf16(a).astype("<u2").tobytes()))
        elif kind == "f32" or not is_block_matrix(name):
            entries.append((name, "F32", shape, a.astype("<f4").tobytes()))
        elif kind == "f16":
            entries.append((name, "F16", shape, a.astype(np.float16).view("<u2").tobytes()))
        elif kind == "i8":
            data, scale = quantize_i8(a)
            entries.append((name, "I8", shape, data))
            entries.append((name + ".q_scale", "F32", [shape[0]], scale))
        else:
            data, scale = quantize_q4(a)
            entries.append((name, "U8", [shape[0], shape[1] // 2], data))
            entries.append((name + ".q4_scale", "F16", [shape[0], shape[1] // 32 * 2], scale))
    return entries


def write_safetensors(path, entries):
    """Writes (name, dtype, shape, bytes) entries in the given order: 8-byte
    header length, the header padded with blanks to a multiple of 8, the
    data.  Written to a temporary file in the same folder, synced and renamed
    into place, so a reader (or an interrupted run) never sees half a file."""
    parts, offset = [], 0
    for name, dtype, shape, data in entries:
        end = offset + len(data)
        parts.append('"%s":{"dtype":"%s","shape":[%s],"data_offsets":[%d,%d]}'
                     % (name, dtype, ",".join(str(int(d)) for d in shape), offset, end))
        offset = end
    header = "{" + ",".join(parts) + "}"
    header += " " * (-len(header) % 8)
    atomic_write(path, [len(header).to_bytes(8, "little"), header.encode("utf-8")]
                 + [e[3] for e in entries])


def atomic_write(path, chunks):
    """Writes byte chunks to `path` through a synced temporary file in the
    same folder and a rename (vaduz.atomic): on any failure `path` is left
    as it was."""
    with atomic.replacing(path, "wb") as f:
        for c in chunks:
            f.write(c)


def write_checkpoint(path, tensors, kind="f32"):
    """Writes name -> float array `tensors` as a checkpoint of weight kind
    `kind` (see `checkpoint_entries`)."""
    write_safetensors(path, checkpoint_entries(tensors, kind))


# --------------------------------------------------------------------------
# Cells and attention relations
# --------------------------------------------------------------------------

def _array(batch, name, dtype):
    a = getattr(batch, name)
    if isinstance(a, np.ndarray):
        return a.reshape(-1).astype(dtype, copy=False)
    return np.frombuffer(memoryview(a).cast("B"), dtype) if not isinstance(a, list) \
        else np.asarray(a, dtype)


class Segments:
    """One attention kind's relation, as the runtime builds it: a list of
    segments, each a list of query cells and a list of key cells (a key may
    be listed more than once and then counts more than once), padded into
    buckets of similar size for batched products.

    For each bucket: `qi` (n, Qp) and `ki` (n, Kp) are flat cell indices with
    the pad index N for unused places, `bias` (n, 1, 1, Kp) is 0 for a key and
    -inf for padding, `log_keys` (n,) is ln(max(1, key count rounded to
    bfloat16)).  `rows` picks the bucket's real query rows from its (n * Qp)
    outputs; `gather` maps each cell to its row in the concatenated outputs,
    or to a final zero row for a cell that queries no segment."""

    def __init__(self, segments, N, dtype):
        self.N = N
        by_size = {}
        for q, k in segments:
            by_size.setdefault((_bucket(len(q)), _bucket(len(k))), []).append((q, k))
        self.buckets = []
        order = []
        for (qp, kp), segs in sorted(by_size.items()):
            n = len(segs)
            qi = np.full((n, qp), N, np.int64)
            ki = np.full((n, kp), N, np.int64)
            counts = np.empty(n, np.float32)
            for j, (q, k) in enumerate(segs):
                qi[j, :len(q)] = q
                ki[j, :len(k)] = k
                counts[j] = len(k)
            log_keys = np.log(np.maximum(bf16_round(counts), np.float32(1.0)))
            flat = qi.reshape(-1)
            rows = np.nonzero(flat != N)[0]
            order.append(flat[rows])
            bias = np.where(ki == N, -np.inf, 0.0).reshape(n, 1, 1, kp)
            self.buckets.append((torch.from_numpy(qi), torch.from_numpy(ki),
                                 torch.from_numpy(bias).to(dtype),
                                 torch.from_numpy(log_keys).to(dtype), torch.from_numpy(rows)))
        order = np.concatenate(order) if order else np.zeros(0, np.int64)
        gather = np.full(N, len(order), np.int64)
        gather[order] = np.arange(len(order))
        self.gather = torch.from_numpy(gather)
        self.pairs = sum(len(q) * len(k) for q, k in segments)


def _bucket(n):
    """Padded size: 1, 2, 3, 4, 6, 8, 12, 16, 24, ... (at most 1.5x)."""
    if n <= 4:
        return n
    p = 1 << (n - 1).bit_length()
    return p * 3 // 4 if n <= p * 3 // 4 else p


def build_segments(node, parents, colkey, valid, B, S, cap):
    """The three relations' segments (col, feat, nbr) of every sequence, as
    lists of (query cells, key cells) with flat cell indices b*S + s:

    col  - the cells of one column key; every member queries, only the first
           `cap` members (in slot order) serve as keys;
    feat - the cells sharing a (node, five parents) tuple query the cells of
           their node and then of each distinct parent other than the node;
    nbr  - the cells of a node named as a parent query the cells naming it,
           once per parent slot that names it.
    Padding cells take part in none."""
    col, feat, nbr = [], [], []
    node_l, par_l, key_l, valid_l = node.tolist(), parents.tolist(), colkey.tolist(), valid.tolist()
    for b in range(B):
        idx = [i for i in range(b * S, (b + 1) * S) if valid_l[i]]
        columns, cells_of, tuples, named = {}, {}, {}, {}
        for i in idx:
            columns.setdefault(key_l[i], []).append(i)
            cells_of.setdefault(node_l[i], []).append(i)
            tuples.setdefault((node_l[i],) + tuple(par_l[i]), []).append(i)
            for p in par_l[i]:
                if p >= 0:
                    named.setdefault(p, []).append(i)
        for m in columns.values():
            col.append((m, m[:cap] if cap and len(m) > cap else m))
        for t, m in tuples.items():
            n = t[0]
            keys, taken = list(cells_of[n]), set()
            for p in t[1:]:
                if p >= 0 and p != n and p not in taken:
                    taken.add(p)
                    keys += cells_of.get(p, [])
            feat.append((m, keys))
        for p, keys in named.items():
            if p in cells_of:
                nbr.append((cells_of[p], keys))
    return col, feat, nbr


class DenseMask:
    """One relation as S x S tensors: `bias` (B, 1, S, S) is ln(times key k
    is listed for query q) or -inf; `log_keys` (B, 1, S, 1) as for segments;
    `has_keys` (B, S, 1) marks queries with at least one key."""

    def __init__(self, mult, dtype):
        mult = mult.to(dtype)
        count = mult.sum(-1)
        self.has_keys = (count > 0).unsqueeze(-1).to(dtype)
        # A query without keys gets a harmless all-zero row; has_keys zeroes
        # its output.
        self.bias = mult.log().masked_fill((count == 0).unsqueeze(-1), 0.0).unsqueeze(1)
        rounded = torch.from_numpy(bf16_round(count.float().numpy())).to(dtype)
        self.log_keys = rounded.clamp(min=1.0).log().view(count.shape[0], 1, -1, 1)


def dense_masks(node, parents, colkey, valid, cap, dtype):
    """The same three relations as multiplicity matrices (B, S, S)."""
    pair = valid.unsqueeze(-1) & valid.unsqueeze(-2)
    S = node.shape[1]
    same_col = pair & (colkey.unsqueeze(-1) == colkey.unsqueeze(-2))
    earlier = torch.ones(S, S, dtype=torch.bool).tril(-1)           # [k, j]: j before k
    rank = (same_col & earlier).sum(-1)                             # place of k in its column
    col = same_col & (rank < cap).unsqueeze(-2) if cap else same_col
    same_row = node.unsqueeze(-1) == node.unsqueeze(-2)
    names = (parents.unsqueeze(2) == node.unsqueeze(1).unsqueeze(-1)) & (parents >= 0).unsqueeze(2)
    feat = pair & (same_row | names.any(-1))
    named_by = ((parents.unsqueeze(1) == node.unsqueeze(2).unsqueeze(-1))
                & (parents >= 0).unsqueeze(1)).sum(-1)
    nbr = named_by * pair
    return [DenseMask(col, dtype), DenseMask(feat, dtype), DenseMask(nbr, dtype)]


class Cells:
    """A batch's per-cell arrays as tensors, with its attention relations.

    `batch` is anything with the batch fields of the host's Batch (B, S and
    the twelve arrays, flat or shaped).  Cells stay in slot order (the
    runtime's reordering by column changes no result); outputs are per slot
    in the caller's order.  Build one per batch and reuse it: the relations
    are computed once."""

    def __init__(self, batch, dtype=torch.float32, attention="segments", cap="env"):
        if attention not in ("segments", "dense"):
            raise ValueError("attention is segments or dense, not %r" % attention)
        B, S = int(batch.B), int(batch.S)
        N = B * S
        self.B, self.S, self.N, self.dtype, self.attention = B, S, N, dtype, attention
        node = _array(batch, "node_ids", np.int64)
        parents = _array(batch, "parent_ids", np.int64).reshape(N, PARENTS)
        col = _array(batch, "column_ids", np.int64)
        table = _array(batch, "table_ids", np.int64)
        colkey = np.left_shift(col, np.int64(32)) ^ table   # wraps like the runtime's int64
        valid = _array(batch, "is_padding", np.uint8) == 0
        masked = _array(batch, "is_masked", np.uint8) != 0
        self.valid = torch.from_numpy(valid.copy())
        self.is_masked = torch.from_numpy((masked & valid).copy())
        self.sem_types = torch.from_numpy(_array(batch, "sem_types", np.int64).copy())
        f = lambda name, n=1: torch.from_numpy(  # noqa: E731
            _array(batch, name, np.float32).reshape(N, n).copy()).to(dtype)
        # Scalar NaN reads as 0 (infinities stay); text embeddings are used
        # as they are.
        nan0 = lambda t: torch.where(torch.isnan(t), t.new_zeros(()), t)  # noqa: E731
        self.number_values = nan0(f("number_values"))
        self.datetime_values = nan0(f("datetime_values"))
        self.boolean_values = nan0(f("boolean_values"))
        self.text_embeddings = f("text_embeddings", EMBED)
        self.column_name_embeddings = f("column_name_embeddings", EMBED)
        cap = col_key_cap() if cap == "env" else cap
        if attention == "segments":
            segs = build_segments(node, parents, colkey, valid, B, S, cap)
            self.relations = [Segments(s, N, dtype) for s in segs]
        else:
            t = lambda a, *shape: torch.from_numpy(a.copy()).view(B, S, *shape)  # noqa: E731
            self.relations = dense_masks(t(node), t(parents, PARENTS), t(colkey),
                                         t(valid), cap, dtype)
        self.cache = {}   # the trainer keeps frozen activations here

    @property
    def cells(self):
        """Number of non-padding cells."""
        return int(self.valid.sum())


# --------------------------------------------------------------------------
# The model
# --------------------------------------------------------------------------

def rms_norm(x, scale):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * scale


class Scale(nn.Module):
    """A normalisation's learned per-element scale (tensor "<name>.scale")."""

    def __init__(self, n):
        super().__init__()
        self.scale = nn.Parameter(torch.ones(n))


def _linear(n_in, n_out, bias):
    return nn.Linear(n_in, n_out, bias=bias)


class Attention(nn.Module):
    """Gated multi-head attention over one relation's segments.

    Queries and keys are RMS-normalised per head; a query's scores are scaled
    by its head's learned scale times ln(key count of its segment) / 64 (no
    1/sqrt(d)); the output is gated by 2 * sigmoid(g) and projected back into
    the residual stream.  A cell that queries no segment adds nothing."""

    def __init__(self):
        super().__init__()
        for w in ("wq", "wk", "wv", "wg", "wo"):
            setattr(self, w, _linear(WIDTH, WIDTH, False))
        self.q_norm = Scale(HEAD_DIM)
        self.k_norm = Scale(HEAD_DIM)
        self.scale = nn.Parameter(torch.ones(HEADS))

    def forward(self, h, x, rel, mm):
        w = torch.cat([self.wq.weight, self.wk.weight, self.wv.weight, self.wg.weight])
        q, k, v, g = mm.linear(x, w).split(WIDTH, dim=-1)
        heads = lambda t: t.reshape(t.shape[:-1] + (HEADS, HEAD_DIM))  # noqa: E731
        q = rms_norm(heads(q), self.q_norm.scale)
        k = rms_norm(heads(k), self.k_norm.scale)
        v = heads(v)
        if isinstance(rel, Segments):
            o = self._segments(q, k, v, rel, mm)
        else:
            o = self._dense(q, k, v, rel, mm)
        return h + mm.linear(2.0 * (o * torch.sigmoid(g)), self.wo.weight)

    def _segments(self, q, k, v, rel, mm):
        pad = q.new_zeros((1, HEADS, HEAD_DIM))
        # Keys and values are gathered once per segment, in the product type.
        q, k, v = torch.cat([q, pad]), mm.low(torch.cat([k, pad])), mm.low(torch.cat([v, pad]))
        outs = []
        for qi, ki, bias, log_keys, rows in rel.buckets:
            n, qp = qi.shape
            c = (self.scale.view(1, 1, HEADS, 1) * log_keys.view(-1, 1, 1, 1)) * (1.0 / HEAD_DIM)
            Q = mm.low(q[qi] * c).transpose(1, 2)                  # (n, H, Qp, D)
            K = k[ki].permute(0, 2, 3, 1)                          # (n, H, D, Kp)
            V = v[ki].transpose(1, 2)                              # (n, H, Kp, D)
            w = torch.softmax(torch.matmul(Q, K).to(pad.dtype) + bias, dim=-1)
            o = torch.matmul(mm.low(w), V).to(pad.dtype).transpose(1, 2).reshape(n * qp, WIDTH)
            outs.append(o[rows])
        outs.append(pad.new_zeros((1, WIDTH)))
        return torch.cat(outs)[rel.gather]

    def _dense(self, q, k, v, mask, mm):
        B, S = mask.has_keys.shape[:2]
        heads = lambda t: t.view(B, S, HEADS, HEAD_DIM).transpose(1, 2)  # noqa: E731
        c = (self.scale.view(1, HEADS, 1, 1) * mask.log_keys) * (1.0 / HEAD_DIM)
        scores = torch.matmul(mm.low(heads(q) * c), mm.low(heads(k).transpose(-1, -2)))
        w = torch.softmax(scores.to(q.dtype) + mask.bias, dim=-1)
        o = torch.matmul(mm.low(w), mm.low(heads(v))).to(q.dtype)
        return (o.transpose(1, 2).reshape(B, S, WIDTH) * mask.has_keys).reshape(B * S, WIDTH)


class FeedForward(nn.Module):
    """SwiGLU: w2(silu(w1 x) * w3 x)."""

    def __init__(self):
        super().__init__()
        self.w1 = _linear(WIDTH, FFN, False)
        self.w2 = _linear(FFN, WIDTH, False)
        self.w3 = _linear(WIDTH, FFN, False)

    def forward(self, h, x, mm):
        a = F.silu(mm.linear(x, self.w1.weight)) * mm.linear(x, self.w3.weight)
        return h + mm.linear(a, self.w2.weight)


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.attns = nn.ModuleDict((k, Attention()) for k in KINDS)
        self.norms = nn.ModuleDict((k, Scale(WIDTH)) for k in KINDS + ("ffn",))
        self.ffn = FeedForward()

    def forward(self, h, relations, mm):
        for kind, rel in zip(KINDS, relations):
            h = self.attns[kind](h, rms_norm(h, self.norms[kind].scale), rel, mm)
        return self.ffn(h, rms_norm(h, self.norms["ffn"].scale), mm)


class Products:
    """Where the blocks' products run: in the model's type, or (bfloat16)
    with bfloat16 inputs and 32-bit accumulation, results widened back, so
    that norms, softmax, gates and the residual stream stay 32-bit."""

    def __init__(self, dtype):
        self.dtype = dtype if dtype == torch.bfloat16 else None

    def low(self, t):
        return t if self.dtype is None else t.to(self.dtype)

    def linear(self, x, w):
        if self.dtype is None:
            return F.linear(x, w)
        return F.linear(x.to(self.dtype), w.to(self.dtype)).to(x.dtype)


class CellModel(nn.Module):
    """The whole model; parameter names are the checkpoint's tensor names.

    forward(cells) returns (predictions (B, S): the number decoder's output
    for every slot, features (B, 512): per sequence the sum of the final
    normalised states of its masked cells, the input of a fine-tune head)."""

    def __init__(self, matmul_dtype=torch.float32):
        super().__init__()
        enc_in = {"number": 1, "text": EMBED, "datetime": 1, "boolean": 1, "col_name": EMBED}
        self.enc_dict = nn.ModuleDict((t, _linear(n, WIDTH, True)) for t, n in enc_in.items())
        self.norm_dict = nn.ModuleDict((t, Scale(WIDTH)) for t in SEM + ("col_name",))
        self.mask_emb = nn.ParameterDict((t, nn.Parameter(torch.zeros(WIDTH))) for t in SEM)
        self.blocks = nn.ModuleList(Block() for _ in range(BLOCKS))
        self.norm_out = Scale(WIDTH)
        self.dec_dict = nn.ModuleDict({"number": _linear(WIDTH, 1, True),
                                       "text": _linear(WIDTH, EMBED, True)})
        # Tensors of a loaded checkpoint that the forward pass does not use:
        # kept and written back, as the runtime's save does.
        self.extra_tensors = {}
        self.matmul_dtype = matmul_dtype
        # With gradients on, keep only each block's input for the backward
        # pass and run the block again there: a step's memory falls from
        # every block's activations to one block's, and a step takes about a
        # fifth longer.  The recomputed values are the same, so are the
        # results.
        self.recompute = False

    # -- weights --

    @classmethod
    def from_tensors(cls, tensors, **kw):
        """A model from name -> array (missing tensors are an error)."""
        model = cls(**kw)
        own = model.state_dict()
        missing = [n for n in own if n not in tensors]
        if missing:
            raise CheckpointError("missing tensor %s" % missing[0])
        with torch.no_grad():
            for name, p in own.items():
                a = torch.as_tensor(np.asarray(tensors[name], np.float32))
                if tuple(a.shape) != tuple(p.shape):
                    raise CheckpointError("tensor %s has shape %s, expected %s"
                                          % (name, list(a.shape), list(p.shape)))
                p.copy_(a)
        model.extra_tensors = {n: np.asarray(a, np.float32) for n, a in tensors.items()
                               if n not in own}
        return model

    @classmethod
    def from_checkpoint(cls, path, **kw):
        """A model from a checkpoint of any weight kind (dequantized)."""
        return cls.from_tensors(read_checkpoint(path), **kw)

    @classmethod
    def random(cls, seed=1, **kw):
        """Random weights drawn like the runtime's checkpoint tool draws
        them: block matrices uniform with the variance of 1/fan-in (output
        projections halved so twelve blocks keep the state bounded), scales
        around 1, small biases -- except the number encoder.

        A number enters as RMSNorm(v * w + b): its direction turns from b
        to +-w as |v| grows past |b| / |w|.  Drawn with the variance of
        1/fan-in (|w| about 17 times |b|), a standardised value is past the
        turn within a tenth of a standard deviation, so little more than its
        sign reaches the blocks, and training does not widen the turn by
        much.  Drawn at the biases' scale instead, values a few standard
        deviations apart enter apart.  (Booleans keep the wide weight: 0 and
        1 then enter as far apart as they can; datetimes enter as seconds,
        far past either turn.)"""
        model = cls(**kw)
        g = torch.Generator().manual_seed(seed)
        u = lambda shape, a, c=0.0: (torch.rand(shape, generator=g) * 2 - 1) * a + c  # noqa
        with torch.no_grad():
            for name, p in model.named_parameters():
                if name.endswith(".bias"):
                    p.copy_(u(p.shape, 0.1))
                elif name.startswith("mask_emb."):
                    p.copy_(u(p.shape, 1.0))
                elif name.endswith(".scale"):
                    head_scale = re.search(r"attns\.\w+\.scale$", name) is not None
                    p.copy_(u(p.shape, 0.3 if head_scale else 0.2, 1.0))
                elif name in _GRADED_VALUE_ENCODERS:
                    p.copy_(u(p.shape, 0.1))
                else:
                    gain = 0.5 if name.endswith(("wo.weight", "w2.weight")) else 1.0
                    p.copy_(u(p.shape, gain * math.sqrt(3.0 / p.shape[1])))
        return model

    def tensors(self):
        """name -> float32 numpy array of every tensor (the checkpoint)."""
        out = {n: t.detach().float().cpu().numpy() for n, t in self.state_dict().items()}
        out.update(self.extra_tensors)
        return out

    def save(self, path, kind="f32"):
        """Writes the model as a checkpoint of weight kind `kind`."""
        write_checkpoint(path, self.tensors(), kind)

    # -- forward --

    def _mm(self):
        return Products(self.matmul_dtype)

    def encode(self, cells):
        """The input encoding: the normalised column-name encoding plus, per
        cell of a known type, the normalised value encoding or (masked) that
        type's mask embedding.  Padding cells are zero.  (N, 512)."""
        enc, norm = self.enc_dict, self.norm_dict
        h = rms_norm(enc["col_name"](cells.column_name_embeddings), norm["col_name"].scale)
        inputs = (cells.number_values, cells.text_embeddings, cells.datetime_values,
                  cells.boolean_values)
        masked = cells.is_masked.unsqueeze(-1)
        for t, (name, x) in enumerate(zip(SEM, inputs)):
            value = torch.where(masked, self.mask_emb[name],
                                rms_norm(enc[name](x), norm[name].scale))
            h = torch.where((cells.sem_types == t).unsqueeze(-1), h + value, h)
        return torch.where(cells.valid.unsqueeze(-1), h, h.new_zeros(()))

    def run_blocks(self, h, cells, first=0, last=BLOCKS):
        mm = self._mm()
        again = self.recompute and torch.is_grad_enabled()
        for block in self.blocks[first:last]:
            if again:
                h = checkpoint(block, h, cells.relations, mm, use_reentrant=False,
                               preserve_rng_state=False)
            else:
                h = block(h, cells.relations, mm)
        return h

    def block_activation_bytes(self, cells, block=0):
        """Bytes one block's forward over `cells` keeps for the backward
        pass (its input counted, the weights' own storage not)."""
        sizes = {}

        def pack(t):
            if not isinstance(t, nn.Parameter):
                sizes[(t.data_ptr(), t.numel(), t.dtype)] = t.numel() * t.element_size()
            return t
        with torch.no_grad():
            h = self.encode(cells)
        with torch.enable_grad(), torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t):
            self.blocks[block](h.requires_grad_(), cells.relations, self._mm())
        return sum(sizes.values())

    def final(self, h):
        """The final normalised state of every cell (N, 512)."""
        return rms_norm(h, self.norm_out.scale)

    def target_features(self, x, cells):
        """Per sequence, the sum of the final states of its masked cells."""
        m = cells.is_masked.to(x.dtype).view(cells.B, cells.S, 1)
        return (x.view(cells.B, cells.S, WIDTH) * m).sum(1)

    def decode_numbers(self, x, cells):
        return self.dec_dict["number"](x).view(cells.B, cells.S)

    def forward(self, cells):
        x = self.final(self.run_blocks(self.encode(cells), cells))
        return self.decode_numbers(x, cells), self.target_features(x, cells)
