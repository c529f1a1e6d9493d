"""In-place updates of a module scene's parameter values.

An ``UpdatePlan`` is made once for a set of parameter keys (an optimiser's keys, say) and
then applied to whole new flat value vectors: it knows where each key's values lie and
runs the checks that scene validation would run on them as a few array operations over
all keys at once (finite, within the coordinate bound, positive radii, ordered rectangle
corners, paths of non-zero length, shapes that stay within the coordinate bound on the
canvas, opacities in [0, 1]). A refusal names the key's shape, group or layer, like the
full validation; only when an array check fails are the keys looked at one by one to
find it.

Keys whose value the module stores in another form or that other values' checks depend
on (stroke widths, thicknesses, transforms, gradient stop offsets, radial gradients'
centres, radii, focal points and transforms) have no plan: the scene is validated and
built again for them.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Tuple

import numpy as np

from .module_parameters import Slot
from .scene import (MAX_COORDINATE, Circle, Constant, Ellipse, LinearGradient, Path, Rect,
                    _as_float64, _canvas_bounds, _color, _float_array, _scalar)

__all__ = ["UpdatePlan", "update_plan"]

# Checks a value kind needs; "position" values are also bounded by MAX_COORDINATE.
_SHAPE_KEYS = {Path: ("points",), Circle: ("center", "radius"), Ellipse: ("center", "radius"),
               Rect: ("p_min", "p_max")}


def _key_kind(ms, key: tuple) -> Optional[str]:
    """What a key holds, or None when it cannot be updated in place."""
    if key[0] == "shapes" and len(key) == 3:
        s = ms.scene.shapes[key[1]]
        if key[2] not in _SHAPE_KEYS.get(type(s), ()):
            return None
        if key[2] == "radius":
            return "circle_radius" if isinstance(s, Circle) else "ellipse_radius"
        return key[2] if key[2] == "points" else "corner" if isinstance(s, Rect) else "center"
    if key[0] == "opacity_layers" and len(key) == 3 and key[2] == "opacity":
        return "opacity"
    if key[0] == "groups" and len(key) == 4 and key[2] in ("fill", "stroke"):
        checked = ms.group_data[key[1]][key[2]]
        if checked is None:
            return None
        paint = checked[0]
        if isinstance(paint, Constant) and key[3] == "color":
            return "color"
        if isinstance(paint, LinearGradient) and key[3] in ("begin", "end"):
            return "gradient_position"
        if not isinstance(paint, Constant) and key[3] == "colors":
            return "colors"
    return None


def _describe(ms, key: tuple) -> str:
    if key[0] == "shapes":
        return f"shape {key[1]} ({type(ms.scene.shapes[key[1]]).__name__}) {key[2]}"
    if key[0] == "opacity_layers":
        return f"opacity layer {key[1]} opacity"
    return f"group {key[1]} {key[2]} {key[3]}"


def update_plan(ms, keys) -> Optional["UpdatePlan"]:
    """The plan for ``keys`` (None when one of them cannot be updated in place)."""
    kinds = [_key_kind(ms, k) for k in keys]
    if any(kind is None for kind in kinds):
        return None
    return UpdatePlan(ms, list(keys), kinds)


def _cat(parts: List[np.ndarray]) -> np.ndarray:
    return np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)


class UpdatePlan:
    def __init__(self, ms, keys: List[tuple], kinds: List[str]):
        layout = ms.layout
        self.keys, self.kinds = keys, kinds
        self.slots: List[Slot] = [layout.slot(k) for k in keys]
        self.what = [_describe(ms, k) for k in keys]
        self.changed = _cat([s.indices for s in self.slots])
        bounded = [s.indices for s, kind in zip(self.slots, kinds)
                   if kind in ("points", "center", "corner", "circle_radius", "ellipse_radius",
                               "gradient_position")]
        self.bounded = _cat(bounded)
        self.positive = _cat([s.indices for s, kind in zip(self.slots, kinds)
                              if kind in ("circle_radius", "ellipse_radius")])
        self.unit = _cat([s.indices for s, kind in zip(self.slots, kinds) if kind == "opacity"])
        # Shapes whose outline moves: their boxes are checked on the canvas again.
        moved = sorted({k[1] for k, kind in zip(keys, kinds)
                        if kind in ("points", "center", "corner", "circle_radius",
                                    "ellipse_radius")})
        self.paths = [i for i in moved if isinstance(ms.scene.shapes[i], Path)]
        self.others = [i for i in moved if i not in self.paths]
        self.rects = [i for i in self.others if isinstance(ms.scene.shapes[i], Rect)]
        path_slots = [layout.shapes[i]["points"] for i in self.paths]
        self.path_x = _cat([s.indices[0::2] for s in path_slots])
        self.path_starts = np.cumsum([0] + [s.shape[0] for s in path_slots[:-1]]).astype(np.int64)
        self.path_reach = np.array([ms.stroke_reach(i) for i in self.paths], dtype=np.float64)
        self.path_groups = [ms.groups_of_shape(i) for i in self.paths]
        self.identity_only = np.array([all(m is None for _, m in gs) for gs in self.path_groups],
                                      dtype=bool)

    # Placing values given by key --------------------------------------------------------

    def place(self, ms, values: Dict[tuple, object], flat: np.ndarray) -> None:
        """Writes each key's value (the caller's form) into ``flat`` as the module keeps
        it, with the per-value checks of scene validation (shape, finiteness, bounds)."""
        for key, slot, kind, what in zip(self.keys, self.slots, self.kinds, self.what):
            value = values[key]
            if kind == "points":
                v = _float_array(value, slot.shape, what, MAX_COORDINATE)
            elif kind in ("center", "corner", "gradient_position", "ellipse_radius"):
                v = _float_array(value, (2,), what, MAX_COORDINATE)
            elif kind == "circle_radius":
                v = _scalar(value, what, 0.0, strict=True, limit=MAX_COORDINATE)
            elif kind == "opacity":
                v = _scalar(value, what, 0.0)
            elif kind == "color":
                v = _color(value, what)
            else:  # gradient colours, RGB or RGBA rows
                n = slot.shape[0]
                rows = _as_float64(value, what)
                if rows.ndim != 2 or rows.shape[0] != n or rows.shape[1] not in (3, 4):
                    raise ValueError(f"{what} must have shape ({n}, 4) to match {n} offsets, "
                                     f"got {rows.shape}")
                if rows.shape[1] == 3:
                    rows = np.concatenate([rows, np.ones((n, 1))], axis=1)
                v = _float_array(rows, (n, 4), what)
            flat[slot.offset:slot.offset + slot.size] = np.reshape(v, -1)

    # Checking a whole vector ------------------------------------------------------------

    def check(self, ms, flat: np.ndarray) -> None:
        """ValueError, naming the shape, group or layer, for new values that scene
        validation would refuse. Every unchanged value passed it already."""
        changed = flat[self.changed]
        if not np.isfinite(changed).all():
            self._refuse(flat, lambda v, kind: not np.isfinite(v).all(),
                         "must be finite (in float32 range)")
        if self.bounded.size and not float(np.abs(flat[self.bounded]).max()) <= MAX_COORDINATE:
            self._refuse(flat, lambda v, kind: kind != "color" and kind != "colors"
                         and kind != "opacity" and not float(np.abs(v).max()) <= MAX_COORDINATE,
                         f"must be within +-{MAX_COORDINATE:g}")
        if self.positive.size and not (flat[self.positive] > 0).all():
            self._refuse(flat, lambda v, kind: kind.endswith("radius") and not (v > 0).all(),
                         "must be positive")
        if self.unit.size and not ((flat[self.unit] >= 0) & (flat[self.unit] <= 1)).all():
            self._refuse(flat, lambda v, kind: kind == "opacity" and not 0 <= float(v) <= 1,
                         "must be in [0, 1]")
        for i in self.rects:
            slots = ms.layout.shapes[i]
            p_min, p_max = slots["p_min"].of(flat), slots["p_max"].of(flat)
            if np.any(p_max <= p_min):
                raise ValueError(f"shape {i} (Rect) p_max must exceed p_min in x and y, got "
                                 f"p_min={p_min.tolist()} p_max={p_max.tolist()}")
        self._check_paths(ms, flat)
        for i in self.others:
            d = dict(ms.shape_data[i], bounds=self._box(ms, i, flat))
            for g, matrix in ms.groups_of_shape(i):
                _canvas_bounds(matrix, d, f"group {g} shape {i}")

    def _check_paths(self, ms, flat: np.ndarray) -> None:
        if not self.paths:
            return
        xs, ys = flat[self.path_x], flat[self.path_x + 1]
        lo = np.stack([np.minimum.reduceat(xs, self.path_starts),
                       np.minimum.reduceat(ys, self.path_starts)], axis=1)
        hi = np.stack([np.maximum.reduceat(xs, self.path_starts),
                       np.maximum.reduceat(ys, self.path_starts)], axis=1)
        flat_paths = (lo == hi).all(axis=1)
        if flat_paths.any():
            k = int(np.argmax(flat_paths))
            i = self.paths[k]
            n = ms.layout.shapes[i]["points"].shape[0]
            raise ValueError(f"shape {i} (Path) has zero length: all its {n} points are "
                             f"{lo[k].tolist()}")
        # Groups without a transform: the stroke-grown boxes must stay within the bound.
        lo64, hi64 = lo.astype(np.float64), hi.astype(np.float64)
        reach = self.path_reach[:, None]
        extent = np.maximum(-(lo64 - reach).min(axis=1), (hi64 + reach).max(axis=1))
        suspect = ~self.identity_only | ~(extent <= MAX_COORDINATE)
        for k in np.nonzero(suspect)[0]:
            i = self.paths[k]
            d = dict(ms.shape_data[i], bounds=(lo[k], hi[k]))
            for g, matrix in self.path_groups[k]:
                _canvas_bounds(matrix, d, f"group {g} shape {i}")

    @staticmethod
    def _box(ms, i: int, flat: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        slots = ms.layout.shapes[i]
        if "p_min" in slots:
            return slots["p_min"].of(flat), slots["p_max"].of(flat)
        center, radius = slots["center"].of(flat), slots["radius"].of(flat)
        # Shape validation forms the box in float32 as well.
        return (center - radius).astype(np.float32), (center + radius).astype(np.float32)

    def _refuse(self, flat: np.ndarray, bad, message: str) -> None:
        for slot, kind, what in zip(self.slots, self.kinds, self.what):
            if bad(slot.of(flat), kind):
                raise ValueError(f"{what} {message}")
        raise AssertionError("an array check failed but no key holds the value")
