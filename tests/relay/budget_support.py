"""Notifications for the budget tests and benchmark, and what the phones got: each number's parts by the
time the network accepted them (from the relay's own record of each part), and the texts the simulated
network delivered."""

import datetime
import threading
import time

from relay_processes import wait_for

NUMBERS = ["+4915112345678", "+4915187654321", "+4930123456"]


def notification(name, status="firing", severity="warning", instance="host1", receiver="oncall"):
    labels = {"alertname": name, "instance": instance, "severity": severity}
    return {
        "version": "4", "status": status, "receiver": receiver,
        "groupKey": '{}:{alertname="%s", instance="%s"}' % (name, instance),
        "groupLabels": {"alertname": name, "instance": instance}, "commonLabels": labels,
        "commonAnnotations": {}, "externalURL": "http://alertmanager:9093", "truncatedAlerts": 0,
        "alerts": [{"status": status, "labels": labels, "annotations": {"summary": "%s on %s" % (name, instance)},
                    "startsAt": "2027-01-05T03:00:00Z", "endsAt": "0001-01-01T00:00:00Z",
                    "fingerprint": "%016x" % (hash((name, instance)) & 0xFFFFFFFFFFFFFFFF)}],
    }


def post_until_stored(relay, body, timeout=20.0):
    """Posts as Alertmanager does: again until a 2xx answer (a relay being restarted gives none);
    the answer and the seconds the answering request took."""
    end = time.monotonic() + timeout
    while True:
        started = time.monotonic()
        status, answer = relay.call("POST", "/v1/alertmanager", body)
        took = time.monotonic() - started
        if status in (200, 201):
            return answer, took
        assert status is None, (status, answer)
        assert time.monotonic() < end, "the relay did not take a notification within %.0f s" % timeout
        time.sleep(0.2)


def post_paced(relay, bodies, seconds, during=None):
    """Posts ``bodies`` spread evenly over ``seconds`` from one thread each, as Alertmanager's groups
    flush; ``during(index)`` runs before each. The intake times of the answers."""
    times = []
    lock = threading.Lock()
    threads = []
    started = time.monotonic()
    for index, body in enumerate(bodies):
        delay = started + seconds * index / len(bodies) - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        if during is not None:
            during(index)

        def send(body=body):
            _, took = post_until_stored(relay, body)
            with lock:
                times.append(took)

        thread = threading.Thread(target=send)
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    return times


def settled(relay, timeout):
    """Waits until no message is queued, sending or held; every message."""
    return wait_for(lambda: (lambda ms: ms if ms and all(m["state"] not in ("queued", "sending", "held") for m in ms)
                             else None)(relay.messages()), timeout, "every text sent or folded", every=0.5)


def parts_by_number(messages):
    """Each number's accepted parts as the times the network took them, sorted."""
    found = {}
    for message in messages:
        for part in message["parts"]:
            if part.get("accepted_at") is not None:
                at = datetime.datetime.fromisoformat(part["accepted_at"].replace("Z", "+00:00")).timestamp()
                found.setdefault(message["to"], []).append(at)
    return {number: sorted(times) for number, times in found.items()}


def metric(relay, name, **labels):
    """A sample's value from the relay's /metrics (None when absent)."""
    import urllib.request

    from prometheus_client.parser import text_string_to_metric_families

    with urllib.request.urlopen(relay.url + "/metrics", timeout=5) as answer:
        text = answer.read().decode()
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            if sample.name == name and sample.labels == labels:
                return sample.value
    return None


def most_in_a_window(times, window):
    """The most parts any span of ``window`` seconds holds."""
    most, start = 0, 0
    for end in range(len(times)):
        while times[end] - times[start] >= window:
            start += 1
        most = max(most, end - start + 1)
    return most
