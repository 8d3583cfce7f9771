// The platform-dependent lookup of the extension's own file (POSIX: dladdr).
#include "shared_object_dir.hpp"

#include <dlfcn.h>
#include <libgen.h>

#include <vector>

namespace sms_relay {

namespace {

// Any function defined in this shared object will do as the address to ask
// the dynamic loader about.
void anchor()
{
}

std::string find_shared_object_dir()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&anchor), &info) == 0 ||
        info.dli_fname == nullptr) {
        return ".";
    }
    // dirname() may write into its argument: give it a copy, so that the
    // dynamic loader's own record stays intact.
    std::string path(info.dli_fname);
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return std::string(dirname(copy.data()));
}

} // namespace

const std::string &shared_object_dir()
{
    static const std::string dir = find_shared_object_dir();
    return dir;
}

} // namespace sms_relay
