"""A SQLite database as a read-only source: its metadata from SQLite's own
catalogue, and times read the way SQLite reads them."""

import os
import sqlite3

from ..errors import InputError
from .base import DIGITS, SECONDS_SQL, quote


def _damaged(e):
    """The driver's UnicodeDecodeError for a message of SQLite's that is not
    text (a damaged file can put its bytes in one) as a database error."""
    return sqlite3.DatabaseError("the database is damaged (SQLite's message about it is not "
                                 "text: %s)" % e.object[:80].decode("utf-8", "replace"))


class SqliteSource:
    """A SQLite database, read through a read-only connection."""

    kind = "sqlite"
    Error = sqlite3.Error

    def __init__(self, con, name, owned):
        self.con = con
        self.name = name
        self.owned = owned
        self.began = False

    @classmethod
    def open(cls, path):
        if not os.path.isfile(path):
            raise InputError("database not found: %s" % path)
        uri = "file:%s?mode=ro" % os.path.abspath(path).replace("?", "%3f").replace("#", "%23")
        try:
            # The predictor owning the source serialises its calls, so the
            # connection may serve whichever thread holds the predictor.
            con = sqlite3.connect(uri, uri=True, check_same_thread=False)
            con.execute("SELECT count(*) FROM sqlite_master").fetchone()
        except sqlite3.Error as e:
            raise InputError("cannot open %s: %s" % (path, e)) from None
        except UnicodeDecodeError as e:
            raise InputError("cannot open %s: %s" % (path, _damaged(e))) from None
        return cls(con, path, True)

    def snapshot(self):
        """Holds one read transaction until close(): every later query sees
        the database as it was at the first one, whatever a writer commits
        meanwhile (in WAL mode the writer goes on; with a rollback journal
        it waits for the reader, as SQLite's locking requires)."""
        if self.con is None or self.con.in_transaction:
            return
        self.con.execute("BEGIN")
        self.began = True

    def close(self):
        if self.con is not None and self.began and self.con.in_transaction:
            try:
                # Only reads ran in it; on a caller's connection, whatever
                # the caller did meanwhile is theirs to keep.
                self.con.execute("ROLLBACK" if self.owned else "COMMIT")
            except sqlite3.Error:
                pass
        self.began = False
        if self.owned and self.con is not None:
            self.con.close()
        self.con = None

    def execute(self, sql, params=()):
        """All rows of a query; `?` marks each parameter."""
        try:
            return self.con.execute(sql, tuple(params)).fetchall()
        except UnicodeDecodeError as e:
            raise _damaged(e) from None

    def stream(self, sql, params=(), size=65536):
        """The rows of a query, `size` at a time, from one cursor: no list
        of every row."""
        try:
            cur = self.con.execute(sql, tuple(params))
            try:
                while True:
                    rows = cur.fetchmany(size)
                    if not rows:
                        return
                    yield rows
            finally:
                cur.close()
        except UnicodeDecodeError as e:
            raise _damaged(e) from None

    def stream_columns(self, sql, params=(), size=65536):
        """The rows of a query as column chunks (sqlite_reader.Chunk), read
        on this connection, or None when the column reader cannot serve it
        (then stream() reads them)."""
        from ..native import sqlite_reader

        # A caller's connection may convert values its own way (a text
        # factory, declared-type converters) that only its driver applies.
        if self.con is None or not self.owned or self.con.text_factory is not str:
            return None
        try:
            r = sqlite_reader.open_reader(self.con, sql, tuple(params))
        except UnicodeDecodeError as e:
            raise _damaged(e) from None
        return None if r is None else self._chunks(r, size)

    @staticmethod
    def _chunks(reader, size):
        try:
            yield from reader.chunks(size)
        except UnicodeDecodeError as e:
            raise _damaged(e) from None

    def seconds(self, expr, column=None):
        """SQL for the seconds since 1970 of a time expression."""
        return SECONDS_SQL.format(c=expr)

    def ordered(self, expr, column=None):
        """SQL ordering rows by a key, the same way on every source
        (SQLite's default compares text byte by byte); text keys of whole
        numbers in the numbers' order, padded to one width."""
        if column is not None and getattr(column, "digits", False):
            return "(substr('%s' || %s, -%d) || %s)" % ("0" * DIGITS, expr, DIGITS, expr)
        return expr

    def all_digits(self, table, column):
        """Whether a text column (a schema Column) holds whole numbers only:
        at least one, each of at most 18 digits, no sign."""
        c = quote(column.name)
        n, bad = self.execute(
            "SELECT count(%s), sum(CASE WHEN typeof(%s) = 'text' AND %s != '' AND "
            "length(%s) <= 18 AND %s NOT GLOB '*[^0-9]*' THEN 0 ELSE 1 END) FROM %s "
            "WHERE %s IS NOT NULL" % (c, c, c, c, c, quote(table), c))[0]
        return bool(n) and not bad

    def objects(self):
        return [(r[0], r[1]) for r in self.con.execute(
            "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') "
            "AND name NOT LIKE 'sqlite_%' ORDER BY rowid")]

    def table_info(self, name):
        """(column, declared type, position in the primary key or 0)."""
        return [(r[1], r[2], r[5]) for r in
                self.con.execute("PRAGMA table_info(%s)" % quote(name))]

    def foreign_keys(self, name):
        """(key id, position, referenced table, column, referenced column)."""
        return [tuple(r[:5]) for r in
                self.con.execute("PRAGMA foreign_key_list(%s)" % quote(name))]
