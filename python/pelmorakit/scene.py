"""Scene description: shapes, paints, groups and the reconstruction filter.

The classes here are plain containers that users build and mutate freely (numbers, lists,
numpy arrays). Nothing is checked when they are created: every check happens when a scene
is handed to the renderer, in ``_build_module_scene``, which validates dtypes, shapes,
sizes and values first and only then passes addresses to the extension module. A wrong
address or size there would read past an array, so that order matters.

Conventions:

* Coordinates are canvas pixels; a group's ``transform`` maps its shapes' own coordinates
  to the canvas. Paints (gradient ends, centres and radii) live in canvas coordinates and
  are not affected by the group transform.
* ``stroke_width`` and a path's per-point ``thickness`` are the full visible stroke width,
  as in SVG. A group's ``stroke_cap``, ``stroke_join`` and ``miter_limit`` choose the
  ends and corners of its strokes (round by default) in sampled and exact coverage;
  prefiltered rendering draws round ones only and refuses the others.
* Colours are RGBA, straight (not premultiplied) alpha, nominally in [0, 1].
* Within one group the fill is composited over the stroke; groups are composited in list
  order, later groups on top. An opacity layer composites a run of groups on its own and
  blends the result with one opacity (SVG group opacity).
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = [
    "Circle", "Ellipse", "Rect", "Path", "Constant", "LinearGradient", "RadialGradient",
    "ShapeGroup", "OpacityLayer", "Filter", "Scene", "FILTER_TYPES",
]

FILTER_TYPES = ("box", "tent", "parabolic", "hann")

# Four cubic arcs approximate a quarter circle each with this control distance
# (radius 1); the error of the outline is below 0.03 % of the radius.
_KAPPA = 0.5522847498307936


# ---------------------------------------------------------------------------------------
# Shapes


@dataclass
class Circle:
    radius: float
    center: Any
    stroke_width: float = 0.0

    _params = ("radius", "center", "stroke_width")

    def to_path(self) -> "Path":
        return _ellipse_path(self.center, (self.radius, self.radius), self.stroke_width)


@dataclass
class Ellipse:
    """Axis-aligned ellipse (in its group's shape space) with semi-axes ``radius``."""
    radius: Any
    center: Any
    stroke_width: float = 0.0

    _params = ("radius", "center", "stroke_width")

    def to_path(self) -> "Path":
        return _ellipse_path(self.center, self.radius, self.stroke_width)


@dataclass
class Rect:
    p_min: Any
    p_max: Any
    stroke_width: float = 0.0

    _params = ("p_min", "p_max", "stroke_width")

    def to_path(self) -> "Path":
        (x0, y0), (x1, y1) = np.asarray(self.p_min, float), np.asarray(self.p_max, float)
        return Path(np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]]), [0, 0, 0, 0],
                    is_closed=True, stroke_width=self.stroke_width)


@dataclass
class Path:
    """Piecewise polynomial outline.

    ``points`` is (N, 2). ``num_control_points`` holds one entry per segment: 0 for a line,
    1 for a quadratic and 2 for a cubic Bezier segment; segment i starts at the point that
    follows the previous segment's control points. A closed path stores every point once
    (its last segment ends at point 0, so N = sum(1 + k)); an open path stores its final
    end point too (N = sum(1 + k) + 1). ``None`` means straight lines through all points.
    ``thickness`` (N,), if given, is a per-point stroke width used instead of
    ``stroke_width`` and interpolated along the segments."""
    points: Any
    num_control_points: Any = None
    thickness: Any = None
    is_closed: bool = True
    stroke_width: float = 0.0
    use_distance_approx: bool = False

    _params = ("points", "thickness", "stroke_width")

    def segment_kinds(self, what: str = "path") -> np.ndarray:
        """The segment kinds as int32; ValueError (naming ``what``) unless every entry is
        exactly 0, 1 or 2. The values are checked before any conversion, so 1.5 or
        -4294967295 cannot turn into a valid kind."""
        if self.num_control_points is None:
            n = len(_as_float64(self.points, f"{what} points").reshape(-1, 2))
            return np.zeros(n if self.is_closed else max(n - 1, 0), dtype=np.int32)
        return _segment_kinds(self.num_control_points, what)

    def to_path(self) -> "Path":
        return self


def _ellipse_path(center, radius, stroke_width) -> Path:
    cx, cy = np.asarray(center, float)
    rx, ry = np.broadcast_to(np.asarray(radius, float), (2,))
    pts = []
    for q in range(4):
        a0, a1 = q * np.pi / 2, (q + 1) * np.pi / 2
        p0 = np.array([np.cos(a0), np.sin(a0)])
        p3 = np.array([np.cos(a1), np.sin(a1)])
        t0 = np.array([-np.sin(a0), np.cos(a0)])
        t1 = np.array([-np.sin(a1), np.cos(a1)])
        pts += [p0, p0 + _KAPPA * t0, p3 - _KAPPA * t1]
    pts = np.array(pts) * [rx, ry] + [cx, cy]
    return Path(pts, [2, 2, 2, 2], is_closed=True, stroke_width=stroke_width)


Shape = Union[Circle, Ellipse, Rect, Path]


# ---------------------------------------------------------------------------------------
# Paints


@dataclass
class Constant:
    color: Any

    _params = ("color",)


@dataclass
class LinearGradient:
    """Colour ramp along the axis from ``begin`` to ``end`` (canvas coordinates).

    ``offsets`` (n,) strictly increasing, ``colors`` (n, 4) RGBA. ``spread`` says how the
    ramp continues beyond the axis: "pad" (the end colours continue), "reflect" (back and
    forth) or "repeat" (restarting every axis length)."""
    begin: Any
    end: Any
    offsets: Any
    colors: Any
    spread: str = "pad"

    _params = ("begin", "end", "offsets", "colors")


