"""The relay killed with SIGKILL at every step of the send path, then started again on the same state
directory: no accepted message is lost, no part the network accepted is sent again, and a part that may
have reached the network leaves its message `unknown` until someone asks for it to be sent again."""

from __future__ import annotations

import collections
import time

import pytest

from relay_processes import QUICK_CONFIG, wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

CONFIG = QUICK_CONFIG
NUMBER = "+4915112345678"
LONG = "Two parts: " + "x" * 160  # GSM 7-bit beyond 160 septets


def parts_sent(sim):
    """(text sequence number) -> how often the network accepted that part."""
    return collections.Counter(part["sequence"] for part in sim.entries("part"))


def restart_and_read(relay, message_id, states, timeout=10):
    relay.start()
    return relay.wait_for_state(message_id, states, timeout)


def post_until_killed(relay, text, **fields):
    """Posts one message to a relay that kills itself at its crash point (perhaps while its 201 is on the
    way), starts it again, and gives the one message it has."""
    relay.call("POST", "/v1/messages", dict(fields, to=NUMBER, text=text))
    relay.wait_killed()
    relay.start()
    [message] = relay.messages()
    return message


@pytest.mark.parametrize(
    "point, text, after_restart, parts",
    [
        # Nothing had reached the modem: the message goes out once after the restart.
        ("taken", "hello", "sent", {1: 1}),
        # The part was marked as being submitted and then nothing was written: the relay cannot know that,
        # so it says unknown and leaves the choice to whoever reads it; the network has nothing.
        ("before-body", "hello", "unknown", {}),
        # +CMGS had come but was not yet stored: the network has it; unknown, never sent again unasked.
        ("after-cmgs", "hello", "unknown", {1: 1}),
        # The first part confirmed and stored: the restart sends the second part only.
        ("between-parts", LONG, "sent", {1: 1, 2: 1}),
        # The second part's +CMGS lost: the first is kept, the message is in doubt.
        ("after-cmgs:2", LONG, "unknown", {1: 1, 2: 1}),
    ],
)
def test_crash_point(sim_process, service, point, text, after_restart, parts):
    sim = sim_process("modem")
    relay = service([sim.link], CONFIG).start(crash_at=point)
    message = post_until_killed(relay, text)
    found = relay.wait_for_state(message["id"], after_restart)
    time.sleep(0.5)  # a wrong resend would have started by now
    assert parts_sent(sim) == parts
    assert relay.message(message["id"])["state"] == after_restart
    if after_restart == "sent":
        [delivered] = sim.entries("message")
        assert delivered["text"] == text
        assert "message-resumed id=%s" % message["id"] in relay.logged()
    else:
        assert "may have been sent" in found["last_error"]
        assert "message-unknown id=%s " % message["id"] in relay.logged()


def test_crash_after_accepting_before_answering(sim_process, service):
    """The client got no answer, but the message was stored: it is sent, once."""
    sim = sim_process("modem")
    relay = service([sim.link], CONFIG).start(crash_at="stored")
    status, _ = relay.call("POST", "/v1/messages", {"to": NUMBER, "text": "kept"})
    assert status is None
    relay.wait_killed()
    relay.start()
    [message] = relay.messages()
    found = relay.wait_for_state(message["id"], ("sent", "unknown"))
    if found["state"] == "unknown":
        # The idle worker's look at the queue came between the commit and the kill, and its part was at the
        # modem: the restart cannot know whether the network took it, and says so; it is never sent again.
        assert [part["state"] for part in found["parts"]] == ["unknown"]
        assert [m["text"] for m in sim.entries("message")] in ([], ["kept"])
        return
    assert [m["text"] for m in sim.entries("message")] == ["kept"]


def test_crash_with_the_body_at_the_modem(sim_process, service):
    """Killed while the network takes its time over +CMGS: the part arrives once, the message is
    unknown, and only an explicit resend sends it again."""
    sim = sim_process("modem", "slow-submit", delay=1.5)
    relay = service([sim.link], CONFIG).start()
    message = relay.submit(NUMBER, "in doubt")
    wait_for(lambda: sim.entries("body"), 10, "the body reaching the modem")
    relay.kill9()
    wait_for(lambda: sim.entries("part"), 5, "the network taking the part")
    found = restart_and_read(relay, message["id"], "unknown")
    assert found["parts"][0]["state"] == "unknown"
    time.sleep(2)
    assert len(sim.entries("part")) == 1
    status, _ = relay.call("POST", "/v1/messages/%s/resend" % message["id"])
    assert status == 200
    relay.wait_for_state(message["id"], "sent")
    assert len(sim.entries("part")) == 2  # sent again because it was asked for


