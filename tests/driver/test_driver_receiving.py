"""Receiving through the simulated modem: both routes, messages stored before the
connection, every encoding and sender form, long messages in any order, a part that
never comes, a repeat after a late acknowledgement, a full memory, and the AT+CNMI
setting chosen for reports and messages together."""

import time

import pytest

NUMBER = "+4915112345678"
SCTS = "2026-12-31T21:00:00+01:00"
ROUTES = pytest.mark.parametrize("route", ["stored", "routed"])


@pytest.fixture
def receiving(connected_modem):
    """``receiving(route, modem options..., sim=dict(...))``: a simulated modem announcing
    messages by ``route`` (routed ones under AT+CSMS=1), and a connected GsmModem."""

    def start(route="stored", sim=None, **modem_options):
        options = dict(incoming_routes=route, **(sim or {}))
        return connected_modem("ok", modem_options=modem_options, **options)

    return start


def poll_until(modem, count, timeout=3.0, confirm=False):
    """Polls until ``count`` messages came (or the time is up); all that came. With
    ``confirm`` each is confirmed as it comes, as a program that keeps them does: a modem
    routing messages sends the next only once the last is acknowledged."""
    received = []
    deadline = time.monotonic() + timeout
    while len(received) < count and time.monotonic() < deadline:
        batch = modem.pollIncoming(min(0.5, max(0.0, deadline - time.monotonic())))
        for sms in batch if confirm else ():
            modem.confirmIncoming(sms)
        received += batch
    return received


@ROUTES
def test_a_message_is_let_go_only_once_confirmed(receiving, route):
    sim, modem = receiving(route)
    assert modem.pollIncoming(0) == []  # turns the indications on
    sim.deliver(**{"from": NUMBER, "text": "ACK", "scts": SCTS})
    [sms] = poll_until(modem, 1)
    assert (sms.number, sms.text, sms.parts, sms.total, sms.complete) == (NUMBER, "ACK", 1, 1, True)
    assert sms.time.isoformat() == SCTS and len(sms.keys) == 1
    let_go = "AT+CMGD=" if route == "stored" else "AT+CNMA"
    assert not any(command.startswith(let_go) for command in sim.commands)  # not before it is kept
    assert sim.incoming[0]["route"] == route
    modem.confirmIncoming(sms)
    assert sum(command.startswith(let_go) for command in sim.commands) == 1
    modem.confirmIncoming(sms)  # twice: nothing more
    assert sum(command.startswith(let_go) for command in sim.commands) == 1
    if route == "stored":
        assert sms.indexes == [("SM", 1)] and sim._modem.storage["SM"] == {}
    else:
        assert sms.indexes == [] and "AT+CSMS=1" in sim.commands
    assert modem.pollIncoming(0.1) == []


@pytest.mark.parametrize("owns_sim", [True, False])
def test_messages_stored_before_the_connection(modem_sim, owns_sim):
    from gsmmodem.modem import GsmModem

    sim = modem_sim()
    sim.deliver(**{"from": NUMBER, "text": "while away"})
    sim.deliver(**{"from": NUMBER, "text": "long while away " * 12, "order": [2, 1]})
    sim.deliver(**{"from": NUMBER, "text": "read by a person"})
    sim.wait_for_incoming(4)
    sim._modem.storage["SM"][4][0] = 1  # REC READ: a person read it on a phone
    noted = []
    modem = GsmModem(sim.port, owns_sim=owns_sim, note_entries=noted.extend)
    modem.connect()
    try:
        expected = ["while away", "long while away " * 12] + (["read by a person"] if owns_sim else [])
        received = poll_until(modem, len(expected), timeout=0.5)
        assert sorted(sms.text for sms in received) == sorted(expected)
        # Listed by status: the unread ones (0), or every entry (4) when the SIM is the program's.
        assert ("AT+CMGL=4" if owns_sim else "AT+CMGL=0") in sim.commands
        assert sorted(noted) == [("SM", index) for index in range(1, len(expected) + 2)][:len(noted)]
        for sms in received:
            modem.confirmIncoming(sms)
        # What a person read stays, unless the SIM is the program's.
        assert list(sim._modem.storage["SM"]) == ([] if owns_sim else [4])
    finally:
        modem.close()


