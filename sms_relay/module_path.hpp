// The path that names the send_sms module: its __file__, its spec's origin
// and the file name of its traceback entries.  No file of that name needs to
// exist.
#ifndef SMS_RELAY_MODULE_PATH_HPP
#define SMS_RELAY_MODULE_PATH_HPP

#include "ref.hpp"

#include <string>

namespace sms_relay {

// The shared object's directory followed by "/sms_relay/send_sms".
const std::string &module_path_utf8();

// The same path as a str, made once per process (borrowed).
PyObject *module_path();

// The package directory: the shared object's directory, "/", "sms_relay".
const std::string &package_dir_utf8();

} // namespace sms_relay

#endif
