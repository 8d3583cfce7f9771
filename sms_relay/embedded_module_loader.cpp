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

// The row is pointed to, not copied or owned, so it must outlive the instance. Only iter_modules()
// reads it; the other methods are static and find their row by name.
struct LoaderObject {
    PyObject_HEAD const ModuleRow *row;
};

// A method must hand its caller a reference of its own, so the borrowed singleton is first turned
// into an owned one and then released to the caller.
PyObject *none()
{
    return Ref::borrow(Py_None).release();
}

PyObject *boolean(bool value)
{
    return Ref::borrow(value ? Py_True : Py_False).release();
}

bool is_package(const ModuleRow *row)
{
    return (row->flags & package_flag) != 0;
}

// Unpacks between `min` and `max` positional arguments into `first`,
// `second` and `third`; the ones not given stay as they were.
bool unpack(PyObject *args, const char *method, Py_ssize_t min, Py_ssize_t max,
            PyObject **first, PyObject **second = nullptr,
            PyObject **third = nullptr)
{
    return PyArg_UnpackTuple(args, method, min, max, first, second, third) !=
           0;
}

// The name goes into the text by its repr and is also set as the `name` attribute of the
// ImportError. When the text itself cannot be made, the exception from that failure stays set, so
// an empty result means a pending exception either way.
Ref raise_not_embedded(PyObject *name)
{
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "module %R is not held in the sms_relay shared object", name));
    if (message) {
        PyErr_SetImportError(message.get(), name, nullptr);
    }
    return {};
}

// Enters `module` in sys.modules, runs its row's body and gives what
// sys.modules then holds under the module's name.
Ref exec_embedded_module(PyObject *module)
{
    // The name is read from the module and not passed in, so a module whose __name__ was changed
    // is filled from the row of its new name, or refused when there is none.
    Ref name = Ref::steal(PyObject_GetAttr(module, interned.dunder_name));
    if (!name) {
        return {};
    }
    const ModuleRow *row = nullptr;
    if (!find_module_row(name.get(), row)) {
        return {};
    }
    if (row == nullptr) {
        return raise_not_embedded(name.get());
    }
    // The module is entered before its body runs, so that an import of the same name from within
    // the body finds this module, partly filled, and does not start a second one. The row was
    // looked up first, so an unknown name leaves sys.modules untouched.
    Ref modules = sys_attribute("modules");
    if (!modules ||
        !succeeded(PyObject_SetItem(modules.get(), name.get(), module))) {
        return {};
    }
    Ref filled = Ref::steal(row->body(module));
    if (!filled) {
        return {};
    }
    // Looked up again because the body may have put another object under the name. The importer
    // must get that object, not the module passed in.
    return Ref::steal(PyObject_GetItem(modules.get(), name.get()));
}

// TypeError in the interpreter's words unless `object` is a module (or an
// instance of a subclass of module): the module bodies work on the module's
// own dictionary, which other objects do not have.
bool require_module(PyObject *object, const char *method)
{
    if (!PyModule_Check(object)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument must be a module, not %.200s", method,
                     Py_TYPE(object)->tp_name);
        return false;
    }
    return true;
}

// Calls ModuleSpec(fullname, loader, is_package=...). The loader given is the type object itself,
// not an instance, which works because the methods that the import system calls on it are static.
Ref new_module_spec(PyObject *fullname, const ModuleRow *row)
{
    Ref bootstrap = importlib_bootstrap();
    if (!bootstrap) {
        return {};
    }
    Ref module_spec =
        Ref::steal(PyObject_GetAttrString(bootstrap.get(), "ModuleSpec"));
    if (!module_spec) {
        return {};
    }
    Ref keywords = Ref::steal(Py_BuildValue("(s)", "is_package"));
    if (!keywords) {
        return {};
    }
    // The first slot is scratch room that with_offset() lets the callee overwrite. Two positional
    // arguments follow it, and then the value for the one keyword name, which the count of 2
    // leaves out.
    PyObject *args[] = {nullptr, fullname, embedded_module_loader(),
                        is_package(row) ? Py_True : Py_False};
    return Ref::steal(vectorcall(module_spec.get(), args + 1, with_offset(2),
                                 keywords.get()));
}

