"""The workers in the service's own process, around simulated modems: what each kind of failure does to
the message and to the modem, several modems on one queue, a modem found again by its IMEI under another
name, status reports on both routes, and a stop that lets the part in flight finish."""

from __future__ import annotations

import dataclasses
import sqlite3
import threading
import time

import pytest

from relay_processes import wait_for
from sms_relay_server import backoff
from sms_relay_server.sending import worker as worker_module
from sms_relay_server.models import NewMessage, RelaySettings
from sms_relay_server.sending.workers import Relay
from sms_relay_server.store import StoreFull, open_store

pytestmark = [pytest.mark.once, pytest.mark.slow]

NUMBER = "+4915112345678"
QUICK = RelaySettings(retry_first=0.2, retry_max=0.5, modem_rest_first=0.2, modem_rest_max=0.5,
                      submit_timeout=5.0, network_timeout=2.0)


class Events:
    """The log, kept: (level, event, fields)."""

    def __init__(self):
        self.lines = []
        self.lock = threading.Lock()

    def event(self, level, event, **fields):
        with self.lock:
            self.lines.append((level, event, fields))

    def named(self, event):
        return [fields for _, name, fields in list(self.lines) if name == event]


@pytest.fixture
def relay_on(tmp_path):
    """Starts a Relay on the given ports with a store of its own: ``relay_on([sim.port], settings)``."""
    made = []

    def start(ports, settings=QUICK, pin=None, **kwargs):
        store = open_store(str(tmp_path / "state"))
        relay = Relay(store, ports, settings, pin, Events(), **kwargs)
        relay.start()
        made.append(relay)
        return relay

    yield start
    for relay in made:
        relay.stop(5)
        relay.store.close()


def submit(relay, text="hello", to=NUMBER, report=False, expires_in=60.0):
    message, _ = relay.store.accept(NewMessage(to, text, report, time.time() + expires_in))
    relay.wake()
    return message.id


def settles(relay, message_id, states, timeout=10):
    states = (states,) if isinstance(states, str) else states
    return wait_for(lambda: (lambda m: m if m.state in states else None)(relay.store.get(message_id)),
                    timeout, "message %s reaching %s" % (message_id, "/".join(states)))


def test_a_refused_number_fails_at_once_and_the_next_message_goes_out(modem_sim, relay_on):
    sim = modem_sim(refuse="+4915199999999")
    relay = relay_on([sim.port])
    bad = submit(relay, "to nobody", to="+4915199999999")
    good = submit(relay, "to someone")
    failed = settles(relay, bad, "failed")
    assert "+CMS ERROR: 1" in failed.last_error and failed.attempts == 1
    settles(relay, good, "sent")
    assert [m["text"] for m in sim.messages] == ["to someone"]


def test_a_temporary_failure_is_retried_with_back_off_until_the_message_expires(modem_sim, relay_on):
    sim = modem_sim("cms-38")
    relay = relay_on([sim.port])
    message_id = submit(relay, expires_in=1.5)
    expired = settles(relay, message_id, "expired", timeout=5)
    assert expired.attempts >= 2 and "+CMS ERROR: 38" in expired.last_error
    assert [p.state for p in expired.parts] == ["pending"]
    [retry, *_] = relay.log.named("message-retry")
    assert retry["id"] == message_id


def test_a_failing_modem_rests_while_the_other_serves(modem_sim, relay_on):
    broken, working = modem_sim("cms-500", imei="111111111111111"), modem_sim(imei="222222222222222")
    relay = relay_on([broken.port])
    ids = [submit(relay, "m0")]
    wait_for(lambda: relay.log.named("modem-resting"), 5, "the broken modem resting")
    relay._start_worker(working.port)
    ids += [submit(relay, "m%d" % n) for n in range(1, 6)]
    for message_id in ids:
        settles(relay, message_id, "sent")
    assert sorted(m["text"] for m in working.messages) == ["m%d" % n for n in range(6)]
    assert broken.parts == []
    rests = [float(fields["seconds"]) for fields in relay.log.named("modem-resting")
             if fields["modem"] == "111111111111111"]
    assert rests == sorted(rests) and all("500" in f["error"] for f in relay.log.named("modem-resting"))


