"""What a database does not declare, found from names and checked against
the data: each table's key, the links between tables, which text columns
hold dates, and which column dates a row.

Every guess is checked with SQL before it is taken, and every decision
carries its reason, so `vaduz schema` can say why.  What the user states
(--key, --link, --time-column, --no-time-column, a schema file) is taken
as stated, and declared keys and foreign keys always win over a guess.

Keys.  A table without a declared primary key takes the first of: a column
named id, <table>id or <singular table>id (ignoring case and underscores),
else its first column when that is named like an identifier (ends in id);
only when the column's values are unique and never null.

Links.  A column (other than the table's key) is a link to another table
when its name equals that table's key column's name, or the table's name
(or singular) plus id, and every non-null value of it is a key of that
table.  A column that would link to two tables is reported and skipped.

Dates.  A TEXT or untyped column whose non-null values all read as dates
(YYYY-MM-DD, optionally with a time, the way SQLite reads them) is a date
column.  A row's time is chosen among its table's date columns by name:
first <table>_date-like or plain date/time names, then names that say when
something happened (..._date, ..._at, ..._on), then the others; never a
bookkeeping column (last_update, updated_at, modified) or a date of birth
unless named with --time-column.  A creation date (create_date,
created_at, signup) is not taken when most rows are dated after every row
that refers to them: then it records when the row was entered.

Times through links.  A table without a time whose rows belong to a parent
with one (an invoice line to its invoice) takes the parent's time: when its
name contains the parent's, or when no table refers to it.
"""

import json
import os
import re
from dataclasses import asdict, dataclass, field

from ..errors import InputError
from .base import quote, value_type

KINDS = ("number", "text", "datetime", "boolean")


@dataclass
class Link:
    table: str
    column: str
    parent: str
    parent_column: str
    how: str   # declared, given (--link), schema file, inferred
    why: str = ""


@dataclass
class TablePlan:
    name: str
    columns: list                      # [name, declared type, kind or None] in table order
    key: str = None
    key_how: str = None                # declared, given, schema file, inferred
    key_why: str = ""
    time_column: str = None
    time_via: str = None               # link column whose parent's time the rows take
    time_how: str = None
    time_why: str = ""
    kinds_why: dict = field(default_factory=dict)  # column -> why its kind was read from values
    dropped: dict = field(default_factory=dict)    # column -> why
    left_out: str = None                           # why the table cannot hold nodes

    def kind(self, column):
        for name, _, kind in self.columns:
            if name == column:
                return kind
        return None

    def has(self, column):
        return any(c[0] == column for c in self.columns)


@dataclass
class SchemaPlan:
    tables: list
    links: list
    notes: list = field(default_factory=list)
    file_link_tables: set = field(default_factory=set)  # tables whose links a file lists

    def table(self, name):
        return next((t for t in self.tables if t.name == name), None)

    def links_of(self, name):
        return [link for link in self.links if link.table == name]

    def to_json(self):
        return asdict(self)


# --------------------------------------------------------------------------
# Names
# --------------------------------------------------------------------------


def norm(name):
    """A name without case and separators: customer_id, CustomerId and
    customerID all read customerid."""
    return re.sub(r"[^0-9a-z]", "", name.lower())


def forms(table):
    """The normalised names a table goes by: as written and singular."""
    n = norm(table)
    out = [n]
    if n.endswith("ies") and len(n) > 4:
        out.append(n[:-3] + "y")
    if n.endswith(("sses", "xes", "ches", "shes")):
        out.append(n[:-2])
    if n.endswith("s") and not n.endswith("ss") and len(n) > 2:
        out.append(n[:-1])
    return out


def words(name):
    """camelCase, PascalCase and snake_case names as lower-case words."""
    return [w.lower() for w in re.findall(r"[A-Z]?[a-z]+|[A-Z]+(?![a-z])|[0-9]+", name)]


_EVENT_WORDS = {"date", "time", "timestamp", "datetime", "at", "on", "ts", "when", "day"}
_BOOKKEEPING_WORDS = {"changed", "deleted", "synced", "loaded", "inserted", "etl", "audit",
                      "imported", "refreshed"}