// `path` and `target` are accepted because the finder protocol passes them, but the full name
// alone decides. None, unlike an exception, lets the import system go on to the next finder in
// sys.meta_path.
PyObject *loader_find_spec(PyObject *, PyObject *args)
{
    PyObject *fullname = nullptr, *path = nullptr, *target = nullptr;
    const ModuleRow *row = nullptr;
    if (!unpack(args, "find_spec", 1, 3, &fullname, &path, &target) ||
        !find_module_row(fullname, row)) {
        return nullptr;
    }
    if (row == nullptr) {
        return none();
    }
    return new_module_spec(fullname, row).release();
}

// Gives a module that has its name and nothing of its content. The body runs later, in
// exec_module, once the import system has set the attributes that come from the spec.
PyObject *loader_create_module(PyObject *, PyObject *args)
{
    PyObject *spec = nullptr;
    if (!unpack(args, "create_module", 1, 1, &spec)) {
        return nullptr;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    return PyModule_NewObject(name.get());
}

// The type check comes first because the row's body works on the module's own dictionary. The
// import system ignores the result, but a direct caller gets what sys.modules holds.
PyObject *loader_exec_module(PyObject *, PyObject *args)
{
    PyObject *module = nullptr;
    if (!unpack(args, "exec_module", 1, 1, &module) ||
        !require_module(module, "exec_module")) {
        return nullptr;
    }
    return exec_embedded_module(module).release();
}

// There are three outcomes: True or False for a module in the table, None for an unknown name, and
// an exception when the lookup itself fails.
PyObject *loader_is_package(PyObject *, PyObject *args)
{
    PyObject *fullname = nullptr;
    const ModuleRow *row = nullptr;
    if (!unpack(args, "is_package", 1, 1, &fullname) ||
        !find_module_row(fullname, row)) {
        return nullptr;
    }
    if (row == nullptr) {
        return none();
    }
    return boolean(is_package(row));
}

// The older form of find_spec: it gives the loader itself in place of a spec, and the caller then
// calls load_module on it.
PyObject *loader_find_module(PyObject *, PyObject *args)
{
    PyObject *fullname = nullptr, *path = nullptr;
    const ModuleRow *row = nullptr;
    if (!unpack(args, "find_module", 1, 2, &fullname, &path) ||
        !find_module_row(fullname, row)) {
        return nullptr;
    }
    if (row == nullptr) {
        return none();
    }
    return Ref::borrow(embedded_module_loader()).release();
}

// Makes a new module on each call, even when sys.modules already has one under that name, and the
// new one takes its place there. Whether the name is in the table is found out by
// exec_embedded_module, which raises ImportError if it is not.
PyObject *loader_load_module(PyObject *, PyObject *args)
{
    PyObject *fullname = nullptr, *path = nullptr;
    if (!unpack(args, "load_module", 1, 2, &fullname, &path)) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(fullname));
    if (!module) {
        return nullptr;
    }
    return exec_embedded_module(module.get()).release();
}

PyObject *loader_module_repr(PyObject *, PyObject *args)
{
    PyObject *module = nullptr;
    if (!unpack(args, "module_repr", 1, 1, &module) ||
        !require_module(module, "module_repr")) {
        return nullptr;
    }
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) {
        return nullptr;
    }
    // A module without a usable __file__ makes this call fail, and the repr then raises instead of
    // leaving the file out.
    Ref file = Ref::steal(PyModule_GetFilenameObject(module));
    if (!file) {
        return nullptr;
    }
    return PyUnicode_FromFormat("<module '%U' from %R>", name.get(),
                                file.get());
}

// `open` is looked up among the builtins at each call and the file is used through its Python
// methods, so whatever `open` gives only needs read() and close().
Ref read_whole_file(PyObject *path)
{
    Ref open = lookup_builtin(interned.open);
    if (!open) {
        return {};
    }
    Ref file = Ref::steal(PyObject_CallFunction(open.get(), "Os", path, "rb"));
    if (!file) {
        return {};
    }
    // The file is closed whether or not the read succeeds. When close() fails after a good read,
    // the bytes are dropped and the failure of close() is raised.
    return run_then_clean_up(
        [&] {
            return Ref::steal(
                PyObject_CallMethod(file.get(), "read", nullptr));
        },
        [&] {
            Ref closed =
                Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
            return static_cast<bool>(closed);
        });
}

