"""Every scenario once, from one table, driven by a plain pyserial client.

A row is (scenario, keyword arguments, steps). Steps:

* ("at", line, expected): the answer lines (echo dropped) equal ``expected``,
  or ``expected(lines)`` is true when it is a function;
* ("send", text, expected): the text as a PDU through AT+CMGS, answer as above;
* ("quiet", data, seconds): after writing ``data`` nothing at all comes back;
* ("raw", data, expected_bytes): writing ``data`` gives exactly these bytes;
* ("slow", text, seconds): the send takes at least ``seconds`` and succeeds;
* ("eio", data): writing ``data`` and reading ends in EIO: the modem vanished;
* ("messages", n): the record holds ``n`` delivered messages;
* ("pause", seconds): wait.
"""

import errno
import os
import time

import pytest

from modemsim.encoder import encode_submit

serial = pytest.importorskip(
    "serial", reason="pyserial (Debian package python3-serial) is not installed"
)

NUMBER = "+15551234567"
OK_SENT = ["+CMGS: 0", "OK"]
HELLO = encode_submit(NUMBER, "hello")[0]
HELLO_TYPED = b"AT+CMGS=%d\r%s\x1a" % (HELLO.length, HELLO.hex.encode())
SENT_BYTES = len(b"\r\n+CMGS: 0\r\n\r\nOK\r\n")
URCS = ["RING", '+CMTI: "SM",3', "^RSSI:17", "+CREG: 1"]


def noisy(*wanted):
    """The answer ends with ``wanted`` after lines of bytes that are not UTF-8."""

    def check(lines):
        junk = [l for l in lines if l not in wanted]
        return lines[-len(wanted):] == list(wanted) and any(
            not _utf8(l) for l in junk
        )

    return check


def _utf8(line):
    try:
        line.encode("latin-1").decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def with_urcs(*wanted, every=False):
    """The answer is ``wanted`` with unsolicited codes among it (all kinds if every)."""

    def check(lines):
        urcs = {l for l in lines if l in URCS}
        return (
            [l for l in lines if l not in URCS] == list(wanted)
            and bool(urcs)
            and (urcs == set(URCS) if every else True)
        )

    return check


STARTED = b"".join(b"\r\n%s\r\n" % line for line in (b"RDY", b"+CFUN: 1", b"+CPIN: READY", b"SMS Ready", b"Call Ready"))


def flooded_then(wanted):
    """The answer is ``wanted`` after a flood of some hundred lines."""

    def check(lines):
        return lines[-len(wanted):] == wanted and len(lines) > 300

    return check


def flooded_urcs(*wanted):
    """The answer is ``wanted`` with urc-flood's lines among it, one before the final code."""
    from modemsim.faults import FLOOD_LINES

    def check(lines):
        kept = [l for l in lines if l not in FLOOD_LINES]
        return kept == list(wanted) and lines[-2] in FLOOD_LINES

    return check


CME = lambda n: ["+CME ERROR: %d" % n]  # noqa: E731

