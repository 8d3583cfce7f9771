// Reading the running interpreter (see interpreter.hpp).
#include "interpreter.hpp"

#include "errors.hpp"

namespace sms_relay {

Ref sys_attribute(const char *name)
{
    PyObject *value = PySys_GetObject(name); // borrowed, sets no error
    if (value == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "lost sys.%s", name);
        throw PythonError();
    }
    return Ref::borrow(value);
}

Ref importlib_bootstrap()
{
    // Not kept across calls: each interpreter has a bootstrap module of its
    // own, and one kept from an interpreter that has ended is cleared.
    return require(PyImport_ImportModule("importlib._bootstrap"));
}

namespace {

Ref dict_item(PyObject *dict, PyObject *key)
{
    PyObject *value = PyDict_GetItemWithError(dict, key); // borrowed
    if (value == nullptr && PyErr_Occurred()) {
        throw PythonError();
    }
    return Ref::borrow(value);
}

} // namespace

Ref lookup_builtin(PyObject *name)
{
    return dict_item(PyEval_GetBuiltins(), name);
}

Ref lookup_global(PyObject *globals, PyObject *name)
{
    if (Ref value = dict_item(globals, name)) {
        return value;
    }
    if (Ref value = lookup_builtin(name)) {
        return value;
    }
    raise_name_error(name);
}

} // namespace sms_relay
