"""What a connected modem says about itself (IMEI, IMSI, maker, model, signal, network, registration),
read through GsmModem's properties against the simulator."""

import pytest

from gsmmodem.exceptions import InvalidStateException
from gsmmodem.modem import GsmModem


@pytest.fixture
def connected(connected_modem):
    """``connected(scenario, sim options...)``: a GsmModem connected to a simulated modem."""
    return lambda scenario="ok", **sim_options: connected_modem(scenario, **sim_options)[1]


def test_every_property_reads_its_answer(connected):
    modem = connected(imei="490154203237518", imsi="262011234567890", manufacturer="Acme", model="M1",
                      operator="Telekom.de", rssi=17)
    assert (modem.imei, modem.imsi, modem.manufacturer, modem.model) == ("490154203237518", "262011234567890",
                                                                        "Acme", "M1")
    assert (modem.signalStrength, modem.networkName, modem.registration) == (17, "Telekom.de", "home")


@pytest.mark.parametrize("scenario, word", [("roaming", "roaming"), ("denied", "denied"),
                                            ("searching-forever", "searching")])
def test_registration_is_a_word(connected, scenario, word):
    assert connected(scenario).registration == word


def test_an_unknown_signal_is_minus_one(connected):
    assert connected("signal-unknown", polls=5).signalStrength == -1


def test_a_modem_that_is_not_connected_says_so(modem_sim):
    modem = GsmModem(modem_sim().port)
    with pytest.raises(InvalidStateException, match="cannot read the IMEI .*connect\\(\\) has not been called"):
        modem.imei


@pytest.mark.parametrize("scenario, options, memories", [
    ("ok", {"memory_size": 30}, [("SM", 0, 30)]),
    ("memory-full", {"memory_size": 5}, [("SM", 5, 5)]),  # full: no new message is announced until one goes
])
def test_the_message_memories_in_use_say_how_full_they_are(connected, scenario, options, memories):
    assert connected(scenario, **options).messageMemories == memories
