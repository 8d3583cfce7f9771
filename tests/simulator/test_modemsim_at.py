"""The AT conversation and the simulator's own mechanics (pty, record, lifecycle)."""

import contextlib
import json
import os
import threading
import time

import pytest

from modemsim import SimulatedModem
from modemsim.encoder import encode_submit
from ptys import holding_pty

serial = pytest.importorskip(
    "serial", reason="pyserial (Debian package python3-serial) is not installed"
)


def test_echo_on_at_start_off_with_ate0_back_with_atz(modem_sim, at_client):
    sim = modem_sim()
    client = at_client(sim.port, echo=None)
    client.write(b"AT\r")
    assert client.read_for(0.2) == b"AT\r\r\nOK\r\n"
    client.write(b"ATE0\r")
    assert client.read_for(0.2) == b"ATE0\r\r\nOK\r\n"  # typed while echo was on
    client.write(b"AT\r")
    assert client.read_for(0.2) == b"\r\nOK\r\n"
    client.write(b"ATZ\r")
    assert client.read_for(0.2) == b"\r\nOK\r\n"
    client.write(b"AT\r")
    assert client.read_for(0.2) == b"AT\r\r\nOK\r\n"
    client.write(b"ATE0\rAT&F\rAT\r")
    assert client.read_for(0.2) == b"ATE0\r\r\nOK\r\n\r\nOK\r\nAT\r\r\nOK\r\n"


def test_echo_after_the_prompt(modem_sim, at_client):
    sim = modem_sim()
    client = at_client(sim.port, echo=None)
    [part] = encode_submit("+15551234567", "hi")
    client.write(b"AT+CMGS=%d\r" % part.length)
    assert client.read_until(b"> ") == b"AT+CMGS=%d\r\r\n> " % part.length
    client.write(part.hex.encode() + b"\x1a")
    assert client.read_for(0.3) == part.hex.encode() + b"\r\n+CMGS: 0\r\n\r\nOK\r\n"


