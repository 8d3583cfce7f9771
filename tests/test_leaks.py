"""Every path of send_sms and serial_ports, repeated many times in a fresh
interpreter, leaves the interpreter's allocated blocks (and, on a debug
build, its total reference count) where they were."""

import json

from helpers import run_python

CHECK = r'''
import gc, json, sys, types
import sms_relay.send_sms as module

class Boom(Exception):
    pass

class Modem:
    behaviour = {}
    def __init__(self, port, baudrate):
        self.port = port
        self.steps = Modem.behaviour.get(port, {})
        self.fail("init")
    def fail(self, step):
        if step in self.steps:
            raise self.steps[step]("scripted")
    def __bool__(self):
        return not self.steps.get("falsy")
    def connect(self, pin):
        self.fail("connect")
    def waitForNetworkCoverage(self, timeout):
        self.fail("coverage")
    def sendSms(self, number, text, waitForDeliveryReport, deliveryTimeout):
        self.fail("send")
        return types.SimpleNamespace(status=0) if "status" not in self.steps else self
    @property
    def status(self):
        self.fail("status")
    def close(self):
        self.fail("close")

SEND_PATHS = {
    "no-ports": {},
    "first-port": {"A": {}, "B": {}},
    "second-port": {"A": {"connect": Boom}, "B": {}},
    "none-connects": {"A": {"coverage": Boom}, "B": {"connect": Boom}},
    "interrupt": {"A": {"connect": KeyboardInterrupt}},
    "constructor-fails": {"A": {"connect": Boom}, "B": {"init": ValueError}},
    "false-modem": {"A": {"falsy": True}},
    "send-fails": {"A": {"send": Boom}},
    "status-fails": {"A": {"status": Boom}},
    "close-fails": {"A": {"close": Boom}},
    "send-and-close-fail": {"A": {"send": Boom, "close": Boom}},
}

def send_path(behaviour):
    def run():
        Modem.behaviour = behaviour
        module.serial_ports = lambda: list(behaviour)
        module.GsmModem = Modem
        try:
            module.send_sms("+4915112345678", "disk full on db1")
        except BaseException:
            pass
    return run

class SerialError(Exception):
    pass

class Port:
    def __init__(self, name):
        if name.endswith("X"):
            raise OSError(16, "busy")
        if name.endswith("V"):
            raise ValueError("bad")
        if name.endswith("S"):
            raise SerialError("in use")
        self.name = name
    def close(self):
        if self.name.endswith("C"):
            raise OSError(5, "close failed")

class AbsentPort:
    def __init__(self, name):
        raise OSError(2, "no such port")

fake_serial = types.SimpleNamespace(Serial=Port, SerialException=SerialError)
absent_serial = types.SimpleNamespace(Serial=AbsentPort, SerialException=SerialError)
broken_serial = types.SimpleNamespace(Serial=Port, SerialException="not a class")

def ports_path(platform, names, serial=fake_serial):
    def run():
        module.sys = types.SimpleNamespace(platform=platform)
        module.glob = types.SimpleNamespace(glob=lambda pattern: names)
        module.serial = serial
        try:
            module.serial_ports()
        except BaseException:
            pass
    return run

def missing_name():
    module.serial_ports = lambda: ["A"]
    saved = module.__dict__.pop("GsmModem", None)
    try:
        module.send_sms("+4915112345678", "disk full on db1")
    except NameError:
        pass
    finally:
        if saved is not None:
            module.GsmModem = saved

def loader_calls():
    loader = sys.modules["sms_relay"].__loader__
    loader.find_spec("sms_relay.send_sms")
    loader.find_spec("sms_relay.elsewhere")
    loader.is_package("sms_relay")
    sys.path_importer_cache[sys.modules["sms_relay"].__path__[0]].iter_modules("sms_relay.")
    for call in (lambda: loader.get_data("/nonexistent/file"), lambda: loader.find_spec(1)):
        try:
            call()
        except (OSError, TypeError):
            pass

def bad_call():
    for call in (lambda: module.send_sms(1), lambda: module.send_sms(1, 2, x=3), lambda: module.serial_ports(1)):
        try:
            call()
        except TypeError:
            pass

def not_a_module():
    try:
        module.__loader__.exec_module(types.SimpleNamespace(__name__="sms_relay.send_sms"))
    except TypeError:
        pass

paths = {f"send:{name}": send_path(b) for name, b in SEND_PATHS.items()}
paths.update({
    "ports:linux": ports_path("linux", ["/dev/ttyA", "/dev/ttyX", "/dev/ttyB"]),
    "ports:windows": ports_path("win32", []),
    "ports:error": ports_path("linux", ["/dev/ttyA", "/dev/ttyV"]),
    "ports:unsupported": ports_path("plan9", []),
    "ports:windows-absent": ports_path("win32", [], absent_serial),
    "ports:serial-exception-and-close-fails": ports_path("linux", ["/dev/ttyS", "/dev/ttyC", "/dev/ttyA"]),
    "ports:serial-exception-not-a-class": ports_path("linux", ["/dev/ttyX"], broken_serial),
    "send:missing-name": missing_name,
    "loader": loader_calls,
    "bad-call": bad_call,
    "not-a-module": not_a_module,
    "signature": lambda: __import__("inspect").signature(module.send_sms),
})

def measure():
    gc.collect()
    blocks = sys.getallocatedblocks()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return blocks, refs

growth = {}
for name, run in paths.items():
    for _ in range(200):
        run()
    before = measure()
    for _ in range(ROUNDS):
        run()
    after = measure()
    growth[name] = [after[0] - before[0], after[1] - before[1]]
print(json.dumps(growth))
'''


def test_no_path_leaks():
    rounds = 3000
    process = run_python(CHECK.replace("ROUNDS", str(rounds)))
    growth = json.loads(process.stdout.strip().splitlines()[-1])
    # a leak of one object per call shows as `rounds` or more; the
    # interpreter's own caches and free lists move by a few dozen, and by up
    # to about 330 blocks for inspect.signature on 3.10 (its parser's pure
    # Python allocations; the same at 3,000 and 30,000 rounds, so no leak)
    leaking = {name: delta for name, delta in growth.items() if max(delta) >= rounds // 2}
    assert not leaking, f"per-path growth (blocks, references): {growth}"
