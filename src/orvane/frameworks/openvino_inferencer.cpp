// orvane.frameworks.openvino_inferencer: the OpenVINO back-end. A checkpoint
// (XML with its weights, a zip of them, or the pickled checkpoint) is resolved
// to an XML description on disk, read with its weights and compiled for the
// CPU through OpenVINO's runtime API (Core / CompiledModel). Importing the
// module imports OpenVINO, or fails with PluginDependencyError.
#include <string>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "core/frameworks/engines/engine_utils/openvino_checkpoint.hpp"

namespace py = pybind11;
using orvane::binding::ClassBuilder;
using orvane::binding::import_attr;

namespace {

// global() reimports this name at every lookup, so functions read the module's attributes as they
// are at call time.
constexpr const char* kModule = "orvane.frameworks.openvino_inferencer";
constexpr const char* kCheckpointModule =
    "orvane.frameworks.engines.engine_utils.openvino_checkpoint";
// Folders that the checkpoint unpacking creates in the temporary location.
constexpr const char* kUnpackingPrefixes[] = {"checkpoints_", "unpickle_"};

// Once the module is loaded, import returns it from sys.modules, and the attribute is read afresh
// on each call. A name the module has not bound raises AttributeError.
py::object global(const char* name) {
  return py::module_::import(kModule).attr(name);
}

// Raises `exception` with the Python error being handled as its cause.
[[noreturn]] void raise_with_cause(py::object exception, py::error_already_set& caught) {
  orvane::binding::raise_instance(std::move(exception), caught.value(), caught.value());
}

std::string text_of(py::handle value) {
  return py::str(value).cast<std::string>();
}

// `from <module> import <names>`, binding each name in `m`.
void from_import(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  // Each name is fetched with import_from and bound under the same name in m. A missing name makes
  // the module import fail.
  for (const char* name : names) m.attr(name) = orvane::binding::import_from(module, name);
}

// Some builds of OpenVINO's native libraries resolve interpreter symbols only
// when the interpreter's shared library is already loaded. Where there is no
// such library (a statically linked interpreter) nothing is needed.
void preload_interpreter_library(py::module_& m) {
  // Every Python error in this block is swallowed, so a missing library or a ctypes failure never
  // stops the module import. For example, on 3.10 the name formatted is "libpython3.10m.so".
  // _python_lib_name is bound only when formatting succeeds.
  try {
    py::object version = import_attr("sys", "version_info");
    py::str name =
        py::str("libpython{}.{}m.so").format(version.attr("major"), version.attr("minor"));
    m.attr("_python_lib_name") = name;
    // The CDLL handle is discarded. Loading the library into the process is the whole effect.
    import_attr("ctypes", "CDLL")(name);
  } catch (py::error_already_set&) {
  }
}

// All three names are checked before any is bound. A partial OpenVINO install therefore binds none
// of them, and the first missing name is reported as an ImportError.
void import_openvino(py::module_& m) {
  try {
    py::module_ openvino = py::module_::import("openvino");
    for (const char* name : {"Core", "CompiledModel", "get_version"}) {
      if (!py::hasattr(openvino, name)) {
        // It is raised as an ImportError so the handler below converts it exactly like a failed
        // import of the package.
        throw py::import_error(std::string("cannot import name '") + name + "' from 'openvino'");
      }
    }
    m.attr("Core") = openvino.attr("Core");
    m.attr("CompiledModel") = openvino.attr("CompiledModel");
    m.attr("get_openvino_version") = openvino.attr("get_version");
  } catch (py::error_already_set& error) {
    // Errors from importing openvino that are not import errors propagate unchanged.
    if (!error.matches(PyExc_ImportError)) throw;
    // PluginDependencyError is built with the ImportError instance as its argument and set as the
    // current Python error. error_already_set then carries it out of the module init.
    py::object plugin_error = m.attr("PluginDependencyError")(error.value());
    PyErr_SetObject(m.attr("PluginDependencyError").ptr(), plugin_error.ptr());
    throw py::error_already_set();
  }
}

// The folder that the checkpoint unpacking created for `xml_path`: the
// ancestor that sits directly in the temporary location and carries one of
// the unpacking prefixes. None when there is no such folder, so nothing but
// the back-end's own unpacking folder is ever removed.
py::object unpacking_folder_of(const py::object& xml_path) {
  // Both the temp root and the starting folder are made absolute, so the equality test in the loop
  // compares absolute paths.
  py::module_ os_path = py::module_::import("os.path");
  py::object temp_root =
      os_path.attr("normpath")(os_path.attr("abspath")(import_attr("tempfile", "gettempdir")()));
  py::object folder = os_path.attr("dirname")(os_path.attr("abspath")(xml_path));
  while (true) {
    py::object parent = os_path.attr("dirname")(folder);
    // Only the ancestor directly under the temp root is tested. For example,
    // /tmp/checkpoints_ab/sub/model.xml under temp root /tmp climbs from sub to checkpoints_ab,
    // whose parent equals the root, and the prefix matches, so /tmp/checkpoints_ab is returned.
    if (parent.equal(temp_root)) {
      std::string name = text_of(os_path.attr("basename")(folder));
      for (const char* prefix : kUnpackingPrefixes) {
        if (name.rfind(prefix, 0) == 0) return folder;
      }
      return py::none();
    }
    // dirname of the filesystem root is the root itself. Reaching it means the XML is not under
    // the temp location at all, and None is returned.
    if (parent.equal(folder)) return py::none();
    folder = parent;
  }
}

// ignore_errors passes through to shutil.rmtree. On the failure path it is true, so cleanup cannot
// replace the load error. After a successful load it is false, so a failed removal raises.
void remove_unpacking_folder(const py::object& xml_path, bool ignore_errors) {
  py::object folder = unpacking_folder_of(xml_path);
  if (folder.is_none()) return;
  import_attr("shutil", "rmtree")(folder, py::arg("ignore_errors") = ignore_errors);
}

void load_model(py::object self) {
  try {
    py::object pointer =
        global("OpenVinoCheckpointPointer")
            .attr("get_openvino_checkpoint_pointer_from_path")(self.attr("_checkpoint_file"));
    // For an XML checkpoint, deserialize_file_if_needed returns the pointer with unpacked false,
    // and no folder is ever removed.
    py::tuple resolved = self.attr("deserialize_file_if_needed")(pointer);
    pointer = resolved[0];
    const bool unpacked = resolved[1].cast<bool>();
    py::object xml_path = pointer["checkpoint_path"];
    // The unpacked XML may be decrypted: its folder goes whether or not the
    // network could be loaded from it.
    try {
      self.attr("model") = self.attr("load_engine")(xml_path);
    } catch (py::error_already_set&) {
      // The unpacking folder is removed with errors ignored. The bare throw then rethrows the
      // original load error to the outer handler.
      if (unpacked) {
        py::error_scope pending;
        remove_unpacking_folder(xml_path, true);
      }
      throw;
    }
    // A removal failure here raises an OSError. The outer handler matches it as an Exception and
    // turns it into FailedToLoadCheckpointError.
    if (unpacked) remove_unpacking_folder(xml_path, false);
    py::list shapes;
    // expected_input_shapes is rebuilt as a new list of tuples, whatever sequence types
    // load_engine stored.
    for (py::handle shape : self.attr("expected_input_shapes")) {
      shapes.append(py::tuple(py::reinterpret_borrow<py::object>(shape)));
    }
    self.attr("expected_input_shapes") = shapes;
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_RuntimeError)) {
      raise_with_cause(global("ModelFrameworkRuntimeError")("Framework runtime error: " +
                                                            text_of(error.value())),
                       error);
    }
    if (error.matches(PyExc_ValueError)) {
      raise_with_cause(
          global("ModelValueError")("Invalid value while loading the OpenVino model: " +
                                    text_of(error.value())),
          error);
    }
    if (error.matches(PyExc_Exception)) {
      raise_with_cause(global("FailedToLoadCheckpointError")(), error);
    }
    throw;
  }
}

