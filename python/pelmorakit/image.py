"""PNG writing, image reading (through Pillow) and colour parsing.

Writing a PNG needs only zlib, so that the command-line renderer does not pay for
importing Pillow (about as long as the rest of its start-up); reading any image format,
and resampling, uses Pillow."""

from __future__ import annotations

import re
import struct
import warnings
import zlib
from typing import Optional, Tuple

import numpy as np

from .css_colors import CSS_COLORS

__all__ = ["save_png", "load_png", "load_target", "image_size", "parse_color", "to_uint8",
           "MAX_IMAGE_PIXELS"]


def _pil():
    try:
        from PIL import Image
    except ImportError as exc:  # pragma: no cover - Pillow is an optional dependency
        raise ImportError("reading images needs Pillow (pip install pillow)") from exc
    return Image


_FORM = re.compile(r"^(#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})|(rgba?|hsla?)\(.*\))$")


def parse_color(text: str) -> Tuple[float, float, float, float]:
    """A CSS colour ("white", "#ff8000", "#ff800080", "rgb(1,2,3)", "hsl(...)") or "none"
    as RGBA in [0, 1]."""
    t = text.strip().lower()
    if t in ("none", "transparent"):
        return (0.0, 0.0, 0.0, 0.0)
    known = bool(_FORM.match(t)) or t in CSS_COLORS
    if not known:
        raise ValueError(f"unknown colour {text!r}")
    from .svg import parse_svg_color
    return tuple(float(c) for c in parse_svg_color(t))


def to_uint8(image: np.ndarray) -> np.ndarray:
    a = np.asarray(image, dtype=np.float64)
    return np.round(np.clip(np.nan_to_num(a), 0.0, 1.0) * 255.0).astype(np.uint8)


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_bytes(pixels: np.ndarray) -> bytes:
    """An 8-bit PNG of (H, W) grey, (H, W, 3) RGB or (H, W, 4) RGBA uint8 pixels."""
    h, w = pixels.shape[:2]
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    color_type = {1: 0, 3: 2, 4: 6}[channels]
    rows = np.zeros((h, 1 + w * channels), dtype=np.uint8)  # each row: filter 0, pixels
    rows[:, 1:] = pixels.reshape(h, w * channels)
    header = struct.pack(">IIBBBBB", w, h, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
            + _chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)) + _chunk(b"IEND", b""))


def save_png(path, image: np.ndarray) -> None:
    """Writes an (H, W), (H, W, 3) or (H, W, 4) float image with values in [0, 1]."""
    a = np.asarray(image)
    if a.ndim == 3 and a.shape[2] == 1:
        a = a[..., 0]
    if not (a.ndim == 2 or (a.ndim == 3 and a.shape[2] in (3, 4))) or a.size == 0:
        raise ValueError(f"image must be (H, W), (H, W, 3) or (H, W, 4), got {a.shape}")
    data = png_bytes(to_uint8(a))
    with open(path, "wb") as f:
        f.write(data)


# Images with more pixels are refused before they are decoded: a few hundred bytes of
# PNG can declare a 23 200 x 23 200 picture that decodes to 2 GB. This is Pillow's own
# default bound (89 478 485 pixels, a 9 459 x 9 459 square); a caller may pass a larger
# max_pixels (Pillow itself still refuses twice its Image.MAX_IMAGE_PIXELS).
MAX_IMAGE_PIXELS = 89_478_485


def _open(path):
    """Image.open with Pillow's decompression-bomb refusals as ValueError; the pixel
    count is checked by the callers against their own limit, so Pillow's warning for
    images between its limit and twice that is silenced."""
    Image = _pil()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            return Image.open(path)
    except Image.DecompressionBombError as exc:
        raise ValueError(str(exc)) from None


def image_size(path, max_pixels: int = MAX_IMAGE_PIXELS) -> Tuple[int, int]:
    """(width, height) of an image file read from its header only; ValueError for an
    image of more than ``max_pixels`` pixels, OSError for a file Pillow cannot read."""
    with _open(path) as im:
        w, h = im.size
    if w * h > max_pixels:
        raise ValueError(f"an image of {w} x {h} pixels exceeds the limit of "
                         f"{max_pixels} pixels (a decompression bomb?)")
    return w, h


def load_png(path, size: Optional[Tuple[int, int]] = None,
             max_pixels: int = MAX_IMAGE_PIXELS) -> np.ndarray:
    """Reads an image as (H, W, 4) float32 RGBA in [0, 1]; ``size`` = (width, height)
    resamples it. Images of more than ``max_pixels`` pixels are refused (ValueError)
    before they are decoded."""
    Image = _pil()
    if size is not None:
        size = tuple(size)
        if len(size) != 2 or not all(isinstance(v, (int, np.integer)) and 0 < v <= 2**16
                                     for v in size):
            raise ValueError(f"size must be (width, height) with integers in [1, 65536], "
                             f"got {size!r}")
        if size[0] * size[1] > max_pixels:
            raise ValueError(f"size {size[0]} x {size[1]} exceeds {max_pixels} pixels")
    image_size(path, max_pixels)
    with _open(path) as im:
        im = im.convert("RGBA")
        if size is not None and tuple(im.size) != size:
            im = im.resize(size, Image.LANCZOS)
        return np.asarray(im, dtype=np.float32) / 255.0


def load_target(path, longest_side: int) -> np.ndarray:
    """Reads an image for fitting, resampled so that its longer side is ``longest_side``
    pixels (the other side rounded, at least 1), as (H, W, 4) float32 RGBA."""
    w, h = image_size(path)
    k = longest_side / max(w, h)
    return load_png(path, size=(max(1, round(w * k)), max(1, round(h * k))))
