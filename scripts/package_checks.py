"""The installed packages, checked inside the throwaway system that scripts/test_packages.sh made and installed
them into: the user, the conffile and the unit as installed; the service as its unit runs it, /healthz
without a modem, then a message through the modem simulator; the extension's send_sms; then remove and
purge, and what stays.

Where systemd runs the throwaway system (booted in a container), the service is systemd's: installing started
it, systemctl restarts and stops it, removing stops it. Where it does not (a chroot), the unit's settings are
applied by hand: the user and groups, the state and credentials directories, the umask, the descriptor limit,
the notify socket.

Runs on the installed system's python3 with the standard library alone; prints one line per check and closes
with 'N passed, N failed'.
"""

from __future__ import annotations

import json
import os
import glob
import grp
import pwd
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
import tomllib
import urllib.error
import urllib.request
from typing import Any, Callable, Optional

PACKAGES = ("python3-gsmmodem", "python3-sms-relay", "sms-relay-server", "sms-relay-modemsim")
UNIT = "/lib/systemd/system/sms-relay-server.service"
CONFIG = "/etc/sms-relay-server/config.toml"
TOKENS = "/etc/sms-relay-server/tokens"
STATE = "/var/lib/sms-relay-server"
SIMULATOR_DIR = "/run/sms-relay-modemsim"
MODEM_LINK = SIMULATOR_DIR + "/ttyGSM0"
RECORD = SIMULATOR_DIR + "/record.jsonl"
URL = "http://127.0.0.1:8025"
SUBMIT_TOKEN = "submit-" + "s" * 24
READ_TOKEN = "read-" + "r" * 24
NUMBER = "+4915112345678"

results: list[bool] = []


def check(name: str, ok: Any, detail: Any = "") -> bool:
    results.append(bool(ok))
    print(("ok     " if ok else "FAILED ") + name + ("" if ok or detail == "" else ": %s" % (detail,)), flush=True)
    return bool(ok)


def run(*argv: str, **options: Any) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **options)


def unit_settings() -> dict[str, list[str]]:
    """The [Service] section's settings, each with its values in order."""
    settings: dict[str, list[str]] = {}
    section = ""
    with open(UNIT, encoding="utf-8") as file:
        for raw in file:
            line = raw.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]":
                key, _, value = line.partition("=")
                settings.setdefault(key, []).append(value)
    return settings


def wait_for(what: Callable[[], Any], seconds: float) -> Any:
    deadline = time.monotonic() + seconds
    while True:
        found = what()
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


def http(method: str, path: str, token: Optional[str] = None, body: Any = None) -> tuple[int, Any]:
    request = urllib.request.Request(URL + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
    if body is not None:
        request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.loads(answer.read() or b"null")
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")
    except OSError:
        return 0, None


class Service:
    """The unit's ExecStart run as systemd would run it, from the unit's own settings."""

    def __init__(self, settings: dict[str, list[str]]) -> None:
        self.settings = settings
        self.user = settings["User"][-1]
        self.account = pwd.getpwnam(self.user)
        self.process: Optional[subprocess.Popen] = None
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify_path = "/run/sms-relay-notify"
        if os.path.exists(self.notify_path):
            os.unlink(self.notify_path)
        self.notify.bind(self.notify_path)
        os.chmod(self.notify_path, 0o777)
        self.notify.settimeout(0.2)

    def prepare(self) -> dict[str, str]:
        """StateDirectory= and LoadCredential=/SetCredential= as systemd makes them; the environment it gives."""
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "HOME": self.account.pw_dir,
               "USER": self.user, "LOGNAME": self.user, "SHELL": self.account.pw_shell, "LANG": "C.UTF-8",
               "NOTIFY_SOCKET": self.notify_path}
        for name in self.settings.get("StateDirectory", []):
            path = os.path.join("/var/lib", name)
            os.makedirs(path, exist_ok=True)
            os.chown(path, self.account.pw_uid, self.account.pw_gid)
            os.chmod(path, int(self.settings.get("StateDirectoryMode", ["0755"])[-1], 8))
            env["STATE_DIRECTORY"] = path
        credentials = "/run/credentials/sms-relay-server.service"
        shutil.rmtree(credentials, ignore_errors=True)
        os.makedirs(credentials)
        given = dict(value.split(":", 1) for value in self.settings.get("SetCredential", []))
        for value in self.settings.get("LoadCredential", []):
            name, path = value.split(":", 1)
            if os.path.isfile(path):
                shutil.copyfile(path, os.path.join(credentials, name))
            elif name in given:
                with open(os.path.join(credentials, name), "w", encoding="utf-8") as file:
                    file.write(given[name])
            else:
                raise RuntimeError("LoadCredential=%s: no such file, and no SetCredential= for it" % value)
        for name in os.listdir(credentials):
            os.chown(os.path.join(credentials, name), self.account.pw_uid, self.account.pw_gid)
            os.chmod(os.path.join(credentials, name), 0o400)
        os.chown(credentials, self.account.pw_uid, self.account.pw_gid)
        os.chmod(credentials, 0o500)
        env["CREDENTIALS_DIRECTORY"] = credentials
        watchdog = self.settings.get("WatchdogSec", ["0"])[-1]
        if watchdog != "0":
            env["WATCHDOG_USEC"] = str(int(float(watchdog) * 1_000_000))
        return env

    def start(self) -> None:
        env = self.prepare()
        argv = shlex.split(self.settings["ExecStart"][-1])
        limit = int(self.settings.get("LimitNOFILE", ["1024"])[-1])
        groups = [name for value in self.settings.get("SupplementaryGroups", []) for name in value.split()]
        self.process = subprocess.Popen(
            argv, env=env, user=self.user, group=self.settings.get("Group", [self.user])[-1], extra_groups=groups,
            umask=int(self.settings.get("UMask", ["0022"])[-1], 8), cwd="/", stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)),
        )

    def notifications(self) -> list[str]:
        found = []
        while True:
            try:
                found.extend(self.notify.recv(4096).decode().split("\n"))
            except (socket.timeout, BlockingIOError):
                return found

    def stop(self) -> tuple[int, str]:
        assert self.process is not None
        self.process.send_signal(signal.SIGTERM)
        try:
            output, _ = self.process.communicate(timeout=int(self.settings.get("TimeoutStopSec", ["90"])[-1]))
        except subprocess.TimeoutExpired:
            self.process.kill()
            output, _ = self.process.communicate()
            return -9, output
        return self.process.returncode, output


