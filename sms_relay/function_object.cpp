// The function type of the send_sms module (see function_object.hpp).
#include "function_object.hpp"

#include "c_stack.hpp"
#include "compat.hpp"
#include "errors.hpp"
#include "interned.hpp"

#include <cstddef>
#include <structmember.h>

namespace sms_relay {

namespace {

// The object pointers down to `dict` are owned references, and function_traverse and
// function_clear must both cover each of them. `definition` is not owned and must outlive the
// function. `weakrefs` is the head of the interpreter's list of weak references, not a reference,
// so the collector is not shown it.
struct FunctionObject {
    // The interpreter reads this pointer straight from the object, at the offset given in
    // tp_vectorcall_offset, so it must be set before the function can be called.
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionDefinition *definition;
    PyObject *parameters; // tuple of str
    PyObject *name;       // str
    PyObject *qualname;   // str
    PyObject *doc;
    PyObject *module;
    PyObject *annotations; // dict, or NULL once deleted
    PyObject *globals;     // dict
    PyObject *dict;
    PyObject *weakrefs;
};

// The header as PyVarObject_HEAD_INIT makes it; the slots are filled in
// before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

FunctionObject *as_function(PyObject *self)
{
    return reinterpret_cast<FunctionObject *>(self);
}

// --- calling -------------------------------------------------------------

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'" as the interpreter lists names.
Ref quoted_list(PyObject *const *names, Py_ssize_t count)
{
    // The separator is written before each name. Two names give "'a' and 'b'", and three give
    // "'a', 'b', and 'c'", where the last one gets ", and " because the count is above 2. If a
    // step fails, the result is empty with the exception set.
    Ref text = Ref::steal(PyUnicode_FromString(""));
    for (Py_ssize_t i = 0; text && i < count; ++i) {
        const char *separator =
            i == 0
                ? ""
                : (i == count - 1 ? (count > 2 ? ", and " : " and ") : ", ");
        Ref piece =
            Ref::steal(PyUnicode_FromFormat("%s'%U'", separator, names[i]));
        if (!piece) {
            return {};
        }
        text = Ref::steal(PyUnicode_Concat(text.get(), piece.get()));
    }
    return text;
}

// The index of the parameter named `keyword`: parameter_count when none
// is, -1 with the exception set when comparing the names failed.
Py_ssize_t parameter_index(PyObject *const *parameters,
                           Py_ssize_t parameter_count, PyObject *keyword)
{
    for (Py_ssize_t index = 0; index < parameter_count; ++index) {
        // Parameter names are interned, and so as a rule are the keywords written in a call, so
        // comparing pointers settles most lookups. The comparison by value below is still needed
        // for a str built at run time, as in f(**options).
        if (parameters[index] == keyword) {
            return index;
        }
        const int equal =
            PyObject_RichCompareBool(parameters[index], keyword, Py_EQ);
        // The comparison gives 1 for equal, 0 for different and -1 for an error. Both nonzero
        // cases end the search, and the error must not be taken for an index.
        if (equal != 0) {
            return equal > 0 ? index : -1;
        }
    }
    return parameter_count;
}

// Binds the call's arguments to the parameters, in the order and with the
// messages of the interpreter for functions written in Python.
bool bind_arguments(FunctionObject *function, PyObject *const *args,
                    size_t nargsf, PyObject *kwnames, PyObject **bound)
{
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t parameter_count = function->definition->parameter_count;
    PyObject *const *parameters = &PyTuple_GET_ITEM(function->parameters, 0);
    // Stops at the last parameter, so surplus arguments are not written past the room in `bound`.
    // They are reported only after the keywords have been looked at.
    for (Py_ssize_t i = 0; i < positional && i < parameter_count; ++i) {
        bound[i] = args[i];
    }

    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t index =
            parameter_index(parameters, parameter_count, keyword);
        if (index < 0) {
            return false;
        }
        if (index == parameter_count) {
            PyErr_Format(PyExc_TypeError,
                         "%U() got an unexpected keyword argument '%S'",
                         function->name, keyword);
            return false;
        }
        // A slot may have been filled by position or by an earlier keyword. With parameters a and
        // b, the call f(1, 2, 3, b=4) stops here with "multiple values" for b, not at the count of
        // positional arguments below, because the keywords are checked first.
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError,
                         "%U() got multiple values for argument '%S'",
                         function->name, keyword);
            return false;
        }
        // The vectorcall protocol puts the keyword values right after the positional ones: in f(1,
        // b=2) there is one positional argument, so the value of b is args[1].
        bound[index] = args[positional + k];
    }

    if (positional > parameter_count) {
        PyErr_Format(PyExc_TypeError,
                     "%U() takes %zd positional argument%s but %zd %s given",
                     function->name, parameter_count,
                     parameter_count == 1 ? "" : "s", positional,
                     positional == 1 ? "was" : "were");
        return false;
    }

    // Holds borrowed names, in parameter order. A definition must not have more than
    // max_parameters parameters, or this array and the caller's `bound` would be overrun.
    PyObject *missing[max_parameters];
    Py_ssize_t missing_count = 0;
    for (Py_ssize_t i = 0; i < parameter_count; ++i) {
        if (bound[i] == nullptr) {
            missing[missing_count++] = parameters[i];
        }
    }
    if (missing_count > 0) {
        Ref names = quoted_list(missing, missing_count);
        if (!names) {
            return false;
        }
        PyErr_Format(PyExc_TypeError,
                     "%U() missing %zd required positional argument%s: %U",
                     function->name, missing_count,
                     missing_count == 1 ? "" : "s", names.get());
        return false;
    }
    return true;
}

