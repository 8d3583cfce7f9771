"""The escalating chains' series of GET /metrics, read from the counters the store bumps as chains page,
call and are acknowledged (store/escalation_counts.py)."""

from __future__ import annotations

from typing import Dict, Iterator

from prometheus_client.core import CounterMetricFamily, HistogramMetricFamily, Metric

from ..store import escalation_counts


def escalation_metrics(counters: Dict[str, int]) -> Iterator[Metric]:
    steps = CounterMetricFamily("sms_relay_escalation_steps", "Steps escalating chains paged, by receiver and step.",
                                labels=["receiver", "step"])
    for receiver, step, count in escalation_counts.steps(counters):
        steps.add_metric([receiver, step], count)
    yield steps
    calls = CounterMetricFamily("sms_relay_calls", "Voice calls of escalating steps, by how they ended.",
                                labels=["outcome"])
    for outcome, count in escalation_counts.calls(counters):
        calls.add_metric([outcome], count)
    yield calls
    buckets, total = escalation_counts.ack_cumulative(counters)
    yield HistogramMetricFamily(
        "sms_relay_time_to_ack_seconds", "Seconds from an escalating chain's start to its ACK.",
        buckets=[("+Inf" if bound == float("inf") else "%g" % bound, count) for bound, count in buckets],
        sum_value=total)