def test_a_modem_back_under_another_name_is_found_by_its_imei(modem_sim, relay_on, tmp_path):
    first_link, second_link = str(tmp_path / "ttyUSB0"), str(tmp_path / "ttyUSB3")
    before = modem_sim(link=first_link, imei="490154203237518")
    relay = relay_on([first_link], candidates=lambda: [second_link])
    settles(relay, submit(relay, "before"), "sent")
    before.stop()  # unplugged: the old name is gone
    after = modem_sim(link=second_link, imei="490154203237518")
    message_id = submit(relay, "after")
    settles(relay, message_id, "sent", timeout=10)
    assert [m["text"] for m in after.messages] == ["after"]
    [modem] = relay.store.modems()
    assert (modem.id, modem.port) == ("490154203237518", second_link)
    assert relay.store.get(message_id).parts[0].modem == "490154203237518"


@pytest.mark.parametrize("route", ["routed", "stored"])
@pytest.mark.parametrize("report, outcome", [("delivered", "delivered"), ("failed", "failed")])
def test_a_status_report_that_comes_later_settles_the_message(modem_sim, relay_on, route, report, outcome):
    sim = modem_sim(report=report, report_delay=0.3, report_routes=route)
    relay = relay_on([sim.port])
    message_id = submit(relay, "with a report", report=True)
    settled = settles(relay, message_id, outcome)
    assert settled.parts[0].report_outcome == outcome and settled.parts[0].reported_at is not None


@pytest.mark.parametrize(
    "vanish_at, state, part",
    [
        ("pdu", "unknown", "unknown"),  # the body was written, then the modem was gone: in doubt
        ("prompt", "queued", "pending"),  # gone before the body: not sent, retried later
    ],
)
def test_a_modem_vanishing_mid_send(modem_sim, relay_on, vanish_at, state, part):
    sim = modem_sim("vanish", vanish_at=vanish_at)
    relay = relay_on([sim.port])
    message_id = submit(relay)
    found = wait_for(lambda: (lambda m: m if m.state == state and m.last_error else None)(relay.store.get(message_id)),
                     10, "message reaching %s" % state)
    assert [p.state for p in found.parts] == [part]


def test_the_always_policy_sends_a_message_in_doubt_again(modem_sim, relay_on):
    vanishing, working = modem_sim("vanish", vanish_at="pdu", imei="111111111111111"), modem_sim(imei="222222222222222")
    relay = relay_on([vanishing.port], settings=dataclasses.replace(QUICK, resend_unknown="always"))
    message_id = submit(relay)
    wait_for(lambda: relay.log.named("message-unknown"), 5, "the message in doubt")
    relay.ports.append(working.port)
    relay._start_worker(working.port)
    settles(relay, message_id, "sent")
    assert [m["text"] for m in working.messages] == ["hello"]


def test_stop_lets_the_part_in_flight_finish(modem_sim, relay_on):
    sim = modem_sim("slow-submit", delay=1.0)
    relay = relay_on([sim.port])
    message_id = submit(relay)
    waiting = submit(relay, "next")
    wait_for(lambda: relay.store.get(message_id).parts and relay.store.get(message_id).parts[0].state == "submitting",
             5, "the part being submitted")
    started = time.monotonic()
    relay.stop(5)
    assert time.monotonic() - started < 3
    assert relay.store.get(message_id).state == "sent"
    assert relay.store.get(waiting).state == "queued"  # not started: it waits for the next run
    assert not any(worker.is_alive() for worker in relay.workers)


def test_stop_returns_within_its_bound_when_the_modem_does_not_answer(modem_sim, relay_on):
    sim = modem_sim("slow-submit", delay=4.0)
    relay = relay_on([sim.port])
    message_id = submit(relay)
    wait_for(lambda: relay.store.get(message_id).parts and relay.store.get(message_id).parts[0].state == "submitting",
             5, "the part being submitted")
    started = time.monotonic()
    relay.stop(0.5)
    assert time.monotonic() - started < 1.5
    assert relay.store.recover().unknown == (message_id,)  # what the next start would find


