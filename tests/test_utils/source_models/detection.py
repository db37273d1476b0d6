"""A synthetic detector and the three sample images it is checked on.

The images are photographs in spirit only: a textured grey scene with flat,
saturated objects whose colour stands for their class (person red, potted
plant green, cat yellow, dog blue). The detector really looks at the pixels:
it measures, per pixel, how close the colour is to each class colour, pools
that over a grid of 32 x 32 cells and reports every cell as a candidate in
the single-stage layout (centre x, centre y, width, height, objectness, 80
class scores). So a swapped channel order, a wrong scale or a broken
suppression changes which classes are found, and the detection check fails.
"""
import os
from typing import Dict, Tuple

import cv2
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from tests.test_utils.source_models.onnx_source import save

INPUT_SIZE = 320
CELL = 32
BOX_SIDE = 64
NUMBER_OF_CLASSES = 80
# Class id -> colour (RGB, 0..1) that marks that class in the sample images.
CLASS_COLOURS: Dict[int, Tuple[float, float, float]] = {
    0: (1.0, 0.0, 0.0),   # person
    58: (0.0, 1.0, 0.0),  # potted plant
    15: (1.0, 1.0, 0.0),  # cat
    16: (0.0, 0.0, 1.0),  # dog
}
# A pixel counts fully for a class at distance 0 and not at all from this
# L1 colour distance on: well above JPEG noise, well below the distance
# between any two class colours (1.0) or a colour and the grey scene (1.5).
COLOUR_TOLERANCE = 1 / 3

# File name -> (labels the detection check expects, objects drawn on it).
SAMPLE_IMAGES = {
    "cat.jpg": ("cat", [(15, "ellipse", (60, 120, 250, 330))]),
    "person_potted_plant.jpg": ("person,potted plant",
                                [(0, "rectangle", (40, 60, 170, 420)),
                                 (58, "ellipse", (300, 240, 450, 420))]),
    "dog.jpg": ("dog", [(16, "rectangle", (150, 140, 420, 330))]),
}
IMAGE_SIZE = (480, 512)  # height, width: the check stretches them to 320 x 320


def _cell_boxes() -> np.ndarray:
    """(1, cells * cells, 4): centre x, centre y, width, height of each grid cell,
    cells in row order (y outer, x inner)."""
    cells = INPUT_SIZE // CELL
    centres = (np.arange(cells, dtype=np.float32) + 0.5) * CELL
    cy, cx = np.meshgrid(centres, centres, indexing="ij")
    return np.stack([cx.ravel(), cy.ravel(), np.full(cells * cells, BOX_SIDE, np.float32),
                     np.full(cells * cells, BOX_SIDE, np.float32)], axis=1)[None]


def detections(inputs) -> np.ndarray:
    """What the detector computes, in numpy: the first of `inputs`, images
    (1, 3, 320, 320) RGB in [0, 1] -> detections (1, 100, 85). The stand-in
    TensorRT detector engine runs this."""
    images = np.asarray(inputs[0], np.float32)
    class_ids = list(CLASS_COLOURS)
    colours = np.array([CLASS_COLOURS[c] for c in class_ids], np.float32)
    distance = np.abs(images[:, None] - colours[None, :, :, None, None]).sum(axis=2)
    class_pixels = np.maximum(1.0 - distance / COLOUR_TOLERANCE, 0.0)
    batch, cells = images.shape[0], INPUT_SIZE // CELL
    cell_scores = class_pixels.reshape(batch, len(class_ids), cells, CELL, cells, CELL).mean(
        axis=(3, 5)).reshape(batch, len(class_ids), cells * cells).transpose(0, 2, 1)
    class_scores = np.zeros((batch, cells * cells, NUMBER_OF_CLASSES), np.float32)
    class_scores[:, :, class_ids] = cell_scores
    objectness = cell_scores.max(axis=2, keepdims=True)
    boxes = np.repeat(_cell_boxes(), batch, axis=0)
    return np.concatenate([boxes, objectness, class_scores], axis=2).astype(np.float32)


