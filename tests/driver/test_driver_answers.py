"""Reading registration, signal, SIM state and message reference out of answer lines."""

import pytest

from gsmmodem.answers import (
    listed_index, message_reference, message_service, offers_memory, registration_status, signal_rssi, sim_state,
)


@pytest.mark.parametrize(
    "lines, stat",
    [
        (["+CREG: 0,1"], 1),
        (["+CREG: 0,5"], 5),
        (['+CREG: 2,1,"00C3","0A1B2C3D"'], 1),  # four fields (AT+CREG=2)
        (['+CREG: 2,5,"00C3","0A1B2C3D",7'], 5),  # five, with the access technology
        (["+CREG:0,2"], 2),  # no space
        # Unsolicited codes under the same prefix: "+CREG: <stat>[,<lac>,<ci>[,<AcT>]]".
        (["+CREG: 2", "+CREG: 0,1"], 1),
        (["+CREG: 0,1", "+CREG: 2"], 1),
        (['+CREG: 0,3', '+CREG: 1,"00C3","0A1B2C3D"'], 3),
        (['+CREG: 1,"00C3","0A1B2C3D",7', "+CREG: 0,2"], 2),
        (['+CREG: 1,"00C3","0A1B2C3D"'], None),
        (["+CREG: 1"], None),
        ([], None),
    ],
)
def test_registration_status(lines, stat):
    assert registration_status(lines) == stat


@pytest.mark.parametrize(
    "lines, rssi",
    [(["+CSQ: 21,99"], 21), (["+CSQ:99,99"], 99), (["+CSQ: 0,0"], 0), (["+CSQ: ,"], None), ([], None)],
)
def test_signal_rssi(lines, rssi):
    assert signal_rssi(lines) == rssi


@pytest.mark.parametrize(
    "lines, service",
    [(["+CSMS: 1,1,1,1"], 1), (["+CSMS:0,1,1,1"], 0), (["+CSMS: \u00b9,1,1,1"], None), (["+CSMS: "], None), ([], None)],
    ids=["phase-2-plus", "no-space", "superscript-digit", "empty", "none"],
)
def test_message_service(lines, service):
    assert message_service(lines) == service


@pytest.mark.parametrize(
    "lines, state",
    [
        (["+CPIN: READY"], "READY"),
        (["+CPIN:READY"], "READY"),
        (["+CPIN: SIM PIN"], "SIM PIN"),
        (['+CPIN: "SIM PUK"'], "SIM PUK"),
        (["+CPIN: ph-net pin"], "PH-NET PIN"),
        ([], None),
    ],
)
def test_sim_state(lines, state):
    assert sim_state(lines) == state


@pytest.mark.parametrize(
    "lines, reference",
    [(["+CMGS: 7"], 7), (["+CMGS:255"], 255), (['+CMGS: 12,"24/01/01,12:00:00+04"'], 12), ([], None)],
)
def test_message_reference(lines, reference):
    assert message_reference(lines) == reference


@pytest.mark.parametrize(
    "lines, offered",
    [
        (['+CPMS: ("SM","ME","SR"),("SM","ME"),("SM","ME")'], True),
        (['+CPMS:("ME","SR"),("ME"),("ME")'], True),
        (['+CPMS: ( "sr" ),("SM"),("SM")'], True),
        # Only where reports are written or received: not one to read from.
        (['+CPMS: ("SM","ME"),("SM","ME","SR"),("SM","ME","SR")'], False),
        (['+CPMS: ("SM","ME","SRX"),("SM"),("SM")'], False),
        (["+CPMS: 3,30,3,30,3,30"], False),  # a reading, not the list
        ([], False),
    ],
)
def test_offers_memory(lines, offered):
    assert offers_memory(lines, "SR") is offered


@pytest.mark.parametrize(
    "line, index",
    [("+CMGL: 3,0,,23", 3), ("+CMGL:12,1,\"x\",23", 12), ("+CMGL: 65536,0,,23", None), ("+CMGL: ,0,,23", None)],
)
def test_listed_index(line, index):
    assert listed_index(line) == index
