"""Reading the relay's /metrics as Prometheus would: the text checked by the real promtool, then parsed
with the client library's parser into {(name, labels): value}."""

from __future__ import annotations

import subprocess
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

PROMTOOL = "/usr/bin/promtool"


def fetch(url, path, token=None, method="GET", body=None):
    """(status, headers, body bytes) of one request, with a bearer token when given."""
    request = urllib.request.Request(url + path, data=body, method=method)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    if body is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as refusal:
        with refusal:
            return refusal.code, refusal.headers, refusal.read()


def promtool_check(text):
    """promtool check metrics on the text (its standard input); fails the test on any complaint."""
    done = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0 and not done.stdout.strip() and not done.stderr.strip(), (done.stdout, done.stderr, text)


def scrape(url, token=None):
    """The samples of GET /metrics, checked by promtool: {(sample name, sorted labels): value}."""
    status, headers, body = fetch(url, "/metrics", token)
    assert status == 200, (status, body)
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4"), headers["Content-Type"]
    text = body.decode()
    promtool_check(text)
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def named(samples, name):
    """{labels: value} of every sample called ``name``."""
    return {labels: v for (sample, labels), v in samples.items() if sample == name}
