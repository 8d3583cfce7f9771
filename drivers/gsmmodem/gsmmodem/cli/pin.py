"""Where the SIM's PIN comes from: never the command line, where other users see it in the process list.

In order: the file named by --pin-file, the environment variable GSMMODEM_PIN,
and, when the SIM asks for a PIN and standard input is a terminal, a prompt
that does not echo.
"""

from __future__ import annotations

import os
import sys

from ..validation import check_pin
from .usage import UsageError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, List, Optional

ENVIRONMENT_VARIABLE = "GSMMODEM_PIN"


class MalformedPromptedPin(BaseException):
    """The PIN typed at the prompt is not 4 to 8 digits.

    A BaseException: the prompt runs inside a connect step, and sms_relay's
    send_sms would take an ordinary error there for a port that failed and go on.
    """


def _checked(pin: str, source: str) -> str:
    try:
        check_pin(pin)
    except ValueError:
        raise UsageError("the PIN from %s is not 4 to 8 digits (it is not shown)" % source) from None
    return pin


def given_pin(pin_file: Optional[str]) -> Optional[str]:
    """The PIN from --pin-file or GSMMODEM_PIN; None when neither gives one."""
    if pin_file is not None:
        try:
            with open(pin_file, "rb") as file:
                raw = file.read(64)
        except OSError as error:
            raise UsageError("cannot read the PIN file %s: %s" % (pin_file, error.strerror or error)) from None
        try:
            pin = raw.decode("ascii").strip()
        except UnicodeDecodeError:
            pin = "not ascii"
        return _checked(pin, "the PIN file %s" % pin_file)
    variable = os.environ.get(ENVIRONMENT_VARIABLE)
    if variable:
        return _checked(variable.strip(), ENVIRONMENT_VARIABLE)
    return None


def prompter() -> Optional[Callable[[str], str]]:
    """A function that asks for the PIN once (later calls repeat the answer); None without a terminal."""
    if not sys.stdin.isatty():
        return None
    answer = []  # type: List[str]

    def ask(port: str) -> str:
        if not answer:
            import getpass

            try:
                typed = getpass.getpass("SIM PIN for %s: " % port).strip()
            except (KeyboardInterrupt, EOFError) as stop:
                # getpass ends the prompt's line only after an answer; the message that follows needs one of its own.
                _end_prompt_line()
                if isinstance(stop, EOFError):
                    raise MalformedPromptedPin("no PIN was typed at the prompt") from None
                raise
            try:
                answer.append(_checked(typed, "the prompt"))
            except UsageError as error:
                raise MalformedPromptedPin(str(error)) from None
        return answer[0]

    return ask


def _end_prompt_line() -> None:
    """Ends the line of the prompt where getpass wrote it: the terminal, else standard error."""
    try:
        with open("/dev/tty", "w") as terminal:
            terminal.write("\n")
    except OSError:
        sys.stderr.write("\n")