@ROUTES
@pytest.mark.parametrize(
    "sender, toa, text, encoding, kind",
    [
        (NUMBER, None, "Grüße {€} [ok] ~^|\\", "gsm7", "international"),
        ("01711234567", 0xA1, "日本語 😀 emoji", "ucs2", "national"),
        ("1711234567", 0xA1, "the trunk prefix left out", "gsm7", "national"),
        ("Alerts", None, "".join(chr(n) for n in range(32, 256)), "8bit", "alphanumeric"),
    ],
    ids=["gsm7-international", "ucs2-national", "national-without-0", "8bit-alphanumeric"],
)
def test_encodings_and_senders(receiving, route, sender, toa, text, encoding, kind):
    sim, modem = receiving(route)
    modem.pollIncoming(0)
    sim.deliver(**{"from": sender, "toa": toa, "text": text, "encoding": encoding})
    [sms] = poll_until(modem, 1)
    assert (sms.number, sms.text, sms.encoding, sms.total) == (sender, text, encoding, 1 if len(text) < 100 else 2)
    assert sms.numberType == kind
    modem.confirmIncoming(sms)


@ROUTES
def test_long_messages_out_of_order_and_interleaved(receiving, route):
    sim, modem = receiving(route)
    modem.pollIncoming(0)
    first = {"from": NUMBER, "text": "first " * 60, "scts": SCTS, "reference": 7}  # 3 parts
    second = {"from": NUMBER, "text": "zweite 😀 " * 18, "scts": SCTS, "reference": 0x107, "reference_bits": 16}
    for delivery, sequence in [(first, 3), (second, 3), (first, 1), (second, 1), (second, 2), (first, 2)]:
        sim.deliver(**dict(delivery, order=[sequence]))
    received = poll_until(modem, 2, confirm=True)
    assert sorted((sms.text, sms.parts, sms.complete) for sms in received) == sorted(
        [(first["text"], 3, True), (second["text"], 3, True)]
    )
    [long_one] = [sms for sms in received if sms.text == first["text"]]
    assert long_one.concatReference == 7 and len(set(long_one.keys)) == 3
    if route == "stored":
        assert sim._modem.storage["SM"] == {}


@ROUTES
def test_a_part_whose_siblings_never_come_is_handed_over_alone(receiving, route):
    sim, modem = receiving(route, part_timeout=0.4)
    modem.pollIncoming(0)
    sim.deliver(**{"from": NUMBER, "text": "abc" * 120, "order": [3, 1]})  # part 2 of 3 never comes
    assert modem.pollIncoming(0.2) == []  # still waiting for it
    [sms] = poll_until(modem, 1)
    assert not sms.complete and (sms.parts, sms.total) == (2, 3)
    assert sms.text.startswith("[parts 1, 3 of 3 only] abcabc")
    if route == "routed":  # held parts are acknowledged as they come: the modem sends the next only then
        assert sim.commands.count("AT+CNMA") == 2
    modem.confirmIncoming(sms)


def test_a_repeat_after_a_late_acknowledgement_is_kept_once(receiving):
    sim, modem = receiving("routed", sim=dict(ack_timeout=0.2, redeliver_after=0.1))
    modem.pollIncoming(0)
    sim.deliver(**{"from": NUMBER, "text": "ACK 12", "scts": SCTS})
    [sms] = poll_until(modem, 1)
    deadline = time.monotonic() + 3
    while not any(part["route"] == "unacknowledged" for part in sim.incoming) and time.monotonic() < deadline:
        time.sleep(0.02)  # the caller took too long: the network gave up on this delivery
    modem.confirmIncoming(sms)  # refused (too late): the driver sets AT+CNMI again
    assert sim.commands.count("AT+CNMI=2,2,0,0,0") == 2
    assert [part["route"] for part in sim.wait_for_incoming(3)] == ["routed", "unacknowledged", "routed"]
    assert modem.pollIncoming(0.3) == []  # the repeat is acknowledged, not handed over again
    assert sim.commands.count("AT+CNMA") == 2


