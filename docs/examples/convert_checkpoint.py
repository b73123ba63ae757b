"""Converts a vaduz_u checkpoint to another weight kind.

    python3 convert_checkpoint.py IN.safetensors OUT.safetensors --kind q4

The eight block matrices of every block (attention wq, wk, wv, wg, wo and
feed-forward w1, w2, w3) are stored in the chosen kind; every other tensor is
copied unchanged, except with --kind bf16, which stores every tensor as
bfloat16.  The input's block matrices may be F32, BF16 or F16.  Rounding
follows vaduz-make-checkpoint exactly, so converting its F32 file gives the
bytes it writes for the other kinds.  Needs numpy.
"""

import argparse
import json
import re
import struct

import numpy as np

BLOCK_MATRIX = re.compile(r"blocks\.\d+\.(attns\.(col|feat|nbr)\.w[qkvgo]|ffn\.w[123])\.weight")


def read_safetensors(path):
    """[(name, dtype, shape, bytes)] in file order (a memory map, not a copy)."""
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(n))
    data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + n)
    header.pop("__metadata__", None)
    entries = sorted(header.items(), key=lambda kv: kv[1]["data_offsets"][0])
    return [(k, v["dtype"], v["shape"], data[v["data_offsets"][0]:v["data_offsets"][1]])
            for k, v in entries]


def write_safetensors(path, tensors):
    header, offset = {}, 0
    for name, dtype, shape, data in tensors:
        header[name] = {"dtype": dtype, "shape": shape,
                        "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)  # the data section starts 8-byte aligned
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for _, _, _, data in tensors:
            f.write(data)


def as_f32(dtype, shape, data):
    if dtype == "F32":
        a = np.frombuffer(data, dtype="<f4")
    elif dtype == "BF16":
        a = (np.frombuffer(data, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
    elif dtype == "F16":
        a = np.frombuffer(data, dtype="<f2").astype(np.float32)
    else:
        raise ValueError("cannot convert a %s tensor" % dtype)
    return a.reshape(shape)


def round_half_away(v):
    """C's lround of float32 values: to nearest, halves away from zero."""
    v = v.astype(np.float64)
    return np.sign(v) * np.floor(np.abs(v) + 0.5)


def to_bf16(w):
    u = w.astype("<f4").view(np.uint32)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype("<u2")  # nearest, ties to even


def quantize_i8(w):
    """One int8 per weight and one float scale per row: w = q * scale."""
    m = np.abs(w).max(axis=1)
    scale = np.where(m > 0, m / np.float32(127), np.float32(1)).astype(np.float32)
    q = np.clip(round_half_away(w / scale[:, None]), -127, 127).astype(np.int8)
    return q, scale


def quantize_q4(w):
    """Two 4-bit values per byte, low nibble first, and per row and group of
    32 columns a half-precision (scale, offset) pair: w = q * scale + offset."""
    rows, cols = w.shape
    if cols % 32:
        raise ValueError("4-bit weights need a multiple of 32 columns")
    g = w.reshape(rows, cols // 32, 32)
    lo, hi = g.min(axis=2), g.max(axis=2)
    hs = ((hi - lo) / np.float32(15)).astype(np.float16)
    hm = lo.astype(np.float16)
    s = hs.astype(np.float32)[..., None]
    m = hm.astype(np.float32)[..., None]
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.where(s > 0, round_half_away((g - m) / s), 0)
    q = np.clip(q, 0, 15).astype(np.uint8)
    packed = q[..., 0::2] | (q[..., 1::2] << 4)
    scales = np.stack([hs, hm], axis=-1).astype("<f2")
    return packed.reshape(rows, cols // 2), scales.reshape(rows, cols // 16)


def convert(tensors, kind):
    out = []
    for name, dtype, shape, data in tensors:
        if kind == "bf16" and dtype in ("F32", "BF16"):
            out.append((name, "BF16", shape, to_bf16(as_f32(dtype, shape, data)).tobytes()))
            continue
        if kind == "bf16" or not BLOCK_MATRIX.fullmatch(name):
            out.append((name, dtype, shape, bytes(data)))
            continue
        w = as_f32(dtype, shape, data)
        rows, cols = shape
        if kind == "f32":
            out.append((name, "F32", shape, w.astype("<f4").tobytes()))
        elif kind == "f16":
            out.append((name, "F16", shape, w.astype("<f2").tobytes()))
        elif kind == "i8":
            q, scale = quantize_i8(w)
            out.append((name, "I8", shape, q.tobytes()))
            out.append((name + ".q_scale", "F32", [rows], scale.astype("<f4").tobytes()))
        else:
            packed, scales = quantize_q4(w)
            out.append((name, "U8", [rows, cols // 2], packed.tobytes()))
            out.append((name + ".q4_scale", "F16", [rows, cols // 16], scales.tobytes()))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--kind", choices=["f32", "bf16", "f16", "i8", "q4"], required=True)
    args = p.parse_args()
    write_safetensors(args.output, convert(read_safetensors(args.input), args.kind))


if __name__ == "__main__":
    main()
