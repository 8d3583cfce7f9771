"""GET /metrics: the relay's health in Prometheus' text format, for its dashboards and alerts.

Every value is read from the store at each scrape (so it is right after a restart), from rows kept up to
date as things happen: counts per state kept by triggers, running totals in the counters table, the
oldest queued message from the index of queued messages, one row per modem. A scrape costs the same
however many finished messages the store holds.
"""

from __future__ import annotations

import asyncio
import time
from typing import Any, Iterator

from aiohttp import web
from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily, Metric
from prometheus_client.exposition import CONTENT_TYPE_LATEST

from ..models import MESSAGE_STATES, MODEM_STATES, ModemInfo, signal_dbm
from ..sending.recovery import counted_steps
from .escalation_metrics import escalation_metrics
from ..store import send_time
from ..store.store import HEARTBEAT_SENT_AT

REGISTERED = ("home", "roaming")
# The registration label's values: the driver's words for AT+CREG's status, "unknown" when unread.
REGISTRATION_UNKNOWN = "unknown"


class StoreCollector:
    """Yields the relay's metrics from one read of the store's observations."""

    def __init__(self, store: Any, heartbeat: bool) -> None:
        self.store = store
        self.heartbeat = heartbeat

    def collect(self) -> Iterator[Metric]:
        seen = self.store.observations()
        now = time.time()
        counters = seen.counters

        states = GaugeMetricFamily("sms_relay_messages", "Messages now in each state.", labels=["state"])
        for state in MESSAGE_STATES:
            states.add_metric([state], seen.states.get(state, 0))
        yield states
        yield CounterMetricFamily("sms_relay_sent", "Messages the network accepted whole (their last part's +CMGS).",
                                  value=counters.get("sent", 0))
        yield GaugeMetricFamily("sms_relay_oldest_queued_seconds", "Age of the oldest queued message (0 when none).",
                                value=0.0 if seen.oldest_queued_at is None else max(0.0, now - seen.oldest_queued_at))
        yield CounterMetricFamily("sms_relay_incoming", "Messages received from the network.",
                                  value=counters.get("incoming", 0))
        buckets, total = send_time.cumulative(counters)
        yield HistogramMetricFamily(
            "sms_relay_send_seconds", "Seconds from a worker taking a message to the network accepting its last part.",
            buckets=[("+Inf" if bound == float("inf") else "%g" % bound, count) for bound, count in buckets],
            sum_value=total,
        )
        yield CounterMetricFamily("sms_relay_alertmanager_notifications",
                                  "Alertmanager and Grafana notifications received.",
                                  value=counters.get("alertmanager_received", 0))
        yield CounterMetricFamily("sms_relay_alertmanager_notifications_deduplicated",
                                  "Notifications dropped as repeats of one already stored.",
                                  value=counters.get("alertmanager_deduplicated", 0))
        if self.heartbeat or HEARTBEAT_SENT_AT in counters:
            yield GaugeMetricFamily("sms_relay_heartbeat_last_sent_timestamp_seconds",
                                    "When the network accepted the latest heartbeat message (0: none yet).",
                                    value=counters.get(HEARTBEAT_SENT_AT, 0))
        yield from escalation_metrics(counters)
        yield from modem_metrics(seen.modems, shared=bool(seen.hosts))
        yield from notice_metrics(self.store, counters)
        recoveries = CounterMetricFamily("sms_relay_modem_recoveries", "Steps taken to bring a modem back to "
                                         "sending: reopen, cycle-radio, reset, rest, unable, empty-memory.",
                                         labels=["modem", "step"])
        for modem, step, value in counted_steps(counters):
            recoveries.add_metric([modem, step], value)
        yield recoveries
        if seen.hosts:
            up = GaugeMetricFamily("sms_relay_host_up", "1 while the relay host's lease runs and its database session "
                                   "is open (as the shared database says; the same from every host).", labels=["host"])
            for name, alive in sorted(seen.hosts.items()):
                up.add_metric([name], 1 if alive else 0)
            yield up


