"""gsmmodem scan and identify over simulated modems, through real pyserial, as a separate process."""

import json
import os
import subprocess
import sys

import pytest

from cli_support import PortLocker, cli_env, read_until, run_cli
from gsmmodem.cli import main as cli_main
from gsmmodem.cli import scan as scan_module

# The JSON document's shape, as the README documents it: key -> allowed types.
PORT_SHAPE = {
    "status": (str,),
    "reason": (str, type(None)),
    "fix": (str, type(None)),
    "opened": (bool,),
    "answers_at": (bool,),
    "manufacturer": (str, type(None)),
    "model": (str, type(None)),
    "firmware": (str, type(None)),
    "sim": (str, type(None)),
    "registration": (str, type(None)),
    "operator": (str, type(None)),
    "rssi": (int, type(None)),
    "dbm": (int, type(None)),
    "bars": (int,),
    "smsc": (str, type(None)),
    "seconds": (float, int),
    "can_send": (bool,),
    "notes": (list,),
}
ID_SHAPE = {"imei": (str, type(None)), "imsi": (str, type(None))}


def check_shape(document, ports, show_ids=False, send_sms=False):
    expected_top = {"ports", "can_send"} | ({"send_sms"} if send_sms else set())
    assert set(document) == expected_top
    assert list(document["ports"]) == ports
    shape = dict(PORT_SHAPE, **(ID_SHAPE if show_ids else {}))
    for facts in document["ports"].values():
        assert set(facts) == set(shape)
        for key, types in shape.items():
            assert isinstance(facts[key], types), (key, facts[key])
        assert all(isinstance(note, str) for note in facts["notes"])
        assert 0 <= facts["bars"] <= 5
    assert document["can_send"] == [port for port, facts in document["ports"].items() if facts["can_send"]]
    if send_sms:
        assert set(document["send_sms"]) == {"port", "reason"}


@pytest.fixture
def locked_port(modem_sim):
    sim = modem_sim()
    locker = PortLocker(sim.port)
    yield sim.port, locker.pid
    locker.stop()


def port_for(case, modem_sim, request, tmp_path):
    if case == "missing":
        return str(tmp_path / "ttyUSB9"), None
    if case == "locked":
        return request.getfixturevalue("locked_port")
    scenario, options = {
        "ok": ("ok", {}),
        "silent": ("silent", {}),
        "pin": ("pin", {"pin": "2580"}),
        "no-sim": ("no-sim", {}),
        "searching": ("searching-forever", {}),
        "roaming": ("roaming", {}),
        "no-smsc": ("cms-330", {}),
        "cpin-no-ok": ("cpin-no-ok", {}),
    }[case]
    return modem_sim(scenario, **options).port, None


# case -> status, sim, registration, can send, words the reason holds
SCAN_CASES = [
    pytest.param("ok", "ready", "ready", "home", True, None, id="answering"),
    pytest.param("silent", "silent", None, None, False, "no answer to AT", id="silent", marks=pytest.mark.slow),
    pytest.param("pin", "sim-pin", "pin", None, False, "PIN", id="pin-locked"),
    pytest.param("no-sim", "sim-absent", "absent", None, False, "no SIM", id="no-sim"),
    pytest.param("missing", "missing", None, None, False, "no such device", id="cannot-open"),
    pytest.param("locked", "busy", None, None, False, "locked by", id="locked-by-another-process"),
    pytest.param("searching", "no-network", "ready", "searching", False, "searching", id="searching"),
    pytest.param("roaming", "ready", "ready", "roaming", True, None, id="roaming"),
    pytest.param("no-smsc", "no-smsc", "ready", "home", False, "SMS centre", id="no-sms-centre"),
    pytest.param("cpin-no-ok", "ready", "ready", "home", True, None, id="sim-ready-without-ok"),
]


@pytest.mark.parametrize("case, status, sim, registration, can_send, reason", SCAN_CASES)
def test_scan_reports_each_port(modem_sim, request, tmp_path, case, status, sim, registration, can_send, reason):
    port, holder_pid = port_for(case, modem_sim, request, tmp_path)
    run = run_cli("scan", "--json", port)
    assert run.code == (0 if can_send else 1), run
    document = json.loads(run.out)
    check_shape(document, [port])
    facts = document["ports"][port]
    assert (facts["status"], facts["sim"], facts["registration"], facts["can_send"]) == (
        status, sim, registration, can_send
    )
    if reason is None:
        assert facts["reason"] is None and facts["fix"] is None
    else:
        assert reason in facts["reason"] and facts["fix"]
    if holder_pid is not None:
        # Named, and reported at once rather than after the driver's lock wait of 10 s.
        assert "pid %d" % holder_pid in facts["reason"] and facts["seconds"] < 5
    if facts["answers_at"]:
        assert (facts["manufacturer"], facts["model"], facts["firmware"]) == ("modemsim", "Simulated GSM modem", "1.0")


def test_scan_rows_one_per_port(modem_sim, tmp_path):
    ready, no_sim = modem_sim(), modem_sim("no-sim")
    missing = str(tmp_path / "ttyACM7")
    run = run_cli("scan", ready.port, no_sim.port, missing)
    assert run.code == 0 and run.err == ""
    header, *rows = run.out.splitlines()
    assert header.split() == ["PORT", "STATUS", "FOUND"]
    assert [row.split()[:2] for row in rows] == [[ready.port, "ready"], [no_sim.port, "sim-absent"], [missing, "missing"]]
    assert "SIM ready; home on modemsim; signal -71 dBm (rssi 21, 5/5); SMSC +15550000000" in rows[0]
    assert "insert a SIM" in rows[1] and "plugged in" in rows[2]
    assert "IMEI" not in run.out and "356938035643809" not in run.out


