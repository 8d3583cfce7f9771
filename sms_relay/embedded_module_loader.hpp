// The finder and loader type for the modules of the module table.
#ifndef SMS_RELAY_EMBEDDED_MODULE_LOADER_HPP
#define SMS_RELAY_EMBEDDED_MODULE_LOADER_HPP

#include "module_table.hpp"

namespace sms_relay {

// The type object, ready once ready_embedded_module_loader() has run.
extern PyTypeObject embedded_module_loader_type;

inline PyObject *embedded_module_loader()
{
    return reinterpret_cast<PyObject *>(&embedded_module_loader_type);
}

// Makes the type ready; later calls do nothing.  False, with the exception
// set, when that fails.
[[nodiscard]] bool ready_embedded_module_loader();

// A new instance that stands for `row` (the importer-cache entry); empty,
// with the exception set, when it cannot be made.
Ref new_embedded_module_loader(const ModuleRow *row);

} // namespace sms_relay

#endif