def test_without_named_ports_the_ports_that_answer_as_modems_are_used(modem_sim, relay_on, tmp_path):
    sim = modem_sim()
    relay = relay_on(None, candidates=lambda: [str(tmp_path / "nothing-here"), sim.port])
    settles(relay, submit(relay, "found"), "sent")
    assert [worker.port for worker in relay.workers] == [sim.port]


def test_the_pin_unlocks_the_sim_and_never_shows_in_the_log(modem_sim, relay_on):
    sim = modem_sim("pin", pin="2468")
    relay = relay_on([sim.port], pin="2468")
    settles(relay, submit(relay), "sent")
    assert "2468" not in repr(relay.log.lines)


def test_a_refused_pin_is_not_tried_again(modem_sim, relay_on):
    """Each try uses up one of the SIM's attempts: a second would bring it nearer to its PUK."""
    sim = modem_sim("pin", pin="2468")
    relay = relay_on([sim.port], pin="1357")
    wait_for(lambda: len(relay.log.named("modem-resting")) >= 3, 10, "three rests")
    assert sum(1 for command in sim.commands if command.startswith("AT+CPIN=")) == 1
    assert "1357" not in repr(relay.log.lines)
    assert "IncorrectPinError" in relay.log.named("modem-resting")[0]["error"]


def test_reports_are_taken_between_messages_while_the_modem_stays_busy(modem_sim, relay_on):
    sim = modem_sim("slow-submit", delay=0.3, report_delay=0.2)
    relay = relay_on([sim.port])
    reported = submit(relay, "with a report", report=True)
    busy = [submit(relay, "busy %d" % n) for n in range(8)]
    settles(relay, reported, "delivered", timeout=5)
    assert relay.store.get(busy[-1]).state == "queued"  # the queue was not yet through


@pytest.mark.parametrize(
    "code, permanent",
    [(1, True), (21, True), (28, True), (96, True), (304, True), (305, True),  # the message or its number
     (38, False), (41, False), (42, False), (47, False), (500, False),  # not now
     (310, False), (330, False), (331, False), (332, False), ("unknown", False)],  # the modem or its SIM
)
def test_which_refusals_are_final(code, permanent):
    from gsmmodem.exceptions import CmsError
    from sms_relay_server.sending.worker import permanent as is_permanent

    assert is_permanent(CmsError("AT+CMGS=20", code)) is permanent


def test_a_modem_without_network_rests_known_by_its_imei(modem_sim, relay_on):
    sim = modem_sim("searching-forever", imei="490154203237518")
    relay = relay_on([sim.port], settings=dataclasses.replace(QUICK, network_timeout=0.3))
    message_id = submit(relay)
    wait_for(lambda: relay.store.modems(), 5, "the modem's row")
    [modem] = relay.store.modems()
    assert (modem.id, modem.state) == ("490154203237518", "resting")
    assert "network coverage" in modem.last_error and modem.resting_until is not None
    assert relay.store.get(message_id).state == "queued"  # waiting for a modem that can send


def test_a_worker_that_dies_makes_the_relay_unhealthy(modem_sim, relay_on, monkeypatch):
    sim = modem_sim()
    relay = relay_on([sim.port])
    assert relay.healthy()

    def broken(*args, **kwargs):
        raise RuntimeError("disk I/O error")

    monkeypatch.setattr(relay.store, "claim_next", broken)
    relay.wake()
    wait_for(lambda: not relay.healthy(), 5, "the relay reporting itself unhealthy")
    [died] = relay.log.named("worker-died")
    assert "disk I/O error" in died["error"]
    assert [m.state for m in relay.store.modems()] == ["absent"]


