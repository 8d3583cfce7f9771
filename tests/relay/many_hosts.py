"""Several relay hosts on one PostgreSQL database, each a process of its own with its own simulated modems
and state directory: what the multi-host tests and bench/bench_relay_hosts.py start."""

from __future__ import annotations

import collections
import concurrent.futures
import os

from relay_processes import Service, SimProcess

NUMBER = "+4915112345678"


def host_config(lease_seconds):
    return """
[database]
lease_seconds = %s
[retry]
first = 0.2
max = 1
[modem_rest]
first = 0.2
max = 1
""" % lease_seconds


class Host:
    """One relay host: ``modems`` simulators (``scenario`` with ``options``) and the relay on ``url``."""

    def __init__(self, root, name, url, env, modems=2, scenario="ok", lease_seconds=3, **options):
        self.name = name
        self.folder = os.path.join(root, name)
        os.makedirs(self.folder)
        self.sims = [SimProcess(self.folder, "modem-%d" % n, scenario, imei="35%s%011d" % (name[-1:].encode().hex()[:2], n),
                                **options) for n in range(modems)]
        self.relay = Service(self.folder, [sim.link for sim in self.sims], host_config(lease_seconds),
                             database=url, env=env)

    def start(self, **options):
        self.relay.start(**options)
        return self

    def received(self):
        """How often this host's modems gave each text to the network (their bodies, per the simulators)."""
        return collections.Counter(m["text"] for sim in self.sims for m in sim.entries("message"))

    def stop(self):
        self.relay.stop()
        for sim in self.sims:
            sim.stop()


def received(hosts):
    total = collections.Counter()
    for host in hosts:
        total.update(host.received())
    return total


def submit_across(hosts, count, prefix="m", workers=12):
    """``count`` messages posted round the hosts, at once; their ids, in order."""
    def post(n):
        return hosts[n % len(hosts)].relay.submit(NUMBER, "%s %d" % (prefix, n))["id"]

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(post, range(count)))