TABLE = [
    ("ok", {}, [
        ("at", "AT+CPIN?", ["+CPIN: READY", "OK"]),
        ("at", "AT+CREG?", ["+CREG: 0,1", "OK"]),
        ("at", "AT+CSQ", ["+CSQ: 21,99", "OK"]),
        ("send", "hello", OK_SENT),
        ("messages", 1),
    ]),
    ("pin", {"pin": "1234"}, [
        ("at", "AT+CMEE=1", ["OK"]),
        ("at", "AT+CPIN?", ["+CPIN: SIM PIN", "OK"]),
        ("at", "AT+CREG?", ["+CREG: 0,0", "OK"]),
        ("at", "AT+CIMI", CME(11)),
        ("send", "hello", ["+CMS ERROR: 311"]),
        ("at", 'AT+CPIN="0000"', CME(16)),
        ("at", 'AT+CPIN="1234"', ["OK"]),
        ("at", "AT+CPIN?", ["+CPIN: READY", "OK"]),
        ("at", 'AT+CPIN="1234"', CME(3)),
        ("send", "hello", OK_SENT),
    ]),
    ("puk", {"puk": "87654321"}, [
        ("at", "AT+CMEE=1", ["OK"]),
        ("at", "AT+CPIN?", ["+CPIN: SIM PUK", "OK"]),
        ("at", 'AT+CPIN="1234"', CME(12)),
        ("at", 'AT+CPIN="11111111","1234"', CME(16)),
        ("at", 'AT+CPIN="87654321","1234"', ["OK"]),
        ("at", "AT+CPIN?", ["+CPIN: READY", "OK"]),
    ]),
    ("no-sim", {}, [
        ("at", "AT+CPIN?", ["ERROR"]),  # AT+CMEE=0: plain ERROR
        ("at", "AT+CMEE=1;+CPIN?", CME(10)),
        ("at", "AT+CREG?", ["+CREG: 0,0", "OK"]),
        ("send", "hello", ["+CMS ERROR: 310"]),
    ]),
    ("sim-busy", {"busy_polls": 2}, [
        ("at", "AT+CMEE=1", ["OK"]),
        ("at", "AT+CPIN?", CME(14)),
        ("at", "AT+CIMI", CME(14)),
        ("at", "AT+CPIN?", ["+CPIN: READY", "OK"]),
        ("send", "hello", OK_SENT),
    ]),
    ("searching-then-registered", {"polls": 2}, [
        ("at", "AT+CREG?", ["+CREG: 0,2", "OK"]),
        ("at", "AT+CREG?", ["+CREG: 0,2", "OK"]),
        ("at", "AT+CREG?", ["+CREG: 0,1", "OK"]),
        ("at", "AT+CREG=2;+CREG?", ['+CREG: 2,1,"00A1","0000B2C3"', "OK"]),
    ]),
    ("searching-forever", {}, [
        ("at", "AT+CREG?", ["+CREG: 0,2", "OK"]),
        ("at", "AT+CREG=2;+CREG?", ["+CREG: 2,2", "OK"]),
        ("at", "AT+COPS?", ["+COPS: 0", "OK"]),
    ]),
    ("denied", {}, [("at", "AT+CREG=1;+CREG?", ["+CREG: 1,3", "OK"])]),
    ("hostile", {"digits": 6, "flood": 10}, [
        ("at", "AT+CSQ;+CREG?", ["~" * 10, "+CSQ: 999999,99", "+CREG: 0,999999", "OK"]),
        ("send", "hello", ["+CMGS: 999999", "OK"]),
    ]),
    ("not-searching", {}, [("at", "AT+CREG?", ["+CREG: 0,0", "OK"])]),
    ("roaming", {}, [
        ("at", "AT+CREG?", ["+CREG: 0,5", "OK"]),
        ("at", "AT+CREG=2;+CREG?", ['+CREG: 2,5,"00A1","0000B2C3"', "OK"]),
    ]),
    ("signal-unknown", {"polls": 2, "rssi": 9}, [
        ("at", "AT+CSQ", ["+CSQ: 99,99", "OK"]),
        ("at", "AT+CSQ", ["+CSQ: 99,99", "OK"]),
        ("at", "AT+CSQ", ["+CSQ: 9,99", "OK"]),
    ]),
    ("cms-500", {}, [("send", "hello", ["+CMS ERROR: 500"]), ("messages", 0)]),
    ("cms-330", {}, [
        ("at", "AT+CSCA?", ['+CSCA: "",129', "OK"]),
        ("send", "hello", ["+CMS ERROR: 330"]),
        ("at", 'AT+CSCA="+4917000000",145', ["OK"]),
        ("send", "hello", OK_SENT),
        ("messages", 1),
    ]),
    ("cms-38", {}, [("send", "hello", ["+CMS ERROR: 38"]), ("messages", 0)]),
    ("slow-submit", {"delay": 0.4}, [("slow", "hello", 0.4), ("messages", 1)]),
    ("no-prompt", {}, [
        ("quiet", b"AT+CMGS=%d\r" % HELLO.length, 0.3),
        ("raw", b"\x1b", b"\r\nOK\r\n"),  # ESC cancels
        ("at", "AT", ["OK"]),
    ]),
    ("silent", {}, [("quiet", b"AT\r", 0.3), ("quiet", b"ATE0\r", 0.2)]),
    ("echo-only", {}, [("raw", b"AT\r", b"AT\r"), ("raw", b"ATI\r", b"ATI\r")]),
    ("noise", {}, [
        ("at", "AT+CSQ", noisy("+CSQ: 21,99", "OK")),
        ("send", "hello", noisy("+CMGS: 0", "OK")),
    ]),
    ("unsolicited", {"urc_flood": 3}, [
        ("at", "AT", with_urcs("OK")),
        ("at", "AT+CSQ", with_urcs("+CSQ: 21,99", "OK")),
        ("at", "AT+CREG?", with_urcs("+CREG: 0,1", "OK")),
        ("send", "hello", with_urcs("+CMGS: 0", "OK", every=True)),
    ]),
    ("split-bytes", {"byte_delay": 0.02}, [("slow", "hello", 0.02 * SENT_BYTES)]),
    ("vanish", {}, [("at", "AT", ["OK"]), ("eio", b"AT+CMGS=23\r")]),
    ("vanish", {"vanish_at": "prompt"}, [("eio", b"AT+CMGS=23\r")]),
    ("vanish", {"vanish_at": "pdu"}, [("eio", HELLO_TYPED)]),
    ("vanish", {"vanish_at": 2}, [("at", "AT", ["OK"]), ("at", "AT", ["OK"]), ("eio", b"AT\r")]),
    ("restart-after-body", {}, [
        ("raw", HELLO_TYPED, b"\r\n> " + STARTED),
        ("raw", b"AT\r", b"AT\r\r\nOK\r\n"),  # echo is back on
        ("messages", 1),
    ]),
    ("restart-after-body", {"restart_sent": 0, "at_part": 2}, [
        ("send", "hello", OK_SENT),
        ("raw", HELLO_TYPED, b"\r\n> " + STARTED),
        ("messages", 1),
    ]),
    ("flood-after-body", {"flood_seconds": 0.3}, [("send", "hello", flooded_then(OK_SENT)), ("messages", 1)]),
    ("cpin-nospace", {}, [("at", "AT+CPIN?", ["+CPIN:READY", "OK"])]),
    ("cpin-no-ok", {}, [("raw", b"AT+CPIN?\r", b"\r\n+CPIN: READY\r\n"), ("at", "AT+CSQ", ["+CSQ: 21,99", "OK"])]),
    # The failures (modemsim.scenarios.FAULTS), each from the start; test_modemsim_faults.py
    # begins and mends them while the modem serves.
    ("wedged", {}, [
        ("at", "AT+CSQ", ["+CSQ: 21,99", "OK"]),
        ("send", "hello", ["+CMS ERROR: 500"]),
        ("at", "AT+CFUN=0", ["OK"]),
        ("at", "AT+CFUN=1", ["OK"]),
        ("send", "hello", OK_SENT),
        ("messages", 1),
    ]),
    ("hung", {"fault_after": 0.3}, [("at", "AT", ["OK"]), ("pause", 0.3), ("quiet", b"AT\r", 0.3)]),
    ("re-enumerated", {"fault_after": 0.3, "absent_seconds": 5}, [("eio", b"AT\r")]),
    ("slow-reset", {"reset_seconds": 0.6}, [
        ("raw", b"AT+CFUN=1,1\r", b"AT+CFUN=1,1\r\r\nOK\r\n"),
        ("quiet", b"AT\r", 0.1),
        ("raw", b"", STARTED),
        ("raw", b"AT\r", b"AT\r\r\nOK\r\n"),  # echo is back on
    ]),
    ("urc-flood", {"urc_interval": 0.05}, [
        ("at", "AT+CSQ", flooded_urcs("+CSQ: 21,99", "OK")),
        ("send", "hello", flooded_urcs("+CMGS: 0", "OK")),
    ]),
    ("memory-full", {"memory_size": 5}, [
        ("at", "AT+CPMS?", ['+CPMS: "SM",5,5,"SM",5,5,"SM",5,5', "OK"]),
    ]),
    ("no-credit", {"credit_error": 42}, [("send", "hello", ["+CMS ERROR: 42"]), ("messages", 0)]),
    ("sim-removed", {}, [
        ("at", "AT+CPIN?", ["ERROR"]),
        ("at", "AT+CREG?", ["+CREG: 0,0", "OK"]),
        ("send", "hello", ["+CMS ERROR: 310"]),
    ]),
    ("deregistered", {"deregistered_for": 0}, [
        ("at", "AT+CREG?", ["+CREG: 0,2", "OK"]),
        ("send", "hello", ["+CMS ERROR: 331"]),
    ]),
    ("held", {"lock_dir": "/tmp"}, [("at", "AT", ["OK"])]),
    ("pin+noise", {"pin": "4321"}, [
        ("at", "AT+CPIN?", noisy("+CPIN: SIM PIN", "OK")),
        ("at", 'AT+CPIN="4321"', noisy("OK")),
        ("send", "hello", noisy("+CMGS: 0", "OK")),
    ]),
]

