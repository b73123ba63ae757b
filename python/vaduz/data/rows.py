"""Rows to nodes, edges and cells: every row of the database read once.

Nodes are numbered table by table in key order; each foreign key is an edge
from the referenced row (parent) to the referencing row (child); each
non-null value of an encoded column is a cell.  Numbers are standardised per
column (the statistics are kept, so a prediction can be put back into the
column's units)."""

import array
import decimal
import math

from ..native import lib as _lib
from ..errors import InputError
from ..native.model import PARENTS, SEM_TYPES
from ..sources.base import FIRST_SECOND, LAST_SECOND, quote

NUMBER, TEXT, DATETIME, BOOLEAN = (SEM_TYPES[k] for k in ("number", "text", "datetime",
                                                          "boolean"))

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
        self.null_keys = 0      # rows without a primary key: no node
        self.col_stats = {}     # global column -> (mean, std) of its standardisation
        self.col_norm = {}      # global column -> (scale, mean, divisor) as applied
        self.notes = []         # what was read as missing, and why
        self._node_of = {}
        self.src = None         # the source, while rows are read
        self.added = 0          # rows added by an assumption, numbered after every table

    def node_of(self, table):
        """{key value: node} of a table."""
        m = self._node_of.get(table.name)
        if m is None:
            base = self.offsets[table.index]
            m = {v: base + i for i, v in enumerate(self.pk_values[table.index])}
            self._node_of[table.name] = m
        return m

    @property
    def n_nodes(self):
        return (self.offsets[-1] if self.offsets else 0) + self.added


def _times(values, table, column, d):
    """Seconds since 1970, with times outside the years 1 to 9999 (and
    infinities) read as missing and reported once per column."""
    out, bad, big = [], 0, 0
    for v in values:
        if v is not None and not FIRST_SECOND <= v <= LAST_SECOND:
            bad += 1
            big += abs(v) < 1000 * LAST_SECOND
            v = None
        out.append(v)
    if bad:
        d.unreadable += bad
        hint = ("; numbers are read as seconds since 1970, and these look like milliseconds"
                if big == bad else "")
        d.notes.append("%s.%s: %d time(s) outside the years 1 to 9999 read as missing%s"
                       % (table, column, bad, hint))
    return out


def column_label(table, column):
    """The text a column's name embeds as."""
    return "%s %s" % (table, column.replace("_", " "))


_SEM = {"number": NUMBER, "text": TEXT, "datetime": DATETIME, "boolean": BOOLEAN}
_TRUE = {"1", "true", "t", "yes", "y"}
_FALSE = {"0", "false", "f", "no", "n"}


def _number(v):
    if isinstance(v, (int, float, decimal.Decimal)):
        return float(v)
    if isinstance(v, str):
        return float(v)
    raise ValueError(v)


def _boolean(v):
    if isinstance(v, (int, float, decimal.Decimal)):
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


def load_rows(src, tables, xb):
    """Reads every row once and builds nodes, edges and cells (arrays of the
    backend `xb`)."""
    np = xb.np
    d = Data()
    d.tables = tables
    d.src = src
    table_cols = []   # per table: list of (Column, values as floats or vocab ids)
    times = []
    offset = 0
    for t in tables:
        d.offsets.append(offset)
        enc = [c for c in t.columns if c.encoded]
        sel = [quote(t.pk)]
        sel.append(src.seconds(quote(t.time_col), t.column(t.time_col)) if t.time_col
                   else "NULL")
        for c in enc:
            if c.vtype == "datetime":
                sel.append(src.seconds(quote(c.name), c))
                sel.append("%s IS NOT NULL" % quote(c.name))
            else:
                sel.append(quote(c.name))
        # A row without a key cannot be named, linked or reported: no node.
        d.null_keys += src.execute("SELECT count(*) FROM %s WHERE %s IS NULL"
                                   % (quote(t.name), quote(t.pk)))[0][0]
        rows = src.execute("SELECT %s FROM %s WHERE %s IS NOT NULL ORDER BY %s"
                           % (", ".join(sel), quote(t.name), quote(t.pk),
                              src.ordered(quote(t.pk), t.column(t.pk))))
        cols = list(zip(*rows)) if rows else [()] * len(sel)
        distinct = len(set(cols[0]))
        if distinct < len(rows):
            # Two rows under one key cannot be told apart, linked or reported.
            raise InputError("the key %s.%s is not unique: %d rows, %d distinct values; name a "
                             "unique column with --key %s.COLUMN" % (
                                 t.name, t.pk, len(rows), distinct, t.name))
        if t.time_col and rows and all(v is None for v in cols[1]) and \
                t.name in getattr(tables, "chosen_times", ()):
            raise InputError("--time-column %s.%s: the column holds no dates or times (none of "
                             "its %d values reads as one)" % (t.name, t.time_col, len(rows)))
        d.pk_values.append(list(cols[0]))
        times.append(_times(cols[1], t.name, t.time_col, d) if t.time_col else cols[1])
        k = 2
        parsed = []
        for c in enc:
            vals = cols[k]
            if c.vtype == "datetime":
                present = cols[k + 1]
                k += 2
                d.unreadable += sum(1 for v, p in zip(vals, present) if p and v is None)
                vals = _times(vals, t.name, c.name, d)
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
        raise InputError("the database has no rows")

    for t in tables:
        for c in t.columns:
            if c.encoded:
                d.col_labels.append(column_label(t.name, c.name))

    _build_nodes(d, times, np)
    _build_cells(d, table_cols, np)
    d.src = None
    return d


