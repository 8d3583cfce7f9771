// The body of the sms_relay.send_sms module: its own attributes, the modules
// its functions use, the settings BAUDRATE and PIN, and the two public
// functions.
#include "compat.hpp"
#include "embedded_module_loader.hpp"
#include "errors.hpp"
#include "interned.hpp"
#include "interpreter.hpp"
#include "module_path.hpp"
#include "module_table.hpp"
#include "public_functions.hpp"

namespace sms_relay {

namespace {

// A str attribute of an imported module for an error message.  Unlike
// every other step, an empty result here means "the module has none", with
// no exception set: the message then names what is missing instead.
Ref described_by(PyObject *(*read)(PyObject *), PyObject *module)
{
    Ref value = Ref::steal(read(module));
    if (!value) {
        PyErr_Clear();
    }
    return value;
}

// The text of the ImportError of a from-import whose name is missing.
Ref missing_name_message(PyObject *name, PyObject *module_name,
                         PyObject *module_file)
{
    Ref unknown_name =
        Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!unknown_name) {
        return {};
    }
    Ref unknown_file = Ref::steal(PyUnicode_FromString("unknown location"));
    if (!unknown_file) {
        return {};
    }
    return Ref::steal(PyUnicode_FromFormat(
        "cannot import name %R from %R (%S)", name,
        module_name != nullptr ? module_name : unknown_name.get(),
        module_file != nullptr ? module_file : unknown_file.get()));
}

// `name` read from an imported module for a from-import, or ImportError in
// the interpreter's words when the module lacks it.
Ref import_from(PyObject *from, PyObject *name)
{
    Ref value = Ref::steal(PyObject_GetAttr(from, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref module_name = described_by(PyModule_GetNameObject, from);
    Ref module_file = described_by(PyModule_GetFilenameObject, from);
    Ref message =
        missing_name_message(name, module_name.get(), module_file.get());
    if (!message) {
        return {};
    }
    PyErr_SetImportError(message.get(), module_name.get(), module_file.get());
    return {};
}

// __import__(name, globals, None, fromlist, 0) through the built-ins.
Ref call_import(PyObject *name, PyObject *globals, PyObject *fromlist)
{
    // Held for the call: the import may rebind builtins.__import__, which
    // would drop the dictionary's reference while the function runs.
    Ref import = Ref::borrow(
        PyDict_GetItemWithError(PyEval_GetBuiltins(), interned.dunder_import));
    if (!import) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return {};
    }
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!level) {
        return {};
    }
    PyObject *args[] = {nullptr, name,     globals,
                        Py_None, fromlist, level.get()};
    return Ref::steal(
        vectorcall(import.get(), args + 1, with_offset(5), nullptr));
}

bool import_modules(PyObject *module, PyObject *globals)
{
    Ref future = Ref::steal(PyImport_ImportModuleLevelObject(
        interned.future, nullptr, nullptr, nullptr, 0));
    if (!future) {
        return false;
    }
    if (!bind(module, interned.print_function,
              import_from(future.get(), interned.print_function))) {
        return false;
    }

    for (PyObject *name :
         {interned.time, interned.sys, interned.glob, interned.serial}) {
        if (!bind(module, name, call_import(name, globals, Py_None))) {
            return false;
        }
    }

    Ref modem =
        call_import(interned.gsmmodem_modem, globals, interned.modem_names);
    if (!modem) {
        return false;
    }
    for (PyObject *name : {interned.GsmModem, interned.SentSms}) {
        if (!bind(module, name, import_from(modem.get(), name))) {
            return false;
        }
    }
    return true;
}

// A dictionary of the function's own, made anew for every module: one kept
// for the process would be shared between interpreters.
Ref send_sms_annotations()
{
    return Ref::steal(Py_BuildValue(
        "{O:O,O:O,O:O}", interned.phone_number, &PyUnicode_Type, interned.text,
        &PyUnicode_Type, interned.return_, &PyLong_Type));
}

// __package__: __name__ up to its last ".", left alone when it has none.
bool bind_package(PyObject *module, PyObject *name)
{
    // __name__ is read anew here, and a module subclass may give it as
    // anything.
    if (!require_module_name(name)) {
        return false;
    }
    const Py_ssize_t dot =
        PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
    if (dot == -2) {
        return false;
    }
    if (dot == -1) {
        return true;
    }
    return bind(module, interned.dunder_package,
                Ref::steal(PyUnicode_Substring(name, 0, dot)));
}

// Sets an attribute of the module's __spec__, read from the module afresh.
bool set_on_spec(PyObject *module, PyObject *name, PyObject *value)
{
    Ref spec = Ref::steal(PyObject_GetAttr(module, interned.dunder_spec));
    return spec && bind(spec.get(), name, value);
}

Ref spec_from_module(PyObject *module)
{
    Ref bootstrap = importlib_bootstrap();
    if (!bootstrap) {
        return {};
    }
    return Ref::steal(PyObject_CallMethod(bootstrap.get(), "_spec_from_module",
                                          "O", module));
}

bool fill_send_sms_module(PyObject *module, PyObject *globals)
{
    PyObject *path = module_path();
    if (path == nullptr) {
        return false;
    }
    Ref name = Ref::steal(PyObject_GetAttr(module, interned.dunder_name));
    if (!name) {
        return false;
    }
    return bind_package(module, name.get()) &&
           bind(module, interned.dunder_loader, embedded_module_loader()) &&
           bind(module, interned.dunder_spec, spec_from_module(module)) &&
           bind(module, interned.dunder_doc, Py_None) &&
           bind(module, interned.dunder_file, path) &&
           set_on_spec(module, interned.origin, path) &&
           set_on_spec(module, interned.has_location, Py_True) &&
           bind(module, interned.dunder_cached, Py_None) &&
           import_modules(module, globals) &&
           bind(module, interned.BAUDRATE, interned.default_baudrate) &&
           bind(module, interned.PIN, Py_None) &&
           bind(module, interned.serial_ports,
                new_function(serial_ports_definition, globals, name.get(),
                             Ref::steal(PyDict_New()))) &&
           bind(module, interned.send_sms,
                new_function(send_sms_definition, globals, name.get(),
                             send_sms_annotations()));
}

} // namespace

PyObject *send_sms_module_body(PyObject *module)
{
    PyObject *globals = PyModule_GetDict(module);
    if (globals == nullptr) {
        return nullptr;
    }
    if (!fill_send_sms_module(module, globals)) {
        module_body_site.add_entry(globals);
        return nullptr;
    }
    return Ref::borrow(module).release();
}

} // namespace sms_relay
