"""Image and detection helpers for the detection checks.

Reading a sample image and turning it into a model batch, centre-to-corner box
conversion, intersection over union and non-maximum suppression of raw
single-stage detector output, a class colour palette, a box annotator (Pillow
or OpenCV drawing) and a mosaic plot of a batch with its detections, which
returns the set of labels it drew so that a check can compare it with the
classes expected on an image. `COCO_DETECTION_CLASSES_DICT` names the 80 class
ids the detector scores.
"""
import os
import random
from functools import lru_cache
from pathlib import Path
from typing import Dict, Iterable, Optional, Set, Tuple, Union

import cv2
import math
import numpy as np
import torch
import torchvision
from PIL import Image, ImageDraw, ImageFont

# Process rank in distributed runs: only the first process (or a plain run)
# checks the annotator's font when the module is imported.
RANK = int(os.getenv("RANK", -1))

# Folders searched for a TrueType font when the requested one cannot be
# loaded; the DejaVu family ships with most Linux distributions.
SYSTEM_FONT_DIRS = ("/usr/share/fonts", "/usr/local/share/fonts", "/Library/Fonts",
                    "/System/Library/Fonts", "C:/Windows/Fonts")
PREFERRED_SYSTEM_FONTS = ("DejaVuSans.ttf", "LiberationSans-Regular.ttf", "Arial.ttf")


def sample_loader(sample_path: str) -> Optional[np.ndarray]:
    """Reads an image file into a BGR uint8 array, or returns None when it cannot be read."""
    if sample_path is None:
        return None
    try:
        image = cv2.imread(sample_path)
        if image is None:
            print("Image Not Found: " + sample_path)
            return None
    except Exception as err:
        print("Caught Exception trying to to open " + sample_path + str(err))
        return None
    return image


def sample_transform(image: np.ndarray, image_size: int, new_width=None) -> np.ndarray:
    """Resizes an image to an `image_size` square (the aspect ratio is not kept)."""
    if all(image_size / dim == 1 for dim in image.shape[:2]):
        return image
    height, width = image.shape[:2]
    resize_ratio = image_size / max(height, width)
    # Shrinking the longer side calls for area averaging; enlarging for bilinear.
    interpolation = cv2.INTER_AREA if resize_ratio < 1 else cv2.INTER_LINEAR
    return cv2.resize(image, (image_size, image_size), interpolation=interpolation)


def sample_post_process(image: np.ndarray) -> np.ndarray:
    """Turns a BGR height x width x 3 image into a float32 RGB channels-first array in [0, 1]."""
    chw = image[:, :, ::-1].transpose(2, 0, 1)
    return np.ascontiguousarray(chw).astype(np.float32) / 255.0


def pre_process_image(image: np.ndarray, model_image_size: int, batch_size: int = 1,
                      image_size=None) -> np.ndarray:
    """Makes a (batch_size, 3, S, S) float32 model batch from a loaded image."""
    square = sample_transform(image=image, image_size=model_image_size, new_width=image_size)
    batch = np.expand_dims(sample_post_process(square), axis=0)
    return np.repeat(batch, batch_size, axis=0)


@lru_cache(maxsize=1)
def _system_font_file() -> Optional[str]:
    found = []
    for folder in SYSTEM_FONT_DIRS:
        if os.path.isdir(folder):
            found.extend(str(p) for p in Path(folder).rglob("*.ttf"))
    for preferred in PREFERRED_SYSTEM_FONTS:
        for path in found:
            if os.path.basename(path) == preferred:
                return path
    return sorted(found)[0] if found else None


def _notice_once(font: Path, replacement: str) -> None:
    if font not in _FONT_NOTICES:
        _FONT_NOTICES.add(font)
        print(f"Font '{font}' could not be loaded; using {replacement}")


_FONT_NOTICES: Set[Path] = set()


def check_font(font: Union[str, Path] = "Arial.ttf", size: int = 10):
    """Loads a TrueType font: the file at `font`, else that name through Pillow's lookup,
    else a system font, else Pillow's built-in font. Never downloads anything."""
    font = Path(font)
    try:
        return ImageFont.truetype(str(font) if font.exists() else font.name, size)
    except Exception:
        pass
    system_font = _system_font_file()
    if system_font is not None:
        try:
            selected = ImageFont.truetype(system_font, size)
            _notice_once(font, system_font)
            return selected
        except Exception:
            pass
    _notice_once(font, "Pillow's default font")
    return ImageFont.load_default(size=size)


