// Synthetic model inputs: one random sample per input, and a batch made by
// repeating each sample along its first axis.
#include "binding/class_builder.hpp"
#include "orvane/frameworks/base_inferencer/base_inferencer.hpp"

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

}  // namespace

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
