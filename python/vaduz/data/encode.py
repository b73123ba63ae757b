"""Cells to model input: text and column-name embeddings, and the packing of
each entity's context into one sequence of a batch with its target cell
masked."""

import array
import math
import re
import zlib

from ..native.model import EMBED, PARENTS, Batch
from .rows import BOOLEAN, DATETIME, NUMBER, parent_width

_WORD = re.compile(r"[0-9a-z]+|[^\x00-\x7f]+")


def embed_text(text):
    """A 384-value unit vector for `text`: words and their character
    trigrams hashed (CRC-32, the same on every run and platform) into signed
    buckets.  Equal texts get equal vectors; texts sharing words are close."""
    v = [0.0] * EMBED
    for w in _WORD.findall(text.lower()):
        feats = [(w, 1.0)]
        padded = "<" + w + ">"
        feats += [(padded[i:i + 3], 0.5) for i in range(len(padded) - 2)]
        for f, weight in feats:
            h = zlib.crc32(f.encode("utf-8"))
            v[h % EMBED] += weight if (h >> 31) else -weight
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v] if norm > 0 else v



class Embeddings:
    """Text and column-name embedding tables; row -1 of `text` is zeros so
    that a cell without text indexes it directly."""

    def __init__(self, d, target_label, xb):
        np = xb.np
        texts = sorted(d.vocab, key=d.vocab.get)
        labels = d.col_labels + [target_label]
        if np is not None:
            self.text = np.zeros((len(texts) + 1, EMBED), np.float32)
            for i, s in enumerate(texts):
                self.text[i] = embed_text(s)
            self.cols = np.array([embed_text(s) for s in labels], np.float32).reshape(-1, EMBED)
        else:
            self.text = [array.array("f", embed_text(s)) for s in texts]
            self.text.append(array.array("f", bytes(4 * EMBED)))
            self.cols = [array.array("f", embed_text(s)) for s in labels]


class Target:
    """What is masked in a target row: an existing column (`gid` >= 0 names
    it, and the cell is appended when the row's value is null) or a cell of
    its own that stands for the query's target (`gid` = the extra column)."""

    def __init__(self, gid, sem):
        self.gid = gid
        self.sem = sem


# A datetime enters as how long before the cut-off it lies, on a log scale of
# days, centred and scaled so that a day, a month, a year and decades before
# enter apart (-1.7, -0.6, 0.4, 1.7): as seconds since 1970 every date lay far
# past the encoder's turn and all of them entered as one vector.
DATETIME_CENTER = 5.0
DATETIME_SCALE = 2.5


def datetime_input(seconds, as_of):
    """The model's input for a datetime cell at `seconds` (since 1970) seen
    from the cut-off `as_of`: sign(d)·log(1 + |d|) for d = days before the
    cut-off, centred and scaled (later dates, which a time-respecting
    context does not hold but a column of planned dates may, go below the
    cut-off's own value)."""
    d = (as_of - seconds) / 86400.0
    g = math.copysign(math.log1p(abs(d)), d)
    return (g - DATETIME_CENTER) / DATETIME_SCALE


def _datetime_inputs(seconds, as_of, np):
    d = (as_of - seconds.astype(np.float64)) / 86400.0
    g = np.sign(d) * np.log1p(np.abs(d))
    return ((g - DATETIME_CENTER) / DATETIME_SCALE).astype(np.float32)


def pack_batch(d, emb, target, targets, contexts, xb, as_of, cells=None, cell_rows=None):
    """The cells of each context as one sequence of a batch, the target cell
    masked, datetimes as seen from the cut-off `as_of` (seconds).  Returns
    (batch, cells in use).  The cells of each context's rows come from `d`,
    or from the cell store `cells` (arrays named as d's) at `cell_rows` (per
    context, one entry per row)."""
    if cells is None:
        cells, cell_rows = d, contexts
    as_of = float(as_of)
    if xb.np is not None:
        return _pack_numpy(d, emb, target, targets, contexts, xb.np, cells, cell_rows, as_of)
    return _pack_plain(d, emb, target, targets, contexts, cells, cell_rows, as_of)


