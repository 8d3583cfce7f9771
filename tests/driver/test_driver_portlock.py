"""The port's lock: the UUCP lock file beside the flock, honoured for other programs, cleared
when left over, and the queue that serves waiting senders in the order they came."""

import errno
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest
from serial import SerialException

import gsmmodem.port_queue
import gsmmodem.uucp_lock
from gsmmodem.modem import GsmModem
from gsmmodem.deadline import Deadline
from gsmmodem.portlock import PortInUseError, lock_port
from gsmmodem.processes import describe
from gsmmodem.uucp_lock import lock_file_name

NUMBER = "+4915112345678"


def lock_file(port):
    return os.path.join(gsmmodem.uucp_lock.LOCK_FOLDER, lock_file_name(port))


@pytest.fixture
def sleeper():
    """A live process that is not us, to name in a lock file."""
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    yield process.pid
    process.kill()
    process.wait()


def program(pid):
    with open("/proc/%d/comm" % pid) as comm:
        return "%s (pid %d)" % (comm.read().strip(), pid)


def dead_pid():
    return int(subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                              capture_output=True, text=True).stdout)


@pytest.fixture
def sim_port(modem_sim):
    """A modem whose lock file is removed at the end whatever the test left, and at the start whatever a
    killed program left for a pseudo-terminal of the same number (the lock folder is the machine's)."""
    sim = modem_sim()
    try:
        os.unlink(lock_file(sim.port))
    except OSError:
        pass
    yield sim
    try:
        os.unlink(lock_file(sim.port))
    except OSError:
        pass


def test_lock_file_holds_our_pid_while_connected_and_goes_at_close(sim_port):
    path = lock_file(sim_port.port)
    assert os.path.basename(path) == "LCK.." + os.path.basename(sim_port.port)
    modem = GsmModem(sim_port.port)
    modem.connect()
    try:
        with open(path, "rb") as lock:
            assert lock.read() == b"%10d\n" % os.getpid()
    finally:
        modem.close()
    assert not os.path.exists(path)


def test_a_link_to_the_port_takes_the_same_lock_file(sim_port, tmp_path):
    link = tmp_path / "modem"
    link.symlink_to(sim_port.port)
    assert lock_file_name(str(link)) == lock_file_name(sim_port.port)


@pytest.mark.parametrize("content, age", [
    (lambda: b"%10d\n" % dead_pid(), 0),
    (lambda: b"%10d gammu\n" % dead_pid(), 0),
    (lambda: b"garbage", 60),
    (lambda: b"", 60),
], ids=["dead-pid", "dead-pid-with-name", "unreadable", "empty"])
def test_a_left_over_lock_file_is_cleared(sim_port, content, age):
    path = lock_file(sim_port.port)
    with open(path, "wb") as lock:
        lock.write(content())
    if age:
        os.utime(path, (time.time() - age,) * 2)
    modem = GsmModem(sim_port.port, lock_timeout=0.5)
    modem.connect()
    try:
        with open(path, "rb") as lock:
            assert int(lock.read()) == os.getpid()
        modem.sendSms(NUMBER, "after a left-over lock")
    finally:
        modem.close()
    assert sim_port.wait_for_messages(1)[0]["text"] == "after a left-over lock"


@pytest.mark.parametrize("form", ["ascii", "with-name", "being-written"])
def test_a_live_programs_lock_file_is_honoured(sim_port, sleeper, form):
    path = lock_file(sim_port.port)
    content = {"ascii": b"%10d\n" % sleeper, "with-name": b"%10d minicom\n" % sleeper, "being-written": b""}[form]
    with open(path, "wb") as lock:
        lock.write(content)
    modem = GsmModem(sim_port.port, lock_timeout=0.3)
    with pytest.raises(PortInUseError, match="in use by") as caught:
        modem.connect()
    if form != "being-written":
        assert caught.value.holder == program(sleeper)
    assert sim_port.commands == []  # nothing reached the modem
    with open(path, "rb") as lock:
        assert lock.read() == content  # and their lock is left alone
    os.unlink(path)
    modem.connect()
    modem.close()


