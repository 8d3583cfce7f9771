// The module table (see module_table.hpp).
#include "module_table.hpp"

namespace sms_relay {

// The package row must stay first: create_package() and cache_importer() take it as
// module_table[0].
const ModuleRow module_table[] = {
    {"sms_relay", package_body, package_flag},
    {"sms_relay.send_sms", send_sms_module_body, 0},
    {nullptr, nullptr, 0},
};

bool require_module_name(PyObject *name)
{
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "module name must be str, not %.200s",
                     Py_TYPE(name)->tp_name);
        return false;
    }
    return true;
}

bool find_module_row(PyObject *name, const ModuleRow *&row)
{
    // Cleared before the check, so a TypeError also leaves it null.
    row = nullptr;
    if (!require_module_name(name)) {
        return false;
    }
    for (const ModuleRow *candidate = module_table; candidate->name != nullptr;
         ++candidate) {
        // Matches the whole name: "sms_relay.send" finds no row.
        if (PyUnicode_CompareWithASCIIString(name, candidate->name) == 0) {
            row = candidate;
            break;
        }
    }
    // An unknown name is no error, so callers must test `row` as well.
    return true;
}

} // namespace sms_relay
