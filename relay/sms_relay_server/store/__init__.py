"""The relay's store: ``open_store(state_dir)`` gives the Store on SQLite in that folder, schema up to date."""

from __future__ import annotations

import os

from .connector import DATABASE_NAME, SqliteConnector
from .store import Claim, Conflict, Recovery, Store

__all__ = ["open_store", "Store", "Conflict", "Claim", "Recovery", "DATABASE_NAME"]


def open_store(state_dir: str) -> Store:
    """The store in ``state_dir`` (made, mode 0700, when missing): a new database there, or the one there
    brought up to this relay's schema."""
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    store = Store(SqliteConnector(os.path.join(state_dir, DATABASE_NAME)))
    store.migrate()
    return store