@pytest.mark.parametrize("make", [os.mkfifo, os.mkdir], ids=["fifo", "folder"])
def test_a_lock_file_that_is_no_plain_file_is_somebodys_lock_and_never_hangs_us(sim_port, make):
    # Anyone may make a FIFO of that name in the shared lock folder: reading it must
    # neither block nor count as "no lock".
    path = lock_file(sim_port.port)
    make(path)
    try:
        modem = GsmModem(sim_port.port, lock_timeout=0.3)
        with pytest.raises(PortInUseError):
            modem.connect()
        assert sim_port.commands == []
    finally:
        (os.rmdir if make is os.mkdir else os.unlink)(path)


def test_without_a_writable_lock_folder_flock_alone_guards(sim_port, monkeypatch, tmp_path):
    monkeypatch.setattr(gsmmodem.uucp_lock, "LOCK_FOLDER", str(tmp_path / "absent"))
    holder = GsmModem(sim_port.port)
    holder.connect()
    try:
        # The holder is named from /proc/locks: here this very process, on another open file description.
        with pytest.raises(PortInUseError) as caught:
            GsmModem(sim_port.port, lock_timeout=0.2).connect()
        assert caught.value.holder == program(os.getpid())
    finally:
        holder.close()
    assert not os.path.exists(lock_file(sim_port.port))


def test_waiting_is_told_once_and_ends_when_the_holder_leaves(sim_port):
    holder = lock_port(sim_port.port, Deadline(0.0))
    told = []
    waiting = GsmModem(sim_port.port, lock_timeout=5.0, on_wait=lambda port, who: told.append((port, who)))
    release = threading.Timer(0.5, holder.release)
    release.start()
    started = time.monotonic()
    try:
        waiting.connect()
    finally:
        release.join()
        waiting.close()
    assert 0.4 < time.monotonic() - started < 3.0
    assert told == [(sim_port.port, program(os.getpid()))]


def test_an_interrupt_the_moment_the_lock_is_held_gives_it_back(sim_port, monkeypatch):
    import gsmmodem.portlock

    taken = gsmmodem.portlock.PortLock.acquire

    def take_then_interrupt(self, deadline, on_wait=None):
        taken(self, deadline, on_wait)
        raise KeyboardInterrupt

    monkeypatch.setattr(gsmmodem.portlock.PortLock, "acquire", take_then_interrupt)
    with pytest.raises(KeyboardInterrupt):
        GsmModem(sim_port.port).connect()
    monkeypatch.undo()
    assert not os.path.exists(lock_file(sim_port.port))
    lock_port(sim_port.port, Deadline(0.0)).release()  # free at once, for us and for others


@pytest.mark.parametrize("error, connects", [
    (errno.EDQUOT, True),  # no room for lock files: flock alone guards the port, and the alert goes out
    (errno.EIO, False),
    (errno.EMFILE, False),
], ids=["no-room", "io-error", "out-of-descriptors"])
def test_a_lock_file_that_cannot_be_made(sim_port, monkeypatch, error, connects):
    def fail(self):
        raise OSError(error, os.strerror(error))

    monkeypatch.setattr(gsmmodem.uucp_lock.UucpLock, "_create", fail)
    modem = GsmModem(sim_port.port)
    if connects:
        modem.connect()
        modem.close()
        return
    with pytest.raises(SerialException) as caught:
        modem.connect()
    assert caught.value.errno == error
    assert str(caught.value) == "[Errno %d] could not lock port %s: %s (lock file %s)" % (
        error, sim_port.port, os.strerror(error), lock_file(sim_port.port))  # as pyserial's own open words it
    monkeypatch.undo()
    lock_port(sim_port.port, Deadline(0.0)).release()  # the flock taken first was given back


