// The interpreter's error convention inside C++ code.
//
// Every step that can fail says so in its result, and its caller checks the
// result at once, in one shape:
//
//     Ref platform = Ref::steal(PyObject_GetAttr(sys.get(), name));
//     if (!platform) {
//         return {};
//     }
//
// A step gives an empty Ref, false or Answer::failed when it failed, always
// with the interpreter's exception set, and its caller passes the failure on
// at once: `return {};` from a function that gives a Ref or an Answer,
// `return false;` from one that gives a bool, `return nullptr;` from an entry
// point that Python calls.  A run of steps that each give a bool may read
// `return a() && b();`.  The Refs in scope release what the caller held.  No
// C++ exception is ever thrown: a failure that the behaviour swallows costs
// what the interpreter's own try/except costs.
#ifndef SMS_RELAY_ERRORS_HPP
#define SMS_RELAY_ERRORS_HPP

#include "ref.hpp"

namespace sms_relay {

// The answer of a yes-or-no step that can fail.  {} is `failed`, as for
// every other result type.
enum class [[nodiscard]] Answer{failed, no, yes};

// Whether a C API call that returns -1 on failure succeeded.
[[nodiscard]] inline bool succeeded(int status) noexcept
{
    return status >= 0;
}

// object.name = value.
[[nodiscard]] inline bool bind(PyObject *object, PyObject *name,
                               PyObject *value) noexcept
{
    return succeeded(PyObject_SetAttr(object, name, value));
}

// Binds a value just made; an empty `value` is a step that failed.
[[nodiscard]] inline bool bind(PyObject *object, PyObject *name,
                               const Ref &value) noexcept
{
    return value && bind(object, name, value.get());
}

// The truth value of `object`, as `if object:` tests it.
inline Answer truth_of(PyObject *object) noexcept
{
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) {
        return Answer::failed;
    }
    return truth ? Answer::yes : Answer::no;
}

// Sets an exception of class `type` whose one argument is `message`, a str
// made once (see interned.hpp); gives {}.
Ref raise(PyObject *type, PyObject *message) noexcept;

// Raises NameError for a global name, worded as the interpreter words it;
// gives {}.
Ref raise_name_error(PyObject *name) noexcept;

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
// the __context__ of cleanup's own exception when cleanup fails too.  body
// gives a Ref and cleanup a bool, both in the convention above.
template <typename Body, typename Cleanup>
Ref run_then_clean_up(Body &&body, Cleanup &&cleanup)
{
    Ref result = body();
    if (!result) {
        PendingException failure;
        // Whether cleanup fails or not, `failure` knows what to do with it.
        static_cast<void>(cleanup());
        return {};
    }
    if (!cleanup()) {
        return {};
    }
    return result;
}

} // namespace sms_relay

#endif
