"""The namespace of sms_relay.send_sms and its two function objects."""

import __future__
import glob
import inspect
import pickle
import pydoc
import sys
import time
import traceback

import pytest
import serial

import gsmmodem.modem
import sms_relay
from helpers import run_python_json
import sms_relay.send_sms as module
from sms_relay.send_sms import send_sms, serial_ports

SERIAL_PORTS_DOC = (
    "Lists serial port names\n\n    :raises EnvironmentError:\n"
    "        On unsupported or unknown platforms\n    :returns:\n"
    "        A list of the serial ports available on the system\n    "
)
SEND_SMS_DOC = (
    "Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, "
    "SentSms.DELIVERED, SentSms.FAILED )"
)


def test_namespace_after_import():
    assert module.BAUDRATE == 115200 and type(module.BAUDRATE) is int
    assert module.PIN is None
    assert module.__package__ == "sms_relay"
    assert module.__doc__ is None and module.__cached__ is None
    assert module.__file__ == sms_relay.__path__[0] + "/send_sms"
    assert module.__spec__.origin == module.__file__
    assert module.__spec__.has_location is True
    assert module.__loader__ is sys.meta_path[2] is sms_relay.__loader__
    assert module.print_function is __future__.print_function
    assert (module.time, module.sys, module.glob, module.serial) == (time, sys, glob, serial)
    assert module.GsmModem is gsmmodem.modem.GsmModem
    assert module.SentSms is gsmmodem.modem.SentSms
    assert not hasattr(module, "gsmmodem") and not hasattr(module, "__path__")
    assert sms_relay.send_sms is module


def test_names_are_bound_in_order():
    # in a fresh interpreter: other tests rebind and restore module names
    names = run_python_json(
        """
        import json, sms_relay.send_sms as module
        print(json.dumps([name for name in vars(module) if not name.startswith("__")]))
        """
    )
    assert names == [
        "print_function", "time", "sys", "glob", "serial", "GsmModem",
        "SentSms", "BAUDRATE", "PIN", "serial_ports", "send_sms",
    ]


@pytest.mark.parametrize(
    "function, name, doc, annotations, signature",
    [
        (serial_ports, "serial_ports", SERIAL_PORTS_DOC, {}, "()"),
        (
            send_sms,
            "send_sms",
            SEND_SMS_DOC,
            {"phone_number": str, "text": str, "return": int},
            "(phone_number: str, text: str) -> int",
        ),
    ],
)
def test_function_attributes(function, name, doc, annotations, signature):
    assert function.__name__ == function.__qualname__ == name
    assert function.__doc__ == doc
    assert function.__module__ == "sms_relay.send_sms"
    assert function.__defaults__ is None and function.__kwdefaults__ is None
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)
    assert str(inspect.signature(function)) == signature
    assert inspect.isroutine(function) and callable(function)
    assert repr(function).startswith(f"<function {name} at 0x")


def test_annotations_are_a_dict_of_the_function_own():
    annotations = send_sms.__annotations__
    assert annotations is send_sms.__annotations__
    assert annotations is not serial_ports.__annotations__


def test_attributes_are_writable_like_a_python_function():
    function = module.serial_ports
    saved = function.__doc__
    try:
        function.__doc__ = "other"
        function.note = 1
        assert function.__doc__ == "other" and function.__dict__ == {"note": 1}
        with pytest.raises(TypeError):
            function.__name__ = 3
        with pytest.raises(AttributeError):
            function.__defaults__ = (1,)
    finally:
        function.__doc__ = saved
        del function.note


def test_help_shows_signature_and_doc():
    text = pydoc.render_doc(send_sms, renderer=pydoc.plaintext)
    assert "send_sms(phone_number: str, text: str) -> int" in text
    assert SEND_SMS_DOC in text
    assert "EnvironmentError" in pydoc.render_doc(serial_ports, renderer=pydoc.plaintext)


def test_pickles_by_reference_and_binds_as_a_method():
    assert pickle.loads(pickle.dumps(send_sms)) is send_sms

    class Holder:
        method = serial_ports

    bound = Holder().method
    assert bound.__func__ is serial_ports and bound.__self__.__class__ is Holder
    assert Holder.method is serial_ports


def python_send_sms(phone_number, text):
    pass


def python_serial_ports():
    pass


@pytest.mark.parametrize(
    "ours, theirs, args, kwargs",
    [
        (send_sms, python_send_sms, (), {}),
        (send_sms, python_send_sms, ("+1",), {}),
        (send_sms, python_send_sms, (), {"text": "t"}),
        (send_sms, python_send_sms, ("+1", "t", 3), {}),
        (send_sms, python_send_sms, ("+1", "t", 3, 4), {}),
        (send_sms, python_send_sms, ("+1", "t"), {"extra": 1}),
        (send_sms, python_send_sms, ("+1",), {"phone_number": "+2"}),
        (send_sms, python_send_sms, ("+1", "t", 3), {"extra": 1}),
        (serial_ports, python_serial_ports, (1,), {}),
        (serial_ports, python_serial_ports, (), {"port": 1}),
    ],
)
def test_calls_that_do_not_fit_fail_as_python_functions_do(ours, theirs, args, kwargs):
    with pytest.raises(TypeError) as expected:
        theirs(*args, **kwargs)
    wording = str(expected.value).replace("python_", "")
    with pytest.raises(TypeError) as raised:
        ours(*args, **kwargs)
    assert str(raised.value) == wording
    assert traceback.extract_tb(raised.value.__traceback__)[-1].name != ours.__name__


def test_serial_ports_error_carries_its_traceback_entry(monkeypatch):
    monkeypatch.setattr(module, "sys", None)
    with pytest.raises(AttributeError) as raised:
        serial_ports()
    last = traceback.extract_tb(raised.value.__traceback__)[-1]
    assert (last.filename, last.name) == (module.__file__, "serial_ports")