def test_a_part_the_network_took_is_never_given_back_when_storing_its_answer_fails(modem_sim, relay_on):
    # The database refuses the +CMGS answer once: the part stays the network's (stored again as accepted,
    # or in doubt), never pending again, where the next worker or a restart would send it a second time.
    sim = modem_sim()
    relay = relay_on([sim.port])
    real = relay.store.part_accepted
    failures = []

    def part_accepted_failing_once(*args, **kwargs):
        if not failures:
            failures.append(args)
            raise sqlite3.OperationalError("disk I/O error")
        return real(*args, **kwargs)

    relay.store.part_accepted = part_accepted_failing_once
    message_id = submit(relay)
    message = settles(relay, message_id, ("sent", "unknown"))
    assert [part.state for part in message.parts] in (["accepted"], ["unknown"])
    sim.wait_for_messages(1)
    time.sleep(0.5)
    assert len(sim.messages) == 1


@pytest.mark.parametrize("call, failures, error", [
    # Nothing of the part was written when its mark failed: the message is given back and sent later.
    ("part_submitting", 3, sqlite3.OperationalError("database is locked")),
    # The network took the part; its +CMGS could not be stored for a while: it is stored once the store
    # answers (never pending again, never sent twice).
    ("part_accepted", 3, StoreFull("the disk of the database is full")),
    ("part_accepted", 3, sqlite3.OperationalError("disk I/O error")),
    # Taking the next message failed: nothing is owed, the worker tries again.
    ("claim_next", 3, StoreFull("the disk of the database is full")),
], ids=["submitting-locked", "accepted-full", "accepted-io-error", "claim-full"])
def test_a_store_that_fails_for_a_while_rests_the_worker_and_nothing_is_sent_twice(modem_sim, relay_on, call, failures, error):
    sim = modem_sim()
    relay = relay_on([sim.port])
    real = getattr(relay.store, call)
    calls = []

    def failing_for_a_while(*args, **kwargs):
        calls.append(args)
        if len(calls) <= failures:
            raise error
        return real(*args, **kwargs)

    setattr(relay.store, call, failing_for_a_while)
    message_id = submit(relay, "through the hiccup")
    message = settles(relay, message_id, "sent", timeout=15)
    assert [part.state for part in message.parts] == ["accepted"]
    sim.wait_for_messages(1)
    time.sleep(0.3)
    assert [m["text"] for m in sim.messages] == ["through the hiccup"]
    [said] = relay.log.named("store-unavailable")  # once for the whole outage
    [recovered] = wait_for(lambda: relay.log.named("store-recovered"), 5, "the worker saying the store answers again")
    rests = int(recovered["failures"])
    assert rests >= failures - (1 if call == "part_accepted" else 0)
    # Its rests grew while the store kept failing: their sum is that of the back-off's doubling waits.
    grown = sum(backoff.delay(n, worker_module.STORE_REST_FIRST, worker_module.STORE_REST_MAX) for n in range(1, rests + 1))
    assert float(recovered["rested"]) >= grown - 0.01 and float(said["seconds"]) == worker_module.STORE_REST_FIRST
    assert not relay.log.named("worker-died")
    assert relay.healthy() and all(worker.can_send for worker in relay.workers)
    assert [m.state for m in relay.store.modems()] == ["ready"]


def test_an_outcome_owed_to_the_store_is_written_once_it_answers(modem_sim, relay_on):
    # A refusal whose "failed" the store cannot take now is owed, and written later: long after the
    # handler that caught the refusal has ended.
    refused = "+4915199999999"
    sim = modem_sim(refuse=refused)
    relay = relay_on([sim.port])
    real, calls = relay.store.fail, []

    def failing_for_a_while(*args, **kwargs):
        calls.append(args)
        if len(calls) <= 2:
            raise sqlite3.OperationalError("database is locked")
        return real(*args, **kwargs)

    relay.store.fail = failing_for_a_while
    bad = submit(relay, "to nobody", to=refused)
    failed = settles(relay, bad, "failed", timeout=15)
    assert "+CMS ERROR: 1" in failed.last_error and len(calls) == 3
    assert relay.log.named("store-write-owed") and not relay.log.named("worker-died")
    good = submit(relay, "after the hiccup")
    settles(relay, good, "sent")