@dataclass
class RadialGradient:
    """Radial colour ramp, SVG's radialGradient. Offset 1 lies on the end ellipse: the
    points p (canvas coordinates) with |transform (p - center) / radius| = 1, so with the
    default transform (identity; a 2x2 matrix from canvas offsets into the gradient's
    frame) the axis-aligned ellipse with semi-axes ``radius`` around ``center``. Offset 0
    lies on the start circle around ``focal`` (a canvas point, the centre when ``None``)
    with radius ``focal_radius`` (a fraction of the end circle, SVG's fr / r); between
    them the circles are interpolated, and the start circle must lie inside the end
    circle. ``spread`` as for LinearGradient."""
    center: Any
    radius: Any
    offsets: Any
    colors: Any
    focal: Any = None
    focal_radius: Any = 0.0
    transform: Any = None
    spread: str = "pad"

    _params = ("center", "radius", "offsets", "colors", "focal", "focal_radius", "transform")


SPREAD_METHODS = ("pad", "reflect", "repeat")


Paint = Union[Constant, LinearGradient, RadialGradient]


def as_paint(value) -> Optional[Paint]:
    """``None``, a paint object, or 3/4 colour components (a constant paint)."""
    if value is None or isinstance(value, (Constant, LinearGradient, RadialGradient)):
        return value
    return Constant(value)


# ---------------------------------------------------------------------------------------
# Groups, filter, scene


@dataclass
class ShapeGroup:
    """Binds shapes (indices into ``Scene.shapes``) to a fill and a stroke paint.

    ``fill`` / ``stroke``: ``None``, a paint, or RGB(A) components. The fill covers the
    points inside the union of the group's shapes under ``fill_rule`` ("nonzero" or
    "evenodd"), the winding numbers of all shapes adding up. ``transform`` is the 3x3
    matrix from the shapes' coordinates to the canvas (identity when ``None``). The stroke
    ends in ``stroke_cap`` ("butt", "round" or "square") at the open ends of paths and
    turns in ``stroke_join`` ("miter", "round" or "bevel") where path segments meet; a
    miter longer than ``miter_limit`` (at least 1) times the stroke width becomes a bevel,
    as in SVG (a rectangle's corners take the join too). ``clip``: ``None`` or the index of
    another group whose fill region (its shapes, fill rule and transform, painted or not)
    clips this one: nothing of this group is drawn outside it. A clip group usually has no
    paints; it may be clipped itself, which intersects the regions."""
    shape_ids: Any
    fill: Any = None
    stroke: Any = None
    fill_rule: str = "nonzero"
    transform: Any = None
    stroke_cap: str = "round"
    stroke_join: str = "round"
    miter_limit: float = 4.0
    clip: Optional[int] = None

    _params = ("transform",)


@dataclass
class OpacityLayer:
    """Groups ``first_group`` .. ``first_group + num_groups - 1`` composited on their own
    (over transparency) and the result blended over what lies below with ``opacity`` in
    [0, 1]: where two of its groups overlap the upper one shows at that opacity, not a
    mix of both. Layers may nest; two layers' group ranges are disjoint or one contains
    the other."""
    first_group: int
    num_groups: int
    opacity: Any = 1.0

    _params = ("opacity",)


@dataclass
class Filter:
    """Reconstruction filter: "box", "tent", "parabolic" or "hann", radius in pixels."""
    type: str = "box"
    radius: float = 0.5


@dataclass
class Scene:
    canvas_width: int
    canvas_height: int
    shapes: List[Shape] = field(default_factory=list)
    groups: List[ShapeGroup] = field(default_factory=list)
    opacity_layers: List[OpacityLayer] = field(default_factory=list)

    def add(self, shape: Shape, fill=None, stroke=None, fill_rule: str = "nonzero",
            transform=None, **stroke_style) -> int:
        """Append a shape in a group of its own; returns the group index. ``stroke_style``:
        the group's stroke_cap, stroke_join and miter_limit."""
        self.shapes.append(shape)
        self.groups.append(ShapeGroup([len(self.shapes) - 1], fill, stroke, fill_rule,
                                      transform, **stroke_style))
        return len(self.groups) - 1

    # Parameters are addressed by keys such as ("shapes", 3, "points"),
    # ("groups", 0, "fill", "colors") or ("groups", 0, "transform"); gradients use the
    # same keys (SceneGrad.items()).
    def parameter_items(self) -> Iterator[Tuple[tuple, Any]]:
        for i, s in enumerate(self.shapes):
            for name in s._params:
                value = getattr(s, name)
                if value is not None:
                    yield ("shapes", i, name), value
        for g, grp in enumerate(self.groups):
            for role in ("fill", "stroke"):
                paint = as_paint(getattr(grp, role))
                if paint is not None:
                    for name in paint._params:
                        value = getattr(paint, name)
                        if value is not None:
                            yield ("groups", g, role, name), value
            if grp.transform is not None:
                yield ("groups", g, "transform"), grp.transform
        for l, layer in enumerate(self.opacity_layers):
            yield ("opacity_layers", l, "opacity"), layer.opacity

    def map_parameters(self, fn: Callable[[tuple, Any], Any]) -> "Scene":
        """A copy of the scene whose every parameter value v under key k is fn(k, v)."""
        shapes = [dataclasses.replace(s) for s in self.shapes]
        groups = []
        for g, grp in enumerate(self.groups):
            grp = dataclasses.replace(grp)
            for role in ("fill", "stroke"):
                paint = as_paint(getattr(grp, role))
                if paint is not None:
                    paint = dataclasses.replace(paint)
                    for name in paint._params:
                        if getattr(paint, name) is not None:
                            setattr(paint, name, fn(("groups", g, role, name),
                                                    getattr(paint, name)))
                setattr(grp, role, paint)
            if grp.transform is not None:
                grp.transform = fn(("groups", g, "transform"), grp.transform)
            groups.append(grp)
        for i, s in enumerate(shapes):
            for name in s._params:
                if getattr(s, name) is not None:
                    setattr(s, name, fn(("shapes", i, name), getattr(s, name)))
        layers = [dataclasses.replace(layer, opacity=fn(("opacity_layers", l, "opacity"), layer.opacity))
                  for l, layer in enumerate(self.opacity_layers)]
        return Scene(self.canvas_width, self.canvas_height, shapes, groups, layers)

    def get_parameter(self, key: tuple):
        """The value under ``key`` as it is stored: a fill given as an RGBA tuple is
        returned as that tuple, and the scene is not changed."""
        if self._is_bare_color(key):
            return getattr(self.groups[key[1]], key[2])
        return getattr(self._owner(key), key[-1])

    def set_parameter(self, key: tuple, value) -> None:
        if self._is_bare_color(key):
            setattr(self.groups[key[1]], key[2], value)
        else:
            setattr(self._owner(key), key[-1], value)

    def parameter_setter(self, key: tuple) -> Callable[[Any], None]:
        """``set_parameter(key, .)`` with the owner looked up once, for loops that set the
        same keys every step (the owner objects must stay in place meanwhile)."""
        if self._is_bare_color(key):
            owner, name = self.groups[key[1]], key[2]
        else:
            owner, name = self._owner(key), key[-1]
        return lambda value: setattr(owner, name, value)

    def _is_bare_color(self, key: tuple) -> bool:
        """A paint given as colour components (no Constant around it)."""
        return (key[0] == "groups" and len(key) == 4 and key[3] == "color"
                and as_paint(getattr(self.groups[key[1]], key[2])) is not
                getattr(self.groups[key[1]], key[2]))

    def _owner(self, key: tuple):
        if key[0] == "shapes":
            return self.shapes[key[1]]
        if key[0] == "opacity_layers":
            return self.opacity_layers[key[1]]
        grp = self.groups[key[1]]
        if len(key) == 3:
            return grp
        paint = getattr(grp, key[2])
        if paint is None:
            raise KeyError(f"group {key[1]} has no {key[2]} paint")
        return paint