def _parent_nodes(d, t, col, ref, ref_col):
    """Per row of `t`, the node its foreign key `col` names (-1: none), and
    the number of non-null keys naming no row.  The database matches the
    keys, by its own rules (type affinity: a TEXT '5' names the INTEGER 5);
    each result is placed by the child's own key, never by its position, so
    a row this read and the first one saw differently cannot shift a link."""
    rt = next(x for x in d.tables if x.name == ref)
    sql = ("SELECT c.%s, p.%s, c.%s IS NOT NULL FROM %s AS c LEFT JOIN %s AS p ON c.%s = p.%s "
           "WHERE c.%s IS NOT NULL" % (
               quote(t.pk), quote(rt.pk), quote(col), quote(t.name), quote(ref), quote(col),
               quote(ref_col), quote(t.pk)))
    node_of = d.node_of(rt)
    child_of = d.node_of(t)
    base = d.offsets[t.index]
    out = [-1] * (d.offsets[t.index + 1] - base)
    missing = 0
    for ck, pk, has in d.src.execute(sql):
        i = child_of.get(ck)
        if i is None:
            continue  # a row the first read did not see
        v = node_of.get(pk, -1) if pk is not None else -1
        if v < 0 and has:
            missing += 1
        if out[i - base] < 0:
            out[i - base] = v
    return out, missing


def _build_nodes(d, times, np):
    n = d.n_nodes
    tables = d.tables
    src, dst = [], []
    parents = [-1] * (n * PARENTS)
    for t in tables:
        base = d.offsets[t.index]
        filled = [0] * (d.offsets[t.index + 1] - base)
        for col, ref, ref_col in t.fks:
            nodes, missing = _parent_nodes(d, t, col, ref, ref_col)
            d.missing_parents += missing  # a dangling key names no row
            for i, p in enumerate(nodes):
                if p < 0:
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
    """(x - mean) / std over the finite values, (mean, std), and the
    (scale, mean, divisor) actually applied to x / scale.

    Infinities are read as missing (the caller counts them).  The statistics
    are taken on values scaled by the largest magnitude, so a column holding
    the largest doubles neither overflows nor loses its spread."""
    if np is not None:
        x = np.where(np.isfinite(values), values, np.nan)
        ok = ~np.isnan(x)
        if not ok.any():
            return x, (0.0, 1.0), (1.0, 0.0, 1.0)
        scale = float(np.abs(x[ok]).max()) or 1.0
        y = x / scale
        m = float(y[ok].mean())
        sd = float(np.sqrt(((y[ok] - m) ** 2).mean()))
        div = sd if sd > 0 else 1.0
        out = (y - m) / div
        return out, (m * scale, sd * scale if sd > 0 else 1.0), (scale, m, div)
    x = [v if math.isfinite(v) else math.nan for v in values]
    vals = [v for v in x if not math.isnan(v)]
    if not vals:
        return x, (0.0, 1.0), (1.0, 0.0, 1.0)
    scale = max(abs(v) for v in vals) or 1.0
    m = math.fsum(v / scale for v in vals) / len(vals)
    sd = math.sqrt(math.fsum((v / scale - m) ** 2 for v in vals) / len(vals))
    div = sd if sd > 0 else 1.0
    return ([(v / scale - m) / div for v in x], (m * scale, sd * scale if sd > 0 else 1.0),
            (scale, m, div))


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
                    if c.vtype == "number":
                        d.unreadable += int(np.isinf(x).sum())
                        x, d.col_stats[c.gid], d.col_norm[c.gid] = _standardize(x, np)
                    vals[:, k] = x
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
                d.unreadable += sum(1 for x in v if math.isinf(x))
                v, d.col_stats[c.gid], d.col_norm[c.gid] = _standardize(v, None)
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