// Static, and it mutates the pointer in place. A non-XML type with no unpacker raises KeyError
// from the dict lookup, which load_model reports as FailedToLoadCheckpointError.
py::tuple deserialize_file_if_needed(py::object pointer) {
  py::object kinds = import_attr(kCheckpointModule, "OpenVinoCheckpointTypes");
  py::dict unpackers;
  unpackers[kinds.attr("ZIP")] = global("unzip_openvino_checkpoint_file");
  unpackers[kinds.attr("PICKLE")] = global("unpickle_openvino_checkpoint_files");
  // The accessor is cast to an object so that not_equal compares the stored type value itself.
  if (pointer["type"].cast<py::object>().not_equal(kinds.attr("XML"))) {
    py::object unpack = unpackers[pointer["type"]];
    pointer["checkpoint_path"] = unpack(pointer["checkpoint_path"]);
    // After this line the pointer marks an XML file. Only the returned true flag tells the caller
    // that an unpacked copy exists and must be removed.
    pointer["type"] = kinds.attr("XML");
    return py::make_tuple(pointer, true);
  }
  return py::make_tuple(pointer, false);
}

// Full shape of a model port; a dimension the model leaves open is -1.
py::tuple port_shape(py::handle port) {
  // Each static dimension keeps its length, and each open one becomes -1. For example, a partial
  // shape [?,3,224,224] gives (-1,3,224,224).
  py::list dims;
  for (py::handle dim : port.attr("get_partial_shape")()) {
    dims.append(dim.attr("is_static").cast<bool>() ? dim.attr("get_length")() : py::int_(-1));
  }
  return py::tuple(dims);
}