_CREATION_WORDS = {"create", "created", "creation", "registered", "registration", "signup",
                   "joined", "added", "opened", "enrolled"}


def time_rank(table, column):
    """(rank, why) of a date column as its table's row time: 0 names the
    table's own time, 1 says when something happened, 2 says nothing; None
    for columns that are never a row time unless named."""
    n = norm(column)
    ws = words(column)
    # By words: signup_date holds "up" and "date", not "update".
    if (any(w.startswith(("updat", "modif")) for w in ws) or set(ws) & _BOOKKEEPING_WORDS
            or (ws and ws[0].startswith("last"))):
        return None, "a bookkeeping column (when the row was last changed)"
    if "birth" in n or n.endswith("dob") or "born" in ws:
        return None, "a date of birth"
    for w in sorted(_EVENT_WORDS, key=len, reverse=True):
        if n == w or any(n == f + w for f in forms(table)):
            return 0, "named as the table's own time"
    if ws and (ws[-1] in _EVENT_WORDS or (len(ws) > 1 and ws[-1] in ("at", "on")
                                          and ws[-2].endswith("ed"))):
        return 1, "named as when something happened"
    if n.endswith(("date", "time", "timestamp")):
        return 1, "named as when something happened"
    return 2, "a date column"


def is_creation(column):
    n = norm(column)
    return bool(set(words(column)) & _CREATION_WORDS) or n.startswith(("creat", "signup"))


# --------------------------------------------------------------------------
# Options
# --------------------------------------------------------------------------


def _table_column(item, option):
    if item.count(".") != 1 or item.startswith(".") or item.endswith("."):
        raise InputError("%s expects TABLE.COLUMN, got %r" % (option, item))
    return tuple(item.split("."))


def parse_link(item):
    """CHILD.COLUMN=PARENT.COLUMN (or =PARENT: its key) as a tuple."""
    child, sep, parent = item.partition("=")
    if not sep:
        raise InputError("--link expects CHILD.COLUMN=PARENT.COLUMN, got %r" % item)
    t, c = _table_column(child, "--link")
    if "." in parent:
        p, pc = _table_column(parent, "--link")
    else:
        p, pc = parent, None
    if not p:
        raise InputError("--link expects CHILD.COLUMN=PARENT.COLUMN, got %r" % item)
    return t, c, p, pc


# --------------------------------------------------------------------------
# Inference
# --------------------------------------------------------------------------


