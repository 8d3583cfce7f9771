// Strings and constants made once per process, so that no call of the
// public functions builds them anew.
#ifndef SMS_RELAY_INTERNED_HPP
#define SMS_RELAY_INTERNED_HPP

#include "ref.hpp"

namespace sms_relay {

// (member, text) of every interned string.
#define SMS_RELAY_INTERNED_STRINGS(X)                   \
    X(dunder_name, "__name__")                          \
    X(dunder_package, "__package__")                    \
    X(dunder_loader, "__loader__")                      \
    X(dunder_spec, "__spec__")                          \
    X(dunder_doc, "__doc__")                            \
    X(dunder_file, "__file__")                          \
    X(dunder_cached, "__cached__")                      \
    X(dunder_path, "__path__")                          \
    X(dunder_import, "__import__")                      \
    X(open, "open")                                     \
    X(origin, "origin")                                 \
    X(has_location, "has_location")                     \
    X(print_function, "print_function")                 \
    X(GsmModem, "GsmModem")                             \
    X(SentSms, "SentSms")                               \
    X(BAUDRATE, "BAUDRATE")                             \
    X(PIN, "PIN")                                       \
    X(serial_ports, "serial_ports")                     \
    X(send_sms, "send_sms")                             \
    X(sys, "sys")                                       \
    X(glob, "glob")                                     \
    X(serial, "serial")                                 \
    X(time, "time")                                     \
    X(future, "__future__")                             \
    X(gsmmodem_modem, "gsmmodem.modem")                 \
    X(platform, "platform")                             \
    X(startswith, "startswith")                         \
    X(Serial, "Serial")                                 \
    X(SerialException, "SerialException")               \
    X(close, "close")                                   \
    X(connect, "connect")                               \
    X(waitForNetworkCoverage, "waitForNetworkCoverage") \
    X(sendSms, "sendSms")                               \
    X(status, "status")                                 \
    X(waitForDeliveryReport, "waitForDeliveryReport")   \
    X(deliveryTimeout, "deliveryTimeout")               \
    X(win_prefix, "win")                                \
    X(linux_prefix, "linux")                            \
    X(cygwin_prefix, "cygwin")                          \
    X(darwin_prefix, "darwin")                          \
    X(linux_pattern, "/dev/tty[A-Za-z]*")               \
    X(darwin_pattern, "/dev/tty.*")                     \
    X(device_not_found, "Gsm Device Not Found")         \
    X(unsupported_platform, "Unsupported platform")     \
    X(phone_number, "phone_number")                     \
    X(text, "text")                                     \
    X(return_, "return")                                \
    X(annotation, "annotation")                         \
    X(return_annotation, "return_annotation")

// The string members come from the same list that init_interned() walks to make them, so one new
// X(...) line both declares a string and gets it made. Each pointer starts null, which is how
// init_interned() tells what is still missing, and then holds a reference that is never given up;
// readers borrow it.
struct Interned {
// Only the member name is used here; X(open, "open") becomes a field named open. The name may
// differ from the text where the text is no C++ identifier, as with return_ for "return".
#define SMS_RELAY_DECLARE(member, text) PyObject *member = nullptr;
    // The macro supplies its own semicolon, so none follows the list. A member name listed twice
    // would not compile, as it would declare the same field again.
    SMS_RELAY_INTERNED_STRINGS(SMS_RELAY_DECLARE)
#undef SMS_RELAY_DECLARE
    PyObject *thirty = nullptr;           // the integer 30
    // CPython shares only small integers, so 115200, unlike 30, would be a new object on each
    // conversion if it were not kept here.
    PyObject *default_baudrate = nullptr; // the integer 115200
    // Packs two of the interned strings, so it can be made only after the list. init_interned()
    // stops at the first failure, so neither item is null by then.
    PyObject *send_keywords =
        nullptr; // ("waitForDeliveryReport", "deliveryTimeout")
    // Also the mark that init_interned() tests first. A value made after this one could fail once
    // and stay null, since the next call would see this tuple and return true.
    PyObject *modem_names = nullptr; // ("GsmModem", "SentSms")
};

// The process-wide values; valid once init_interned() has succeeded.
extern Interned interned;

// Makes the values on first use; false (exception set) when that fails.
[[nodiscard]] bool init_interned();

} // namespace sms_relay

#endif
