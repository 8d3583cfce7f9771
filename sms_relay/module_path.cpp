// The package directory and the send_sms module path (see module_path.hpp).
#include "module_path.hpp"

#include "shared_object_dir.hpp"

namespace sms_relay {

namespace {

// Keeps `base` followed by `tail` in `kept` and gives it; `base` may be NULL
// with the exception set, when it could not be made.
PyObject *keep_joined(ProcessRef &kept, PyObject *base, const char *tail)
{
    if (base == nullptr) {
        return nullptr;
    }
    return kept.keep(Ref::steal(PyUnicode_FromFormat("%U%s", base, tail)));
}

} // namespace

PyObject *package_dir()
{
    static ProcessRef dir;
    return dir ? dir.get()
               : keep_joined(dir, shared_object_dir(), "/sms_relay");
}

PyObject *module_path()
{
    static ProcessRef path;
    return path ? path.get() : keep_joined(path, package_dir(), "/send_sms");
}

} // namespace sms_relay