class _Sql:
    """The few SQL checks inference runs, over a source's execute()."""

    def __init__(self, src):
        self.src = src
        self.sqlite = getattr(src, "kind", "sqlite") == "sqlite"

    def one(self, sql, params=()):
        return self.src.execute(sql, params)[0]

    def unique_not_null(self, table, column):
        """None when the column could be a key, else why not."""
        n, nn, distinct = self.one("SELECT count(*), count(%s), count(DISTINCT %s) FROM %s" % (
            quote(column), quote(column), quote(table)))
        if n == 0:
            return "the table is empty"
        if nn < n:
            return "%d row(s) have no %s" % (n - nn, column)
        if distinct < nn:
            return "%d value(s) of %s repeat" % (nn - distinct, column)
        return None

    def missing(self, table, column, parent, parent_column):
        """(non-null values, values not in the parent's column, one of them)."""
        q = (quote(table), quote(column), quote(parent), quote(parent_column))
        n = self.one("SELECT count(%s) FROM %s" % (q[1], q[0]))[0]
        rows = self.src.execute(
            "SELECT count(*), min(c.%s) FROM %s AS c LEFT JOIN %s AS p ON p.%s = c.%s "
            "WHERE c.%s IS NOT NULL AND p.%s IS NULL" % (q[1], q[0], q[2], q[3], q[1], q[1],
                                                         q[3]))
        return n, rows[0][0], rows[0][1]

    def text_kinds(self, table, columns):
        """{column: kind} read from the values of TEXT or untyped columns:
        datetime when every non-null value is a text SQLite reads as a date
        (in the ISO shape, so that numbers are not taken for Julian days);
        for untyped ones number or text by what the values are."""
        if not columns or not self.sqlite:
            return {}
        parts = []
        for c in columns:
            x = quote(c)
            parts.append("count(%s)" % x)
            parts.append("sum(CASE WHEN typeof(%s) = 'text' AND %s GLOB "
                         "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' AND julianday(%s) "
                         "IS NOT NULL THEN 1 ELSE 0 END)" % (x, x, x))
            parts.append("sum(typeof(%s) IN ('integer', 'real'))" % x)
            parts.append("sum(typeof(%s) = 'text')" % x)
        row = self.one("SELECT %s FROM %s" % (", ".join(parts), quote(table)))
        out = {}
        for i, c in enumerate(columns):
            n, dates, numbers, texts = (v or 0 for v in row[4 * i:4 * i + 4])
            if n and dates == n:
                out[c] = "datetime"
            elif n and numbers == n:
                out[c] = "number"
            elif n and texts == n:
                out[c] = "text"
        return out

    def dated_after_children(self, parent, key, column, child, fk, child_time, pcol, ccol):
        """(parents with dated children, those dated after all of them)."""
        pt = self.src.seconds("p." + quote(column), pcol)
        ct = self.src.seconds("c." + quote(child_time), ccol)
        # A verdict by majority needs no more than a few thousand parents:
        # the first ones by key, so the answer is the same on every run,
        # without a pass over every child row of a large table.
        row = self.one(
            "SELECT count(*), sum(CASE WHEN pt > ct THEN 1 ELSE 0 END) FROM (SELECT min(%s) AS pt, "
            "max(%s) AS ct FROM (SELECT * FROM %s WHERE %s IS NOT NULL ORDER BY %s LIMIT %d) "
            "AS p JOIN %s AS c ON c.%s = p.%s WHERE c.%s IS NOT NULL GROUP BY p.%s) AS x" % (
                pt, ct, quote(parent), quote(column), quote(key), CREATION_SAMPLE,
                quote(child), quote(fk), quote(key), quote(child_time), quote(key)))
        return row[0] or 0, row[1] or 0


CREATION_SAMPLE = 5000  # parents looked at to tell a creation date from a row time


class _Col:
    """A column as the source's seconds() and ordered() expect it."""
    __slots__ = ("name", "decl", "vtype")

    def __init__(self, name, decl, kind):
        self.name, self.decl, self.vtype = name, decl, kind


