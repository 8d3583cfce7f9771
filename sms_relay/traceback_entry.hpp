// Traceback entries for the routines of the send_sms module.
//
// Exceptions leaving the module body or its functions carry an entry that
// names the routine and the module path, as Python code would.  The entry is
// made from a code object built for the purpose; no bytecode runs.
#ifndef SMS_RELAY_TRACEBACK_ENTRY_HPP
#define SMS_RELAY_TRACEBACK_ENTRY_HPP

#include "ref.hpp"

namespace sms_relay {

class TracebackSite {
  public:
    explicit constexpr TracebackSite(const char *function_name) noexcept
        : function_name_(function_name)
    {
    }

    // Adds an entry for this routine, outermost, to the pending exception.
    // If the entry cannot be made, the pending exception stays as it was.
    void add_entry(PyObject *globals) noexcept;

  private:
    // A code object for this routine, empty with the exception set when it
    // cannot be made.
    Ref new_code() const noexcept;

    // The code object that entries for this routine are made from in the
    // running interpreter, made on its first failure and kept in that
    // interpreter's own dictionary; empty with the exception set.
    Ref code() noexcept;

    const char *function_name_;
    ProcessRef key_; // this routine's key in each interpreter's dictionary
};

extern TracebackSite module_body_site;
extern TracebackSite serial_ports_site;
extern TracebackSite windows_names_site;
extern TracebackSite send_sms_site;

} // namespace sms_relay

#endif