# ---------------------------------------------------------------------------------------
# Validation helpers. Each returns a fresh, C-contiguous array of the module's element
# type; the messages name the offending object so that a user can find it. Every
# refusal is a ValueError: no other exception type may escape for caller data.

# Canvas sizes, shape and group counts are 32-bit signed ints inside the module.
MAX_INT32 = 2**31 - 1

# Bound on every coordinate, radius and stroke width, in shape space and on the canvas.
# The module squares coordinate differences in float32: below 1e18 a squared distance
# ((2e18)^2 * 2 = 8e36) and an outline length stay far inside float32's 3.4e38.
MAX_COORDINATE = 1e18

# Layers (a group's fill or stroke covering the point) that the module composites at one
# sample point (64 with prefiltering); a render that meets more fails after its pass.
MAX_LAYERS = 256

# Filter radii above this many pixels make the per-pixel filter weights (about
# 1 / radius^2) lose float32 precision and the footprint of each sample cover whole
# images; no useful filter is that wide.
MAX_FILTER_RADIUS = 1e4


def _as_float64(value, what: str) -> np.ndarray:
    """``value`` as a float64 array; ValueError for anything that is not real numbers
    (objects, dicts, strings, complex numbers, ragged lists, ints beyond float range)."""
    if isinstance(value, (str, bytes)):
        raise ValueError(f"{what} must be numeric, got the string {value!r}")
    try:
        raw = np.asarray(value)
        if raw.dtype.kind in "USVc":
            kind = "complex" if raw.dtype.kind == "c" else "text"
            raise ValueError(f"{what} must be real numbers, got {kind} values")
        a = np.asarray(raw, dtype=np.float64)
    except (TypeError, ValueError, OverflowError) as exc:
        if str(exc).startswith(what):
            raise
        raise ValueError(f"{what} must be numeric: {exc}") from None
    return a


def _float_array(value, shape: tuple, what: str, limit: Optional[float] = None) -> np.ndarray:
    a = _as_float64(value, what)
    if a.shape != shape:
        want = "(" + ", ".join("N" if s is None else str(s) for s in shape) + ")"
        raise ValueError(f"{what} must have shape {want}, got {a.shape}")
    with np.errstate(over="ignore"):  # overflow shows up as inf just below
        a32 = a.astype(np.float32, order="C")
    # (array methods: the np.all/np.max wrappers cost more than the work on small arrays)
    if not np.isfinite(a32).all():
        raise ValueError(f"{what} must be finite (in float32 range)")
    if limit is not None and a32.size and float(np.abs(a32).max()) > limit:
        bound = f"at most {limit:g} in magnitude" if a32.ndim == 0 else f"within +-{limit:g}"
        raise ValueError(f"{what} must be {bound}, got {float(np.abs(a32).max()):g}")
    return a32


def _float_rows(value, cols: int, what: str, limit: Optional[float] = None) -> np.ndarray:
    a = _as_float64(value, what)
    if a.ndim != 2 or a.shape[1] != cols:
        raise ValueError(f"{what} must have shape (N, {cols}), got {a.shape}")
    return _float_array(a, a.shape, what, limit)


def _scalar(value, what: str, minimum: Optional[float] = None, strict: bool = False,
            limit: Optional[float] = None) -> float:
    a = _float_array(value, (), what, limit)
    v = float(a.item())
    if minimum is not None and (v < minimum or (strict and v == minimum)):
        op = ">" if strict else ">="
        raise ValueError(f"{what} must be {op} {minimum}, got {v}")
    return v


def _coordinate(value, shape: tuple, what: str) -> np.ndarray:
    return _float_array(value, shape, what, MAX_COORDINATE)


def _length(value, what: str, strict: bool = False) -> float:
    return _scalar(value, what, 0.0, strict=strict, limit=MAX_COORDINATE)


def _flag(value, what: str) -> bool:
    if isinstance(value, (bool, np.bool_)) or (isinstance(value, (int, np.integer))
                                               and value in (0, 1)):
        return bool(value)
    raise ValueError(f"{what} must be True or False, got {value!r}")


def _index_array(value, what: str) -> np.ndarray:
    """A 1-D array of exact integers (as float64), checked before any integer cast."""
    if np.asarray(value).dtype.kind == "b":  # True is 1 to numpy, not to a reader
        raise ValueError(f"{what} must be integers, got booleans")
    a = _as_float64(value, what)
    if a.ndim > 1:
        raise ValueError(f"{what} must be a flat list, got shape {a.shape}")
    a = a.reshape(-1)
    if not np.isfinite(a).all() or not (a == np.round(a)).all():
        raise ValueError(f"{what} must be integers, got {a.tolist()[:8]}")
    return a