// Runs a call in a fixed order: bind the arguments, check the C stack, count the recursion, run
// the body. A call refused before the body runs gets no traceback entry for this function, just as
// a Python function whose arguments do not fit has no frame to show.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args,
                              size_t nargsf, PyObject *kwnames)
{
    FunctionObject *function = as_function(self);
    const FunctionDefinition &definition = *function->definition;
    PyObject *const *arguments = args;
    // Zeroed because a null slot is how bind_arguments tells that a parameter has no value yet.
    // The values are borrowed from `args`, which the caller keeps alive for the length of the
    // call.
    PyObject *bound[max_parameters] = {};
    // The usual call passes every parameter by position: nothing to bind.
    if (kwnames != nullptr ||
        PyVectorcall_NARGS(nargsf) != definition.parameter_count) {
        if (!bind_arguments(function, args, nargsf, kwnames, bound)) {
            return nullptr;
        }
        arguments = bound;
    }
    // The body calls back into Python (serial_ports, the modem class), so a
    // recursion through these functions nests C frames: counted like the
    // interpreter's own calls, it ends in RecursionError at the recursion
    // limit, or earlier where the C stack is about to run out.
    if (!c_stack_has_room()) {
        return nullptr;
    }
    // When this fails, the RecursionError is set and the count is already put back, so
    // Py_LeaveRecursiveCall must not be called on that path. After a success it must be called
    // exactly once, whether or not the body fails.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    Ref result = definition.body(function->globals, arguments);
    Py_LeaveRecursiveCall();
    if (!result) {
        // Adds this function's entry to the traceback of the exception that the body left pending,
        // so it has to come after the failure and before the return to the caller.
        definition.site->add_entry(function->globals);
    }
    return result.release();
}

// --- attributes ----------------------------------------------------------

int set_str(PyObject **slot, PyObject *value, const char *attribute)
{
    // A null value means that the attribute is being deleted, which is refused like a value that
    // is not a str. The name and the qualified name are therefore still there for the error
    // messages and the repr.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     attribute);
        return -1;
    }
    // The new value is taken before the old one is let go, which matters when both are the same
    // object. Py_SETREF stores the new pointer before it drops the old reference, so code run by
    // that drop does not see a dead object in the slot.
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

PyObject *get_name(PyObject *self, void *)
{
    return Ref::borrow(as_function(self)->name).release();
}

int set_name(PyObject *self, PyObject *value, void *)
{
    return set_str(&as_function(self)->name, value, "__name__");
}

PyObject *get_qualname(PyObject *self, void *)
{
    return Ref::borrow(as_function(self)->qualname).release();
}

int set_qualname(PyObject *self, PyObject *value, void *)
{
    return set_str(&as_function(self)->qualname, value, "__qualname__");
}

// Serves __defaults__ and __kwdefaults__: bind_arguments knows no default values, so each
// parameter is required.
PyObject *get_none(PyObject *, void *)
{
    Py_RETURN_NONE;
}

PyObject *get_annotations(PyObject *self, void *)
{
    FunctionObject *function = as_function(self);
    // After a deletion the slot is null, and the next read makes an empty dict and keeps it, so
    // that changes made to the dict by one reader are seen by the next. If the dict cannot be
    // made, null goes back with the exception set.
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
    }
    Py_XINCREF(function->annotations);
    return function->annotations;
}

int set_annotations(PyObject *self, PyObject *value, void *)
{
    // Null, which stands for a deletion, is let through and empties the slot. None is not a dict
    // and is refused.
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError,
                        "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->annotations, value);
    return 0;
}

