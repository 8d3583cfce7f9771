// The bounds of the running thread's C stack, asked of the system once per
// thread (see c_stack.hpp), and the check made below the floor.  Only the
// Linux branch runs here; the macOS and Windows branches are written from
// those systems' documentation.
#if defined(_WIN32) && !defined(_WIN32_WINNT)
// GetCurrentThreadStackLimits came with Windows 8.
#define _WIN32_WINNT 0x0602
#endif

#include "c_stack.hpp"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace sms_relay {

namespace {

// The room kept below the floor.  One turn of a recursion through the
// functions (from one check to the next, through the interpreter and the
// Python code between) must fit in it, and so must the unwinding from the
// check that fails, which adds the functions' traceback entries.  Measured
// with threads of known stack size (docs/extension.md, "Deep recursion"): a
// turn takes at most 1.3 KiB on 3.8 to 3.13, Debian's debug build included,
// and 2.7 KiB under AddressSanitizer; the smallest margin that survived
// was 3.3 KiB (3.13) and 5.8 KiB (AddressSanitizer).  The margins leave room
// for many times that: for a trace function, a finalizer that the garbage
// collector runs, or a few Python functions between the turns (each of which
// takes C stack on 3.8 to 3.10).  The sanitizer's build has its own, as its
// frames are larger.
#if defined(__SANITIZE_ADDRESS__)
#define SMS_RELAY_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMS_RELAY_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(SMS_RELAY_ADDRESS_SANITIZER)
constexpr std::uintptr_t margin = 128 * 1024;
#else
constexpr std::uintptr_t margin = 64 * 1024;
#endif

// The low end of the running thread's stack, or 0 when it cannot be found.
std::uintptr_t find_stack_low_end() noexcept
{
#if defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 0;
    }
    void *low = nullptr;
    size_t size = 0;
    const int status = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0) {
        return 0;
    }
    std::uintptr_t low_end = reinterpret_cast<std::uintptr_t>(low);
    // The main thread's stack grows on demand up to RLIMIT_STACK, which the
    // C library has applied.  Without a limit, it reports the end of the
    // mapping below, but the kernel stops the stack a guard gap (1 MiB by
    // default) above it.
    rlimit limit{};
    if (getpid() == static_cast<pid_t>(syscall(SYS_gettid)) &&
        getrlimit(RLIMIT_STACK, &limit) == 0 &&
        limit.rlim_cur == RLIM_INFINITY) {
        low_end += 1024 * 1024;
    }
    return low_end;
#elif defined(__APPLE__)
    // The address given is the stack's high end.
    pthread_t self = pthread_self();
    return reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) -
           pthread_get_stacksize_np(self);
#elif defined(_WIN32)
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::uintptr_t>(low);
#else
    return 0;
#endif
}

} // namespace

bool check_c_stack(std::uintptr_t position) noexcept
{
    if (c_stack_floor == UINTPTR_MAX) {
        const std::uintptr_t low_end = find_stack_low_end();
        c_stack_floor = low_end == 0 ? 0 : low_end + margin;
        if (position >= c_stack_floor) {
            return true;
        }
    }
    // Below the stack's low end the call runs on a stack that someone else
    // made (a coroutine library's, say), whose bounds are unknown: it is not
    // checked.
    if (position < c_stack_floor - margin) {
        return true;
    }
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a "
                    "Python object");
    return false;
}

} // namespace sms_relay