class SystemdService:
    """The service as systemd runs it."""

    def __init__(self, settings: dict[str, list[str]]) -> None:
        self.started = time.time()

    def start(self) -> None:
        self.started = time.time()
        run("systemctl", "restart", "sms-relay-server")

    def notifications(self) -> list[str]:
        """READY=1 is what turns a Type=notify service active."""
        return ["READY=1"] if active() == "active" else [active()]

    def stop(self) -> tuple[int, str]:
        run("systemctl", "stop", "sms-relay-server")
        shown = run("systemctl", "show", "-p", "Result", "-p", "ExecMainStatus", "--value", "sms-relay-server")
        log = run("journalctl", "--no-pager", "-u", "sms-relay-server", "--since", "@%d" % self.started).stdout
        return (0 if shown.stdout.split() == ["success", "0"] else 1), shown.stdout + log


UNDER_SYSTEMD = os.path.isdir("/run/systemd/system")
SERVICE: Callable[[dict[str, list[str]]], Any] = SystemdService if UNDER_SYSTEMD else Service


def main_pid() -> str:
    return run("systemctl", "show", "-p", "MainPID", "--value", "sms-relay-server").stdout.strip()


def active() -> str:
    return run("systemctl", "is-active", "sms-relay-server").stdout.strip()


def healthz() -> tuple[int, Any]:
    return http("GET", "/healthz")


def installed() -> None:
    for package in PACKAGES:
        done = run("dpkg-query", "-W", "-f=${Status} ${Version}", package)
        check("installed: " + package, done.returncode == 0 and done.stdout.startswith("install ok installed"),
              done.stdout + done.stderr)


