"""The detection helpers: pre-processing, box maths, suppression, palette, drawing."""
from product_tests.support.requires import requires

requires("cv2", "torch", "torchvision", "PIL")

import contextlib
import io
import os
import unittest

import cv2
import numpy as np
import torch

from tests.test_utils.child_python import run_python
from tests.test_utils.coco_utils import (COCO_DETECTION_CLASSES_DICT, Annotator, Colors,
                                         box_iou, convert_xywh_bbox_to_xyxy,
                                         load_random_example_image, non_max_suppression,
                                         plot_images, pre_process_image, sample_loader,
                                         sample_transform)
from tests.test_utils.temporary_files import temporary_folder


def quietly(function, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        result = function(*args, **kwargs)
    return result, printed.getvalue()


def candidate(cx, cy, w, h, objectness, class_scores):
    return [cx, cy, w, h, objectness, *class_scores]


class PreProcessingTest(unittest.TestCase):
    def test_resize_rules(self):
        for shape, expected_interpolation in [((480, 640, 3), cv2.INTER_AREA),
                                              ((100, 200, 3), cv2.INTER_LINEAR),
                                              ((200, 480, 3), cv2.INTER_AREA),
                                              ((320, 640, 3), cv2.INTER_AREA)]:
            with self.subTest(shape=shape):
                image = np.random.default_rng(0).integers(0, 255, shape, dtype=np.uint8)
                resized = sample_transform(image, 320)
                expected = cv2.resize(image, (320, 320), interpolation=expected_interpolation)
                self.assertEqual(resized.shape, (320, 320, 3))
                np.testing.assert_array_equal(resized, expected)
        square = np.zeros((320, 320, 3), np.uint8)
        self.assertIs(sample_transform(square, 320), square)

    def test_batch_is_rgb_channels_first_scaled_and_repeated(self):
        image = np.zeros((320, 320, 3), np.uint8)
        image[5, 7] = (0, 128, 255)  # blue, green, red
        batch = pre_process_image(image, model_image_size=320, batch_size=3)
        self.assertEqual((batch.shape, batch.dtype), ((3, 3, 320, 320), np.float32))
        self.assertTrue(batch.flags["C_CONTIGUOUS"])
        np.testing.assert_array_equal(batch[:, :, 5, 7],
                                      np.float32([[1.0, 128 / 255, 0.0]] * 3))
        self.assertEqual(pre_process_image(image, 16, batch_size=0).shape, (0, 3, 16, 16))

    def test_loader_reports_unreadable_files(self):
        folder = temporary_folder(self)
        missing, junk = os.path.join(folder, "missing.jpg"), os.path.join(folder, "junk.jpg")
        with open(junk, "wb") as stream:
            stream.write(b"not an image")
        self.assertEqual(quietly(sample_loader, None), (None, ""))
        for path in (missing, junk):
            self.assertEqual(quietly(sample_loader, path), (None, f"Image Not Found: {path}\n"))
        good = os.path.join(folder, "good.png")
        cv2.imwrite(good, np.full((4, 6, 3), 9, np.uint8))
        self.assertEqual(sample_loader(good).shape, (4, 6, 3))

    def test_random_example_image_matches_the_suffix_only(self):
        folder = temporary_folder(self) + "/"
        encoded = cv2.imencode(".jpg", np.zeros((4, 4, 3), np.uint8))[1].tobytes()
        for name in ("one.JPEG", "two.jpg", "three.JPEG"):
            with open(folder + name, "wb") as stream:
                stream.write(encoded)
        picked = {quietly(load_random_example_image, folder)[0][1] for _ in range(20)}
        self.assertLessEqual(picked, {folder + "one.JPEG", folder + "three.JPEG"})
        (image, path), printed = quietly(load_random_example_image, folder)
        self.assertEqual(image.mode, "RGB")
        self.assertEqual(printed, f"'{os.path.basename(path)}' is prepared for inference\n")


class BoxMathsTest(unittest.TestCase):
    def test_centre_to_corner_conversion(self):
        one = torch.tensor([[50.0, 40, 20, 10, 7, 8]])
        converted = convert_xywh_bbox_to_xyxy(one)
        self.assertEqual(converted.tolist(), [[40.0, 35, 60, 45, 0, 0]])
        self.assertEqual(one.tolist(), [[50.0, 40, 20, 10, 7, 8]])
        batch = torch.rand(2, 5, 4)
        self.assertEqual(convert_xywh_bbox_to_xyxy(batch).shape, (2, 5, 4))
        self.assertEqual(convert_xywh_bbox_to_xyxy(batch[:1]).shape, (1, 5, 4))
        self.assertEqual(convert_xywh_bbox_to_xyxy(torch.zeros(0, 4)).shape, (0, 4))
        self.assertEqual(convert_xywh_bbox_to_xyxy(torch.tensor([[5, 5, 3, 3]])).dtype,
                         torch.int64)
        for bad in (torch.tensor([1.0, 2, 3, 4]), torch.zeros(2, 3)):
            with self.assertRaises(IndexError):
                convert_xywh_bbox_to_xyxy(bad)

    def test_iou(self):
        boxes = torch.tensor([[0.0, 0, 10, 10], [20, 20, 30, 30]])
        others = torch.tensor([[0.0, 0, 10, 10], [5, 0, 15, 10], [10, 0, 20, 10]])
        expected = [[1.0, 1 / 3, 0.0], [0.0, 0.0, 0.0]]
        np.testing.assert_allclose(box_iou(boxes, others).numpy(), expected)
        self.assertTrue(torch.isnan(box_iou(torch.zeros(1, 4), torch.zeros(1, 4))).all())


class NonMaxSuppressionTest(unittest.TestCase):
    # Two classes: a box scored for both classes and a neighbour of class 0.
    def prediction(self, rows):
        return torch.tensor([rows], dtype=torch.float32)

    def test_thresholds_are_strict(self):
        cases = [
            ("objectness at the threshold", [candidate(50, 50, 20, 20, 0.25, [1.0, 0.0])], None),
            ("confidence at the threshold", [candidate(50, 50, 20, 20, 0.5, [0.5, 0.0])], None),
            ("above both", [candidate(50, 50, 20, 20, 0.5, [0.6, 0.0])], [[40, 40, 60, 60, 0.3,
                                                                          0]]),
        ]
        for name, rows, expected in cases:
            with self.subTest(name):
                result = non_max_suppression(self.prediction(rows))
                if expected is None:
                    self.assertIsNone(result[0])
                else:
                    np.testing.assert_allclose(result[0].numpy(), expected, rtol=1e-6)

    def test_iou_at_the_threshold_keeps_both(self):
        # Two boxes of one class overlapping with IoU exactly 40 / 160.
        rows = [candidate(5, 5, 10, 10, 0.9, [1.0, 0.0]), candidate(11, 5, 10, 10, 0.8, [1.0, 0])]
        self.assertEqual(len(non_max_suppression(self.prediction(rows), iou_thres=0.25)[0]), 2)
        kept = non_max_suppression(self.prediction(rows), iou_thres=0.24)[0]
        self.assertEqual(len(kept), 1)
        self.assertAlmostEqual(kept[0, 4].item(), 0.9, places=6)

    def test_classes_are_kept_apart_unless_agnostic(self):
        rows = [candidate(50, 50, 20, 20, 1.0, [0.9, 0.8])]
        per_class = non_max_suppression(self.prediction(rows))[0]
        self.assertEqual(sorted(per_class[:, 5].tolist()), [0.0, 1.0])
        np.testing.assert_array_equal(per_class[0, :4].numpy(), per_class[1, :4].numpy())
        agnostic = non_max_suppression(self.prediction(rows), agnostic=True)[0]
        self.assertEqual(agnostic[:, 5].tolist(), [0.0])

    def test_class_filter(self):
        rows = [candidate(50, 50, 20, 20, 1.0, [0.0, 0.9])]
        self.assertIsNone(non_max_suppression(self.prediction(rows), classes=[0])[0])
        for no_filter in (None, []):
            self.assertEqual(len(non_max_suppression(self.prediction(rows),
                                                     classes=no_filter)[0]), 1)

    def test_single_class_takes_best_class_path(self):
        rows = [candidate(50, 50, 20, 20, 0.8, [0.5])]
        result = non_max_suppression(self.prediction(rows))[0]
        np.testing.assert_allclose(result.numpy(), [[40, 40, 60, 60, 0.4, 0]], rtol=1e-6)

    def test_batch_order_and_empty_images(self):
        prediction = torch.zeros(2, 3, 7)
        prediction[1, 0] = torch.tensor(candidate(10, 10, 4, 4, 0.9, [0.9, 0.0]))
        result = non_max_suppression(prediction)
        self.assertIsNone(result[0])
        self.assertEqual(result[1].shape, (1, 6))

    def test_cap_of_300_keeps_the_best_and_input_is_untouched(self):
        # 301 disjoint boxes of one class, scores rising with the index.
        rows = [candidate(20 * i + 5, 5, 10, 10, 0.3 + i / 1000, [1.0, 0.0]) for i in range(301)]
        prediction = self.prediction(rows)
        before = prediction.clone()
        kept = non_max_suppression(prediction)[0]
        self.assertEqual(kept.shape, (300, 6))
        self.assertGreater(kept[:, 4].min().item(), 0.3 + 0.5 / 1000)
        self.assertTrue(torch.equal(prediction, before))

    def test_merge_averages_overlaps_and_drops_lonely_boxes(self):
        rows = [candidate(50, 50, 20, 20, 0.9, [1.0, 0.0]),
                candidate(52, 50, 20, 20, 0.6, [1.0, 0.0]),
                candidate(200, 200, 20, 20, 0.9, [1.0, 0.0])]
        merged = non_max_suppression(self.prediction(rows), merge=True)[0]
        self.assertEqual(merged.shape, (1, 6))
        expected_x1 = (0.9 * 40 + 0.6 * 42) / 1.5
        self.assertAlmostEqual(merged[0, 0].item(), expected_x1, places=4)
        lonely = non_max_suppression(self.prediction(rows[2:] + rows[2:]), merge=True, iou_thres=1.0)
        self.assertEqual(lonely[0].shape, (0, 6))


class PaletteAndGridTest(unittest.TestCase):
    def test_palette_lookup(self):
        colors = Colors()
        self.assertEqual((colors.n, colors.palette[0], colors.palette[19]),
                         (20, (255, 56, 56), (255, 55, 199)))
        for index, expected in [(0, (255, 56, 56)), (20, (255, 56, 56)), (21, (255, 157, 151)),
                                (-1, (255, 55, 199)), (3.9, (255, 178, 29)),
                                (-1.5, (255, 55, 199)), (True, (255, 157, 151)),
                                ("7", (61, 219, 134)), (np.int64(9), (0, 212, 187))]:
            with self.subTest(index=index):
                self.assertEqual(colors(index), expected)
        self.assertEqual(colors(0, bgr=True), (56, 56, 255))
        self.assertIs(colors(4), colors(4))
        for index, error in [(None, TypeError), (float("nan"), ValueError),
                             (float("inf"), OverflowError)]:
            with self.assertRaises(error):
                colors(index)

    def test_hex_conversion(self):
        for code, expected in [("#00C2FF", (0, 194, 255)), ("#ff3838", (255, 56, 56)),
                               ("#FF3838extra", (255, 56, 56)), ("FF3838", (243, 131, 8)),
                               ("#FF383", (255, 56, 3))]:
            self.assertEqual(Colors.hex2rgb(code), expected)
        with self.assertRaises(ValueError):
            Colors.hex2rgb("#FF38")

    def test_grid_is_resized_from_rounded_up_tiles(self):
        folder = temporary_folder(self)
        for count, (h, w), max_size, expected_size in [(4, (480, 640), 1920, (1280, 960)),
                                                       (4, (480, 640), 1000, (1000, 750)),
                                                       (9, (50, 100), 200, (201, 102)),
                                                       (1, (320, 320), 1200, (320, 320))]:
            with self.subTest(count=count, max_size=max_size):
                images = np.zeros((count, 3, h, w), np.float32)
                picture, _ = plot_images(images, np.zeros((0, 6)), fname=folder + "/g.png",
                                         max_size=max_size)
                self.assertEqual(picture.size, expected_size)


class DrawingTest(unittest.TestCase):
    def test_annotator_sizes_and_contiguity(self):
        with self.assertRaises(AssertionError) as raised:
            Annotator(np.zeros((10, 20, 3), np.uint8)[:, ::2])
        self.assertIn("Image not contiguous", str(raised.exception))
        for shape, line_width in [((480, 640, 3), 2), ((1500, 1497, 3), 4), ((500, 496, 3), 2)]:
            self.assertEqual(Annotator(np.zeros(shape, np.uint8)).lw, line_width)
        pil = Annotator(np.zeros((480, 640, 3), np.uint8), pil=1)
        self.assertEqual((pil.font.size, pil.lw), (20, 2))
        self.assertEqual(Annotator(np.zeros((1900, 1900, 3), np.uint8), pil=True).font.size, 66)

    def test_opencv_path_draws_into_the_callers_array(self):
        image = np.zeros((60, 80, 3), np.uint8)
        annotator = Annotator(image)
        annotator.box_label((10.7, 20.2, 30.9, 40.5), "cat", color=(0, 255, 0))
        self.assertIs(annotator.result(), image)
        self.assertEqual(image[30, 10].tolist(), [0, 255, 0])
        with self.assertRaises(AttributeError):
            annotator.rectangle([0, 0, 5, 5])

    def test_plot_labels_and_caller_arrays(self):
        folder = temporary_folder(self)
        images = np.random.default_rng(1).random((1, 3, 64, 64)).astype(np.float32)
        rows = torch.tensor([[5.0, 5, 30, 30, 0.9, 15], [10, 10, 40, 40, 0.8, 15],
                             [1, 1, 20, 20, 0.7, 16]])
        images_before, rows_before = images.copy(), rows.clone()
        (picture, labels), printed = quietly(plot_images, images, rows,
                                             fname=folder + "/out.jpg",
                                             names=COCO_DETECTION_CLASSES_DICT)
        self.assertEqual(labels, {"cat", "dog"})
        self.assertEqual(printed.count("label: cat\n"), 2)
        self.assertTrue(os.path.isfile(folder + "/out.jpg"))
        np.testing.assert_array_equal(images, images_before)
        self.assertTrue(torch.equal(rows, rows_before))
        # Eight columns: the confidence is column 6 and only rows above 0.25 are drawn.
        scored = np.array([[0.1, 0.1, 0.5, 0.5, 0, 0, 0.87, 3], [0, 0, 1, 1, 0, 0, 0.25, 4]])
        (_, labels), _ = quietly(plot_images, images, scored, fname=folder + "/s.png",
                                 print_label=False)
        self.assertEqual(labels, {"3 0.9"})
        (_, labels), printed = quietly(plot_images, images, np.zeros((0, 6)),
                                       fname=folder + "/e.png", paths=["a" * 50 + ".jpg"])
        self.assertEqual((labels, printed), (set(), ""))


class ModuleSetUpTest(unittest.TestCase):
    def test_class_table(self):
        self.assertEqual(list(COCO_DETECTION_CLASSES_DICT), list(range(80)))
        for class_id, name in [(0, "person"), (15, "cat"), (16, "dog"), (58, "potted plant"),
                               (62, "tv"), (78, "hair drier"), (79, "toothbrush")]:
            self.assertEqual(COCO_DETECTION_CLASSES_DICT[class_id], name)
        self.assertEqual(len(set(COCO_DETECTION_CLASSES_DICT.values())), 80)

    def test_rank_and_font_check_at_import(self):
        # No network, no Arial: the import falls back to a local font and says so once.
        code = """
            import tests.test_utils.coco_utils as c
            print("RANK", c.RANK)
        """
        env = {"http_proxy": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9"}
        for rank, expected_rank, font_check in [(None, -1, True), (" 0 ", 0, True),
                                                ("3", 3, False)]:
            with self.subTest(rank=rank):
                child_env = dict(env, **({} if rank is None else {"RANK": rank}))
                done = run_python(code, env=child_env, timeout=120)
                self.assertIn(f"RANK {expected_rank}", done.stdout)
                self.assertEqual("could not be loaded" in done.stdout, font_check)
                self.assertFalse(os.path.exists("Arial.ttf"))
        done = run_python(code, env={"RANK": "abc"}, check=False, timeout=120)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("ValueError", done.stderr)


if __name__ == "__main__":
    unittest.main()
