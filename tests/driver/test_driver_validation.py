"""Input that could smuggle AT commands to the modem is refused before any I/O.

A GsmModem that was never connected is used on purpose: the checks must come
before the modem's state is even looked at, so a bad argument is always
reported as such.
"""

import pytest

from gsmmodem.exceptions import InvalidStateException
from gsmmodem.modem import GsmModem

# A path that does not exist: a driver that opened it would fail with SerialException.
NO_SUCH_PORT = "/nonexistent/ttyGSM0"

HOSTILE = [
    '+49151"\rATD+15550123;',  # ends the command, then dials
    "+49151;+CFUN=0",
    "+49151\x1a",  # Ctrl-Z sends a half-built message
    "+49151\x1b",  # ESC
    "+49151\r\nAT+CPIN=\"0000\"",
]


@pytest.mark.parametrize(
    "number",
    ["+4915112345678", "004915112345678", "1", "+1", "+" + "9" * 20, "9" * 20],
)
def test_valid_numbers_get_past_the_checks(number):
    with pytest.raises(InvalidStateException, match="connect"):
        GsmModem(NO_SUCH_PORT).sendSms(number, "hi")


@pytest.mark.parametrize(
    "number",
    HOSTILE
    + [
        "",
        "+",
        "++4915112345678",
        "49151+",
        "+49 151 12345678",
        "+49-151-12345678",
        "(0151) 12345678",
        "9" * 21,
        "+" + "9" * 21,
        "\u0661\u0662\u0663",  # Arabic-Indic digits are digits to str.isdigit
        "12\u00b3",  # so is a superscript three
        "+49151１２３",  # fullwidth digits
    ],
)
def test_invalid_numbers_are_refused(number):
    with pytest.raises(ValueError, match="destination number"):
        GsmModem(NO_SUCH_PORT).sendSms(number, "hi")


@pytest.mark.parametrize("number", [4915112345678, 15550123.0, b"+4915112345678", None])
def test_number_that_is_not_a_string_is_refused_with_advice(number):
    with pytest.raises(TypeError, match=r'str such as "\+4915112345678"'):
        GsmModem(NO_SUCH_PORT).sendSms(number, "hi")


@pytest.mark.parametrize("text", [b"bytes", None, 42])
def test_text_must_be_a_string(text):
    with pytest.raises(TypeError, match="text must be a str"):
        GsmModem(NO_SUCH_PORT).sendSms("+4915112345678", text)


@pytest.mark.parametrize("text", ["lone high \ud83d here", "lone low \ude00", "\udc80"])
def test_lone_surrogates_are_refused(text):
    with pytest.raises(ValueError, match="lone surrogate"):
        GsmModem(NO_SUCH_PORT).sendSms("+4915112345678", text)


@pytest.mark.parametrize("timeout", [-1, "15", True, float("-inf"), float("nan")])
def test_a_delivery_timeout_that_is_no_duration_is_refused_before_any_io(timeout):
    with pytest.raises(ValueError, match="deliveryTimeout"):
        GsmModem(NO_SUCH_PORT).sendSms("+4915112345678", "hi", waitForDeliveryReport=True, deliveryTimeout=timeout)


@pytest.mark.parametrize("name", ["command_timeout", "prompt_timeout", "submit_timeout", "probe_timeout",
                                  "busy_timeout", "lock_timeout"])
@pytest.mark.parametrize("timeout", [-1, "15", True, None, float("nan")])
def test_a_modem_timeout_that_is_no_duration_is_refused(name, timeout):
    with pytest.raises(ValueError, match="%s must be a number of seconds >= 0, not" % name):
        GsmModem(NO_SUCH_PORT, **{name: timeout})


def test_waiting_for_a_report_needs_a_connected_modem():
    with pytest.raises(InvalidStateException, match="connect"):
        GsmModem(NO_SUCH_PORT).sendSms("+4915112345678", "hi", waitForDeliveryReport=True)


@pytest.mark.parametrize(
    "pin",
    ['12"\rATD+15550123;', "123", "123456789", "12 34", "12;4", "1234\r", "\u0661\u0662\u0663\u0664", ""],
)
def test_invalid_pins_are_refused_without_showing_them(pin):
    modem = GsmModem(NO_SUCH_PORT)
    with pytest.raises(ValueError) as raised:
        modem.connect(pin)
    assert "4 to 8 digits" in str(raised.value)
    if pin:
        assert pin not in str(raised.value)
    # The refusal is what a later send reports.
    with pytest.raises(InvalidStateException) as state:
        modem.sendSms("+4915112345678", "hi")
    assert state.value.__cause__ is raised.value


@pytest.mark.parametrize("pin", [1234, b"1234", 12.34])
def test_pin_that_is_not_a_string_is_refused(pin):
    with pytest.raises(TypeError, match="PIN must be a str") as raised:
        GsmModem(NO_SUCH_PORT).connect(pin)
    assert "1234" not in str(raised.value)


@pytest.mark.parametrize("keyword", ["command_timeout", "prompt_timeout", "submit_timeout", "probe_timeout"])
@pytest.mark.parametrize("value", [-1, "5", None, True])
def test_timeouts_must_be_seconds(keyword, value):
    with pytest.raises(ValueError, match=keyword):
        GsmModem(NO_SUCH_PORT, **{keyword: value})