// The annotation of `key`, or `empty` when there is none.
Ref annotation_of(PyObject *annotations, PyObject *key, PyObject *empty)
{
    // The dict gives a borrowed reference, and null either for a missing key or for an error; only
    // PyErr_Occurred tells the two apart. The result becomes an owned reference before other code
    // can change the dict.
    PyObject *value = PyDict_GetItemWithError(annotations, key);
    if (value == nullptr && PyErr_Occurred()) {
        return {};
    }
    return Ref::borrow(value != nullptr ? value : empty);
}

// inspect.Parameter(name, POSITIONAL_OR_KEYWORD, annotation=...).
Ref new_parameter(PyObject *parameter_type, PyObject *name,
                  PyObject *annotation)
{
    Ref kind = Ref::steal(
        PyObject_GetAttrString(parameter_type, "POSITIONAL_OR_KEYWORD"));
    if (!kind) {
        return {};
    }
    Ref keywords = Ref::steal(PyTuple_Pack(1, interned.annotation));
    if (!keywords) {
        return {};
    }
    // One slot of scratch room, then the name and the kind by position, then the annotation as the
    // value of the one keyword.
    PyObject *args[] = {nullptr, name, kind.get(), annotation};
    return Ref::steal(
        vectorcall(parameter_type, args + 1, with_offset(2), keywords.get()));
}

// An inspect.Signature built from the parameters and the annotations as
// they stand now, for inspect.signature() and help().
Ref signature_of(FunctionObject *function)
{
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) {
        return {};
    }
    Ref parameter_type =
        Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter_type) {
        return {};
    }
    Ref signature_type =
        Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_type) {
        return {};
    }
    // The inspect module uses the same marker for Signature.empty and Parameter.empty, so one
    // lookup serves both the parameters and the return value.
    Ref empty =
        Ref::steal(PyObject_GetAttrString(signature_type.get(), "empty"));
    if (!empty) {
        return {};
    }
    // Held as an owned reference, because the calls into inspect run Python code that could set
    // __annotations__ to another dict in the meantime.
    Ref annotations = Ref::steal(
        get_annotations(reinterpret_cast<PyObject *>(function), nullptr));
    if (!annotations) {
        return {};
    }

    const Py_ssize_t count = PyTuple_GET_SIZE(function->parameters);
    Ref parameters = Ref::steal(PyList_New(count));
    if (!parameters) {
        return {};
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *name = PyTuple_GET_ITEM(function->parameters, i);
        Ref annotation = annotation_of(annotations.get(), name, empty.get());
        if (!annotation) {
            return {};
        }
        Ref parameter =
            new_parameter(parameter_type.get(), name, annotation.get());
        if (!parameter) {
            return {};
        }
        // Hands the reference over to the list. If a later round fails, the slots not yet filled
        // are null, which the list accepts when it is freed.
        PyList_SET_ITEM(parameters.get(), i, parameter.release());
    }
    Ref returned =
        annotation_of(annotations.get(), interned.return_, empty.get());
    if (!returned) {
        return {};
    }
    Ref keywords = Ref::steal(PyTuple_Pack(1, interned.return_annotation));
    if (!keywords) {
        return {};
    }
    PyObject *args[] = {nullptr, parameters.get(), returned.get()};
    return Ref::steal(vectorcall(signature_type.get(), args + 1,
                                 with_offset(1), keywords.get()));
}

PyObject *get_signature(PyObject *self, void *)
{
    return signature_of(as_function(self)).release();
}

// An entry without a setter is read-only from Python. __signature__ is built anew at each read, so
// it follows later changes to __annotations__, and inspect is imported only when someone asks for
// it.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A null T_OBJECT member reads as None, so __doc__ and __module__ may be deleted as well as set.
// __globals__ is read-only because each call passes that dict to the body and to the traceback
// entry.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Functions pickle by reference, as Python's own do.
PyObject *function_reduce(PyObject *self, PyObject *)
{
    // A str given by __reduce__ names a global: pickle looks it up in the module named by
    // __module__ and stores only the reference. It is the qualified name as it stands now, so a
    // function renamed to something its module does not hold cannot be pickled.
    return Ref::borrow(as_function(self)->qualname).release();
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --- object protocol -----------------------------------------------------

PyObject *function_repr(PyObject *self)
{
    return PyUnicode_FromFormat("<function %U at %p>",
                                as_function(self)->qualname, self);
}

// Binds to an instance as a method, like a function written in Python.
PyObject *function_get(PyObject *self, PyObject *instance, PyObject *)
{
    // Without an instance, as when the function is read from a class, the function itself is
    // given, with a new reference for the caller.
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

// Shows the collector each owned reference. A function and its globals usually form a cycle, since
// the module's dictionary holds the function and the function holds the dictionary; a field left
// out here would keep such a cycle from being freed.
int function_traverse(PyObject *self, visitproc visit, void *arg)
{
    FunctionObject *function = as_function(self);
    Py_VISIT(function->parameters);
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->doc);
    Py_VISIT(function->module);
    Py_VISIT(function->annotations);
    Py_VISIT(function->globals);
    Py_VISIT(function->dict);
    return 0;
}

// Called by the collector to break cycles and by function_dealloc to drop what is left. Py_CLEAR
// nulls each slot before it drops the reference and skips null slots, so a second run does
// nothing.
int function_clear(PyObject *self)
{
    FunctionObject *function = as_function(self);
    Py_CLEAR(function->parameters);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->module);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->dict);
    return 0;
}

