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

void TracebackSite::add_entry(PyObject *globals) noexcept
{
    Ref frame;
    {
        // The frame is made with no exception pending; the destructor puts
        // the exception back before the entry is added.
        PendingException pending;
        if (!code_) {
            code_.keep(Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(
                module_path_utf8().c_str(), function_name_, 1))));
        }
        if (code_) {
            frame = Ref::steal(reinterpret_cast<PyObject *>(
                PyFrame_New(PyThreadState_Get(),
                            reinterpret_cast<PyCodeObject *>(code_.get()),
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
