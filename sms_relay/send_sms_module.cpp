// The body of the sms_relay.send_sms module: its own attributes, the modules
// its functions use, the settings BAUDRATE and PIN, and the two public
// functions.
#include "compat.hpp"
#include "embedded_module_loader.hpp"
#include "errors.hpp"
#include "interned.hpp"
#include "interpreter.hpp"
#include "module_path.hpp"
#include "public_functions.hpp"

namespace sms_relay {

namespace {

void bind(PyObject *module, PyObject *name, PyObject *value)
{
    require_status(PyObject_SetAttr(module, name, value));
}

// A str attribute of an imported module for an error message, or NULL when
// it has none.
Ref described_by(PyObject *(*read)(PyObject *), PyObject *module)
{
    Ref value = Ref::steal(read(module));
    if (!value) {
        PyErr_Clear(); // the message names what is missing instead
    }
    return value;
}

// `name` read from an imported module for a from-import, or ImportError in
// the interpreter's words when the module lacks it.
Ref import_from(PyObject *from, PyObject *name)
{
    Ref value = Ref::steal(PyObject_GetAttr(from, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return require(value.release());
    }
    PyErr_Clear();
    Ref module_name = described_by(PyModule_GetNameObject, from);
    Ref module_file = described_by(PyModule_GetFilenameObject, from);
    Ref unknown_name = require(PyUnicode_FromString("<unknown module name>"));
    Ref unknown_file = require(PyUnicode_FromString("unknown location"));
    Ref message = require(PyUnicode_FromFormat(
        "cannot import name %R from %R (%S)", name,
        module_name ? module_name.get() : unknown_name.get(),
        module_file ? module_file.get() : unknown_file.get()));
    PyErr_SetImportError(message.get(), module_name.get(), module_file.get());
    throw PythonError();
}

// __import__(name, globals, None, fromlist, 0) through the built-ins.
Ref call_import(PyObject *name, PyObject *globals, PyObject *fromlist)
{
    Ref import = lookup_builtin(interned.dunder_import);
    if (!import) {
        raise(PyExc_ImportError, "__import__ not found");
    }
    return require(PyObject_CallFunction(import.get(), "OOOOi", name, globals,
                                         Py_None, fromlist, 0));
}

void import_modules(PyObject *module, PyObject *globals)
{
    Ref future = require(PyImport_ImportModuleLevelObject(
        interned.future, nullptr, nullptr, nullptr, 0));
    bind(module, interned.print_function,
         import_from(future.get(), interned.print_function).get());

    for (PyObject *name :
         {interned.time, interned.sys, interned.glob, interned.serial}) {
        bind(module, name, call_import(name, globals, Py_None).get());
    }

    Ref modem =
        call_import(interned.gsmmodem_modem, globals, interned.modem_names);
    for (PyObject *name : {interned.GsmModem, interned.SentSms}) {
        bind(module, name, import_from(modem.get(), name).get());
    }
}

// A dictionary of the function's own, made anew for every module: one kept
// for the process would be shared between interpreters.
Ref send_sms_annotations()
{
    return require(Py_BuildValue(
        "{O:O,O:O,O:O}", interned.phone_number, &PyUnicode_Type, interned.text,
        &PyUnicode_Type, interned.return_, &PyLong_Type));
}

Ref fill_send_sms_module(PyObject *module, PyObject *globals)
{
    PyObject *path = module_path();

    Ref name = require(PyObject_GetAttr(module, interned.dunder_name));
    const Py_ssize_t dot = PyUnicode_FindChar(
        name.get(), '.', 0, PyUnicode_GET_LENGTH(name.get()), -1);
    if (dot == -2) {
        throw PythonError();
    }
    if (dot >= 0) {
        bind(module, interned.dunder_package,
             require(PyUnicode_Substring(name.get(), 0, dot)).get());
    }
    bind(module, interned.dunder_loader, embedded_module_loader());
    Ref spec = require(PyObject_CallMethod(importlib_bootstrap().get(),
                                           "_spec_from_module", "O", module));
    bind(module, interned.dunder_spec, spec.get());
    bind(module, interned.dunder_doc, Py_None);
    bind(module, interned.dunder_file, path);

    spec = require(PyObject_GetAttr(module, interned.dunder_spec));
    bind(spec.get(), interned.origin, path);
    spec = require(PyObject_GetAttr(module, interned.dunder_spec));
    bind(spec.get(), interned.has_location, Py_True);
    bind(module, interned.dunder_cached, Py_None);

    import_modules(module, globals);

    bind(module, interned.BAUDRATE, interned.default_baudrate);
    bind(module, interned.PIN, Py_None);

    bind(module, interned.serial_ports,
         new_function(serial_ports_definition, globals, name.get(),
                      require(PyDict_New()))
             .get());
    bind(module, interned.send_sms,
         new_function(send_sms_definition, globals, name.get(),
                      send_sms_annotations())
             .get());
    return Ref::borrow(module);
}

} // namespace

PyObject *send_sms_module_body(PyObject *module)
{
    PyObject *globals = PyModule_GetDict(module);
    if (globals == nullptr) {
        return nullptr;
    }
    PyObject *filled =
        guarded([&] { return fill_send_sms_module(module, globals); });
    if (filled == nullptr) {
        module_body_site.add_entry(globals);
    }
    return filled;
}

} // namespace sms_relay