def test_crash_before_body_then_resend(sim_process, service):
    sim = sim_process("modem")
    relay = service([sim.link], CONFIG).start(crash_at="before-body")
    message = post_until_killed(relay, "asked again")
    relay.wait_for_state(message["id"], "unknown")
    assert relay.call("POST", "/v1/messages/%s/resend" % message["id"])[0] == 200
    relay.wait_for_state(message["id"], "sent")
    assert [m["text"] for m in sim.entries("message")] == ["asked again"]


def test_crash_while_waiting_for_the_report(sim_process, service):
    """Killed after the part was stored as accepted: never sent again; the report that comes after the
    restart (through the modem's report memory) still settles it."""
    sim = sim_process("modem", report_delay=4, report_routes="stored")
    relay = service([sim.link], CONFIG).start(crash_at="waiting-report")
    message = post_until_killed(relay, "report me", report=True)
    assert len(sim.entries("part")) == 1
    relay.wait_for_state(message["id"], "delivered", timeout=10)
    assert len(sim.entries("part")) == 1


def test_a_report_stored_while_the_relay_was_down_still_settles_its_message(sim_process, service):
    """The report came while the relay was dead: the modem kept it and announced it to no one. The
    restart finds it in the modem's report memory."""
    sim = sim_process("modem", report_delay=1, report_routes="stored")
    relay = service([sim.link], CONFIG).start(crash_at="waiting-report")
    relay.call("POST", "/v1/messages", {"to": NUMBER, "text": "report me", "report": True})
    relay.wait_killed()
    [stored] = wait_for(lambda: sim.entries("report"), 10, "the report reaching the modem")
    assert stored["route"] == "stored"
    relay.start()
    [message] = relay.messages()
    relay.wait_for_state(message["id"], "delivered", timeout=10)
    assert len(sim.entries("part")) == 1


def test_kill_every_few_milliseconds_loses_and_doubles_nothing(sim_process, service):
    """Ten messages, the relay killed again and again while it sends them: each one ends sent or
    unknown, each reached the network at most once, and those sent exactly once."""
    sim = sim_process("modem", "slow-submit", delay=0.15)
    relay = service([sim.link], CONFIG).start()
    ids = [relay.submit(NUMBER, "storm %d" % n)["id"] for n in range(10)]
    for _ in range(4):
        time.sleep(0.4)
        relay.kill9()
        relay.start()
    wait_for(lambda: all(relay.message(i)["state"] in ("sent", "unknown") for i in ids), 20, "every message settled")
    received = collections.Counter(m["text"] for m in sim.entries("message"))
    for n, message_id in enumerate(ids):
        state = relay.message(message_id)["state"]
        assert received["storm %d" % n] == (1 if state == "sent" else received["storm %d" % n])
        assert received["storm %d" % n] <= 1


@pytest.mark.parametrize("routes, report_delay, comes", [
    ("routed,stored", 4, "after the restart"),
    ("stored", 4, "after the restart"),
    ("stored", 0.3, "while the relay is down"),
])
def test_a_report_settles_a_message_left_in_doubt_by_a_kill(sim_process, service, routes, report_delay, comes):
    """Killed with the body at the modem: the message is unknown after the restart, and its part's
    reference was never stored. The delivery report (the only one possible for that recipient on that
    modem, on a message the centre took after the part was written) settles it: delivered, sent once."""
    sim = sim_process("modem", "slow-submit", delay=0.5, report_delay=report_delay, report_routes=routes)
    relay = service([sim.link], CONFIG).start()
    message = relay.submit(NUMBER, "in doubt, then reported", report=True)
    wait_for(lambda: sim.entries("body"), 10, "the body reaching the modem")
    relay.kill9()
    if comes == "while the relay is down":
        [stored] = wait_for(lambda: sim.entries("report"), 10, "the report reaching the modem")
        assert stored["route"] == "stored"
    relay.start()
    settled = relay.wait_for_state(message["id"], "delivered", timeout=15)
    [part] = settled["parts"]
    assert part["state"] == "delivered" and part["report"]["outcome"] == "delivered"
    assert part["reference"] == sim.entries("part")[0]["reference"]
    assert "message-unknown id=%s " % message["id"] in relay.logged()
    assert len(sim.entries("part")) == 1
