"""What the ``held`` failure needs from outside the modem: another process that has the port
open (and may flock it) under a name of its choosing, a UUCP lock file naming it, and a
watch that tells when a client opens the port (which ends ``hung``).

Linux only (``/proc/self/comm``, inotify); where either is missing the failure still
plays what it can.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import select
import struct
import subprocess
import sys
from typing import Any, Dict, Optional

#: The holder: names itself, opens the port, says "ready", and lets go when its stdin ends.
HOLDER_CODE = r"""
import fcntl, os, sys
name, port, flock = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
try:
    with open("/proc/self/comm", "w") as comm:
        comm.write(name)
except OSError:
    pass
fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
if flock:
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
sys.stdout.write("ready\n")
sys.stdout.flush()
sys.stdin.read()
"""

READY_TIMEOUT = 5.0
EXIT_TIMEOUT = 2.0


def lock_file_name(port: str) -> str:
    """``LCK..ttyUSB2`` for /dev/ttyUSB2, and for a link to it (as gsmmodem and lockdev name it)."""
    return "LCK.." + os.path.basename(os.path.realpath(port))


class Holder:
    """Another program holding ``port``: started by ``start``, gone after ``stop``."""

    def __init__(self, port: str, options: Dict[str, Any]) -> None:
        self.port = port
        self.name = options["holder"]
        self.lock_path = os.path.join(options["lock_dir"], lock_file_name(port))
        self.flock = bool(options["held_flock"])
        self.process: Optional[subprocess.Popen] = None  # type: ignore[type-arg]
        self.lock_written = False

    def start(self) -> Dict[str, Any]:
        """Starts the holder and writes its lock file; returns what the record keeps."""
        self.process = subprocess.Popen(
            [sys.executable, "-c", HOLDER_CODE, self.name, self.port, "1" if self.flock else "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        )
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], READY_TIMEOUT)
        if not ready or self.process.stdout.readline() != b"ready\n":
            self.stop()
            raise OSError("the holder of %s did not start" % self.port)
        record: Dict[str, Any] = {"pid": self.process.pid, "holder": self.name, "lock": self.lock_path}
        try:
            temporary = "%s.%d.tmp" % (self.lock_path, os.getpid())
            with open(temporary, "w") as lock:
                # HDB UUCP: the pid in ten characters and a newline; gammu adds its name.
                lock.write("%10d %s\n" % (self.process.pid, self.name))
            os.rename(temporary, self.lock_path)
            self.lock_written = True
        except OSError as error:
            record["lock"] = None
            record["lock_error"] = str(error)
        return record

    def stop(self) -> None:
        """The holder lets go: its lock file goes, then the process. Never raises."""
        if self.lock_written:
            self.lock_written = False
            try:
                with open(self.lock_path) as lock:
                    named = lock.read().split()
                if self.process is not None and named and named[0] == str(self.process.pid):
                    os.unlink(self.lock_path)
            except OSError:
                pass
        process, self.process = self.process, None
        if process is None:
            return
        try:
            if process.stdin is not None:
                process.stdin.close()
            process.wait(EXIT_TIMEOUT)
        except (OSError, subprocess.TimeoutExpired):
            process.kill()
            process.wait()
        finally:
            if process.stdout is not None:
                process.stdout.close()


# inotify (Linux): IN_OPEN on the pty's device node tells that a client opened it.
_IN_OPEN = 0x20
_IN_NONBLOCK = os.O_NONBLOCK
_EVENT = struct.Struct("iIII")


class OpenWatch:
    """Counts the opens of one device node; ``fd`` is for select (-1 where inotify is missing)."""

    def __init__(self) -> None:
        self.fd = -1
        self._libc: Any = None
        try:
            self._libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
            fd = self._libc.inotify_init1(_IN_NONBLOCK)
        except (OSError, AttributeError):
            return
        self.fd = fd if fd >= 0 else -1
        self._watch = -1

    def watch(self, path: str) -> None:
        """Watch ``path`` (instead of the one before)."""
        if self.fd < 0:
            return
        if self._watch >= 0:
            self._libc.inotify_rm_watch(self.fd, self._watch)
        self._watch = self._libc.inotify_add_watch(self.fd, os.fsencode(path), _IN_OPEN)

    def opens(self) -> int:
        """How many opens were seen since the last call."""
        count = 0
        while True:
            try:
                data = os.read(self.fd, 4096)
            except (BlockingIOError, OSError):
                return count
            if not data:
                return count
            offset = 0
            while offset + _EVENT.size <= len(data):
                _, mask, _, length = _EVENT.unpack_from(data, offset)
                offset += _EVENT.size + length
                if mask & _IN_OPEN:
                    count += 1

    def close(self) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0:
            try:
                os.close(fd)
            except OSError:
                pass
