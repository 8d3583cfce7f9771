"""The relay's store: ``open_store(state_dir)`` gives the Store on SQLite in that folder, schema up to date;
``open_shared_store(url, state_dir, ...)`` the Store on a PostgreSQL database that several hosts share."""

from __future__ import annotations

import os
import socket
import uuid
from typing import Optional

from .connector import DATABASE_NAME, SqliteConnector, store_error
from .errors import Conflict, Contention, StoreBusy, StoreFull, StoreUnavailable, StoreUnflushed
from .store import DEFAULT_LEASE, Claim, Observations, Recovery, Store

__all__ = ["open_store", "open_shared_store", "host_identity", "Store", "Conflict", "Claim", "Observations", "Recovery",
           "DATABASE_NAME", "DEFAULT_LEASE", "StoreUnavailable", "StoreBusy", "StoreFull", "StoreUnflushed", "Contention",
           "store_error"]

HOST_ID_FILE = "host-id"


def open_store(state_dir: str) -> Store:
    """The store in ``state_dir`` (made, mode 0700, when missing): a new database there, or the one there
    brought up to this relay's schema."""
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    store = Store(SqliteConnector(os.path.join(state_dir, DATABASE_NAME)))
    store.migrate()
    return store


def host_identity(state_dir: str) -> str:
    """This host's name on a shared database: the machine's name and an id made once and kept in the
    state directory, so a restart is the same host (it settles its own messages, no one else's) and two
    relays on one machine, each with its state directory, are two hosts."""
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    path = os.path.join(state_dir, HOST_ID_FILE)
    try:
        with open(path, encoding="ascii") as kept:
            known = kept.read().strip()
        if known:
            return known
    except FileNotFoundError:
        pass
    made = "%s-%s" % (socket.gethostname().split(".")[0] or "host", uuid.uuid4().hex[:12])
    with open(path + ".new", "w", encoding="ascii") as new:
        new.write(made + "\n")
        new.flush()
        os.fsync(new.fileno())
    os.replace(path + ".new", path)
    return made


def open_shared_store(url: str, state_dir: str, lease_seconds: float = DEFAULT_LEASE,
                      passfile: Optional[str] = None) -> Store:
    """The Store on the PostgreSQL database at ``url`` (no password in it: libpq finds that), its schema
    made or migrated under a lock, this host's lease taken."""
    from .postgres_connector import PostgresConnector

    host = host_identity(state_dir)
    store = Store(PostgresConnector(url, passfile=passfile), host=host, lease_seconds=lease_seconds,
                  host_name="%s:%s" % (socket.gethostname(), os.path.abspath(state_dir)))
    store.migrate()
    store.renew_lease()
    return store
