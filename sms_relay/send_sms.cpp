// send_sms(phone_number, text): sends one text message through the first
// modem that connects and has network coverage.
//
// The ports come from the module's serial_ports(); for each, a GsmModem is
// built and connected.  The message goes out through the modem kept when
// the loop ends, which is closed whether the send succeeds or not.  Every
// global name is looked up in the module's namespace at the moment of use.
#include "compat.hpp"
#include "errors.hpp"
#include "interned.hpp"
#include "interpreter.hpp"
#include "public_functions.hpp"

namespace sms_relay {

namespace {

const char *const send_sms_parameters[] = {"phone_number", "text"};

Ref build_modem(PyObject *globals, PyObject *port)
{
    Ref modem_class = lookup_global(globals, interned.GsmModem);
    if (!modem_class) {
        return {};
    }
    Ref baudrate = lookup_global(globals, interned.BAUDRATE);
    if (!baudrate) {
        return {};
    }
    PyObject *args[] = {nullptr, port, baudrate.get()};
    return Ref::steal(
        vectorcall(modem_class.get(), args + 1, with_offset(2), nullptr));
}

// connect(PIN), then waitForNetworkCoverage(30); both results are dropped.
bool run_connect_step(PyObject *globals, PyObject *modem)
{
    Ref connect = Ref::steal(PyObject_GetAttr(modem, interned.connect));
    if (!connect) {
        return false;
    }
    Ref pin = lookup_global(globals, interned.PIN);
    if (!pin) {
        return false;
    }
    Ref connected = Ref::steal(call_one(connect.get(), pin.get()));
    if (!connected) {
        return false;
    }
    PyObject *args[] = {modem, interned.thirty};
    Ref covered = Ref::steal(vectorcall_method(interned.waitForNetworkCoverage,
                                               args, with_offset(2), nullptr));
    return static_cast<bool>(covered);
}

// Whether the modem connected.  An Exception from the connect step means
// "not this port" and is dropped, while anything outside Exception
// (KeyboardInterrupt, SystemExit) ends the call.
Answer connects(PyObject *globals, PyObject *modem)
{
    if (run_connect_step(globals, modem)) {
        return Answer::yes;
    }
    PendingException failure;
    if (!failure.matches(PyExc_Exception)) {
        return {};
    }
    failure.discard();
    return Answer::no;
}

// The modem of the first port that connects, else the last port's modem,
// else None when there are no ports.
Ref choose_modem(PyObject *globals)
{
    Ref serial_ports = lookup_global(globals, interned.serial_ports);
    if (!serial_ports) {
        return {};
    }
    Ref ports = Ref::steal(call_no_args(serial_ports.get()));
    if (!ports) {
        return {};
    }
    Ref iterator = Ref::steal(PyObject_GetIter(ports.get()));
    if (!iterator) {
        return {};
    }
    Ref modem = Ref::borrow(Py_None);
    while (Ref port = Ref::steal(PyIter_Next(iterator.get()))) {
        // The previous port's modem is dropped here, without close().
        modem = build_modem(globals, port.get());
        if (!modem) {
            return {};
        }
        const Answer connected = connects(globals, modem.get());
        if (connected == Answer::failed) {
            return {};
        }
        if (connected == Answer::yes) {
            return modem;
        }
    }
    if (PyErr_Occurred()) {
        return {};
    }
    return modem;
}

Ref send_through(PyObject *modem, PyObject *phone_number, PyObject *text)
{
    PyObject *args[] = {modem, phone_number, text, Py_False, interned.thirty};
    Ref sent = Ref::steal(vectorcall_method(
        interned.sendSms, args, with_offset(3), interned.send_keywords));
    if (!sent) {
        return {};
    }
    return Ref::steal(PyObject_GetAttr(sent.get(), interned.status));
}

bool close_modem(PyObject *modem)
{
    PyObject *args[] = {modem};
    Ref closed = Ref::steal(
        vectorcall_method(interned.close, args, with_offset(1), nullptr));
    return static_cast<bool>(closed);
}

Ref send_sms(PyObject *globals, PyObject *const *arguments)
{
    Ref modem = choose_modem(globals);
    if (!modem) {
        return {};
    }
    const Answer found = truth_of(modem.get());
    if (found == Answer::failed) {
        return {};
    }
    if (found == Answer::no) {
        return raise(PyExc_Exception, interned.device_not_found);
    }
    return run_then_clean_up(
        [&] { return send_through(modem.get(), arguments[0], arguments[1]); },
        [&] { return close_modem(modem.get()); });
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
