// Traceback entries (see traceback_entry.hpp).
#include "traceback_entry.hpp"

#include "compat.hpp"
#include "errors.hpp"
#include "module_path.hpp"

namespace sms_relay {

TracebackSite module_body_site("<module sms_relay.send_sms>");
TracebackSite serial_ports_site("serial_ports");
TracebackSite windows_names_site("<listcomp>");
TracebackSite send_sms_site("send_sms");

namespace {

Ref new_code(const char *function_name) noexcept
{
    return Ref::steal(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty(module_path_utf8().c_str(), function_name, 1)));
}

// The code object that the entries for `function_name` are made from in the
// running interpreter, or NULL with an exception set.  It is made on the
// first failure and kept in the dictionary that the interpreter holds for
// extensions: each interpreter has its own, which ends with it, so no code
// object of one interpreter reaches another.
Ref code_for(const char *function_name) noexcept
{
    PyObject *kept = PyInterpreterState_GetDict(current_interpreter());
    if (kept == nullptr) { // the interpreter offers none: made every time
        return new_code(function_name);
    }
    Ref key = Ref::steal(
        PyUnicode_FromFormat("sms_relay traceback code %s", function_name));
    if (!key) {
        return Ref();
    }
    if (PyObject *code = PyDict_GetItemWithError(kept, key.get())) {
        return Ref::borrow(code);
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    Ref code = new_code(function_name);
    if (code && PyDict_SetItem(kept, key.get(), code.get()) < 0) {
        return Ref();
    }
    return code;
}

} // namespace

void TracebackSite::add_entry(PyObject *globals) noexcept
{
    Ref frame;
    {
        // The frame is made with no exception pending; the destructor puts
        // the exception back before the entry is added.
        PendingException pending;
        if (Ref code = code_for(function_name_)) {
            frame = Ref::steal(reinterpret_cast<PyObject *>(
                PyFrame_New(PyThreadState_Get(),
                            reinterpret_cast<PyCodeObject *>(code.get()),
                            globals, nullptr)));
        }
        if (!frame) {
            // A traceback entry is not worth losing the real error for.
            PyErr_Clear();
        }
    }
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
    }
}

} // namespace sms_relay
