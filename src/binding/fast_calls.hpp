// The CPython C-API plumbing of the per-call fast paths (fast_function.hpp's
// builtins and what they call), in one place: interned names, new references
// held as objects, attribute reads and dictionary access that raise as
// Python would, vector calls of callables and of methods by interned name,
// and the check that lets a fast path run a class's own member directly
// while nothing has replaced it. All of it is inline, so a fast path pays
// nothing for going through here. Code outside src/binding uses these
// instead of the C-API calls they wrap (scripts/check.sh keeps it so).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace orvane::binding {

namespace py = pybind11;

// An interned string created once and kept for the life of the process:
// attribute lookups and keyword matches with it skip hashing and usually
// compare by identity. Call under the GIL, typically as a function-local
// static.
PyObject* interned(const char* text);

// The one table of interned names of type `Table` (a struct whose members
// are initialised with interned(...)), created under the GIL on first use and
// kept for the life of the process. A fast path declares its table and
//   constexpr auto names = &binding::interned_names<Names>;
template <typename Table>
const Table& interned_names() {
  static const Table* kept = new Table();
  return *kept;
}

// True when the keyword name `key` is the interned `name`.
inline bool same_name(PyObject* key, PyObject* name) {
  return key == name || PyUnicode_Compare(key, name) == 0;
}

// A new reference as an object; a null result raises the pending error.
inline py::object steal(PyObject* object) {
  if (!object) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// object.name, with an interned `name`.
inline py::object attribute(py::handle object, PyObject* name) {
  return steal(PyObject_GetAttr(object.ptr(), name));
}

// dict[key] as a borrowed reference, or null when the key is absent; an
// error while comparing keys raises.
inline PyObject* dict_get(py::handle dict, py::handle key) {
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found;
}

// The interpreter's truth test (`if value:`); an error of the object's own
// test propagates rather than reading as false.
inline bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// dict[key] = value.
inline void set_item(py::handle dict, py::handle key, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Vector calls. `args` holds the `count` positional arguments, then the
// values of the keywords named by the tuple `kwnames` (null for none).

// callable(*args, **keywords).
inline py::object vectorcall(py::handle callable, PyObject* const* args, size_t count,
                             PyObject* kwnames = nullptr) {
  return steal(PyObject_Vectorcall(callable.ptr(), args, count, kwnames));
}

// The same, where args[-1] is a free slot the callee may use for the time
// of the call (a bound method then passes its `self` without copying the
// arguments).
inline py::object vectorcall_with_free_slot(py::handle callable, PyObject* const* args,
                                            size_t count, PyObject* kwnames = nullptr) {
  return steal(
      PyObject_Vectorcall(callable.ptr(), args, count | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// args[0].<name>(*args[1:count], **keywords), with an interned `name`: no
// bound method is made. args[0] may be overwritten for the time of the
// call, so `args` is the caller's own writable array.
inline py::object vectorcall_method(PyObject* name, PyObject* const* args, size_t count,
                                    PyObject* kwnames = nullptr) {
  return steal(
      PyObject_VectorcallMethod(name, args, count | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// object.<name>(arguments...), positional arguments only.
template <typename... Arguments>
py::object call_method(py::handle object, PyObject* name, const Arguments&... arguments) {
  PyObject* args[] = {object.ptr(), py::handle(arguments).ptr()...};
  return vectorcall_method(name, args, sizeof...(Arguments) + 1);
}

// A member a class defines itself, kept when the class is built, so that a
// fast path can run the C++ behind it directly (no bound method, no Python
// dispatch) for as long as nothing has replaced it. On an instance it counts
// as replaced when
//   - the instance's type finds another object under the name (a subclass
//     defines its own, or the class attribute was reassigned);
//   - the instance's own dictionary holds the name (assigned on the
//     instance); or
//   - the type customises attribute lookup and the lookup gives anything but
//     the member bound to that instance.
// Declare one per member at namespace scope; remember() and replacement()
// run under the GIL.
class OwnMember {
 public:
  explicit constexpr OwnMember(const char* name) : name_(name) {}
  OwnMember(const OwnMember&) = delete;
  OwnMember& operator=(const OwnMember&) = delete;

  // Keeps cls.__dict__[name] as the class's own member (a class built again
  // replaces the one kept before).
  void remember(py::handle cls);

  // self.<name> when it has been replaced on `self`, else a null object: the
  // caller then runs the class's own member directly.
  py::object replacement(PyObject* self) const {
    if (Py_TYPE(self)->tp_getattro == PyObject_GenericGetAttr &&
        _PyType_Lookup(Py_TYPE(self), key_) == own_) {
      PyObject** dict = _PyObject_GetDictPtr(self);
      if (!dict || !*dict || !dict_get(*dict, key_)) return py::object();
    }
    py::object member = attribute(self, key_);
    if (PyMethod_Check(member.ptr()) && PyMethod_GET_FUNCTION(member.ptr()) == own_ &&
        PyMethod_GET_SELF(member.ptr()) == self)
      return py::object();
    return member;
  }

 private:
  const char* name_;
  PyObject* key_ = nullptr;  // the interned name
  PyObject* own_ = nullptr;  // a strong reference to the class's own member
};

}  // namespace orvane::binding