def user_and_files(settings: dict[str, list[str]]) -> None:
    user = settings["User"][-1]
    try:
        account = pwd.getpwnam(user)
    except KeyError:
        check("the unit's user %s exists" % user, False, "not in /etc/passwd")
        return
    check("the unit's user %s is a system user without a shell" % user,
          account.pw_uid < 1000 and account.pw_shell.endswith("nologin"), account)
    check("%s is in dialout" % user, user in grp.getgrnam("dialout").gr_mem, grp.getgrnam("dialout"))
    conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "sms-relay-server").stdout
    check("the configuration is a conffile", CONFIG in conffiles, conffiles)
    with open(CONFIG, "rb") as file:
        config = tomllib.load(file)
    check("the configuration listens on localhost and names no tokens file",
          config.get("listen", "").startswith("127.0.0.1:") and "tokens_file" not in config, config)
    check("no tokens file is shipped", not os.path.exists(TOKENS))
    check("the unit runs the command in /usr/bin", shlex.split(settings["ExecStart"][-1])[0] == "/usr/bin/sms-relay-server"
          and os.access("/usr/bin/sms-relay-server", os.X_OK), settings["ExecStart"])
    check("the unit is enabled", os.path.islink("/etc/systemd/system/multi-user.target.wants/sms-relay-server.service"))
    examples = "/usr/share/doc/sms-relay-server/examples"
    check("the examples are there", sorted(os.listdir(examples)) == sorted(
        ["60-sms-relay-modem.rules", "alertmanager.yml", "grafana-contact-point.yaml", "sms-relay-rules.yml"]),
        os.listdir(examples))
    verified = run("systemd-analyze", "verify", UNIT)
    check("systemd-analyze verify passes", verified.returncode == 0 and "sms-relay-server" not in verified.stderr,
          verified.stderr.strip())
    security = run("systemd-analyze", "security", "--offline=true", "--no-pager", UNIT)
    score = [line for line in security.stdout.splitlines() if "Overall exposure level" in line]
    check("systemd-analyze security: %s" % (score[-1].split("level for")[-1].strip() if score else "?"),
          bool(score), security.stderr.strip())


def without_a_modem(settings: dict[str, list[str]]) -> None:
    service = SERVICE(settings)
    if UNDER_SYSTEMD:
        check("installing started the service", wait_for(lambda: active() == "active", 30), active())
    else:
        service.start()
    final = "No modem was found that can send."
    answer = wait_for(lambda: (lambda got: got if got[0] == 503 and (got[1] or {}).get("error", "").startswith(final)
                               else None)(healthz()), 30)
    check("without a modem /healthz is 503 and says why", bool(answer), healthz())
    notes = service.notifications()
    check("the service told READY=1 to the notify socket", "READY=1" in notes, notes)
    code, output = service.stop()
    check("stopped, it ends with exit 0", code == 0, output[-2000:])


