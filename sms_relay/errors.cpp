// Raising helpers and the held exception (see errors.hpp).
#include "errors.hpp"

#include "compat.hpp"

namespace sms_relay {

Ref raise(PyObject *type, PyObject *message) noexcept
{
    PyErr_SetObject(type, message);
    return {};
}

Ref raise_name_error(PyObject *name) noexcept
{
    Ref message =
        Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    if (!message) {
        return {};
    }
    Ref error = Ref::steal(call_one(PyExc_NameError, message.get()));
    if (!error) {
        return {};
    }
#if PY_VERSION_HEX >= 0x030A0000
    // Since 3.10 the interpreter records the missing name on the exception;
    // its "Did you mean" suggestions read it from there.
    if (!succeeded(PyObject_SetAttrString(error.get(), "name", name))) {
        return {};
    }
#endif
    PyErr_SetObject(PyExc_NameError, error.get());
    return {};
}

namespace {

Ref take_pending_exception() noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return Ref();
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

void set_pending_exception(Ref exception) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject *value = exception.release();
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// The __context__ of `exception`, as a pointer kept alive by `exception`.
PyObject *context_of(PyObject *exception) noexcept
{
    PyObject *context = PyException_GetContext(exception);
    Py_XDECREF(context);
    return context;
}

// Makes `context` the __context__ of `exception`, first cutting the link
// through which `exception` may already be reachable from `context`, so that
// no cycle forms.  An older cycle in the chain is walked around, not cut.
void chain_context(PyObject *exception, Ref context) noexcept
{
    if (exception == context.get()) {
        return;
    }
    PyObject *link = context.get();
    PyObject *slow = link;
    bool advance_slow = false;
    while (PyObject *next = context_of(link)) {
        if (next == exception) {
            PyException_SetContext(link, nullptr);
            break;
        }
        link = next;
        if (link == slow) {
            break;
        }
        if (advance_slow) {
            slow = context_of(slow);
        }
        advance_slow = !advance_slow;
    }
    PyException_SetContext(exception, context.release());
}

} // namespace

PendingException::PendingException() noexcept
    : exception_(take_pending_exception())
{
}

PendingException::~PendingException()
{
    if (!exception_) {
        return;
    }
    if (!PyErr_Occurred()) {
        set_pending_exception(std::move(exception_));
        return;
    }
    Ref newer = take_pending_exception();
    chain_context(newer.get(), std::move(exception_));
    set_pending_exception(std::move(newer));
}

bool PendingException::matches(PyObject *classes) const noexcept
{
    return exception_ &&
           PyErr_GivenExceptionMatches(exception_.get(), classes);
}

void PendingException::discard() noexcept
{
    exception_ = Ref();
}

} // namespace sms_relay