@pytest.mark.parametrize(
    "line,answer",
    [
        ("AT", ["OK"]),
        ("ATZ", ["OK"]),
        ("ATE1", ["OK"]),
        ("AT&F", ["OK"]),
        ("ATV1", ["OK"]),
        ("ATQ0", ["OK"]),
        ("AT+CMEE=1", ["OK"]),
        ("AT+CMEE?", ["+CMEE: 0", "OK"]),
        ("AT+CPIN?", ["+CPIN: READY", "OK"]),
        ("AT+CFUN?", ["+CFUN: 1", "OK"]),
        ("AT+CFUN=1", ["OK"]),
        ("AT+CFUN=1,1", ["OK"]),
        ("AT+CGMI", ["modemsim", "OK"]),
        ("AT+CGMM", ["Simulated GSM modem", "OK"]),
        ("AT+CGMR", ["1.0", "OK"]),
        ("AT+CGSN", ["356938035643809", "OK"]),
        ("AT+CIMI", ["001010123456789", "OK"]),
        ("AT+GMI", ["modemsim", "OK"]),
        ("AT+GMM", ["Simulated GSM modem", "OK"]),
        ("AT+GMR", ["1.0", "OK"]),
        ("AT+GSN", ["356938035643809", "OK"]),
        ("AT+CSMS?", ["+CSMS: 0,1,1,1", "OK"]),
        ("AT+CSMS=?", ["+CSMS: (0,1)", "OK"]),
        ("AT+CSMS=1", ["+CSMS: 1,1,1", "OK"]),
        ("AT+CSCS?", ['+CSCS: "IRA"', "OK"]),
        ("AT+CSCS=?", ['+CSCS: ("GSM","IRA","UCS2","8859-1")', "OK"]),
        ('AT+CSCS="GSM"', ["OK"]),
        ('AT+CSCS="UCS2"', ["OK"]),
        ('AT+CSCS="IRA"', ["OK"]),
        ('AT+CSCS="KOI8"', ["ERROR"]),
        ("AT+CSCA?", ['+CSCA: "+15550000000",145', "OK"]),
        ('AT+CSCA="+4917000000",145', ["OK"]),
        ('AT+CSCA="+49 171"', ["+CMS ERROR: 304"]),
        ("AT+CMGF?", ["+CMGF: 0", "OK"]),
        ("AT+CMGF=?", ["+CMGF: (0,1)", "OK"]),
        ("AT+CMGF=0", ["OK"]),
        ("AT+CMGF=1", ["OK"]),
        ("AT+CMGF=2", ["ERROR"]),
        ("AT+CREG?", ["+CREG: 0,1", "OK"]),
        ("AT+CREG=?", ["+CREG: (0-2)", "OK"]),
        ("AT+CREG=1", ["OK"]),
        ("AT+CREG=3", ["ERROR"]),
        ("AT+CSQ", ["+CSQ: 21,99", "OK"]),
        ("AT+CPMS=?", ['+CPMS: ("SM","ME","MT","SR"),("SM","ME","MT","SR"),("SM","ME","MT","SR")', "OK"]),
        ("AT+CPMS?", ['+CPMS: "SM",0,30,"SM",0,30,"SM",0,30', "OK"]),
        ('AT+CPMS="ME","ME","ME"', ["+CPMS: 0,30,0,30,0,30", "OK"]),
        ('AT+CPMS="XX"', ["+CMS ERROR: 302"]),
        ("AT+CNMI=2,1,0,0,0", ["OK"]),
        ("AT+CNMI?", ["+CNMI: 2,1,0,0,0", "OK"]),
        ("AT+CSMP=17,167,0,0", ["OK"]),
        ("AT+CSMP?", ["+CSMP: 17,167,0,0", "OK"]),
        ("AT+COPS=3,0", ["OK"]),
        ("AT+COPS?", ['+COPS: 0,0,"modemsim",0', "OK"]),
        ("AT+CVHU=0", ["OK"]),
        ("AT+CLIP=1", ["OK"]),
        ("AT+CMGL=4", ["OK"]),
        ("AT+CMGR=1", ["+CMS ERROR: 321"]),
        ("AT+CMGD=1", ["OK"]),
        ("ATI", ["modemsim", "Simulated GSM modem", "Revision: 1.0", "OK"]),
        ("ATS3?", ["013", "OK"]),
        ("ATS0=2S0?", ["002", "OK"]),
        ("ATD+15551234567;", ["OK"]),     # a voice call dialed (commands_voice.py; data calls get NO CARRIER)
        ("ATD5551234567", ["NO CARRIER"]),
        ("AT+NOSUCH", ["ERROR"]),
        ("AT+CMGF?;+CSCS?", ["+CMGF: 0", '+CSCS: "IRA"', "OK"]),  # one final code
        ("AT+CMGF=7;+CSCS?", ["ERROR"]),  # stops at the first error
        ("ATE0V1Q0+CMEE=0", ["OK"]),  # basic commands run together
        ("at+cmgf?", ["+CMGF: 0", "OK"]),
        ("aT+cSq", ["+CSQ: 21,99", "OK"]),
        ("AT + CMGF = 1", ["OK"]),
        ("AT$", ["ERROR"]),
        ("AT~", ["ERROR"]),
    ],
)
def test_answers(modem_sim, at_client, line, answer):
    sim = modem_sim()
    assert at_client(sim.port).answer(line) == answer
    assert sim.commands[-1] == line


def test_cmee_levels(modem_sim, at_client):
    client = at_client(modem_sim().port)
    assert client.answer("AT+NOSUCH") == ["ERROR"]
    assert client.answer("AT+CMEE=1;+NOSUCH") == ["+CME ERROR: 4"]
    assert client.answer("AT+CMEE=2;+NOSUCH") == ["+CME ERROR: operation not supported"]
    assert client.answer("AT+CMEE=1;+CMGR=1") == ["+CMS ERROR: 321"]
    assert client.answer("ATZ;+NOSUCH") == ["ERROR"]  # ATZ resets CMEE to 0


