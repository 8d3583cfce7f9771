"""The C++ functions against the plain Python they stand in for, on the
interpreter that runs this script.

    PYTHONPATH=<site with sms_relay> python3 bench/bench_send_sms.py

(bench/bench_all.sh builds and runs it on every interpreter of the machine.)
Both sides drive the same cheapest fakes, every one a C callable, so that the
functions' own work is what the figures show; the paths that raise take a
C callable that raises.  Each figure is the best of several runs, the two
sides measured in turn.  Prints one table: per path the time per call of
each side and their ratio (target: at most 0.90), then the import of
sms_relay in fresh interpreters against a plain Python module (target: at
most 0.6 ms and 2.5 times the plain module), what importing
sms_relay.send_sms adds beyond the modules it imports, and the shared
object's size and dynamic dependencies."""

import functools
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import timeit
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER_DIR = os.path.join(ROOT, "drivers", "gsmmodem")
sys.path.append(DRIVER_DIR)  # the bundled driver, unless one is installed

import serial  # noqa: E402
import sms_relay.send_sms as module  # noqa: E402

SERIAL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(serial.__file__)))
EXTENSION_DIR = os.path.dirname(os.path.abspath(sys.modules["sms_relay"].__file__))
# The C++ functions, kept before any fake is bound on the module.
NATIVE = {"send_sms": module.send_sms, "serial_ports": module.serial_ports}

PYTHON_SOURCE = '''
def serial_ports():
    if sys.platform.startswith('win'):
        ports = ['COM%s' % (i + 1) for i in range(256)]
    elif sys.platform.startswith('linux') or sys.platform.startswith('cygwin'):
        ports = glob.glob('/dev/tty[A-Za-z]*')
    elif sys.platform.startswith('darwin'):
        ports = glob.glob('/dev/tty.*')
    else:
        raise EnvironmentError('Unsupported platform')
    result = []
    for port in ports:
        try:
            s = serial.Serial(port)
            s.close()
            result.append(port)
        except (OSError, serial.SerialException):
            pass
    return result


def send_sms(phone_number, text):
    modem = None
    for port in serial_ports():
        modem = GsmModem(port, BAUDRATE)
        try:
            modem.connect(PIN)
            modem.waitForNetworkCoverage(30)
        except Exception:
            continue
        break
    if not modem:
        raise Exception("Gsm Device Not Found")
    try:
        sentSms = modem.sendSms(phone_number, text,
                                waitForDeliveryReport=False, deliveryTimeout=30)
        status = sentSms.status
    finally:
        modem.close()
    return status
'''

# The module a user would otherwise write, for the import figures.
PLAIN_MODULE = "from __future__ import print_function\nimport time\nimport sys\nimport glob\nimport serial\nfrom gsmmodem.modem import GsmModem, SentSms\nBAUDRATE = 115200\nPIN = None\n" + PYTHON_SOURCE


class Sent(dict):
    status = 0


# dict.__new__ ignores its arguments, keywords included, and makes a Sent.
SEND = functools.partial(dict.__new__, Sent)
# len(None) raises TypeError, an Exception: a connect that fails.
GOOD_MODEM = types.SimpleNamespace(connect=id, waitForNetworkCoverage=id, sendSms=SEND, close=tuple)
DEAD_MODEM = types.SimpleNamespace(connect=len, waitForNetworkCoverage=id, sendSms=SEND, close=tuple)
# len() takes no keyword arguments: a sendSms that raises TypeError.
BROKEN_MODEM = types.SimpleNamespace(connect=id, waitForNetworkCoverage=id, sendSms=len, close=tuple)


def send_fakes(modems):
    ports = list(modems)
    return {
        "serial_ports": ports.copy,
        "GsmModem": dict(modems).get,
        "BAUDRATE": 115200,
        "PIN": None,
    }


def ports_fakes(platform, names, open_port, serial_exception=OSError):
    return {
        "sys": types.SimpleNamespace(platform=platform),
        "glob": types.SimpleNamespace(glob={"/dev/tty[A-Za-z]*": names}.get),
        "serial": types.SimpleNamespace(Serial=open_port, SerialException=serial_exception),
    }