def infer_schema(src, keys=(), links=(), time_columns=(), no_time=(), drop_columns=(),
                 schema=None, infer=True):
    """The SchemaPlan of a source: declared facts, what was stated (options
    and the schema file `schema`, as read by read_schema_file) and, with
    `infer`, what the names and the data show."""
    sql = _Sql(src)
    schema = schema or {}
    file_tables = schema.get("tables", {})
    notes = []
    key_of, drop = {}, {}
    for item in keys:
        t, c = _table_column(item, "--key")
        key_of[t] = c
    for item in drop_columns:
        t, c = _table_column(item, "--drop-column")
        drop.setdefault(t, {})[c] = "--drop-column"
    for t, d in file_tables.items():
        for c in d.get("drop", ()):
            drop.setdefault(t, {}).setdefault(c, "schema file")
    objects = src.objects()
    stated_views = set(key_of) | {t for t, d in file_tables.items() if d.get("key")}
    names = [n for n, kind in objects if kind == "table" or n in stated_views]
    known = {n for n, _ in objects}
    for t in key_of:
        if t not in known:
            raise InputError("--key %s.%s: no such table or view" % (t, key_of[t]))
    for t in file_tables:
        if t not in known:
            raise InputError("schema file: no table %s" % t)
    plans = []
    for name in names:
        try:
            info = src.table_info(name)
        except src.Error as e:
            plans.append(TablePlan(name, [], left_out="table %s cannot be read: %s" % (name, e)))
            continue
        present = {r[0] for r in info}
        for c, how in drop.get(name, {}).items():
            if c not in present:
                raise InputError("%s %s.%s: no such column" % (
                    "--drop-column" if how == "--drop-column" else "schema file drop", name, c))
        cols = [[c, decl, value_type(decl)] for c, decl, _ in info if c not in drop.get(name, {})]
        p = TablePlan(name, cols, dropped=dict(drop.get(name, {})))
        pk = sorted((pos, c) for c, _, pos in info if pos)
        fd = file_tables.get(name, {})
        stated = (fd.get("key"), "schema file") if fd.get("key") else (
            (key_of[name], "given") if name in key_of else (None, None))
        for c, k in (fd.get("columns") or {}).items():
            if k not in KINDS:
                raise InputError("schema file: %s.%s has kind %r; use one of %s"
                                 % (name, c, k, ", ".join(KINDS)))
            for col in p.columns:
                if col[0] == c:
                    col[2] = k
                    p.kinds_why[c] = "schema file"
        composite = [c for _, c in pk] if len(pk) > 1 else []
        rowid = bool(composite) and (infer or stated[0] == ROWID) and _rowid_usable(
            src, name, p, composite)
        if stated[0] == ROWID and rowid:
            p.key, p.key_how, p.key_why = ROWID, "rowid", _ROWID_WHY % ", ".join(composite)
        elif stated[0]:
            if not p.has(stated[0]):
                raise InputError("%s %s.%s: no such column" % (
                    "--key" if stated[1] == "given" else "schema file key", name, stated[0]))
            p.key, p.key_how, p.key_why = stated[0], stated[1], stated[1]
        elif len(pk) == 1 and pk[0][1] not in p.dropped:
            p.key, p.key_how, p.key_why = pk[0][1], "declared", "declared primary key"
        elif rowid:
            p.key, p.key_how, p.key_why = ROWID, "rowid", _ROWID_WHY % ", ".join(composite)
        elif len(pk) > 1:
            p.left_out = ("table %s has a composite primary key (%s); a node needs a single key "
                          "column" % (name, ", ".join(c for _, c in pk)))
        elif any(n == name for n, kind in objects if kind == "view"):
            p.left_out = "%s is a view: name its key with --key %s.COLUMN to use it" % (name, name)
        elif infer:
            _infer_key(sql, p, notes)
        if p.key is None and p.left_out is None:
            p.left_out = ("table %s has no primary key: every row needs one to be a node of the "
                          "graph (name one with --key %s.COLUMN)" % (name, name))
        if infer:
            text = [c for c, decl, kind in p.columns
                    if c not in p.kinds_why and c != p.key
                    and (kind == "text" or (kind is None and not (decl or "").strip()))]
            for c, kind in sql.text_kinds(name, text).items():
                for col in p.columns:
                    if col[0] == c and col[2] != kind:
                        col[2] = kind
                        p.kinds_why[c] = ("every value reads as a date" if kind == "datetime"
                                          else "every value is a %s" % kind)
        plans.append(p)
    for name, kind in objects:
        if kind == "view" and name not in names:
            plans.append(TablePlan(name, [], left_out="%s is a view: name its key with --key "
                                   "%s.COLUMN to use it" % (name, name)))
    plan = SchemaPlan([p for p in plans], [], notes)
    _links(sql, src, plan, links, schema, infer, notes)
    _times(sql, plan, time_columns, no_time, schema, infer, notes)
    return plan


# A table keyed by several columns (a film's categories: film_id and
# category_id) has no single column to name its rows by, yet its rows are
# plain children of the tables they link.  SQLite numbers every row of an
# ordinary table; that number is the node's key.  Nothing can refer to such a
# row, and it is never a population (see tasks/query.py).
ROWID = "rowid"
_ROWID_WHY = "the key (%s) is composite, so its rows are numbered by SQLite's rowid"


def _rowid_usable(src, name, p, key):
    """Whether the rows of a SQLite table keyed by the columns `key` can be
    named by their rowid: an ordinary table (not WITHOUT ROWID) with no
    column that hides it, whose key declares at least one link, so that its
    rows are children of other rows (a pair of plain numbers links nothing
    and stays out)."""
    if getattr(src, "kind", None) != "sqlite":
        return False
    if any(c[0].lower() in ("rowid", "_rowid_", "oid") for c in p.columns):
        return False
    try:
        fks = src.foreign_keys(name)
    except src.Error:
        return False
    multi = {r[0] for r in fks if r[1] > 0}
    if not any(r[3] in key for r in fks if r[0] not in multi):
        return False
    try:
        src.execute("SELECT rowid FROM %s LIMIT 1" % quote(name))
    except src.Error:
        return False
    return True


