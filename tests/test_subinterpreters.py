"""The package in more than one interpreter of a process, as a host such as
mod_wsgi runs it: each interpreter that imports sms_relay.send_sms gets a
working module, or, where the interpreter refuses single-phase extension
modules, a clear ImportError; either way the other interpreters, the main one
above all, keep working.

Subinterpreters change process-wide state, and a fault here can end the
process, so each case runs in a fresh interpreter."""

import importlib.util
import json
import sys

import pytest

from helpers import run_python

# Runs in one interpreter and prints what the import gave there: the result of
# a call that reaches the end of send_sms (no ports, so no modem is needed),
# with the function named by the call's last traceback entry, and how many
# times the finder stands in that interpreter's sys.meta_path.
STEP = """
import json, sys, traceback
finders = None
try:
    import sms_relay.send_sms as module
except ImportError as error:
    outcome = ["ImportError", str(error)]
else:
    module.serial_ports = lambda: []
    try:
        module.send_sms("+4915112345678", "disk full on db1")
        outcome = ["no error"]
    except Exception as error:
        outcome = [str(error), traceback.extract_tb(error.__traceback__)[-1].name]
    finders = sum(finder is module.__loader__ for finder in sys.meta_path)
print(json.dumps([LABEL, outcome, finders]), flush=True)
"""

# Runs the steps named on the command line, in order, each in the
# interpreter that its kind names.
RUNNER = """
import sys

STEP = {step!r}

def code(label):
    return STEP.replace("LABEL", repr(label))

def main(label):
    exec(code(label), {{}})

def testcapi(label):
    import _testcapi
    _testcapi.run_in_subinterp(code(label))

def new_interpreter(config):
    try:
        import _interpreters
    except ImportError:
        import _xxsubinterpreters
        if sys.version_info < (3, 12):
            return _xxsubinterpreters, _xxsubinterpreters.create()
        return _xxsubinterpreters, _xxsubinterpreters.create(isolated=config == "isolated")
    return _interpreters, _interpreters.create(_interpreters.new_config(config))

def run_in(config, label):
    api, interpreter = new_interpreter(config)
    # From 3.13 an exception in the interpreter is returned, not raised.
    failure = api.run_string(interpreter, code(label))
    api.destroy(interpreter)
    if failure is not None:
        raise RuntimeError(failure.formatted)

def legacy(label):
    run_in("legacy", label)

def isolated(label):
    run_in("isolated", label)

for number, kind in enumerate({kinds!r}):
    globals()[kind]("%d:%s" % (number, kind))
"""

SENT = ["Gsm Device Not Found", "send_sms"]


def has_module(name):
    return importlib.util.find_spec(name) is not None


needs_testcapi = pytest.mark.skipif(
    not has_module("_testcapi"), reason="this interpreter is built without _testcapi"
)
needs_interpreters_module = pytest.mark.skipif(
    not (has_module("_interpreters") or has_module("_xxsubinterpreters")),
    reason="this interpreter has no module to create interpreters",
)


def run_steps(kinds):
    process = run_python(RUNNER.format(step=STEP, kinds=kinds))
    return [json.loads(line) for line in process.stdout.splitlines() if line.startswith("[")]


@needs_testcapi
@pytest.mark.parametrize(
    "kinds",
    [
        ["testcapi", "main"],
        ["testcapi", "testcapi", "main"],
        ["main", "testcapi", "main"],
        ["main", "testcapi", "testcapi"],
    ],
)
def test_every_interpreter_gets_a_working_module(kinds):
    reports = run_steps(kinds)
    labels = ["%d:%s" % step for step in enumerate(kinds)]
    assert reports == [[label, SENT, 1] for label in labels]


@needs_interpreters_module
def test_interpreters_made_by_the_interpreters_module():
    reports = run_steps(["legacy", "main", "legacy"])
    assert [report[1:] for report in reports] == [[SENT, 1]] * 3


@needs_interpreters_module
@pytest.mark.skipif(
    sys.version_info < (3, 12), reason="interpreters refuse single-phase modules from 3.12 on"
)
def test_an_interpreter_that_refuses_the_module_leaves_the_others_working():
    reports = run_steps(["isolated", "main", "isolated", "legacy"])
    refused = [report for report in reports if report[1][0] == "ImportError"]
    assert [report[0] for report in refused] == ["0:isolated", "2:isolated"]
    assert all("sms_relay" in report[1][1] for report in refused)
    assert [report[1:] for report in reports if report not in refused] == [[SENT, 1]] * 2
