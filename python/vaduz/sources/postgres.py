"""A PostgreSQL database as a read-only source, through psycopg 3 (Debian
python3-psycopg).

The schema comes from the system catalogs (tables and views of the current
schema, primary and foreign keys, column types); rows are read with the same
SQL as from SQLite, identifiers always quoted and values always passed as
parameters.  The session is read-only: nothing the host sends can write.

So that the same data gives the same cells on both sources, keys are ordered
byte by byte (COLLATE "C", as SQLite does) and times are read as seconds
since 1970 in UTC.
"""

import contextlib
from urllib.parse import unquote, urlsplit

from ..errors import InputError
from .base import DIGITS, quote, value_type


def _psycopg():
    try:
        import psycopg
    except ImportError:
        raise InputError("reading PostgreSQL needs psycopg 3: install the Debian package "
                         "python3-psycopg") from None
    return psycopg


def describe(uri):
    """The connection URI without its password, for messages."""
    try:
        u = urlsplit(uri)
        host = u.hostname or "localhost"
        port = u.port or 5432
        user = unquote(u.username) if u.username else "(default user)"
        db = unquote(u.path.lstrip("/")) or "(default database)"
    except ValueError:
        return "PostgreSQL (a malformed connection URI)"
    return "PostgreSQL at %s:%d (database %s, user %s)" % (host, port, db, user)


def _scrub(text, uri):
    """A message with the URI's password (if any) blanked out."""
    try:
        pw = urlsplit(uri).password
    except ValueError:
        pw = None
    for secret in {pw, unquote(pw) if pw else None} - {None, ""}:
        text = text.replace(secret, "***")
    return text


_TIME_TYPES = ("timestamp", "date")


