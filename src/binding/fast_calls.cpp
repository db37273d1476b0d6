/*
 * Holds the out-of-line helpers: interning a name, and OwnMember::remember, which takes
 * cls.__dict__[name] and holds a strong reference to it.
 */
#include "binding/fast_calls.hpp"

namespace orvane::binding {

PyObject* interned(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (!name) throw py::error_already_set();
  return name;
}

void OwnMember::remember(py::handle cls) {
  if (!key_) key_ = interned(name_);
  py::object member = steal(PyObject_GetItem(attribute(cls, interned("__dict__")).ptr(), key_));
  Py_XDECREF(own_);
  own_ = member.release().ptr();
}

}  // namespace orvane::binding
