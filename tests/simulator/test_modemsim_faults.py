"""Every failure begun while the modem serves, then ended by what ends it on a real modem
(a radio cycle, a reset, a reopen, its time running out) or by the test's hand: one table.

A row is (failure, its options, simulator options, broken, mend, mended); ``broken`` and
``mended`` check what a client sees, ``mend`` does what ends the failure. Each of the
three takes the running :class:`Case`.
"""

import json
import os
import time

import pytest

from modemsim.encoder import encode_submit
from modemsim.faults import FLOOD_LINES

serial = pytest.importorskip("serial", reason="pyserial (Debian package python3-serial) is not installed")

NUMBER = "+15551234567"
OTHER = "+15557654321"
STARTED = b"".join(b"\r\n%s\r\n" % line for line in (b"RDY", b"+CFUN: 1", b"+CPIN: READY", b"SMS Ready", b"Call Ready"))


class Case:
    """The simulator, its client, and the steps the rows are written in."""

    def __init__(self, sim, at_client, tmp_path):
        self.sim = sim
        self.at_client = at_client
        self.tmp_path = tmp_path
        self.client = at_client(sim.port)
        self.seen = {}

    def at(self, line):
        return self.client.answer(line)

    def send(self, number=NUMBER):
        [part] = encode_submit(number, "hello")
        return self.client.send_pdu(part.hex, part.length)

    def quiet(self, data, seconds=0.3):
        self.client.write(data)
        return self.client.read_for(seconds) == b""

    def reopen(self, port=None):
        self.client.close()
        self.client = self.at_client(port or self.sim.port)


def sends(case):
    reference = len(case.sim.parts)
    assert case.send() == ["+CMGS: %d" % reference, "OK"]


def refused(code, recipients=(NUMBER, OTHER)):
    def check(case):
        before = len(case.sim.parts)
        for number in recipients:
            assert case.send(number) == ["+CMS ERROR: %d" % code]
        assert len(case.sim.parts) == before  # the network got none

    return check


def commands(*lines):
    def run(case):
        for line in lines:
            assert case.at(line) == ["OK"], line

    return run


def hung(case):
    assert case.quiet(b"AT\r")
    assert case.quiet(b"AT+CSQ\r")


def answers(case):
    assert case.at("AT+CSQ") == ["+CSQ: 21,99", "OK"]


def wait_for_boot(case):
    assert case.client.read_until(b"Call Ready\r\n", timeout=3).endswith(STARTED)


def reset(case):
    case.client.write(b"AT+CFUN=1,1\r")
    assert case.client.read_until(b"OK\r\n") == b"\r\nOK\r\n"
    assert case.quiet(b"AT\r", 0.15)  # silent while it starts again
    wait_for_boot(case)
    case.at("ATE0")


def no_prompt(case):
    [part] = encode_submit(NUMBER, "hello")
    assert case.quiet(b"AT+CMGS=%d\r" % part.length)
    case.client.write(b"\x1b")
    assert case.client.read_until(b"OK\r\n") == b"\r\nOK\r\n"


def gone(case):
    case.seen["port"], case.seen["link"] = case.sim.port, case.sim.link
    deadline = time.monotonic() + 2
    while os.path.exists(case.seen["port"]) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not os.path.exists(case.seen["port"])
    assert not os.path.lexists(case.seen["link"])


def back_under_another_name(case):
    old, new = case.sim.wait_for_ports(2, timeout=3)
    assert new["path"] != old["path"] == case.seen["port"]
    assert new["link"] == str(case.tmp_path / "ttyGSM1") and os.path.realpath(new["link"]) == new["path"]
    case.reopen(new["link"])
    assert case.at("AT+CGSN") == ["356938035643809", "OK"]  # the same modem


def reset_takes(seconds):
    def check(case):
        case.client.write(b"AT+CFUN=1,1\r")
        started = time.monotonic()
        case.client.read_until(b"OK\r\n")
        wait_for_boot(case)
        assert seconds <= time.monotonic() - started < seconds + 1.0

    return check


def flooding(case):
    lines = case.client.read_for(0.45).decode().split()
    assert len(lines) >= 3 and set(lines) <= {word for line in FLOOD_LINES for word in line.split()}
    answer = case.at("AT+CREG?")
    assert [line for line in answer if line not in FLOOD_LINES] == ["+CREG: 0,1", "OK"]
    assert answer[-2] in FLOOD_LINES  # in the middle of the answer, before its final code


