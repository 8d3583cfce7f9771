// The process-wide strings and constants (see interned.hpp).
#include "interned.hpp"

#include "errors.hpp"

namespace sms_relay {

Interned interned;

namespace {

// Makes every value into `made`; false, with the exception set, at the first
// that cannot be made, leaving the ones made so far in `made`.
bool make_all(Interned &made)
{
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
    return made.send_keywords != nullptr && made.modem_names != nullptr;
}

void release_all(Interned &made)
{
#define SMS_RELAY_RELEASE(member, text) Py_CLEAR(made.member);
    SMS_RELAY_INTERNED_STRINGS(SMS_RELAY_RELEASE)
#undef SMS_RELAY_RELEASE
    Py_CLEAR(made.thirty);
    Py_CLEAR(made.default_baudrate);
    Py_CLEAR(made.send_keywords);
    Py_CLEAR(made.modem_names);
}

} // namespace

// The values are kept for the life of the process once all of them could be
// made; a failure releases the ones made and leaves `interned` untouched, so
// the next import tries again.
bool init_interned()
{
    if (interned.modem_names != nullptr) {
        return true;
    }
    Interned made;
    if (!make_all(made)) {
        release_all(made);
        return false;
    }
    interned = made;
    return true;
}

} // namespace sms_relay