def test_line_handling(modem_sim, at_client):
    sim = modem_sim()
    client = at_client(sim.port)
    client.write(b"A\x00T\r\n")  # NUL dropped, LF ignored
    assert client.read_for(0.2) == b"\r\nOK\r\n"
    client.write(b"\xff\x1b\x1aAT+CSQ\r")  # what precedes "AT" is skipped
    assert client.read_for(0.2) == b"\r\n+CSQ: 21,99\r\n\r\nOK\r\n"
    client.write(b"HELLO\r")  # no "AT": no answer
    assert client.read_for(0.2) == b""
    client.write(b"ATX\x08+CSQ\r")  # backspace edits the line
    assert client.read_for(0.2) == b"\r\n+CSQ: 21,99\r\n\r\nOK\r\n"
    client.write(b"A/\r")  # repeats the last command line
    assert client.read_for(0.2) == b"\r\n+CSQ: 21,99\r\n\r\nOK\r\n"
    client.write(b"AT+CM")
    time.sleep(0.05)
    client.write(b"GF?\r")  # a line may arrive in pieces
    assert client.read_for(0.2) == b"\r\n+CMGF: 0\r\n\r\nOK\r\n"
    # the record is raw: bytes as latin-1, NUL and LF dropped, nothing else changed
    assert sim.commands[-7:] == ["ATE0", "AT", "\xff\x1b\x1aAT+CSQ", "HELLO", "ATX\x08+CSQ", "A/",
                                 "AT+CMGF?"]


def test_verbose_and_quiet(modem_sim, at_client):
    client = at_client(modem_sim().port)
    client.write(b"ATV0\r")
    assert client.read_for(0.2) == b"0\r"
    client.write(b"AT+CSQ\r")
    assert client.read_for(0.2) == b"+CSQ: 21,99\r\n0\r"
    client.write(b"AT+NOSUCH\r")
    assert client.read_for(0.2) == b"4\r"
    client.write(b"ATV1Q1\r")
    assert client.read_for(0.2) == b""
    client.write(b"AT+CSQ\r")
    assert client.read_for(0.2) == b"\r\n+CSQ: 21,99\r\n"
    client.write(b"ATQ0\r")
    assert client.read_for(0.2) == b"\r\nOK\r\n"


def test_pdu_errors_and_cancel(modem_sim, at_client):
    sim = modem_sim()
    client = at_client(sim.port)
    [part] = encode_submit("+15551234567", "hello")
    assert client.send_pdu(part.hex, part.length + 1) == ["+CMS ERROR: 304"]
    assert client.send_pdu(part.hex, part.length - 1) == ["+CMS ERROR: 304"]
    assert client.send_pdu(part.hex[:-2], part.length) == ["+CMS ERROR: 304"]
    assert client.send_pdu(part.hex + "0", part.length) == ["+CMS ERROR: 304"]
    assert client.send_pdu("XYZ", 3) == ["+CMS ERROR: 304"]
    assert client.answer("AT+CMGS=0") == ["ERROR"]
    assert client.answer("AT+CMGS") == ["ERROR"]
    client.write(b"AT+CMGS=%d\r" % part.length)
    client.read_until(b"> ")
    client.write(part.hex.encode() + b"\x1b")  # ESC: nothing is sent
    assert client.read_final() == ["OK"]
    # hex may come in pieces, with line ends and lower case
    client.write(b"AT+CMGS=%d\r" % part.length)
    client.read_until(b"> ")
    half = len(part.hex) // 2
    client.write(part.hex[:half].lower().encode() + b"\r\n")
    time.sleep(0.05)
    client.write(part.hex[half:].encode() + b"\x1a")
    assert client.read_final() == ["+CMGS: 0", "OK"]
    assert [m["text"] for m in sim.wait_for_messages(1)] == ["hello"]


