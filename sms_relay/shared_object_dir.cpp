// The platform-dependent lookup of the extension's own file: the dynamic
// loader is asked which file holds an address inside the extension, and the
// directory part of that file's path is cut as dirname() cuts it.
#include "shared_object_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <libgen.h>
#endif

#include <cstring>

namespace sms_relay {

namespace {

// Any function defined in this shared object will do as the address to ask
// the dynamic loader about.
void anchor()
{
}

// A buffer from the interpreter's allocator, freed when it goes out of scope.
template <typename Char> class Buffer {
  public:
    explicit Buffer(size_t length) noexcept
        : data_(static_cast<Char *>(PyMem_Malloc(length * sizeof(Char))))
    {
    }
    ~Buffer() { PyMem_Free(data_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Char *get() const noexcept { return data_; }

  private:
    Char *data_;
};

#ifdef _WIN32

// dirname() for a path with either separator, in place, a drive letter
// counting as part of the root: "C:\a\b.pyd" gives "C:\a", "C:\b.pyd"
// gives "C:\" and "b.pyd" gives ".".  Gives the length kept.
size_t cut_to_directory(wchar_t *path, size_t length) noexcept
{
    auto is_separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const size_t drive = length >= 2 && path[1] == L':' ? 2 : 0;
    // The trailing separators and the last component go ...
    while (length > drive + 1 && is_separator(path[length - 1])) {
        --length;
    }
    while (length > drive && !is_separator(path[length - 1])) {
        --length;
    }
    if (length == 0) {
        path[0] = L'.';
        return 1;
    }
    // ... and so do the separators before it, but not the root's own.
    while (length > drive + 1 && is_separator(path[length - 1])) {
        --length;
    }
    return length;
}

PyObject *find_shared_object_dir()
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&anchor), &module)) {
        return PyErr_SetFromWindowsErr(0);
    }
    // The file name is cut short, without an error of its own, when the
    // buffer is too small: grow it until the name fits with room to spare.
    for (DWORD size = MAX_PATH;; size *= 2) {
        Buffer<wchar_t> path(size);
        if (path.get() == nullptr) {
            return PyErr_NoMemory();
        }
        const DWORD length = GetModuleFileNameW(module, path.get(), size);
        if (length == 0) {
            return PyErr_SetFromWindowsErr(0);
        }
        if (length < size - 1) {
            const size_t kept = cut_to_directory(path.get(), length);
            return PyUnicode_FromWideChar(path.get(),
                                          static_cast<Py_ssize_t>(kept));
        }
    }
}

#else

PyObject *find_shared_object_dir()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&anchor), &info) == 0 ||
        info.dli_fname == nullptr) {
        return PyUnicode_FromString(".");
    }
    // dirname() may write into its argument: give it a copy, so that the
    // dynamic loader's own record stays intact.
    const size_t size = std::strlen(info.dli_fname) + 1;
    Buffer<char> copy(size);
    if (copy.get() == nullptr) {
        return PyErr_NoMemory();
    }
    std::memcpy(copy.get(), info.dli_fname, size);
    return PyUnicode_DecodeFSDefault(dirname(copy.get()));
}

#endif

} // namespace

PyObject *shared_object_dir()
{
    static ProcessRef dir;
    return dir ? dir.get() : dir.keep(Ref::steal(find_shared_object_dir()));
}

} // namespace sms_relay
