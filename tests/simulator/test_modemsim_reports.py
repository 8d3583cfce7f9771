"""Status reports from the simulated network, by both routes, and what the record
shows of them and of every part the network accepted."""

import json
import re
import time

import pytest

from modemsim import SimulatedModem, gsm7
from modemsim.encoder import encode_submit

NUMBER = "+4915112345678"
# TP-MTI 10 with TP-MMS, TP-MR, then the recipient as the message named it.
ADDRESS = "0D91" + "945111325476F8"
# Reports come this long after a submission, once the client has read its answer
# (the client's reads take whatever arrives while they wait).
AFTER_THE_ANSWER = 0.25


def report_lines(client, timeout=3.0):
    """The +CDS line and its PDU (text mode: the +CDS line; or the +CDSI line), as read."""
    data = client.read_until(b"\r\n", timeout)
    while data.strip() == b"":
        data = client.read_until(b"\r\n", timeout)
    first = data.strip().decode()
    if re.fullmatch(r"\+CDS: \d+", first):  # PDU mode: the PDU comes on the next line
        return [first, client.read_until(b"\r\n", timeout).strip().decode()]
    return [first]


def send_with_report(client, text="hello", mr_expected=0):
    [part] = encode_submit(NUMBER, text, status_report=True)
    assert client.send_pdu(part.hex, part.length) == ["+CMGS: %d" % mr_expected, "OK"]
    return part


