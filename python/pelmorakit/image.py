"""PNG reading and writing (through Pillow) and colour parsing."""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

__all__ = ["save_png", "load_png", "load_target", "parse_color", "to_uint8"]


def _pil():
    try:
        from PIL import Image, ImageColor
    except ImportError as exc:  # pragma: no cover - Pillow is an optional dependency
        raise ImportError("PNG support needs Pillow (pip install pillow)") from exc
    return Image, ImageColor


def parse_color(text: str) -> Tuple[float, float, float, float]:
    """A CSS colour ("white", "#ff8000", "#ff800080", "rgb(1,2,3)") or "none" as RGBA."""
    t = text.strip().lower()
    if t in ("none", "transparent"):
        return (0.0, 0.0, 0.0, 0.0)
    _, ImageColor = _pil()
    try:
        rgba = ImageColor.getrgb(t)
    except ValueError:
        raise ValueError(f"unknown colour {text!r}") from None
    if len(rgba) == 3:
        rgba = (*rgba, 255)
    return tuple(c / 255.0 for c in rgba)


def to_uint8(image: np.ndarray) -> np.ndarray:
    a = np.asarray(image, dtype=np.float64)
    return np.round(np.clip(np.nan_to_num(a), 0.0, 1.0) * 255.0).astype(np.uint8)


def save_png(path, image: np.ndarray) -> None:
    """Writes an (H, W), (H, W, 3) or (H, W, 4) float image with values in [0, 1]."""
    Image, _ = _pil()
    a = np.asarray(image)
    if a.ndim == 3 and a.shape[2] == 1:
        a = a[..., 0]
    if not (a.ndim == 2 or (a.ndim == 3 and a.shape[2] in (3, 4))):
        raise ValueError(f"image must be (H, W), (H, W, 3) or (H, W, 4), got {a.shape}")
    mode = {2: "L", 3: "RGB", 4: "RGBA"}[a.shape[2] if a.ndim == 3 else 2]
    Image.fromarray(to_uint8(a), mode).save(path, format="PNG")


def load_png(path, size: Optional[Tuple[int, int]] = None) -> np.ndarray:
    """Reads an image as (H, W, 4) float32 RGBA in [0, 1]; ``size`` = (width, height)
    resamples it."""
    Image, _ = _pil()
    with Image.open(path) as im:
        im = im.convert("RGBA")
        if size is not None and tuple(im.size) != tuple(size):
            im = im.resize(tuple(int(s) for s in size), Image.LANCZOS)
        return np.asarray(im, dtype=np.float32) / 255.0


def load_target(path, longest_side: int) -> np.ndarray:
    """Reads an image for fitting, resampled so that its longer side is ``longest_side``
    pixels (the other side rounded, at least 1), as (H, W, 4) float32 RGBA."""
    Image, _ = _pil()
    with Image.open(path) as im:
        w, h = im.size
    k = longest_side / max(w, h)
    return load_png(path, size=(max(1, round(w * k)), max(1, round(h * k))))
