// The differences between the supported interpreter versions (3.8 and later)
// that the rest of the extension must not see.  The change of the exception
// API in 3.12 is kept in errors.cpp, next to the one class that uses it.
#ifndef SMS_RELAY_COMPAT_HPP
#define SMS_RELAY_COMPAT_HPP

#include "ref.hpp"

#include <frameobject.h>

// 3.8's PyMODINIT_FUNC leaves the init function's visibility to the
// compiler flags, and the build hides every other symbol.
#if PY_VERSION_HEX < 0x03090000 && defined(__GNUC__)
#define SMS_RELAY_MODINIT_FUNC \
    extern "C" __attribute__((visibility("default"))) PyObject *
#else
#define SMS_RELAY_MODINIT_FUNC PyMODINIT_FUNC
#endif

namespace sms_relay {

#if PY_VERSION_HEX < 0x03090000
// 3.8 has the vectorcall protocol under provisional names.
#define SMS_RELAY_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
inline PyObject *vectorcall(PyObject *callable, PyObject *const *args,
                            size_t nargsf, PyObject *kwnames)
{
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
#else
#define SMS_RELAY_TPFLAGS_HAVE_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
inline PyObject *vectorcall(PyObject *callable, PyObject *const *args,
                            size_t nargsf, PyObject *kwnames)
{
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
#endif

// The nargsf of a call whose `nargs` arguments are preceded by a slot that
// the callee may overwrite for the length of the call: args[-1] of a plain
// call, args[0] (the object) of a method call.  It spares the callee a copy
// of the arguments when it prepends one of its own.
constexpr size_t with_offset(size_t nargs)
{
    return nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
}

// Calls the method `name` of args[0] with the arguments after it.
inline PyObject *vectorcall_method(PyObject *name, PyObject *const *args,
                                   size_t nargsf, PyObject *kwnames)
{
#if PY_VERSION_HEX < 0x03090000
    Ref method = Ref::steal(PyObject_GetAttr(args[0], name));
    if (!method) {
        return nullptr;
    }
    // One argument fewer; the offset flag, if given, now lets the callee
    // use args[0], as 3.9's PyObject_VectorcallMethod lets it.
    return vectorcall(method.get(), args + 1, nargsf - 1, kwnames);
#else
    return PyObject_VectorcallMethod(name, args, nargsf, kwnames);
#endif
}

inline PyObject *call_no_args(PyObject *callable)
{
    return vectorcall(callable, nullptr, 0, nullptr);
}

inline PyObject *call_one(PyObject *callable, PyObject *arg)
{
    PyObject *args[] = {nullptr, arg};
    return vectorcall(callable, args + 1, with_offset(1), nullptr);
}

// The interpreter of the running thread (3.8 has the call under a
// provisional name).
inline PyInterpreterState *current_interpreter()
{
#if PY_VERSION_HEX < 0x03090000
    return _PyInterpreterState_Get();
#else
    return PyInterpreterState_Get();
#endif
}

// The dotted name under which the interpreter is loading an extension module,
// or NULL.  From 3.12 on the interpreter keeps it to itself and applies it in
// PyModule_Create2.
inline const char *package_context()
{
#if PY_VERSION_HEX < 0x030C0000
    return _Py_PackageContext;
#else
    return nullptr;
#endif
}

} // namespace sms_relay

#endif
