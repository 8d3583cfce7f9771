"""Modem profiles (matched on AT+CGMI / AT+CGMM, a caller's dict read over them, used where
the driver would otherwise guess) and the table that tells whose fault a refusal is."""

import pytest

from gsmmodem import profiles, refusals
from gsmmodem.exceptions import CmsError, CommandError
from gsmmodem.modem import GsmModem


@pytest.mark.parametrize(
    "manufacturer,model,family",
    [
        ("Quectel", "EC25", "quectel"),
        ("QUECTEL Incorporated", "BG96", "quectel"),
        ("huawei", "E3372", "huawei"),
        ("SIMCOM_Ltd", "SIMCOM_SIM800L", "simcom"),
        ("Cinterion", "EHS6", "cinterion"),
        ("SIEMENS", "MC35i", "cinterion"),
        ("modemsim", "Simulated GSM modem", "generic"),
        (None, None, "generic"),
        ("\x1b]0;owned\x07Quectel", "x", "quectel"),
    ],
)
def test_a_modem_is_matched_to_its_family(manufacturer, model, family):
    profile = profiles.resolve(manufacturer, model)
    assert profile["family"] == family
    assert set(profile) == set(profiles.DEFAULTS)


@pytest.mark.parametrize(
    "override,key,value",
    [
        ({"reset_settle": 45}, "reset_settle", 45),
        ({"ignore": ["^RSSI:"]}, "ignore", ("^RSSI:",)),
        ({"family": "cinterion"}, "radio_cycle_safe", False),
        ({"family": "cinterion", "radio_cycle_safe": True}, "radio_cycle_safe", True),
        ({"setup": ['AT+QURCCFG="urcport","usbat"']}, "setup", ('AT+QURCCFG="urcport","usbat"',)),
    ],
)
def test_a_callers_dict_is_read_over_the_table(override, key, value):
    assert profiles.resolve("Quectel", "EC25", override)[key] == value


@pytest.mark.parametrize(
    "override,message",
    [
        ({"reset_setle": 3}, "unknown modem profile key"),
        ({"reset_settle": "soon"}, "reset_settle"),
        ({"reset_settle": -1}, "reset_settle"),
        ({"radio_cycle_safe": 1}, "radio_cycle_safe"),
        ({"setup": ["ATD+15550123;\rAT"]}, "no AT command line"),
        ({"reset_command": "reboot"}, "no AT command line"),
        ({"report_ds": []}, "report_ds"),
        ({"family": "nokia"}, "no modem family"),
    ],
)
def test_a_wrong_override_is_refused_before_any_io(override, message):
    with pytest.raises(ValueError, match=message):
        GsmModem("/dev/null/none", profile=override)


def test_connect_takes_the_profile_of_the_modem_and_uses_it(modem_sim):
    sim = modem_sim("urc-flood", manufacturer="Quectel", model="EC25", urc_interval=0.02)
    modem = GsmModem(sim.port, profile={
        "ignore": ("^RSSI:", "^BOOT:"), "report_ds": (1,), "setup": ("AT+CSCS=\"GSM\"", "AT+NOSUCH"),
    })
    try:
        modem.connect()
        assert modem.identified == ("Quectel", "EC25")
        assert modem.profile["family"] == "quectel" and modem.profile["reset_settle"] == 30.0
        assert 'AT+CSCS="GSM"' in sim.commands and "AT+NOSUCH" in sim.commands  # refused, and no harm
        modem.pollStatusReports(0.1)
        assert [c for c in sim.commands if c.startswith("AT+CNMI=")][0] == "AT+CNMI=2,0,0,1,0"  # <ds> 1 first
        assert modem.sendSms("+4915112345678", "hi").reference == 0
    finally:
        modem.close()


def test_the_default_modem_keeps_the_drivers_own_choices(modem_sim):
    sim = modem_sim()
    modem = GsmModem(sim.port)
    try:
        modem.connect()
        assert modem.profile == profiles.DEFAULTS
        modem.pollStatusReports(0.1)
        assert [c for c in sim.commands if c.startswith("AT+CNMI=")][0] == "AT+CNMI=2,0,0,2,0"
    finally:
        modem.close()


@pytest.mark.parametrize(
    "error,kind",
    [
        (("CMS", 1), refusals.MESSAGE),
        (("CMS", 96), refusals.MESSAGE),
        (("CMS", 304), refusals.MESSAGE),
        (("CMS", 38), refusals.TEMPORARY),
        (("CMS", 41), refusals.TEMPORARY),
        (("CMS", 42), refusals.TEMPORARY),
        (("CMS", 47), refusals.TEMPORARY),
        (("CMS", 500), refusals.TEMPORARY),
        (("CMS", 331), refusals.TEMPORARY),
        (("CMS", 350), refusals.TEMPORARY),
        (("CMS", 540), refusals.TEMPORARY),
        (("CMS", "network busy"), refusals.TEMPORARY),
        ((None, None), refusals.TEMPORARY),
        (("CMS", 8), refusals.SIM),
        (("CMS", 50), refusals.SIM),
        (("CMS", 310), refusals.SIM),
        (("CMS", 330), refusals.SIM),
        (("CME", 10), refusals.SIM),
        (CmsError("AT+CMGS=20", 1), refusals.MESSAGE),
        (CommandError("AT+CMGS=20"), refusals.TEMPORARY),
    ],
)
def test_whose_fault_a_refusal_is(error, kind):
    refusal = refusals.classify(error)
    assert refusal.kind == kind
    assert refusal.permanent == (kind == refusals.MESSAGE) and refusal.sim_level == (kind == refusals.SIM)
    assert refusal.why


def test_every_code_in_the_table_has_one_of_the_three_kinds():
    assert {kind for kind, _ in refusals.TABLE.values()} == {refusals.MESSAGE, refusals.SIM, refusals.TEMPORARY}


def test_a_streak_tells_a_run_of_refusals_for_different_recipients():
    streak = refusals.Streak()
    no_credit, congestion = refusals.classify(("CMS", 41)), refusals.classify(("CMS", 42))
    streak.note(refusals.classify(("CMS", 1)), "+1")  # the message's own: not the modem's
    assert (streak.in_a_row, streak.alike) == (0, 0)
    for recipient in ("+1", "+2", "+2", "+3"):
        streak.note(no_credit, recipient)
    assert (streak.in_a_row, streak.alike) == (4, 3)
    streak.note(congestion, "+4")  # another refusal starts another run
    assert (streak.in_a_row, streak.alike) == (5, 1)
    streak.accepted()
    assert (streak.in_a_row, streak.alike) == (0, 0)
