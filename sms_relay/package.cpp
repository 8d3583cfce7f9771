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
bool finder_registered(PyObject *meta_path)
{
    Ref entries = require(
        PySequence_Fast(meta_path, "sys.meta_path must be a sequence"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(entries.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PySequence_Fast_GET_ITEM(entries.get(), i) ==
            embedded_module_loader()) {
            return true;
        }
    }
    return false;
}

// Puts the finder at index 2 of sys.meta_path: behind the importers of
// built-in and frozen modules, ahead of the path-based finder.  Once per
// interpreter: a package imported again leaves the one entry as it is.
void register_finder_once()
{
    ready_embedded_module_loader();
    Ref meta_path = sys_attribute("meta_path");
    if (finder_registered(meta_path.get())) {
        return;
    }
    require(PyObject_CallMethod(meta_path.get(), "insert", "nO", Py_ssize_t{2},
                                embedded_module_loader()));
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
