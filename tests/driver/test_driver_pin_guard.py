"""The PIN guard over scripted modems: how a SIM is known, what the process keeps of a
refused PIN, and a modem that leaves the optional questions unanswered."""

import time

import pytest
from driver_fakes import ScriptedSerial, open_scripted

import gsmmodem.modem
from gsmmodem import pin_guard
from gsmmodem.exceptions import IncorrectPinError, LastPinAttemptError, PinRefusedBeforeError
from gsmmodem.modem import GsmModem

OK = b"\r\nOK\r\n"
REFUSED = b"\r\n+CME ERROR: 16\r\n"


def locked(**changes):
    script = {
        "AT": OK, "ATE0": OK, "AT+CMEE=1": OK, "AT+CPIN?": b"\r\n+CPIN: SIM PIN\r\n" + OK, "AT+CMGF=0": OK,
        'AT+CPIN="1111"': REFUSED, "AT+CGMI": b"\r\nACME\r\n" + OK, "AT+CGMM": b"\r\nStick 1\r\n" + OK,
    }
    script.update(changes)
    return script


@pytest.fixture
def modem_on(monkeypatch):
    """modem_on(script, port): a GsmModem whose connect opens a ScriptedSerial playing ``script``."""

    def make(script, port="/dev/pts/fake"):
        serial = ScriptedSerial(script)
        open_scripted(monkeypatch, serial)
        return GsmModem(port, command_timeout=5.0), serial

    return make


def test_a_modem_silent_to_the_questions_costs_a_second_each_and_is_keyed_by_port(modem_on, tmp_path):
    # Neither AT+CCID nor the other questions are answered: one wait for the SIM's
    # identity, one for its attempts left (a modem silent to the first may tell the
    # second, and that one saves the last attempt), then the PIN.
    modem, serial = modem_on(locked(), str(tmp_path / "ttyUSB0"))
    started = time.monotonic()
    with pytest.raises(IncorrectPinError) as refused:
        modem.connect("1111")
    assert time.monotonic() - started < 3.5
    assert not isinstance(refused.value, PinRefusedBeforeError)
    assert [line for line in serial.lines if line.startswith(("AT+C", "AT^", "AT+Q", "AT+I"))] == [
        "AT+CMEE=1", "AT+CGMI", "AT+CGMM", "AT+CPIN?", "AT+CCID", 'AT+CPINR="SIM PIN"', 'AT+CPIN="1111"'
    ]
    # Another name for the same port is the same SIM; another port is another.
    (tmp_path / "modem").symlink_to(tmp_path / "ttyUSB0")
    modem, serial = modem_on(locked(), str(tmp_path / "modem"))
    with pytest.raises(PinRefusedBeforeError):
        modem.connect("1111")
    assert 'AT+CPIN="1111"' not in serial.lines
    modem, serial = modem_on(locked(), str(tmp_path / "ttyUSB1"))
    with pytest.raises(IncorrectPinError):
        modem.connect("1111")
    assert 'AT+CPIN="1111"' in serial.lines


def test_an_iccid_given_by_another_command_identifies_the_sim(modem_on):
    answers = {"AT+CCID": b"\r\nERROR\r\n", "AT+ICCID": b"\r\nERROR\r\n",
               "AT+QCCID": b"\r\n+QCCID: 89860318760214567891\r\n" + OK}
    modem, serial = modem_on(locked(**answers), "/dev/ttyUSB2")
    with pytest.raises(IncorrectPinError):
        modem.connect("1111")
    modem, serial = modem_on(locked(**answers), "/dev/ttyUSB3")
    with pytest.raises(PinRefusedBeforeError):
        modem.connect("1111")
    assert "AT^ICCID?" not in serial.lines and 'AT+CPIN="1111"' not in serial.lines


def test_the_process_keeps_no_pin_only_keyed_digests(modem_on):
    modem, _ = modem_on(locked(**{'AT+CPIN="98765432"': REFUSED}))
    with pytest.raises(IncorrectPinError):
        modem.connect("98765432")
    [kept] = pin_guard._refused
    assert len(kept) == 32 and b"98765432" not in kept and "98765432".encode().hex().encode() not in kept
    pin_guard.forget()
    modem, serial = modem_on(locked(**{'AT+CPIN="98765432"': REFUSED}))
    with pytest.raises(IncorrectPinError) as offered:
        modem.connect("98765432")
    assert not isinstance(offered.value, PinRefusedBeforeError)


@pytest.fixture
def usb_modems(tmp_path, monkeypatch):
    """A sysfs with two USB modems: 1-1 with ports ttyUSB0 and ttyUSB2, 1-2 with ttyACM0
    (whose tty device is the interface itself); and their ports under dev/."""
    sysfs = tmp_path / "sys"
    ports = {"ttyUSB0": "usb1/1-1/1-1:1.0/ttyUSB0", "ttyUSB2": "usb1/1-1/1-1:1.2/ttyUSB2", "ttyACM0": "usb1/1-2/1-2:1.0"}
    for modem in ("1-1", "1-2"):
        (sysfs / "devices" / "usb1" / modem).mkdir(parents=True)
        (sysfs / "devices" / "usb1" / modem / "idVendor").write_text("2c7c\n")
    (sysfs / "class" / "tty").mkdir(parents=True)
    (tmp_path / "dev").mkdir()
    for name, device in ports.items():
        (sysfs / "devices" / device).mkdir(parents=True, exist_ok=True)
        (sysfs / "class" / "tty" / name).mkdir()
        (sysfs / "class" / "tty" / name / "device").symlink_to(sysfs / "devices" / device)
        (tmp_path / "dev" / name).write_text("")
    monkeypatch.setattr(pin_guard, "SYSFS", str(sysfs))
    monkeypatch.setattr(pin_guard, "DEV", str(tmp_path / "dev"))
    return lambda name: str(tmp_path / "dev" / name)


def test_without_iccid_the_ports_of_one_usb_modem_are_one_sim(modem_on, usb_modems):
    modem, _ = modem_on(locked(), usb_modems("ttyUSB0"))
    with pytest.raises(IncorrectPinError):
        modem.connect("1111")
    modem, serial = modem_on(locked(), usb_modems("ttyUSB2"))
    with pytest.raises(PinRefusedBeforeError):
        modem.connect("1111")
    assert 'AT+CPIN="1111"' not in serial.lines
    # Another modem's SIM is offered the PIN.
    modem, serial = modem_on(locked(), usb_modems("ttyACM0"))
    with pytest.raises(IncorrectPinError) as offered:
        modem.connect("1111")
    assert not isinstance(offered.value, PinRefusedBeforeError) and 'AT+CPIN="1111"' in serial.lines


def test_attempts_left_are_asked_even_when_the_iccid_question_went_unanswered(modem_on):
    # Silent to AT+CCID (a modem still reading its SIM), yet it tells its last attempt: not spent.
    modem, serial = modem_on(locked(**{'AT+CPINR="SIM PIN"': b'\r\n+CPINR: SIM PIN,1,3\r\n' + OK}))
    with pytest.raises(LastPinAttemptError):
        modem.connect("1111")
    assert 'AT+CPIN="1111"' not in serial.lines
