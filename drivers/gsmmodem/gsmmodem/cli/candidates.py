"""The serial ports worth trying, by the rules the sms_relay extension uses for ``serial_ports()``."""

from __future__ import annotations

import glob
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional


def candidate_ports(platform: Optional[str] = None) -> List[str]:
    """COM1 to COM256 on Windows, /dev/tty[A-Za-z]* on Linux and Cygwin, /dev/tty.* on macOS.

    Raises OSError("Unsupported platform") elsewhere, as ``serial_ports()`` does.
    """
    platform = sys.platform if platform is None else platform
    if platform.startswith("win"):
        return ["COM%d" % number for number in range(1, 257)]
    if platform.startswith(("linux", "cygwin")):
        return glob.glob("/dev/tty[A-Za-z]*")
    if platform.startswith("darwin"):
        return glob.glob("/dev/tty.*")
    raise OSError("Unsupported platform")
