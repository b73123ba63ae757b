"""A SQLite database as a read-only source: its metadata from SQLite's own
catalogue, and times read the way SQLite reads them."""

import os
import sqlite3

from ..errors import InputError
from .base import SECONDS_SQL, quote


class SqliteSource:
    """A SQLite database, read through a read-only connection."""

    kind = "sqlite"
    Error = sqlite3.Error

    def __init__(self, con, name, owned):
        self.con = con
        self.name = name
        self.owned = owned

    @classmethod
    def open(cls, path):
        if not os.path.isfile(path):
            raise InputError("database not found: %s" % path)
        uri = "file:%s?mode=ro" % os.path.abspath(path).replace("?", "%3f").replace("#", "%23")
        try:
            con = sqlite3.connect(uri, uri=True)
            con.execute("SELECT count(*) FROM sqlite_master").fetchone()
        except sqlite3.Error as e:
            raise InputError("cannot open %s: %s" % (path, e)) from None
        return cls(con, path, True)

    def close(self):
        if self.owned and self.con is not None:
            self.con.close()
        self.con = None

    def execute(self, sql, params=()):
        """All rows of a query; `?` marks each parameter."""
        return self.con.execute(sql, tuple(params)).fetchall()

    def seconds(self, expr, column=None):
        """SQL for the seconds since 1970 of a time expression."""
        return SECONDS_SQL.format(c=expr)

    def ordered(self, expr, column=None):
        """SQL ordering rows by a key, the same way on every source
        (SQLite's default compares text byte by byte)."""
        return expr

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