#: Scenarios whose first command must not be ATE0 (it would get no answer or count).
RAW_START = {"silent", "echo-only", "vanish", "re-enumerated", "slow-reset"}


def _check(lines, expected):
    if callable(expected):
        assert expected(lines), lines
    else:
        assert lines == expected


def _expect_eio(client, data):
    """The modem vanishes: pyserial's read reports the disconnect, a write gets EIO."""
    client.write(data)
    deadline = time.monotonic() + 3
    with pytest.raises(serial.SerialException, match="disconnected"):
        while time.monotonic() < deadline:
            client.serial.read(100)
    with pytest.raises(OSError) as info:
        os.write(client.serial.fd, b"AT\r")
    assert info.value.errno == errno.EIO


def _row_id(row):
    scenario, kwargs, _ = row
    if scenario != "vanish":
        return scenario
    return scenario + "".join("-%s=%s" % kv for kv in kwargs.items())


@pytest.mark.parametrize("scenario,kwargs,steps", TABLE, ids=[_row_id(row) for row in TABLE])
def test_scenario(modem_sim, at_client, scenario, kwargs, steps):
    sim = modem_sim(scenario, **kwargs)
    client = at_client(sim.port, echo=None if scenario in RAW_START else False)
    for step in steps:
        kind = step[0]
        if kind == "at":
            _check(client.answer(step[1]), step[2])
        elif kind == "send":
            [part] = encode_submit(NUMBER, step[1])
            _check(client.send_pdu(part.hex, part.length), step[2])
        elif kind == "pause":
            time.sleep(step[1])
        elif kind == "quiet":
            client.write(step[1])
            assert client.read_for(step[2]) == b""
        elif kind == "raw":
            client.write(step[1])
            assert client.read_for(0.3) == step[2]
        elif kind == "slow":
            [part] = encode_submit(NUMBER, step[1])
            started = time.monotonic()
            assert client.send_pdu(part.hex, part.length, timeout=step[2] + 3) == OK_SENT
            assert time.monotonic() - started >= step[2]
        elif kind == "eio":
            _expect_eio(client, step[1])
            assert not os.path.exists(sim.port)
        elif kind == "messages":
            if step[1]:
                assert len(sim.wait_for_messages(step[1], timeout=2)) == step[1]
            else:
                time.sleep(0.1)
                assert sim.messages == []
    assert sim.commands, "the record holds the command lines"


def test_every_scenario_is_in_the_table():
    from modemsim import SCENARIOS

    assert set(SCENARIOS) <= {part for row in TABLE for part in row[0].split("+")}