@ROUTES
def test_a_short_message_type_0_is_let_go_unseen(receiving, route):
    sim, modem = receiving(route)
    modem.pollIncoming(0)
    sim.deliver(**{"from": NUMBER, "text": "", "pid": 0x40})
    sim.deliver(**{"from": NUMBER, "text": "real"})
    [sms] = poll_until(modem, 1)
    assert sms.text == "real"
    assert (sim.commands.count("AT+CMGD=1") if route == "stored" else sim.commands.count("AT+CNMA")) == 1


def test_identical_texts_stored_twice_are_two_messages(receiving):
    # The same sender, text and centre time stamp (one second): two entries of the memory are two
    # messages the network delivered, not a repeat; each is handed over and deleted.
    sim, modem = receiving("stored")
    dropped = []
    modem.pollIncoming(0)
    modem._receiver.on_drop = lambda key, reason: dropped.append(reason)
    for _ in range(2):
        sim.deliver(**{"from": NUMBER, "text": "twice", "scts": SCTS})
    received = poll_until(modem, 2)
    assert [sms.text for sms in received] == ["twice", "twice"]
    assert sorted(index for sms in received for index in sms.indexes) == [("SM", 1), ("SM", 2)]
    assert received[0].keys == received[1].keys and not dropped
    for sms in received:
        modem.confirmIncoming(sms)
    assert sim._modem.storage["SM"] == {}


def test_a_repeated_part_of_a_long_message_stored_twice_is_handed_over_once(receiving):
    sim, modem = receiving("stored")
    dropped = []
    modem.pollIncoming(0)
    modem._receiver.on_drop = lambda key, reason: dropped.append(reason)
    for _ in range(2):
        sim.deliver(**{"from": NUMBER, "text": "y" * 200, "scts": SCTS, "reference": 3, "order": [1]})
    sim.deliver(**{"from": NUMBER, "text": "y" * 200, "scts": SCTS, "reference": 3, "order": [2]})
    [sms] = poll_until(modem, 3, timeout=0.5)
    assert sorted(sms.indexes) == [("SM", 1), ("SM", 2), ("SM", 3)]
    assert dropped == ["the same part key as a part held for its siblings"]
    modem.confirmIncoming(sms)
    assert sim._modem.storage["SM"] == {}


def test_a_full_memory_takes_more_once_something_is_deleted(modem_sim):
    from gsmmodem.modem import GsmModem

    sim = modem_sim(memory_size=2)
    for number in range(3):
        sim.deliver(**{"from": NUMBER, "text": "message %d" % number})
    assert [part["route"] for part in sim.wait_for_incoming(3)] == ["stored", "stored", "held: memory full"]
    modem = GsmModem(sim.port, owns_sim=True)
    modem.connect()
    try:
        received = poll_until(modem, 2)
        assert sorted(sms.text for sms in received) == ["message 0", "message 1"]
        modem.confirmIncoming(received[0])  # room for the one the network held
        [last] = poll_until(modem, 1)
        assert last.text == "message 2"
    finally:
        modem.close()