def _text_size(font, text: str) -> Tuple[int, int]:
    """Width and height of `text` rendered in `font`, measured from the drawing origin."""
    _, _, right, bottom = font.getbbox(text)
    return int(right), int(bottom)


class Colors:
    """The 20-colour palette that colours detection boxes by class."""

    def __init__(self):
        hex_codes = ("FF3838", "FF9D97", "FF701F", "FFB21D", "CFD231", "48F90A", "92CC17",
                     "3DDB86", "1A9334", "00D4BB", "2C99A8", "00C2FF", "344593", "6473FF",
                     "0018EC", "8438FF", "520085", "CB38FF", "FF95C8", "FF37C7")
        self.palette = [self.hex2rgb("#" + code) for code in hex_codes]
        self.n = len(self.palette)

    def __call__(self, i, bgr=False) -> Tuple[int, int, int]:
        """The palette colour of index `i` (cycling), RGB or, with `bgr`, BGR."""
        colour = self.palette[int(i) % self.n]
        return (colour[2], colour[1], colour[0]) if bgr else colour

    @staticmethod
    def hex2rgb(h) -> Tuple[int, int, int]:
        """Converts a "#RRGGBB" code (first character skipped) into an (R, G, B) tuple."""
        return tuple(int(h[1 + offset:1 + offset + 2], 16) for offset in (0, 2, 4))


class Annotator:
    if RANK in (-1, 0):
        check_font()

    def __init__(self, im, line_width=None, font_size=None, font="Arial.ttf", pil=False,
                 example="abc"):
        """Draws boxes, labels and text on `im`, through Pillow when `pil` is true, else OpenCV."""
        if isinstance(im, np.ndarray):
            assert im.data.contiguous, ("Image not contiguous. Apply np.ascontiguousarray(im) to "
                                        "Annotator() input images.")
            shape = im.shape
        else:
            shape = np.asarray(im).shape
        self.pil = pil
        if self.pil:
            self.im = im if isinstance(im, Image.Image) else Image.fromarray(im)
            self.draw = ImageDraw.Draw(self.im)
            width, height = self.im.size
            self.font = check_font(
                font=font, size=font_size or max(round((width + height) / 2 * 0.035), 12))
        else:
            self.im = im
        self.lw = line_width or max(round(sum(shape) / 2 * 0.003), 2)

    def box_label(self, box, label="", color=(128, 128, 128), txt_color=(255, 255, 255)) -> None:
        """Draws the outline of `box` and, when given, a filled tag with `label`."""
        if self.pil:
            self.draw.rectangle(box, width=self.lw, outline=color)
            if label:
                w, h = _text_size(self.font, label)
                outside = box[1] - h >= 0
                top = box[1] - h if outside else box[1]
                bottom = box[1] + 1 if outside else box[1] + h + 1
                self.draw.rectangle([box[0], top, box[0] + w + 1, bottom], fill=color)
                self.draw.text((box[0], top), label, fill=txt_color, font=self.font)
            return
        p1, p2 = (int(box[0]), int(box[1])), (int(box[2]), int(box[3]))
        cv2.rectangle(self.im, p1, p2, color, thickness=self.lw, lineType=cv2.LINE_AA)
        if label:
            tf = max(self.lw - 1, 1)
            w, h = cv2.getTextSize(label, 0, fontScale=self.lw / 3, thickness=tf)[0]
            outside = p1[1] - h - 3 >= 0
            p2 = (p1[0] + w, p1[1] - h - 3) if outside else (p1[0] + w, p1[1] + h + 3)
            cv2.rectangle(self.im, p1, p2, color, -1, cv2.LINE_AA)
            origin = (p1[0], p1[1] - 2) if outside else (p1[0], p1[1] + h + 2)
            cv2.putText(self.im, label, origin, 0, self.lw / 3, txt_color, thickness=tf,
                        lineType=cv2.LINE_AA)

    def rectangle(self, xy, fill=None, outline=None, width=1) -> None:
        """Draws a plain rectangle (Pillow path only)."""
        self.draw.rectangle(xy, fill, outline, width)

    def text(self, xy, text, txt_color=(255, 255, 255)) -> None:
        """Writes `text` whose bottom lies just above the point `xy` (Pillow path only)."""
        _, h = _text_size(self.font, text)
        self.draw.text((xy[0], xy[1] - h + 1), text, fill=txt_color, font=self.font)

    def result(self) -> np.ndarray:
        """The drawn image as a numpy array."""
        return np.asarray(self.im)


