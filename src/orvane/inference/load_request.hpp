// The arguments of one load on their way from Orvane.load through the
// factory's deferred constructor to the back-end's constructor. Each hop is a
// Python call that callers may replace or inspect (the deferred constructor
// shows its keywords in load errors), so the request travels as keywords;
// this is the one place that spells them.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::inference {

namespace py = pybind11;

struct LoadRequest {
  py::object framework, checkpoint, logging_verbosity, input_dims, static_batch_size,
      inference_hardware, inference_dtype;
  py::dict extra;  // further keywords, handed to the back-end unchanged

  // The keywords of create_inferencer_factory and of the builder it binds,
  // in their order, without `extra`.
  py::dict factory_keywords() const;
  // The keywords of a back-end's constructor, without `extra`; only some
  // back-ends take the dtype.
  py::dict backend_keywords(bool takes_dtype) const;
};

}  // namespace orvane::inference
