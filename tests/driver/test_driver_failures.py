"""The driver against each failure the simulator plays, begun while it is connected: what
the caller sees (an error within its deadline, whose fault a refusal is) and the primitive
that mends it (cycleRadio, reset, a reconnect). One table; each row's ``check`` does the
run and names the bound it holds to.
"""

import time

import pytest
from serial import SerialException

from gsmmodem import refusals
from gsmmodem.exceptions import CmsError, CommandError, InvalidStateException, SendInDoubtException, TimeoutException
from gsmmodem.modem import GsmModem
from gsmmodem.portlock import PortInUseError

NUMBER, OTHER = "+4915112345678", "+4915187654321"
FAST = {"command_timeout": 1.0, "prompt_timeout": 0.5, "probe_timeout": 0.6}


def within(seconds, action):
    """Runs ``action``; its outcome (what it returned, or the exception), failing if it took longer."""
    started = time.monotonic()
    try:
        outcome = action()
    except Exception as error:  # noqa: BLE001 - the outcome is what the rows look at
        outcome = error
    took = time.monotonic() - started
    assert took < seconds, "%s took %.2f s, more than %.1f" % (action, took, seconds)
    return outcome


def sends(modem):
    sent = within(2, lambda: modem.sendSms(NUMBER, "after"))
    assert not isinstance(sent, Exception), sent


def refused(code, kind, numbers=(NUMBER, OTHER)):
    def check(modem):
        for number in numbers:
            error = within(2, lambda: modem.sendSms(number, "refused"))
            assert isinstance(error, CmsError) and error.code == code, error
            assert refusals.classify(error).kind == kind
        return error

    return check


def wedged_then_cycled(sim, modem, case):
    refused(500, refusals.TEMPORARY)(modem)
    within(3, modem.cycleRadio)
    assert sim.commands[-2:] == ["AT+CFUN=1", "AT+CPIN?"] and "AT+CFUN=4" in sim.commands
    sends(modem)


def wedged_without_prompt(sim, modem, case):
    error = within(0.5 + 1.0 + 0.5, lambda: modem.sendSms(NUMBER, "no prompt"))  # prompt, then the ESC's answer
    assert isinstance(error, TimeoutException) and not isinstance(error, SendInDoubtException), error
    within(3, modem.cycleRadio)
    sends(modem)


def wedged_where_cycling_is_unsafe(sim, modem, case):
    refused(500, refusals.TEMPORARY, (NUMBER,))(modem)
    error = within(0.5, modem.cycleRadio)
    assert isinstance(error, InvalidStateException) and "reset it instead" in str(error)
    assert not any(command.startswith("AT+CFUN") for command in sim.commands)
    took = within(3, modem.reset)
    assert took < 1.5
    sends(modem)


def slow_reset_waited_for(sim, modem, case):
    took = within(3.5, modem.reset)
    assert 1.0 <= took < 2.5
    assert sim.commands.count("ATE0") == 2  # prepared again, as at connect
    sends(modem)


def slow_reset_past_its_settle_time(sim, modem, case):
    error = within(0.8 + 0.8, modem.reset)
    assert isinstance(error, TimeoutException) and "did not start again within 0.8 s" in str(error)
    error = within(1, lambda: modem.sendSms(NUMBER, "x"))  # closed: connect it again
    assert isinstance(error, InvalidStateException) and "because reset() failed: TimeoutException" in str(error)


def hung_then_reopened(sim, modem, case):
    error = within(0.5 + 1.0 + 0.5, lambda: modem.sendSms(NUMBER, "into the void"))
    assert isinstance(error, TimeoutException) and "no '> ' prompt" in str(error), error
    error = within(0.6 + 0.3, lambda: modem.ping(0.6))
    assert isinstance(error, TimeoutException)
    modem.close()
    within(2, modem.connect)  # a new open of the port wakes it
    sends(modem)


def flood_cannot_extend_a_wait(sim, modem, case):
    sim.fault("urc-flood", urc_interval=0.01)
    assert within(1.5, lambda: modem.imei) == "356938035643809"
    assert within(2, lambda: modem.waitForNetworkCoverage(2)) == 21
    sends(modem)
    error = within(0.6 + 0.4, lambda: modem.pollStatusReports(0.6))
    assert error == []
    sim.fault("no-credit", credit_error=42)
    refused(42, refusals.TEMPORARY, (NUMBER,))(modem)


