"""Checks on what callers pass in, done before anything is sent to the modem.

A number or PIN goes into an AT command line. A quote, CR, ';', Ctrl-Z or ESC
in one would end that command early and let the rest run as further commands
(a "PIN" of '1234"\\rATD+155501;' dials out), so both are held to digits.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional

MAX_NUMBER_DIGITS = 20  # an address field holds at most 20 digits


class Pin:
    """A SIM PIN whose repr and str never show the digits."""

    __slots__ = ("_digits",)

    def __init__(self, digits: str) -> None:
        self._digits = digits

    def reveal(self) -> str:
        return self._digits

    def __repr__(self) -> str:
        return "Pin('****')"

    __str__ = __repr__


def check_seconds(name: str, value: object, none_allowed: bool = False) -> None:
    """ValueError unless ``value`` is a number of seconds >= 0 (or None where allowed).

    NaN is refused too: a deadline NaN seconds away never comes.
    """
    if value is None and none_allowed:
        return
    if not isinstance(value, (int, float)) or isinstance(value, bool) or not value >= 0:
        raise ValueError(
            "%s must be a number of seconds >= 0%s, not %r" % (name, " or None" if none_allowed else "", value)
        )


def _is_digits(value: str) -> bool:
    # str.isdigit alone also accepts other scripts' digits and superscripts.
    return value.isascii() and value.isdigit()


def check_number(number: object) -> str:
    """The destination number if it is '+' and 1-20 digits, or 1-20 digits alone."""
    if not isinstance(number, str):
        raise TypeError(
            'the destination number must be a str such as "+4915112345678", not %s: '
            "a number stored as an integer has lost its '+' and any leading zeros"
            % type(number).__name__
        )
    digits = number[1:] if number.startswith("+") else number
    if not (1 <= len(digits) <= MAX_NUMBER_DIGITS and _is_digits(digits)):
        raise ValueError(
            "invalid destination number %r: expected '+' and 1 to %d digits, or the digits alone"
            % (number[:40], MAX_NUMBER_DIGITS)
        )
    return number


def check_pin(pin: object) -> Optional[Pin]:
    """None, or the PIN (4 to 8 digits) wrapped so that it cannot leak into messages."""
    if pin is None:
        return None
    # The messages never show the value: it may be a real PIN with a typo.
    if not isinstance(pin, str):
        raise TypeError("the PIN must be a str of 4 to 8 digits, not %s" % type(pin).__name__)
    if not (4 <= len(pin) <= 8 and _is_digits(pin)):
        raise ValueError("the PIN must be 4 to 8 digits (the value given is not shown)")
    return Pin(pin)


def check_text(text: object) -> str:
    """The message text if it is a str that UTF-16 can carry (no lone surrogates)."""
    if not isinstance(text, str):
        raise TypeError("the message text must be a str, not %s" % type(text).__name__)
    try:
        text.encode("utf-16-be")
    except UnicodeEncodeError as error:
        raise ValueError(
            "the message text has a lone surrogate U+%04X at index %d; it is not a character"
            % (ord(text[error.start]), error.start)
        ) from None
    return text


def check_index(name: str, value: object, low: int, high: int, none_allowed: bool = False) -> None:
    """TypeError unless ``value`` is an int (None where allowed), ValueError unless low <= value <= high."""
    if value is None and none_allowed:
        return
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be from %d to %d, not %d" % (name, low, high, value))