def _infer_key(sql, p, notes):
    tried = []
    by_norm = {}
    for c, _, _ in p.columns:
        by_norm.setdefault(norm(c), c)
    cands = []
    for n in ["id"] + [f + "id" for f in forms(p.name)]:
        if n in by_norm and by_norm[n] not in cands:
            cands.append(by_norm[n])
    if p.columns and norm(p.columns[0][0]).endswith("id") and p.columns[0][0] not in cands:
        cands.append(p.columns[0][0])
    named = {by_norm[n] for n in ["id"] + [f + "id" for f in forms(p.name)] if n in by_norm}
    for c in cands:
        why_not = sql.unique_not_null(p.name, c)
        if why_not is None:
            p.key, p.key_how = c, "inferred"
            p.key_why = "%s; values unique and not null" % (
                "named like the table's key" if c in named
                else "its first column, named like an identifier")
            if tried:
                p.key_why += " (%s)" % "; ".join(tried)
            return
        tried.append("%s not a key: %s" % (c, why_not))
    if tried:
        p.left_out = ("table %s has no primary key, and no column can be one (%s): name one "
                      "with --key %s.COLUMN" % (p.name, "; ".join(tried), p.name))


def _usable(plan):
    return [t for t in plan.tables if t.left_out is None and t.key]


def _fold_table(plan, name):
    real = plan.table(name)
    if real is not None:
        return real
    return next((t for t in plan.tables if t.name.lower() == name.lower()), None)


def _check_link(sql, plan, t, c, p, pc, what):
    """A stated link, checked: the columns exist, the parent column is a
    key, and every value names a parent row."""
    child = plan.table(t)
    parent = _fold_table(plan, p)
    if child is None or not child.has(c):
        raise InputError("%s: %s.%s: no such column" % (what, t, c))
    if parent is None:
        raise InputError("%s: no table %s" % (what, p))
    if parent.left_out:
        raise InputError("%s: %s cannot be a parent: %s" % (what, parent.name, parent.left_out))
    pc = pc or parent.key
    if not parent.has(pc):
        raise InputError("%s: %s.%s: no such column" % (what, parent.name, pc))
    if pc != parent.key:
        why_not = sql.unique_not_null(parent.name, pc)
        if why_not:
            raise InputError("%s: %s.%s is not a key of %s (%s), so a row's parent would be "
                             "ambiguous" % (what, parent.name, pc, parent.name, why_not))
    n, missing, example = sql.missing(t, c, parent.name, pc)
    if missing:
        raise InputError("%s: %d of %d value(s) of %s.%s are not in %s.%s (e.g. %r)"
                         % (what, missing, n, t, c, parent.name, pc, example))
    return parent.name, pc