class PostgresSource:
    kind = "postgresql"

    def __init__(self, con, name, psycopg):
        self.con = con
        self.name = name
        self.Error = psycopg.Error
        self.began = False

    @classmethod
    def connect(cls, uri, timeout=10):
        psycopg = _psycopg()
        where = describe(uri)
        try:
            con = psycopg.connect(uri, connect_timeout=timeout, autocommit=True)
        except psycopg.Error as e:
            reason = _scrub(str(e).strip().splitlines()[0] if str(e).strip() else
                            type(e).__name__, uri)
            raise InputError("cannot connect to %s: %s" % (where, reason)) from None
        try:
            con.execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")
            con.execute("SET TIME ZONE 'UTC'")
        except psycopg.Error as e:
            con.close()
            raise InputError("cannot set up a read-only session on %s: %s"
                             % (where, _scrub(str(e).strip(), uri))) from None
        return cls(con, where, psycopg)

    def snapshot(self):
        """Holds one REPEATABLE READ, READ ONLY transaction until close():
        every later query sees one snapshot of the database."""
        if self.con is None or self.began:
            return
        self.con.execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
        self.began = True

    def close(self):
        if self.con is not None:
            self.con.close()
        self.con = None
        self.began = False

    def execute(self, sql, params=()):
        """All rows of a query; `?` marks each parameter, as for SQLite."""
        if not self.began:
            return self.con.execute(_placeholders(sql), tuple(params)).fetchall()
        # A failed statement would abort the whole snapshot: each runs under
        # a savepoint, so a query the host expects may fail (a catalogue
        # probe, say) leaves the transaction usable.
        with self._savepoint():
            return self.con.execute(_placeholders(sql), tuple(params)).fetchall()

    @contextlib.contextmanager
    def _savepoint(self):
        """A block of statements that, failing, leaves the snapshot usable."""
        self.con.execute("SAVEPOINT vaduz_read")
        try:
            yield
        except self.Error:
            try:
                self.con.execute("ROLLBACK TO SAVEPOINT vaduz_read")
            except self.Error:
                pass
            raise
        self.con.execute("RELEASE SAVEPOINT vaduz_read")

    def stream(self, sql, params=(), size=65536):
        """The rows of a query, `size` at a time, through a server-side
        cursor inside the snapshot: the server keeps the result, this
        process holds one chunk.  Outside a snapshot (a cursor needs a
        transaction) every row comes at once."""
        if not self.began:
            yield self.execute(sql, params)
            return
        with self._savepoint(), self.con.cursor(name="vaduz_rows") as cur:
            cur.execute(_placeholders(sql), tuple(params))
            while True:
                rows = cur.fetchmany(size)
                if not rows:
                    break
                yield rows

    def seconds(self, expr, column=None):
        decl = (column.decl if column is not None else "") or ""
        if decl.lower().startswith(_TIME_TYPES):
            return "CAST(extract(epoch FROM %s) AS double precision)" % expr
        return "CAST(%s AS double precision)" % expr

    def ordered(self, expr, column=None):
        if column is not None and getattr(column, "digits", False):
            return "(lpad(%s, %d, '0') || %s) COLLATE \"C\"" % (expr, DIGITS, expr)
        if column is not None and value_type(column.decl) == "text":
            return '%s COLLATE "C"' % expr
        return expr

    def all_digits(self, table, column):
        """Whether a text column (a schema Column) holds whole numbers only,
        as SQLite's `all_digits` decides it."""
        if value_type(column.decl) != "text":
            return False
        c = quote(column.name)
        n, bad = self.execute(
            "SELECT count(%s), sum(CASE WHEN %s ~ '^[0-9]{1,18}$' THEN 0 ELSE 1 END) FROM %s "
            "WHERE %s IS NOT NULL" % (c, c, quote(table), c))[0]
        return bool(n) and not bad

    def objects(self):
        return [(r[0], "view" if r[1] == "v" else "table") for r in self.execute(
            "SELECT c.relname, c.relkind FROM pg_class c JOIN pg_namespace n "
            "ON n.oid = c.relnamespace WHERE n.nspname = current_schema() "
            "AND c.relkind IN ('r', 'p', 'v') ORDER BY c.oid")]

    def _oid(self, name):
        rows = self.execute(
            "SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = current_schema() AND c.relname = ?", (name,))
        return rows[0][0]

    def table_info(self, name):
        oid = self._oid(name)
        pk = [r[0] for r in self.execute(
            "SELECT a.attname FROM pg_index i JOIN LATERAL unnest(i.indkey) WITH ORDINALITY "
            "AS k(attnum, pos) ON true JOIN pg_attribute a ON a.attrelid = i.indrelid "
            "AND a.attnum = k.attnum WHERE i.indrelid = ? AND i.indisprimary ORDER BY k.pos",
            (oid,))]
        return [(n, t, pk.index(n) + 1 if n in pk else 0) for n, t in self.execute(
            "SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute "
            "WHERE attrelid = ? AND attnum > 0 AND NOT attisdropped ORDER BY attnum", (oid,))]

    def foreign_keys(self, name):
        oid = self._oid(name)
        out = []
        rows = self.execute(
            "SELECT con.oid, k.pos - 1, r.relname, a.attname, ra.attname "
            "FROM pg_constraint con "
            "JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY "
            "AS k(attnum, refnum, pos) ON true "
            "JOIN pg_class r ON r.oid = con.confrelid "
            "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum "
            "JOIN pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = k.refnum "
            "WHERE con.contype = 'f' AND con.conrelid = ? ORDER BY con.oid, k.pos", (oid,))
        ids = {}
        for cid, pos, ref, col, ref_col in rows:
            out.append((ids.setdefault(cid, len(ids)), pos, ref, col, ref_col))
        return out


def _placeholders(sql):
    """SQLite's `?` parameters as psycopg's `%s`, outside quoted names and
    literals; a literal `%` is doubled, as psycopg requires."""
    out = []
    quote = None
    for ch in sql:
        if quote:
            if ch == quote:
                quote = None
        elif ch in "\"'":
            quote = ch
        elif ch == "?":
            out.append("%s")
            continue
        out.append("%%" if ch == "%" else ch)
    return "".join(out)