def _set_cells(out, xb, ptr, col, sem, val, txt):
    """Stores per-node cell lists (CSR offsets `ptr` and per-cell columns,
    types, values and text ids) on `out` as the arrays the library reads."""
    out.cell_ptr = xb.i64(ptr)
    out.cell_col = xb.i64(col)
    out.cell_sem = xb.i64(sem)
    out.cell_val = xb.f32(val)
    out.cell_txt = xb.i64(txt)
    out.cells = xb.i32([ptr[k + 1] - ptr[k] for k in range(len(ptr) - 1)])


def with_values(d, xb, nodes, column, value):
    """A copy of `d` in which each node of `nodes` holds `value` in the
    encoded `column` (a Column): the cell is replaced, or added in column
    order when the row had none; None removes it.  Numbers are standardised
    with the column's own statistics, so restating a row's actual value
    gives back exactly the cells it had."""
    import copy

    np = xb.np
    out = copy.copy(d)
    out.vocab = dict(d.vocab)
    out.col_labels = list(d.col_labels)
    enc = None
    if value is not None:
        if column.vtype == "number":
            enc = (NUMBER, _restandardize(_number(value), d, column), -1)
        elif column.vtype == "boolean":
            enc = (BOOLEAN, _boolean(value), -1)
        elif column.vtype == "datetime":
            from ..sources.base import parse_time

            enc = (DATETIME, value if isinstance(value, (int, float)) else parse_time(value), -1)
        else:
            enc = (TEXT, math.nan, out.vocab.setdefault(str(value), len(out.vocab)))
    targets = set(int(v) for v in nodes)
    ptr = [int(x) for x in d.cell_ptr]
    col, sem, val, txt = (list(map(int, d.cell_col)), list(map(int, d.cell_sem)),
                          [float(x) for x in d.cell_val], list(map(int, d.cell_txt)))
    nptr, ncol, nsem, nval, ntxt = [0], [], [], [], []
    for v in range(len(ptr) - 1):
        cells = list(range(ptr[v], ptr[v + 1]))
        placed = v not in targets
        for c in cells:
            if not placed and col[c] >= column.gid:
                if enc is not None:
                    ncol.append(column.gid)
                    nsem.append(enc[0])
                    nval.append(enc[1])
                    ntxt.append(enc[2])
                placed = True
                if col[c] == column.gid:
                    continue
            ncol.append(col[c])
            nsem.append(sem[c])
            nval.append(val[c])
            ntxt.append(txt[c])
        if not placed and enc is not None:
            ncol.append(column.gid)
            nsem.append(enc[0])
            nval.append(enc[1])
            ntxt.append(enc[2])
        nptr.append(len(ncol))
    _set_cells(out, xb, nptr, ncol, nsem, nval, ntxt)
    if np is not None:
        out.cell_val = np.asarray(out.cell_val, np.float32)
    return out


def _restandardize(x, d, column):
    """A raw number of `column` standardised exactly as the column was."""
    scale, m, div = d.col_norm.get(column.gid, (1.0, 0.0, 1.0))
    return (x / scale - m) / div


def with_rows(d, xb, rows):
    """A copy of `d` with `rows` appended as nodes after every existing one:
    each row is (table index, time, cells, parent nodes), cells being
    (column, semantic type, value, text index) in column order.  Each
    parent gets an edge to the new row, as its foreign keys would give."""
    import copy

    np = xb.np
    out = copy.copy(d)
    out._node_of = {}
    n = d.n_nodes
    times = [float(x) for x in d.times]
    tables = [int(x) for x in d.node_table]
    parents = [int(x) for x in (d.parents.reshape(-1) if np is not None else d.parents)]
    src, dst = [int(x) for x in d.edge_src], [int(x) for x in d.edge_dst]
    ptr = [int(x) for x in d.cell_ptr]
    col, sem, val, txt = (list(map(int, d.cell_col)), list(map(int, d.cell_sem)),
                          [float(x) for x in d.cell_val], list(map(int, d.cell_txt)))
    for i, (table, time, cells, ps) in enumerate(rows):
        v = n + i
        times.append(float(time))
        tables.append(int(table))
        slots = [int(p) for p in ps][:PARENTS]
        parents.extend(slots + [-1] * (PARENTS - len(slots)))
        for p in ps:
            src.append(int(p))
            dst.append(v)
        for c, s_, x, t in cells:
            col.append(int(c))
            sem.append(int(s_))
            val.append(float(x))
            txt.append(int(t))
        ptr.append(len(col))
    out.added = d.added + len(rows)
    out.times = xb.f64(times)
    out.node_table = xb.i64(tables)
    out.parents = xb.i64(parents)
    if np is not None:
        out.parents = out.parents.reshape(-1, PARENTS)
    out.edge_src = xb.i64(src)
    out.edge_dst = xb.i64(dst)
    _set_cells(out, xb, ptr, col, sem, val, txt)
    return out
