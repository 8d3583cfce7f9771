"""Why a port cannot be opened, in plain words with the fix, and who holds a busy one."""

from __future__ import annotations

import errno
import os

from ..processes import describe
from ..uucp_lock import UNKNOWN, UucpLock

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional, Tuple

# Folders where programs that follow the UUCP convention leave LCK..<device> files.
LOCK_FOLDERS = ("/var/lock", "/run/lock", "/var/spool/locks")

_MODEM_MANAGER_FIX = "stop it (sudo systemctl stop ModemManager) or tell it to leave this modem alone"


def uucp_lock_holder(port: str, folders: Tuple[str, ...] = LOCK_FOLDERS) -> Optional[str]:
    """The live program named by a LCK..<device> file for ``port``, if any (left-over files are removed)."""
    pid = UucpLock(port, folders[0], folders[1:]).holder()
    return None if pid is None or pid == UNKNOWN else describe(pid)


def processes_using(port: str) -> List[str]:
    """Programs (that this user may see) with ``port`` open."""
    try:
        target = os.stat(port)
        pids = [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]
    except OSError:
        return []
    found = []
    own = os.getpid()
    for pid in pids:
        if pid == own:
            continue
        folder = "/proc/%d/fd" % pid
        try:
            descriptors = os.listdir(folder)
        except OSError:
            continue
        for descriptor in descriptors:
            try:
                info = os.stat(os.path.join(folder, descriptor))
            except OSError:
                continue
            if (info.st_dev, info.st_ino, info.st_rdev) == (target.st_dev, target.st_ino, target.st_rdev):
                found.append(describe(pid))
                break
    return found


def busy_fix(holders: List[str]) -> str:
    """What to do about a port that other programs hold."""
    if any(holder.startswith("ModemManager") for holder in holders):
        return "ModemManager holds it: " + _MODEM_MANAGER_FIX
    if holders:
        return "%s holds it: end that program or wait for it" % ", ".join(holders)
    return "another program holds it (ModemManager, a terminal program, another sender): " + _MODEM_MANAGER_FIX.replace(
        "stop it", "stop ModemManager"
    ) + ", or end the other program"


def _user() -> str:
    try:
        import pwd

        return pwd.getpwuid(os.geteuid()).pw_name
    except (ImportError, KeyError):
        return "this user"


# Groups that no user should join to reach one port.
_NO_GRANT_GROUPS = ("root", "tty")


def _group_of(port: str) -> Optional[str]:
    try:
        import grp

        return grp.getgrgid(os.stat(port).st_gid).gr_name
    except (ImportError, KeyError, OSError):
        return None


def explain_open_error(port: str, error: BaseException) -> Tuple[str, str, str]:
    """(status, reason, fix) for an error from opening ``port``."""
    code = getattr(error, "errno", None)
    if code in (errno.EACCES, errno.EPERM):
        user, group = _user(), _group_of(port)
        reason = "permission denied: %s may not open it" % user
        if group in _NO_GRANT_GROUPS:
            # Joining it would grant far more than the port (every terminal, or root's files).
            return "no-access", reason, (
                "its group (%s) is no group to join for it: give the device a group of its own "
                '(a udev rule with GROUP="dialout", MODE="0660"), add %s to that group, then log in again'
                % (group, user)
            )
        # A group without a name: the one serial ports have on Debian.
        group = group or "dialout"
        return "no-access", reason, "add %s to the group %s (sudo adduser %s %s), then log in again" % (
            user, group, user, group
        )
    if code == errno.EBUSY:
        return "busy", "busy: another program has it open exclusively", busy_fix(processes_using(port))
    if code == errno.ENOENT:
        return "missing", "no such device", "check that the modem is plugged in and which ports it made (dmesg)"
    if code in (errno.ENXIO, errno.ENODEV, errno.EIO):
        return "missing", "no device behind this port", "it is no modem port; name the modem's port instead"
    # pyserial's own text repeats the port and the errno: the system's words for the errno say it all.
    text = os.strerror(code) if isinstance(code, int) else str(error) or type(error).__name__
    return "open-failed", "cannot be opened: %s" % text, "check the device and its driver (dmesg)"
