"""Relay tests: the service's package on the path, and fixtures that start simulated modems and the
service as processes of their own (relay_processes.py), stopped at the end of each test."""

from __future__ import annotations

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(os.path.dirname(os.path.dirname(HERE)), "relay")
if RELAY not in sys.path:
    sys.path.insert(0, RELAY)

from relay_processes import Service, SimProcess, wait_for  # noqa: E402,F401


@pytest.fixture
def sim_process(tmp_path):
    """Starts simulated modems as processes: ``sim_process("name", "scenario", option=value)``."""
    started = []

    def start(name="modem", scenario="ok", **options):
        sim = SimProcess(str(tmp_path), name, scenario, **options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def service(tmp_path):
    """Makes the relay service on modem links: ``service([sim.link], config="...")``, not yet started."""
    made = []

    def make(modems, config=None):
        relay = Service(str(tmp_path), modems, config)
        made.append(relay)
        return relay

    yield make
    for relay in made:
        relay.stop()


@pytest.fixture(scope="session")
def postgres_cluster():
    """A PostgreSQL cluster of this test process's own (one per xdist worker), started when first asked
    for and stopped at the end; each test takes a fresh database of it (postgres_url)."""
    from postgres_cluster import Cluster

    cluster = Cluster().start()
    os.environ.update(cluster.environment())  # libpq's way to the password, for this process and its children
    try:
        yield cluster
    finally:
        cluster.stop()


@pytest.fixture
def postgres_url(postgres_cluster):
    return postgres_cluster.new_database()