def flood_over(case):
    time.sleep(0.15)
    case.client.read_for(0.05)
    assert case.client.read_for(0.3) == b""
    answers(case)


def not_announced(case):
    case.sim.deliver(text="lost in a full memory")
    [part] = case.sim.wait_for_incoming(1)
    assert part["route"] == "held: memory full"
    assert case.client.read_for(0.3) == b""
    assert case.at("AT+CPMS?") == ['+CPMS: "SM",3,3,"SM",3,3,"SM",3,3', "OK"]


def delete_one(case):
    case.client.write(b"AT+CMGD=2\r")
    case.seen["after_delete"] = case.client.read_until(b'+CMTI: "SM",2\r\n')


def announced(case):
    assert b"OK" in case.seen["after_delete"]
    assert case.sim.incoming[-1]["route"] == "stored" and case.sim.incoming[-1]["index"] == 2


def no_sim(case):
    assert case.at("AT+CMEE=1") == ["OK"]
    assert case.at("AT+CPIN?") == ["+CME ERROR: 10"]
    assert case.at("AT+CREG?") == ["+CREG: 0,0", "OK"]
    refused(310, (NUMBER,))(case)


def insert(case):
    case.sim.fault("sim-inserted")
    assert case.client.read_until(b"+CPIN: READY\r\n") == b"\r\n+CPIN: READY\r\n"


def sim_back(case):
    case.client.read_for(0.1)  # +CPIN: READY, if it came while the test waited
    assert case.at("AT+CPIN?") == ["+CPIN: READY", "OK"]
    sends(case)


def off_the_network(case):
    case.client.read_until(b"+CREG: 2\r\n")
    assert case.at("AT+CREG?") == ["+CREG: 1,2", "OK"]
    refused(331, (NUMBER,))(case)


def network_back(case):
    assert case.client.read_until(b"+CREG: 1\r\n", timeout=2) == b"\r\n+CREG: 1\r\n"
    assert case.at("AT+CREG?") == ["+CREG: 1,1", "OK"]
    sends(case)


