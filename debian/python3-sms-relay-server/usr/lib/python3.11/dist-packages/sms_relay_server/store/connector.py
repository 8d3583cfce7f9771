"""The one narrow way the store reaches its database: run a named query, fetch one row, fetch all rows,
inside a transaction. Each engine has a connector of that shape and a folder of SQL of its own (schema.sql,
queries.sql under the same names, migrations under the same numbers); the Store above them is the same.
This file holds that shape, the readers of the SQL folders, and the SQLite connector."""

from __future__ import annotations

import contextlib
import os
import sqlite3
import threading
import time
from typing import Any, ContextManager, Dict, Iterator, List, Mapping, Optional, Protocol

from .errors import StoreBusy, StoreFull, StoreUnavailable
from .fair_lock import FairLock
from .group_flush import GroupFlush

SQL_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sql")
DATABASE_NAME = "relay.sqlite3"

Row = Dict[str, Any]

# SQLite's primary result codes (the low byte of an extended code) that say "not now" rather than "wrong".
SQLITE_BUSY, SQLITE_LOCKED, SQLITE_FULL = 5, 6, 13
# Errors that are this program's own mistakes, not the database's trouble: passed on as they are.
_MISTAKES = (sqlite3.IntegrityError, sqlite3.ProgrammingError, sqlite3.InterfaceError, sqlite3.NotSupportedError,
             sqlite3.DataError)


def store_error(error: BaseException) -> Optional[StoreUnavailable]:
    """The StoreUnavailable that an error of SQLite's means (locked, busy, full, an I/O error...), or None
    when it is not the database's trouble."""
    if isinstance(error, StoreUnavailable):
        return error
    if not isinstance(error, sqlite3.DatabaseError) or isinstance(error, _MISTAKES):
        return None
    code = getattr(error, "sqlite_errorcode", None)
    primary = code & 0xFF if isinstance(code, int) else None
    text = str(error)
    if primary == SQLITE_FULL or "is full" in text:
        return StoreFull("the disk of the database is full (%s)" % text)
    if primary in (SQLITE_BUSY, SQLITE_LOCKED) or "locked" in text or "busy" in text:
        return StoreBusy("the database is held by another writer (%s)" % text)
    return StoreUnavailable("the database failed (%s)" % text)


@contextlib.contextmanager
def _translated() -> Iterator[None]:
    try:
        yield
    except sqlite3.Error as error:
        translated = store_error(error)
        if translated is None:
            raise
        raise translated from error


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
    def time_limit(self, seconds: float) -> ContextManager[None]: ...  # this thread's calls wait at most that
    def check_writable(self, timeout: float) -> None: ...  # StoreUnavailable unless writes go through now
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


class ThreadTimeLimit:
    """``time_limit`` of a connector whose per-thread state is ``self._local``: inside it, this thread's
    calls wait at most ``seconds`` for the database (``self._local.limit``; each engine says for what)."""

    _local: threading.local

    @contextlib.contextmanager
    def time_limit(self, seconds: float) -> Iterator[None]:
        before = getattr(self._local, "limit", None)
        self._local.limit = seconds
        try:
            yield
        finally:
            self._local.limit = before


class SqliteConnector(ThreadTimeLimit):
    """SQLite in WAL mode, one connection per thread; a commit is on disk when it returns (synchronous=FULL)
    unless the transaction was begun with flush=False. The process's writers take turns in order of
    arrival (fair_lock.py); a write that cannot begin within its time (time_limit, else busy_timeout: the
    wait for its turn, then for another process) raises StoreBusy, and every other
    trouble of the database's is a StoreUnavailable (errors.py)."""

    engine = "sqlite"
    sql_folder = SQL_FOLDER

    def __init__(self, path: str, busy_timeout: float = 30.0) -> None:
        self.path = path
        self.busy_timeout = busy_timeout
        self.queries = load_queries()
        self._local = threading.local()
        self._all = []  # type: List[sqlite3.Connection]
        self._all_lock = threading.Lock()
        self._writers = FairLock()
        self._flush = GroupFlush(path + "-wal")

    def _connection(self) -> sqlite3.Connection:
        connection = getattr(self._local, "connection", None)
        if connection is None:
            with _translated():
                connection = self._connect()
        return connection

    def _connect(self) -> sqlite3.Connection:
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
        with _translated():
            return self._connection().execute(self._sql(query), params).rowcount

    def fetch_one(self, query: str, params: Mapping[str, Any] = {}) -> Optional[Row]:
        with _translated():
            row = self._connection().execute(self._sql(query), params).fetchone()
        return None if row is None else dict(row)

    def fetch_all(self, query: str, params: Mapping[str, Any] = {}) -> List[Row]:
        with _translated():
            return [dict(row) for row in self._connection().execute(self._sql(query), params).fetchall()]

    def script(self, sql: str) -> None:
        """Runs several statements (a schema, a migration) inside the current transaction."""
        connection = self._connection()
        with _translated():
            for statement in _statements(sql):
                connection.execute(statement)

    def check_writable(self, timeout: float) -> None:
        """Takes the write lock within ``timeout`` seconds and lets it go again, writing nothing;
        StoreUnavailable when it cannot."""
        with self.transaction(flush=False, timeout=timeout):
            pass

    @contextlib.contextmanager
    def transaction(self, flush: bool = True, timeout: Optional[float] = None) -> Iterator[None]:
        """One write transaction: it holds the database's write lock from its start, commits at the end,
        rolls back on any exception. Nested use joins the outer one. It waits for the lock at most
        ``timeout`` seconds (default: the thread's time_limit, else busy_timeout), then raises StoreBusy.

        ``flush`` False commits without waiting for the disk: the change survives the process being
        killed (it is in the system's cache) and reaches the disk with the next flushed commit, since
        the log is written in order; only a power cut before then loses it. ``flush`` True returns once
        the commit is on disk, flushed together with the others waiting then, after the write lock is
        let go (group_flush.py); StoreUnflushed when that fails (committed, not known to be on disk)."""
        connection = self._connection()
        if connection.in_transaction:
            yield
            return
        if timeout is None:
            timeout = getattr(self._local, "limit", None) or self.busy_timeout
        end = time.monotonic() + timeout
        if not self._writers.acquire(timeout):
            raise StoreBusy("the database could not be written within %g s: the writers before this one still wait" % timeout)
        try:
            with _translated():
                # What is left of the wait goes to SQLite's busy handler: another process may hold the lock.
                connection.execute("PRAGMA busy_timeout = %d" % max(1, int((end - time.monotonic()) * 1000)))
                # Durable commits are flushed after the lock is let go (group_flush.py), not inside COMMIT.
                connection.execute("PRAGMA synchronous=NORMAL")
                connection.execute("BEGIN IMMEDIATE")
            try:
                yield
                with _translated():
                    connection.execute("COMMIT")
                number = self._flush.committed()
            except BaseException:
                # A failed COMMIT (busy, full, I/O) may leave the transaction open, or SQLite may have
                # rolled it back already: either way nothing of it stays, and the connection is clean.
                if connection.in_transaction:
                    with contextlib.suppress(sqlite3.Error):
                        connection.execute("ROLLBACK")
                raise
        finally:
            try:
                with contextlib.suppress(sqlite3.Error):
                    connection.execute("PRAGMA synchronous=FULL")
            finally:
                self._writers.release()
        if flush:
            self._flush.wait_durable(number)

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
