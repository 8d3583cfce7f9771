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

Ref TracebackSite::new_code() const noexcept
{
    PyObject *path = module_path();
    if (path == nullptr) {
        return {};
    }
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path));
    if (!encoded) {
        return {};
    }
    return Ref::steal(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty(PyBytes_AS_STRING(encoded.get()), function_name_, 1)));
}

Ref TracebackSite::code() noexcept
{
    // Each interpreter keeps its own code object, which ends with it: none
    // of one interpreter reaches another.
    PyObject *kept = PyInterpreterState_GetDict(current_interpreter());
    if (kept == nullptr) { // the interpreter offers no dictionary
        return new_code();
    }
    if (!key_ && !key_.keep(Ref::steal(PyUnicode_FromFormat(
                     "sms_relay traceback code %s", function_name_)))) {
        return {};
    }
    if (PyObject *code = PyDict_GetItemWithError(kept, key_.get())) {
        return Ref::borrow(code);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    Ref code = new_code();
    if (code && !succeeded(PyDict_SetItem(kept, key_.get(), code.get()))) {
        return {};
    }
    return code;
}

void TracebackSite::add_entry(PyObject *globals) noexcept
{
    Ref frame;
    {
        // The frame is made with no exception pending; the destructor puts
        // the exception back before the entry is added.
        PendingException pending;
        if (Ref made = code()) {
            frame = Ref::steal(reinterpret_cast<PyObject *>(
                PyFrame_New(PyThreadState_Get(),
                            reinterpret_cast<PyCodeObject *>(made.get()),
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
