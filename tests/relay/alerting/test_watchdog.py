"""The watchdog with a real Prometheus firing ``vector(1)`` through a real Alertmanager to the relay:
its notifications are never texted; Prometheus stopped, each number gets one DOWN within the timeout
(plus the Alertmanager's few seconds to end the alert); the relay killed and started again repeats
nothing; Prometheus started again, one RESTORED."""

import shutil
import time

import pytest

from alertmanager_support import Alertmanager
from budget_support import metric
from prometheus_support import Prometheus
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow,
              pytest.mark.skipif(not (shutil.which("prometheus-alertmanager") and shutil.which("prometheus")),
                                 reason="needs prometheus and prometheus-alertmanager")]

NUMBERS = ["+4915112345678", "+4915187654321"]
TIMEOUT = 10
CONFIG = """
[alertmanager.receivers]
oncall = ["+4915112345678", "+4915187654321"]
[watchdog]
alertname = "Watchdog"
timeout_seconds = %d
receiver = "oncall"
""" % TIMEOUT
ALERTMANAGER_CONFIG = """
route:
  receiver: oncall
  group_by: [alertname]
  group_wait: 0s
  group_interval: 1s
  repeat_interval: 1h
  routes:
    - matchers: ['alertname = "Watchdog"']
      receiver: oncall
      group_wait: 0s
      group_interval: 1s
      repeat_interval: 2s
receivers:
  - name: oncall
    webhook_configs:
      - url: %s/v1/alertmanager
        send_resolved: true
"""


def texts(sim, word):
    return sorted((m["number"], m["text"]) for m in sim.entries("message") if m["text"].startswith(word))


def test_the_stack_gone_quiet_is_texted_once_and_its_return_once_across_a_kill(sim_process, service, tmp_path):
    sim = sim_process("modem")
    relay = service([sim.link], CONFIG).start()
    alertmanager = Alertmanager(str(tmp_path / "am"), ALERTMANAGER_CONFIG % relay.url).start()
    prometheus = Prometheus(str(tmp_path / "prom"), alertmanager.address).start()
    try:
        wait_for(lambda: relay.call("GET", "/v1/status")[1]["watchdog"]["last_seen"],
                 30, "the Watchdog reaching the relay", every=0.2)
        assert metric(relay, "sms_relay_watchdog_last_seen_timestamp_seconds") > time.time() - 30
        prometheus.stop()
        stopped = time.monotonic()
        wait_for(lambda: len(texts(sim, "ALERTING DOWN")) == 2, TIMEOUT + 15, "the DOWN texts", every=0.2)
        assert time.monotonic() - stopped <= TIMEOUT + 10        # the alert's end at the Alertmanager: ~5 s
        assert [n[-8:] for n, _ in texts(sim, "ALERTING DOWN")] == sorted(n[-8:] for n in NUMBERS)
        assert all(t.startswith("ALERTING DOWN: no Watchdog since ") and t.endswith(" UTC")
                   for _, t in texts(sim, "ALERTING DOWN"))
        relay.kill9()
        relay.start()
        time.sleep(TIMEOUT + 2)                                   # a forgotten DOWN would be texted again by now
        assert len(texts(sim, "ALERTING DOWN")) == 2
        prometheus.start()
        wait_for(lambda: len(texts(sim, "ALERTING RESTORED")) == 2, 20, "the RESTORED texts", every=0.2)
        relay.kill9()
        relay.start()
        time.sleep(4)                                             # the Watchdog's repeats: alive, nothing texted
        assert len(texts(sim, "ALERTING DOWN")) == len(texts(sim, "ALERTING RESTORED")) == 2
        assert all(t.startswith("ALERTING RESTORED: Watchdog back at ") and " UTC, down " in t
                   for _, t in texts(sim, "ALERTING RESTORED"))
        assert not texts(sim, "FIRING") and not texts(sim, "RESOLVED")
    finally:
        prometheus.stop()
        alertmanager.stop()