def _links(sql, src, plan, given, schema, infer, notes):
    out = []
    taken = set()
    file_links = schema.get("links")
    if file_links is not None:
        for d in file_links:
            t, c = _table_column(d["from"], "schema file link")
            p, pc = (d["to"].split(".", 1) + [None])[:2]
            rp, rpc = _check_link(sql, plan, t, c, p, pc, "schema file link %s -> %s"
                                  % (d["from"], d["to"]))
            out.append(Link(t, c, rp, rpc, "schema file", "schema file"))
            taken.add((t, c))
    for item in given:
        t, c, p, pc = parse_link(item)
        rp, rpc = _check_link(sql, plan, t, c, p, pc, "--link %s" % item)
        out = [x for x in out if (x.table, x.column) != (t, c)]
        out.append(Link(t, c, rp, rpc, "given", "--link"))
        taken.add((t, c))
    file_tables = set(schema.get("tables", {})) if file_links is not None else set()
    plan.file_link_tables = file_tables
    usable = _usable(plan)
    for t in usable:
        if t.name in file_tables:
            continue  # the schema file lists this table's links
        try:
            fk_rows = src.foreign_keys(t.name)
        except src.Error:
            fk_rows = []
        multi = {r[0] for r in fk_rows if r[1] > 0}
        for fid, _, ref, col, ref_col in fk_rows:
            if fid in multi or (t.name, col) in taken or col in t.dropped:
                continue
            parent = _fold_table(plan, ref)
            if parent is None or parent.left_out:
                continue  # read_schema says why
            out.append(Link(t.name, col, parent.name, ref_col or parent.key, "declared",
                            "declared foreign key"))
            taken.add((t.name, col))
    if infer:
        for t in usable:
            if t.name in file_tables:
                continue
            for c, _, _ in t.columns:
                if c == t.key or (t.name, c) in taken:
                    continue
                link = _infer_link(sql, plan, t, c, notes)
                if link is not None:
                    out.append(link)
                    taken.add((t.name, c))
    pos = {t.name: {c[0]: i for i, c in enumerate(t.columns)} for t in plan.tables}
    index = {t.name: i for i, t in enumerate(plan.tables)}
    out.sort(key=lambda x: (index.get(x.table, 0), pos.get(x.table, {}).get(x.column, 0)))
    plan.links = out


def _infer_link(sql, plan, t, c, notes):
    n = norm(c)
    matches = []
    for p in _usable(plan):
        if p is t or p.key_how == "rowid":
            continue  # a row numbered by SQLite has no key another table could hold
        kn = norm(p.key)
        if (kn == n and kn != "id") or any(n == f + "id" for f in forms(p.name)):
            matches.append(p)
    if not matches:
        return None
    fits = []
    for p in matches:
        try:
            count, missing, example = sql.missing(t.name, c, p.name, p.key)
        except sql.src.Error as e:
            notes.append("%s.%s is named like a link to %s, but the keys cannot be compared (%s)"
                         % (t.name, c, p.name, str(e).strip().splitlines()[0]))
            continue
        if count and not missing:
            fits.append(p)
        elif count:
            notes.append("%s.%s is named like a link to %s.%s, but %d of its %d value(s) are not "
                         "keys of %s (e.g. %r): not a link" % (t.name, c, p.name, p.key, missing,
                                                              count, p.name, example))
    if len(fits) > 1:
        notes.append("%s.%s could link to %s: skipped (state it with --link %s.%s=TABLE.COLUMN)"
                     % (t.name, c, " or ".join("%s.%s" % (p.name, p.key) for p in fits), t.name, c))
        return None
    if not fits:
        return None
    p = fits[0]
    named = ("named as the key of %s" % p.name if norm(p.key) == n
             else "named as %s plus id" % p.name)
    return Link(t.name, c, p.name, p.key, "inferred",
                "%s; every value is a key of %s" % (named, p.name))


def _times(sql, plan, time_columns, no_time, schema, infer, notes):
    file_tables = schema.get("tables", {})
    stated = {}
    for item in time_columns:
        t, c = _table_column(item, "--time-column")
        stated[t] = (c, "given")
    for t in no_time:
        if plan.table(t) is None:
            raise InputError("--no-time-column %s: no such table" % t)
        stated[t] = (None, "given")
    usable = _usable(plan)
    link_cols = {(x.table, x.column) for x in plan.links}
    for t in usable:
        fd = file_tables.get(t.name, {})
        if t.name in stated:
            c, how = stated[t.name]
        elif "time_column" in fd or "time_from" in fd:
            c, how = fd.get("time_column"), "schema file"
            if fd.get("time_from"):
                via = fd["time_from"]
                if not any(x.table == t.name and x.column == via for x in plan.links):
                    raise InputError("schema file: %s takes its time through %s, which is not "
                                     "a link" % (t.name, via))
                t.time_via, t.time_how, t.time_why = via, how, "schema file"
                continue
        else:
            continue
        if c is not None and not t.has(c):
            raise InputError("%s %s.%s: no such column" % (
                "--time-column" if how == "given" else "schema file time_column", t.name, c))
        t.time_column, t.time_how = c, how
        t.time_why = ("--time-column" if c and how == "given" else "--no-time-column"
                      if how == "given" else "schema file")
    chosen = {t.name for t in usable if t.time_how}
    ranked = {}
    for t in usable:
        if t.name in chosen:
            continue
        cands, skipped = [], []
        for i, (c, _, kind) in enumerate(t.columns):
            if kind != "datetime" or c == t.key or (t.name, c) in link_cols:
                continue
            rank, why = time_rank(t.name, c) if infer else (2, "the first date column")
            if rank is None:
                skipped.append("%s is %s" % (c, why))
                continue
            cands.append((rank, i, c, why))
        ranked[t.name] = sorted(cands)
        if cands:
            t.time_column, t.time_how, t.time_why = cands[0][2], "inferred", cands[0][3]
        elif skipped:
            t.time_why = "; ".join(skipped)
    if infer:
        _check_creation_dates(sql, plan, ranked, notes)
        _inherit_times(plan, notes)


