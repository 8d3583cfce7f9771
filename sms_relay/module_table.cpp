// The module table (see module_table.hpp).
#include "module_table.hpp"

#include "errors.hpp"

namespace sms_relay {

const ModuleRow module_table[] = {
    {"sms_relay", package_body, package_flag},
    {"sms_relay.send_sms", send_sms_module_body, 0},
    {nullptr, nullptr, 0},
};

const ModuleRow *find_module_row(PyObject *name)
{
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "module name must be str, not %.200s",
                     Py_TYPE(name)->tp_name);
        throw PythonError();
    }
    for (const ModuleRow *row = module_table; row->name != nullptr; ++row) {
        if (PyUnicode_CompareWithASCIIString(name, row->name) == 0) {
            return row;
        }
    }
    return nullptr;
}

} // namespace sms_relay
