// Reading the running interpreter (see interpreter.hpp).
#include "interpreter.hpp"

#include "errors.hpp"

namespace sms_relay {

Ref sys_attribute(const char *name)
{
    PyObject *value = PySys_GetObject(name); // borrowed, sets no error
    if (value == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "lost sys.%s", name);
        return {};
    }
    return Ref::borrow(value);
}

Ref importlib_bootstrap()
{
    return Ref::steal(PyImport_ImportModule("importlib._bootstrap"));
}

Ref lookup_builtin(PyObject *name)
{
    PyObject *value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (value == nullptr && !PyErr_Occurred()) {
        return raise_name_error(name);
    }
    return Ref::borrow(value);
}

Ref lookup_global(PyObject *globals, PyObject *name)
{
    // A borrowed lookup: no reference is taken until the value is found.
    PyObject *value = PyDict_GetItemWithError(globals, name);
    if (value != nullptr) {
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    return lookup_builtin(name);
}

} // namespace sms_relay
