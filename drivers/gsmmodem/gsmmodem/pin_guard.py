"""Keeps a process from spending a SIM's PIN attempts on a PIN it already refused.

The ports of one USB modem share its SIM, and a program that tries its ports
in turn (as sms_relay's send_sms does) would otherwise offer the same wrong PIN
on each of them, and again at its next call: three of those lock the SIM until
its PUK is entered. The SIM is told apart by its ICCID where the modem gives it
before the PIN, else by the USB device the port belongs to (on Linux), else by
the port's real path (links resolved); which PINs it
refused is kept as a keyed hash whose key is made anew by each process, so that
neither the PIN nor anything that would let it be guessed offline stays in memory.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Set

    from .validation import Pin

# Made at import, before any worker thread of a service could race to make it;
# hmac itself is imported only by a process that enters a PIN.
_KEY = os.urandom(32)
_refused = set()  # type: Set[bytes]


# Where Linux keeps the ttys, and where it shows which device each belongs to.
DEV = "/dev"
SYSFS = "/sys"


def sim_identity(port: str, iccid: Optional[str]) -> str:
    """What a SIM is known by: its ICCID, else the USB device whose port this is
    (every port of a USB modem reaches the same SIM), else the port itself."""
    if iccid is not None:
        return "iccid:" + iccid
    real = os.path.realpath(port)
    # sysfs knows a tty by its name in /dev; elsewhere the name may be anyone's.
    usb = _usb_device(os.path.basename(real)) if os.path.dirname(real) == os.path.realpath(DEV) else None
    return "usb:" + usb if usb is not None else "port:" + real


def _usb_device(tty: str) -> Optional[str]:
    """The sysfs folder of the USB device that ``tty`` (ttyUSB2, ttyACM0) belongs to, if any:
    the nearest folder above the tty's device that names a vendor."""
    try:
        folder = os.path.realpath(os.path.join(SYSFS, "class", "tty", tty, "device"))
    except (OSError, ValueError):
        return None
    top = os.path.realpath(SYSFS)
    while folder.startswith(top + os.sep):
        if os.path.isfile(os.path.join(folder, "idVendor")):
            return folder
        folder = os.path.dirname(folder)
    return None


def _digest(sim: str, pin: Pin) -> bytes:
    import hashlib
    import hmac

    return hmac.new(_KEY, ("%s\0%s" % (sim, pin.reveal())).encode("utf-8", "surrogatepass"), hashlib.sha256).digest()


def refused_before(sim: str, pin: Pin) -> bool:
    """Whether this SIM refused this PIN earlier in the process."""
    return bool(_refused) and _digest(sim, pin) in _refused


def record_refusal(sim: str, pin: Pin) -> None:
    _refused.add(_digest(sim, pin))


def forget() -> None:
    """Forgets every refusal, as a new process would: after the SIM was swapped or
    its PIN changed by hand, or between tests that reuse a port's name."""
    _refused.clear()