def _segment_kinds(value, what: str) -> np.ndarray:
    kinds = _index_array(value, f"{what} num_control_points")
    if np.asarray(value).ndim == 0:
        raise ValueError(f"{what} num_control_points must be a list with one entry per "
                         f"segment, got {value!r}")
    if not ((kinds == 0) | (kinds == 1) | (kinds == 2)).all():
        raise ValueError(f"{what} num_control_points entries must be 0 (line), 1 (quadratic) "
                         f"or 2 (cubic), got {sorted(set(kinds.tolist()))[:8]}")
    return np.ascontiguousarray(kinds, dtype=np.int32)


def _color(value, what: str) -> np.ndarray:
    if isinstance(value, str):
        raise ValueError(f"{what} must have 3 or 4 components (RGB[A]), got {value!r}")
    a = _as_float64(value, what).reshape(-1)
    if a.shape not in ((3,), (4,)):
        raise ValueError(f"{what} must have 3 or 4 components (RGB[A]), got {value!r}")
    if a.shape == (3,):
        a = np.append(a, 1.0)
    return _float_array(a, (4,), what)


def _check_stops(paint, what: str) -> Tuple[np.ndarray, np.ndarray]:
    offsets = _as_float64(paint.offsets, f"{what} offsets").reshape(-1)
    n = offsets.shape[0]
    if n < 1:
        raise ValueError(f"{what}: a gradient needs at least one stop")
    offsets = _float_array(offsets, (n,), f"{what} offsets")
    colors = _as_float64(paint.colors, f"{what} colors")
    if colors.ndim != 2 or colors.shape[0] != n or colors.shape[1] not in (3, 4):
        raise ValueError(f"{what} colors must have shape ({n}, 4) to match {n} offsets, "
                         f"got {colors.shape}")
    if colors.shape[1] == 3:
        colors = np.concatenate([colors, np.ones((n, 1))], axis=1)
    colors = _float_array(colors, (n, 4), f"{what} colors")
    if n > 1 and not np.all(np.diff(offsets) > 0):
        raise ValueError(f"{what} offsets must be strictly increasing, got {offsets.tolist()}")
    return offsets, colors


def _check_path(p: Path, what: str) -> dict:
    points = _float_rows(p.points, 2, f"{what} points", MAX_COORDINATE)
    n = points.shape[0]
    is_closed = _flag(p.is_closed, f"{what} is_closed")
    _flag(p.use_distance_approx, f"{what} use_distance_approx")
    kinds = p.segment_kinds(what)
    if kinds.shape[0] < 1:
        raise ValueError(f"{what} needs at least one segment")
    need = int(np.sum(1 + kinds.astype(np.int64))) + (0 if is_closed else 1)
    if n != need:
        kind = "a closed" if is_closed else "an open"
        raise ValueError(f"{what}: {kind} path with these {kinds.shape[0]} segments needs "
                         f"{need} points, got {n}")
    # The boundary is sampled in proportion to outline length: a path that is one point
    # has no outline to sample (SVG draws nothing for it either).
    if (points == points[0]).all():
        raise ValueError(f"{what} has zero length: all its {n} points are "
                         f"{points[0].tolist()}")
    stroke = _length(p.stroke_width, f"{what} stroke_width")
    thickness = None
    if p.thickness is not None:
        thickness = _float_array(p.thickness, (n,), f"{what} thickness", MAX_COORDINATE)
        if np.any(thickness < 0):
            raise ValueError(f"{what} thickness must be >= 0")
    lo, hi = points.min(axis=0), points.max(axis=0)
    return dict(points=points, kinds=kinds, thickness=thickness, stroke=stroke,
                bounds=(lo, hi))


def _check_shape(s, i: int) -> dict:
    what = f"shape {i} ({type(s).__name__})"
    if isinstance(s, Circle):
        radius = _length(s.radius, f"{what} radius", strict=True)
        center = _coordinate(s.center, (2,), f"{what} center")
        return dict(radius=radius, center=center,
                    stroke=_length(s.stroke_width, f"{what} stroke_width"),
                    bounds=(center - radius, center + radius))
    if isinstance(s, Ellipse):
        radius = _coordinate(s.radius, (2,), f"{what} radius")
        if np.any(radius <= 0):
            raise ValueError(f"{what} radius must be positive, got {radius.tolist()}")
        center = _coordinate(s.center, (2,), f"{what} center")
        return dict(radius=radius, center=center,
                    stroke=_length(s.stroke_width, f"{what} stroke_width"),
                    bounds=(center - radius, center + radius))
    if isinstance(s, Rect):
        p_min = _coordinate(s.p_min, (2,), f"{what} p_min")
        p_max = _coordinate(s.p_max, (2,), f"{what} p_max")
        if np.any(p_max <= p_min):
            raise ValueError(f"{what} p_max must exceed p_min in x and y, got "
                             f"p_min={p_min.tolist()} p_max={p_max.tolist()}")
        return dict(p_min=p_min, p_max=p_max,
                    stroke=_length(s.stroke_width, f"{what} stroke_width"),
                    bounds=(p_min, p_max))
    if isinstance(s, Path):
        return _check_path(s, what)
    raise ValueError(f"shape {i}: expected Circle, Ellipse, Rect or Path, got {type(s).__name__}")