PyObject *loader_get_data(PyObject *, PyObject *args)
{
    PyObject *path = nullptr;
    if (!unpack(args, "get_data", 1, 1, &path)) {
        return nullptr;
    }
    return read_whole_file(path).release();
}

// (prefix + name, is_package) for each row directly below `parent`.
Ref modules_below(const char *parent, PyObject *prefix)
{
    const size_t parent_length = std::strlen(parent);
    Ref found = Ref::steal(PyList_New(0));
    for (const ModuleRow *row = module_table; found && row->name != nullptr;
         ++row) {
        const char *child = row->name + parent_length + 1;
        // With the parent "sms_relay" (9 characters), "sms_relay.send_sms" passes and its child is
        // "send_sms". "sms_relay" itself fails at index 9, which holds the terminator, and
        // "sms_relay.a.b" fails because "a.b" has a dot. The order matters: the prefix test shows
        // that index 9 is inside the name, and the dot test shows that `child` is, before strchr
        // reads it.
        const bool directly_below =
            std::strncmp(row->name, parent, parent_length) == 0 &&
            row->name[parent_length] == '.' &&
            std::strchr(child, '.') == nullptr;
        if (!directly_below) {
            continue;
        }
        Ref name = Ref::steal(PyUnicode_FromFormat("%U%s", prefix, child));
        if (!name) {
            return {};
        }
        Ref pair = Ref::steal(
            PyTuple_Pack(2, name.get(), is_package(row) ? Py_True : Py_False));
        if (!pair || !succeeded(PyList_Append(found.get(), pair.get()))) {
            return {};
        }
    }
    return found;
}

PyObject *loader_iter_modules(PyObject *self, PyObject *args)
{
    PyObject *prefix = nullptr;
    if (!unpack(args, "iter_modules", 0, 1, &prefix)) {
        return nullptr;
    }
    // Declared outside the branch because `prefix` only borrows from it and is used until the end
    // of the function.
    Ref empty;
    if (prefix == nullptr) {
        empty = Ref::steal(PyUnicode_FromString(""));
        if (!empty) {
            return nullptr;
        }
        prefix = empty.get();
    }
    // The %U in modules_below takes a str object without checking it, so anything else, None
    // included, must be turned away here.
    if (!PyUnicode_Check(prefix)) {
        PyErr_Format(PyExc_TypeError, "prefix must be str, not %.200s",
                     Py_TYPE(prefix)->tp_name);
        return nullptr;
    }
    const char *parent = reinterpret_cast<LoaderObject *>(self)->row->name;
    return modules_below(parent, prefix).release();
}

// The static methods work on the type object in sys.meta_path, with no instance. iter_modules is
// not static, as it needs the row of an instance to know which package to list. The text before
// "--" in each docstring is what the interpreter shows as the method's signature.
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

bool ready_embedded_module_loader()
{
    PyTypeObject &type = embedded_module_loader_type;
    // PyType_Ready sets this flag in tp_flags. Without the early return, a second call would
    // overwrite the flags of a type in use. After a failure the flag is not set, so a later call
    // tries again.
    if (type.tp_flags & Py_TPFLAGS_READY) {
        return true;
    }
    type.tp_name = "sms_relay.embedded_module_loader";
    type.tp_basicsize = sizeof(LoaderObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "Finder and loader for the modules held in the sms_relay "
                  "shared object.";
    type.tp_methods = loader_methods;
    return succeeded(PyType_Ready(&type));
}

// The type must be ready first, since tp_alloc is inherited from object by PyType_Ready and is
// null before that.
Ref new_embedded_module_loader(const ModuleRow *row)
{
    PyTypeObject &type = embedded_module_loader_type;
    Ref instance = Ref::steal(type.tp_alloc(&type, 0));
    if (!instance) {
        return {};
    }
    reinterpret_cast<LoaderObject *>(instance.get())->row = row;
    return instance;
}

} // namespace sms_relay
