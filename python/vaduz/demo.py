"""End-to-end prediction over a SQLite database.

    python3 -m vaduz demo [--db FILE] [--query TEXT] [--as-of TIME] ...

The flow a host program follows, in one command:

1. open the database (or create a small shop database: customers, products,
   orders with timestamps and foreign keys);
2. derive the schema from SQLite's own metadata and analyse the query
   against it, printing the plan;
3. build the relational graph: every row a node, every foreign key an edge
   from the referenced row (parent) to the referencing row (child);
4. assemble a context for every entity of the population at the cut-off;
5. turn the context rows into cells, mask the target cell and run the model
   in batches;
6. print each entity's prediction and the throughput.
"""

import array
import math
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import zlib
from datetime import datetime, timezone

from . import _lib
from .graph import Graph, Policy
from .model import EMBED, PARENTS, SEM_TYPES, Batch, Model
from .query import analyze
from ._lib import VaduzError

DEFAULT_QUERY = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"

NUMBER, TEXT, DATETIME, BOOLEAN = (SEM_TYPES[k] for k in ("number", "text", "datetime",
                                                          "boolean"))


class DemoError(Exception):
    """Bad input: reported as one clear line, never a traceback."""


# --------------------------------------------------------------------------
# The embedded default database
# --------------------------------------------------------------------------

_CITIES = ["Lisbon", "Oslo", "Vaduz", "Porto", "Graz", "Ghent", "Turku", "Split", "Basel",
           "Lyon"]
_FIRST = ["Ada", "Ben", "Cleo", "Dan", "Eva", "Finn", "Gia", "Hugo", "Ines", "Jon", "Kai",
          "Lena", "Milo", "Nora", "Otto", "Pia"]
_LAST = ["Berg", "Costa", "Dahl", "Egger", "Frey", "Gruber", "Huber", "Keller", "Lind", "Moser"]
_CATEGORIES = ["books", "garden", "kitchen", "music", "outdoor", "toys"]
_ADJ = ["small", "large", "classic", "eco", "deluxe", "compact", "smart", "vintage"]
_NOUN = ["lamp", "kettle", "tent", "chair", "guitar", "puzzle", "shovel", "novel", "mug"]


def make_default_db(path, customers=150, products=40, seed=7):
    """Writes the shop database to `path`: customers, products and orders,
    about twelve orders per customer over two years."""
    import random

    rnd = random.Random(seed)
    con = sqlite3.connect(path)
    try:
        con.executescript("""
            PRAGMA foreign_keys = ON;
            CREATE TABLE customers (
              customer_id INTEGER PRIMARY KEY,
              name TEXT NOT NULL,
              city TEXT,
              age INTEGER,
              vip BOOLEAN,
              signup_date DATETIME NOT NULL);
            CREATE TABLE products (
              product_id INTEGER PRIMARY KEY,
              name TEXT NOT NULL,
              category TEXT,
              price REAL);
            CREATE TABLE orders (
              order_id INTEGER PRIMARY KEY,
              customer_id INTEGER NOT NULL REFERENCES customers(customer_id),
              product_id INTEGER NOT NULL REFERENCES products(product_id),
              quantity INTEGER,
              amount REAL,
              ordered_at DATETIME NOT NULL);
        """)
        day = 86400
        start = int(datetime(2023, 1, 1, tzinfo=timezone.utc).timestamp())
        end = int(datetime(2024, 12, 31, tzinfo=timezone.utc).timestamp())

        def stamp(t):
            return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%d %H:%M:%S")

        prices = []
        for p in range(1, products + 1):
            price = round(rnd.uniform(3, 250), 2)
            prices.append(price)
            con.execute("INSERT INTO products VALUES (?, ?, ?, ?)",
                        (p, "%s %s" % (rnd.choice(_ADJ), rnd.choice(_NOUN)),
                         rnd.choice(_CATEGORIES), price))
        order_id = 0
        for c in range(1, customers + 1):
            signup = rnd.randrange(start, end - 60 * day)
            con.execute("INSERT INTO customers VALUES (?, ?, ?, ?, ?, ?)",
                        (c, "%s %s" % (rnd.choice(_FIRST), rnd.choice(_LAST)),
                         rnd.choice(_CITIES) if rnd.random() > 0.05 else None,
                         rnd.randint(18, 80), int(rnd.random() < 0.15), stamp(signup)))
            # Active customers order often, others rarely: a signal worth
            # predicting even if this demo's random weights cannot see it.
            rate = rnd.choice([0.2, 1.0, 3.0]) / (30 * day)
            t = signup + rnd.expovariate(rate)
            while t < end:
                order_id += 1
                p = rnd.randrange(products)
                q = rnd.randint(1, 4)
                con.execute("INSERT INTO orders VALUES (?, ?, ?, ?, ?, ?)",
                            (order_id, c, p + 1, q, round(q * prices[p], 2), stamp(int(t))))
                t += rnd.expovariate(rate)
        con.commit()
    finally:
        con.close()


# --------------------------------------------------------------------------
# Schema from SQLite's metadata
# --------------------------------------------------------------------------


class Column:
    __slots__ = ("name", "decl", "vtype", "encoded", "gid")

    def __init__(self, name, decl, vtype):
        self.name = name
        self.decl = decl
        self.vtype = vtype    # schema type name, or None when unknown
        self.encoded = False  # becomes a cell (keys are structure, not cells)
        self.gid = -1         # global column number of an encoded column


