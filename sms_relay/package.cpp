// The entry point of the shared object: builds the package sms_relay and
// installs the finder that serves its submodule from this same file.
#include "compat.hpp"
#include "embedded_module_loader.hpp"
#include "errors.hpp"
#include "interned.hpp"
#include "interpreter.hpp"
#include "module_path.hpp"
#include "module_table.hpp"

#include <cstring>

namespace sms_relay {

namespace {

// The per-module state size is 0 rather than -1.  With -1 an interpreter
// other than the first gets a copy of the first one's namespace without this
// init function running, so its sys.meta_path never gets the finder and
// sms_relay.send_sms cannot be imported there.  With 0 the init function runs
// in every interpreter that imports the package.
PyModuleDef package_definition = {
    PyModuleDef_HEAD_INIT,
    "sms_relay", // replaced by the name being imported, see below
    nullptr,     // no documentation string
    0,           // single-phase initialisation, no per-module state (above)
    nullptr,     // no functions of its own
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Whether the finder already stands in `meta_path`.  Each interpreter has a
// sys.meta_path of its own, so this, not a flag of the process, says whether
// the interpreter at hand has the finder.
Answer finder_registered(PyObject *meta_path)
{
    Ref entries = Ref::steal(
        PySequence_Fast(meta_path, "sys.meta_path must be a sequence"));
    if (!entries) {
        return {};
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(entries.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PySequence_Fast_GET_ITEM(entries.get(), i) ==
            embedded_module_loader()) {
            return Answer::yes;
        }
    }
    return Answer::no;
}

// Puts the finder at index 2 of sys.meta_path: behind the importers of
// built-in and frozen modules, ahead of the path-based finder.  Once per
// interpreter: a package imported again leaves the one entry as it is.
bool register_finder_once()
{
    if (!ready_embedded_module_loader()) {
        return false;
    }
    Ref meta_path = sys_attribute("meta_path");
    if (!meta_path) {
        return false;
    }
    const Answer registered = finder_registered(meta_path.get());
    if (registered != Answer::no) {
        return registered == Answer::yes;
    }
    Ref inserted = Ref::steal(PyObject_CallMethod(meta_path.get(), "insert",
                                                  "nO", Py_ssize_t{2},
                                                  embedded_module_loader()));
    return static_cast<bool>(inserted);
}

// The importer-cache entry: an instance standing for the package, under D.
bool cache_importer(PyObject *package_dir)
{
    Ref importer = new_embedded_module_loader(&module_table[0]);
    if (!importer) {
        return false;
    }
    Ref importer_cache = sys_attribute("path_importer_cache");
    return importer_cache &&
           succeeded(PyObject_SetItem(importer_cache.get(), package_dir,
                                      importer.get()));
}

// __path__: D, then "/notexist".
bool bind_path(PyObject *module, PyObject *package_dir)
{
    return bind(module, interned.dunder_path,
                Ref::steal(Py_BuildValue("[Os]", package_dir, "/notexist")));
}

bool fill_package(PyObject *module)
{
    if (!register_finder_once()) {
        return false;
    }
    Ref name = Ref::steal(PyObject_GetAttr(module, interned.dunder_name));
    if (!name) {
        return false;
    }
    if (!bind(module, interned.dunder_package, name.get()) ||
        !bind(module, interned.dunder_loader, embedded_module_loader()) ||
        !bind(module, interned.dunder_doc, Py_None)) {
        return false;
    }
    PyObject *dir = package_dir();
    return dir != nullptr && bind_path(module, dir) && cache_importer(dir) &&
           bind(module, interned.dunder_cached, Py_None);
}

// The name of the module definition: the dotted name being imported, in a
// copy that the definition keeps until the next import replaces it, longer
// than the interpreter keeps the text it imports under.  NULL, with
// MemoryError set, when out of memory.
const char *definition_name()
{
    static char *copy = nullptr;
    const char *context = package_context();
    if (context == nullptr) {
        return "sms_relay";
    }
    const size_t size = std::strlen(context) + 1;
    char *name = static_cast<char *>(PyMem_RawMalloc(size));
    if (name == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(name, context, size);
    PyMem_RawFree(copy);
    copy = name;
    return copy;
}

Ref create_package()
{
    if (!init_interned()) {
        return {};
    }
    const char *name = definition_name();
    if (name == nullptr) {
        return {};
    }
    package_definition.m_name = name;

    Ref module = Ref::steal(PyModule_Create2(&package_definition, 1013));
    if (!module) {
        return {};
    }
    Ref module_name = Ref::steal(PyModule_GetNameObject(module.get()));
    if (!module_name) {
        return {};
    }
    Ref modules = sys_attribute("modules");
    if (!modules || !succeeded(PyObject_SetItem(
                        modules.get(), module_name.get(), module.get()))) {
        return {};
    }
    return Ref::steal(module_table[0].body(module.get()));
}

} // namespace

PyObject *package_body(PyObject *module)
{
    if (!fill_package(module)) {
        return nullptr;
    }
    return Ref::borrow(module).release();
}

} // namespace sms_relay

SMS_RELAY_MODINIT_FUNC PyInit_sms_relay(void)
{
    return sms_relay::create_package().release();
}
