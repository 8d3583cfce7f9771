// The entry point of the shared object: builds the package sms_relay and
// installs the finder that serves its submodule from this same file.
#include "compat.hpp"
#include "embedded_module_loader.hpp"
#include "errors.hpp"
#include "interned.hpp"
#include "interpreter.hpp"
#include "module_path.hpp"
#include "module_table.hpp"

#include <string>

namespace sms_relay {

namespace {

PyModuleDef package_definition = {
    PyModuleDef_HEAD_INIT,
    "sms_relay", // replaced by the name being imported, see below
    nullptr,     // no documentation string
    -1,          // single-phase initialisation, no per-module state
    nullptr,     // no functions of its own
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Puts the finder at index 2 of sys.meta_path: behind the importers of
// built-in and frozen modules, ahead of the path-based finder.
void register_finder_once()
{
    static bool registered = false;
    if (registered) {
        return;
    }
    ready_embedded_module_loader();
    Ref meta_path = sys_attribute("meta_path");
    require(PyObject_CallMethod(meta_path.get(), "insert", "nO", Py_ssize_t{2},
                                embedded_module_loader()));
    registered = true;
}

Ref fill_package(PyObject *module)
{
    register_finder_once();
    Ref name = require(PyObject_GetAttr(module, interned.dunder_name));
    require_status(
        PyObject_SetAttr(module, interned.dunder_package, name.get()));
    require_status(PyObject_SetAttr(module, interned.dunder_loader,
                                    embedded_module_loader()));
    require_status(PyObject_SetAttr(module, interned.dunder_doc, Py_None));

    const std::string &dir = package_dir_utf8();
    Ref package_dir = require(PyUnicode_DecodeFSDefaultAndSize(
        dir.data(), static_cast<Py_ssize_t>(dir.size())));
    Ref path = require(Py_BuildValue("[Os]", package_dir.get(), "/notexist"));
    require_status(PyObject_SetAttr(module, interned.dunder_path, path.get()));

    Ref importer = new_embedded_module_loader(&module_table[0]);
    Ref importer_cache = sys_attribute("path_importer_cache");
    require_status(PyObject_SetItem(importer_cache.get(), package_dir.get(),
                                    importer.get()));

    require_status(PyObject_SetAttr(module, interned.dunder_cached, Py_None));
    return Ref::borrow(module);
}

Ref create_package()
{
    init_interned();
    // The definition keeps a pointer to its name for the life of the process,
    // longer than the interpreter keeps the text it imports under.
    static std::string name;
    const char *context = package_context();
    name = context != nullptr ? context : "sms_relay";
    package_definition.m_name = name.c_str();

    Ref module = require(PyModule_Create2(&package_definition, 1013));
    Ref module_name = require(PyModule_GetNameObject(module.get()));
    Ref modules = sys_attribute("modules");
    require_status(
        PyObject_SetItem(modules.get(), module_name.get(), module.get()));
    return require(module_table[0].body(module.get()));
}

} // namespace

PyObject *package_body(PyObject *module)
{
    return guarded([&] { return fill_package(module); });
}

} // namespace sms_relay

SMS_RELAY_MODINIT_FUNC PyInit_sms_relay(void)
{
    return sms_relay::guarded(sms_relay::create_package);
}
