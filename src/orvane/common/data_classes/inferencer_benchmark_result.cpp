// ModelBenchmarks: the record every benchmark run returns, with its fixed
// text form (written by the native core).
#include <Python.h>

#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"
#include "core/common/data_classes/benchmark_text.hpp"

namespace orvane::common::data_classes {

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::import_attr;
using orvane::binding::PythonModule;
using orvane::binding::raise_builtin;
using orvane::binding::typing_of;
namespace core = orvane::core;

namespace {

// Copies the text into UTF-32 code points through a CPython buffer that is freed right after; a
// null copy means a Python error is set, and it is rethrown.
std::u32string code_points(py::handle text) {
  Py_UCS4* copy = PyUnicode_AsUCS4Copy(text.ptr());
  if (!copy) throw py::error_already_set();
  std::u32string out(reinterpret_cast<const char32_t*>(copy),
                     static_cast<size_t>(PyUnicode_GetLength(text.ptr())));
  PyMem_Free(copy);
  return out;
}

// What the JSON encoder of the platform would accept; anything else fails the
// same way it would.
core::JsonValue json_value(py::handle value) {
  if (value.is_none()) return core::JsonNull{};
  // Bool is checked before int because Python's bool is a subclass of int, and True would
  // otherwise become the integer 1.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
  if (PyLong_Check(value.ptr())) {
    // Integers are kept as the decimal digits of int's repr, so values beyond 64 bits lose
    // nothing; for example, 2**70 stays exact.
    py::object digits = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(value.ptr()));
    if (!digits) throw py::error_already_set();
    return core::JsonInteger{digits.cast<std::string>()};
  }
  if (PyUnicode_Check(value.ptr())) return code_points(value);
  // For example, a list value raises TypeError with the message "Object of type list is not JSON
  // serializable".
  raise_builtin(PyExc_TypeError,
                "Object of type " +
                    py::str(py::type::of(value).attr("__name__")).cast<std::string>() +
                    " is not JSON serializable");
}

std::string benchmark_text(py::object self) {
  std::vector<core::JsonMember> fields;
  // dict() is pydantic's field mapping in declaration order, so fields reach the text form in the
  // order of the table below.
  py::dict values = self.attr("dict")();
  for (auto item : values) {
    fields.emplace_back(item.first.cast<std::string>(), json_value(item.second));
  }
  return core::benchmark_text(fields);
}

}  // namespace

ORVANE_MODULE("orvane.common.data_classes.inferencer_benchmark_result", m) {
  // Bound once at first import: the default of every record's orvane_version.
  m.attr("orvane_version") = PythonModule("orvane.version").import("version");
  py::object schema = import_attr("orvane.common.abstractions.schema", "Schema");

  // Each field type is Optional of the named builtin, for example Optional[float].
  auto optional = [](const char* type) {
    return typing_of("Optional", py::make_tuple(builtin(type)));
  };
  struct Field {
    const char* name;
    const char* kind;
  };
  // The order of this table is the field order of dict() and therefore the order of the text form.
  const Field fields[] = {
      {"batch_size", "int"},
      {"batch_inf_time", "float"},
      {"batch_inf_time_variance", "float"},
      {"system_startpoint_memory_used", "float"},
      {"model_memory_used", "float"},
      {"post_inference_memory_used", "float"},
      {"total_memory_size", "float"},
      {"throughput", "float"},
      {"sample_inf_time", "float"},
      {"include_io", "bool"},
      {"framework_type", "str"},
      {"framework_version", "str"},
      {"inference_hardware", "str"},
      {"orvane_version", "str"},
      {"date", "str"},
      {"ctime", "int"},
      {"h_to_d_mean", "float"},
      {"d_to_h_mean", "float"},
      {"h_to_d_variance", "float"},
      {"d_to_h_variance", "float"},
  };

  orvane::binding::ClassBuilder builder("orvane.common.data_classes.inferencer_benchmark_result",
                                        "ModelBenchmarks");
  builder.base(schema).doc("The model's benchmarks");
  for (const Field& field : fields) {
    // Only orvane_version gets a default other than None: the version string bound at import.
    py::object default_value = std::string(field.name) == "orvane_version"
                                   ? py::object(m.attr("orvane_version"))
                                   : py::object(py::none());
    builder.field(field.name, optional(field.kind), default_value);
  }
  builder.method("__str__", &benchmark_text);
  // repr gives the same text as str.
  builder.method("__repr__", [](py::object self) { return py::str(self); });
  m.attr("ModelBenchmarks") = builder.build();
}

}  // namespace orvane::common::data_classes