def test_message_reference_counts_up_mod_256(modem_sim, at_client):
    client = at_client(modem_sim(first_mr=255).port)
    [part] = encode_submit("+15551234567", "x")
    answers = [client.send_pdu(part.hex, part.length)[0] for _ in range(3)]
    assert answers == ["+CMGS: 255", "+CMGS: 0", "+CMGS: 1"]


def test_wrong_pins_lock_the_sim(modem_sim, at_client):
    client = at_client(modem_sim("pin", pin="1234", pin_attempts=2).port)
    assert client.answer('AT+CMEE=1;+CPIN="1111"') == ["+CME ERROR: 16"]
    assert client.answer('AT+CPIN="2222"') == ["+CME ERROR: 16"]
    assert client.answer("AT+CPIN?") == ["+CPIN: SIM PUK", "OK"]
    assert client.answer('AT+CPIN="12345678","9999"') == ["OK"]
    assert client.answer("AT+CPIN?") == ["+CPIN: READY", "OK"]


def test_the_sim_tells_its_iccid_and_pin_attempts_left_when_asked_to(modem_sim, at_client):
    client = at_client(modem_sim("pin", pin="1234", iccid="89490200001234567890", cpinr=True).port)
    # Before the PIN, as many modems give them.
    assert client.answer("AT+CMEE=1;+CCID") == ["+CCID: 89490200001234567890", "OK"]
    assert client.answer('AT+CPINR="SIM PIN"') == ["+CPINR: SIM PIN,3,3", "OK"]
    assert client.answer('AT+CPIN="1111"') == ["+CME ERROR: 16"]
    assert client.answer("AT+CPINR") == ["+CPINR: SIM PIN,2,3", "+CPINR: SIM PUK,10,10", "OK"]
    assert client.answer('AT+CPINR="SIM*"') == ["+CPINR: SIM PIN,2,3", "+CPINR: SIM PUK,10,10", "OK"]
    # Without the options both commands are unknown, as on many modems.
    plain = at_client(modem_sim("pin", pin="1234").port)
    assert plain.answer("AT+CMEE=1;+CCID") == ["+CME ERROR: 4"]
    assert plain.answer('AT+CPINR="SIM PIN"') == ["+CME ERROR: 4"]


def test_the_hostile_modem_writes_escape_sequences_around_its_names(modem_sim, at_client):
    client = at_client(modem_sim("hostile", manufacturer="S\u00efmcom").port)
    client.write(b"AT+CGMI\r")
    assert "\x1b]0;owned\x07\x1b[2J\x1b[31mS\u00efmcom\x1b[0m\x07".encode("utf-8") in client.read_for(0.3)


def test_charsets_apply_to_strings(modem_sim, at_client):
    client = at_client(modem_sim().port)
    assert client.answer('AT+CSCS="UCS2";+CSCA?') == [
        '+CSCA: "002B00310035003500350030003000300030003000300030",145', "OK"]


def test_radio_off(modem_sim, at_client):
    client = at_client(modem_sim().port)
    assert client.answer("AT+CFUN=0;+CREG?;+CSQ") == ["+CREG: 0,0", "+CSQ: 99,99", "OK"]
    assert client.answer("AT+CFUN=1;+CREG?;+CSQ") == ["+CREG: 0,1", "+CSQ: 21,99", "OK"]


def test_sequential_clients(modem_sim, at_client):
    sim = modem_sim()
    for round_ in range(5):
        client = serial.Serial(sim.port, 115200, timeout=1)
        client.write(b"AT+CSQ\r")
        data = client.read_until(b"OK\r\n")
        client.close()
        assert data.endswith(b"\r\n+CSQ: 21,99\r\n\r\nOK\r\n"), (round_, data)
    assert sim.commands == ["AT+CSQ"] * 5