py::object load_engine(py::object self, py::object xml_path) {
  py::object core = global("Core")();
  std::string weights = orvane::core::weights_path_for(xml_path.cast<std::string>());
  py::object network =
      core.attr("read_model")(py::arg("model") = xml_path, py::arg("weights") = weights);
  // The CPU plugin may otherwise run float32 models in bfloat16 on CPUs that
  // support it, which changes results beyond float tolerance.
  py::dict config;
  config["INFERENCE_PRECISION_HINT"] = "f32";
  py::object compiled = core.attr("compile_model")(network, "CPU", config);
  py::list names, shapes;
  // Names and shapes are collected in the compiled model's input order. predict pairs positional
  // arrays with them by that same index.
  for (py::handle port : compiled.attr("inputs")) {
    names.append(port.attr("get_any_name")());
    shapes.append(port_shape(port));
  }
  // These are set on self as a side effect, while load_model stores the returned compiled model as
  // self.model.
  self.attr("input_names") = names;
  self.attr("expected_input_shapes") = shapes;
  return compiled;
}

// The three results of loading are checked in this order, each with its own message: the model,
// then the input names, then the input shapes.
void assert_loaded_successfully(py::object self) {
  self.attr("_assert_checkpoint_component")(self.attr("model"),
                                            "Failed to load the OpenVino model.");
  self.attr("_assert_checkpoint_component")(
      self.attr("input_names"),
      "The model inputs names could not be inferred from the OpenVino checkpoint.");
  self.attr("_assert_checkpoint_component")(
      self.attr("expected_input_shapes"),
      "Failed to infer the Openvino input shapes from the checkpoint.");
}

py::object dimensions_from_graph(py::object self) {
  // Before a model is loaded, model is None, and no dimensions are reported.
  if (!py::bool_(self.attr("model"))) return py::none();
  try {
    return self.attr("expected_input_shapes");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    self.attr("_logger").attr("warning")("unable to get dimensions from graph): " +
                                         text_of(error.value()));
    return py::none();
  }
}

// Drops the first (batch) dimension of each shape. For example, [(1,3,224,224),(1,10)] gives
// [(3,224,224),(10,)]. If the first entry is not iterable, shapes is taken as one flat shape, so
// (1,3,224,224) gives [(3,224,224)].
py::object model_input_dimensions(py::object self) {
  py::object shapes = self.attr("_get_dimensions_from_graph")();
  if (shapes.is_none()) return py::none();
  auto without_batch = [](py::handle shape) {
    return py::tuple(shape[py::slice(1, std::nullopt, std::nullopt)]);
  };
  py::list dims;
  if (py::hasattr(py::object(shapes[py::int_(0)]), "__iter__")) {
    for (py::handle shape : shapes) dims.append(without_batch(shape));
  } else {
    dims.append(without_batch(shapes));
  }
  return dims;
}

// _is_batch_size_static's result is returned only when truthy. A falsy result, such as 0, also
// yields None.
py::object model_batch_size(py::object self) {
  py::object batch = self.attr("_is_batch_size_static")(self.attr("_get_dimensions_from_graph")());
  return py::bool_(batch) ? batch : py::none();
}

py::list model_input_dtype(py::object self) {
  py::list dtypes;
  // Each input's element type is converted to a numpy dtype, and the dtype's scalar type is listed
  // in input order.
  for (py::handle port : self.attr("model").attr("inputs")) {
    dtypes.append(port.attr("get_element_type")().attr("to_dtype")().attr("type"));
  }
  return dtypes;
}

