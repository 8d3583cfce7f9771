"""Importing the package and serving its submodule from the one shared object.

Everything here touches process-wide state (sys.modules, sys.meta_path, the
importer cache), so each case runs in a fresh interpreter."""

import os
import sysconfig

import pytest

from helpers import EXTENSION_DIR, SERIAL_DIR, make_package, run_python_json

EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
PACKAGE_DIR = os.path.join(EXTENSION_DIR, "sms_relay")
MODULE_PATH = os.path.join(PACKAGE_DIR, "send_sms")


def test_package_state_after_import():
    facts = run_python_json(
        """
        import json, sys
        before = list(sys.meta_path)
        import sms_relay
        print(json.dumps({
            "at_index_2": sys.meta_path[2] is sms_relay.__loader__,
            "inserted_once": len(sys.meta_path) == len(before) + 1,
            "loader_name": sms_relay.__loader__.__name__,
            "loader_module": sms_relay.__loader__.__module__,
            "path": sms_relay.__path__,
            "cache_entry": type(sys.path_importer_cache.get(sms_relay.__path__[0])).__name__,
            "file": sms_relay.__file__,
            "package": sms_relay.__package__,
            "doc": sms_relay.__doc__,
            "cached": sms_relay.__cached__,
            "spec_origin": sms_relay.__spec__.origin,
            "submodule_imported": "sms_relay.send_sms" in sys.modules,
            "serial_imported": "serial" in sys.modules,
            "in_sys_modules": sys.modules["sms_relay"] is sms_relay,
        }))
        """
    )
    shared_object = os.path.join(EXTENSION_DIR, "sms_relay" + EXT_SUFFIX)
    assert facts == {
        "at_index_2": True,
        "inserted_once": True,
        "loader_name": "embedded_module_loader",
        "loader_module": "sms_relay",
        "path": [PACKAGE_DIR, "/notexist"],
        "cache_entry": "embedded_module_loader",
        "file": shared_object,
        "package": "sms_relay",
        "doc": None,
        "cached": None,
        "spec_origin": shared_object,
        "submodule_imported": False,
        "serial_imported": False,
        "in_sys_modules": True,
    }


def test_finder_goes_to_index_2_whatever_stands_in_front():
    facts = run_python_json(
        """
        import json, sys
        class Decoy:
            @staticmethod
            def find_spec(name, path=None, target=None):
                return None
        sys.meta_path[:0] = [Decoy, Decoy]
        import sms_relay
        import sms_relay.send_sms
        print(json.dumps([getattr(f, "__name__", "") for f in sys.meta_path[:4]]))
        """
    )
    assert facts[:3] == ["Decoy", "Decoy", "embedded_module_loader"]


def test_finder_protocol_against_the_standard_library():
    facts = run_python_json(
        """
        import importlib, importlib.util, json, pkgutil, sys
        import sms_relay
        loader = sms_relay.__loader__
        sub = importlib.util.find_spec("sms_relay.send_sms")
        pkg = loader.find_spec("sms_relay")
        module = importlib.import_module("sms_relay.send_sms")
        print(json.dumps({
            "sub": [sub.name, sub.loader is loader, sub.origin, sub.submodule_search_locations],
            "pkg": [pkg.name, pkg.loader is loader, pkg.origin, pkg.submodule_search_locations],
            "outside": [loader.find_spec("sms_relay.other"), loader.find_spec("json", None, None)],
            "is_package": [loader.is_package("sms_relay"), loader.is_package("sms_relay.send_sms"),
                           loader.is_package("json")],
            "find_module": [loader.find_module("sms_relay.send_sms") is loader,
                            loader.find_module("json", None)],
            "iter_modules": [list(pair) for pair in sys.path_importer_cache[sms_relay.__path__[0]].iter_modules("")],
            "iter_prefixed": [list(pair) for pair in sys.path_importer_cache[sms_relay.__path__[0]].iter_modules("sms_relay.")],
            "pkgutil": [[m.name, m.ispkg] for m in pkgutil.iter_modules(sms_relay.__path__)],
            "walk": [[m.name, m.ispkg] for m in pkgutil.walk_packages(sms_relay.__path__, "sms_relay.")],
            "bound": sms_relay.send_sms is module,
        }))
        """
    )
    assert facts == {
        "sub": ["sms_relay.send_sms", True, None, None],
        "pkg": ["sms_relay", True, None, []],
        "outside": [None, None],
        "is_package": [True, False, None],
        "find_module": [True, None],
        "iter_modules": [["send_sms", False]],
        "iter_prefixed": [["sms_relay.send_sms", False]],
        "pkgutil": [["send_sms", False]],
        "walk": [["sms_relay.send_sms", False]],
        "bound": True,
    }


