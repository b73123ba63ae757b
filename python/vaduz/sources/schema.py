"""The schema a query is analysed against, read from a source's metadata:
the usable tables, their keys, time columns, links and column types."""

from ..errors import InputError
from .base import quote, value_type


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


def _table_column(item, option):
    if item.count(".") != 1 or item.startswith(".") or item.endswith("."):
        raise InputError("%s expects table.column, got %r" % (option, item))
    return tuple(item.split("."))


class Tables(list):
    """The usable tables, in the database's order; `left_out` maps each
    table that cannot be a node table to the reason, `notes` says what was
    left out of the tables that are used."""

    def __init__(self, tables=()):
        super().__init__(tables)
        self.left_out = {}
        self.notes = []


def _fold(names):
    """SQLite matches table and column names case-insensitively (ASCII)."""
    out = {}
    for n in names:
        out.setdefault(n.lower(), n)
    return out


def read_schema(src, time_columns=(), drop_columns=(), keys=()):
    """Tables, keys, links and column types from SQLite's metadata.

    A table that cannot hold nodes (no primary key, a composite one, a
    virtual table SQLite cannot read) is left out with its reason, as is a
    column of a type the encoder does not read: only a query that names
    them fails.  `keys` (TABLE.COLUMN texts) names the key of a table
    without one, or of a view, which then can be a population too."""
    key_of = {}
    for item in keys:
        tn, cn = _table_column(item, "--key")
        key_of[tn] = cn
    objects = src.objects()
    names = [n for n, kind in objects if kind == "table" or n in key_of]
    views = {n for n, kind in objects if kind == "view"}
    for tn in key_of:
        if tn not in names:
            raise InputError("--key %s.%s: no such table or view" % (tn, key_of[tn]))
    if not names:
        raise InputError("the database has no tables")
    drop = {}
    for item in drop_columns:
        t, c = _table_column(item, "--drop-column")
        drop.setdefault(t, set()).add(c)
    result = Tables()
    for tn in views - set(names):
        result.left_out[tn] = ("%s is a view: name its key with --key %s.COLUMN to use it"
                               % (tn, tn))
    candidates = []
    for name in names:
        t = Table(name, -1)
        try:
            info = src.table_info(name)
        except src.Error as e:
            result.left_out[name] = "table %s cannot be read: %s" % (name, e)
            continue
        pk = []
        present = {r[0] for r in info}
        for c in drop.get(name, ()):
            if c not in present:
                raise InputError("--drop-column %s.%s: no such column" % (name, c))
        for cname, decl, pk_pos in info:
            if cname in drop.get(name, ()):
                continue
            t.columns.append(Column(cname, decl, value_type(decl)))
            if pk_pos:
                pk.append((pk_pos, cname))
        if name in key_of:
            if t.column(key_of[name]) is None:
                raise InputError("--key %s.%s: no such column" % (name, key_of[name]))
            pk = [(1, key_of[name])]
        if not pk:
            result.left_out[name] = ("table %s has no primary key: every row needs one to be "
                                     "a node of the graph (name one with --key %s.COLUMN)"
                                     % (name, name))
            continue
        if len(pk) > 1:
            result.left_out[name] = ("table %s has a composite primary key (%s); a node needs "
                                     "a single key column" % (name, ", ".join(
                                         n for _, n in sorted(pk))))
            continue
        t.pk = pk[0][1]
        candidates.append(t)
    for i, t in enumerate(candidates):
        t.index = i
        result.append(t)
    if not result:
        raise InputError(next(iter(result.left_out.values())))
    by_fold = _fold(t.name for t in result)
    by_name = {t.name: t for t in result}
    for t in result:
        try:
            fk_rows = src.foreign_keys(t.name)
        except src.Error:
            fk_rows = []
        multi = {r[0] for r in fk_rows if r[1] > 0}
        for fid, _, ref, col, ref_col in sorted(fk_rows, key=lambda r: (r[0], r[1])):
            if fid in multi or col in drop.get(t.name, ()):
                continue  # composite keys do not name one parent row
            real = by_fold.get(ref.lower())
            if real is None:
                why = result.left_out.get(ref) or next(
                    (v for k, v in result.left_out.items() if k.lower() == ref.lower()),
                    "it does not exist")
                result.notes.append("link %s.%s -> %s left out: %s" % (t.name, col, ref, why))
                continue
            rt = by_name[real]
            cols = _fold(c.name for c in rt.columns)
            if ref_col is None:
                ref_col = rt.pk
            elif ref_col.lower() not in cols:
                raise InputError("foreign key %s.%s refers to %s(%s), which does not exist "
                                 "(SQLite reports a foreign key mismatch)"
                                 % (t.name, col, real, ref_col))
            else:
                ref_col = cols[ref_col.lower()]
            if ref_col != rt.pk:
                dup = src.execute("SELECT count(%s) - count(DISTINCT %s) FROM %s" % (
                    quote(ref_col), quote(ref_col), quote(real)))[0][0]
                if dup:
                    raise InputError(
                        "foreign key %s.%s refers to %s(%s), whose values are not unique, so a "
                        "row's parent is ambiguous (SQLite reports a foreign key mismatch)"
                        % (t.name, col, real, ref_col))
            t.fks.append((col, real, ref_col))
        # Links in column order: SQLite lists them last-declared first, other
        # catalogs differently, and a row's parent slots must not depend on it.
        pos = {c.name: i for i, c in enumerate(t.columns)}
        t.fks.sort(key=lambda fk: pos.get(fk[0], len(pos)))
    for t in result:
        keys_ = {t.pk} | {fk[0] for fk in t.fks}
        for c in t.columns:
            if c.name in keys_:
                continue
            if c.vtype is None:
                result.notes.append(
                    "column %s.%s left out: its type %r is not one the encoder reads "
                    "(INTEGER, REAL, NUMERIC, TEXT, BOOLEAN, DATE, DATETIME)"
                    % (t.name, c.name, c.decl or ""))
                continue
            c.encoded = True
    chosen = set()
    for item in time_columns:
        tn, cn = _table_column(item, "--time-column")
        t = by_name.get(tn)
        if t is None or t.column(cn) is None:
            raise InputError("--time-column %s: no such column" % item)
        t.time_col = cn
        chosen.add(tn)
    result.chosen_times = chosen  # tables whose time column the user named
    for t in result:
        if t.name not in chosen:
            t.time_col = next((c.name for c in t.columns
                               if c.encoded and c.vtype == "datetime"), None)
    gid = 0
    for t in result:
        for c in t.columns:
            if c.encoded:
                c.gid = gid
                gid += 1
    for name, why in result.left_out.items():
        result.notes.append("left out: %s" % why)
    return result


