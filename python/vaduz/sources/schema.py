"""The schema a query is analysed against, read from a source's metadata:
the usable tables, their keys, time columns, links and column types."""

from ..errors import InputError
from .base import quote


class Column:
    __slots__ = ("name", "decl", "vtype", "encoded", "gid", "digits")

    def __init__(self, name, decl, vtype):
        self.name = name
        self.decl = decl
        self.vtype = vtype    # schema type name, or None when unknown
        self.encoded = False  # becomes a cell (keys are structure, not cells)
        self.gid = -1         # global column number of an encoded column
        self.digits = False   # a text key whose every value is a whole number


class Table:
    __slots__ = ("name", "index", "columns", "pk", "time_col", "time_via", "fks")

    def __init__(self, name, index):
        self.name = name
        self.index = index
        self.columns = []
        self.pk = None
        self.time_col = None
        self.time_via = None  # (column, parent Table, parent column): the parent's time
        self.fks = []  # (column, referenced table, referenced column or None)

    @property
    def has_time(self):
        return self.time_col is not None or self.time_via is not None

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


def read_schema(src, time_columns=(), drop_columns=(), keys=(), links=(), no_time=(),
                schema=None, infer=True):
    """Tables, keys, links and column types from the database's metadata,
    and (with `infer`) what names and values show where it declares
    nothing: see sources/infer.py.

    A table that cannot hold nodes (no key, a composite one, a virtual
    table SQLite cannot read) is left out with its reason, as is a column of
    a type the encoder does not read: only a query that names them fails.
    `keys` (TABLE.COLUMN texts) names the key of a table without one, or of
    a view, which then can be a population too; `links`
    (CHILD.COLUMN=PARENT.COLUMN) states links; `schema` (a schema file as
    read_schema_file reads it) wins over inference."""
    from .infer import infer_schema

    plan = infer_schema(src, keys=keys, links=links, time_columns=time_columns,
                        no_time=no_time, drop_columns=drop_columns, schema=schema, infer=infer)
    if not plan.tables:
        raise InputError("the database has no tables")
    result = Tables()
    result.plan = plan
    candidates = []
    for p in plan.tables:
        if p.left_out:
            result.left_out[p.name] = p.left_out
            continue
        t = Table(p.name, -1)
        t.columns = [Column(c, decl, kind) for c, decl, kind in p.columns]
        t.pk = p.key
        candidates.append(t)
    for i, t in enumerate(candidates):
        t.index = i
        result.append(t)
    if not result:
        raise InputError(next(iter(result.left_out.values())))
    by_fold = _fold(t.name for t in result)
    by_name = {t.name: t for t in result}
    stated = {(x.table, x.column) for x in plan.links if x.how != "declared"}
    for t in result:
        if t.name in plan.file_link_tables:
            fk_rows = []  # the schema file lists this table's links
        else:
            try:
                fk_rows = src.foreign_keys(t.name)
            except src.Error:
                fk_rows = []
        multi = {r[0] for r in fk_rows if r[1] > 0}
        for fid, _, ref, col, ref_col in sorted(fk_rows, key=lambda r: (r[0], r[1])):
            if fid in multi or t.column(col) is None or (t.name, col) in stated:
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
    for x in plan.links:
        if x.how == "declared" or x.table not in by_name or x.parent not in by_name:
            continue
        by_name[x.table].fks.append((x.column, x.parent, x.parent_column))
        if x.how == "inferred":
            result.notes.append("inferred link %s.%s -> %s.%s (by its name; every value is "
                                "a key there)" % (x.table, x.column, x.parent,
                                                  x.parent_column))
    for t in result:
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
    for p in plan.tables:
        t = by_name.get(p.name)
        if t is None:
            continue
        t.time_col = p.time_column
        if p.time_via:
            fk = next((fk for fk in t.fks if fk[0] == p.time_via), None)
            if fk is not None:
                t.time_via = (fk[0], by_name[fk[1]], fk[2])
    # Tables whose time column the user named: a named column that holds no
    # time is an error, where a chosen one would only leave the rows untimed.
    result.chosen_times = {_table_column(item, "--time-column")[0] for item in time_columns}
    for t in result:
        # Keys stored as text that all hold whole numbers ("1", "2", "10")
        # are ordered as numbers, as the data's author meant them, not as
        # text ("1", "10", "2").
        c = t.column(t.pk)
        if c is not None and c.vtype in ("text", None) and hasattr(src, "all_digits"):
            c.digits = src.all_digits(t.name, c)
    gid = 0
    for t in result:
        for c in t.columns:
            if c.encoded:
                c.gid = gid
                gid += 1
    for name, why in result.left_out.items():
        result.notes.append("left out: %s" % why)
    result.notes.extend(plan.notes)
    return result


def time_label(table):
    """What dates a table's rows, as the schema and reports name it."""
    if table.time_col:
        return table.time_col
    if table.time_via:
        col, parent, _ = table.time_via
        return "%s.%s via %s" % (parent.name, time_label(parent), col)
    return None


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
        if t.has_time:
            d["time_column"] = time_label(t)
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
