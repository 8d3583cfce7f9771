// The parts of the running interpreter that the extension reads: sys,
// the built-ins, importlib's bootstrap module and global-name lookup.
#ifndef SMS_RELAY_INTERPRETER_HPP
#define SMS_RELAY_INTERPRETER_HPP

#include "ref.hpp"

namespace sms_relay {

// Each of these fails in the convention of errors.hpp.

// sys.<name>, or RuntimeError "lost sys.<name>" when sys lacks it.
Ref sys_attribute(const char *name);

// The running interpreter's importlib._bootstrap.  Not kept: each
// interpreter has its own, and one kept from an interpreter that has ended
// is cleared.
Ref importlib_bootstrap();

// The value of a global name as Python code reads it: from `globals`, else
// from the built-ins, else NameError "name '...' is not defined".
Ref lookup_global(PyObject *globals, PyObject *name);

// A name of the built-ins, else NameError "name '...' is not defined".
Ref lookup_builtin(PyObject *name);

} // namespace sms_relay

#endif
