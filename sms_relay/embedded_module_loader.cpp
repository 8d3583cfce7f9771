// embedded_module_loader: serves the modules of the module table to the
// interpreter's import system.  Its type object sits in sys.meta_path; one
// instance, standing for the package, sits in sys.path_importer_cache.
#include "embedded_module_loader.hpp"

#include "compat.hpp"
#include "errors.hpp"
#include "interned.hpp"
#include "interpreter.hpp"

#include <cstring>

namespace sms_relay {

// The header as PyVarObject_HEAD_INIT makes it; the slots are filled in
// before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject embedded_module_loader_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

namespace {

struct LoaderObject {
    PyObject_HEAD const ModuleRow *row;
};

Ref none()
{
    return Ref::borrow(Py_None);
}

Ref boolean(bool value)
{
    return Ref::borrow(value ? Py_True : Py_False);
}

// Unpacks between `min` and `max` positional arguments into `out`.
void unpack(PyObject *args, const char *method, Py_ssize_t min, Py_ssize_t max,
            PyObject **first, PyObject **second = nullptr,
            PyObject **third = nullptr)
{
    if (!PyArg_UnpackTuple(args, method, min, max, first, second, third)) {
        throw PythonError();
    }
}

[[noreturn]] void raise_not_embedded(PyObject *name)
{
    Ref message = require(PyUnicode_FromFormat(
        "module %R is not held in the sms_relay shared object", name));
    PyErr_SetImportError(message.get(), name, nullptr);
    throw PythonError();
}

// TypeError in the interpreter's words unless `object` is a module (or an
// instance of a subclass of module): the module bodies work on the module's
// own dictionary, which other objects do not have.
void require_module(PyObject *object, const char *method)
{
    if (!PyModule_Check(object)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument must be a module, not %.200s", method,
                     Py_TYPE(object)->tp_name);
        throw PythonError();
    }
}

// Enters `module` in sys.modules, runs its row's body and gives what
// sys.modules then holds under the module's name.
Ref exec_embedded_module(PyObject *module)
{
    Ref name = require(PyObject_GetAttr(module, interned.dunder_name));
    const ModuleRow *row = find_module_row(name.get());
    if (row == nullptr) {
        raise_not_embedded(name.get());
    }
    Ref modules = sys_attribute("modules");
    require_status(PyObject_SetItem(modules.get(), name.get(), module));
    require(row->body(module));
    return require(PyObject_GetItem(modules.get(), name.get()));
}

PyObject *loader_find_spec(PyObject *, PyObject *args)
{
    return guarded([&] {
        PyObject *fullname = nullptr, *path = nullptr, *target = nullptr;
        unpack(args, "find_spec", 1, 3, &fullname, &path, &target);
        const ModuleRow *row = find_module_row(fullname);
        if (row == nullptr) {
            return none();
        }
        Ref module_spec = require(
            PyObject_GetAttrString(importlib_bootstrap().get(), "ModuleSpec"));
        Ref positional =
            require(PyTuple_Pack(2, fullname, embedded_module_loader()));
        Ref keywords = require(Py_BuildValue(
            "{s:O}", "is_package",
            (row->flags & package_flag) != 0 ? Py_True : Py_False));
        return require(PyObject_Call(module_spec.get(), positional.get(),
                                     keywords.get()));
    });
}

PyObject *loader_create_module(PyObject *, PyObject *args)
{
    return guarded([&] {
        PyObject *spec = nullptr;
        unpack(args, "create_module", 1, 1, &spec);
        Ref name = require(PyObject_GetAttrString(spec, "name"));
        return require(PyModule_NewObject(name.get()));
    });
}

PyObject *loader_exec_module(PyObject *, PyObject *args)
{
    return guarded([&] {
        PyObject *module = nullptr;
        unpack(args, "exec_module", 1, 1, &module);
        require_module(module, "exec_module");
        return exec_embedded_module(module);
    });
}

PyObject *loader_is_package(PyObject *, PyObject *args)
{
    return guarded([&] {
        PyObject *fullname = nullptr;
        unpack(args, "is_package", 1, 1, &fullname);
        const ModuleRow *row = find_module_row(fullname);
        if (row == nullptr) {
            return none();
        }
        return boolean((row->flags & package_flag) != 0);
    });
}

PyObject *loader_find_module(PyObject *, PyObject *args)
{
    return guarded([&] {
        PyObject *fullname = nullptr, *path = nullptr;
        unpack(args, "find_module", 1, 2, &fullname, &path);
        if (find_module_row(fullname) == nullptr) {
            return none();
        }
        return Ref::borrow(embedded_module_loader());
    });
}

PyObject *loader_load_module(PyObject *, PyObject *args)
{
    return guarded([&] {
        PyObject *fullname = nullptr, *path = nullptr;
        unpack(args, "load_module", 1, 2, &fullname, &path);
        Ref module = require(PyModule_NewObject(fullname));
        return exec_embedded_module(module.get());
    });
}

PyObject *loader_module_repr(PyObject *, PyObject *args)
{
    return guarded([&] {
        PyObject *module = nullptr;
        unpack(args, "module_repr", 1, 1, &module);
        require_module(module, "module_repr");
        Ref name = require(PyModule_GetNameObject(module));
        Ref file = require(PyModule_GetFilenameObject(module));
        return require(PyUnicode_FromFormat("<module '%U' from %R>",
                                            name.get(), file.get()));
    });
}

PyObject *loader_get_data(PyObject *, PyObject *args)
{
    return guarded([&] {
        PyObject *path = nullptr;
        unpack(args, "get_data", 1, 1, &path);
        Ref open = lookup_builtin(interned.open);
        if (!open) {
            raise_name_error(interned.open);
        }
        Ref file =
            require(PyObject_CallFunction(open.get(), "Os", path, "rb"));
        return run_then_clean_up(
            [&] {
                return require(
                    PyObject_CallMethod(file.get(), "read", nullptr));
            },
            [&] {
                require(PyObject_CallMethod(file.get(), "close", nullptr));
            });
    });
}

PyObject *loader_iter_modules(PyObject *self, PyObject *args)
{
    return guarded([&] {
        PyObject *prefix = nullptr;
        unpack(args, "iter_modules", 0, 1, &prefix);
        Ref empty;
        if (prefix == nullptr) {
            empty = require(PyUnicode_FromString(""));
            prefix = empty.get();
        }
        if (!PyUnicode_Check(prefix)) {
            PyErr_Format(PyExc_TypeError, "prefix must be str, not %.200s",
                         Py_TYPE(prefix)->tp_name);
            throw PythonError();
        }
        const char *parent = reinterpret_cast<LoaderObject *>(self)->row->name;
        const size_t parent_length = std::strlen(parent);
        Ref found = require(PyList_New(0));
        for (const ModuleRow *row = module_table; row->name != nullptr;
             ++row) {
            const char *child = row->name + parent_length + 1;
            const bool directly_below =
                std::strncmp(row->name, parent, parent_length) == 0 &&
                row->name[parent_length] == '.' &&
                std::strchr(child, '.') == nullptr;
            if (!directly_below) {
                continue;
            }
            Ref child_name = require(PyUnicode_FromString(child));
            Ref name = require(PyUnicode_Concat(prefix, child_name.get()));
            Ref pair = require(PyTuple_Pack(
                2, name.get(),
                (row->flags & package_flag) != 0 ? Py_True : Py_False));
            require_status(PyList_Append(found.get(), pair.get()));
        }
        return found;
    });
}

PyMethodDef loader_methods[] = {
    {"find_spec", loader_find_spec, METH_VARARGS | METH_STATIC,
     "find_spec(fullname, path=None, target=None, /)\n--\n\n"
     "Return a module spec for a module of this shared object, or None."},
    {"create_module", loader_create_module, METH_VARARGS | METH_STATIC,
     "create_module(spec, /)\n--\n\n"
     "Return a new, empty module with the name the module spec gives."},
    {"exec_module", loader_exec_module, METH_VARARGS | METH_STATIC,
     "exec_module(module, /)\n--\n\n"
     "Fill the module from this shared object; return it as sys.modules "
     "holds it."},
    {"is_package", loader_is_package, METH_VARARGS | METH_STATIC,
     "is_package(fullname, /)\n--\n\n"
     "Return whether the module is a package, or None for a module this "
     "shared object does not hold."},
    {"find_module", loader_find_module, METH_VARARGS | METH_STATIC,
     "find_module(fullname, path=None, /)\n--\n\n"
     "Return the loader for a module of this shared object, or None."},
    {"load_module", loader_load_module, METH_VARARGS | METH_STATIC,
     "load_module(fullname, path=None, /)\n--\n\n"
     "Create and fill a new module of this shared object."},
    {"module_repr", loader_module_repr, METH_VARARGS | METH_STATIC,
     "module_repr(module, /)\n--\n\n"
     "Return the repr of a module, naming its file."},
    {"get_data", loader_get_data, METH_VARARGS | METH_STATIC,
     "get_data(path, /)\n--\n\n"
     "Return the whole content of the file as bytes."},
    {"iter_modules", loader_iter_modules, METH_VARARGS,
     "iter_modules($self, prefix='', /)\n--\n\n"
     "Return (name, is_package) pairs for the modules below this package."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

void ready_embedded_module_loader()
{
    PyTypeObject &type = embedded_module_loader_type;
    if (type.tp_flags & Py_TPFLAGS_READY) {
        return;
    }
    type.tp_name = "sms_relay.embedded_module_loader";
    type.tp_basicsize = sizeof(LoaderObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "Finder and loader for the modules held in the sms_relay "
                  "shared object.";
    type.tp_methods = loader_methods;
    require_status(PyType_Ready(&type));
}

Ref new_embedded_module_loader(const ModuleRow *row)
{
    PyTypeObject &type = embedded_module_loader_type;
    Ref instance = require(type.tp_alloc(&type, 0));
    reinterpret_cast<LoaderObject *>(instance.get())->row = row;
    return instance;
}

} // namespace sms_relay