@pytest.mark.parametrize("show_ids", [False, True], ids=["ids-hidden", "ids-shown"])
def test_identity_numbers_only_when_asked(modem_sim, show_ids):
    sim = modem_sim(imei="490154203237518", imsi="262011234567890")
    run = run_cli("identify", sim.port, *(["--show-ids"] if show_ids else []))
    assert run.code == 0
    for number in ("490154203237518", "262011234567890"):
        assert (number in run.out) is show_ids
    assert "firmware:     1.0" in run.out and "operator:     modemsim" in run.out
    document = json.loads(run_cli("identify", "--json", sim.port, *(["--show-ids"] if show_ids else [])).out)
    check_shape(document, [sim.port], show_ids=show_ids)


def test_identify_a_port_that_cannot_send(modem_sim):
    sim = modem_sim("pin", pin="2580")
    run = run_cli("identify", sim.port)
    assert run.code == 1
    assert "problem:      the SIM wants its PIN" in run.out and "can send:     no" in run.out


@pytest.fixture
def candidates(monkeypatch):
    def use(*ports):
        monkeypatch.setattr(scan_module, "candidate_ports", lambda: list(ports))

    return use


@pytest.mark.parametrize(
    "layout, chosen, words",
    [
        (["missing", "pin", "ok", "ok"], 2, ["passes over", "(sim-pin)"]),
        (["ok"], 0, ["the first port that opens"]),
        (["missing", "no-smsc"], 1, ["but sending through it fails", "SMS centre"]),
        (["pin", "no-sim"], None, ["send_sms fails on the last one"]),
        (["missing"], None, ['Exception("Gsm Device Not Found")']),
    ],
    ids=["skips-to-the-first-modem", "one-modem", "connects-but-cannot-send", "none-connects", "none-opens"],
)
def test_over_the_candidates_the_last_line_names_send_sms_port(
    modem_sim, request, tmp_path, capsys, candidates, layout, chosen, words
):
    ports = [port_for(case, modem_sim, request, tmp_path)[0] for case in layout]
    candidates(*ports)
    assert cli_main.main(["scan", "--json"]) in (0, 1)
    document = json.loads(capsys.readouterr().out)
    check_shape(document, ports, send_sms=True)
    assert document["send_sms"]["port"] == (None if chosen is None else ports[chosen])
    assert all(word in document["send_sms"]["reason"] for word in words), document["send_sms"]
    cli_main.main(["scan"])
    last = capsys.readouterr().out.splitlines()[-1]
    assert last.startswith("send_sms would ") and document["send_sms"]["reason"] in last


def test_named_ports_get_no_send_sms_line(modem_sim):
    run = run_cli("scan", "--json", modem_sim().port)
    assert "send_sms" not in json.loads(run.out)


@pytest.mark.slow
def test_permission_denied_as_an_unprivileged_user(modem_sim):
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    nobody = 65534
    try:
        probe = subprocess.run([sys.executable, "-c", "import serial, gsmmodem"], preexec_fn=lambda: os.setuid(nobody),
                               env=cli_env(), capture_output=True, timeout=60)
    except PermissionError:  # the interpreter itself lies where that user may not go
        probe = None
    if probe is None or probe.returncode != 0:
        pytest.skip("this interpreter or pyserial is not readable by an unprivileged user")
    sim = modem_sim()  # its port belongs to root, mode 0620
    run = run_cli("scan", "--json", sim.port, preexec_fn=lambda: (os.setgid(nobody), os.setuid(nobody)))
    assert run.code == 1, run
    facts = json.loads(run.out)["ports"][sim.port]
    assert (facts["status"], facts["opened"]) == ("no-access", False)
    assert "permission denied" in facts["reason"]
    # The pty's group (root or tty) is none to join: the fix says so rather than name
    # dialout, which would not open it.
    assert "is no group to join for it" in facts["fix"] and "log in again" in facts["fix"]
    assert "adduser" not in facts["fix"]
    assert sim.commands == []


@pytest.mark.parametrize("on_terminal", [True, False], ids=["terminal", "pipe"])
def test_progress_on_stderr_only_on_a_terminal(modem_sim, on_terminal):
    # Progress is shown from the first tenth of a second on, so the modem must take longer
    # than that to answer; a quick one gets the scan done before any progress is due.
    sim = modem_sim("split-bytes", byte_delay=0.01)
    master, slave = os.openpty()
    try:
        stderr = slave if on_terminal else subprocess.PIPE
        process = subprocess.run(
            [sys.executable, "-m", "gsmmodem", "scan", sim.port, sim.port], stdout=subprocess.PIPE,
            stderr=stderr, env=cli_env(), timeout=60,
        )
        # Read before our end of the terminal closes: once no one holds it, Linux may
        # answer a read of the other end with EIO before the buffered output.
        err = read_until(master, b"done") if on_terminal else process.stderr
    finally:
        os.close(slave)
        os.close(master)
    assert process.returncode == 0
    assert (b"scanning 1 port(s): " in err) is on_terminal
    # One row: the port was named twice, and is probed once.
    [row] = process.stdout.decode().splitlines()[1:]
    assert row.split()[:2] == [sim.port, "ready"]