def flood_with_a_late_answer(sim, modem, case):
    sim.fault("urc-flood", urc_interval=0.01)
    error = within(0.5 + 0.5, lambda: modem.sendSms(NUMBER, "late"))
    assert isinstance(error, SendInDoubtException), error


def no_credit(code):
    def check(sim, modem, case):
        refused(code, refusals.TEMPORARY)(modem)
        sim.mend("no-credit")
        time.sleep(0.05)
        sends(modem)

    return check


def unassigned_number(sim, modem, case):
    error = refused(1, refusals.MESSAGE, (NUMBER,))(modem)
    assert refusals.classify(error).permanent and not refusals.classify(error).sim_level
    sends_to_other = within(2, lambda: modem.sendSms(OTHER, "fine"))
    assert not isinstance(sends_to_other, Exception)


def sim_removed(sim, modem, case):
    error = refused(310, refusals.SIM, (NUMBER,))(modem)
    assert refusals.classify(error).sim_level


def deregistered_for_a_while(sim, modem, case):
    refused(331, refusals.TEMPORARY, (NUMBER,))(modem)
    with pytest.raises(TimeoutException):
        modem.waitForNetworkCoverage(0.2)
    assert within(2, lambda: modem.waitForNetworkCoverage(1.5)) == 21
    sends(modem)


def re_enumerated(sim, modem, case):
    error = within(2, lambda: modem.sendSms(NUMBER, "gone"))
    assert isinstance(error, SerialException), error
    modem.close()
    _, new = sim.wait_for_ports(2, timeout=3)
    again = GsmModem(new["link"], **FAST)
    case.append(again)
    within(2, again.connect)
    assert again.imei == "356938035643809"  # the same modem, under its new name
    sends(again)


def held_by_another_program(sim, modem, case):
    modem.close()
    waiting = GsmModem(sim.port, lock_timeout=0.3, **FAST)
    error = within(1.5, waiting.connect)
    assert isinstance(error, PortInUseError), error
    assert error.holder.startswith("minicom (pid ") and "minicom (pid" in str(error)
    sim.mend("held")
    time.sleep(0.1)
    within(2, waiting.connect)
    case.append(waiting)
    sends(waiting)


def memory_full(sim, modem, case):
    sim.deliver(text="waits for room")
    [part] = sim.wait_for_incoming(1)
    assert part["route"] == "held: memory full"
    assert within(0.4 + 0.4, lambda: modem.pollIncoming(0.4)) == []  # not announced: nothing to take
    sim.mend("memory-full")  # what deleting the modem's entries does
    [message] = within(2, lambda: modem.pollIncoming(1.5))
    assert message.text == "waits for room"


# failure (begun once connected), its options, simulator options, GsmModem options, check.
TABLE = [
    pytest.param("wedged", {}, {}, {"profile": {"radio_pause": 0.1}}, wedged_then_cycled, id="wedged-cycleRadio"),
    pytest.param(
        "wedged", {"wedged_as": "no-prompt"}, {}, {"profile": {"radio_pause": 0.1}}, wedged_without_prompt,
        id="wedged-no-prompt-cycleRadio",
    ),
    pytest.param(
        "wedged", {}, {}, {"profile": {"family": "cinterion", "reset_quiet": 0.2}}, wedged_where_cycling_is_unsafe,
        id="wedged-unsafe-cycle-reset",
    ),
    pytest.param(
        "slow-reset", {"reset_seconds": 1.0}, {}, {"profile": {"reset_settle": 3.0, "reset_quiet": 0.2}},
        slow_reset_waited_for, id="slow-reset-waited-for",
    ),
    pytest.param(
        "slow-reset", {"reset_seconds": 3.0}, {}, {"profile": {"reset_settle": 0.8, "reset_quiet": 0.2}},
        slow_reset_past_its_settle_time, id="slow-reset-past-settle",
    ),
    pytest.param("hung", {}, {}, {}, hung_then_reopened, id="hung"),
    pytest.param(None, {}, {}, {}, flood_cannot_extend_a_wait, id="urc-flood"),
    pytest.param(None, {}, {"scenario": "slow-submit", "delay": 3.0}, {"submit_timeout": 0.5}, flood_with_a_late_answer,
                 id="urc-flood-late-answer"),
    pytest.param("no-credit", {"credit_error": 38}, {}, {}, no_credit(38), id="no-credit-38"),
    pytest.param("no-credit", {"credit_error": 41}, {}, {}, no_credit(41), id="no-credit-41"),
    pytest.param("no-credit", {"credit_error": 42}, {}, {}, no_credit(42), id="no-credit-42"),
    pytest.param("no-credit", {"credit_error": 47}, {}, {}, no_credit(47), id="no-credit-47"),
    pytest.param("no-credit", {"credit_error": 500}, {}, {}, no_credit(500), id="no-credit-500"),
    pytest.param("no-credit", {"credit_error": 350}, {}, {}, no_credit(350), id="no-credit-350"),
    pytest.param(None, {}, {"refuse": NUMBER}, {}, unassigned_number, id="unassigned-number"),
    pytest.param("sim-removed", {}, {}, {}, sim_removed, id="sim-removed"),
    pytest.param("deregistered", {"deregistered_for": 0.6}, {}, {}, deregistered_for_a_while, id="deregistered"),
    pytest.param("re-enumerated", {"absent_seconds": 0.3}, {"link": "ttyGSM0"}, {}, re_enumerated, id="re-enumerated"),
    pytest.param("held", {}, {}, {}, held_by_another_program, id="held"),
    pytest.param("memory-full", {}, {"memory_size": 3}, {}, memory_full, id="memory-full"),
]


