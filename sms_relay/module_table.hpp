// The modules that this one shared object holds.
#ifndef SMS_RELAY_MODULE_TABLE_HPP
#define SMS_RELAY_MODULE_TABLE_HPP

#include "ref.hpp"

namespace sms_relay {

struct ModuleRow {
    const char *name; // full dotted name; NULL ends the table
    // Fills the module: returns it, or NULL with the exception set.
    PyObject *(*body)(PyObject *module);
    unsigned long flags;
};

constexpr unsigned long package_flag = 2;

// "sms_relay" (the package), then "sms_relay.send_sms", then the end row.
extern const ModuleRow module_table[];

// False, with TypeError set, unless `name` is a str: what a module's
// __name__ must be for the table and the module bodies to read it.
[[nodiscard]] bool require_module_name(PyObject *name);

// Sets `row` to the row named `name`, or to NULL for a name outside the
// table.  False, with TypeError set, when `name` is not a str.
[[nodiscard]] bool find_module_row(PyObject *name, const ModuleRow *&row);

// The bodies of the two rows.
PyObject *package_body(PyObject *module);
PyObject *send_sms_module_body(PyObject *module);

} // namespace sms_relay

#endif
