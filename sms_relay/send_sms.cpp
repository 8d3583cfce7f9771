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

constexpr size_t with_offset(size_t nargs)
{
    return nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
}

Ref build_modem(PyObject *globals, PyObject *port)
{
    Ref modem_class = lookup_global(globals, interned.GsmModem);
    Ref baudrate = lookup_global(globals, interned.BAUDRATE);
    PyObject *args[] = {nullptr, port, baudrate.get()};
    return require(
        vectorcall(modem_class.get(), args + 1, with_offset(2), nullptr));
}

// connect(PIN), then waitForNetworkCoverage(30).  Returns whether both
// completed; an Exception from either means "not this port" and is dropped,
// while anything outside Exception (KeyboardInterrupt, SystemExit) ends the
// call.
bool connect_modem(PyObject *globals, PyObject *modem)
{
    try {
        Ref connect = require(PyObject_GetAttr(modem, interned.connect));
        Ref pin = lookup_global(globals, interned.PIN);
        require(call_one(connect.get(), pin.get()));
        PyObject *args[] = {modem, interned.thirty};
        require(vectorcall_method(interned.waitForNetworkCoverage, args,
                                  with_offset(2), nullptr));
        return true;
    }
    catch (const PythonError &) {
        PendingException failure;
        if (!failure.matches(PyExc_Exception)) {
            throw;
        }
        failure.discard();
        return false;
    }
}

// The modem of the first port that connects, else the last port's modem,
// else an empty Ref when there are no ports.
Ref choose_modem(PyObject *globals)
{
    Ref serial_ports = lookup_global(globals, interned.serial_ports);
    Ref ports = require(call_no_args(serial_ports.get()));
    Ref iterator = require(PyObject_GetIter(ports.get()));
    Ref modem;
    while (Ref port = Ref::steal(PyIter_Next(iterator.get()))) {
        // The previous port's modem is dropped here, without close().
        modem = build_modem(globals, port.get());
        if (connect_modem(globals, modem.get())) {
            return modem;
        }
    }
    if (PyErr_Occurred()) {
        throw PythonError();
    }
    return modem;
}

Ref send_through(PyObject *modem, PyObject *phone_number, PyObject *text)
{
    PyObject *args[] = {modem, phone_number, text, Py_False, interned.thirty};
    Ref sent = require(vectorcall_method(
        interned.sendSms, args, with_offset(3), interned.send_keywords));
    return require(PyObject_GetAttr(sent.get(), interned.status));
}

Ref send_sms(PyObject *globals, PyObject *const *arguments)
{
    Ref modem = choose_modem(globals);
    if (!modem || !require_status(PyObject_IsTrue(modem.get()))) {
        raise(PyExc_Exception, "Gsm Device Not Found");
    }
    return run_then_clean_up(
        [&] { return send_through(modem.get(), arguments[0], arguments[1]); },
        [&] {
            PyObject *args[] = {modem.get()};
            require(vectorcall_method(interned.close, args, with_offset(1),
                                      nullptr));
        });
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
