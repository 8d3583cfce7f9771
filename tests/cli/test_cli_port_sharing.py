"""Several programs on one port: senders queue and are served in the order they came, each message
goes out once, and a newcomer (scan, a second sender) never disturbs the program using the port."""

import collections
import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest
from cli_support import NUMBER, PortLocker, cli_env, read_until, run_cli

# Processes against one port: the lock's code is the same on every interpreter, and its
# per-interpreter tests are in driver/test_driver_portlock.py; once is enough for these.
pytestmark = pytest.mark.once


def lock_file(port):
    """Where the UUCP lock file of ``port`` is, as every program that uses them agrees."""
    return "/var/lock/LCK.." + os.path.basename(os.path.realpath(port))


@pytest.fixture
def start_cli():
    """Starts ``gsmmodem ARGUMENTS`` in the background; whatever a failed test left running is
    killed and its pipes closed at the end, so that no process outlives its test."""
    started = []

    def start(*arguments, **options):
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
        process = subprocess.Popen([sys.executable, "-m", "gsmmodem", *arguments], env=cli_env(), **options)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGCONT)  # a test may have stopped it
            process.kill()
        process.wait()
        for stream in (process.stdout, process.stderr):
            if stream is not None:
                stream.close()


def finish(process, seconds=30):
    out, err = process.communicate(timeout=seconds)
    return process.returncode, (out or b"").decode(errors="replace"), (err or b"").decode(errors="replace")


def program(pid):
    with open("/proc/%d/comm" % pid) as comm:
        return "%s (pid %d)" % (comm.read().strip(), pid)


def has_open(pid, port):
    """Whether process ``pid`` has ``port`` open: it has come to the point of waiting for it."""
    folder = "/proc/%d/fd" % pid
    try:
        return any(os.readlink(os.path.join(folder, fd)) == port for fd in os.listdir(folder))
    except OSError:
        return False


def wait_until(condition, seconds=10.0):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "waited %.0f s in vain" % seconds
        time.sleep(0.02)


def bytes_waiting(port):
    """How many bytes wait unread in the port's input queue (a plain open disturbs nothing)."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCINQ, b"\0\0\0\0"))[0]
    finally:
        os.close(fd)


@pytest.mark.slow
def test_a_storm_of_senders_each_sends_once(modem_sim, start_cli):
    # Twelve seconds of network time: longer than the old lock wait of ten, which made the last ones fail.
    sim = modem_sim("slow-submit", delay=1.2)
    texts = ["storm %d" % number for number in range(10)]
    senders = [start_cli("send", "--port", sim.port, NUMBER, text) for text in texts]
    results = [finish(sender, 60) for sender in senders]
    assert [code for code, _, _ in results] == [0] * len(texts), results
    assert all(out.startswith("sent through %s" % sim.port) for _, out, _ in results)
    sim.wait_for_messages(len(texts), timeout=2.0)
    assert collections.Counter(message["text"] for message in sim.messages) == collections.Counter(texts)


@pytest.mark.slow
def test_waiting_senders_go_in_the_order_they_came(modem_sim, start_cli):
    sim = modem_sim()
    holder = PortLocker(sim.port)
    senders = []
    try:
        for number in range(5):
            sender = start_cli("send", "--port", sim.port, NUMBER, "in line %d" % number)
            senders.append(sender)
            wait_until(lambda: has_open(sender.pid, sim.port))
            time.sleep(0.1)  # past its first look at the lock
    finally:
        holder.stop()
    results = [finish(sender) for sender in senders]
    assert [code for code, _, _ in results] == [0] * 5, results
    assert [message["text"] for message in sim.wait_for_messages(5)] == ["in line %d" % n for n in range(5)]


@pytest.mark.slow
@pytest.mark.parametrize("newcomer", ["scan", "send"])
def test_a_newcomer_does_not_cost_the_holder_its_answer(modem_sim, start_cli, newcomer):
    sim = modem_sim("slow-submit", delay=3.0)
    holder = start_cli("send", "--timeout", "15", "--port", sim.port, NUMBER, "first")
    stopped = False
    try:
        sim.wait_for_bodies(1, timeout=10)
        # Stopped before the late +CMGS answer comes, so that it waits unread in the port's queue.
        os.kill(holder.pid, signal.SIGSTOP)
        stopped = True
        wait_until(lambda: bytes_waiting(sim.port) > 0)
        if newcomer == "scan":
            run = run_cli("scan", "--json", sim.port)
            facts = json.loads(run.out)["ports"][sim.port]
            assert facts["status"] == "busy" and program(holder.pid) in facts["reason"], run
            second = None
        else:
            second = start_cli("send", "--port", sim.port, NUMBER, "second")
            wait_until(lambda: has_open(second.pid, sim.port))
            time.sleep(0.3)  # time enough for pyserial's open, which would flush the queue
        assert bytes_waiting(sim.port) > 0  # the answer is still there for the holder
    finally:
        if stopped:
            os.kill(holder.pid, signal.SIGCONT)
    code, out, err = finish(holder)
    assert (code, out) == (0, "sent through %s (reference 0)\n" % sim.port), err
    if second is not None:
        assert finish(second)[0] == 0
    assert [message["text"] for message in sim.wait_for_messages(1 if second is None else 2)] == (
        ["first"] if second is None else ["first", "second"]
    )


def test_scan_reports_a_port_in_a_live_programs_lock_file_busy_at_once(modem_sim):
    sim = modem_sim()
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    path = lock_file(sim.port)
    try:
        with open(path, "w") as lock:
            lock.write("%10d\n" % sleeper.pid)
        run = run_cli("scan", "--json", sim.port)
        facts = json.loads(run.out)["ports"][sim.port]
        assert facts["status"] == "busy" and facts["reason"] == "busy: locked by %s" % program(sleeper.pid)
        assert facts["seconds"] < 2 and sim.commands == []
    finally:
        sleeper.kill()
        sleeper.wait()
        os.unlink(path)


@pytest.mark.slow
@pytest.mark.parametrize("terminal", [True, False], ids=["stderr-terminal", "stderr-pipe"])
def test_a_waiting_sender_says_so_once_on_a_terminal(modem_sim, start_cli, terminal):
    sim = modem_sim()
    holder = PortLocker(sim.port)
    told = "waiting for %s, held by %s\n" % (sim.port, program(holder.pid))
    master = slave = None
    try:
        if terminal:
            master, slave = os.openpty()
            sender = start_cli("send", "--port", sim.port, NUMBER, "patient", stderr=slave)
            os.close(slave)
            seen = read_until(master, b"\n")
        else:
            sender = start_cli("send", "--port", sim.port, NUMBER, "patient")
            wait_until(lambda: has_open(sender.pid, sim.port))
            time.sleep(0.5)
    finally:
        holder.stop()
    code, out, err = finish(sender)
    assert code == 0 and out.startswith("sent through")
    if terminal:
        try:
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                seen += chunk
        except OSError:  # EIO once the sender's end is closed
            pass
        os.close(master)
        assert seen.decode().replace("\r\n", "\n") == told
    else:
        assert err == ""
