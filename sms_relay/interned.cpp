// The process-wide strings and constants (see interned.hpp).
#include "interned.hpp"

#include "errors.hpp"

namespace sms_relay {

Interned interned;

// Each value is made once and kept for the life of the process.  A try that
// fails halfway keeps what it made, and the next import's try makes only
// what is still missing, so nothing made is ever lost.  modem_names is made
// last: once it is there, every value is.
bool init_interned()
{
    if (interned.modem_names != nullptr) {
        return true;
    }
#define SMS_RELAY_MAKE(member, expression)             \
    if (interned.member == nullptr &&                  \
        (interned.member = (expression)) == nullptr) { \
        return false;                                  \
    }
#define SMS_RELAY_INTERN(member, text) \
    SMS_RELAY_MAKE(member, PyUnicode_InternFromString(text))
    SMS_RELAY_INTERNED_STRINGS(SMS_RELAY_INTERN)
#undef SMS_RELAY_INTERN
    SMS_RELAY_MAKE(thirty, PyLong_FromLong(30))
    SMS_RELAY_MAKE(default_baudrate, PyLong_FromLong(115200))
    SMS_RELAY_MAKE(send_keywords,
                   PyTuple_Pack(2, interned.waitForDeliveryReport,
                                interned.deliveryTimeout))
    SMS_RELAY_MAKE(modem_names,
                   PyTuple_Pack(2, interned.GsmModem, interned.SentSms))
#undef SMS_RELAY_MAKE
    return true;
}

} // namespace sms_relay
