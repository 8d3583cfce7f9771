// The interpreter's error convention inside C++ code.
//
// A failed C API call leaves an exception set in the interpreter; require()
// turns that into a C++ throw of PythonError so that the code in between reads
// straight and the destructors of Refs release what the failed step held.
// Each entry point that Python calls catches it once, in guarded(), and
// returns NULL with the exception still set.
#ifndef SMS_RELAY_ERRORS_HPP
#define SMS_RELAY_ERRORS_HPP

#include "ref.hpp"

#include <new>

namespace sms_relay {

// Thrown when an exception is set in the interpreter.
struct PythonError {};

// A new reference from a C API call, or a throw when the call failed.
inline Ref require(PyObject *new_reference)
{
    if (new_reference == nullptr) {
        throw PythonError();
    }
    return Ref::steal(new_reference);
}

// A status from a C API call that returns -1 on failure.
inline int require_status(int status)
{
    if (status < 0) {
        throw PythonError();
    }
    return status;
}

// Sets an exception of class `type` with a fixed message and throws.
[[noreturn]] void raise(PyObject *type, const char *message);

// Raises NameError for a global name, worded as the interpreter words it.
[[noreturn]] void raise_name_error(PyObject *name);

// Runs the body of an entry point called by Python, which returns a Ref or
// throws: gives its result to the caller, or NULL with the exception set.
template <typename Body> PyObject *guarded(Body &&body) noexcept
{
    try {
        return body().release();
    }
    catch (const PythonError &) {
        return nullptr;
    }
    catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

// An exception taken out of the interpreter and held across cleanup code.
//
// The constructor takes the pending exception out, so that Python code can
// run again.  Unless discard() was called, the destructor hands it back: put
// back as the pending exception when the cleanup raised nothing, or attached
// as the __context__ of the cleanup's own exception otherwise, as the
// interpreter chains an exception raised while another is being handled.
// This is the one place that knows how the exception API changed in 3.12.
class PendingException {
  public:
    PendingException() noexcept;
    ~PendingException();
    PendingException(const PendingException &) = delete;
    PendingException &operator=(const PendingException &) = delete;

    // Whether the exception is an instance of `classes` (a class or tuple).
    bool matches(PyObject *classes) const noexcept;

    // Forgets the exception: nothing is put back and nothing chains to it.
    void discard() noexcept;

  private:
    Ref exception_; // the exception instance, carrying its traceback
};

// Runs body() and then cleanup(), also when body() fails, like a try/finally
// block: body's exception reaches the caller once cleanup has run, or becomes
// the __context__ of cleanup's own exception when cleanup fails too.
template <typename Body, typename Cleanup>
Ref run_then_clean_up(Body &&body, Cleanup &&cleanup)
{
    Ref result;
    try {
        result = body();
    }
    catch (const PythonError &) {
        {
            PendingException failure;
            cleanup();
        }
        throw;
    }
    cleanup();
    return result;
}

} // namespace sms_relay

#endif
