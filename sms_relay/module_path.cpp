// The package directory and the send_sms module path (see module_path.hpp).
#include "module_path.hpp"

#include "errors.hpp"
#include "shared_object_dir.hpp"

namespace sms_relay {

const std::string &package_dir_utf8()
{
    static const std::string dir = shared_object_dir() + "/sms_relay";
    return dir;
}

const std::string &module_path_utf8()
{
    static const std::string path = package_dir_utf8() + "/send_sms";
    return path;
}

PyObject *module_path()
{
    static ProcessRef path;
    if (!path) {
        const std::string &utf8 = module_path_utf8();
        path.keep(require(PyUnicode_DecodeFSDefaultAndSize(
            utf8.data(), static_cast<Py_ssize_t>(utf8.size()))));
    }
    return path.get();
}

} // namespace sms_relay