class Table:
    __slots__ = ("name", "index", "columns", "pk", "time_col", "fks")

    def __init__(self, name, index):
        self.name = name
        self.index = index
        self.columns = []
        self.pk = None
        self.time_col = None
        self.fks = []  # (column, referenced table, referenced column or None)

    def column(self, name):
        for c in self.columns:
            if c.name == name:
                return c
        return None


def value_type(decl):
    """The schema type of a declared SQLite column type, or None."""
    d = (decl or "").upper()
    if "BOOL" in d:
        return "boolean"
    if "DATE" in d or "TIME" in d:
        return "datetime"
    if "INT" in d:
        return "number"
    if "CHAR" in d or "CLOB" in d or "TEXT" in d:
        return "text"
    if any(k in d for k in ("REAL", "FLOA", "DOUB", "NUMERIC", "DECIMAL")):
        return "number"
    return None


def _q(name):
    return '"' + name.replace('"', '""') + '"'


def _table_column(item, option):
    if item.count(".") != 1 or item.startswith(".") or item.endswith("."):
        raise DemoError("%s expects table.column, got %r" % (option, item))
    return tuple(item.split("."))


def read_schema(con, time_columns=(), drop_columns=()):
    """Tables, keys, links and column types from SQLite's metadata."""
    names = [r[0] for r in con.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY rowid")]
    if not names:
        raise DemoError("the database has no tables")
    tables = [Table(n, i) for i, n in enumerate(names)]
    by_name = {t.name: t for t in tables}
    drop = {}
    for item in drop_columns:
        t, c = _table_column(item, "--drop-column")
        drop.setdefault(t, set()).add(c)
    for t in tables:
        pk = []
        for _, name, decl, _, _, pk_pos in con.execute("PRAGMA table_info(%s)" % _q(t.name)):
            if name in drop.get(t.name, ()):
                continue
            t.columns.append(Column(name, decl, value_type(decl)))
            if pk_pos:
                pk.append((pk_pos, name))
        if not pk:
            raise DemoError("table %s has no primary key: every row needs one to be a node of "
                            "the graph" % t.name)
        if len(pk) > 1:
            raise DemoError("table %s has a composite primary key (%s); the demo needs a "
                            "single key column" % (t.name, ", ".join(n for _, n in sorted(pk))))
        t.pk = pk[0][1]
        fk_rows = list(con.execute("PRAGMA foreign_key_list(%s)" % _q(t.name)))
        multi = {r[0] for r in fk_rows if r[1] > 0}
        for fid, _, ref, col, ref_col, *_ in sorted(fk_rows):
            if fid in multi or col in drop.get(t.name, ()):
                continue  # composite keys do not name one parent row
            if ref not in by_name:
                raise DemoError("table %s refers to table %s, which does not exist"
                                % (t.name, ref))
            t.fks.append((col, ref, ref_col))
    for t in tables:
        keys = {t.pk} | {fk[0] for fk in t.fks}
        for c in t.columns:
            if c.name in keys:
                continue
            if c.vtype is None:
                raise DemoError(
                    "column %s.%s has type %r, which the encoder does not know (it reads "
                    "INTEGER, REAL, NUMERIC, TEXT, BOOLEAN, DATE and DATETIME columns); "
                    "leave it out with --drop-column %s.%s"
                    % (t.name, c.name, c.decl or "", t.name, c.name))
            c.encoded = True
    for item in time_columns:
        tn, cn = _table_column(item, "--time-column")
        t = by_name.get(tn)
        if t is None or t.column(cn) is None:
            raise DemoError("--time-column %s: no such column" % item)
        t.time_col = cn
    chosen = {t for t, _ in (_table_column(s, "--time-column") for s in time_columns)}
    for t in tables:
        if t.name not in chosen:
            t.time_col = next((c.name for c in t.columns
                               if c.encoded and c.vtype == "datetime"), None)
    gid = 0
    for t in tables:
        for c in t.columns:
            if c.encoded:
                c.gid = gid
                gid += 1
    return tables


def schema_json(tables):
    """The schema document the query analysis reads."""
    out = {"tables": [], "links": []}
    for t in tables:
        d = {"name": t.name, "primary_key": t.pk,
             "columns": [{"name": c.name, "type": c.vtype or "unknown"} for c in t.columns]}
        if t.time_col:
            d["time_column"] = t.time_col
        out["tables"].append(d)
        for col, ref, _ in t.fks:
            out["links"].append({"from_table": t.name, "fk_column": col, "to_table": ref})
    return out


# --------------------------------------------------------------------------
# Times
# --------------------------------------------------------------------------

# SQLite parses ISO-8601 texts itself (with or without 'T', fractions and a
# zone suffix); numbers are taken as seconds since 1970.
_SECONDS = ("CASE WHEN typeof({c}) IN ('integer', 'real') THEN {c} "
            "ELSE (julianday({c}) - 2440587.5) * 86400.0 END")


def parse_time(con, text):
    """Seconds since 1970 (UTC) of a date or date-time text, via SQLite."""
    try:
        return float(text)
    except ValueError:
        pass
    v = con.execute("SELECT %s FROM (SELECT ? AS v)" % _SECONDS.format(c="v"),
                    (text,)).fetchone()[0]
    if v is None:
        raise DemoError("cannot read %r as a date and time (use e.g. 2024-06-30 or "
                        "2024-06-30 12:00:00)" % text)
    return float(v)


def format_time(seconds):
    if seconds is None or math.isnan(seconds):
        return "(no time)"
    return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


# --------------------------------------------------------------------------
# Text embedding: a deterministic hashing embedder
# --------------------------------------------------------------------------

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


def column_label(table, column):
    return "%s %s" % (table, column.replace("_", " "))


# --------------------------------------------------------------------------
# Rows to nodes, edges and cells
# --------------------------------------------------------------------------


class Data:
    """Every row of the database as a node with its cells.

    Nodes are numbered table by table; cells are stored per node (CSR:
    cell_ptr) with their column, semantic type, scalar value and text
    vocabulary index (-1: none).  With numpy the arrays are numpy arrays."""

    def __init__(self):
        self.tables = []
        self.offsets = []       # first node of each table
        self.pk_values = []     # per table: key value of each row
        self.times = None       # per node: seconds, NaN without a time
        self.node_table = None  # per node: table index
        self.cells = None       # per node: number of cells
        self.parents = None     # per node: PARENTS parent nodes (-1: none)
        self.edge_src = None
        self.edge_dst = None
        self.cell_ptr = None
        self.cell_col = None
        self.cell_sem = None
        self.cell_val = None
        self.cell_txt = None
        self.vocab = {}         # text value -> vocabulary index
        self.col_labels = []    # per global column: the text its name embeds
        self.missing_parents = 0
        self.unreadable = 0
        self.con = None         # the connection, while rows are read

    @property
    def n_nodes(self):
        return self.offsets[-1] if self.offsets else 0


_SEM = {"number": NUMBER, "text": TEXT, "datetime": DATETIME, "boolean": BOOLEAN}
_TRUE = {"1", "true", "t", "yes", "y"}
_FALSE = {"0", "false", "f", "no", "n"}


def _number(v):
    if isinstance(v, (int, float)):
        return float(v)
    if isinstance(v, str):
        return float(v)
    raise ValueError(v)


def _boolean(v):
    if isinstance(v, (int, float)):
        return 1.0 if v else 0.0
    if isinstance(v, str):
        s = v.strip().lower()
        if s in _TRUE:
            return 1.0
        if s in _FALSE:
            return 0.0
    raise ValueError(v)


def _floats(values, convert, data, np):
    """Column values as floats, NaN for null or unreadable ones (counted)."""
    if np is not None and convert is _number:
        try:
            return np.array(values, dtype=np.float64)
        except (TypeError, ValueError):
            pass  # some value is not a number: sort them out one by one
    out = []
    for v in values:
        if v is None:
            out.append(math.nan)
            continue
        try:
            out.append(convert(v))
        except (TypeError, ValueError):
            data.unreadable += 1
            out.append(math.nan)
    return np.array(out, dtype=np.float64) if np is not None else out


def load_rows(con, tables, np=None):
    """Reads every row once and builds nodes, edges and cells."""
    d = Data()
    d.tables = tables
    d.con = con
    table_cols = []   # per table: list of (Column, values as floats or vocab ids)
    fk_values = []    # per table: list of FK value columns
    times = []
    offset = 0
    for t in tables:
        d.offsets.append(offset)
        enc = [c for c in t.columns if c.encoded]
        sel = [_q(t.pk)] + [_q(fk[0]) for fk in t.fks]
        sel.append(_SECONDS.format(c=_q(t.time_col)) if t.time_col else "NULL")
        for c in enc:
            if c.vtype == "datetime":
                sel.append(_SECONDS.format(c=_q(c.name)))
                sel.append("%s IS NOT NULL" % _q(c.name))
            else:
                sel.append(_q(c.name))
        rows = con.execute("SELECT %s FROM %s ORDER BY %s"
                           % (", ".join(sel), _q(t.name), _q(t.pk))).fetchall()
        cols = list(zip(*rows)) if rows else [()] * len(sel)
        d.pk_values.append(list(cols[0]))
        fk_values.append(cols[1:1 + len(t.fks)])
        times.append(cols[1 + len(t.fks)])
        k = 2 + len(t.fks)
        parsed = []
        for c in enc:
            vals = cols[k]
            if c.vtype == "datetime":
                present = cols[k + 1]
                k += 2
                d.unreadable += sum(1 for v, p in zip(vals, present) if p and v is None)
                parsed.append((c, _floats(vals, _number, d, np)))
            elif c.vtype == "text":
                k += 1
                ids = []
                for v in vals:
                    if v is None:
                        ids.append(-1)
                    elif isinstance(v, bytes):
                        d.unreadable += 1
                        ids.append(-1)
                    else:
                        ids.append(d.vocab.setdefault(str(v), len(d.vocab)))
                parsed.append((c, ids))
            else:
                k += 1
                conv = _boolean if c.vtype == "boolean" else _number
                parsed.append((c, _floats(vals, conv, d, np)))
        table_cols.append(parsed)
        offset += len(rows)
    d.offsets.append(offset)
    n = offset
    if n == 0:
        raise DemoError("the database has no rows")

    for t in tables:
        for c in t.columns:
            if c.encoded:
                d.col_labels.append(column_label(t.name, c.name))

    _build_nodes(d, times, fk_values, np)
    _build_cells(d, table_cols, np)
    d.con = None
    return d


def _build_nodes(d, times, fk_values, np):
    n = d.n_nodes
    tables = d.tables
    by_name = {t.name: t for t in tables}
    # Key value -> node, per referenced (table, column).
    lookups = {}
    for t in tables:
        for _, ref, ref_col in t.fks:
            rt = by_name[ref]
            key = (ref, ref_col or rt.pk)
            if key in lookups:
                continue
            if key[1] == rt.pk:
                vals = d.pk_values[rt.index]
            else:
                vals = [r[0] for r in d.con.execute(
                    "SELECT %s FROM %s ORDER BY %s" % (_q(key[1]), _q(ref), _q(rt.pk)))]
            base = d.offsets[rt.index]
            m = {}
            for i, v in enumerate(vals):
                if v is not None:
                    m.setdefault(v, base + i)
            lookups[key] = m
    src, dst = [], []
    parents = [-1] * (n * PARENTS)
    for t in tables:
        base = d.offsets[t.index]
        filled = [0] * (d.offsets[t.index + 1] - base)
        for (col, ref, ref_col), vals in zip(t.fks, fk_values[t.index]):
            m = lookups[(ref, ref_col or by_name[ref].pk)]
            for i, v in enumerate(vals):
                if v is None:
                    continue
                p = m.get(v)
                if p is None:
                    d.missing_parents += 1  # a dangling key names no row
                    continue
                src.append(p)
                dst.append(base + i)
                if filled[i] < PARENTS:
                    parents[(base + i) * PARENTS + filled[i]] = p
                    filled[i] += 1
    flat_times = []
    table_of = []
    for t in tables:
        flat_times.extend(math.nan if v is None else float(v) for v in times[t.index])
        table_of.extend([t.index] * (d.offsets[t.index + 1] - d.offsets[t.index]))
    if np is not None:
        d.times = np.array(flat_times, dtype=np.float64)
        d.node_table = np.array(table_of, dtype=np.int64)
        d.parents = np.array(parents, dtype=np.int64).reshape(n, PARENTS)
        d.edge_src = np.array(src, dtype=np.int64)
        d.edge_dst = np.array(dst, dtype=np.int64)
    else:
        d.times = array.array("d", flat_times)
        d.node_table = array.array(_lib.I64.code, table_of)
        d.parents = array.array(_lib.I64.code, parents)
        d.edge_src = array.array(_lib.I64.code, src)
        d.edge_dst = array.array(_lib.I64.code, dst)


def _standardize(values, np):
    """(x - mean) / std over the non-null values; NaN stays NaN."""
    if np is not None:
        ok = ~np.isnan(values)
        if not ok.any():
            return values
        mean = values[ok].mean()
        std = values[ok].std()
        return (values - mean) / (std if std > 0 else 1.0)
    vals = [v for v in values if not math.isnan(v)]
    if not vals:
        return values
    mean = sum(vals) / len(vals)
    std = math.sqrt(sum((v - mean) ** 2 for v in vals) / len(vals))
    return [(v - mean) / (std if std > 0 else 1.0) for v in values]


def _build_cells(d, table_cols, np):
    """Per node, one cell per non-null encoded column, in column order."""
    if np is not None:
        ptr_parts = [np.zeros(1, np.int64)]
        col_parts, sem_parts, val_parts, txt_parts = [], [], [], []
        total = 0
        for t, parsed in zip(d.tables, table_cols):
            rows = d.offsets[t.index + 1] - d.offsets[t.index]
            if not parsed:
                ptr_parts.append(np.full(rows, total, np.int64))
                continue
            vals = np.full((rows, len(parsed)), np.nan, np.float64)
            txt = np.full((rows, len(parsed)), -1, np.int64)
            present = np.zeros((rows, len(parsed)), bool)
            for k, (c, v) in enumerate(parsed):
                if c.vtype == "text":
                    txt[:, k] = np.asarray(v, np.int64)
                    present[:, k] = txt[:, k] >= 0
                else:
                    x = np.asarray(v, np.float64)
                    vals[:, k] = _standardize(x, np) if c.vtype == "number" else x
                    present[:, k] = ~np.isnan(x)
            r, k = np.nonzero(present)  # row-major: a row's cells in column order
            gids = np.array([c.gid for c, _ in parsed], np.int64)
            sems = np.array([_SEM[c.vtype] for c, _ in parsed], np.int64)
            col_parts.append(gids[k])
            sem_parts.append(sems[k])
            val_parts.append(vals[r, k])
            txt_parts.append(txt[r, k])
            ptr_parts.append(total + np.cumsum(present.sum(axis=1), dtype=np.int64))
            total += len(r)
        d.cell_ptr = np.concatenate(ptr_parts)
        cat = (lambda parts, dt: np.concatenate(parts).astype(dt) if parts
               else np.zeros(0, dt))
        d.cell_col = cat(col_parts, np.int64)
        d.cell_sem = cat(sem_parts, np.int64)
        d.cell_val = cat(val_parts, np.float32)
        d.cell_txt = cat(txt_parts, np.int64)
        d.cells = np.diff(d.cell_ptr).astype(np.int32)
        return
    ptr, col, sem, val, txt = [0], [], [], [], []
    for t, parsed in zip(d.tables, table_cols):
        rows = d.offsets[t.index + 1] - d.offsets[t.index]
        cols = []
        for c, v in parsed:
            if c.vtype == "number":
                v = _standardize(v, None)
            cols.append((c.gid, _SEM[c.vtype], c.vtype == "text", v))
        for i in range(rows):
            for gid, s, is_text, v in cols:
                x = v[i]
                if is_text:
                    if x < 0:
                        continue
                    val.append(math.nan)
                    txt.append(x)
                else:
                    if math.isnan(x):
                        continue
                    val.append(x)
                    txt.append(-1)
                col.append(gid)
                sem.append(s)
            ptr.append(len(col))
    code = _lib.I64.code
    d.cell_ptr = array.array(code, ptr)
    d.cell_col = array.array(code, col)
    d.cell_sem = array.array(code, sem)
    d.cell_val = array.array("f", val)
    d.cell_txt = array.array(code, txt)
    d.cells = array.array(_lib.I32.code, [ptr[i + 1] - ptr[i] for i in range(len(ptr) - 1)])


# --------------------------------------------------------------------------
# Cells to batches
# --------------------------------------------------------------------------


class Embeddings:
    """Text and column-name embedding tables; row -1 of `text` is zeros so
    that a cell without text indexes it directly."""

    def __init__(self, d, target_label, np=None):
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


def pack_batch(d, emb, target, targets, contexts, np=None):
    """The cells of each context as one sequence of a batch, the target cell
    masked.  Returns (batch, cells in use)."""
    if np is not None:
        return _pack_numpy(d, emb, target, targets, contexts, np)
    return _pack_plain(d, emb, target, targets, contexts)


def _pack_numpy(d, emb, target, targets, contexts, np):
    B = len(contexts)
    lens = np.array([len(c) for c in contexts], np.int64)
    nodes = (np.concatenate([np.asarray(c, np.int64) for c in contexts]) if B
             else np.zeros(0, np.int64))
    seq = np.repeat(np.arange(B, dtype=np.int64), lens)
    starts = d.cell_ptr[nodes]
    cnt = d.cell_ptr[nodes + 1] - starts
    total = int(cnt.sum())
    first = np.cumsum(cnt) - cnt
    cell = np.repeat(starts - first, cnt) + np.arange(total, dtype=np.int64)
    cell_node = np.repeat(nodes, cnt)
    cell_seq = np.repeat(seq, cnt)
    per_seq = np.bincount(cell_seq, minlength=B).astype(np.int64)
    seq_first = np.cumsum(per_seq) - per_seq
    slot = np.arange(total, dtype=np.int64) - seq_first[cell_seq]
    tgt = np.asarray(targets, np.int64)
    masked = (cell_node == tgt[cell_seq]) & (d.cell_col[cell] == target.gid)
    has = np.bincount(cell_seq[masked], minlength=B) > 0
    extra = ~has  # sequences whose target row holds no target cell get one
    S = max(int((per_seq + extra).max()) if B else 1, 1)

    b = Batch.zeros(B, S)
    flat = cell_seq * S + slot
    sem = d.cell_sem[cell]
    val = d.cell_val[cell]
    b.node_ids[flat] = cell_node
    b.parent_ids.reshape(B * S, PARENTS)[flat] = d.parents[cell_node]
    b.column_ids[flat] = d.cell_col[cell]
    b.table_ids[flat] = d.node_table[cell_node]
    b.sem_types[flat] = sem
    b.is_masked[flat] = masked
    b.number_values[flat] = np.where(sem == NUMBER, val, 0)
    b.datetime_values[flat] = np.where(sem == DATETIME, val, 0)
    b.boolean_values[flat] = np.where(sem == BOOLEAN, val, 0)
    b.text_embeddings.reshape(B * S, EMBED)[flat] = emb.text[d.cell_txt[cell]]
    b.column_name_embeddings.reshape(B * S, EMBED)[flat] = emb.cols[d.cell_col[cell]]
    pad = np.ones(B * S, np.uint8)
    pad[flat] = 0

    xs = np.nonzero(extra)[0]
    xflat = xs * S + per_seq[xs]
    xnode = tgt[xs]
    b.node_ids[xflat] = xnode
    b.parent_ids.reshape(B * S, PARENTS)[xflat] = d.parents[xnode]
    b.column_ids[xflat] = target.gid
    b.table_ids[xflat] = d.node_table[xnode]
    b.sem_types[xflat] = target.sem
    b.is_masked[xflat] = 1
    b.column_name_embeddings.reshape(B * S, EMBED)[xflat] = emb.cols[target.gid]
    pad[xflat] = 0
    b.is_padding[:] = pad
    return b, total + len(xs)


def _pack_plain(d, emb, target, targets, contexts):
    B = len(contexts)
    seqs = []
    for node_list, tnode in zip(contexts, targets):
        cells = []
        has = False
        for v in node_list:
            for c in range(d.cell_ptr[v], d.cell_ptr[v + 1]):
                m = v == tnode and d.cell_col[c] == target.gid
                has = has or m
                cells.append((v, c, m))
        if not has:
            cells.append((tnode, -1, True))
        seqs.append(cells)
    S = max([len(c) for c in seqs] + [1])
    b = Batch.zeros(B, S)
    used = 0
    for s, cells in enumerate(seqs):
        for i, (v, c, m) in enumerate(cells):
            f = s * S + i
            used += 1
            b.node_ids[f] = v
            for k in range(PARENTS):
                b.parent_ids[f * PARENTS + k] = d.parents[v * PARENTS + k]
            b.table_ids[f] = d.node_table[v]
            b.is_masked[f] = 1 if m else 0
            if c < 0:
                gid, sem, val, txt = target.gid, target.sem, 0.0, -1
            else:
                gid, sem, val, txt = d.cell_col[c], d.cell_sem[c], d.cell_val[c], d.cell_txt[c]
            b.column_ids[f] = gid
            b.sem_types[f] = sem
            if sem == NUMBER:
                b.number_values[f] = val
            elif sem == DATETIME:
                b.datetime_values[f] = val
            elif sem == BOOLEAN:
                b.boolean_values[f] = val
            b.text_embeddings[f * EMBED:(f + 1) * EMBED] = emb.text[txt]
            b.column_name_embeddings[f * EMBED:(f + 1) * EMBED] = emb.cols[gid]
        for i in range(len(cells), S):
            b.is_padding[s * S + i] = 1
    return b, used


# --------------------------------------------------------------------------
# Checkpoint
# --------------------------------------------------------------------------

_DEMO_CHECKPOINT = "demo-random-q4-seed1.safetensors"


def cache_dir():
    return os.environ.get("VADUZ_CACHE") or os.path.join(os.path.expanduser("~"), ".cache",
                                                         "vaduz")


def demo_checkpoint(log):
    """The random-weight Q4 checkpoint in the cache directory, written once
    by the vaduz-make-checkpoint tool built next to the library."""
    d = cache_dir()
    path = os.path.join(d, _DEMO_CHECKPOINT)
    if os.path.isfile(path):
        return path
    tool = os.path.join(os.path.dirname(_lib.library_path()), "vaduz-make-checkpoint")
    if not os.access(tool, os.X_OK):
        raise DemoError("no --checkpoint given and %s is missing, so the random demo checkpoint "
                        "cannot be written; build it (cmake --build build --target "
                        "vaduz-make-checkpoint) or pass --checkpoint FILE" % tool)
    try:
        os.makedirs(d, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=d, prefix=".demo-", suffix=".tmp")
        os.close(fd)
    except OSError as e:
        raise DemoError("cannot write to the cache directory %s: %s (set VADUZ_CACHE)"
                        % (d, e)) from None
    log("writing a random-weight Q4 checkpoint to %s (once)" % path)
    try:
        r = subprocess.run([tool, "--kind", "q4", "--seed", "1", tmp], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True)
        if r.returncode != 0:
            raise DemoError("%s failed: %s" % (tool, r.stderr.strip() or r.returncode))
        os.replace(tmp, path)  # atomic: a concurrent or interrupted run never sees half a file
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    return path


# --------------------------------------------------------------------------
# The run
# --------------------------------------------------------------------------


class Progress:
    """A progress bar on stderr, drawn only when stderr is a terminal."""

    def __init__(self, total, stream):
        self.total = total
        self.stream = stream
        self.on = hasattr(stream, "isatty") and stream.isatty()
        self.t0 = time.perf_counter()
        self.last = 0.0

    def update(self, done):
        if not self.on:
            return
        now = time.perf_counter()
        if done < self.total and now - self.last < 0.1:
            return
        self.last = now
        width = 30
        fill = width * done // max(self.total, 1)
        rate = done / max(now - self.t0, 1e-9)
        self.stream.write("\r[%s%s] %d/%d entities, %.1f/s " % ("#" * fill, "." * (width - fill),
                                                               done, self.total, rate))
        if done >= self.total:
            self.stream.write("\n")
        self.stream.flush()


_TASK_SEM = {"binary_classification": BOOLEAN, "regression": NUMBER, "forecasting": NUMBER,
             "multiclass_classification": TEXT, "multilabel_ranking": TEXT}


def _open_db(args, log, tmpdir):
    if args.db:
        if not os.path.isfile(args.db):
            raise DemoError("database not found: %s" % args.db)
        uri = "file:%s?mode=ro" % os.path.abspath(args.db).replace("?", "%3f").replace("#", "%23")
        con = sqlite3.connect(uri, uri=True)
        return con, args.db
    path = args.write_db or os.path.join(tmpdir, "shop.sqlite")
    if args.write_db and os.path.exists(path):
        raise DemoError("--write-db %s: the file exists already" % path)
    make_default_db(path, customers=args.customers, seed=args.seed)
    log("created the demo database %s (%d customers)" % (
        path if args.write_db else "in a temporary file", args.customers))
    return sqlite3.connect(path), path


def _plan_lines(query, analysis):
    plan = analysis["plan"]
    out = ["query:    %s" % query,
           "task:     %s (output: %s)" % (plan["task_type"], plan["output"]),
           "entity:   %s (key %s)" % (plan["entity_table"], plan["entity_pk"]),
           "target:   %s" % plan["target"]]
    for w in plan["windows"]:
        def b(x):
            return x if isinstance(x, str) else ("%g" % x)
        out.append("window:   %s.%s (%s, %s] %s, %d horizon(s) [%s]" % (
            w["table"], w["time_column"] or "(no time column)", b(w["start"]), b(w["end"]),
            w["unit"], w["horizons"], w["role"]))
    if not plan["selector_all"]:
        out.append("entities: %s" % ", ".join(plan["selector"]))
    for warn in plan["warnings"]:
        out.append("warning:  %s" % warn)
    return out


def run(args, out=None, err=None):
    out = out or sys.stdout
    err = err or sys.stderr
    np = _lib._np

    def say(line=""):
        out.write(line + "\n")

    def log(line):
        err.write(line + "\n")

    with tempfile.TemporaryDirectory(prefix="vaduz-demo-") as tmpdir:
        try:
            con, db_path = _open_db(args, log, tmpdir)
        except sqlite3.Error as e:
            raise DemoError("cannot open %s: %s" % (args.db, e)) from None
        try:
            # Creating the demo database is not part of a host's work: the
            # clock starts once it exists.
            return _run(args, con, db_path, np, say, log, time.perf_counter(), err)
        except sqlite3.DatabaseError as e:
            raise DemoError("cannot read %s: %s" % (db_path, e)) from None
        finally:
            con.close()


def _run(args, con, db_path, np, say, log, t_start, err):
    tables = read_schema(con, args.time_column, args.drop_column)
    schema = schema_json(tables)
    try:
        analysis = analyze(args.query, schema)
    except VaduzError as e:
        what = {"syntax": "the query does not parse", "invalid": "the query does not fit the "
                "database", "schema": "the schema derived from the database was refused"}
        raise DemoError("%s: %s" % (what.get(str(e).split(":", 1)[0], "query analysis failed"),
                                    e)) from None
    plan = analysis["plan"]
    by_name = {t.name: t for t in tables}
    entity = by_name[plan["entity_table"]]

    data = load_rows(con, tables, np)

    # The cut-off: --as-of, else the query's AS OF date, else the latest time
    # in the data (predicting the future from everything known).
    as_of_kind = (analysis["query"].get("as_of") or {}).get("kind")
    if args.as_of:
        as_of, as_of_from = parse_time(con, args.as_of), "--as-of"
    elif as_of_kind == "date":
        as_of, as_of_from = parse_time(con, analysis["query"]["as_of"]["value"]), "the query"
    elif as_of_kind == "param":
        raise DemoError("the query takes its cut-off from parameter :%s; give it with --as-of"
                        % analysis["query"]["as_of"]["value"])
    else:
        known = [x for x in data.times if not math.isnan(x)] if np is None else \
            data.times[~np.isnan(data.times)]
        as_of = float(max(known)) if len(known) else math.nan
        as_of_from = "the latest time in the data"

    # Population: entity rows that exist at the cut-off, pinned ids only.
    base = data.offsets[entity.index]
    rows = data.offsets[entity.index + 1] - base
    keys = data.pk_values[entity.index]
    pins = None if plan["selector_all"] else set(plan["selector"])
    population = []
    for i in range(rows):
        t = data.times[base + i]
        if not math.isnan(as_of) and not math.isnan(t) and t > as_of:
            continue
        if pins is not None and str(keys[i]) not in pins:
            continue
        population.append(base + i)
    if args.limit is not None:
        population = population[:args.limit]
    if not population:
        raise DemoError("no %s row exists at the cut-off %s" % (entity.name, format_time(as_of)))

    # A target row is anchored at the cut-off: its own context may only hold
    # rows known by then, whatever its own timestamp says.
    times = data.times
    if np is not None:
        times = times.copy()
        times[np.asarray(population, np.int64)] = as_of
        table_ids = data.node_table.astype(np.int32)
        mask = np.ones(data.n_nodes, np.uint8)
    else:
        times = array.array("d", times)
        for v in population:
            times[v] = as_of
        table_ids = array.array(_lib.I32.code, data.node_table)
        mask = _lib.empty(_lib.U8, data.n_nodes, 1)
    graph = Graph(times, data.cells, table_ids, None, data.edge_src, data.edge_dst)

    qt = analysis["query"]["target"]
    col = entity.column(qt.get("column", "")) if qt.get("kind") == "col" and \
        qt.get("table") == entity.name else None
    if col is not None and col.encoded:
        target = Target(col.gid, _SEM[col.vtype])
    else:
        target = Target(len(data.col_labels), _TASK_SEM.get(plan["task_type"], NUMBER))
    emb = Embeddings(data, plan["target"], np)
    t_build = time.perf_counter() - t_start

    for line in _plan_lines(args.query, analysis):
        say(line)
    say("as of:    %s (%s)" % (format_time(as_of), as_of_from))
    counts = ", ".join("%s %d" % (t.name, data.offsets[t.index + 1] - data.offsets[t.index])
                       for t in tables)
    say("graph:    %d rows (%s), %d foreign-key edges" % (data.n_nodes, counts, graph.n_edges))
    if data.missing_parents:
        say("          skipped %d foreign key(s) naming no row" % data.missing_parents)
    if data.unreadable:
        say("          read %d unreadable value(s) as null" % data.unreadable)
    if plan["where_present"] and plan["selector_all"]:
        say("note:     WHERE conditions other than key pins are not applied by this demo")

    t0 = time.perf_counter()
    if args.checkpoint:
        ckpt, random_weights = args.checkpoint, False
    else:
        ckpt, random_weights = demo_checkpoint(log), True
    try:
        model = Model(ckpt)
    except VaduzError as e:
        raise DemoError("checkpoint %s does not load: %s" % (ckpt, e)) from None
    t_model = time.perf_counter() - t0
    if random_weights:
        say("model:    %s: RANDOM WEIGHTS, so the predictions below are not meaningful; "
            "pass --checkpoint FILE for a trained model" % ckpt)
    else:
        say("model:    %s (%d parameters)" % (ckpt, model.num_params))

    policy = Policy(max_context_cells=args.context_cells, max_seed_cells=args.context_cells,
                    max_children=args.max_children, num_walks=args.walks,
                    walk_length=args.walk_length, seed=args.seed)
    pool = (base, rows)
    preds = []
    t_asm = t_enc = t_fwd = 0.0
    n_cells = 0
    progress = Progress(len(population), err)
    progress.update(0)
    with model, graph:
        for lo in range(0, len(population), args.batch_size):
            batch_targets = population[lo:lo + args.batch_size]
            t0 = time.perf_counter()
            contexts = [graph.assemble(v, as_of, policy, mask=mask, pool=pool)[0]
                        for v in batch_targets]
            t1 = time.perf_counter()
            batch, used = pack_batch(data, emb, target, batch_targets, contexts, np)
            t2 = time.perf_counter()
            values = model.forward(batch, threads=args.threads)
            t3 = time.perf_counter()
            t_asm += t1 - t0
            t_enc += t2 - t1
            t_fwd += t3 - t2
            n_cells += used
            preds.extend(float(x) for x in values)
            progress.update(lo + len(batch_targets))

    say()
    say("%-16s %s" % (entity.pk, "prediction"))
    shown = len(population) if args.show == 0 else min(args.show, len(population))
    for v, p in list(zip(population, preds))[:shown]:
        say("%-16s %.6f" % (keys[v - base], p))
    if shown < len(population):
        say("... %d more (--show 0 prints all, --out FILE writes a CSV)"
            % (len(population) - shown))
    if args.out:
        import csv

        with open(args.out, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow([entity.pk, "prediction"])
            for v, p in zip(population, preds):
                w.writerow([keys[v - base], repr(p)])
        say("wrote %s" % args.out)
    say()
    n = len(population)
    say("predicted %d entities: %.1f entities/s, %.0f cells/s in the forward pass (%d cells, "
        "%.1f per entity, batches of %d, %s)" % (
            n, n / max(t_fwd, 1e-9), n_cells / max(t_fwd, 1e-9), n_cells, n_cells / n,
            args.batch_size, "numpy" if np is not None else "no numpy"))
    say("time:     schema and graph %.2f s, assembly %.2f s, encoding %.2f s, forward %.2f s "
        "(checkpoint load %.2f s)" % (t_build, t_asm, t_enc, t_fwd, t_model))
    if random_weights:
        say("note:     random weights: these predictions are not meaningful")
    return 0


def add_arguments(p):
    p.add_argument("--db", metavar="FILE", help="SQLite database to read (default: create a "
                   "small shop database of customers, products and orders)")
    p.add_argument("--query", default=DEFAULT_QUERY,
                   help="RelQL query (default: %(default)s)")
    p.add_argument("--as-of", metavar="TIME", help="cut-off time, e.g. 2024-06-30 (default: the "
                   "query's AS OF date, else the latest time in the data)")
    p.add_argument("--time-column", action="append", default=[], metavar="TABLE.COLUMN",
                   help="time column of a table (default: its first date/time column)")
    p.add_argument("--drop-column", action="append", default=[], metavar="TABLE.COLUMN",
                   help="leave a column out (e.g. one of a type the encoder does not read)")
    p.add_argument("--checkpoint", metavar="FILE", help="model checkpoint (default: a random-"
                   "weight Q4 checkpoint written once to $VADUZ_CACHE or ~/.cache/vaduz)")
    p.add_argument("--customers", type=_positive, default=150,
                   help="customers in the created database (default: %(default)s)")
    p.add_argument("--write-db", metavar="FILE", help="keep the created database in FILE")
    p.add_argument("--context-cells", type=_positive, default=32,
                   help="cell budget of one entity's context (default: %(default)s)")
    p.add_argument("--max-children", type=int, default=8,
                   help="children sampled per expanded row (default: %(default)s)")
    p.add_argument("--walks", type=int, default=4,
                   help="random walks from each entity (default: %(default)s)")
    p.add_argument("--walk-length", type=int, default=4,
                   help="steps per walk (default: %(default)s)")
    p.add_argument("--batch-size", type=_positive, default=16,
                   help="entities per forward pass (default: %(default)s)")
    p.add_argument("--threads", type=int, default=0,
                   help="worker threads, 0 for all (default: %(default)s)")
    p.add_argument("--limit", type=_positive, help="predict only the first N entities")
    p.add_argument("--show", type=int, default=20,
                   help="predictions to print, 0 for all (default: %(default)s)")
    p.add_argument("--out", metavar="FILE", help="write every prediction to a CSV file")
    p.add_argument("--seed", type=int, default=7,
                   help="seed of the created database and of context sampling")


def _positive(text):
    import argparse

    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a positive integer, got %r" % text) from None
    if v < 1:
        raise argparse.ArgumentTypeError("expected a positive integer, got %r" % text)
    return v


def main(args, out=None, err=None):
    err = err or sys.stderr
    try:
        return run(args, out, err)
    except (DemoError, VaduzError) as e:
        err.write("vaduz demo: error: %s\n" % e)
        return 1
    except KeyboardInterrupt:
        err.write("\nvaduz demo: interrupted\n")
        return 130