def _check_paint(value, what: str):
    if isinstance(value, str):
        raise ValueError(f"{what} must be a paint or 3 or 4 colour components, got {value!r}")
    paint = as_paint(value)
    if paint is None:
        return None
    if isinstance(paint, Constant):
        return paint, dict(color=_color(paint.color, f"{what} color"))
    if isinstance(paint, LinearGradient):
        offsets, colors = _check_stops(paint, what)
        return paint, dict(begin=_coordinate(paint.begin, (2,), f"{what} begin"),
                           end=_coordinate(paint.end, (2,), f"{what} end"),
                           offsets=offsets, colors=colors, spread=_spread(paint, what))
    if isinstance(paint, RadialGradient):
        offsets, colors = _check_stops(paint, what)
        radius = _coordinate(paint.radius, (2,), f"{what} radius")
        if np.any(radius <= 0):
            raise ValueError(f"{what} radius must be positive, got {radius.tolist()}")
        center = _coordinate(paint.center, (2,), f"{what} center")
        focal = center if paint.focal is None else \
            _coordinate(paint.focal, (2,), f"{what} focal point")
        focal_radius = float(np.float32(_scalar(paint.focal_radius, f"{what} focal radius", 0.0)))
        transform = np.eye(2, dtype=np.float32) if paint.transform is None else \
            _float_array(paint.transform, (2, 2), f"{what} transform")
        det = float(np.linalg.det(transform.astype(np.float64)))
        if det == 0 or not np.isfinite(det):
            raise ValueError(f"{what} transform is singular: {transform.tolist()}")
        # The module's record holds the focal point as an offset from the centre.
        focal_offset = (focal - center).astype(np.float32)
        w = (transform.astype(np.float64) @ focal_offset.astype(np.float64)) / radius
        if not np.hypot(*w) + focal_radius < 1.0:
            raise ValueError(f"{what}: the focal circle (focal point {focal.tolist()}, focal "
                             f"radius {focal_radius}) must lie inside the end circle")
        return paint, dict(center=center, radius=radius, offsets=offsets, colors=colors,
                           focal_offset=focal_offset, focal_radius=focal_radius,
                           transform=transform,
                           spread=_spread(paint, what))
    raise ValueError(f"{what}: unsupported paint {type(paint).__name__}")


def _spread(paint, what: str) -> str:
    if not isinstance(paint.spread, str) or paint.spread not in SPREAD_METHODS:
        raise ValueError(f"{what} spread must be one of {', '.join(SPREAD_METHODS)}, "
                         f"got {paint.spread!r}")
    return paint.spread


def inverse_float32(m: np.ndarray) -> np.ndarray:
    """The inverse of a float32 3x3 matrix computed in float32 by cofactors, in the same
    operation order as the module, so that what fails there fails here first."""
    m = np.asarray(m, dtype=np.float32)
    with np.errstate(all="ignore"):
        c = lambda i, j, k, l: m[i, j] * m[k, l] - m[i, l] * m[k, j]  # noqa: E731
        det = (m[0, 0] * c(1, 1, 2, 2) - m[0, 1] * (m[1, 0] * m[2, 2] - m[1, 2] * m[2, 0])
               + m[0, 2] * (m[1, 0] * m[2, 1] - m[1, 1] * m[2, 0]))
        inv_det = np.float32(1) / det
        r = np.empty((3, 3), dtype=np.float32)
        r[0, 0] = c(1, 1, 2, 2) * inv_det
        r[0, 1] = (m[0, 2] * m[2, 1] - m[0, 1] * m[2, 2]) * inv_det
        r[0, 2] = (m[0, 1] * m[1, 2] - m[0, 2] * m[1, 1]) * inv_det
        r[1, 0] = (m[1, 2] * m[2, 0] - m[1, 0] * m[2, 2]) * inv_det
        r[1, 1] = (m[0, 0] * m[2, 2] - m[0, 2] * m[2, 0]) * inv_det
        r[1, 2] = (m[0, 2] * m[1, 0] - m[0, 0] * m[1, 2]) * inv_det
        r[2, 0] = (m[1, 0] * m[2, 1] - m[1, 1] * m[2, 0]) * inv_det
        r[2, 1] = (m[0, 1] * m[2, 0] - m[0, 0] * m[2, 1]) * inv_det
        r[2, 2] = (m[0, 0] * m[1, 1] - m[0, 1] * m[1, 0]) * inv_det
    return r


def _affine_condition(m: np.ndarray) -> Tuple[float, float]:
    """(determinant, 2-norm condition number) of the linear part [[a, b], [c, d]], in
    closed form: s1^2 + s2^2 = a^2 + b^2 + c^2 + d^2 and s1 * s2 = |det|."""
    a, b, c, d = (float(v) for v in (m[0, 0], m[0, 1], m[1, 0], m[1, 1]))
    det = a * d - b * c
    f2 = a * a + b * b + c * c + d * d
    s1_sq = 0.5 * (f2 + math.sqrt(max(f2 * f2 - 4.0 * det * det, 0.0)))
    return det, (s1_sq / abs(det) if det != 0 else math.inf)


def check_transform(value, what: str) -> np.ndarray:
    """A float32 3x3 matrix that the module can invert: finite, not singular in float64
    nor in float32 (a determinant of 1 can round to 0 there), and whose float32 inverse
    times the matrix is the identity to 1e-3.

    For an affine matrix only the linear part is judged: the inverse of a translation
    is exact whatever its size, so translate(1e7) is not ill-conditioned (the condition
    number of the whole 3x3 matrix would say 2e14)."""
    if value is None:
        return np.eye(3, dtype=np.float32)
    matrix = _float_array(value, (3, 3), what)
    m64 = matrix.astype(np.float64)
    affine = m64[2, 0] == 0 and m64[2, 1] == 0 and m64[2, 2] == 1
    if affine:
        det, cond = _affine_condition(m64)
    else:
        det, cond = float(np.linalg.det(m64)), float(np.linalg.cond(m64))
    if det == 0:
        raise ValueError(f"{what} must be invertible, got determinant {det}")
    inv32 = inverse_float32(matrix)
    if not cond < 1e12 or not np.isfinite(inv32).all():
        raise ValueError(f"{what} is too close to singular to invert (determinant {det}, "
                         f"condition number {cond:.3g})")
    part = slice(0, 2) if affine else slice(0, 3)
    product = m64[part, part] @ inv32[part, part].astype(np.float64)
    residual = float(np.abs(product - np.eye(product.shape[0])).max())
    if not residual < 1e-3:
        raise ValueError(f"{what} is too close to singular to invert in float32 "
                         f"(determinant {det}, inverse residual {residual:.3g})")
    return matrix