// One synchronous inference; the result maps each output's name to a copy of
// its array, in the model's output order.
py::dict infer(py::object self, py::dict feed) {
  // With share_outputs false, the output arrays are copies rather than views into the request's
  // buffers, so they stay valid after later inferences.
  py::object results = self.attr("model")(feed, py::arg("share_outputs") = false);
  py::dict by_name;
  // Output ports are re-keyed by get_any_name. An output whose name repeats an earlier one
  // replaces that earlier entry.
  for (auto item : results.attr("to_dict")().cast<py::dict>()) {
    by_name[item.first.attr("get_any_name")()] = item.second;
  }
  return by_name;
}

// A model dimension left open (-1) accepts any size.
bool shape_matches(const py::tuple& expected, const py::tuple& received) {
  // Rank must match exactly. For example, expected (-1,3,224,224) accepts received (8,3,224,224),
  // but rejects (8,3,224) on size alone.
  if (expected.size() != received.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    py::object want = expected[i];
    if (want.equal(py::int_(-1))) continue;
    if (!want.equal(received[i])) return false;
  }
  return true;
}

py::object predict(py::object self, py::object x, py::kwargs kwargs) {
  if (!x.is_none() && py::len(kwargs) > 0) {
    orvane::binding::raise_builtin(
        PyExc_ValueError,
        "Please specify explicitly: either use 'x' argument OR pass keyword arguments for "
        "multiple inputs.");
  }
  // The keyword path feeds inputs by name with no shape check and returns the name-keyed dict.
  if (x.is_none()) return infer(self, py::dict(kwargs));
  // A lone ndarray becomes a one-element tuple. Any other iterable is read as one array per input,
  // in order. More arrays than inputs makes the expected_shapes lookup raise IndexError.
  if (py::isinstance(x, import_attr("numpy", "ndarray"))) x = py::make_tuple(x);
  py::object expected_shapes = self.attr("expected_input_shapes");
  py::object names = self.attr("input_names");
  py::dict feed;
  Py_ssize_t index = 0;
  for (py::handle array : x) {
    py::tuple expected = expected_shapes[py::int_(index)];
    py::tuple received = py::tuple(array.attr("shape"));
    if (!shape_matches(expected, received)) {
      orvane::binding::raise_builtin(PyExc_AssertionError,
                                     "OpenVino's model expects input shape at index " +
                                         std::to_string(index) + ": " + text_of(expected) +
                                         ", received: " + text_of(received) + ".");
    }
    feed[names[py::int_(index)]] = array;
    ++index;
  }
  // The positional path returns the output arrays as a list, in the model's output order.
  return py::list(infer(self, feed).attr("values")());
}

py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions,
                     py::object duration_sec, py::object repetitions, py::object warmup_calls,
                     py::object include_io, py::object /*dtype: the model's own dtype is used*/,
                     py::kwargs kwargs) {
  // The batch size is taken from the model only when the caller gave none and input shapes are
  // known. The dtype argument is accepted and never used.
  if (batch_size.is_none() && py::bool_(self.attr("expected_input_shapes"))) {
    batch_size = self.attr("fetch_model_batch_size")();
  }
  if (input_dimensions.is_none()) input_dimensions = self.attr("input_dims");
  py::dict arguments;
  arguments["batch_size"] = batch_size;
  arguments["input_dimensions"] = input_dimensions;
  arguments["repetitions"] = repetitions;
  arguments["duration_sec"] = duration_sec;
  arguments["warmup_calls"] = warmup_calls;
  arguments["include_io"] = include_io;
  // Extra keyword arguments pass unchanged to BaseInferencer.benchmark, alongside the named ones.
  for (auto item : kwargs) arguments[item.first] = item.second;
  return global("BaseInferencer").attr("benchmark")(self, **arguments);
}