def test_without_a_modem_the_service_cannot_send_yet_is_not_hung(relay_on, tmp_path):
    # What /healthz says (cannot_send) and what systemd's watchdog asks (healthy) differ: restarting a
    # service whose modem is missing would not bring the modem back.
    found_none = relay_on(None, candidates=lambda: [])
    wait_for(lambda: found_none.cannot_send() == "No modem was found that can send.", 5, "discovery finding none")
    assert found_none.healthy()
    absent = relay_on([str(tmp_path / "ttyUSB9")])
    reason = wait_for(absent.cannot_send, 5, "the absent modem noticed")
    assert reason.startswith("No modem can send (%s: " % (tmp_path / "ttyUSB9")) and reason.endswith(").")
    assert absent.healthy()


def test_an_owed_write_that_meets_a_settled_message_is_owed_no_more(modem_sim, relay_on):
    # The +CMGS came while the store failed, and meanwhile the message moved on without this worker (as
    # when another host took it over and the operator resent it): the owed write is refused. What stands
    # is the resend, the refusal is said once, and the worker goes on with the queue.
    sim = modem_sim()
    relay = relay_on([sim.port])
    real, calls = relay.store.part_accepted, []

    def failing_once_while_the_message_moves_on(message_id, *args, **kwargs):
        calls.append(message_id)
        if len(calls) == 1:
            relay.store.part_in_doubt(message_id, 0, "its host's lease lapsed")
            relay.store.resend(message_id)
        if len(calls) <= 2:  # so the write is owed, and refused when the store answers again
            raise sqlite3.OperationalError("database is locked")
        return real(message_id, *args, **kwargs)

    relay.store.part_accepted = failing_once_while_the_message_moves_on
    moved = submit(relay, "moved on")
    wait_for(lambda: relay.log.named("message-taken-over"), 10, "the refusal said")
    after = submit(relay, "after it")
    settles(relay, after, "sent")
    settles(relay, moved, "sent")
    time.sleep(0.5)
    assert [fields["id"] for fields in relay.log.named("message-taken-over")] == [moved]
    assert len(relay.log.named("store-unavailable")) == 1 and not relay.log.named("worker-died")
    assert sorted(m["text"] for m in sim.messages) == ["after it", "moved on", "moved on"]  # resent on purpose


@pytest.mark.parametrize("named", [None, "pattern"])
def test_a_modem_plugged_in_while_the_relay_runs_is_found_and_served(modem_sim, relay_on, tmp_path, named):
    """Without named ports (every candidate port), or with a pattern that matched nothing at start."""
    import glob

    link = str(tmp_path / "ttyACM7")
    ports = [str(tmp_path / "ttyACM*")] if named else None
    relay = relay_on(ports, candidates=lambda: glob.glob(str(tmp_path / "tty*")))
    message_id = submit(relay, "plugged in")
    assert relay.cannot_send() is not None and relay.store.get(message_id).state == "queued"
    sim = modem_sim(link=link, imei="490154203237518")
    settles(relay, message_id, "sent", timeout=5)
    assert [m["text"] for m in sim.messages] == ["plugged in"]
    assert [worker.port for worker in relay.workers] == [link]
    assert relay.log.named("modem-appeared")[0]["port"] == link


def test_a_port_that_comes_back_is_tried_before_its_rest_ends(modem_sim, relay_on, tmp_path):
    link = str(tmp_path / "ttyUSB0")
    before = modem_sim(link=link, imei="490154203237518")
    long_rest = dataclasses.replace(QUICK, modem_rest_first=60.0, modem_rest_max=60.0)
    relay = relay_on([link], settings=long_rest, candidates=lambda: [])
    settles(relay, submit(relay, "before"), "sent")
    before.stop()
    wait_for(lambda: relay.log.named("modem-resting"), 5, "the modem resting after its port went")
    modem_sim(link=link, imei="490154203237518")
    settles(relay, submit(relay, "after"), "sent", timeout=5)  # not after the 60 s rest