def _canvas_bounds(matrix: Optional[np.ndarray], shape_data: dict, what: str) -> None:
    """Refuses a shape that the group transform (None: the identity) takes beyond
    MAX_COORDINATE or through infinity (a projective w that changes sign over the
    shape's bounding box)."""
    lo, hi = (np.asarray(b, np.float64) for b in shape_data["bounds"])
    reach = 0.5 * shape_data["stroke"]
    if shape_data.get("thickness") is not None:
        reach = max(reach, 0.5 * float(shape_data["thickness"].max()))
    lo, hi = lo - reach, hi + reach
    if matrix is None:
        if max(-float(lo.min()), float(hi.max())) > MAX_COORDINATE:
            raise ValueError(f"{what}: its stroke reaches beyond +-{MAX_COORDINATE:g} on "
                             f"the canvas")
        return
    corners = np.array([[lo[0], lo[1], 1], [hi[0], lo[1], 1], [lo[0], hi[1], 1],
                        [hi[0], hi[1], 1]])
    q = corners @ matrix.astype(np.float64).T
    w = q[:, 2]
    if not (np.all(w > 0) or np.all(w < 0)):
        raise ValueError(f"{what}: the projective transform maps part of it to infinity")
    xy = q[:, :2] / w[:, None]
    if not float(np.max(np.abs(xy))) <= MAX_COORDINATE:
        raise ValueError(f"{what}: the group transform takes it beyond +-{MAX_COORDINATE:g} "
                         f"on the canvas")


def _check_group(grp, g: int, shape_data: List[dict]) -> dict:
    what = f"group {g}"
    num_shapes = len(shape_data)
    if not isinstance(grp, ShapeGroup):
        raise ValueError(f"{what}: expected ShapeGroup, got {type(grp).__name__}")
    ids_f = _index_array(grp.shape_ids, f"{what} shape_ids")
    if ids_f.shape[0] < 1:
        raise ValueError(f"{what} must list at least one shape")
    if np.any(ids_f < 0) or np.any(ids_f >= num_shapes):
        raise ValueError(f"{what} shape_ids must be integers in [0, {num_shapes}), "
                         f"got {ids_f.tolist()[:8]}")
    ids = np.ascontiguousarray(ids_f, dtype=np.int32)
    if not isinstance(grp.fill_rule, str) or grp.fill_rule not in ("nonzero", "evenodd"):
        raise ValueError(f"{what} fill_rule must be 'nonzero' or 'evenodd', got {grp.fill_rule!r}")
    if grp.stroke_cap not in ("butt", "round", "square"):
        raise ValueError(f"{what} stroke_cap must be 'butt', 'round' or 'square', got {grp.stroke_cap!r}")
    if grp.stroke_join not in ("miter", "round", "bevel"):
        raise ValueError(f"{what} stroke_join must be 'miter', 'round' or 'bevel', got {grp.stroke_join!r}")
    try:
        miter_limit = float(grp.miter_limit)
    except (TypeError, ValueError):
        raise ValueError(f"{what} miter_limit must be a number, got {grp.miter_limit!r}") from None
    if not (np.isfinite(miter_limit) and miter_limit >= 1):
        raise ValueError(f"{what} miter_limit must be finite and at least 1, got {grp.miter_limit!r}")
    matrix = check_transform(grp.transform, f"{what} transform")
    for i in dict.fromkeys(ids.tolist()):
        _canvas_bounds(None if grp.transform is None else matrix, shape_data[i],
                       f"{what} shape {i}")
    return dict(ids=ids, matrix=matrix, even_odd=grp.fill_rule == "evenodd",
                cap=grp.stroke_cap, join=grp.stroke_join, miter_limit=miter_limit,
                fill=_check_paint(grp.fill, f"{what} fill"),
                stroke=_check_paint(grp.stroke, f"{what} stroke"))


def check_clips(groups) -> List[int]:
    """The clip group index of every group (-1 for none); ValueError naming the group for
    an index that is not another group of the list, or for clips that form a cycle."""
    n = len(groups)
    clips = []
    for g, grp in enumerate(groups):
        clip = grp.clip
        if clip is None:
            clips.append(-1)
            continue
        if isinstance(clip, (bool, np.bool_)) or not isinstance(clip, (int, np.integer)):
            raise ValueError(f"group {g} clip must be None or a group index, got {clip!r}")
        if not 0 <= clip < n:
            raise ValueError(f"group {g} clip must be a group index in [0, {n}), got {clip!r}")
        if clip == g:
            raise ValueError(f"group {g} clip names the group itself")
        clips.append(int(clip))
    ends = [False] * n
    for g in range(n):
        chain, on_chain, c = [], set(), g
        while c >= 0 and not ends[c]:
            if c in on_chain:
                raise ValueError(f"group {g}: its clip groups form a cycle through group {c}")
            chain.append(c)
            on_chain.add(c)
            c = clips[c]
        for k in chain:
            ends[k] = True
    return clips


def check_filter(flt, for_color: bool = False) -> Tuple[str, float]:
    """(type, radius) of a filter; ``for_color`` also requires the positive radius that
    colours and their derivatives need."""
    if flt is None:
        flt = Filter()
    if not isinstance(flt, Filter):
        raise ValueError(f"filter must be a Filter, got {type(flt).__name__}")
    if not isinstance(flt.type, str) or flt.type not in FILTER_TYPES:
        raise ValueError(f"filter type must be one of {', '.join(FILTER_TYPES)}, got {flt.type!r}")
    radius = _scalar(flt.radius, "filter radius", 0.0, strict=for_color,
                     limit=MAX_FILTER_RADIUS)
    return flt.type, radius


