"""A digest's text: the groups firing named, the critical ones first, cut to max_parts by dropping
names, never the counts; a group whose RESOLVED came while held counted as resolved."""

import json

import pytest

from sms_relay_server.alerting.digests import digest_groups, digest_text
from sms_relay_server.sms_text import parts_needed


def row(name, status="firing", critical=False, instance="db1"):
    return {"receiver": "oncall", "group_key": name + instance, "status": status, "critical": int(critical),
            "group_labels": json.dumps({"alertname": name, "instance": instance}), "alert_names": json.dumps([name]),
            "alert_labels": "[]"}


def test_the_groups_critical_first_and_the_resolved_counted():
    rows = [row("HighLoad", instance="web1"), row("DiskFull", critical=True), row("NodeDown", instance="web2"),
            row("NodeDown", "resolved", instance="web2"), row("NodeDown", critical=True, instance="web9")]
    names, critical, resolved, news = digest_groups(rows)
    assert (names, critical, resolved, news) == (["DiskFull db1", "NodeDown web9", "HighLoad web1"], 2, 1, False)
    assert digest_text(names, critical, resolved, 1, True) == \
        "DIGEST 3 firing (2 critical): DiskFull db1, NodeDown web9, HighLoad web1; 1 resolved. ACK ALL silences them"


@pytest.mark.parametrize("count, max_parts, ack_all", [(40, 1, True), (200, 2, False), (500, 3, True), (3, 1, False)])
def test_a_cut_drops_names_and_keeps_the_counts(count, max_parts, ack_all):
    names = ["Alert%03d server%03d" % (n, n) for n in range(count)]
    text = digest_text(names, 5, 3, max_parts, ack_all)
    assert parts_needed(text) <= max_parts
    assert text.startswith("DIGEST %d firing (5 critical): Alert000 server000" % count)
    named = sum(1 for name in names if name in text)
    assert text.endswith(("+%d more; 3 resolved" % (count - named) if named < count else "; 3 resolved")
                         + (". ACK ALL silences them" if ack_all else ""))


def test_held_texts_that_all_resolved_make_a_digest_only_for_a_firing_that_was_texted():
    names, critical, resolved, news = digest_groups([row("A"), row("A", "resolved")])
    assert digest_text(names, critical, resolved, 2, True, news) is None       # never texted: nothing to say
    names, critical, resolved, news = digest_groups([row("A", "resolved"), row("B"), row("B", "resolved")])
    assert digest_text(names, critical, resolved, 2, True, news) == "DIGEST 0 firing; 2 resolved"
