/*
 * Defines a small heap type whose instances hold a callable, an attribute dictionary and a
 * vectorcall pointer, and forwards each call straight to the callable. python_function builds an
 * instance and fills its dictionary with names, documentation and a signature; for a pybind11
 * function that signature and docstring come from the function's record. As a descriptor the
 * object binds to instances like a Python function. The type is created once from a spec and
 * reused for every object.
 */
#include "binding/python_function.hpp"

#include <structmember.h>

#include "binding/class_builder.hpp"
#include "binding/python_calls.hpp"

namespace orvane::binding {

namespace {

// Instance layout; the two offset members below point the type machinery at dict and vectorcall,
// so these fields serve as __dict__ and as the call entry point.
struct FunctionObject {
  PyObject_HEAD PyObject* callable;
  PyObject* dict;
  vectorcallfunc vectorcall;
};

// Arguments, flags and keyword names pass through unchanged, so the wrapper builds no tuple or
// dict of its own.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  return PyObject_Vectorcall(function->callable, args, nargsf, kwnames);
}

// Looked up on a class, the function itself; on an instance, a bound method.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
  // A null or None instance means access through the class.
  if (!instance || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  // The qualname is a borrowed dict entry; an object without a dictionary or without that key
  // shows as <function>.
  PyObject* qualname =
      function->dict ? PyDict_GetItemString(function->dict, "__qualname__") : nullptr;
  if (!qualname) return PyUnicode_FromString("<function>");
  return PyUnicode_FromFormat("<function %U>", qualname);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  // Instances of a heap type hold a reference to their type, so traversal visits it and
  // deallocation below drops it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(function->callable);
  Py_VISIT(function->dict);
  return 0;
}

int function_clear(PyObject* self) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(function->callable);
  Py_CLEAR(function->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking first keeps the collector from visiting the object while its fields are cleared.
  PyObject_GC_UnTrack(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// PyType_FromSpec reads these two members to set the type's dict and vectorcall offsets.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "orvane.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyTypeObject* function_type() {
  // The type is built once, under the GIL, and the stored reference keeps it alive for every later
  // call.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return reinterpret_cast<PyTypeObject*>(
      storage
          .call_once_and_store_result(
              [] { return py::reinterpret_steal<py::object>(PyType_FromSpec(&function_spec)); })
          .get_stored()
          .ptr());
}

const py::detail::function_record* record_of(py::handle function) {
  // Anything that is not a builtin function yields nullptr; for a builtin the record is read from
  // its self object.
  if (!PyCFunction_Check(function.ptr())) return nullptr;
  return py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
}

// inspect.Signature of a pybind11 function, from its record: the named
// parameters with their defaults, positional-only and keyword-only markers,
// *args and **kwargs.
py::object signature_of(py::handle function, const char* first) {
  py::object parameter = import_attr("inspect", "Parameter");
  py::list parameters;
  const py::detail::function_record* record = record_of(function);
  if (!record) return py::none();
  // With *args its index is nargs_pos and **kwargs is last; an absent one takes count, which the
  // loop never reaches. A record with nargs 5, nargs_pos_only 1, nargs_pos 2, *args and **kwargs
  // gives args_index 2 and kwargs_index 4, so the kinds run POSITIONAL_ONLY,
  // POSITIONAL_OR_KEYWORD, VAR_POSITIONAL, KEYWORD_ONLY, VAR_KEYWORD.
  const size_t count = record->nargs;
  const size_t args_index = record->has_args ? record->nargs_pos : count;
  const size_t kwargs_index = record->has_kwargs ? count - 1 : count;
  for (size_t i = 0; i < count; ++i) {
    // The record may list fewer entries than parameters, or an entry without a name; such a
    // parameter takes `first` at index 0, else argN.
    const py::detail::argument_record* named =
        i < record->args.size() && record->args[i].name ? &record->args[i] : nullptr;
    const char* kind;
    std::string name;
    if (i == args_index) {
      kind = "VAR_POSITIONAL";
      name = named ? named->name : "args";
    } else if (i == kwargs_index) {
      kind = "VAR_KEYWORD";
      name = named ? named->name : "kwargs";
    } else {
      kind = i < record->nargs_pos_only ? "POSITIONAL_ONLY"
             : i < record->nargs_pos    ? "POSITIONAL_OR_KEYWORD"
                                        : "KEYWORD_ONLY";
      if (named) {
        name = named->name;
      } else if (i == 0 && first) {
        name = first;
      } else {
        name = "arg" + std::to_string(i);
      }
    }
    py::object entry;
    // Variadic parameters never get a default, since inspect.Parameter refuses one for them.
    if (named && named->value && i != args_index && i != kwargs_index) {
      entry = parameter(name, parameter.attr(kind),
                        py::arg("default") = py::reinterpret_borrow<py::object>(named->value));
    } else {
      entry = parameter(name, parameter.attr(kind));
    }
    parameters.append(entry);
  }
  return import_attr("inspect", "Signature")(parameters);
}

}  // namespace

py::object python_function(py::object callable, const std::string& module,
                           const std::string& qualname, py::object signature, py::object doc) {
  // Fields are set before tracking so the collector never sees uninitialised pointers, and the
  // result owns the new reference, so an exception below frees the object.
  auto* object = PyObject_GC_New(FunctionObject, function_type());
  if (!object) throw py::error_already_set();
  object->callable = callable.inc_ref().ptr();
  object->dict = nullptr;
  object->vectorcall = function_vectorcall;
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
  PyObject_GC_Track(object);

  py::dict entries;
  // The object keeps its own reference to this dict, so the entries written below land in its
  // __dict__.
  object->dict = entries.inc_ref().ptr();
  const auto dot = qualname.rfind('.');
  // __name__ is the text after the last dot: "LoadedModel.benchmark" gives "benchmark", and a name
  // without a dot stays whole.
  entries["__name__"] = py::str(dot == std::string::npos ? qualname : qualname.substr(dot + 1));
  entries["__qualname__"] = py::str(qualname);
  entries["__module__"] = py::str(module);
  entries["__doc__"] = doc;
  entries["__signature__"] = signature;
  return result;
}

py::object python_function(py::object function, const std::string& module,
                           const std::string& qualname, const char* first) {
  const py::detail::function_record* record = record_of(function);
  // The docstring comes from the record when it has one, else None.
  py::object doc =
      record && record->doc ? py::object(py::str(record->doc)) : py::object(py::none());
  return python_function(function, module, qualname, signature_of(function, first), doc);
}

void name_var_keywords(py::handle function, const char* name) {
  // A signature cannot be changed in place, so the function gets a copy whose VAR_KEYWORD
  // parameter is renamed and whose other parameters are kept as they are.
  py::object signature = function.attr("__signature__");
  py::object kind = import_attr("inspect", "Parameter").attr("VAR_KEYWORD");
  py::list parameters;
  for (py::handle parameter : signature.attr("parameters").attr("values")()) {
    parameters.append(py::object(parameter.attr("kind")).equal(kind)
                          ? parameter.attr("replace")(py::arg("name") = name)
                          : py::reinterpret_borrow<py::object>(parameter));
  }
  function.attr("__signature__") = signature.attr("replace")(py::arg("parameters") = parameters);
}

bool is_python_function(py::handle object) {
  // Exact type identity; the type has no base-type flag, so it has no subclasses to miss.
  return Py_TYPE(object.ptr()) == function_type();
}

}  // namespace orvane::binding
