"""The store's connector for PostgreSQL (psycopg 3), for a queue shared by relays on several hosts.

One connection per thread, made when the thread first asks and replaced when the server dropped it, so
the relay goes on by itself once the database is back. A connection that cannot be made or that broke is
`StoreUnavailable`; two transactions that deadlocked (one batch against another) are `Contention`, and the
Store runs its transaction again. A call the server does not answer within CALL_BOUND (a server frozen,
a network dropping packets: the connection looks open) has its connection cut, and is `StoreUnavailable`
too. The URL never carries a password: libpq finds it (PGPASSWORD,
PGPASSFILE, or the passfile named here), so it is in no log, no answer and no process's arguments."""

from __future__ import annotations

import contextlib
import os
import re
import socket
import threading
import time
from typing import Any, Dict, Iterator, List, Mapping, Optional

import psycopg
from psycopg.conninfo import conninfo_to_dict
from psycopg.rows import dict_row

from .connector import Row, ThreadTimeLimit, load_queries
from .errors import Contention, StoreFull, StoreUnavailable

SQL_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sql_postgresql")
# A server that does not answer within this long counts as down for this call.
CONNECT_TIMEOUT = 5
# The longest one statement (or a commit) may go unanswered before the server counts as unreachable.
CALL_BOUND = 10.0
# Waiting for another host's migration is no fault, however long that takes.
UNBOUNDED = frozenset({"migration_lock"})
# A connection idle longer than this is looked at before a transaction is begun on it.
IDLE_LOOK = 1.0
# :name as the Store writes parameters, but not a cast (::double precision) or a quoted ':'.
_PARAMETER = re.compile(r"(?<![:\w]):([A-Za-z_]\w*)")


def refuse_password(url: str) -> Dict[str, str]:
    """The URL's parts; a URL with a password in it is refused, since a URL is shown by ``ps``, kept
    in shell histories and logged, where a password must never be."""
    try:
        parts = conninfo_to_dict(url)
    except psycopg.ProgrammingError as error:
        raise ValueError("the database URL cannot be read: %s" % str(error).splitlines()[0]) from None
    if "password" in parts:
        raise ValueError(
            "the database URL carries a password: give it in PGPASSWORD, in PGPASSFILE's file or in a "
            "passfile next to the configuration, never in the URL (a URL shows in ps and in logs)"
        )
    return parts


def describe_url(url: str) -> str:
    """USER@HOST:PORT/DBNAME, for logs (the URL has no password: refuse_password saw to it)."""
    parts = conninfo_to_dict(url)
    return "%s@%s:%s/%s" % (parts.get("user", ""), parts.get("host", ""), parts.get("port", "5432"),
                            parts.get("dbname", ""))


def _to_psycopg(sql: str) -> str:
    return _PARAMETER.sub(r"%(\1)s", sql.replace("%", "%%"))