def held(case):
    [record] = [entry for entry in case.sim.wait_for_faults(2) if "pid" in entry] or [None]
    pid = record["pid"]
    lock = case.tmp_path / ("LCK.." + os.path.basename(case.sim.port))
    assert record["lock"] == str(lock) and lock.read_text().split() == [str(pid), "ModemManager"]
    with open("/proc/%d/comm" % pid) as comm:
        assert comm.read().strip() == "ModemManager"
    target = os.stat(case.sim.port)
    opened = [os.stat("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
    assert any((s.st_rdev, s.st_ino) == (target.st_rdev, target.st_ino) for s in opened)
    case.seen["held"] = (pid, lock)
    answers(case)  # the modem itself works: only the port is taken


def let_go(case):
    pid, lock = case.seen["held"]
    assert not lock.exists()
    deadline = time.monotonic() + 3
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not os.path.exists("/proc/%d" % pid)


def by_hand(name):
    def mend(case):
        case.sim.mend(name)
        time.sleep(0.05)

    return mend


def waiting(seconds):
    return lambda case: time.sleep(seconds)


TABLE = [
    pytest.param("wedged", {}, {}, refused(500), commands("AT+CFUN=0", "AT+CFUN=1"), sends, id="wedged-radio-cycle"),
    pytest.param("wedged", {}, {}, refused(500), commands("AT+CFUN=4", "AT+CFUN=1"), sends, id="wedged-cfun-4"),
    pytest.param(
        "wedged", {"wedged_as": "no-prompt"}, {"reset_seconds": 0.2}, no_prompt, reset, sends, id="wedged-no-prompt-reset"
    ),
    pytest.param("wedged", {}, {}, refused(500), commands("AT+CFUN=1"), refused(500), id="wedged-on-is-no-cycle"),
    pytest.param("hung", {}, {}, hung, lambda case: case.reopen(), answers, id="hung-reopened"),
    pytest.param("hung", {"hung_reboot": 0.9}, {}, hung, wait_for_boot, answers, id="hung-reboots"),
    pytest.param(
        "re-enumerated", {"absent_seconds": 0.4}, {"link": "ttyGSM0"}, gone, waiting(0), back_under_another_name,
        id="re-enumerated",
    ),
    pytest.param(
        "re-enumerated", {"absent_seconds": 30}, {"link": "ttyGSM0"}, gone, by_hand("re-enumerated"),
        back_under_another_name, id="re-enumerated-mended-early",
    ),
    pytest.param("slow-reset", {"reset_seconds": 0.8}, {}, reset_takes(0.8), by_hand("slow-reset"), reset_takes(0.3),
                 id="slow-reset"),
    pytest.param("urc-flood", {}, {}, flooding, by_hand("urc-flood"), flood_over, id="urc-flood"),
    pytest.param("memory-full", {}, {"memory_size": 3}, not_announced, delete_one, announced, id="memory-full"),
    pytest.param("no-credit", {"credit_error": 500}, {}, refused(500), by_hand("no-credit"), sends, id="no-credit-500"),
    pytest.param("no-credit", {"credit_error": 321}, {}, refused(321), by_hand("no-credit"), sends, id="no-credit-300s"),
    pytest.param("sim-removed", {}, {}, no_sim, insert, sim_back, id="sim-removed"),
    pytest.param("sim-removed", {"removed_for": 0.3}, {}, no_sim, waiting(0.3), sim_back, id="sim-removed-for"),
    pytest.param(
        "deregistered", {"deregistered_for": 0.5}, {}, off_the_network, waiting(0), network_back, id="deregistered"
    ),
    pytest.param("held", {"holder": "ModemManager"}, {}, held, by_hand("held"), let_go, id="held"),
]


@pytest.mark.parametrize("name,options,sim_options,broken,mend,mended", TABLE)
def test_failure_begun_then_mended(modem_sim, at_client, tmp_path, name, options, sim_options, broken, mend, mended):
    if "link" in sim_options:
        sim_options = dict(sim_options, link=str(tmp_path / sim_options["link"]))
    if name == "held":
        options = dict(options, lock_dir=str(tmp_path))
    sim = modem_sim(**sim_options)
    case = Case(sim, at_client, tmp_path)
    if name == "deregistered":
        case.at("AT+CREG=1")
    answers(case)
    sim.fault(name, **options)
    time.sleep(0.05)
    broken(case)
    mend(case)
    mended(case)
    begun = [entry for entry in sim.faults if entry.get("begun") == name]
    assert len(begun) == 1 and set(options) <= set(begun[0]["options"])


@pytest.mark.parametrize(
    "name,options,message",
    [
        ("melted", {}, "unknown failure"),
        ("wedged", {"colour": 1}, "do not apply"),
        ("wedged", {"wedged_as": "smoke"}, "wedged_as"),
        ("no-credit", {"credit_error": 1}, "credit_error"),
        ("held", {"holder": "a-name-far-too-long"}, "holder"),
        ("sim-inserted", {"removed_for": 1}, "no options"),
    ],
)
def test_unknown_failures_and_options_are_refused(modem_sim, name, options, message):
    sim = modem_sim()
    with pytest.raises(ValueError, match=message):
        sim.fault(name, **options)


def test_the_control_fifo_begins_and_mends_failures(modem_sim, at_client, tmp_path):
    fifo, record = tmp_path / "control", tmp_path / "record.jsonl"
    sim = modem_sim(control=str(fifo), record=str(record))
    case = Case(sim, at_client, tmp_path)
    with open(fifo, "w") as control:
        control.write('{"fault": "no-credit", "options": {"credit_error": 42}}\n{"fault": "melted"}\n')
    sim.wait_for_faults(1)
    refused(42, (NUMBER,))(case)
    with open(fifo, "w") as control:
        control.write('{"mend": "no-credit"}\n')
    sim.wait_for_faults(2)
    sends(case)
    entries = [json.loads(line) for line in record.read_text().splitlines()]
    assert {"fault": {"begun": "no-credit", "options": {"credit_error": 42, "fault_after": 0.0}}} in entries
    assert {"fault": {"ended": "no-credit"}} in entries
    assert any("unknown failure" in entry.get("control_error", "") for entry in entries)


def test_a_failure_of_the_scenario_begins_after_fault_after(modem_sim, at_client, tmp_path):
    sim = modem_sim("no-credit", fault_after=0.3)
    case = Case(sim, at_client, tmp_path)
    sends(case)
    sim.wait_for_faults(1, timeout=2)
    refused(41, (NUMBER,))(case)