@pytest.mark.parametrize(
    "outcome, statuses",
    [("delivered", [0x00]), ("failed", [0x41]), ("temporary", [0x21, 0x00]), ("gave-up", [0x62])],
)
def test_routed_reports_carry_the_outcome(modem_sim, at_client, outcome, statuses):
    sim = modem_sim(report=outcome, report_delay=AFTER_THE_ANSWER)
    client = at_client(sim.port)
    assert client.answer("AT+CNMI=2,0,0,1,0") == ["OK"]
    send_with_report(client)
    for status in statuses:
        header, pdu = report_lines(client)
        assert header == "+CDS: %d" % (len(pdu) // 2)
        assert pdu.startswith("0600" + ADDRESS) and int(pdu[-2:], 16) == status
    assert [(r["reference"], r["status"], r["route"]) for r in sim.wait_for_reports(len(statuses))] == [
        (0, status, "routed") for status in statuses
    ]


def test_a_report_names_an_alphanumeric_recipient_as_the_message_did(modem_sim, at_client):
    sim = modem_sim(report_delay=AFTER_THE_ANSWER)
    client = at_client(sim.port)
    assert client.answer("AT+CNMI=2,0,0,1,0") == ["OK"]
    name = gsm7.pack_septets([ord(ch) for ch in "Test"]).hex().upper()  # 4 septets: 7 semi-octets
    hello = "05" + gsm7.pack_septets([ord(ch) for ch in "hello"]).hex().upper()
    submit = "00" + "21" + "00" + "07D0" + name + "0000" + hello  # TP-SRR set
    assert client.send_pdu(submit, len(submit) // 2 - 1) == ["+CMGS: 0", "OK"]
    _header, pdu = report_lines(client)
    assert pdu.startswith("0600" + "07D0" + name)
    assert sim.wait_for_reports(1)[0]["number"] == "Test"


def test_stored_reports_are_read_and_deleted_from_their_memory(modem_sim, at_client):
    sim = modem_sim(report_delay=AFTER_THE_ANSWER, smsc="+15550000000")
    client = at_client(sim.port)
    assert client.answer("AT+CNMI=2,0,0,2,0") == ["OK"]
    send_with_report(client)
    assert report_lines(client) == ['+CDSI: "SR",1']
    assert client.answer('AT+CPMS="SR"') == ["+CPMS: 1,30,0,30,0,30", "OK"]
    header, pdu, ok = client.answer("AT+CMGR=1")
    assert (header, ok) == ("+CMGR: 0,,26", "OK")
    assert pdu.startswith("07915155000000F0" + "0600" + ADDRESS)  # the SMSC part first
    assert client.answer("AT+CMGR=1")[0] == "+CMGR: 1,,26"  # read now
    assert client.answer("AT+CMGD=1") == ["OK"]
    assert client.answer("AT+CMGR=1") == ["+CMS ERROR: 321"]
    assert sim.reports[0]["index"] == 1 and sim.reports[0]["route"] == "stored"


def test_routed_reports_wait_for_their_acknowledgement_under_phase_2_plus(modem_sim, at_client):
    sim = modem_sim(report_delay=AFTER_THE_ANSWER)
    client = at_client(sim.port)
    assert client.answer("AT+CSMS=1") == ["+CSMS: 1,1,1", "OK"]
    assert client.answer("AT+CNMA") == ["+CMS ERROR: 340"]  # nothing to acknowledge yet
    assert client.answer("AT+CNMI=2,0,0,1,0") == ["OK"]
    send_with_report(client)
    report_lines(client)
    assert client.answer("AT+CNMA") == ["OK"]
    assert client.answer("AT+CNMA") == ["+CMS ERROR: 340"]


@pytest.mark.parametrize(
    "routes, refused, accepted",
    [
        ("none", ["AT+CNMI=2,0,0,1,0", "AT+CNMI=2,0,0,2,0"], ["AT+CNMI=2,0,0,0,0"]),
        ("stored", ["AT+CNMI=2,0,0,1,0"], ["AT+CNMI=2,0,0,2,0"]),
        ("routed", ["AT+CNMI=2,0,0,2,0"], ["AT+CNMI=1,0,0,1,0"]),
    ],
)
def test_report_routes_a_modem_refuses(modem_sim, at_client, routes, refused, accepted):
    client = at_client(modem_sim(report_routes=routes).port)
    for line in refused:
        assert client.answer(line) == ["+CMS ERROR: 303"]
    for line in accepted:
        assert client.answer(line) == ["OK"]


def test_no_route_no_indication_but_the_report_is_recorded(modem_sim, at_client):
    sim = modem_sim(report_delay=0.0)
    client = at_client(sim.port)
    assert client.answer("AT+CNMI=2,0,0,0,0") == ["OK"]
    send_with_report(client)
    [report] = sim.wait_for_reports(1)
    assert report["route"] == "none"
    assert b"+CD" not in client.read_for(0.2)


def test_a_report_never_interrupts_a_message_being_typed(modem_sim, at_client):
    sim = modem_sim(report_delay=0.1)
    client = at_client(sim.port)
    assert client.answer("AT+CNMI=2,0,0,1,0") == ["OK"]
    send_with_report(client)
    [second] = encode_submit(NUMBER, "second")
    client.write(b"AT+CMGS=%d\r" % second.length)
    client.read_until(b"> ")
    sim.wait_for_reports(1)  # falls due while the prompt is open
    assert b"+CDS" not in client.read_for(0.1)
    client.write(second.hex.encode() + b"\x1a")
    answer = client.read_until(b"OK\r\n") + client.read_for(0.3)
    assert answer.index(b"+CMGS: 1") < answer.index(b"OK") < answer.index(b"+CDS: 26")


def test_foreign_reports_come_first_and_are_marked(modem_sim, at_client):
    sim = modem_sim(report_delay=AFTER_THE_ANSWER, foreign_reports=2, first_mr=200)
    client = at_client(sim.port)
    assert client.answer("AT+CNMI=2,0,0,1,0") == ["OK"]
    send_with_report(client, mr_expected=200)
    references = [int(report_lines(client)[1][2:4], 16) for _ in range(3)]
    assert references == [(200 + 128) & 0xFF, (200 + 129) & 0xFF, 200]
    assert [r["foreign"] for r in sim.wait_for_reports(3)] == [True, True, False]


def test_no_report_without_the_request_or_with_never(modem_sim, at_client):
    sim = modem_sim(report_delay=0.0)
    client = at_client(sim.port)
    assert client.answer("AT+CNMI=2,0,0,1,0") == ["OK"]
    [part] = encode_submit(NUMBER, "no report asked")
    assert client.send_pdu(part.hex, part.length) == ["+CMGS: 0", "OK"]
    never = modem_sim(report="never", report_delay=0.0)
    other = at_client(never.port)
    assert other.answer("AT+CNMI=2,0,0,1,0") == ["OK"]
    send_with_report(other)
    assert b"+CDS" not in client.read_for(0.2) + other.read_for(0.1)
    assert sim.reports == never.reports == []


def test_every_accepted_part_is_recorded_even_when_the_message_stays_incomplete(tmp_path, modem_sim, at_client):
    path = tmp_path / "record.jsonl"
    sim = modem_sim(record=str(path), first_mr=7)
    client = at_client(sim.port)
    first, second, _third = encode_submit(NUMBER, "z" * 400)
    for part in (first, second):
        client.send_pdu(part.hex, part.length)
    sim.stop()
    parts = [row["part"] for row in map(json.loads, path.read_text().splitlines()) if "part" in row]
    assert [(p["reference"], p["pdu"], p["sequence"], p["of"]) for p in parts] == [
        (7, first.hex, 1, 3),
        (8, second.hex, 2, 3),
    ]
    assert sim.messages == []


def test_reports_are_recorded(tmp_path, modem_sim, at_client):
    path = tmp_path / "record.jsonl"
    sim = modem_sim(record=str(path), report_delay=0.0)
    client = at_client(sim.port)
    client.answer("AT+CNMI=2,0,0,1,0")
    send_with_report(client)
    sim.wait_for_reports(1)
    sim.stop()
    [report] = [row["report"] for row in map(json.loads, path.read_text().splitlines()) if "report" in row]
    assert (report["reference"], report["number"], report["status"]) == (0, NUMBER, 0)


@pytest.mark.parametrize(
    "option, words",
    [
        ({"report": "maybe"}, "report"),
        ({"report_routes": "carrier-pigeon"}, "report_routes"),
        ({"report_routes": ""}, "report_routes"),
        ({"smsc": "+49 171"}, "smsc"),  # a stored report carries it in its PDU
    ],
)
def test_report_options_are_checked(option, words):
    with pytest.raises(ValueError, match=words):
        SimulatedModem(**option)


UCS2_NUMBER = "+15551234567".encode("utf-16-be").hex().upper()


def typed_text(client, text_bytes, number="+15551234567"):
    client.write(b'AT+CMGS="%s"\r' % number.encode())
    client.read_until(b"> ")
    client.write(text_bytes + b"\x1a")
    return [line for line in client.read_final() if not line.startswith(">")]


@pytest.mark.parametrize(
    "setup, typed, answer",
    [
        ("AT+CMGF=1", b"x" * 160, "+CMGS: 0"),
        ("AT+CMGF=1", b"x" * 161, "+CMS ERROR: 305"),
        ('AT+CMGF=1;+CSCS="UCS2"', b"20AC" * 80, "+CMGS: 0"),  # 80 euro signs: 160 septets
        ('AT+CMGF=1;+CSCS="UCS2"', b"20AC" * 80 + b"0078", "+CMS ERROR: 305"),
        ('AT+CMGF=1;+CSCS="UCS2";+CSMP=17,167,0,8', b"0041" * 70, "+CMGS: 0"),
        ('AT+CMGF=1;+CSCS="UCS2";+CSMP=17,167,0,8', b"0041" * 71, "+CMS ERROR: 305"),
    ],
    ids=["160-chars", "161-chars", "160-septets-of-escapes", "161-septets", "70-ucs2", "71-ucs2"],
)
def test_text_mode_sends_one_message_at_most(modem_sim, at_client, setup, typed, answer):
    sim = modem_sim()
    client = at_client(sim.port)
    assert client.answer(setup) == ["OK"]
    number = UCS2_NUMBER if "UCS2" in setup else "+15551234567"
    assert typed_text(client, typed, number)[0] == answer
    if answer.startswith("+CMS"):
        time.sleep(0.05)
        assert sim.parts == [] and sim.messages == []


def test_text_mode_records_what_gsm7_can_carry(modem_sim, at_client):
    sim = modem_sim()
    client = at_client(sim.port)
    assert client.answer('AT+CMGF=1;+CSCS="8859-1"') == ["OK"]
    assert typed_text(client, "5 µs, ½ off, Grüße".encode("latin-1"))[0] == "+CMGS: 0"
    [message] = sim.wait_for_messages(1)
    assert (message["encoding"], message["text"]) == ("gsm7", "5 ?s, ? off, Grüße")


def test_text_mode_reports_come_as_fields(modem_sim, at_client):
    sim = modem_sim(report_delay=AFTER_THE_ANSWER, report="failed")
    client = at_client(sim.port)
    assert client.answer("AT+CMGF=1;+CSMP=49,167,0,0;+CNMI=2,0,0,1,0") == ["OK"]  # 49: TP-SRR set
    assert typed_text(client, b"hello")[0] == "+CMGS: 0"
    [line] = report_lines(client)
    assert re.fullmatch(r'\+CDS: 6,0,"\+15551234567",145,"\d\d/\d\d/\d\d,\d\d:\d\d:\d\d\+00",'
                        r'"\d\d/\d\d/\d\d,\d\d:\d\d:\d\d\+00",65', line), line
    assert sim.parts[0]["status_report"] and sim.parts[0]["pdu"] is None