class PostgresConnector(ThreadTimeLimit):
    # time_limit: calls this thread makes inside go unanswered at most that long (instead of the call
    # bound) before their connection is cut and they are StoreUnavailable, so an intake answers 503 in time.
    engine = "postgresql"
    sql_folder = SQL_FOLDER

    def __init__(self, url: str, passfile: Optional[str] = None, application_name: str = "sms-relay-server",
                 call_bound: float = CALL_BOUND) -> None:
        parts = refuse_password(url)
        self.url = url
        self.call_bound = call_bound
        self._calls = {}  # type: Dict[int, Any]  # thread -> (connection, since) while it waits on the server
        self._calls_lock = threading.Lock()
        self._watcher = None  # type: Optional[threading.Thread]
        self._options = {"connect_timeout": CONNECT_TIMEOUT, "application_name": application_name}  # type: Dict[str, Any]
        if passfile and not os.environ.get("PGPASSFILE"):
            self._options["passfile"] = passfile
        if "options" not in parts:
            # A host frozen in the middle of a transaction (SIGSTOP, a hung kernel) would hold its row locks
            # for ever, and the message with them: the server ends such a session after the same bound.
            self._options["options"] = "-c idle_in_transaction_session_timeout=%d" % int(call_bound * 1000)
        self.queries = {name: _to_psycopg(sql) for name, sql in load_queries(os.path.join(SQL_FOLDER, "queries.sql")).items()}
        self._plain = {}  # type: Dict[str, str]
        self._local = threading.local()
        self._all = []  # type: List[psycopg.Connection[Any]]
        self._all_lock = threading.Lock()

    def _connection(self) -> "psycopg.Connection[Any]":
        connection = getattr(self._local, "connection", None)
        if connection is not None and (connection.closed or connection.broken):
            self._forget(connection)  # the server dropped it (a restart, pg_terminate_backend): a new one
            connection = None
        if connection is None:
            try:
                connection = psycopg.connect(self.url, autocommit=True, row_factory=dict_row, **self._options)
            except psycopg.Error as error:
                raise StoreUnavailable("the database does not answer: %s" % _first_line(error)) from None
            self._local.connection = connection
            with self._all_lock:
                self._all.append(connection)
        return connection

    def _forget(self, connection: "psycopg.Connection[Any]") -> None:
        self._local.connection = None  # after this, _errors reads a lost connection as StoreUnavailable
        with self._all_lock:
            if connection in self._all:
                self._all.remove(connection)
        with contextlib.suppress(Exception):
            connection.close()

    def _sql(self, query: str) -> str:
        known = self.queries.get(query)
        if known is not None:
            return known
        plain = self._plain.get(query)
        if plain is None:
            plain = self._plain[query] = _to_psycopg(query)
        return plain

    @contextlib.contextmanager
    def _errors(self) -> Iterator[None]:
        """psycopg's failures in the Store's words: the database gone, or a transaction to run again."""
        try:
            yield
        except psycopg.errors.TransactionRollback as error:
            raise Contention(_first_line(error)) from None
        except psycopg.errors.DiskFull as error:
            raise StoreFull("the disk of the database server is full (%s)" % _first_line(error)) from None
        except psycopg.errors.InsufficientResources as error:   # out of memory, too many connections
            raise StoreUnavailable("the database server lacks resources: %s" % _first_line(error)) from None
        except psycopg.Error as error:
            connection = getattr(self._local, "connection", None)
            if connection is None or connection.closed or connection.broken:
                raise StoreUnavailable("the database connection was lost: %s" % _first_line(error)) from None
            raise

    @contextlib.contextmanager
    def _bounded(self, connection: "psycopg.Connection[Any]") -> Iterator[None]:
        """While the server has this call: cut off by the watcher if it goes unanswered too long."""
        if self._watcher is None:
            with self._calls_lock:
                if self._watcher is None:
                    self._watcher = threading.Thread(target=self._watch, name="database calls", daemon=True)
                    self._watcher.start()
        me = threading.get_ident()
        bound = getattr(self._local, "limit", None) or self.call_bound
        with self._calls_lock:
            self._calls[me] = (connection, time.monotonic(), bound)
        try:
            yield
        finally:
            with self._calls_lock:
                self._calls.pop(me, None)

    def _watch(self) -> None:
        while True:
            time.sleep(min(0.25, self.call_bound / 4))
            now = time.monotonic()
            with self._calls_lock:
                late = [connection for connection, since, bound in self._calls.values() if now - since > bound]
            for connection in late:
                # The call's socket shut down under it: libpq sees the connection end and says so, the
                # connection is broken, and the caller's call is StoreUnavailable. Closing it from here instead
                # would pull the socket from under a thread inside libpq.
                with contextlib.suppress(OSError, ValueError, psycopg.Error):
                    cut = socket.socket(fileno=os.dup(connection.fileno()))
                    try:
                        cut.shutdown(socket.SHUT_RDWR)
                    finally:
                        cut.close()

    def _run(self, connection: "psycopg.Connection[Any]", query: str, sql: str,
             params: Mapping[str, Any]) -> "psycopg.Cursor[Any]":
        if query in UNBOUNDED:
            return connection.execute(sql, params, prepare=True)
        with self._bounded(connection):
            return connection.execute(sql, params, prepare=True)

    def _cursor(self, query: str, params: Mapping[str, Any]) -> "psycopg.Cursor[Any]":
        sql = self._sql(query)
        if getattr(self._local, "depth", 0):
            return self._run(self._connection(), query, sql, params)
        # Outside a transaction (a read, a lease's renewal: each harmless twice), a connection the server
        # dropped while it sat idle (a server restart) is found dead only now: one new try.
        connection = self._connection()
        try:
            return self._run(connection, query, sql, params)
        except psycopg.OperationalError:
            if not (connection.closed or connection.broken):
                raise
            self._forget(connection)
            return self._run(self._connection(), query, sql, params)

    def execute(self, query: str, params: Mapping[str, Any] = {}) -> int:
        """Runs a named query (or plain SQL); the number of rows it changed."""
        with self._errors():
            return self._cursor(query, params).rowcount

    def fetch_one(self, query: str, params: Mapping[str, Any] = {}) -> Optional[Row]:
        with self._errors():
            return self._cursor(query, params).fetchone()

    def fetch_all(self, query: str, params: Mapping[str, Any] = {}) -> List[Row]:
        with self._errors():
            return self._cursor(query, params).fetchall()

    def script(self, sql: str) -> None:
        """Runs several statements (a schema, a migration) inside the current transaction."""
        with self._errors():
            self._connection().execute(sql)

    @contextlib.contextmanager
    def transaction(self, flush: bool = True) -> Iterator[None]:
        """One transaction, committed at the end, rolled back on any exception; nested use joins the outer
        one. ``flush`` False commits without waiting for the server's disk (synchronous_commit off): a
        server that crashes may lose the last such commits, never one after a flushed commit."""
        if getattr(self._local, "depth", 0):
            yield
            return
        self._local.depth = 1
        try:
            with self._errors():
                connection = self._begun()
                transaction = connection.transaction()
                with self._bounded(connection):
                    transaction.__enter__()  # BEGIN
                try:
                    if not flush:
                        self._run(connection, "", "SET LOCAL synchronous_commit TO off", {})
                    yield
                except BaseException as error:
                    with self._bounded(connection):
                        if not transaction.__exit__(type(error), error, error.__traceback__):
                            raise
                else:
                    with self._bounded(connection):
                        transaction.__exit__(None, None, None)  # COMMIT
        finally:
            self._local.depth = 0

    def _begun(self) -> "psycopg.Connection[Any]":
        """A connection to begin a transaction on: one idle a while, which the server may have dropped
        meanwhile, is looked at first (nothing of the transaction is sent yet), and replaced if dead."""
        connection = self._connection()
        idle = time.monotonic() - getattr(self._local, "used_at", 0.0) > IDLE_LOOK
        self._local.used_at = time.monotonic()
        if not idle:
            return connection
        try:
            self._run(connection, "", "SELECT 1", {})
        except psycopg.OperationalError:
            if not (connection.closed or connection.broken):
                raise
            self._forget(connection)
            connection = self._connection()
        return connection

    def check_writable(self, timeout: float) -> None:
        """StoreUnavailable unless the server answers within ``timeout`` seconds and takes writes (not a
        standby in recovery, not read-only)."""
        with self.time_limit(timeout):
            row = self.fetch_one("SELECT pg_is_in_recovery() AS standby, current_setting('transaction_read_only') AS ro")
        if row is None or row["standby"] or row["ro"] == "on":
            raise StoreUnavailable("the database takes no writes (a standby, or read-only)")

    def close(self) -> None:
        with self._all_lock:
            connections, self._all = self._all, []
        for connection in connections:
            with contextlib.suppress(Exception):
                connection.close()
        self._local = threading.local()


def _first_line(error: BaseException) -> str:
    return (str(error).strip().splitlines() or [type(error).__name__])[0]