def test_stop_closes_everything(tmp_path):
    fds_before = set(os.listdir("/proc/self/fd"))
    threads_before = threading.active_count()
    sim = SimulatedModem(link=str(tmp_path / "modem"), record=str(tmp_path / "rec.jsonl")).start()
    assert os.path.realpath(tmp_path / "modem") == sim.port
    client = serial.Serial(str(tmp_path / "modem"), 115200, timeout=1)
    client.write(b"AT\r")
    assert client.read(9) == b"AT\r\r\nOK\r\n"
    client.close()
    with holding_pty(sim.port):
        sim.stop()
        sim.stop()  # idempotent
        assert not os.path.lexists(tmp_path / "modem")
        assert not os.path.exists(sim.port)
    assert set(os.listdir("/proc/self/fd")) == fds_before
    assert threading.active_count() == threads_before


def test_record_file(tmp_path, modem_sim, at_client):
    path = tmp_path / "record.jsonl"
    path.write_text('{"command": "from an earlier run"}\n')
    sim = modem_sim(record=str(path))
    client = at_client(sim.port)
    [part] = encode_submit("+15551234567", "Grüße")
    client.send_pdu(part.hex, part.length)
    sim.wait_for_messages(1)
    sim.stop()
    rows = [json.loads(line) for line in path.read_text().splitlines()]
    assert rows[0] == {"command": "from an earlier run"}  # appended, not truncated
    assert rows[1:] == [{"command": c} for c in sim.commands[:2]] + [
        {"body": "pdu"},
        {"part": sim.parts[0]},
        {"message": sim.messages[0]},
    ]
    assert sim.messages[0]["text"] == "Grüße"
    assert (sim.parts[0]["pdu"], sim.parts[0]["reference"]) == (part.hex, 0)


def test_wait_helpers(modem_sim, at_client):
    sim = modem_sim()
    client = at_client(sim.port)

    def later():
        time.sleep(0.2)
        client.write(b"AT+CGMI\r")

    thread = threading.Thread(target=later)
    thread.start()
    assert sim.wait_for_command("+CGMI", timeout=2) == "AT+CGMI"
    thread.join()
    assert sim.wait_for_command("ATE0") == "ATE0"
    started = time.monotonic()
    with pytest.raises(TimeoutError, match="no command containing"):
        sim.wait_for_command("+CMGS", timeout=0.2)
    with pytest.raises(TimeoutError, match="0 message"):
        sim.wait_for_messages(1, timeout=0.2)
    assert time.monotonic() - started < 3.0  # the timeouts are honoured, not waited past
    assert sim.wait_for_messages(0) == []


def test_context_manager_and_repr():
    with contextlib.ExitStack() as held:
        with SimulatedModem("roaming") as sim:
            held.enter_context(holding_pty(sim.port))
            assert os.path.exists(sim.port)
            assert "roaming" in repr(sim)
        assert not os.path.exists(sim.port)


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        (("nonsense",), {}, "unknown scenario"),
        (("ok+nonsense",), {}, "unknown scenario"),
        (("pin",), {}, "needs pin="),
        (("ok",), {"pin": "12"}, "4 to 8 digits"),
        (("ok",), {"polls": 3}, "do not apply"),
        (("vanish",), {"vanish_at": "later"}, "vanish_at"),
        (("slow-submit",), {"delay": "soon"}, "delay"),
    ],
)
def test_bad_arguments(args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        SimulatedModem(*args, **kwargs)


def test_pin_on_any_scenario_locks_the_sim(modem_sim, at_client):
    client = at_client(modem_sim("roaming", pin="0000").port)
    assert client.answer("AT+CPIN?;+CREG?") == ["+CPIN: SIM PIN", "+CREG: 0,0", "OK"]
    assert client.answer('AT+CPIN="0000";+CREG?') == ["+CREG: 0,5", "OK"]
