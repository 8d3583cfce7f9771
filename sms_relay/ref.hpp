// Owned references to Python objects.
//
// Every PyObject* the extension owns lives in a Ref, so that each error path
// releases exactly what it holds.  A Ref is made only through a named
// constructor that says where the reference comes from: steal() takes over a
// new reference, borrow() adds one to a borrowed reference.
//
// An empty Ref returned by a step means that the step failed and left the
// exception set (see errors.hpp); [[nodiscard]] makes sure that every such
// result is looked at.
#ifndef SMS_RELAY_REF_HPP
#define SMS_RELAY_REF_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace sms_relay {

class [[nodiscard]] Ref {
  public:
    Ref() noexcept = default;
    ~Ref() { Py_XDECREF(ptr_); }

    static Ref steal(PyObject *new_reference) noexcept
    {
        return Ref(new_reference);
    }
    static Ref borrow(PyObject *borrowed) noexcept
    {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    Ref(Ref &&other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept
    {
        Ref old(std::exchange(ptr_, std::exchange(other.ptr_, nullptr)));
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;

    PyObject *get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Hands the reference to the caller, as when returning it to Python.
    PyObject *release() noexcept { return std::exchange(ptr_, nullptr); }

  private:
    explicit Ref(PyObject *ptr) noexcept : ptr_(ptr) {}
    PyObject *ptr_ = nullptr;
};

// A reference kept for the life of the process.  It is never released: at
// static-destruction time the interpreter may already be gone.
class ProcessRef {
  public:
    constexpr ProcessRef() noexcept = default;
    PyObject *get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Keeps a value just made and gives it (borrowed); an empty `ref`, a
    // step that failed, keeps nothing and gives NULL.
    PyObject *keep(Ref ref) noexcept
    {
        if (ref) {
            Py_XDECREF(ptr_);
            ptr_ = ref.release();
            return ptr_;
        }
        return nullptr;
    }

  private:
    PyObject *ptr_ = nullptr;
};

} // namespace sms_relay

#endif