def schema_json(tables):
    """The schema document the query analysis reads: foreign-key columns
    are marked categorical, so a target naming one is a class."""
    out = {"tables": [], "links": []}
    for t in tables:
        # A foreign-key column holds the key of another row: an identifier
        # whose values are classes (FIRST(rental.staff_id) picks one of
        # the staff), not a number to average.
        fk_cols = {col for col, _, _ in t.fks}
        d = {"name": t.name, "primary_key": t.pk,
             "columns": [{"name": c.name, "type": "categorical" if c.name in fk_cols
                          else c.vtype or "unknown"} for c in t.columns]}
        if t.time_col:
            d["time_column"] = t.time_col
        out["tables"].append(d)
        for col, ref, _ in t.fks:
            out["links"].append({"from_table": t.name, "fk_column": col, "to_table": ref})
    return out


def reachable(tables, entity):
    """The tables linked to `entity`, directly or through others, nearest
    first."""
    seen = {entity.name}
    order = []
    frontier = [entity]
    while frontier:
        nxt = []
        for t in frontier:
            for u in tables:
                linked = any(r == t.name for _, r, _ in u.fks) or \
                    any(r == u.name for _, r, _ in t.fks)
                if linked and u.name not in seen:
                    seen.add(u.name)
                    order.append(u)
                    nxt.append(u)
        frontier = nxt
    return order