def _pack_numpy(d, emb, target, targets, contexts, np, C, cell_rows, as_of):
    B = len(contexts)
    lens = np.array([len(c) for c in contexts], np.int64)
    nodes = (np.concatenate([np.asarray(c, np.int64) for c in contexts]) if B
             else np.zeros(0, np.int64))
    seq = np.repeat(np.arange(B, dtype=np.int64), lens)
    at = (np.concatenate([np.asarray(c, np.int64) for c in cell_rows]) if B
          else np.zeros(0, np.int64))
    starts = C.cell_ptr[at]
    cnt = C.cell_ptr[at + 1] - starts
    total = int(cnt.sum())
    first = np.cumsum(cnt) - cnt
    cell = np.repeat(starts - first, cnt) + np.arange(total, dtype=np.int64)
    cell_node = np.repeat(nodes, cnt)
    cell_seq = np.repeat(seq, cnt)
    per_seq = np.bincount(cell_seq, minlength=B).astype(np.int64)
    seq_first = np.cumsum(per_seq) - per_seq
    slot = np.arange(total, dtype=np.int64) - seq_first[cell_seq]
    tgt = np.asarray(targets, np.int64)
    masked = (cell_node == tgt[cell_seq]) & (C.cell_col[cell] == target.gid)
    has = np.bincount(cell_seq[masked], minlength=B) > 0
    extra = ~has  # sequences whose target row holds no target cell get one
    S = max(int((per_seq + extra).max()) if B else 1, 1)

    b = Batch.zeros(B, S)
    flat = cell_seq * S + slot
    sem = C.cell_sem[cell]
    val = C.cell_val[cell]
    b.node_ids[flat] = cell_node
    w = parent_width(d)  # slots past the stored ones stay -1
    b.parent_ids.reshape(B * S, PARENTS)[flat, :w] = d.parents[cell_node]
    b.column_ids[flat] = C.cell_col[cell]
    b.table_ids[flat] = d.node_table[cell_node]
    b.sem_types[flat] = sem
    b.is_masked[flat] = masked
    b.number_values[flat] = np.where(sem == NUMBER, val, 0)
    dt = sem == DATETIME
    b.datetime_values[flat] = 0
    b.datetime_values[flat[dt]] = _datetime_inputs(val[dt], as_of, np)
    b.boolean_values[flat] = np.where(sem == BOOLEAN, val, 0)
    b.text_embeddings.reshape(B * S, EMBED)[flat] = emb.text[C.cell_txt[cell]]
    b.column_name_embeddings.reshape(B * S, EMBED)[flat] = emb.cols[C.cell_col[cell]]
    pad = np.ones(B * S, np.uint8)
    pad[flat] = 0

    xs = np.nonzero(extra)[0]
    xflat = xs * S + per_seq[xs]
    xnode = tgt[xs]
    b.node_ids[xflat] = xnode
    b.parent_ids.reshape(B * S, PARENTS)[xflat, :w] = d.parents[xnode]
    b.column_ids[xflat] = target.gid
    b.table_ids[xflat] = d.node_table[xnode]
    b.sem_types[xflat] = target.sem
    b.is_masked[xflat] = 1
    b.column_name_embeddings.reshape(B * S, EMBED)[xflat] = emb.cols[target.gid]
    pad[xflat] = 0
    b.is_padding[:] = pad
    return b, total + len(xs)


def _pack_plain(d, emb, target, targets, contexts, C, cell_rows, as_of):
    B = len(contexts)
    seqs = []
    for node_list, tnode, at in zip(contexts, targets, cell_rows):
        cells = []
        has = False
        for v, r in zip(node_list, at):
            for c in range(C.cell_ptr[r], C.cell_ptr[r + 1]):
                m = v == tnode and C.cell_col[c] == target.gid
                has = has or m
                cells.append((v, c, m))
        if not has:
            cells.append((tnode, -1, True))
        seqs.append(cells)
    S = max([len(c) for c in seqs] + [1])
    b = Batch.zeros(B, S)
    w = parent_width(d)
    used = 0
    for s, cells in enumerate(seqs):
        for i, (v, c, m) in enumerate(cells):
            f = s * S + i
            used += 1
            b.node_ids[f] = v
            for k in range(w):
                b.parent_ids[f * PARENTS + k] = d.parents[v * w + k]
            b.table_ids[f] = d.node_table[v]
            b.is_masked[f] = 1 if m else 0
            if c < 0:
                gid, sem, val, txt = target.gid, target.sem, 0.0, -1
            else:
                gid, sem, val, txt = C.cell_col[c], C.cell_sem[c], C.cell_val[c], C.cell_txt[c]
            b.column_ids[f] = gid
            b.sem_types[f] = sem
            if sem == NUMBER:
                b.number_values[f] = val
            elif sem == DATETIME:
                b.datetime_values[f] = datetime_input(val, as_of)
            elif sem == BOOLEAN:
                b.boolean_values[f] = val
            b.text_embeddings[f * EMBED:(f + 1) * EMBED] = emb.text[txt]
            b.column_name_embeddings[f * EMBED:(f + 1) * EMBED] = emb.cols[gid]
        for i in range(len(cells), S):
            b.is_padding[s * S + i] = 1
    return b, used