def check_scene(scene) -> Tuple[List[dict], List[dict]]:
    """Validates a scene; returns the normalised shape and group data."""
    if not isinstance(scene, Scene):
        raise ValueError(f"expected a Scene, got {type(scene).__name__}")
    for name in ("canvas_width", "canvas_height"):
        v = getattr(scene, name)
        if (not isinstance(v, (int, np.integer)) or isinstance(v, (bool, np.bool_))
                or not 0 < v <= MAX_INT32):
            raise ValueError(f"scene {name} must be an integer in [1, {MAX_INT32}], got {v!r}")
    for name in ("shapes", "groups"):
        items = getattr(scene, name)
        if not isinstance(items, (list, tuple)):
            raise ValueError(f"scene {name} must be a list, got {type(items).__name__}")
        if len(items) > MAX_INT32:
            raise ValueError(f"scene {name}: at most {MAX_INT32}, got {len(items)}")
    shapes = [_check_shape(s, i) for i, s in enumerate(scene.shapes)]
    groups = [_check_group(g, k, shapes) for k, g in enumerate(scene.groups)]
    for k, clip in enumerate(check_clips(scene.groups)):
        groups[k]["clip"] = clip
    check_opacity_layers(scene)
    return shapes, groups


# Nesting depth of opacity layers the module composites.
MAX_OPACITY_LAYER_DEPTH = 64


