"""The one narrow way the store reaches its database: run a named query, fetch one row, fetch all rows,
inside a transaction. Each engine has a connector of that shape and a folder of SQL of its own (schema.sql,
queries.sql under the same names, migrations under the same numbers); the Store above them is the same.
This file holds that shape, the readers of the SQL folders, and the SQLite connector."""

from __future__ import annotations

import contextlib
import os
import sqlite3
import threading
from typing import Any, ContextManager, Dict, Iterator, List, Mapping, Optional, Protocol

SQL_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sql")
DATABASE_NAME = "relay.sqlite3"

Row = Dict[str, Any]


class Unavailable(Exception):
    """The database cannot be reached now (a server down, a connection cut): nothing was stored or
    changed by the call that raised it, and the same call may work later."""


class Contention(Exception):
    """The database ended a transaction to break a deadlock with another (or a serialization failure):
    nothing of it was stored, and running it again will work."""


class Connector(Protocol):
    """What the Store asks of an engine. Queries are named (the engine's queries.sql) or plain SQL, with
    named parameters (:name); a row is a dict by column name."""

    engine: str        # "sqlite" or "postgresql"
    sql_folder: str    # schema.sql, queries.sql, migrations/ for this engine

    def execute(self, query: str, params: Mapping[str, Any] = {}) -> int: ...  # rows changed
    def fetch_one(self, query: str, params: Mapping[str, Any] = {}) -> Optional[Row]: ...
    def fetch_all(self, query: str, params: Mapping[str, Any] = {}) -> List[Row]: ...
    def script(self, sql: str) -> None: ...  # several statements, inside the current transaction
    def transaction(self, flush: bool = True) -> ContextManager[None]: ...  # nested use joins the outer
    def close(self) -> None: ...


def load_queries(path: str = os.path.join(SQL_FOLDER, "queries.sql")) -> Dict[str, str]:
    """The queries of ``path``, by the name on the "-- name: <name>" line above each."""
    queries = {}  # type: Dict[str, str]
    name = None  # type: Optional[str]
    lines = []  # type: List[str]
    with open(path, encoding="utf-8") as source:
        for line in source:
            if line.startswith("-- name:"):
                if name is not None:
                    queries[name] = "".join(lines).strip()
                name, lines = line[len("-- name:"):].strip(), []
            elif name is not None and not line.startswith("--"):
                lines.append(line)
    if name is not None:
        queries[name] = "".join(lines).strip()
    return queries


def migrations(folder: str = os.path.join(SQL_FOLDER, "migrations")) -> List[tuple]:
    """(number, path) of each numbered migration ("0002_something.sql"), in order."""
    found = []
    for name in os.listdir(folder):
        number = name.split("_", 1)[0]
        if name.endswith(".sql") and number.isdigit():
            found.append((int(number), os.path.join(folder, name)))
    return sorted(found)


class SqliteConnector:
    """SQLite in WAL mode, one connection per thread; a commit is on disk when it returns (synchronous=FULL)
    unless the transaction was begun with flush=False."""

    engine = "sqlite"
    sql_folder = SQL_FOLDER

    def __init__(self, path: str, busy_timeout: float = 30.0) -> None:
        self.path = path
        self.busy_timeout = busy_timeout
        self.queries = load_queries()
        self._local = threading.local()
        self._all = []  # type: List[sqlite3.Connection]
        self._all_lock = threading.Lock()

    def _connection(self) -> sqlite3.Connection:
        connection = getattr(self._local, "connection", None)
        if connection is None:
            # Transactions are begun by hand (BEGIN IMMEDIATE): a writer takes the
            # lock before it reads, so two workers never claim the same message.
            connection = sqlite3.connect(
                self.path, timeout=self.busy_timeout, isolation_level=None, check_same_thread=False
            )
            connection.row_factory = sqlite3.Row
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=FULL")
            connection.execute("PRAGMA foreign_keys=ON")
            self._local.connection = connection
            with self._all_lock:
                self._all.append(connection)
        return connection

    def _sql(self, query: str) -> str:
        return self.queries.get(query, query)

    def execute(self, query: str, params: Mapping[str, Any] = {}) -> int:
        """Runs a named query (or plain SQL); the number of rows it changed."""
        return self._connection().execute(self._sql(query), params).rowcount

    def fetch_one(self, query: str, params: Mapping[str, Any] = {}) -> Optional[Row]:
        row = self._connection().execute(self._sql(query), params).fetchone()
        return None if row is None else dict(row)

    def fetch_all(self, query: str, params: Mapping[str, Any] = {}) -> List[Row]:
        return [dict(row) for row in self._connection().execute(self._sql(query), params).fetchall()]

    def script(self, sql: str) -> None:
        """Runs several statements (a schema, a migration) inside the current transaction."""
        connection = self._connection()
        for statement in _statements(sql):
            connection.execute(statement)

    @contextlib.contextmanager
    def transaction(self, flush: bool = True) -> Iterator[None]:
        """One write transaction: it holds the database's write lock from its start, commits at the end,
        rolls back on any exception. Nested use joins the outer one.

        ``flush`` False commits without waiting for the disk: the change survives the process being
        killed (it is in the system's cache) and reaches the disk with the next flushed commit, since
        the log is written in order; only a power cut before then loses it."""
        connection = self._connection()
        if connection.in_transaction:
            yield
            return
        if not flush:
            connection.execute("PRAGMA synchronous=NORMAL")
        try:
            connection.execute("BEGIN IMMEDIATE")
            try:
                yield
            except BaseException:
                connection.execute("ROLLBACK")
                raise
            connection.execute("COMMIT")
        finally:
            if not flush:
                connection.execute("PRAGMA synchronous=FULL")

    def close(self) -> None:
        with self._all_lock:
            connections, self._all = self._all, []
        for connection in connections:
            connection.close()
        self._local = threading.local()


def _statements(sql: str) -> Iterator[str]:
    pending = ""
    for line in sql.splitlines(keepends=True):
        pending += line
        if sqlite3.complete_statement(pending):
            if pending.strip():
                yield pending.strip()
            pending = ""
    if pending.strip() and not all(l.strip().startswith("--") or not l.strip() for l in pending.splitlines()):
        yield pending.strip()
