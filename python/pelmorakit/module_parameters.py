"""Where each parameter of a scene lives in its module scene's flat parameter vector.

A built ``pelmora.Scene`` hands out all its parameter values (and, after a backward pass,
all their derivatives) as one float32 vector and takes new values the same way
(``get_parameters``, ``get_derivatives``, ``set_parameters``). This module maps the keys of
``Scene.parameter_items`` onto that vector, in the module's order: per shape its half
stroke width and its geometry, per group its 3x3 transform and its fill and stroke paint
values, per opacity layer its opacity. Values are stored the way the module keeps them:
half widths, RGBA colours, a radial gradient's focal point as an offset from its centre.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import numpy as np

from .scene import Circle, Constant, Ellipse, LinearGradient, Rect

__all__ = ["Slot", "ParameterLayout"]


@dataclass(frozen=True)
class Slot:
    """``size`` floats from ``offset``, read as an array of ``shape``."""
    offset: int
    shape: Tuple[int, ...]
    size: int = field(init=False)

    def __post_init__(self):
        object.__setattr__(self, "size", math.prod(self.shape))

    @property
    def indices(self) -> np.ndarray:
        return np.arange(self.offset, self.offset + self.size)

    def of(self, flat: np.ndarray) -> np.ndarray:
        return flat[self.offset:self.offset + self.size].reshape(self.shape)


def _paint_slots(paint, d: dict, offset: int) -> Tuple[Dict[str, Slot], int]:
    slots: Dict[str, Slot] = {}

    def take(name, shape):
        nonlocal offset
        slots[name] = Slot(offset, shape)
        offset += slots[name].size

    if isinstance(paint, Constant):
        take("color", (4,))
        return slots, offset
    n = int(d["offsets"].shape[0])
    if isinstance(paint, LinearGradient):
        take("begin", (2,))
        take("end", (2,))
    else:
        take("center", (2,))
        take("radius", (2,))
        take("focal_offset", (2,))
        take("focal_radius", ())
        take("transform", (2, 2))
    take("offsets", (n,))
    take("colors", (n, 4))
    return slots, offset


class ParameterLayout:
    """Slots of every shape, group and layer parameter, computed from the checked scene
    data of a module scene (only its structure is read: kinds, counts, paint types)."""

    def __init__(self, scene, shape_data: List[dict], group_data: List[dict]):
        offset = 0
        self.shapes: List[Dict[str, Slot]] = []
        for s, d in zip(scene.shapes, shape_data):
            slots = {"stroke_width": Slot(offset, ())}
            offset += 1
            if isinstance(s, Circle):
                names = (("radius", ()), ("center", (2,)))
            elif isinstance(s, (Ellipse,)):
                names = (("radius", (2,)), ("center", (2,)))
            elif isinstance(s, Rect):
                names = (("p_min", (2,)), ("p_max", (2,)))
            else:
                n = int(d["points"].shape[0])
                names = (("points", (n, 2)),) + ((("thickness", (n,)),)
                                                 if d["thickness"] is not None else ())
            for name, shape in names:
                slots[name] = Slot(offset, shape)
                offset += slots[name].size
            self.shapes.append(slots)
        self.groups: List[Dict[str, object]] = []
        for d in group_data:
            slots: Dict[str, object] = {"transform": Slot(offset, (3, 3))}
            offset += 9
            for role in ("fill", "stroke"):
                checked = d[role]
                if checked is None:
                    slots[role] = None
                    continue
                slots[role], offset = _paint_slots(checked[0], checked[1], offset)
            self.groups.append(slots)
        self.layers: List[Slot] = []
        for _ in getattr(scene, "opacity_layers", []):
            self.layers.append(Slot(offset, ()))
            offset += 1
        self.size = offset

    def slot(self, key: tuple) -> Optional[Slot]:
        """The slot under a parameter key, or None for keys stored in another form
        (a radial gradient's focal point, an offset in the module)."""
        if key[0] == "shapes":
            return self.shapes[key[1]].get(key[2])
        if key[0] == "opacity_layers":
            return self.layers[key[1]]
        slots = self.groups[key[1]]
        if len(key) == 3:
            return slots.get(key[2])
        paint = slots.get(key[2])
        return None if paint is None else paint.get(key[3])

    def derivatives(self, group_data, flat: np.ndarray):
        """(shapes, groups, layers) derivative dicts of ``SceneGrad`` read from the flat
        derivative vector: full widths (the module's are half widths), a radial focal
        point's own derivative split off its centre's."""
        shapes = []
        for slots in self.shapes:
            out = {}
            for name, slot in slots.items():
                v = slot.of(flat)
                if name == "stroke_width":
                    out[name] = np.float32(0.5 * v)
                elif name == "thickness":
                    out[name] = 0.5 * v  # module widths are half widths
                else:
                    out[name] = v.copy() if v.ndim else np.float32(v)
            shapes.append(out)
        groups = []
        for slots, d in zip(self.groups, group_data):
            out = {"transform": slots["transform"].of(flat).copy()}
            for role in ("fill", "stroke"):
                paint_slots = slots[role]
                if paint_slots is None:
                    out[role] = None
                    continue
                paint = d[role][0]
                res = {name: (slot.of(flat).copy() if slot.shape else np.float32(slot.of(flat)))
                       for name, slot in paint_slots.items()}
                if "focal_offset" in res:
                    d_offset = res.pop("focal_offset")
                    # A focal point of its own stays put when the centre moves (the offset
                    # changes); without one it is the centre and moves with it.
                    if paint.focal is not None:
                        res["center"] = res["center"] - d_offset
                    res = {"center": res["center"], "radius": res["radius"], "focal": d_offset,
                           "focal_radius": res["focal_radius"], "transform": res["transform"],
                           "offsets": res["offsets"], "colors": res["colors"]}
                out[role] = res
            groups.append(out)
        layers = [{"opacity": np.float32(slot.of(flat))} for slot in self.layers]
        return shapes, groups, layers
