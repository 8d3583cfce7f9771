// serial_ports(): the serial ports of this machine that can be opened.
//
// The candidate names come from the platform the interpreter reports; each is
// opened with pyserial and closed at once, and the names for which both
// succeeded are returned in candidate order.  Every global name is read from
// the module's namespace at the moment of use, so that rebinding sys, glob
// or serial on the module changes what the next use finds.
#include "compat.hpp"
#include "errors.hpp"
#include "interned.hpp"
#include "interpreter.hpp"
#include "public_functions.hpp"

namespace sms_relay {

namespace {

bool platform_starts_with(PyObject *globals, PyObject *prefix)
{
    Ref sys = lookup_global(globals, interned.sys);
    Ref platform = require(PyObject_GetAttr(sys.get(), interned.platform));
    PyObject *args[] = {platform.get(), prefix};
    Ref answer = require(vectorcall_method(interned.startswith, args,
                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
    return require_status(PyObject_IsTrue(answer.get())) != 0;
}

// COM1 to COM256, in numeric order.
Ref windows_names(PyObject *globals)
{
    try {
        Ref names = require(PyList_New(0));
        for (int number = 1; number <= 256; ++number) {
            Ref name = require(PyUnicode_FromFormat("COM%d", number));
            require_status(PyList_Append(names.get(), name.get()));
        }
        return names;
    }
    catch (const PythonError &) {
        windows_names_site.add_entry(globals);
        throw;
    }
}

Ref glob_names(PyObject *globals, PyObject *pattern)
{
    Ref glob = lookup_global(globals, interned.glob);
    PyObject *args[] = {glob.get(), pattern};
    return require(vectorcall_method(
        interned.glob, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref candidate_names(PyObject *globals)
{
    if (platform_starts_with(globals, interned.win_prefix)) {
        return windows_names(globals);
    }
    if (platform_starts_with(globals, interned.linux_prefix) ||
        platform_starts_with(globals, interned.cygwin_prefix)) {
        return glob_names(globals, interned.linux_pattern);
    }
    if (platform_starts_with(globals, interned.darwin_prefix)) {
        return glob_names(globals, interned.darwin_pattern);
    }
    raise(PyExc_OSError, "Unsupported platform");
}

// The classes of probe errors that mean "this port cannot be used":
// (OSError, serial.SerialException), read at the moment of the error.
Ref port_error_classes(PyObject *globals)
{
    Ref serial = lookup_global(globals, interned.serial);
    Ref serial_exception =
        require(PyObject_GetAttr(serial.get(), interned.SerialException));
    if (!PyExceptionClass_Check(serial_exception.get())) {
        raise(PyExc_TypeError, "catching classes that do not inherit from "
                               "BaseException is not allowed");
    }
    return require(PyTuple_Pack(2, PyExc_OSError, serial_exception.get()));
}

// Opens and closes one candidate; adds its name to `found` when both worked.
void probe(PyObject *globals, PyObject *name, PyObject *found)
{
    try {
        Ref serial = lookup_global(globals, interned.serial);
        Ref serial_class =
            require(PyObject_GetAttr(serial.get(), interned.Serial));
        Ref port = require(call_one(serial_class.get(), name));
        PyObject *args[] = {port.get()};
        require(vectorcall_method(interned.close, args,
                                  1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  nullptr));
        require_status(PyList_Append(found, name));
    }
    catch (const PythonError &) {
        PendingException probe_error;
        Ref classes = port_error_classes(globals);
        if (!probe_error.matches(classes.get())) {
            throw;
        }
        probe_error.discard();
    }
}

Ref serial_ports(PyObject *globals, PyObject *const *)
{
    Ref candidates = candidate_names(globals);
    Ref found = require(PyList_New(0));
    Ref iterator = require(PyObject_GetIter(candidates.get()));
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
        probe(globals, name.get(), found.get());
    }
    if (PyErr_Occurred()) {
        throw PythonError();
    }
    return found;
}

} // namespace

const FunctionDefinition serial_ports_definition = {
    "serial_ports",
    "Lists serial port names\n"
    "\n"
    "    :raises EnvironmentError:\n"
    "        On unsupported or unknown platforms\n"
    "    :returns:\n"
    "        A list of the serial ports available on the system\n"
    "    ",
    nullptr,
    0,
    serial_ports,
    &serial_ports_site,
};

} // namespace sms_relay
