"""The store's fixtures: Stores on one database of each engine (SQLite in a folder, a real PostgreSQL the
tests start), for every test of the store on both engines."""

from __future__ import annotations

import pytest

from sms_relay_server.store import open_shared_store, open_store

ENGINES = ["sqlite", pytest.param("postgresql", marks=pytest.mark.slow)]


@pytest.fixture(params=ENGINES)
def opener(request, tmp_path):
    """Opens Stores on one database of the engine: each call is another writer (its own connections)."""
    opened = []

    def open_one():
        if request.param == "sqlite":
            store = open_store(str(tmp_path / "state"))
        else:
            if not opened:
                request.node.url = request.getfixturevalue("postgres_url")
            store = open_shared_store(request.node.url, str(tmp_path / "state"), lease_seconds=60)
        opened.append(store)
        return store

    yield open_one
    for store in opened:
        store.close()


@pytest.fixture
def store(opener):
    return opener()