void function_dealloc(PyObject *self)
{
    // Untracked first, so that a collection started by the releases below does not visit a
    // function that is half taken apart. Weak references are cleared next, while the fields are
    // still whole, because their callbacks may run Python code.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    PyObject_GC_Del(self);
}

bool ready_function_type()
{
    PyTypeObject &type = function_type;
    // As PyType_Ready sets this flag, new_function can call this each time and only the first
    // success does the work.
    if (type.tp_flags & Py_TPFLAGS_READY) {
        return true;
    }
    type.tp_name = "sms_relay.function";
    type.tp_basicsize = sizeof(FunctionObject);
    // The vectorcall flag goes with tp_vectorcall_offset, and tp_call leads ordinary calls to the
    // same entry. The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x)
    // without making a bound method, which is right only as long as function_get binds as Python
    // functions do.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                    SMS_RELAY_TPFLAGS_HAVE_VECTORCALL |
                    Py_TPFLAGS_METHOD_DESCRIPTOR;
    type.tp_doc = "A function of the sms_relay.send_sms module.";
    type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type.tp_call = PyVectorcall_Call;
    type.tp_repr = function_repr;
    type.tp_descr_get = function_get;
    type.tp_dictoffset = offsetof(FunctionObject, dict);
    type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    type.tp_getset = function_getset;
    type.tp_members = function_members;
    type.tp_methods = function_methods;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_dealloc = function_dealloc;
    return succeeded(PyType_Ready(&type));
}

} // namespace

Ref new_function(const FunctionDefinition &definition, PyObject *globals,
                 PyObject *module_name, Ref annotations)
{
    // The annotations come as the result of a step that may have failed. An empty one is passed on
    // as this function's own failure, with the exception already set, so callers need not check it
    // first.
    if (!annotations || !ready_function_type()) {
        return {};
    }
    Ref parameters = Ref::steal(PyTuple_New(definition.parameter_count));
    if (!parameters) {
        return {};
    }
    // The tuple takes over each reference. The names are interned so that parameter_index can
    // usually match a keyword by its pointer.
    for (Py_ssize_t i = 0; i < definition.parameter_count; ++i) {
        PyObject *name = PyUnicode_InternFromString(definition.parameters[i]);
        if (name == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(parameters.get(), i, name);
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(definition.name));
    if (!name) {
        return {};
    }
    Ref doc = Ref::steal(PyUnicode_FromString(definition.doc));
    if (!doc) {
        return {};
    }

    // PyObject_GC_New leaves the fields after the header uninitialised, so everything that can
    // fail is done before it. From here to the end no step may return early, or the deallocator
    // would read fields that were never set.
    Ref object = Ref::steal(reinterpret_cast<PyObject *>(
        PyObject_GC_New(FunctionObject, &function_type)));
    if (!object) {
        return {};
    }
    FunctionObject *function = as_function(object.get());
    function->vectorcall = function_vectorcall;
    function->definition = &definition;
    function->parameters = parameters.release();
    // Both names start as the same str, and this line must take its reference before the next one
    // releases `name`.
    function->qualname = Ref::borrow(name.get()).release();
    function->name = name.release();
    function->doc = doc.release();
    function->module = Ref::borrow(module_name).release();
    function->annotations = annotations.release();
    function->globals = Ref::borrow(globals).release();
    function->dict = nullptr;
    function->weakrefs = nullptr;
    // Tracking comes last: from here on a collection may call function_traverse, which reads all
    // the owned fields.
    PyObject_GC_Track(object.get());
    return object;
}

} // namespace sms_relay