def test_loader_helpers(tmp_path):
    data_file = tmp_path / "data.bin"
    data_file.write_bytes(b"\x00\x01modem\xff")
    facts = run_python_json(
        f"""
        import json, sys, types
        import sms_relay, sms_relay.send_sms
        loader = sms_relay.__loader__
        odd = types.ModuleType("odd")
        odd.__file__ = 42
        try:
            loader.module_repr(odd)
            odd_repr = "no error"
        except Exception as error:
            odd_repr = type(error).__name__
        try:
            loader.get_data({str(tmp_path / "missing")!r})
            missing = "no error"
        except OSError as error:
            missing = type(error).__name__
        try:
            loader.exec_module(types.ModuleType("elsewhere"))
            outside = "no error"
        except ImportError as error:
            outside = [type(error).__name__, error.name]
        print(json.dumps({{
            "repr": loader.module_repr(sms_relay.send_sms),
            "odd_repr": odd_repr,
            "data": list(loader.get_data({str(data_file)!r})),
            "missing": missing,
            "outside": outside,
            "created": repr(loader.create_module(loader.find_spec("sms_relay.send_sms"))),
            "no_instances": type(loader).__name__,
        }}))
        """
    )
    assert facts["repr"] == f"<module 'sms_relay.send_sms' from {MODULE_PATH!r}>"
    assert facts["odd_repr"] == "SystemError"
    assert facts["data"] == list(b"\x00\x01modem\xff")
    assert facts["missing"] == "FileNotFoundError"
    assert facts["outside"] == ["ImportError", "elsewhere"]
    assert facts["created"] == "<module 'sms_relay.send_sms'>"


def namespace_named(name):
    return f"types.SimpleNamespace(__name__={name!r})"


@pytest.mark.parametrize(
    "method, argument, type_name",
    [
        ("exec_module", namespace_named("sms_relay.send_sms"), "types.SimpleNamespace"),
        ("exec_module", namespace_named("sms_relay"), "types.SimpleNamespace"),
        ("exec_module", repr("sms_relay.send_sms"), "str"),
        ("exec_module", "None", "NoneType"),
        ("module_repr", namespace_named("sms_relay.send_sms"), "types.SimpleNamespace"),
    ],
)
def test_loader_methods_refuse_what_is_not_a_module(method, argument, type_name):
    facts = run_python_json(
        f"""
        import json, sys, types
        import sms_relay
        before = dict(sys.modules)
        meta_path = list(sys.meta_path)
        try:
            sms_relay.__loader__.{method}({argument})
            outcome = "no error"
        except Exception as error:
            outcome = [type(error).__name__, str(error)]
        print(json.dumps({{
            "outcome": outcome,
            "sys_modules_unchanged": dict(sys.modules) == before,
            "meta_path_unchanged": sys.meta_path == meta_path,
        }}))
        """
    )
    assert facts == {
        "outcome": ["TypeError", f"{method}() argument must be a module, not {type_name}"],
        "sys_modules_unchanged": True,
        "meta_path_unchanged": True,
    }


def test_exec_module_takes_a_module_subclass():
    facts = run_python_json(
        """
        import json, sys, types
        import sms_relay
        class Module(types.ModuleType):
            pass
        module = Module("sms_relay.send_sms")
        result = sms_relay.__loader__.exec_module(module)
        print(json.dumps([result is module, sys.modules["sms_relay.send_sms"] is module,
                          module.BAUDRATE]))
        """
    )
    assert facts == [True, True, 115200]


def test_exec_module_refuses_a_name_that_stops_being_text():
    # The loader finds the row by the first read of __name__; the module body
    # reads it again to derive __package__.
    outcome = run_python_json(
        """
        import json, sys, types
        import sms_relay
        class Module(types.ModuleType):
            reads = 0
            @property
            def __name__(self):
                Module.reads += 1
                return "sms_relay.send_sms" if Module.reads == 1 else 42
        try:
            sms_relay.__loader__.exec_module(Module("sms_relay.send_sms"))
            outcome = "no error"
        except Exception as error:
            outcome = [type(error).__name__, str(error)]
        print(json.dumps(outcome))
        """
    )
    assert outcome == ["TypeError", "module name must be str, not int"]


def test_package_imported_again_keeps_one_finder():
    facts = run_python_json(
        """
        import json, sys
        import sms_relay
        first = sms_relay
        del sys.modules["sms_relay"]
        import sms_relay
        import sms_relay.send_sms
        print(json.dumps({
            "finders": sum(finder is sms_relay.__loader__ for finder in sys.meta_path),
            "at_index_2": sys.meta_path[2] is sms_relay.__loader__,
            "cache_entry": type(sys.path_importer_cache.get(sms_relay.__path__[0])).__name__,
            "baudrate": sms_relay.send_sms.BAUDRATE,
        }))
        """
    )
    assert facts == {
        "finders": 1,
        "at_index_2": True,
        "cache_entry": "embedded_module_loader",
        "baudrate": 115200,
    }