py::object build_class(py::module_& m) {
  py::object base = m.attr("BaseInferencer");
  py::object cpu = m.attr("InferenceHardware").attr("CPU");
  auto none = py::none();

  ClassBuilder builder(kModule, "OpenVinoInferencer");
  builder.base(base);
  builder.method(
      "__init__",
      [base, cpu](py::object self, py::object checkpoint_file, py::object inference_hardware,
                  py::object input_dims, py::object static_batch_size,
                  py::object logging_verbosity) {
        // These attributes are set to None before the hardware check, so they exist on self even
        // when construction stops there.
        self.attr("input_names") = py::none();
        self.attr("model") = py::none();
        self.attr("expected_input_shapes") = py::none();
        // OpenVINO runs on the CPU only; claiming another device would time
        // and measure the model on hardware it never runs on.
        if (inference_hardware.is_none()) inference_hardware = cpu;
        // Any hardware other than CPU raises InvalidInferenceHardware, with the value as its
        // argument, before base __init__ ever runs.
        if (!inference_hardware.equal(cpu)) {
          PyErr_SetObject(global("InvalidInferenceHardware").ptr(), inference_hardware.ptr());
          throw py::error_already_set();
        }
        base.attr("__init__")(self, py::arg("checkpoint_file") = checkpoint_file,
                              py::arg("inference_hardware") = inference_hardware,
                              py::arg("input_dims") = input_dims,
                              py::arg("static_batch_size") = static_batch_size,
                              py::arg("logging_verbosity") = logging_verbosity);
        // The message reports whatever expected_input_shapes holds once base __init__ has
        // returned.
        self.attr("_logger").attr("debug")(
            "Loaded the model " + text_of(checkpoint_file) +
            " successfully. Input shape: " + text_of(self.attr("expected_input_shapes")));
      },
      py::arg("checkpoint_file"), py::arg("inference_hardware") = cpu, py::arg("input_dims") = none,
      py::arg("static_batch_size") = none, py::arg("logging_verbosity") = none);
  builder.method("_load_model", &load_model);
  builder.method("_assert_loaded_successfully", &assert_loaded_successfully);
  // Registered as static, so load_model's call self.deserialize_file_if_needed(pointer) passes
  // only the pointer.
  builder.static_method("deserialize_file_if_needed", &deserialize_file_if_needed,
                        py::arg("checkpoint_file"));
  builder.method("_get_dimensions_from_graph", &dimensions_from_graph);
  builder.method("fetch_model_input_dimensions", &model_input_dimensions);
  builder.method("fetch_model_batch_size", &model_batch_size);
  builder.method("fetch_model_input_dtype", &model_input_dtype);
  builder.method("load_engine", &load_engine, py::arg("xml_path"));
  // The warmup default is read from BENCHMARK_WARMUP_CALLS once, when the class is built, not on
  // each call.
  builder.method("benchmark", &benchmark, py::arg("batch_size") = none,
                 py::arg("input_dimensions") = none, py::arg("duration_sec") = none,
                 py::arg("repetitions") = none,
                 py::arg("warmup_calls") = m.attr("BENCHMARK_WARMUP_CALLS"),
                 py::arg("include_io") = true, py::arg("dtype") = none);
  builder.method("predict", &predict, py::arg("x") = none);
  // Only the model attribute is handed to _delete_instance_resource. input_names and
  // expected_input_shapes stay as they are.
  builder.method("_dispose_all_resources",
                 [](py::object self) { self.attr("_delete_instance_resource")("model"); });
  builder.property("framework_type",
                   [](py::object) { return global("FrameworkType").attr("OPENVINO"); });
  // The version is fetched through the module global at each access, so it reflects the
  // get_version that import_openvino bound.
  builder.property("framework_version",
                   [](py::object) { return global("get_openvino_version")(); });
  return builder.build();
}

}  // namespace

ORVANE_MODULE("orvane.frameworks.openvino_inferencer", m) {
  for (const char* name : {"os", "shutil"}) m.attr(name) = py::module_::import(name);
  from_import(m, "typing", {"List", "Tuple", "Optional"});
  m.attr("np") = py::module_::import("numpy");
  for (const char* name : {"ctypes", "sys"}) m.attr(name) = py::module_::import(name);
  // The interpreter library is preloaded before import_openvino, so it is already loaded when
  // OpenVINO's native libraries resolve symbols.
  preload_interpreter_library(m);

  from_import(m, "orvane", {"InferenceHardware"});
  from_import(m, "orvane.common.data_classes.inferencer_benchmark_result", {"ModelBenchmarks"});
  from_import(m, "orvane.common.exceptions",
              {"ModelFrameworkRuntimeError", "ModelValueError", "FailedToLoadCheckpointError",
               "PluginDependencyError", "InvalidInferenceHardware"});
  from_import(m, "orvane.frameworks.base_inferencer", {"BaseInferencer", "BENCHMARK_WARMUP_CALLS"});
  from_import(m, kCheckpointModule,
              {"OpenVinoCheckpointPointer", "OpenVinoCheckpointTypes",
               "unzip_openvino_checkpoint_file", "unpickle_openvino_checkpoint_files"});
  from_import(m, "orvane.common.enums.framework_type", {"FrameworkType"});
  // PluginDependencyError is bound before this call, because its handler reads that class from m.
  import_openvino(m);
  // The class is built last, after BaseInferencer, InferenceHardware and BENCHMARK_WARMUP_CALLS,
  // which build_class reads from m.
  m.attr("OpenVinoInferencer") = build_class(m);
}