def write_detector(path: str) -> str:
    """The detector: images (1, 3, 320, 320) RGB in [0, 1] -> detections (1, 100, 85)."""
    class_ids = list(CLASS_COLOURS)
    colours = np.array([CLASS_COLOURS[c] for c in class_ids], np.float32)
    select = np.zeros((len(class_ids), NUMBER_OF_CLASSES), np.float32)
    for row, class_id in enumerate(class_ids):
        select[row, class_id] = 1.0
    cells = INPUT_SIZE // CELL
    # Cell order follows the pooled map flattened row by row (y outer, x inner).
    boxes = _cell_boxes()
    constants = [
        numpy_helper.from_array(colours.reshape(1, -1, 3, 1, 1), "class_colours"),
        numpy_helper.from_array(np.array([1.0 / COLOUR_TOLERANCE], np.float32), "sharpness"),
        numpy_helper.from_array(np.array([1.0], np.float32), "one"),
        numpy_helper.from_array(np.array([1], np.int64), "channel_axis"),
        numpy_helper.from_array(np.array([2], np.int64), "colour_axis"),
        numpy_helper.from_array(np.array([1, len(class_ids), cells * cells], np.int64),
                                "cells_shape"),
        numpy_helper.from_array(select, "class_select"),
        numpy_helper.from_array(boxes.astype(np.float32), "cell_boxes"),
    ]
    nodes = [
        helper.make_node("Unsqueeze", ["images", "channel_axis"], ["pixels"]),
        helper.make_node("Sub", ["pixels", "class_colours"], ["colour_difference"]),
        helper.make_node("Abs", ["colour_difference"], ["colour_gap"]),
        helper.make_node("ReduceSum", ["colour_gap", "colour_axis"], ["colour_distance"],
                         keepdims=0),
        helper.make_node("Mul", ["colour_distance", "sharpness"], ["scaled_distance"]),
        helper.make_node("Sub", ["one", "scaled_distance"], ["closeness"]),
        helper.make_node("Relu", ["closeness"], ["class_pixels"]),
        helper.make_node("AveragePool", ["class_pixels"], ["cell_scores"],
                         kernel_shape=[CELL, CELL], strides=[CELL, CELL]),
        helper.make_node("Reshape", ["cell_scores", "cells_shape"], ["flat_scores"]),
        helper.make_node("Transpose", ["flat_scores"], ["candidate_scores"], perm=[0, 2, 1]),
        helper.make_node("ReduceMax", ["candidate_scores"], ["objectness"], axes=[2],
                         keepdims=1),
        helper.make_node("MatMul", ["candidate_scores", "class_select"], ["class_scores"]),
        helper.make_node("Concat", ["cell_boxes", "objectness", "class_scores"],
                         ["detections"], axis=2),
    ]
    graph = helper.make_graph(
        nodes, "colour_detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, INPUT_SIZE,
                                                                      INPUT_SIZE])],
        [helper.make_tensor_value_info("detections", TensorProto.FLOAT,
                                       [1, cells * cells, 5 + NUMBER_OF_CLASSES])],
        constants)
    return save(graph, path)


def write_sample_image(path: str, objects) -> str:
    """A grey, lightly textured scene with the given flat-coloured objects, as JPEG."""
    rng = np.random.default_rng(len(objects) * 101 + len(path))
    height, width = IMAGE_SIZE
    scene = 128 + rng.normal(0, 8, (height, width, 3))
    # Soft shading so the background is not flat.
    scene += np.linspace(-20, 20, width)[None, :, None]
    scene = np.clip(scene, 0, 255).astype(np.uint8)
    for class_id, shape, (x1, y1, x2, y2) in objects:
        bgr = tuple(int(round(255 * c)) for c in reversed(CLASS_COLOURS[class_id]))
        if shape == "ellipse":
            cv2.ellipse(scene, ((x1 + x2) // 2, (y1 + y2) // 2), ((x2 - x1) // 2, (y2 - y1) // 2),
                        0, 0, 360, bgr, thickness=-1)
        else:
            cv2.rectangle(scene, (x1, y1), (x2, y2), bgr, thickness=-1)
    if not cv2.imwrite(path, scene, [cv2.IMWRITE_JPEG_QUALITY, 95]):
        raise OSError(f"could not write {path}")
    return path


def build(root: str) -> None:
    """Writes the detector and the sample images under `root`."""
    write_detector(os.path.join(root, "public", "yolov5m.onnx"))
    for name, (_, objects) in SAMPLE_IMAGES.items():
        write_sample_image(os.path.join(root, "images", name), objects)
