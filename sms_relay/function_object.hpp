// Function objects for the public functions of the send_sms module.
//
// They look and behave like functions written in Python: __name__,
// __qualname__, __doc__, __module__, __defaults__, __kwdefaults__,
// __annotations__, a __dict__, binding as methods, pickling by name, a
// signature for inspect and help(), and the interpreter's TypeError wording
// for calls that don't fit.  Their bodies are C++.
#ifndef SMS_RELAY_FUNCTION_OBJECT_HPP
#define SMS_RELAY_FUNCTION_OBJECT_HPP

#include "ref.hpp"
#include "traceback_entry.hpp"

namespace sms_relay {

// What is fixed about one function.
struct FunctionDefinition {
    const char *name;
    const char *doc;
    // The parameters, all positional-or-keyword and required.
    const char *const *parameters;
    Py_ssize_t parameter_count;
    // The behaviour: gets the module's globals and one argument per
    // parameter; returns the result, or an empty Ref with the exception
    // set.
    Ref (*body)(PyObject *globals, PyObject *const *arguments);
    // The traceback entry added to exceptions leaving the body.
    TracebackSite *site;
};

constexpr Py_ssize_t max_parameters = 2;

// A new function object for `definition`, reading its global names from
// `globals`, with `__module__` set to `module_name` and the given
// annotations dictionary (taken over, not copied; empty when making it
// failed).  Empty, with the exception set, when it cannot be made.
Ref new_function(const FunctionDefinition &definition, PyObject *globals,
                 PyObject *module_name, Ref annotations);

} // namespace sms_relay

#endif
