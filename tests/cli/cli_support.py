"""Running the gsmmodem command as its users do: a process of its own, real pyserial, simulated modems."""

import os
import subprocess
import sys
import time

from helpers import DRIVER_DIR

NUMBER = "+4915112345678"
PIN = "2580"


class Run:
    """A finished command: exit code, standard output and error as text."""

    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    def __repr__(self):
        return "Run(code=%r, out=%r, err=%r)" % (self.code, self.out, self.err)


def cli_env(**extra):
    """This interpreter's import path (extension, pyserial) with the driver in front; no PIN set."""
    path = [DRIVER_DIR] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    env.pop("GSMMODEM_PIN", None)
    env.update(extra)
    return env


def run_cli(*arguments, stdin=b"", env=None, **options):
    """Runs ``python -m gsmmodem ARGUMENTS``; arguments may be bytes (argv is not always valid text)."""
    process = subprocess.run(
        [sys.executable, "-m", "gsmmodem", *arguments],
        input=stdin, capture_output=True, env=env or cli_env(), timeout=60, **options
    )
    return Run(process.returncode, process.stdout.decode(errors="replace"), process.stderr.decode(errors="replace"))


class PortLocker:
    """Another process that opens a port and holds an exclusive flock on it, as a second sender would."""

    CODE = (
        "import fcntl, os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
        "fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "print('locked', flush=True)\n"
        "time.sleep(60)\n"
    )

    def __init__(self, port):
        self.process = subprocess.Popen(
            [sys.executable, "-c", self.CODE, port], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL
        )
        assert self.process.stdout.readline() == b"locked\n"
        self.pid = self.process.pid

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def read_until(stream_fd, marker, seconds=10.0):
    """Reads ``stream_fd`` until ``marker`` has come (bytes); returns what was read."""
    import select

    seen = b""
    end = time.monotonic() + seconds
    while marker not in seen:
        left = end - time.monotonic()
        assert left > 0, "never saw %r; got %r" % (marker, seen)
        ready, _, _ = select.select([stream_fd], [], [], left)
        if ready:
            chunk = os.read(stream_fd, 4096)
            assert chunk, "the stream ended before %r; got %r" % (marker, seen)
            seen += chunk
    return seen
