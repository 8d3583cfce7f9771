// The guard of the C stack for calls of the module's functions.
//
// The interpreter's recursion limit counts calls, not bytes.  Raised with
// sys.setrecursionlimit(), it lets a recursion that runs through these
// functions and back into Python (serial_ports rebound to a function that
// calls send_sms, say) nest C frames until the thread's stack runs out and
// the process dies; so does a thread started with a small
// threading.stack_size().  Every call of the functions therefore compares
// the stack pointer with a floor a safety margin above the low end of the
// running thread's stack, found on the thread's first call, and raises
// RecursionError below it, while there is room left to unwind.
#ifndef SMS_RELAY_C_STACK_HPP
#define SMS_RELAY_C_STACK_HPP

#include "ref.hpp"

#include <cstdint>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

// The floor is read on every call.  The initial-exec model reads it from a
// fixed offset of the thread pointer, where the default model for a shared
// object asks the dynamic loader on each read; it takes 8 bytes of the
// static thread-local block that the C library keeps for objects loaded
// later.
#if defined(__GNUC__) && defined(__ELF__)
#define SMS_RELAY_FAST_THREAD_LOCAL [[gnu::tls_model("initial-exec")]]
#else
#define SMS_RELAY_FAST_THREAD_LOCAL
#endif

namespace sms_relay {

// The running thread's floor: the lowest stack position at which a call may
// start.  UINTPTR_MAX until the thread's first call looks it up, 0 where the
// stack's bounds cannot be found (nothing is checked there).  Trivial and
// constant-initialised, so that the C library sets it up for each thread
// with no code of the extension's own and nothing runs at thread exit.
SMS_RELAY_FAST_THREAD_LOCAL inline thread_local std::uintptr_t c_stack_floor =
    UINTPTR_MAX;

// The current stack position.  The frame's address, not a local's: under
// AddressSanitizer a local may live on a fake stack in the heap.
[[gnu::always_inline]] inline std::uintptr_t stack_position() noexcept
{
#if defined(_MSC_VER)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

// The thread's first call (which finds the floor) and every call below the
// floor; false, with RecursionError set, when the stack is too deep.
[[nodiscard]] bool check_c_stack(std::uintptr_t position) noexcept;

// False, with RecursionError set, when the running thread's C stack is too
// deep for one more call of the module's functions.
[[nodiscard]] inline bool c_stack_has_room() noexcept
{
    const std::uintptr_t position = stack_position();
    return position >= c_stack_floor || check_c_stack(position);
}

} // namespace sms_relay

#endif