def plot_images(images, targets, paths=None, fname="images.jpg", names=None, max_size=1920,
                max_subplots=16, print_label=True) -> Tuple[Image.Image, Set[str]]:
    """Draws a batch as a grid of tiles with its detection rows (x1, y1, x2, y2, conf, class),
    writes the picture to `fname` and returns it with the set of labels drawn.

    The caller's images and rows are left unchanged."""
    colors = Colors()
    # Nothing below writes into these arrays: scaling and box conversion make
    # new ones, so tensors may share their memory here.
    if isinstance(images, torch.Tensor):
        images = images.cpu().float().numpy()
    images = np.asarray(images)
    if isinstance(targets, torch.Tensor):
        targets = targets.cpu().numpy()
    targets = np.asarray(targets)

    if np.max(images[0]) <= 1:
        images = images * 255.0
    bs, _, h, w = images.shape
    bs = min(bs, max_subplots)
    ns = np.ceil(bs ** 0.5)

    mosaic = np.full((int(ns * h), int(ns * w), 3), 255, dtype=np.uint8)
    for i, image in enumerate(images):
        if i == max_subplots:
            break
        x, y = int(w * (i // ns)), int(h * (i % ns))
        mosaic[y:y + h, x:x + w, :] = image.transpose(1, 2, 0)

    scale = max_size / ns / max(h, w)
    if scale < 1:
        h = math.ceil(scale * h)
        w = math.ceil(scale * w)
        mosaic = cv2.resize(mosaic, tuple(int(v * ns) for v in (w, h)))

    fs = int((h + w) * ns * 0.01)
    annotator = Annotator(mosaic, line_width=round(fs / 10), font_size=fs, pil=True)
    labels_set = set()
    for i in range(bs):
        x, y = int(w * (i // ns)), int(h * (i % ns))
        annotator.rectangle([x, y, x + w, y + h], None, (255, 255, 255), width=2)
        if paths:
            annotator.text((x + 5, y + 5 + h), text=Path(paths[i]).name[:40],
                           txt_color=(220, 220, 220))
        if len(targets) == 0:
            continue
        # Every tile starts from the caller's rows: the conversion to canvas
        # pixels below works on a fresh copy of the box columns.
        boxes = targets[:, :4].T.astype(np.float64)
        classes = targets[:, -1].astype(int)
        labels = targets.shape[1] == 6
        conf = None if labels else targets[:, 6]
        if boxes.max() <= 1.01:
            boxes[[0, 2]] *= w
            boxes[[1, 3]] *= h
        elif scale < 1:
            boxes *= scale
        boxes[[0, 2]] += x
        boxes[[1, 3]] += y
        for j, box in enumerate(boxes.T.tolist()):
            cls = classes[j]
            color = colors(cls)
            cls = names[cls] if names else cls
            if labels or conf[j] > 0.25:
                label = f"{cls}" if labels else f"{cls} {conf[j]:.1f}"
                if print_label:
                    print("label:", label)
                labels_set.add(label)
                annotator.box_label(box, label, color=color)
    annotator.im.save(fname)
    return annotator.im, labels_set


def load_random_example_image(image_dir: str = "./examples_utils/example_images/",
                              img_extension: str = "JPEG") -> Tuple[Image.Image, str]:
    """Opens a randomly chosen image whose name ends with `img_extension` as RGB."""
    names = [name for name in os.listdir(image_dir) if name.endswith(img_extension)]
    image_path = image_dir + random.choice(names)
    image = Image.open(image_path).convert("RGB")
    print("'" + image_path.split("/")[-1] + "' is prepared for inference")
    return image, image_path


def convert_xywh_bbox_to_xyxy(input_bbox: torch.Tensor):
    """Converts bounding box format from [x, y, w, h] to [x1, y1, x2, y2]

    The input holds the boxes of one image (two dimensions) or of a batch of
    images (three dimensions); the result has the same dimensions."""
    need_squeeze = False
    if input_bbox.dim() < 3:
        need_squeeze = True
        input_bbox = input_bbox.unsqueeze(0)
    if isinstance(input_bbox, torch.Tensor):
        converted_bbox = torch.zeros_like(input_bbox)
    else:
        converted_bbox = np.zeros_like(input_bbox)
    converted_bbox[:, :, 0] = input_bbox[:, :, 0] - input_bbox[:, :, 2] / 2
    converted_bbox[:, :, 1] = input_bbox[:, :, 1] - input_bbox[:, :, 3] / 2
    converted_bbox[:, :, 2] = input_bbox[:, :, 0] + input_bbox[:, :, 2] / 2
    converted_bbox[:, :, 3] = input_bbox[:, :, 1] + input_bbox[:, :, 3] / 2
    return converted_bbox[0] if need_squeeze else converted_bbox


def box_iou(box1: torch.Tensor, box2: torch.Tensor) -> torch.Tensor:
    """Pairwise intersection over union of N and M corner boxes: an N x M tensor."""

    def box_area(box):
        """Areas of boxes given transposed (4 x count)."""
        return (box[2] - box[0]) * (box[3] - box[1])

    area1 = box_area(box1.T)
    area2 = box_area(box2.T)
    inter = (torch.min(box1[:, None, 2:], box2[:, 2:]) -
             torch.max(box1[:, None, :2], box2[:, :2])).clamp(0).prod(2)
    return inter / (area1[:, None] + area2 - inter)


def non_max_suppression(prediction: torch.Tensor, conf_thres: float = 0.25,
                        iou_thres: float = 0.6, merge: bool = False,
                        classes: Optional[Iterable[int]] = None, agnostic: bool = False):
    """Filters raw detector output (images x candidates x (5 + classes), centre boxes) into,
    per image, None or a tensor of rows (x1, y1, x2, y2, confidence, class)."""
    number_of_classes = prediction[0].shape[1] - 5
    candidates_above_thres = prediction[..., 4] > conf_thres
    # Class offsets keep boxes of different classes apart in one suppression call.
    max_box_width_and_height = 4096
    max_num_of_detections = 300
    require_redundant_detections = True
    multi_label_per_box = number_of_classes > 1

    output = [None] * prediction.shape[0]
    for image_idx, pred in enumerate(prediction):
        pred = pred[candidates_above_thres[image_idx]]
        if not pred.shape[0]:
            continue
        pred[:, 5:] *= pred[:, 4:5]
        box = convert_xywh_bbox_to_xyxy(pred[:, :4])
        if multi_label_per_box:
            i, j = (pred[:, 5:] > conf_thres).nonzero(as_tuple=False).T
            pred = torch.cat((box[i], pred[i, j + 5, None], j[:, None].float()), 1)
        else:
            conf, j = pred[:, 5:].max(1, keepdim=True)
            pred = torch.cat((box, conf, j.float()), 1)[conf.view(-1) > conf_thres]
        if classes:
            pred = pred[(pred[:, 5:6] == torch.tensor(classes, device=pred.device)).any(1)]
        number_of_boxes = pred.shape[0]
        if not number_of_boxes:
            continue
        offset = pred[:, 5:6] * (0 if agnostic else max_box_width_and_height)
        boxes, scores = pred[:, :4] + offset, pred[:, 4]
        idx_to_keep = torchvision.ops.nms(boxes, scores, iou_thres)
        if idx_to_keep.shape[0] > max_num_of_detections:
            idx_to_keep = idx_to_keep[:max_num_of_detections]
        if merge and (1 < number_of_boxes < 3000):
            try:
                iou = box_iou(boxes[idx_to_keep], boxes) > iou_thres
                box_weights = iou * scores[None]
                pred[idx_to_keep, :4] = torch.mm(box_weights, pred[:, :4]).float() / \
                    box_weights.sum(1, keepdim=True)
                if require_redundant_detections:
                    idx_to_keep = idx_to_keep[iou.sum(1) > 1]
            except RuntimeError:
                print(pred, idx_to_keep, pred.shape, idx_to_keep.shape)
        output[image_idx] = pred[idx_to_keep]
    return output


COCO_DETECTION_CLASSES_DICT: Dict[int, str] = dict(enumerate([
    "person", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat",
    "traffic light", "fire hydrant", "stop sign", "parking meter", "bench", "bird", "cat", "dog",
    "horse", "sheep", "cow", "elephant", "bear", "zebra", "giraffe", "backpack", "umbrella",
    "handbag", "tie", "suitcase", "frisbee", "skis", "snowboard", "sports ball", "kite",
    "baseball bat", "baseball glove", "skateboard", "surfboard", "tennis racket", "bottle",
    "wine glass", "cup", "fork", "knife", "spoon", "bowl", "banana", "apple", "sandwich",
    "orange", "broccoli", "carrot", "hot dog", "pizza", "donut", "cake", "chair", "couch",
    "potted plant", "bed", "dining table", "toilet", "tv", "laptop", "mouse", "remote",
    "keyboard", "cell phone", "microwave", "oven", "toaster", "sink", "refrigerator", "book",
    "clock", "vase", "scissors", "teddy bear", "hair drier", "toothbrush"]))