def modem_metrics(modems: list[ModemInfo], shared: bool = False) -> Iterator[Metric]:
    """The modems' series; on a shared database each also names the host its modem is on (``host``),
    and every host exports every modem's (a modem whose host is gone reads absent)."""
    extra = ["host"] if shared else []
    signal = GaugeMetricFamily("sms_relay_modem_signal_dbm", "Signal from the modem's last AT+CSQ, in dBm.",
                               labels=["modem"] + extra)
    registered = GaugeMetricFamily("sms_relay_modem_registered",
                                   "1 while the modem is registered on a network (home or roaming), else 0.",
                                   labels=["modem", "registration"] + extra)
    state = GaugeMetricFamily("sms_relay_modem_state", "1 for the state the modem's worker is in.",
                              labels=["modem", "state"] + extra)
    errors = GaugeMetricFamily("sms_relay_modem_consecutive_errors", "The modem's failures in a row.",
                               labels=["modem"] + extra)
    used = GaugeMetricFamily("sms_relay_modem_memory_used",
                             "Entries in the memory the modem stores received messages in (AT+CPMS).",
                             labels=["modem"] + extra)
    total = GaugeMetricFamily("sms_relay_modem_memory_capacity",
                              "Entries the memory the modem stores received messages in holds (AT+CPMS).",
                              labels=["modem"] + extra)
    for modem in modems:
        host = [modem.host or ""] if shared else []
        dbm = signal_dbm(modem.signal)
        if dbm is not None:
            signal.add_metric([modem.id] + host, dbm)
        word = modem.registration or REGISTRATION_UNKNOWN
        registered.add_metric([modem.id, word] + host, 1 if word in REGISTERED else 0)
        for name in MODEM_STATES:
            state.add_metric([modem.id, name] + host, 1 if modem.state == name else 0)
        errors.add_metric([modem.id] + host, modem.failures)
        if modem.memory is not None:
            used.add_metric([modem.id] + host, modem.memory.used)
            total.add_metric([modem.id] + host, modem.memory.total)
    yield from (signal, registered, state, errors, used, total)


PARTS_SENT = "parts_sent:"   # the counters of an Alertmanager receiver's parts sent: "parts_sent:<receiver>"


def notice_metrics(store: Any, counters: dict[str, int]) -> Iterator[Metric]:
    """The budget's and the watchdog's series: parts sent and texts held per receiver, digests sent, and
    when the watchdog's alert came last (absent before it first came)."""
    sent = {name[len(PARTS_SENT):]: value for name, value in counters.items() if name.startswith(PARTS_SENT)}
    held = store.held_per_receiver()
    parts = CounterMetricFamily("sms_relay_parts_sent", "SMS parts the network accepted for an Alertmanager "
                                "receiver's texts (digests included).", labels=["receiver"])
    holding = GaugeMetricFamily("sms_relay_held_texts", "Texts held now (a number's budget spent, or its "
                                "receiver's quiet hours), waiting for their digest.", labels=["receiver"])
    for receiver in sorted(set(sent) | set(held)):
        parts.add_metric([receiver], sent.get(receiver, 0))
        holding.add_metric([receiver], held.get(receiver, 0))
    yield parts
    yield holding
    yield CounterMetricFamily("sms_relay_digests_sent", "Digests of held texts queued.",
                              value=counters.get("digests_sent", 0))
    watchdog = store.watchdog_state()
    if watchdog is not None and watchdog["last_seen"]:
        yield GaugeMetricFamily("sms_relay_watchdog_last_seen_timestamp_seconds",
                                "When the watchdog's always-firing alert came last.", value=watchdog["last_seen"])


def registry(store: Any, heartbeat: bool) -> CollectorRegistry:
    """A registry of the relay's own (not the client library's global one, whose process metrics would
    come along), holding only the store's metrics."""
    own = CollectorRegistry()
    own.register(StoreCollector(store, heartbeat))  # type: ignore[arg-type]
    return own


async def metrics(request: web.Request) -> web.Response:
    body = await asyncio.get_running_loop().run_in_executor(None, generate_latest, request.app["metrics"])
    return web.Response(body=body, headers={"Content-Type": CONTENT_TYPE_LATEST})
