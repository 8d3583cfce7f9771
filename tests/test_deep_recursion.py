"""Recursion through the module's functions under a raised recursion limit,
or on a thread with a small stack: RecursionError, never a dead process.

The interpreter's limit counts calls, not bytes; a recursion that runs
through the functions and back into Python nests C frames at every turn, so
under a high limit only the functions' check of the C stack stands between
it and the end of the stack.  Each case runs in a child process, so that a
crash fails the test instead of ending the test run."""

import pytest
from helpers import run_python_json
from outside_programs import sanitizer_preloaded

SEND = 'module.send_sms("+1", "t")'

# (how the recursion is set up, the call that starts it): each recursion runs
# through the module's functions and Python code in turn.
RECURSIONS = {
    "send_sms-through-serial_ports": (
        f"module.serial_ports = lambda: [{SEND}]",
        SEND,
    ),
    "send_sms-through-the-modem-class": (
        f"""
        class Modem:
            def __init__(self, port, baudrate):
                {SEND}
        module.serial_ports = lambda: ["A"]
        module.GsmModem = Modem
        """,
        SEND,
    ),
    "serial_ports-through-glob": (
        """
        import types
        module.glob = types.SimpleNamespace(glob=lambda pattern: module.serial_ports())
        module.sys = types.SimpleNamespace(platform="linux")
        """,
        "module.serial_ports()",
    ),
}


# AddressSanitizer's frames are several times larger than the release
# build's: there the recursion runs on a thread whose stack has room for the
# limit, and the test shows the depth is counted and released correctly.
SANITIZED = sanitizer_preloaded()


@pytest.mark.parametrize("setup, call", RECURSIONS.values(), ids=RECURSIONS.keys())
def test_deep_recursion_raises_recursion_error(setup, call):
    # Under a raised limit the C stack would run out before the limit is
    # reached if the functions' own calls went uncounted, and the process
    # would die.  Many ordinary calls under the default limit then show that
    # every call gave back the depth it took.
    facts = run_python_json(
        f"""
        import json, sys, textwrap, threading
        import sms_relay.send_sms as module
        exec(textwrap.dedent({setup!r}))

        def recurse():
            global raised
            sys.setrecursionlimit(10000)
            try:
                {call}
                raised = "nothing"
            except RecursionError:
                raised = "RecursionError"

        if {SANITIZED!r}:
            threading.stack_size(1 << 30)
            thread = threading.Thread(target=recurse)
            thread.start()
            thread.join()
        else:
            recurse()
        sys.setrecursionlimit(1000)
        module.serial_ports = lambda: []
        ordinary = set()
        for _ in range(3000):
            try:
                {SEND}
            except Exception as error:
                ordinary.add(str(error))
        print(json.dumps([raised, sorted(ordinary)]))
        """
    )
    assert facts == ["RecursionError", ["Gsm Device Not Found"]]


# Where the recursion runs, and the limits it runs under: the main thread's
# stack (8 MiB here) outlasts the interpreter's own checks up to about
# 17,000 on Debian's 3.11; a 256 KiB thread's does not even at the default.
THREADS = {
    "main-thread": (0, [20000, 100000, 2**31 - 1]),
    "256-KiB-thread": (256 * 1024, [1000, 20000, 100000, 2**31 - 1]),
}


@pytest.mark.parametrize("stack_size, limits", THREADS.values(), ids=THREADS.keys())
@pytest.mark.parametrize("setup, call", RECURSIONS.values(), ids=RECURSIONS.keys())
def test_recursion_error_at_any_limit(setup, call, stack_size, limits):
    facts = run_python_json(
        f"""
        import json, sys, textwrap, threading
        import sms_relay.send_sms as module
        facts = []

        def ordinary_call():
            # The functions work on this stack, and each recursion gave back
            # the depth it took.
            kept, module.serial_ports = module.serial_ports, lambda: []
            try:
                {SEND}
            except Exception as error:
                facts.append(str(error))
            module.serial_ports = kept

        def recurse():
            ordinary_call()
            exec(textwrap.dedent({setup!r}))
            for limit in {limits!r}:
                sys.setrecursionlimit(limit)
                try:
                    {call}
                    facts.append("nothing")
                except RecursionError as error:
                    facts.append(str(error).startswith("maximum recursion depth exceeded"))
                sys.setrecursionlimit(1000)
            module.serial_ports = lambda: []
            ordinary_call()

        if {stack_size}:
            threading.stack_size({stack_size})
            thread = threading.Thread(target=recurse)
            thread.start()
            thread.join()
        else:
            recurse()
        print(json.dumps(facts))
        """
    )
    found = "Gsm Device Not Found"
    assert facts == [found] + [True] * len(limits) + [found]
