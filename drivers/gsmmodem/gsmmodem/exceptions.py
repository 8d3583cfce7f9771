"""Errors raised by the modem driver; every one of them derives from GsmModemException.

Errors of the serial port itself (a port that cannot be opened, a device that
vanishes) are pyserial's ``serial.SerialException`` and are passed on unchanged.
"""

from __future__ import annotations

from .error_codes import describe

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Dict, List, Optional, Union

    from .sms import SentSms

    ErrorCode = Union[int, str, None]


class GsmModemException(Exception):
    """Base class of every error the driver raises on its own."""


class TimeoutException(GsmModemException):
    """The modem did not answer in time.

    ``data`` holds the lines the modem did send while it was awaited (None
    when there were none, or when the command carried a secret). ``sentSms``
    is the message when the wait was for its delivery reports: it was sent and
    is not yet confirmed (None for every other timeout).
    """

    def __init__(
        self, data: Optional[List[str]] = None, message: Optional[str] = None, sentSms: Optional[SentSms] = None
    ) -> None:
        self.data = data
        self.sentSms = sentSms
        if message is None:
            message = "timed out waiting for the modem"
            if data:
                message += "; it sent only %r" % (data,)
        super().__init__(message)


class SendInDoubtException(TimeoutException):
    """A part of the message was written to the modem, body and Ctrl-Z, and its
    ``+CMGS`` answer never came: the wait ran out, the port vanished (the
    pyserial error is chained), the modem restarted, or it sent anything but the
    answer. The network may have the part; sending the message again may
    deliver it twice.

    ``sentSms`` is the message, with ``inDoubt`` True, ``doubtfulPart`` the
    part whose fate is unknown and ``references`` those of the parts before it
    that were confirmed. ``reason`` is the message without the port and the
    advice around it.
    """

    def __init__(
        self,
        data: Optional[List[str]] = None,
        message: Optional[str] = None,
        sentSms: Optional[SentSms] = None,
        reason: Optional[str] = None,
    ) -> None:
        super().__init__(data, message, sentSms)
        self.reason = reason if reason is not None else message


class InvalidStateException(GsmModemException):
    """The modem, the SIM or the network is not in a state that allows the operation."""


class CommandError(GsmModemException):
    """The modem answered a command with an error result code.

    ``type`` is "CME", "CMS" or None for a plain ERROR; ``code`` is the
    numeric error code when the modem gave one. ``sentSms`` is the message when
    it failed on a later part after earlier parts were confirmed (partly sent),
    else None.
    """

    sentSms = None  # type: Optional[SentSms]

    def __init__(
        self, command: Optional[str] = None, type: Optional[str] = None, code: ErrorCode = None
    ) -> None:
        self.command = command
        self.type = type
        self.code = code
        if type is None:
            answer = "ERROR"
        else:
            answer = "+%s ERROR: %s" % (type, code)
            meaning = describe(type, code)
            if meaning:
                answer += " (%s)" % meaning
        super().__init__("%s failed: %s" % (command or "command", answer))


class CmeError(CommandError):
    """Mobile equipment error (+CME ERROR)."""

    def __init__(self, command: Optional[str] = None, code: ErrorCode = None) -> None:
        super().__init__(command, "CME", code)


class SecurityException(CmeError):
    """The SIM is locked: a PIN, PUK or network lock code is needed."""


class PinRequiredError(SecurityException):
    """The SIM needs its PIN and none was given."""

    def __init__(self, command: Optional[str] = None, code: ErrorCode = 11) -> None:
        super().__init__(command, code)


class IncorrectPinError(SecurityException):
    """The SIM refused the PIN."""

    def __init__(self, command: Optional[str] = None, code: ErrorCode = 16) -> None:
        super().__init__(command, code)


class PukRequiredError(SecurityException):
    """The SIM is blocked and needs its PUK."""

    def __init__(self, command: Optional[str] = None, code: ErrorCode = 12) -> None:
        super().__init__(command, code)


class CmsError(CommandError):
    """Message service error (+CMS ERROR)."""

    def __init__(self, command: Optional[str] = None, code: ErrorCode = None) -> None:
        super().__init__(command, "CMS", code)


class SmscNumberUnknownError(CmsError):
    """No SMS service centre number is known (none stored on the SIM)."""

    def __init__(self, command: Optional[str] = None, code: ErrorCode = 330) -> None:
        super().__init__(command, code)


_CME_CLASSES = {
    11: PinRequiredError,
    12: PukRequiredError,
    16: IncorrectPinError,
}  # type: Dict[object, Callable[[Optional[str], ErrorCode], CommandError]]
_CMS_CLASSES = {
    330: SmscNumberUnknownError,
}  # type: Dict[object, Callable[[Optional[str], ErrorCode], CommandError]]


def command_error(
    command: Optional[str], type: Optional[str], code: ErrorCode, port: Optional[str] = None
) -> CommandError:
    """The most specific exception for an error result code; its message names ``port`` if given."""
    error: CommandError
    if type == "CME":
        error = _CME_CLASSES.get(code, CmeError)(command, code)
    elif type == "CMS":
        error = _CMS_CLASSES.get(code, CmsError)(command, code)
    else:
        error = CommandError(command, type, code)
    if port:
        error.args = ("%s: %s" % (port, error),)
    return error
