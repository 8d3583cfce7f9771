// The process-wide strings and constants (see interned.hpp).
#include "interned.hpp"

#include "errors.hpp"

namespace sms_relay {

Interned interned;

namespace {

PyObject *keep(Ref ref)
{
    return ref.release();
}

} // namespace

void init_interned()
{
    if (interned.modem_names != nullptr) {
        return;
    }
    Interned made;
#define SMS_RELAY_INTERN(member, text) \
    made.member = keep(require(PyUnicode_InternFromString(text)));
    SMS_RELAY_INTERNED_STRINGS(SMS_RELAY_INTERN)
#undef SMS_RELAY_INTERN
    made.thirty = keep(require(PyLong_FromLong(30)));
    made.default_baudrate = keep(require(PyLong_FromLong(115200)));
    made.send_keywords = keep(require(
        PyTuple_Pack(2, made.waitForDeliveryReport, made.deliveryTimeout)));
    made.modem_names =
        keep(require(PyTuple_Pack(2, made.GsmModem, made.SentSms)));
    interned = made;
}

} // namespace sms_relay