def test_load_module_runs_the_body_on_a_new_module():
    facts = run_python_json(
        """
        import json, sys
        import sms_relay
        loader = sms_relay.__loader__
        module = loader.load_module("sms_relay.send_sms")
        again = loader.load_module("sms_relay.send_sms")
        print(json.dumps({
            "same_as_sys_modules": sys.modules["sms_relay.send_sms"] is again,
            "new_each_time": module is not again,
            "baudrate": again.BAUDRATE,
        }))
        """
    )
    assert facts == {"same_as_sys_modules": True, "new_each_time": True, "baudrate": 115200}


BODY_ENTRY_CHECK = """
    import json, sys, traceback
    import sms_relay
    try:
        import sms_relay.send_sms
    except BaseException as error:
        frames = traceback.extract_tb(error.__traceback__)
        print(json.dumps({
            "type": type(error).__name__,
            "message": str(error),
            "entries": [[frame.filename, frame.name] for frame in frames],
            "submodule_left": "sms_relay.send_sms" in sys.modules,
            "package_kept": sys.modules.get("sms_relay") is sms_relay,
        }))
    """


@pytest.fixture
def modem_package(tmp_path):
    """A modem package whose module source a test chooses."""

    def make(modem_source):
        return make_package(
            str(tmp_path / "modem"),
            {"gsmmodem/__init__.py": "", "gsmmodem/modem.py": modem_source},
        )

    return make


def test_import_without_pyserial_names_serial(modem_package):
    root = modem_package("class GsmModem: pass\nclass SentSms: pass\n")
    facts = run_python_json(BODY_ENTRY_CHECK, path=[EXTENSION_DIR, root])
    assert facts["type"] == "ModuleNotFoundError"
    assert facts["message"] == "No module named 'serial'"
    assert facts["entries"][1] == [MODULE_PATH, "<module sms_relay.send_sms>"]
    assert not facts["submodule_left"] and facts["package_kept"]


def test_import_without_either_package_names_serial_first():
    facts = run_python_json(BODY_ENTRY_CHECK, path=[EXTENSION_DIR])
    assert facts["message"] == "No module named 'serial'"


def test_import_without_modem_package():
    facts = run_python_json(BODY_ENTRY_CHECK, path=[EXTENSION_DIR, SERIAL_DIR])
    assert facts["type"] == "ModuleNotFoundError"
    assert facts["message"] == "No module named 'gsmmodem'"
    assert facts["entries"][1] == [MODULE_PATH, "<module sms_relay.send_sms>"]


def test_modem_module_without_sent_sms(modem_package):
    root = modem_package("class GsmModem: pass\n")
    facts = run_python_json(BODY_ENTRY_CHECK, path=[EXTENSION_DIR, SERIAL_DIR, root])
    modem_file = os.path.join(root, "gsmmodem", "modem.py")
    assert facts["type"] == "ImportError"
    assert facts["message"] == (
        f"cannot import name 'SentSms' from 'gsmmodem.modem' ({modem_file})"
    )
    assert facts["entries"] == [["<string>", "<module>"], [MODULE_PATH, "<module sms_relay.send_sms>"]]
    assert not facts["submodule_left"] and facts["package_kept"]


def test_error_in_a_package_start_up_keeps_its_own_entries(modem_package):
    root = modem_package("raise RuntimeError('modem package broken')\n")
    facts = run_python_json(BODY_ENTRY_CHECK, path=[EXTENSION_DIR, SERIAL_DIR, root])
    assert facts["type"] == "RuntimeError"
    assert facts["message"] == "modem package broken"
    entries = facts["entries"]
    body = entries.index([MODULE_PATH, "<module sms_relay.send_sms>"])
    assert entries[-1][0].endswith(os.path.join("gsmmodem", "modem.py"))
    assert body < len(entries) - 1


def test_import_after_a_failed_import_succeeds(modem_package, tmp_path):
    root = modem_package("class GsmModem: pass\nclass SentSms: pass\n")
    facts = run_python_json(
        """
        import json, sys
        import sms_relay
        sys.modules["serial"] = None
        try:
            import sms_relay.send_sms
        except ImportError:
            pass
        del sys.modules["serial"]
        import sms_relay.send_sms
        print(json.dumps(sms_relay.send_sms.BAUDRATE))
        """,
        path=[EXTENSION_DIR, SERIAL_DIR, root],
    )
    assert facts == 115200


def test_imports_go_through_the_builtin_import_with_module_globals(modem_package):
    root = modem_package("class GsmModem: pass\nclass SentSms: pass\n")
    facts = run_python_json(
        """
        import builtins, json
        calls = []
        original = builtins.__import__
        def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == "sms_relay.send_sms":
                calls.append([name, locals, fromlist if fromlist is None else list(fromlist), level])
            return original(name, globals, locals, fromlist, level)
        builtins.__import__ = recording_import
        import sms_relay.send_sms
        print(json.dumps(calls))
        """,
        path=[EXTENSION_DIR, SERIAL_DIR, root],
    )
    assert facts == [
        ["time", None, None, 0],
        ["sys", None, None, 0],
        ["glob", None, None, 0],
        ["serial", None, None, 0],
        ["gsmmodem.modem", None, ["GsmModem", "SentSms"], 0],
    ]
