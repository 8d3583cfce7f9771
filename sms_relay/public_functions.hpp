// The definitions of the public functions of the send_sms module.
#ifndef SMS_RELAY_PUBLIC_FUNCTIONS_HPP
#define SMS_RELAY_PUBLIC_FUNCTIONS_HPP

#include "function_object.hpp"

namespace sms_relay {

extern const FunctionDefinition serial_ports_definition;
extern const FunctionDefinition send_sms_definition;

} // namespace sms_relay

#endif