@pytest.mark.parametrize("failure,options,sim_options,modem_options,check", TABLE)
def test_driver_against_failure(modem_sim, tmp_path, monkeypatch, failure, options, sim_options, modem_options, check):
    sim_options = dict(sim_options)
    scenario = sim_options.pop("scenario", "ok")
    if "link" in sim_options:
        sim_options["link"] = str(tmp_path / sim_options["link"])
    if failure == "held":
        import gsmmodem.uucp_lock

        options = dict(options, lock_dir=str(tmp_path))
        monkeypatch.setattr(gsmmodem.uucp_lock, "LOCK_FOLDER", str(tmp_path))
    sim = modem_sim(scenario, **sim_options)
    modem = GsmModem(sim.port, **dict(FAST, **modem_options))
    others = []
    try:
        modem.connect()
        if failure is not None:
            sim.fault(failure, **options)
            if failure == "held":   # its holder is another process: begun, then holding (two records)
                sim.wait_for_faults(2, timeout=5)
            time.sleep(0.05)
        check(sim, modem, others)
    finally:
        for opened in [modem] + others:
            opened.close()


@pytest.mark.parametrize(
    "holder,held_by,fix",
    [
        ("minicom", "lock file", "minicom (pid %d) holds it: end that program or wait for it"),
        ("ModemManager", "lock file", "ModemManager holds it: stop it (sudo systemctl stop ModemManager) or tell it to "
                                      "leave this modem alone"),
        ("ModemManager", "flock", "ModemManager holds it: stop it (sudo systemctl stop ModemManager) or tell it to "
                                  "leave this modem alone"),
    ],
)
def test_scan_names_the_program_holding_the_port(modem_sim, tmp_path, monkeypatch, holder, held_by, fix):
    import gsmmodem.uucp_lock
    from gsmmodem.cli.probe import probe_port

    monkeypatch.setattr(gsmmodem.uucp_lock, "LOCK_FOLDER", str(tmp_path))
    monkeypatch.setattr(gsmmodem.uucp_lock, "OTHER_FOLDERS", ())
    sim = modem_sim()
    lock_dir = str(tmp_path) if held_by == "lock file" else str(tmp_path / "absent")
    sim.fault("held", holder=holder, lock_dir=lock_dir, held_flock=held_by == "flock")
    [record] = [entry for entry in sim.wait_for_faults(2) if "pid" in entry]
    facts = within(1.5, lambda: probe_port(sim.port))
    assert facts.status == "busy"
    assert facts.reason == "busy: locked by %s (pid %d)" % (holder, record["pid"])
    assert facts.fix == (fix % record["pid"] if "%d" in fix else fix)
    assert sim.commands == []  # the holder's port was not touched


def test_a_flood_does_not_keep_the_first_at_waiting(modem_sim):
    sim = modem_sim("echo-only+urc-flood", urc_interval=0.01)
    modem = GsmModem(sim.port, probe_timeout=0.6)
    error = within(0.6 + 0.5, modem.connect)
    assert isinstance(error, TimeoutException) and "no answer to AT" in str(error)
    assert any("^RSSI: 17" in line for line in error.data or [])


def test_a_refused_reset_leaves_the_modem_connected(modem_sim):
    sim = modem_sim()
    modem = GsmModem(sim.port, profile={"reset_command": "AT+NOSUCH"}, **FAST)
    try:
        modem.connect()
        with pytest.raises(CommandError):
            modem.reset()
        sends(modem)
    finally:
        modem.close()
