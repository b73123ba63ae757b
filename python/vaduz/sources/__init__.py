"""Databases the rows come from, behind one small interface (see base):
SQLite files and connections (sqlite), PostgreSQL (postgres), CSV folders
and files (csv) and pandas DataFrames (frames) loaded into an embedded
SQLite database, the schema read from any of them (schema), and what the
schema does not declare (infer)."""

import os
import sqlite3

from .base import distinct_known, format_time, parse_time, quote, value_type
from .schema import (Column, Table, Tables, reachable, read_schema, schema_json,
                     time_label)
from .sqlite import SqliteSource

__all__ = ["open_source", "SqliteSource", "read_schema", "schema_json", "reachable", "Column",
           "Table", "Tables", "parse_time", "format_time", "quote", "value_type",
           "distinct_known", "time_label"]


def open_source(db, cache=True):
    """A source for `db`: a SQLite file path, a postgresql:// connection URI,
    a folder of CSV files, a CSV file or a list of them, a mapping of table
    names to pandas DataFrames, an open sqlite3 connection, or a source
    object.  CSV files and DataFrames are loaded into an embedded SQLite
    database (CSV ones cached beside the data with `cache`)."""
    if hasattr(db, "execute") and hasattr(db, "seconds"):
        return db
    if isinstance(db, sqlite3.Connection):
        return SqliteSource(db, "(connection)", False)
    if isinstance(db, dict):
        from .frames import load_frames

        return SqliteSource(load_frames(db), "(DataFrames: %s)" % ", ".join(db), True)
    if isinstance(db, (list, tuple)):
        if len(db) == 1 and not _is_csv(db[0]):
            return open_source(db[0], cache)
        return _csv_source(list(db), cache)
    text = os.fspath(db)
    if text.startswith(("postgresql://", "postgres://")):
        from .postgres import PostgresSource

        return PostgresSource.connect(text)
    if os.path.isdir(text) or _is_csv(text):
        return _csv_source(text, cache)
    return SqliteSource.open(text)


def _is_csv(path):
    return os.path.splitext(os.fspath(path))[1].lower() in (".csv", ".tsv")


def _csv_source(spec, cache):
    from .csv import load_csv

    loaded = load_csv(spec, cache=cache)
    if loaded.path is not None:
        src = SqliteSource.open(loaded.path)
        src.name = loaded.name
    else:
        src = SqliteSource(loaded.connection, loaded.name, True)
    src.notes = loaded.notes
    return src