def test_messages_and_reports_interleave_with_sending(receiving):
    sim, modem = receiving("stored", sim=dict(report_delay=0.05))
    modem.pollIncoming(0)
    sim.deliver(**{"from": NUMBER, "text": "before"})
    sent = modem.sendSms(NUMBER, "out " * 50, waitForDeliveryReport=True, deliveryTimeout=5)
    sim.deliver(**{"from": NUMBER, "text": "after"})
    assert sent.status == sent.DELIVERED
    assert sorted(sms.text for sms in poll_until(modem, 2)) == ["after", "before"]
    # Both kinds announced by one setting, stored first.
    assert [c for c in sim.commands if c.startswith("AT+CNMI=")] == ["AT+CNMI=2,1,0,0,0", "AT+CNMI=2,1,0,2,0"]


@ROUTES
def test_one_poll_serves_reports_and_messages(receiving, route):
    sim, modem = receiving(route, sim=dict(report_delay=0.1, report_routes=route))
    assert modem.pollAll(0) == ([], [])
    sent = modem.sendSms(NUMBER, "out", requestReport=True)
    started = time.monotonic()
    reports, messages = modem.pollAll(3)
    assert time.monotonic() - started < 1.5  # the report ends the wait; no message needed
    assert [report.reference for report in reports] == [sent.reference] and messages == []
    sim.deliver(**{"from": NUMBER, "text": "in"})
    reports, messages = modem.pollAll(3)
    assert reports == [] and [sms.text for sms in messages] == ["in"]
    modem.confirmIncoming(messages[0])


@pytest.mark.parametrize(
    "report_routes, incoming_routes, chosen",
    [
        ("routed,stored", "routed,stored", "AT+CNMI=2,1,0,2,0"),
        ("routed", "routed,stored", "AT+CNMI=2,1,0,1,0"),
        ("stored", "routed", "AT+CNMI=2,2,0,2,0"),
        ("routed", "routed", "AT+CNMI=2,2,0,1,0"),
    ],
)
def test_the_first_setting_the_modem_accepts_serves_both(receiving, report_routes, incoming_routes, chosen):
    sim, modem = receiving(incoming_routes, sim=dict(report_routes=report_routes))
    modem.pollStatusReports(0)
    modem.pollIncoming(0)
    assert [c for c in sim.commands if c.startswith("AT+CNMI=")][-1] == chosen


def test_poll_refuses_a_bad_timeout_and_confirm_a_stranger(receiving):
    sim, modem = receiving()
    with pytest.raises(ValueError):
        modem.pollIncoming(-1)
    with pytest.raises(TypeError):
        modem.confirmIncoming("ACK")


def test_a_routed_part_held_for_its_sibling_is_the_callers_to_keep_before_its_acknowledgement(modem_sim):
    from gsmmodem.modem import GsmModem

    sim = modem_sim(incoming_routes="routed", csms=1)
    kept = []

    def keep_part(key, pdu):
        assert not any(command.startswith("AT+CNMA") for command in sim.commands[seen:])  # before the ack
        kept.append((key, pdu))

    text = "a long reply that a restart must not cut in two " * 4
    first = GsmModem(sim.port, keep_part=keep_part)
    first.connect()
    seen = len(sim.commands)
    assert first.pollIncoming(0) == []
    sim.deliver(**{"from": NUMBER, "text": text, "reference": 77, "order": [1]})
    assert poll_until(first, 1, timeout=1.0) == []          # held for its sibling, acknowledged
    assert len(kept) == 1 and any(command.startswith("AT+CNMA") for command in sim.commands[seen:])
    first.close()                                           # the program stops; the part is only in `kept`

    second = GsmModem(sim.port, keep_part=keep_part)
    second.connect()
    try:
        second.restoreIncomingParts([pdu for _, pdu in kept])
        seen = len(sim.commands)
        sim.deliver(**{"from": NUMBER, "text": text, "reference": 77, "order": [2]})
        [sms] = poll_until(second, 1)
        assert (sms.text, sms.parts, sms.total, sms.complete) == (text, 2, 2, True)
        assert sms.keys[0] == kept[0][0] and len(kept) == 1  # the last part waits for confirmIncoming
        second.confirmIncoming(sms)
    finally:
        second.close()
