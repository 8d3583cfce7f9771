"""A number's budget against a storm, with the real relay and a simulated modem: no number gets more
parts in any window than its budget, every critical group reaches every number (in its own text or a
digest), nothing is sent twice, a digest stored before a kill -9 is sent once after the restart, and a
group that resolved while held is counted, never texted."""

import collections

import pytest

from budget_support import NUMBERS, metric, most_in_a_window, notification, parts_by_number, post_paced, post_until_stored, \
    settled
pytestmark = [pytest.mark.once, pytest.mark.slow]

WINDOW = 10
CONFIG = """
[alertmanager]
max_parts = 2
[alertmanager.receivers]
oncall = ["%s", "%s", "%s"]
[budget]
parts = 3
window_seconds = %d
""" % (*NUMBERS, WINDOW)


def storm(count, every_critical):
    """``count`` distinct groups, one in ``every_critical`` of them critical (named CritNN)."""
    return [notification("Crit%02d" % n if n % every_critical == 0 else "Load%03d" % n,
                         severity="critical" if n % every_critical == 0 else "warning", instance="web%d" % (n % 7))
            for n in range(count)]


def test_a_storm_keeps_every_number_within_its_budget_and_names_every_critical_group(sim_process, service):
    sim = sim_process("modem")
    relay = service([sim.link], CONFIG)
    relay.start(crash_at="digest-stored:1")      # killed just after the first digest is stored
    bodies = storm(200, 20)

    restarts = []

    def restart_when_killed(index):
        if relay.process.poll() is not None:
            relay.wait_killed()
            restarts.append(index)
            relay.start()

    post_paced(relay, bodies, 15.0, during=restart_when_killed)
    if not restarts:        # the second digest came after the storm
        relay.wait_killed(3 * WINDOW)
        relay.start()
    messages = settled(relay, 4 * WINDOW)

    digests = sorted((m for m in messages if m["text"].startswith("DIGEST")), key=lambda m: int(m["id"]))
    # The digest stored at the kill is sent once after the restart; a text the modem had in hand at the
    # kill may have been sent (unknown), never twice.
    assert digests[0]["state"] == "sent", digests[0]
    assert {m["state"] for m in messages} <= {"sent", "cancelled", "unknown"}
    assert all(m["last_error"].startswith("in digest ") for m in messages if m["state"] == "cancelled")
    for number, times in parts_by_number(messages).items():
        assert most_in_a_window(times, WINDOW) <= 3, (number, times)
    received = collections.Counter((m["number"], m["text"]) for m in sim.entries("message"))
    sent = collections.Counter((m["to"], m["text"]) for m in messages if m["state"] == "sent")
    assert max(received.values()) == 1 and set(sent) <= set(received)     # each text once
    assert set(received) - set(sent) <= {(m["to"], m["text"]) for m in messages if m["state"] == "unknown"}
    critical = {body["groupLabels"]["alertname"] for body in bodies if body["commonLabels"]["severity"] == "critical"}
    for number in NUMBERS:
        got = " ".join(text for (to, text) in received if to[-8:] == number[-8:])
        assert {name for name in critical if name not in got} == set(), number
        assert "DIGEST" in got


def test_a_group_resolved_while_held_is_counted_in_the_digest_and_never_texted(sim_process, service):
    sim = sim_process("modem")
    relay = service([sim.link], CONFIG.replace("parts = 3", "parts = 1").replace(
        'oncall = ["%s", "%s", "%s"]' % tuple(NUMBERS), 'oncall = ["%s"]' % NUMBERS[0]))
    relay.start()
    first, _ = post_until_stored(relay, notification("DiskFull", instance="db1"))
    held, _ = post_until_stored(relay, notification("NodeDown", instance="web2"))
    resolved, _ = post_until_stored(relay, notification("NodeDown", "resolved", instance="web2"))
    other, _ = post_until_stored(relay, notification("HighLoad", severity="critical", instance="web3"))
    status, page = relay.call("GET", "/v1/messages?state=held")
    assert status == 200
    assert [m["id"] for m in page["messages"]] == [n["messages"][0]["id"] for n in (held, resolved, other)]
    assert metric(relay, "sms_relay_held_texts", receiver="oncall") == 3
    relay.wait_for_state(first["messages"][0]["id"], "sent")
    messages = settled(relay, 3 * WINDOW)
    texts = [m["text"] for m in messages if m["state"] == "sent"]
    assert texts == ["FIRING #1 DiskFull: DiskFull on db1",
                     "DIGEST 1 firing (1 critical): HighLoad web3; 1 resolved"]
    assert [relay.message(n["messages"][0]["id"])["state"] for n in (held, resolved, other)] == ["cancelled"] * 3
    assert metric(relay, "sms_relay_held_texts", receiver="oncall") == 0
    assert metric(relay, "sms_relay_parts_sent_total", receiver="oncall") == 2      # the FIRING and the digest
    assert metric(relay, "sms_relay_digests_sent_total") == 1
    assert metric(relay, "sms_relay_messages", state="held") == 0
