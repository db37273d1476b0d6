"""What the detection checks of the ONNX Runtime and TensorRT suites share: the
sample images prepared for the detector, and the labels its detections draw."""
from typing import Iterator, Set, Tuple
from uuid import uuid4

import numpy as np
import torch

from tests.test_utils.coco_utils import (COCO_DETECTION_CLASSES_DICT, non_max_suppression,
                                         plot_images, pre_process_image, sample_loader)
from tests.test_utils.downloads_helpers import download_temporary_test_file
from tests.test_utils.model_source import sample_image_urls
from tests.test_utils.temporary_files import remove_path

INFERENCE_IMAGE_SIZE = 320


def sample_batches() -> Iterator[Tuple[Set[str], np.ndarray]]:
    """For each sample image: the labels it may show and its (1, 3, 320, 320) batch."""
    for known_labels_string, sample_image_url in sample_image_urls().items():
        known_labels_set = set(known_labels_string.split(","))
        downloaded_image_path = download_temporary_test_file(
            sample_image_url, "test-" + str(uuid4())[:8])
        try:
            loaded_image = sample_loader(downloaded_image_path)
        finally:
            # Read into memory: the file has served its purpose.
            remove_path(downloaded_image_path)
        yield known_labels_set, pre_process_image(
            loaded_image, model_image_size=INFERENCE_IMAGE_SIZE, batch_size=1)


def suppressed(model_output: np.ndarray):
    """The detections of the batch's one image that survive suppression, or None."""
    return non_max_suppression(torch.from_numpy(model_output))[0]


def drawn_labels(batch: np.ndarray, detections) -> Set[str]:
    """Draws `detections` on `batch` (scaling a [0, 1] batch in place) and gives
    the labels drawn."""
    image_with_bboxes, labels_set = plot_images(
        batch, detections, paths=None, fname="/tmp/output_image.jpg",
        names=COCO_DETECTION_CLASSES_DICT, max_size=1200, max_subplots=16)
    print("All labels:", labels_set)
    return labels_set
