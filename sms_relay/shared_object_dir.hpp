// Where the dynamic loader found this extension's shared object.
#ifndef SMS_RELAY_SHARED_OBJECT_DIR_HPP
#define SMS_RELAY_SHARED_OBJECT_DIR_HPP

#include "ref.hpp"

namespace sms_relay {

// The directory part of the path under which the shared object was loaded,
// as a str.  Worked out on first use and kept for the life of the process
// (borrowed); NULL with the exception set when it cannot be made.
PyObject *shared_object_dir();

} // namespace sms_relay

#endif