def queued_ticket(folder, key, delay):
    """A process that joins the queue of ``key`` and waits there for ``delay`` seconds."""
    code = (
        "import sys, time\n"
        "import gsmmodem.port_queue as q\n"
        "t = q.Ticket(sys.argv[1], (sys.argv[2],))\n"
        "t.take(); print(t.name, flush=True); time.sleep(float(sys.argv[3]))\n"
    )
    process = subprocess.Popen([sys.executable, "-c", code, key, folder, str(delay)], stdout=subprocess.PIPE,
                               env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return process, process.stdout.readline().decode().strip()


def test_the_oldest_live_ticket_goes_first_and_a_dead_ones_is_passed(tmp_path):
    folder = str(tmp_path)
    first, first_name = queued_ticket(folder, "LCK..ttyUSB2", 60)
    other_port, _ = queued_ticket(folder, "LCK..ttyUSB20", 60)
    try:
        ours = gsmmodem.port_queue.Ticket("LCK..ttyUSB2", (folder,))
        ours.take()
        assert ours.others_waiting() and not ours.is_first()
        first.kill()
        first.wait()
        assert ours.is_first() and not ours.others_waiting()
        assert not os.path.exists(os.path.join(folder, first_name))  # the dead waiter's ticket is cleared
        ours.leave()
        assert os.listdir(folder) == [name for name in os.listdir(folder) if name.startswith("LCK..ttyUSB20.")]
    finally:
        for process in (first, other_port):
            process.kill()
            process.wait()
            process.stdout.close()


GAMMU = shutil.which("gammu", path=os.pathsep.join([os.environ.get("PATH", ""), "/usr/bin"]))


def gammu(tmp_path, port, *arguments):
    """gammu on ``port``, with its own locking (a LCK file and a flock), started in the background."""
    config = tmp_path / "gammurc"
    config.write_text("[gammu]\ndevice = %s\nconnection = at\nuse_locking = yes\n" % port)
    return subprocess.Popen([GAMMU, "-c", str(config), *arguments], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


@pytest.mark.slow
@pytest.mark.once  # an outside program, as in test_outside_programs.py
@pytest.mark.skipif(GAMMU is None, reason="gammu is not installed (Debian package gammu)")
def test_we_wait_for_gammu_and_gammu_keeps_off_while_we_hold_the_port(modem_sim, tmp_path):
    sim = modem_sim("slow-submit", delay=1.0)
    sending = gammu(tmp_path, sim.port, "sendsms", "TEXT", NUMBER, "-text", "from gammu")
    try:
        sim.wait_for_command("AT+CMGS=", timeout=20)
        told = []
        modem = GsmModem(sim.port, lock_timeout=20, on_wait=lambda port, holder: told.append(holder))
        modem.connect()  # waits for gammu to finish
        try:
            assert told == ["gammu (pid %d)" % sending.pid]
            assert sending.wait(5) == 0
            refused = gammu(tmp_path, sim.port, "identify")
            output = refused.communicate(timeout=20)[0].decode()
            assert refused.returncode != 0 and "locked" in output
            modem.sendSms(NUMBER, "from us")
        finally:
            modem.close()
    finally:
        sending.kill()
        sending.wait()
        sending.stdout.close()
    assert [message["text"] for message in sim.wait_for_messages(2)] == ["from gammu", "from us"]


def test_a_queue_folder_that_is_a_link_is_passed_over(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "LCK..ttyUSB2.1.1").write_text("someone's file")
    (tmp_path / "queue").symlink_to(elsewhere)
    ticket = gsmmodem.port_queue.Ticket("LCK..ttyUSB2", (str(tmp_path / "queue"), str(tmp_path / "fallback")))
    assert ticket.folder == str(tmp_path / "fallback")
    ticket.take()
    assert ticket.is_first()
    ticket.leave()
    assert (elsewhere / "LCK..ttyUSB2.1.1").exists()


def test_a_holders_name_is_shown_with_its_control_characters_made_visible():
    # Any program may give itself a name with escape sequences; people read this one.
    named = subprocess.Popen([sys.executable, "-c",
                              "import sys, time; open('/proc/self/comm', 'w').write('evil\\x1b[2J'); "
                              "print(flush=True); time.sleep(30)"], stdout=subprocess.PIPE)
    try:
        named.stdout.readline()
        assert describe(named.pid) == "evil\\x1b[2J (pid %d)" % named.pid
    finally:
        named.kill()
        named.wait()
        named.stdout.close()
