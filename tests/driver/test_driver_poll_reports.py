"""Status reports taken after sendSms returned, on both routes a modem offers, over one
long-lived connection: pollStatusReports and the reports it keeps between calls."""

import time

import pytest

from gsmmodem.modem import GsmModem

NUMBER = "+4915112345678"
ROUTES = pytest.mark.parametrize("route", ["routed", "stored"])


@pytest.fixture
def modem_on(connected_modem):
    """``modem_on(route, scenario, sim options...)``: a simulated modem reporting on ``route``, and a connected GsmModem."""
    return lambda route, scenario="ok", **sim_options: connected_modem(scenario, report_routes=route, **sim_options)


@ROUTES
def test_a_report_requested_without_waiting_comes_by_poll(modem_on, route):
    sim, modem = modem_on(route, report_delay=0.2, csms=1)
    sent = modem.sendSms(NUMBER, "hello", requestReport=True)
    assert sim.parts[0]["status_report"] is True
    assert modem.pollStatusReports(0) == []  # not due yet: nothing waited for
    started = time.monotonic()
    [report] = modem.pollStatusReports(5)
    assert time.monotonic() - started < 2  # returns once one is in hand
    assert (report.reference, report.number, report.outcome) == (sent.reference, NUMBER, "delivered")
    if route == "stored":
        assert any(command.startswith("AT+CMGD=") for command in sim.commands)  # read, then deleted
    else:
        assert "AT+CNMA" in sim.commands  # phase 2+ (AT+CSMS service 1) wants each acknowledged
    assert modem.pollStatusReports(0.3) == []


@ROUTES
@pytest.mark.parametrize("wait", [False, True], ids=["second-not-waiting", "second-waiting"])
def test_a_report_that_came_during_a_later_send_is_kept_for_the_poll(modem_on, route, wait):
    # The second message takes longer than the first one's report: three parts, each answered late.
    sim, modem = modem_on(route, "slow-submit", delay=0.2, report_delay=0.2)
    first = modem.sendSms(NUMBER, "first", requestReport=True)
    second = modem.sendSms(NUMBER, "b" * 400, waitForDeliveryReport=wait, deliveryTimeout=5)
    returned = time.monotonic()
    [first_report] = [report for report in sim.wait_for_reports(1) if report["reference"] == first.reference]
    assert first_report["emitted"] < returned  # it arrived while the second message was on its way
    reports = modem.pollStatusReports(0)
    assert first.reference in [report.reference for report in reports]
    if wait:
        assert second.status == second.DELIVERED
        assert not set(second.references) & {report.reference for report in reports}


def test_poll_enables_reports_and_several_messages_share_the_connection(modem_on):
    sim, modem = modem_on("routed", report_delay=0.05)
    assert modem.pollStatusReports(0) == []
    assert any(command.startswith("AT+CNMI=") for command in sim.commands)
    references = [modem.sendSms(NUMBER, "message %d" % n, requestReport=True).reference for n in range(3)]
    seen = []
    deadline = time.monotonic() + 5
    while len(seen) < 3 and time.monotonic() < deadline:
        seen += [report.reference for report in modem.pollStatusReports(1)]
    assert sorted(seen) == references
    assert not any(command.startswith("AT+CMGL") for command in sim.commands)  # nothing stored to look for


@pytest.mark.parametrize("sent_again", [False, True], ids=["poll-first", "send-first"])
def test_reports_stored_while_no_one_listened_come_by_the_first_poll(modem_sim, sent_again):
    # As when a relay was down: the modem kept the report and announced it to no one.
    sim = modem_sim(report_routes="stored", report_delay=0.1)
    away = GsmModem(sim.port)
    away.connect()
    try:
        sent = away.sendSms(NUMBER, "while away", requestReport=True)
    finally:
        away.close()
    [stored] = sim.wait_for_reports(1)
    assert stored["route"] == "stored"
    modem = GsmModem(sim.port)
    modem.connect()
    try:
        if sent_again:  # reports are on before the first poll
            modem.sendSms(NUMBER, "back", requestReport=True)
        reports = modem.pollStatusReports(0)
        assert sent.reference in [report.reference for report in reports]
        [report] = [report for report in reports if report.reference == sent.reference]
        assert (report.number, report.outcome) == (NUMBER, "delivered")
        assert "AT+CMGD=%d" % stored["index"] in sim.commands  # handed out, then deleted
        assert sent.reference not in [report.reference for report in modem.pollStatusReports(0.3)]
    finally:
        modem.close()
    assert sum(command.startswith("AT+CMGL") for command in sim.commands) == 1  # looked for once


@pytest.mark.parametrize("owns_sim", [True, False])
def test_reports_kept_among_received_messages_are_listed_only_on_the_programs_sim(modem_sim, owns_sim):
    sim = modem_sim(report_routes="stored", report_delay=0.05, report_memory="SM")
    sim.deliver(**{"from": NUMBER, "text": "a person's message"})
    away = GsmModem(sim.port)
    away.connect()
    try:
        sent = away.sendSms(NUMBER, "while away", requestReport=True)
        sim.wait_for_reports(1)
    finally:
        away.close()
    modem = GsmModem(sim.port, owns_sim=owns_sim)
    modem.connect()
    try:
        reports = modem.pollStatusReports(0)
        assert [report.reference for report in reports] == ([sent.reference] if owns_sim else [])
        unread = [entry[0] for entry in sim._modem.storage["SM"].values()].count(0)
        assert unread == (0 if owns_sim else 2)  # listing marks read: only on the program's own SIM
    finally:
        modem.close()


def test_poll_refuses_a_bad_timeout_and_a_modem_not_connected(modem_sim):
    modem = GsmModem(modem_sim().port)
    with pytest.raises(ValueError):
        modem.pollStatusReports(-1)
    with pytest.raises(Exception, match="connect\\(\\) has not been called"):
        modem.pollStatusReports(0)
