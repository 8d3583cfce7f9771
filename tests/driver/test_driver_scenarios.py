"""Each fault a real modem shows, played by the simulator: the documented outcome,
within its deadline, and the port released afterwards."""

import pytest
from driver_support import connect_wait_send, fds_open_on
from serial import SerialException

from gsmmodem.exceptions import (
    CmeError,
    CmsError,
    IncorrectPinError,
    InvalidStateException,
    PinRequiredError,
    PukRequiredError,
    SendInDoubtException,
    SmscNumberUnknownError,
    TimeoutException,
)

slow = pytest.mark.slow

# scenario, simulator options, PIN, GsmModem options, coverage timeout,
# then the stage it ends in, the exception (None: sent), its code, and an upper
# bound in seconds that shows it did not wait longer than it should.
SCENARIOS = [
    pytest.param("ok", {}, None, {}, 30, "done", None, None, 2, id="ok"),
    pytest.param("pin", {"pin": "2580"}, "2580", {}, 30, "done", None, None, 2, id="pin-right"),
    pytest.param("pin", {"pin": "2580"}, "0852", {}, 30, "connect", IncorrectPinError, 16, 2, id="pin-wrong"),
    pytest.param("pin", {"pin": "2580"}, None, {}, 30, "connect", PinRequiredError, 11, 2, id="pin-missing"),
    pytest.param("puk", {}, "2580", {}, 30, "connect", PukRequiredError, 12, 2, id="puk"),
    pytest.param("no-sim", {}, None, {}, 30, "connect", CmeError, 10, 2, id="no-sim"),
    pytest.param("sim-busy", {"busy_polls": 3}, None, {}, 30, "done", None, None, 4, id="sim-busy"),
    pytest.param("pin+sim-busy", {"pin": "2580"}, "2580", {}, 30, "done", None, None, 4, id="sim-busy-after-pin"),
    pytest.param(
        "sim-busy", {"busy_polls": 50}, None, {"busy_timeout": 0.5}, 30, "connect", CmeError, 14, 3,
        id="sim-busy-too-long",
    ),
    pytest.param(
        "searching-then-registered", {"polls": 3}, None, {}, 30, "done", None, None, 4,
        id="searching-then-registered",
    ),
    pytest.param(
        "searching-forever", {}, None, {}, 1.5, "coverage", TimeoutException, None, 4,
        id="searching-forever", marks=slow,
    ),
    pytest.param("denied", {}, None, {}, 30, "coverage", InvalidStateException, None, 2, id="denied"),
    pytest.param("not-searching", {}, None, {}, 30, "coverage", InvalidStateException, None, 2, id="not-searching"),
    pytest.param("roaming", {}, None, {}, 30, "done", None, None, 2, id="roaming"),
    pytest.param("signal-unknown", {"polls": 3}, None, {}, 30, "done", None, None, 4, id="signal-unknown"),
    pytest.param("cms-500", {}, None, {}, 30, "send", CmsError, 500, 2, id="cms-500"),
    pytest.param("cms-330", {}, None, {}, 30, "send", SmscNumberUnknownError, 330, 2, id="cms-330"),
    pytest.param("cms-38", {}, None, {}, 30, "send", CmsError, 38, 2, id="cms-38"),
    pytest.param("slow-submit", {"delay": 0.5}, None, {}, 30, "done", None, None, 3, id="slow-submit"),
    pytest.param(
        "slow-submit", {"delay": 3.0}, None, {"submit_timeout": 0.5}, 30, "send", SendInDoubtException, None, 3,
        id="slow-submit-past-timeout", marks=slow,
    ),
    pytest.param(
        "no-prompt", {}, None, {"prompt_timeout": 0.5}, 30, "send", TimeoutException, None, 3,
        id="no-prompt", marks=slow,
    ),
    pytest.param("silent", {}, None, {}, 30, "connect", TimeoutException, None, 5, id="silent", marks=slow),
    pytest.param("echo-only", {}, None, {}, 30, "connect", TimeoutException, None, 5, id="echo-only", marks=slow),
    pytest.param("noise", {}, None, {}, 30, "done", None, None, 2, id="noise"),
    pytest.param("pin+noise", {"pin": "2580"}, "2580", {}, 30, "done", None, None, 2, id="noise-with-pin"),
    pytest.param("unsolicited", {}, None, {}, 30, "done", None, None, 2, id="unsolicited"),
    pytest.param("split-bytes", {"byte_delay": 0.002}, None, {}, 30, "done", None, None, 5, id="split-bytes"),
    pytest.param("vanish", {"vanish_at": "cmgs"}, None, {}, 30, "send", SerialException, None, 2, id="vanish-cmgs"),
    # Gone right after its prompt: a body written before it went may have reached it.
    pytest.param(
        "vanish", {"vanish_at": "prompt"}, None, {}, 30, "send", (SerialException, SendInDoubtException), None, 2,
        id="vanish-prompt",
    ),
    # Gone once the message was written: the network may have it.
    pytest.param("vanish", {"vanish_at": "pdu"}, None, {}, 30, "send", SendInDoubtException, None, 2, id="vanish-pdu"),
    pytest.param("vanish", {"vanish_at": 2}, None, {}, 30, "connect", SerialException, None, 2, id="vanish-connect"),
    pytest.param("cpin-nospace", {}, None, {}, 30, "done", None, None, 2, id="cpin-nospace"),
    pytest.param("cpin-no-ok", {}, None, {}, 30, "done", None, None, 3, id="cpin-no-ok"),
]


@pytest.mark.parametrize(
    "scenario, sim_options, pin, modem_options, coverage_timeout, stage, error_class, code, bound", SCENARIOS
)
def test_scenario(
    modem_sim, scenario, sim_options, pin, modem_options, coverage_timeout, stage, error_class, code, bound
):
    sim = modem_sim(scenario, **sim_options)
    ours_before = fds_open_on(sim.port)

    outcome = connect_wait_send(sim.port, pin=pin, coverage_timeout=coverage_timeout, **modem_options)

    error_classes = error_class if isinstance(error_class, tuple) else (error_class or type(None),)
    assert outcome.stage == stage and type(outcome.error) in error_classes, outcome.error
    assert outcome.seconds < bound
    if code is not None:
        assert outcome.error.code == code
    if error_class is None:
        [message] = sim.wait_for_messages(1)
        assert (message["number"], message["text"]) == ("+4915112345678", "hello")
        assert outcome.sent.reference == message["references"][-1]
        assert outcome.sent.status == outcome.sent.ENROUTE == 0
    else:
        assert sim.messages == []
    # Whatever happened, no descriptor of the driver stays open on the port.
    assert fds_open_on(sim.port) <= ours_before