def with_the_simulator(settings: dict[str, list[str]]) -> Optional[subprocess.Popen]:
    user = settings["User"][-1]
    os.makedirs(SIMULATOR_DIR, exist_ok=True)
    shutil.chown(SIMULATOR_DIR, user, user)
    simulator = subprocess.Popen(["/usr/bin/sms-relay-modemsim", "--link", MODEM_LINK, "--record", RECORD],
                                 user=user, group=user, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert simulator.stdout is not None and simulator.stderr is not None
    port = simulator.stdout.readline().strip()
    if not check("the simulator serves as %s on %s" % (user, port or "?"), os.path.islink(MODEM_LINK),
                 simulator.stderr.read() if simulator.poll() is not None else ""):
        return None

    # What an administrator does: the tokens file, root's alone, and the modem named in the configuration.
    with open(os.open(TOKENS, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w", encoding="utf-8") as file:
        file.write("submit %s\nread %s\n" % (SUBMIT_TOKEN, READ_TOKEN))
    with open(CONFIG, encoding="utf-8") as file:
        lines = file.read().splitlines(keepends=True)
    at = next(index for index, line in enumerate(lines) if line.startswith("listen ")) + 1
    lines.insert(at, 'modems = ["%s"]\n' % MODEM_LINK)
    with open(CONFIG, "w", encoding="utf-8") as file:
        file.writelines(lines)

    service = SERVICE(settings)
    service.start()
    ready = wait_for(lambda: healthz()[0] == 200, 30)
    check("with the simulator /healthz turns 200", ready, healthz())
    code, _ = http("POST", "/v1/messages", body={"to": NUMBER, "text": "packaged relay"})
    check("the tokens reached the service as a credential: no token is 401", code == 401, code)
    code, message = http("POST", "/v1/messages", SUBMIT_TOKEN, {"to": NUMBER, "text": "packaged relay"})
    check("POST /v1/messages is 201", code == 201, (code, message))

    def received() -> list[dict]:
        try:
            with open(RECORD, encoding="utf-8") as file:
                return [json.loads(line)["message"] for line in file if '"message"' in line]
        except OSError:
            return []

    got = wait_for(lambda: [m for m in received() if m["text"] == "packaged relay"], 30)
    check("the simulated network received it", bool(got) and got[0]["number"] == NUMBER, received())
    if code == 201:
        state = wait_for(lambda: (lambda got: got if got[1] and got[1].get("state") == "sent" else None)(
            http("GET", "/v1/messages/%s" % message["id"], READ_TOKEN)), 15)
        check("the message is sent", bool(state), http("GET", "/v1/messages/%s" % message["id"], READ_TOKEN))
    code, output = service.stop()
    check("stopped, it ends with exit 0", code == 0, output[-2000:])
    listing = os.stat(STATE)
    check("the state directory is the user's alone, with the database",
          listing.st_uid == pwd.getpwnam(user).pw_uid and listing.st_mode & 0o777 == 0o700 and os.listdir(STATE),
          (oct(listing.st_mode), os.listdir(STATE)))
    return simulator


def the_extension(settings: dict[str, list[str]], simulator: subprocess.Popen) -> None:
    user = settings["User"][-1]
    program = ("import sms_relay.send_sms as sms; sms.serial_ports = lambda: [%r]; "
               "print(sms.send_sms(%r, 'through the extension') == sms.SentSms.ENROUTE)" % (MODEM_LINK, NUMBER))
    done = run("/usr/bin/python3", "-c", program, user=user, group=user, cwd="/")
    check("the extension's send_sms sends through the simulator", done.stdout.strip() == "True",
          done.stdout + done.stderr)
    simulator.send_signal(signal.SIGTERM)
    simulator.wait(timeout=10)


def remove_and_purge(settings: dict[str, list[str]]) -> None:
    user = settings["User"][-1]
    if UNDER_SYSTEMD:
        SERVICE(settings).start()
        check("running again", wait_for(lambda: active() == "active", 30), active())
        # The same package again, as an upgrade installs it: the changed configuration stays, the service restarts.
        before = main_pid()
        [package] = glob.glob("/var/tmp/packages/sms-relay-server_*.deb")
        done = run("dpkg", "--install", package)
        check("installed again: the changed configuration is kept, the service restarted",
              done.returncode == 0 and MODEM_LINK in open(CONFIG, encoding="utf-8").read()
              and wait_for(lambda: active() == "active" and main_pid() not in ("0", before), 30),
              (done.stdout + done.stderr)[-2000:])
    done = run("dpkg", "--remove", "sms-relay-server")
    check("dpkg --remove sms-relay-server", done.returncode == 0, done.stderr)
    if UNDER_SYSTEMD:
        check("removing stopped the service", active() in ("inactive", "unknown"), active())
    check("removed: the command is gone", not os.path.exists("/usr/bin/sms-relay-server"))
    check("removed: /etc is kept, the administrator's tokens too", os.path.isfile(CONFIG) and os.path.isfile(TOKENS))
    check("removed: the state is kept", os.path.isdir(STATE) and os.listdir(STATE))
    done = run("dpkg", "--purge", "sms-relay-server")
    check("dpkg --purge sms-relay-server", done.returncode == 0, done.stderr)
    check("purged: /etc/sms-relay-server is gone", not os.path.exists("/etc/sms-relay-server"))
    check("purged: the state is gone", not os.path.exists(STATE))
    check("purged: the unit is no longer enabled",
          not os.path.lexists("/etc/systemd/system/multi-user.target.wants/sms-relay-server.service"))
    done = run("dpkg", "--purge", "sms-relay-modemsim", "python3-sms-relay", "python3-gsmmodem")
    check("dpkg --purge the other three", done.returncode == 0, done.stderr)
    left = [path for path in ("/usr/lib/python3/dist-packages/gsmmodem", "/usr/lib/python3/dist-packages/sms_relay",
                              "/usr/lib/python3/dist-packages/sms_relay_server", "/usr/share/sms-relay-modemsim",
                              "/usr/lib/sysusers.d/sms-relay-server.conf", UNIT, "/usr/bin/gsmmodem",
                              "/usr/bin/sms-relay-modemsim")
            if os.path.lexists(path)]
    left += [name for name in os.listdir("/usr/lib/python3/dist-packages") if "sms_relay" in name or "gsmmodem" in name]
    found = [os.path.join(top, name) for path in left if os.path.isdir(path)
             for top, dirs, names in os.walk(path) for name in names + dirs][:30]
    check("purged: none of the packages' files is left", not left, left + found)
    stays = run("getent", "passwd", user).stdout.strip()
    print("what stays: the system user, as Debian leaves system users: %s" % (stays or "none"), flush=True)


def main() -> int:
    print("systemd runs this system: the service is systemd's" if UNDER_SYSTEMD else
          "no systemd runs this system: the service runs as its unit says, by hand", flush=True)
    installed()
    settings = unit_settings()
    user_and_files(settings)
    without_a_modem(settings)
    simulator = with_the_simulator(settings)
    if simulator is not None:
        the_extension(settings, simulator)
    remove_and_purge(settings)
    failed = results.count(False)
    print("%d passed, %d failed" % (results.count(True), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