def _check_creation_dates(sql, plan, ranked, notes):
    """A creation date that is later than everything referring to its row
    records when the row was entered: the next candidate is taken."""
    by_name = {t.name: t for t in _usable(plan)}
    first = {n: t.time_column for n, t in by_name.items()}
    for name, cands in ranked.items():
        t = by_name[name]
        children = [x for x in plan.links if x.parent == name and x.table != name
                    and first.get(x.table)]
        while t.time_column and is_creation(t.time_column) and children:
            verdicts = []
            for x in children:
                ct = by_name[x.table]
                n, after = sql.dated_after_children(
                    name, t.key, t.time_column, x.table, x.column, first[x.table],
                    _Col(t.time_column, _decl(t, t.time_column), "datetime"),
                    _Col(first[x.table], _decl(ct, first[x.table]), "datetime"))
                verdicts.append((x.table, n, after))
            if not all(n and 2 * after > n for _, n, after in verdicts):
                break
            tn, n, after = verdicts[0]
            notes.append("%s.%s is not taken as the row time: %d of %d %s rows are dated after "
                         "all of their %s rows, so it records when the row was entered"
                         % (name, t.time_column, after, n, name, tn))
            cands = [c for c in cands if c[2] != t.time_column]
            ranked[name] = cands
            if cands:
                t.time_column, t.time_why = cands[0][2], cands[0][3]
            else:
                t.time_column, t.time_how = None, None
                t.time_why = "%s records when the row was entered" % notes[-1].split()[0]


def _decl(t, column):
    return next((d for c, d, _ in t.columns if c == column), "")


def _inherit_times(plan, notes):
    usable = _usable(plan)
    referred = {x.parent for x in plan.links if x.parent != x.table}
    changed = True
    while changed:
        changed = False
        for t in usable:
            if t.time_column or t.time_via or t.time_how:
                continue
            for x in plan.links_of(t.name):
                p = plan.table(x.parent)
                if p is t or not (p.time_column or p.time_via):
                    continue
                belongs = any(f in norm(t.name) for f in forms(p.name)) \
                    or t.name not in referred
                if not belongs:
                    continue
                t.time_via, t.time_how = x.column, "inferred"
                t.time_why = ("its rows belong to %s (through %s), whose time they take"
                              % (p.name, x.column))
                changed = True
                break


# --------------------------------------------------------------------------
# Schema files
# --------------------------------------------------------------------------

FILE_FORMAT = "vaduz schema 1"


def schema_document(plan):
    """The editable schema file of a plan: tables (key, time column or the
    link whose parent's time the rows take, column kinds, dropped columns),
    links, and the tables left out with why."""
    tables = {}
    for t in plan.tables:
        if t.left_out:
            continue
        d = {"key": t.key}
        if t.time_via:
            d["time_from"] = t.time_via
        else:
            d["time_column"] = t.time_column
        d["columns"] = {c: k for c, _, k in t.columns if k is not None}
        if t.dropped:
            d["drop"] = sorted(t.dropped)
        tables[t.name] = d
    return {
        "format": FILE_FORMAT,
        "tables": tables,
        "links": [{"from": "%s.%s" % (x.table, x.column), "to": "%s.%s" % (x.parent,
                                                                            x.parent_column)}
                  for x in plan.links],
        "left_out": {t.name: t.left_out for t in plan.tables if t.left_out},
    }


