// Synthetic model inputs: one random sample per input, and a batch made by
// repeating each sample along its first axis.
#include <optional>

#include "binding/class_builder.hpp"
#include "binding/python_module.hpp"
#include "orvane/frameworks/base_inferencer/members.hpp"

namespace orvane::frameworks::base_inferencer {

namespace {

py::list one_item_list(py::handle item) {
  py::list list;
  list.append(item);
  return list;
}

// Calls `pair(a, b)` for each pair of items of `first` and `second`, stopping
// at the shorter, as zip() does.
template <typename Pair>
void zip_each(py::handle first, py::handle second, Pair&& pair) {
  py::object a = py::iter(first);
  py::object b = py::iter(second);
  auto next = [](const py::object& iterator) {
    py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return item;
  };
  for (;;) {
    py::object x = next(a);
    if (!x) return;
    py::object y = next(b);
    if (!y) return;
    pair(x, y);
  }
}

// astype without a second copy when the array already has the type: the
// arrays handed in here are always fresh.
py::object cast_fresh(py::object array, py::handle dtype) {
  return array.attr("astype")(dtype, py::arg("copy") = false);
}

// A dimension random data can be drawn for: a whole number, not negative.
// None, -1 and symbolic names (texts) are the open dimensions of a model.
bool is_fixed_dimension(py::handle extent) {
  if (PyFloat_Check(extent.ptr()) || !PyIndex_Check(extent.ptr())) return false;
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(extent.ptr()));
  if (!index) throw py::error_already_set();
  return index >= py::int_(0);
}

// The model's own record of input `input`, or none when the model gives no
// metadata (or reading it fails: it only improves messages and shapes here).
py::object input_record(py::handle self, size_t input) {
  try {
    py::list metadata = py::list(self.attr("inputs_metadata"));
    if (input < metadata.size()) return metadata[input];
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
  return py::none();
}

// How an input is named in messages: its name when the model tells it.
py::str input_label(py::handle self, size_t input) {
  py::object record = input_record(self, input);
  if (!record.is_none()) return py::repr(record.attr("name"));
  return py::str("at index {}").format(input);
}

struct OpenDimension {
  size_t input;
  py::object shape;
  py::object extent;
};

// The first open dimension of a list of shapes. A shape that is not a
// sequence is passed over: it fails in the builders, as it always has.
std::optional<OpenDimension> first_open_dimension(py::handle input_dims) {
  if (!PyList_Check(input_dims.ptr()) && !PyTuple_Check(input_dims.ptr())) return std::nullopt;
  size_t input = 0;
  for (py::handle shape : input_dims) {
    if (PySequence_Check(shape.ptr()) && !PyUnicode_Check(shape.ptr())) {
      for (py::handle extent : shape) {
        if (!is_fixed_dimension(extent)) {
          return OpenDimension{input, py::reinterpret_borrow<py::object>(shape),
                               py::reinterpret_borrow<py::object>(extent)};
        }
      }
    }
    ++input;
  }
  return std::nullopt;
}

}  // namespace

bool has_open_dimension(py::handle input_dims) {
  return first_open_dimension(input_dims).has_value();
}

void require_fixed_dimensions(py::handle self, py::handle input_dims) {
  const std::optional<OpenDimension> open = first_open_dimension(input_dims);
  if (!open) return;
  binding::PythonModule("orvane.common.exceptions")
      .raise("InvalidInputDimensions",
             py::str("Input {} has the open dimension {} in its dimensions {}, so random inputs "
                     "cannot be built for it. Please specify the input dimensions via "
                     "'input_dims' argument.")
                 .format(input_label(self, open->input), py::repr(open->extent),
                         py::str(py::tuple(open->shape))));
}

void shape_scalar_inputs(py::handle self, py::handle input_dims, py::list batch) {
  size_t input = 0;
  for (py::handle shape : input_dims) {
    if (input >= batch.size()) break;
    // A scalar model input, given the empty shape, takes one value: the
    // builders' leading batch axis is dropped for it.
    if (PyTuple_Check(shape.ptr()) && PyTuple_GET_SIZE(shape.ptr()) == 0) {
      py::object record = input_record(self, input);
      if (!record.is_none() && py::len(record.attr("shape")) == 0) {
        batch[input] = batch[input][py::make_tuple(0, py::ellipsis())];
      }
    }
    ++input;
  }
}

py::object build_dummy_inputs(py::object self, py::object input_dims, py::object dtype) {
  if (PyTuple_Check(input_dims.ptr())) input_dims = one_item_list(input_dims);
  if (dtype.is_none()) {
    py::object instance_dtype = self.attr("_inference_dtype");
    dtype = PyList_Check(instance_dtype.ptr())
                ? instance_dtype
                : py::object(one_item_list(this_module.global("np").attr("float32")));
  }
  if (!PyList_Check(dtype.ptr())) dtype = one_item_list(dtype);
  const py::ssize_t inputs = py::len(input_dims);
  if (py::len(dtype) != static_cast<size_t>(inputs)) dtype = dtype * py::int_(inputs);

  py::object random = this_module.global("np").attr("random").attr("random");
  py::list samples;
  zip_each(input_dims, dtype, [&](py::handle shape, py::handle type) {
    py::list dims = one_item_list(py::int_(1));
    for (py::handle extent : shape) dims.append(extent);
    samples.append(cast_fresh(random(dims), type));
  });
  return samples;
}

py::object build_dummy_batch(py::object self, py::object dummy_input, py::object batch_size,
                             py::object dtype) {
  py::object dtypes = truthy(dtype) ? dtype : py::object(self.attr("_inference_dtype"));
  if (dtypes.is_none()) dtypes = this_module.global("np").attr("float32");
  if (!PyList_Check(dtypes.ptr())) dtypes = one_item_list(dtypes);
  const py::ssize_t samples = py::len(dummy_input);
  if (py::len(dtypes) == 1 && samples > 1) dtypes = dtypes * py::int_(samples);

  py::object repeat = this_module.global("np").attr("repeat");
  py::list batch;
  zip_each(dummy_input, dtypes, [&](py::handle sample, py::handle type) {
    batch.append(cast_fresh(repeat(sample, batch_size, py::arg("axis") = 0), type));
  });
  return batch;
}

}  // namespace orvane::frameworks::base_inferencer
