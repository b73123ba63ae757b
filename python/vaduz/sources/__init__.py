"""Databases the rows come from, behind one small interface (see base):
SQLite files and connections (sqlite), PostgreSQL (postgres), and the schema
read from either (schema)."""

import os
import sqlite3

from .base import distinct_known, format_time, parse_time, quote, value_type
from .schema import Column, Table, Tables, reachable, read_schema, schema_json
from .sqlite import SqliteSource

__all__ = ["open_source", "SqliteSource", "read_schema", "schema_json", "reachable", "Column",
           "Table", "Tables", "parse_time", "format_time", "quote", "value_type",
           "distinct_known"]


def open_source(db):
    """A source for `db`: a SQLite file path, a postgresql:// connection URI,
    an open sqlite3 connection, or a source object."""
    if hasattr(db, "execute") and hasattr(db, "seconds"):
        return db
    if isinstance(db, sqlite3.Connection):
        return SqliteSource(db, "(connection)", False)
    text = os.fspath(db)
    if text.startswith(("postgresql://", "postgres://")):
        from .postgres import PostgresSource

        return PostgresSource.connect(text)
    return SqliteSource.open(text)
