"""Shared test setup: the project's pure-Python tools and driver are used from the tree."""

import importlib.util
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
DRIVER = os.path.join(ROOT, "drivers", "gsmmodem")

for path in (DRIVER, TOOLS):
    if path not in sys.path:
        sys.path.insert(0, path)

import outside_programs  # noqa: E402,F401  (in the sanitizer run: outside programs start without its preload)


# What scripts/test.sh runs on every interpreter, and what on one only: the
# simulator's tests (and tests marked "once") exercise a tool or a fixed wait,
# not the interpreter, so one run of them is enough.
SCOPES = ("all", "per-interpreter", "once")
SIMULATOR_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "simulator") + os.sep
# The relay service runs on Debian's python3 with Debian's packages only (aiohttp,
# tomllib): its tests are all "once", and other interpreters need not import them.
RELAY_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "relay")


def pytest_addoption(parser):
    parser.addoption(
        "--scope",
        choices=SCOPES,
        default="all",
        help="all tests (the default), those that depend on the interpreter, or those run on one interpreter only",
    )


def pytest_ignore_collect(collection_path, config):
    if config.getoption("scope") == "per-interpreter" and str(collection_path) == RELAY_TESTS:
        return True
    return None


def pytest_collection_modifyitems(config, items):
    for item in items:
        if str(item.path).startswith(SIMULATOR_TESTS):
            item.add_marker(pytest.mark.once)
    scope = config.getoption("scope")
    if scope == "all":
        return
    # The runs of scripts/test.sh hand tests out to parallel workers one at a
    # time: the long waits go first, so that none of them starts last.
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)
    wanted = scope == "once"
    kept, dropped = [], []
    for item in items:
        (kept if (item.get_closest_marker("once") is not None) == wanted else dropped).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
    items[:] = kept


def pytest_configure(config):
    spec = importlib.util.find_spec("sms_relay")
    if spec is None or spec.origin is None or spec.loader is None:
        # Without the built extension, the source folder sms_relay/ would be
        # imported as an empty namespace package.
        pytest.exit("the sms_relay extension is not built: run scripts/test.sh", returncode=2)


pytest_plugins = (
    ["modemsim.pytest_plugin"]
    if importlib.util.find_spec("modemsim.pytest_plugin") is not None
    else []
)


@pytest.fixture(autouse=True)
def _no_pin_refusals_from_earlier_tests():
    """Each test starts as a new process would, remembering no refused PIN: the
    simulators' ptys are numbered anew, and a later test may get an earlier one's."""
    try:
        from gsmmodem import pin_guard
    except ImportError:  # another gsmmodem package, without the guard
        yield
        return
    pin_guard.forget()
    yield


@pytest.fixture
def connected_modem(modem_sim):
    """``connected_modem(scenario="ok", modem_options=None, **sim_options)``: a started simulator and a
    GsmModem connected to it, as ``(sim, modem)``; every modem is closed at teardown."""
    from gsmmodem.modem import GsmModem

    modems = []

    def connect(scenario="ok", modem_options=None, **sim_options):
        sim = modem_sim(scenario, **sim_options)
        modem = GsmModem(sim.port, **(modem_options or {}))
        modems.append(modem)
        modem.connect()
        return sim, modem

    yield connect
    for modem in modems:
        modem.close()