def _group_index(value, what: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{what} must be an integer, got {value!r}")
    return int(value)


def check_opacity_layers(scene) -> List[Tuple[int, int, float]]:
    """(first_group, num_groups, opacity) of every opacity layer, validated: ranges
    inside the scene's groups, opacities finite in [0, 1], ranges properly nested."""
    layers = getattr(scene, "opacity_layers", [])
    if not isinstance(layers, (list, tuple)):
        raise ValueError(f"scene opacity_layers must be a list, got {type(layers).__name__}")
    n = len(scene.groups)
    out = []
    for l, layer in enumerate(layers):
        what = f"opacity layer {l}"
        if not isinstance(layer, OpacityLayer):
            raise ValueError(f"{what} must be an OpacityLayer, got {type(layer).__name__}")
        first = _group_index(layer.first_group, f"{what} first_group")
        count = _group_index(layer.num_groups, f"{what} num_groups")
        if count < 1 or first < 0 or first + count > n:
            raise ValueError(f"{what}: groups [{first}, {first + count}) are not a non-empty range "
                             f"of the scene's {n} groups")
        opacity = _scalar(layer.opacity, f"{what} opacity", 0.0)
        if opacity > 1.0:
            raise ValueError(f"{what} opacity must be <= 1, got {opacity}")
        out.append((first, count, opacity))
    # Outer layers first (equal ranges in list order); each must nest in the open ones.
    order = sorted(range(len(out)), key=lambda l: (out[l][0], -out[l][1]))
    open_layers: List[int] = []
    for l in order:
        first, count, _ = out[l]
        while open_layers and sum(out[open_layers[-1]][:2]) <= first:
            open_layers.pop()
        if open_layers and first + count > sum(out[open_layers[-1]][:2]):
            raise ValueError(f"opacity layer {l}: groups [{first}, {first + count}) overlap opacity layer "
                             f"{open_layers[-1]} without nesting in it")
        if len(open_layers) >= MAX_OPACITY_LAYER_DEPTH:
            raise ValueError(f"opacity layer {l}: nested more than {MAX_OPACITY_LAYER_DEPTH} layers deep")
        open_layers.append(l)
    return out


class module_errors:
    """Turns the module's RuntimeError about caller data (every check the module makes
    that this layer does not repeat, such as too many layers at one sample) into the
    ValueError that pelmorakit promises."""

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        if kind is not None and issubclass(kind, RuntimeError) and not issubclass(
                kind, (NotImplementedError, RecursionError)):
            raise ValueError(str(exc)) from exc
        return False


# ---------------------------------------------------------------------------------------
# Module scene


def data_address(array: np.ndarray) -> int:
    """The address of an array's first element (through the array interface: ``.ctypes``
    builds a ctypes object on every use, which costs more than a small render step)."""
    return array.__array_interface__["data"][0]


def module():
    try:
        import pelmora  # noqa: WPS433 (deferred so that SVG tools work without the build)
    except ImportError as exc:
        raise ImportError(f"the pelmora extension module is not available: {exc}") from exc
    return pelmora


class ModuleScene:
    """A ``pelmora.Scene`` plus every array and record whose address it was given.

    The module copies its inputs while the Scene is built, but the records and arrays are
    kept on this object anyway so that no address handed over can ever dangle."""

    def __init__(self, scene: Scene, flt: Optional[Filter] = None, _checked=None):
        shape_data, group_data = check_scene(scene) if _checked is None else _checked
        ftype, fradius = check_filter(flt)
        self.flt = flt
        pm = module()
        self.scene = scene
        self.shape_data, self.group_data = shape_data, group_data
        self._keep: list = []
        self._layout = self._values = self._groups_of_shape = None
        self._plans: dict = {}
        records = [self._shape_record(pm, s, d) for s, d in zip(scene.shapes, shape_data)]
        groups = [self._group_record(pm, g) for g in group_data]
        self.filter = pm.Filter(getattr(pm.FilterType, ftype), fradius)
        layers = [pm.OpacityLayer(first, count, opacity)
                  for first, count, opacity in check_opacity_layers(scene)]
        # Nothing can cover a pixel without a group, and the module has nothing to walk;
        # the renderer answers such scenes itself.
        self.handle = None
        if groups:
            with module_errors():
                self.handle = pm.Scene(int(scene.canvas_width), int(scene.canvas_height),
                                       records, groups, self.filter, False, 0, layers)

    # In-place updates ---------------------------------------------------------------

    @property
    def layout(self):
        """Where each parameter lies in the module's flat parameter vector."""
        if self._layout is None:
            from .module_parameters import ParameterLayout  # noqa: WPS433 (imports this module)
            self._layout = ParameterLayout(self.scene, self.shape_data, self.group_data)
        return self._layout

    def parameter_vector(self) -> np.ndarray:
        """The module's current parameter values (float32, owned by this object: copy it
        before changing it)."""
        if self._values is None:
            self._values = self.handle.get_parameters()
        return self._values

    def update_plan(self, keys):
        """The in-place update plan for these keys (module_updates.UpdatePlan), or None
        when one of them needs the scene validated and built again."""
        keys = tuple(keys)
        if self.handle is None:
            return None
        if keys not in self._plans:
            from .module_updates import update_plan  # noqa: WPS433 (imports this module)
            self._plans[keys] = update_plan(self, keys)
        return self._plans[keys]

    def set_values(self, plan, flat: np.ndarray) -> None:
        """Checks the new parameter vector ``flat`` (float32; only the values under the
        plan's keys differ from the current ones) and writes it into the module scene,
        which rebuilds its tables and zeroes its derivatives. On a refusal (ValueError)
        nothing has changed."""
        plan.check(self, flat)
        with module_errors():
            self.handle.set_parameters(flat)
        self._values = flat

    def with_parameters(self, values: dict) -> "ModuleScene":
        """This module scene with the parameters under ``values`` (keys of
        ``Scene.parameter_items``, e.g. from an optimiser step) replaced; the caller has
        set the same values on the scene. Positions, radii and colours are written in
        place after the checks validation makes on them, and this object is returned;
        other keys validate and build the scene again (a new object). The derivative
        records start from zero either way."""
        plan = self.update_plan(values)
        if plan is None:
            return ModuleScene(self.scene, self.flt)
        flat = self.parameter_vector().copy()
        plan.place(self, values, flat)
        self.set_values(plan, flat)
        return self

    def groups_of_shape(self, i: int) -> list:
        """(group index, transform matrix or None for the identity) of every group that
        lists shape ``i``."""
        if self._groups_of_shape is None:
            table: dict = {}
            for g, d in enumerate(self.group_data):
                matrix = None if self.scene.groups[g].transform is None else d["matrix"]
                for j in dict.fromkeys(d["ids"].tolist()):
                    table.setdefault(j, []).append((g, matrix))
            self._groups_of_shape = table
        return self._groups_of_shape.get(i, [])

    def stroke_reach(self, i: int) -> float:
        """How far shape ``i``'s stroke reaches past its outline (half its widest width)."""
        d = self.shape_data[i]
        reach = 0.5 * d["stroke"]
        if d.get("thickness") is not None:
            reach = max(reach, 0.5 * float(d["thickness"].max()))
        return reach

    def _addr(self, pm, kind, array):
        if array is None:
            return kind(0)
        assert array.flags["C_CONTIGUOUS"]
        self._keep.append(array)
        return kind(data_address(array))

    def _keep_record(self, rec):
        self._keep.append(rec)
        return rec

    def _shape_record(self, pm, s, d):
        half = 0.5 * d["stroke"]
        if isinstance(s, Circle):
            rec = pm.Circle(d["radius"], pm.Vector2f(*map(float, d["center"])))
            kind = pm.ShapeType.circle
        elif isinstance(s, Ellipse):
            rec = pm.Ellipse(pm.Vector2f(*map(float, d["radius"])),
                             pm.Vector2f(*map(float, d["center"])))
            kind = pm.ShapeType.ellipse
        elif isinstance(s, Rect):
            rec = pm.Rect(pm.Vector2f(*map(float, d["p_min"])),
                          pm.Vector2f(*map(float, d["p_max"])))
            kind = pm.ShapeType.rect
        else:
            half_thickness = None
            if d["thickness"] is not None:
                half_thickness = np.ascontiguousarray(0.5 * d["thickness"], dtype=np.float32)
            rec = pm.Path(self._addr(pm, pm.int_ptr, d["kinds"]),
                          self._addr(pm, pm.float_ptr, d["points"]),
                          self._addr(pm, pm.float_ptr, half_thickness),
                          int(d["kinds"].shape[0]), int(d["points"].shape[0]),
                          bool(s.is_closed), bool(s.use_distance_approx))
            kind = pm.ShapeType.path
        self._keep_record(rec)
        return self._keep_record(pm.Shape(kind, rec.get_ptr(), half))

    def _paint_record(self, pm, checked):
        if checked is None:
            return pm.ColorType.constant, pm.void_ptr(0)
        paint, d = checked
        if isinstance(paint, Constant):
            rec = pm.Constant(pm.Vector4f(*map(float, d["color"])))
            kind = pm.ColorType.constant
        else:
            n = int(d["offsets"].shape[0])
            offs = self._addr(pm, pm.float_ptr, d["offsets"])
            cols = self._addr(pm, pm.float_ptr, d["colors"])
            spread = getattr(pm.SpreadMethod, d["spread"])
            if isinstance(paint, LinearGradient):
                rec = pm.LinearGradient(pm.Vector2f(*map(float, d["begin"])),
                                        pm.Vector2f(*map(float, d["end"])), n, offs, cols,
                                        spread)
                kind = pm.ColorType.linear_gradient
            else:
                rec = pm.RadialGradient(pm.Vector2f(*map(float, d["center"])),
                                        pm.Vector2f(*map(float, d["radius"])), n, offs, cols,
                                        pm.Vector2f(*map(float, d["focal_offset"])),
                                        float(d["focal_radius"]),
                                        [float(v) for v in d["transform"].reshape(-1)], spread)
                kind = pm.ColorType.radial_gradient
        self._keep_record(rec)
        return kind, rec.get_ptr()

    def _group_record(self, pm, g):
        fill_type, fill_ptr = self._paint_record(pm, g["fill"])
        stroke_type, stroke_ptr = self._paint_record(pm, g["stroke"])
        rec = pm.ShapeGroup(self._addr(pm, pm.int_ptr, g["ids"]), int(g["ids"].shape[0]),
                            fill_type, fill_ptr, stroke_type, stroke_ptr, bool(g["even_odd"]),
                            self._addr(pm, pm.float_ptr, g["matrix"]),
                            getattr(pm.StrokeCap, g["cap"]), getattr(pm.StrokeJoin, g["join"]),
                            float(g["miter_limit"]), int(g.get("clip", -1)))
        return self._keep_record(rec)

    # Derivatives --------------------------------------------------------------------

    def derivative_vector(self) -> np.ndarray:
        """Every derivative accumulated so far, in the order of ``parameter_vector``."""
        return self.handle.get_derivatives()

    def gradients(self):
        """(shapes, groups, opacity layers) derivative dicts of ``SceneGrad``, read out
        of the module in one call."""
        return self.layout.derivatives(self.group_data, self.derivative_vector())
