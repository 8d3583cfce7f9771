// The process-wide strings and constants (see interned.hpp).
#include "interned.hpp"

#include "errors.hpp"

namespace sms_relay {

Interned interned;

// Each value is made into `made` and kept for the life of the process; a
// failure leaves `interned` untouched, so the next import tries again.
bool init_interned()
{
    if (interned.modem_names != nullptr) {
        return true;
    }
    Interned made;
#define SMS_RELAY_INTERN(member, text)              \
    made.member = PyUnicode_InternFromString(text); \
    if (made.member == nullptr) {                   \
        return false;                               \
    }
    SMS_RELAY_INTERNED_STRINGS(SMS_RELAY_INTERN)
#undef SMS_RELAY_INTERN
    made.thirty = PyLong_FromLong(30);
    made.default_baudrate = PyLong_FromLong(115200);
    if (made.thirty == nullptr || made.default_baudrate == nullptr) {
        return false;
    }
    made.send_keywords =
        PyTuple_Pack(2, made.waitForDeliveryReport, made.deliveryTimeout);
    made.modem_names = PyTuple_Pack(2, made.GsmModem, made.SentSms);
    if (made.send_keywords == nullptr || made.modem_names == nullptr) {
        return false;
    }
    interned = made;
    return true;
}

} // namespace sms_relay
