// send_sms(phone_number, text): sends one text message through the first
// modem that connects and has network coverage.
#include "errors.hpp"
#include "public_functions.hpp"

namespace sms_relay {

namespace {

const char *const send_sms_parameters[] = {"phone_number", "text"};

Ref send_sms(PyObject *, PyObject *const *)
{
    raise(PyExc_NotImplementedError, "sending is not available yet");
}

} // namespace

const FunctionDefinition send_sms_definition = {
    "send_sms",
    "Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, "
    "SentSms.DELIVERED, SentSms.FAILED )",
    send_sms_parameters,
    2,
    send_sms,
    &send_sms_site,
};

} // namespace sms_relay