def write_schema_file(plan, path):
    """Writes the schema file (a temporary file renamed into place)."""
    text = json.dumps(schema_document(plan), indent=2) + "\n"
    tmp = "%s.tmp-%d" % (path, os.getpid())
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)
    except OSError as e:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise InputError("cannot write %s: %s" % (path, e)) from None


def read_schema_file(path):
    """The schema file at `path`, checked for shape (its names are checked
    against the database when it is used)."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except OSError as e:
        raise InputError("cannot read the schema file %s: %s" % (path, e.strerror)) from None
    except UnicodeDecodeError as e:
        raise InputError("schema file %s is not UTF-8 text (byte %d)" % (path, e.start)) \
            from None
    except ValueError as e:
        raise InputError("schema file %s is not JSON: %s" % (path, e)) from None

    def bad(what):
        return InputError("schema file %s: %s" % (path, what))

    if not isinstance(doc, dict) or doc.get("format") != FILE_FORMAT:
        raise bad("not a schema file (it should start with \"format\": %r)" % FILE_FORMAT)
    tables = doc.get("tables", {})
    if not isinstance(tables, dict):
        raise bad("\"tables\" should map table names to their settings")
    for name, d in tables.items():
        if not isinstance(d, dict):
            raise bad("table %s should be an object" % name)
        for k in d:
            if k not in ("key", "time_column", "time_from", "columns", "drop"):
                raise bad("table %s: unknown setting %r" % (name, k))
        for k in ("key", "time_column", "time_from"):
            if d.get(k) is not None and not isinstance(d[k], str):
                raise bad("table %s: %s should be a column name or null" % (name, k))
        if not isinstance(d.get("columns", {}), dict):
            raise bad("table %s: columns should map column names to kinds" % name)
        if not isinstance(d.get("drop", []), list):
            raise bad("table %s: drop should be a list of column names" % name)
    links = doc.get("links")
    if links is not None:
        if not isinstance(links, list) or not all(
                isinstance(x, dict) and isinstance(x.get("from"), str)
                and isinstance(x.get("to"), str) for x in links):
            raise bad("links should be a list of {\"from\": \"CHILD.COLUMN\", "
                      "\"to\": \"PARENT.COLUMN\"}")
    return {"tables": tables, "links": links}


# --------------------------------------------------------------------------
# Report
# --------------------------------------------------------------------------


def report_lines(plan):
    """The schema as `vaduz schema` prints it."""
    out = []
    for t in plan.tables:
        if t.left_out:
            continue
        out.append("table %s" % t.name)
        out.append("  key:    %s (%s)" % (t.key, t.key_why))
        if t.time_via:
            x = next(x for x in plan.links_of(t.name) if x.column == t.time_via)
            p = plan.table(x.parent)
            out.append("  time:   %s's time through %s (%s)" % (
                p.name + "." + (p.time_column or "(its parent's)"), t.time_via, t.time_why))
        elif t.time_column:
            out.append("  time:   %s (%s)" % (t.time_column, t.time_why))
        else:
            out.append("  time:   none (%s)" % (t.time_why or "no date column"))
        for x in plan.links_of(t.name):
            out.append("  link:   %s -> %s.%s (%s)" % (x.column, x.parent, x.parent_column,
                                                       x.why))
        kinds = []
        for c, decl, k in t.columns:
            why = t.kinds_why.get(c)
            kinds.append("%s %s%s" % (c, k or "left out (type %r)" % (decl or ""),
                                      " [%s]" % why if why else ""))
        out.append("  columns: %s" % ", ".join(kinds))
        for c, why in t.dropped.items():
            out.append("  dropped: %s (%s)" % (c, why))
    for t in plan.tables:
        if t.left_out:
            out.append("left out: %s" % t.left_out)
    for n in plan.notes:
        out.append("note: %s" % n)
    return out