COM_NAMES = ["COM%s" % n for n in range(1, 257)]
LINUX_NAMES = ["/dev/ttyS%d" % n for n in range(32)]
PORT = types.SimpleNamespace(close=tuple)
# socket.inet_aton raises OSError for a port name, and bytes.fromhex a
# ValueError, which the fake serial module calls its SerialException.
PATHS = [
    ("send_sms, first port connects", "send_sms", send_fakes({"A": GOOD_MODEM, "B": GOOD_MODEM}), None),
    ("send_sms, first connect raises, second connects", "send_sms",
     send_fakes({"A": DEAD_MODEM, "B": GOOD_MODEM}), None),
    ("send_sms, no port connects", "send_sms", send_fakes({"A": DEAD_MODEM, "B": DEAD_MODEM}), None),
    ("send_sms, sendSms raises", "send_sms", send_fakes({"A": BROKEN_MODEM}), TypeError),
    ("serial_ports(), Windows, every COM port present", "serial_ports",
     ports_fakes("win32", [], dict.fromkeys(COM_NAMES, PORT).get), None),
    ("serial_ports(), Windows, every open raises OSError", "serial_ports",
     ports_fakes("win32", [], socket.inet_aton), None),
    ("serial_ports(), Windows, every open raises SerialException", "serial_ports",
     ports_fakes("win32", [], bytes.fromhex, ValueError), None),
    ("serial_ports(), Linux, 32 ports present", "serial_ports",
     ports_fakes("linux", LINUX_NAMES, dict.fromkeys(LINUX_NAMES, PORT).get), None),
]


def timer_for(function, name, expected_error):
    args = ("+4915112345678", "disk full on db1") if name == "send_sms" else ()
    if expected_error is None:
        return timeit.Timer("f(*a)", globals={"f": function, "a": args})
    return timeit.Timer("try:\n    f(*a)\nexcept E:\n    pass",
                        globals={"f": function, "a": args, "E": expected_error})


def per_call_pair(native, python, budget=0.03, rounds=15):
    """Best time per call of each timer, measured in turn."""
    number = max(1, int(budget / max(python.timeit(number=20) / 20, 1e-9)))
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for side, timer in enumerate((native, python)):
            best[side] = min(best[side], timer.timeit(number=number) / number)
    return best


def function_rows():
    rows = []
    for label, name, fakes, expected_error in PATHS:
        namespace = {}
        exec(PYTHON_SOURCE, namespace)
        namespace.update(fakes)
        for fake_name, value in fakes.items():
            setattr(module, fake_name, value)
        native, python = NATIVE[name], namespace[name]
        check_same_result(native, python, name, expected_error)
        rows.append((label,) + tuple(per_call_pair(
            timer_for(native, name, expected_error), timer_for(python, name, expected_error))))
    return rows


def check_same_result(native, python, name, expected_error):
    args = ("+1", "t") if name == "send_sms" else ()
    results = []
    for function in (native, python):
        try:
            results.append(function(*args))
        except Exception as error:  # the paths that raise must raise alike
            results.append(type(error))
    assert results[0] == results[1], results
    assert expected_error is None or results[0] is expected_error, results


def fresh_import_seconds(statement, setup, path, runs):
    """Median time of `statement` in `runs` fresh interpreters, after `setup`."""
    code = f"import time\n{setup}\nt = time.perf_counter()\n{statement}\nprint(time.perf_counter() - t)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    times = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-S", "-c", code], env=env, check=True,
                             capture_output=True, text=True).stdout
        times.append(float(out.split()[-1]))
    return statistics.median(times)


def import_rows(runs=41):
    folder = tempfile.mkdtemp(prefix="sms_relay_bench_")
    try:
        with open(os.path.join(folder, "plain_module.py"), "w") as file:
            file.write(PLAIN_MODULE)
        with open(os.path.join(folder, "tiny_module.py"), "w") as file:
            file.write("X = 1\n")
        # The plain modules are read from their bytecode, as installed ones are.
        subprocess.run([sys.executable, "-m", "compileall", "-q", folder], check=True)
        path = [EXTENSION_DIR, folder, SERIAL_DIR, DRIVER_DIR]
        imports = "import __future__, time, sys, glob, serial, gsmmodem.modem"
        return [
            ("import sms_relay, fresh interpreter",
             fresh_import_seconds("import sms_relay", "", path, runs),
             fresh_import_seconds("import tiny_module", "", path, runs)),
            ("import sms_relay.send_sms, its imports done before",
             fresh_import_seconds("import sms_relay.send_sms", "import sms_relay\n" + imports, path, runs),
             fresh_import_seconds("import plain_module", "import sms_relay\n" + imports, path, runs)),
        ]
    finally:
        shutil.rmtree(folder)


def shared_object_facts():
    path = os.path.abspath(sys.modules["sms_relay"].__file__)
    needed = ["(readelf not installed)"]
    if shutil.which("readelf"):
        dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
        needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    return os.path.getsize(path), needed


def main():
    rows = function_rows()
    print(f"python {sys.version.split()[0]} ({sys.executable})")
    print("| path | C++ | plain Python | ratio |")
    print("|---|---|---|---|")
    for label, native, python in rows:
        print(f"| {label} | {format_time(native)} | {format_time(python)} | {native / python:.2f} |")
    for label, native, python in import_rows():
        print(f"| {label} | {format_time(native)} | {format_time(python)} (plain module) | {native / python:.2f} |")
    size, needed = shared_object_facts()
    print(f"shared object: {size:,} bytes, needs {', '.join(needed)}")


def format_time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:,.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:,.1f} µs"
    return f"{seconds * 1e9:,.0f} ns"


if __name__ == "__main__":
    main()
