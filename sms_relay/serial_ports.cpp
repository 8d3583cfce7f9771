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

Answer platform_starts_with(PyObject *globals, PyObject *prefix)
{
    Ref sys = lookup_global(globals, interned.sys);
    if (!sys) {
        return {};
    }
    Ref platform = Ref::steal(PyObject_GetAttr(sys.get(), interned.platform));
    if (!platform) {
        return {};
    }
    PyObject *args[] = {platform.get(), prefix};
    Ref answer = Ref::steal(
        vectorcall_method(interned.startswith, args, with_offset(2), nullptr));
    if (!answer) {
        return {};
    }
    return truth_of(answer.get());
}

// "COM" followed by `number` in decimal, as "COM%s" % number formats it.
Ref com_name(int number)
{
    char text[16];
    const int length = PyOS_snprintf(text, sizeof text, "COM%d", number);
    return Ref::steal(PyUnicode_FromStringAndSize(text, length));
}

// COM1 to COM256, in numeric order.
Ref windows_names()
{
    Ref names = Ref::steal(PyList_New(256));
    if (!names) {
        return {};
    }
    for (int number = 1; number <= 256; ++number) {
        Ref name = com_name(number);
        if (!name) {
            return {};
        }
        PyList_SET_ITEM(names.get(), number - 1, name.release());
    }
    return names;
}

Ref glob_names(PyObject *globals, PyObject *pattern)
{
    Ref glob = lookup_global(globals, interned.glob);
    if (!glob) {
        return {};
    }
    PyObject *args[] = {glob.get(), pattern};
    return Ref::steal(
        vectorcall_method(interned.glob, args, with_offset(2), nullptr));
}

Ref candidate_names(PyObject *globals)
{
    const Answer windows = platform_starts_with(globals, interned.win_prefix);
    if (windows == Answer::failed) {
        return {};
    }
    if (windows == Answer::yes) {
        Ref names = windows_names();
        if (!names) {
            windows_names_site.add_entry(globals);
        }
        return names;
    }
    for (PyObject *prefix : {interned.linux_prefix, interned.cygwin_prefix}) {
        const Answer unix_like = platform_starts_with(globals, prefix);
        if (unix_like == Answer::failed) {
            return {};
        }
        if (unix_like == Answer::yes) {
            return glob_names(globals, interned.linux_pattern);
        }
    }
    const Answer darwin =
        platform_starts_with(globals, interned.darwin_prefix);
    if (darwin == Answer::failed) {
        return {};
    }
    if (darwin == Answer::yes) {
        return glob_names(globals, interned.darwin_pattern);
    }
    return raise(PyExc_OSError, interned.unsupported_platform);
}

// Opens and closes the port `name`.
bool open_and_close(PyObject *globals, PyObject *name)
{
    Ref serial = lookup_global(globals, interned.serial);
    if (!serial) {
        return false;
    }
    Ref serial_class =
        Ref::steal(PyObject_GetAttr(serial.get(), interned.Serial));
    if (!serial_class) {
        return false;
    }
    Ref port = Ref::steal(call_one(serial_class.get(), name));
    if (!port) {
        return false;
    }
    PyObject *args[] = {port.get()};
    Ref closed = Ref::steal(
        vectorcall_method(interned.close, args, with_offset(1), nullptr));
    return static_cast<bool>(closed);
}

// Whether `error` means "this port cannot be used": an instance of OSError
// or of serial.SerialException, read at this moment, as
// `except (OSError, serial.SerialException)` tests it.
Answer is_port_error(PyObject *globals, const PendingException &error)
{
    Ref serial = lookup_global(globals, interned.serial);
    if (!serial) {
        return {};
    }
    Ref serial_exception =
        Ref::steal(PyObject_GetAttr(serial.get(), interned.SerialException));
    if (!serial_exception) {
        return {};
    }
    if (!PyExceptionClass_Check(serial_exception.get())) {
        PyErr_SetString(PyExc_TypeError, "catching classes that do not "
                                         "inherit from BaseException is not "
                                         "allowed");
        return {};
    }
    return error.matches(PyExc_OSError) ||
                   error.matches(serial_exception.get())
               ? Answer::yes
               : Answer::no;
}

// Opens and closes one candidate; adds its name to `found` when both worked.
bool probe(PyObject *globals, PyObject *name, PyObject *found)
{
    if (open_and_close(globals, name) &&
        succeeded(PyList_Append(found, name))) {
        return true;
    }
    PendingException probe_error;
    const Answer port_error = is_port_error(globals, probe_error);
    if (port_error == Answer::yes) {
        probe_error.discard();
    }
    return port_error == Answer::yes;
}

Ref serial_ports(PyObject *globals, PyObject *const *)
{
    Ref candidates = candidate_names(globals);
    if (!candidates) {
        return {};
    }
    Ref found = Ref::steal(PyList_New(0));
    if (!found) {
        return {};
    }
    Ref iterator = Ref::steal(PyObject_GetIter(candidates.get()));
    if (!iterator) {
        return {};
    }
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!probe(globals, name.get(), found.get())) {
            return {};
        }
    }
    if (PyErr_Occurred()) {
        return {};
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
