// The path that names the send_sms module: its __file__, its spec's origin
// and the file name of its traceback entries.  No file of that name needs to
// exist.
#ifndef SMS_RELAY_MODULE_PATH_HPP
#define SMS_RELAY_MODULE_PATH_HPP

#include "ref.hpp"

namespace sms_relay {

// Each is a str made once per process (borrowed), or NULL with the
// exception set when it cannot be made.

// The package directory: the shared object's directory, "/", "sms_relay".
PyObject *package_dir();

// The package directory followed by "/send_sms".
PyObject *module_path();

} // namespace sms_relay

#endif
