"""SVG import (through svgelements) and export.

Import maps every drawable element to one or two shape groups:

* the element's full transform (its own, its ancestors' and the viewBox mapping) becomes
  the group transform, so circles, ellipses and rectangles stay what they are even under
  rotation or shear, and path coordinates keep their own values;
* SVG paints the stroke over the fill, pelmora composites a group's fill over its stroke,
  so an element with both becomes a fill group followed by a stroke group;
* a filled open subpath is closed for the fill (as SVG does) but not for the stroke;
* arcs become cubic Bezier segments, rounded rectangles become paths;
* colours multiply stop/fill/stroke opacity; the ``opacity`` of a group and that of an
  element with both fill and stroke become opacity layers over their shape groups, as
  SVG composites them (``pelmorakit.svg_opacity``; an opacity over a single group is
  folded into its paint, the same picture);
* gradients (linear and radial, either ``gradientUnits``, any ``gradientTransform``,
  ``href`` inheritance, focal point ``fx``/``fy``/``fr`` and ``spreadMethod``) are
  converted to canvas space. A focal circle that reaches the end circle is moved inside
  it (SVG 1.1's rule for a focal point outside; SVG 2 would draw a cone), with a warning.

The canvas is the viewport rounded to whole pixels; the drawing keeps the exact
viewBox-to-viewport transform (all of preserveAspectRatio) and is not stretched to the
rounded size. Browsers' reading wins over svgelements' where they differ: ``x``/``y`` on
the outermost ``<svg>`` are ignored, a namespace prefix named like an attribute
(``xmlns:x``) is not read as one, the content of ``<mask>``, ``<marker>``,
``<symbol>`` and ``<pattern>`` is drawn only where it is referenced, geometry
attributes (``x``, ``r``, ``width``, ...) on groups and the outermost ``<svg>`` do not
reach the shapes inside, a size a shape leaves out is SVG's default (a circle without
``r`` draws nothing, an ellipse with one radius is a circle), colour keywords are all of
CSS's, and a colour value that is no colour is ignored (the inherited value applies).

``stroke-dasharray``/``stroke-dashoffset`` cut the stroke into one open path per dash
at import (see ``pelmorakit.dashes``; derivatives go to the pieces' points), drawn with
the stroke group's caps; an invalid value is drawn solid with a warning.

What pelmora does not draw is reported in one warning per kind and document, with the
number of elements: text, images, pattern paint (painted as none), masks, filters,
markers, clip paths that cannot be read, paint-order and vector-effect (ignored), blend
modes (normal), and group opacity nested deeper than the renderer's opacity layers
(applied per element). Changes to gradients (not found, an unknown spreadMethod, a focal
circle moved inside) are reported once per kind with the gradients' ids.

``clip-path`` on elements and groups becomes clip groups (``pelmorakit.svg_clip``): both
``clipPathUnits``, ``clip-rule``, transforms on the clip path and its children, nested
clips intersecting.

Elements are skipped and the rest of the document drawn, silently where SVG draws
nothing (a singular transform such as ``scale(0)``; a zero-length subpath, which SVG's
default butt caps leave invisible) and with a warning where pelmora cannot take the values
(a transform that float32 cannot invert, values that are not finite or lie beyond
``MAX_COORDINATE``). Path data in error is drawn up to the command in error, with a
warning; a ``<path>`` without ``d`` is skipped with a warning. A document that cannot be
read at all raises ``SVGError`` (a ``ValueError``) naming the source and the reason. ``<use>`` expansion is bounded before svgelements sees
the document: the expanded element count (``max_elements``), estimated point count
(``max_points``) and nesting depth (``max_depth``) are computed from the XML and checked
against limits a caller can raise.

Strokes keep ``stroke-linecap``, ``stroke-linejoin`` and ``stroke-miterlimit`` (SVG's
defaults butt, miter and 4; ``miter-clip`` and ``arcs`` are read as miter).

Export writes what pelmora renders: strokes with their caps and joins, fills over strokes,
clipped groups inside ``<g clip-path>`` wrappers (one per clip of the chain, each clip
group a ``<clipPath>`` in canvas coordinates; a clip group draws only its own paints),
gradients in ``userSpaceOnUse`` canvas coordinates (a radial gradient in its unit frame
under a ``gradientTransform``, with ``fx``/``fy``/``fr`` and ``spreadMethod``), transforms
as ``matrix(...)``.
"""

from __future__ import annotations

import io
import math
import os
import re
import warnings
import xml.etree.ElementTree as ET
from typing import Dict, List, Optional, Tuple

import numpy as np

from .css_colors import CSS_COLORS
from .dashes import MAX_DASHES, dash_count, dash_path, parse_dasharray
from .svg_opacity import nest_in_opacity_groups, plan_opacity_layers, scale_paint_alpha
from .detach import detached_scene
from .svg_clip import CLIPPED_AWAY, ClipPaths, clip_reference
from .scene import (MAX_INT32, MAX_OPACITY_LAYER_DEPTH, SPREAD_METHODS, Circle, Constant, Ellipse,
                    LinearGradient,
                    Path, RadialGradient, Rect, Scene, ShapeGroup, _check_group, _check_shape,
                    as_paint, check_clips, check_scene)

__all__ = ["load_svg", "save_svg", "to_svg", "parse_svg_color", "SVGError", "MAX_ELEMENTS",
           "MAX_POINTS", "MAX_DEPTH"]

# Default limits of load_svg. svgelements needs 0.05-0.1 ms per element in a flat
# document (2 s for 20 000 <use> clones of one rect) but up to 0.25 ms in nested <use>
# chains (12 doubling levels, about 65 000 counted elements: 16 s, 130 MB), so 50 000
# elements keep a hostile document to seconds; the points bound the scene's arrays.
# svgelements recurses once per nesting level and fails near 1 000 levels under
# Python's default recursion limit; 256 levels leave it a wide margin.
MAX_ELEMENTS = 50_000
MAX_POINTS = 2_000_000
MAX_DEPTH = 256


class SVGError(ValueError):
    """An SVG document that cannot be read; ``source`` names it, ``reason`` says why."""

    def __init__(self, source: str, reason: str):
        super().__init__(f"{source}: {reason}")
        self.source, self.reason = source, reason


# ---------------------------------------------------------------------------------------
# Colours

_HEX = re.compile(r"^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$")
_FUNC = re.compile(r"^(rgba?)\((.*)\)$")
_HSL = re.compile(r"^hsla?\([^()]*\)$")


def parse_svg_color(text: str) -> Optional[np.ndarray]:
    """RGBA in [0, 1] for an SVG colour string; ``None`` for "none"/"transparent";
    ValueError for anything else that is not a colour (hex, rgb()/rgba(), hsl()/hsla(),
    or one of the CSS colour keywords).

    Percentages and fractional components keep full precision (exported scenes use
    them), which svgelements' own 8-bit colour parser would round."""
    t = text.strip().lower()
    if t in ("none", "transparent", ""):
        return None
    m = _HEX.match(t)
    if m:
        h = m.group(1)
        if len(h) in (3, 4):
            h = "".join(c * 2 for c in h)
        vals = [int(h[i:i + 2], 16) / 255.0 for i in range(0, len(h), 2)]
        return np.array(vals + [1.0] * (4 - len(vals)))
    m = _FUNC.match(t)
    if m:
        parts = [p for p in re.split(r"[\s,/]+", m.group(2).strip()) if p]
        if len(parts) in (3, 4):
            out = []
            for k, p in enumerate(parts):
                if p.endswith("%"):
                    v = float(p[:-1]) / 100.0
                else:
                    v = float(p) / (255.0 if k < 3 else 1.0)
                out.append(min(max(v, 0.0), 1.0))
            return np.array(out + [1.0] * (4 - len(out)))
    if t in CSS_COLORS:
        v = CSS_COLORS[t]
        return np.array([(v >> 16) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0, 1.0])
    if not _HSL.match(t):
        # svgelements would read any other word, or a malformed form, as black.
        raise ValueError(f"unknown SVG colour {text!r}")
    import svgelements as se
    c = se.Color(t)
    return np.array([c.red, c.green, c.blue, c.alpha]) / 255.0


def _fmt(v: float) -> str:
    # Nine significant digits round-trip a float32 exactly.
    s = format(float(v), ".9g")
    return "0" if s == "-0" else s


def _color_attr(rgba) -> Tuple[str, str]:
    r, g, b, a = (float(c) for c in rgba)
    clamp = lambda v: min(max(v, 0.0), 1.0)  # noqa: E731
    return ("rgb(" + ",".join(_fmt(clamp(c) * 100) + "%" for c in (r, g, b)) + ")",
            _fmt(clamp(a)))


# ---------------------------------------------------------------------------------------
# Import


def _number(text, default=0.0) -> float:
    if text is None:
        return default
    t = str(text).strip()
    m = re.match(r"^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", t)
    if not m:
        return default
    return float(m.group(0))


def _gradient_length(text, default: str, units: str, extent: float) -> float:
    t = (default if text is None else str(text)).strip()
    if t.endswith("%"):
        frac = _number(t[:-1]) / 100.0
        return frac if units == "objectBoundingBox" else frac * extent
    return _number(t)


def _matrix3(m) -> np.ndarray:
    """svgelements Matrix (a b c d e f) as a 3x3 column-vector matrix."""
    return np.array([[m.a, m.c, m.e], [m.b, m.d, m.f], [0.0, 0.0, 1.0]], dtype=np.float64)


def _parse_transform(text: Optional[str]) -> np.ndarray:
    if not text:
        return np.eye(3)
    import svgelements as se
    return _matrix3(se.Matrix(text))


def _local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1]


def _style_dict(elem) -> Dict[str, str]:
    d = dict(elem.attrib)
    for item in d.get("style", "").split(";"):
        if ":" in item:
            k, v = item.split(":", 1)
            d[k.strip()] = v.strip()
    return d


class _Gradients:
    """Gradient definitions found anywhere in the document, with href inheritance."""

    def __init__(self, root):
        self.elems = {}
        for e in root.iter():
            if _local(e.tag) in ("linearGradient", "radialGradient") and "id" in e.attrib:
                self.elems[e.attrib["id"]] = e
        self.notes: Dict[str, List[str]] = {}  # what was changed -> the gradient ids

    def note(self, what: str, gid: str) -> None:
        """Records a change to gradient ``gid``, to be reported once per kind."""
        ids = self.notes.setdefault(what, [])
        if gid not in ids:
            ids.append(gid)

    def warn(self, name: str) -> None:
        for what, ids in self.notes.items():
            shown = ", ".join("#" + i for i in ids[:5]) + (", ..." if len(ids) > 5 else "")
            warnings.warn(f"{name}: SVG gradient: {what} ({len(ids)} "
                          f"gradient{'s' * (len(ids) > 1)}: {shown})")

    def _chain(self, gid: str) -> List:
        chain, seen = [], set()
        while gid in self.elems and gid not in seen:
            seen.add(gid)
            e = self.elems[gid]
            chain.append(e)
            href = None
            for k, v in e.attrib.items():
                if _local(k) == "href":
                    href = v
            if not href or not href.startswith("#"):
                break
            gid = href[1:]
        return chain

    def get(self, gid: str):
        chain = self._chain(gid)
        if not chain:
            return None
        attrs, stops = {}, None
        for e in reversed(chain):  # the referencing element's own attributes win
            attrs.update({_local(k): v for k, v in e.attrib.items()})
        for e in chain:
            found = [s for s in e if _local(s.tag) == "stop"]
            if found:
                stops = found
                break
        return _local(chain[0].tag), attrs, stops or []


def _stops(stop_elems, opacity: float):
    offsets, colors, prev = [], [], 0.0
    for s in stop_elems:
        st = _style_dict(s)
        off = st.get("offset", "0").strip()
        off = _number(off[:-1]) / 100.0 if off.endswith("%") else _number(off)
        off = min(max(off, 0.0), 1.0)
        # SVG clamps each offset to the previous one; pelmora needs strict increase, so a
        # hard colour step becomes a very steep ramp.
        if offsets:
            off = max(off, prev + 1e-5)
        prev = off
        c = parse_svg_color(st.get("stop-color", "black"))
        c = np.zeros(4) if c is None else c
        c[3] *= _number(st.get("stop-opacity"), 1.0) * opacity
        offsets.append(off)
        colors.append(c)
    return np.array(offsets), np.array(colors).reshape(-1, 4)


def _gradient_paint(grads: _Gradients, gid: str, ctm: np.ndarray, bbox, viewport,
                    opacity: float):
    found = grads.get(gid)
    if found is None:
        grads.note("a gradient that is not found paints nothing", gid)
        return None
    kind, attrs, stop_elems = found
    if not stop_elems:
        return None
    offsets, colors = _stops(stop_elems, opacity)
    if len(offsets) == 1:
        return Constant(colors[0])
    units = attrs.get("gradientUnits", "objectBoundingBox")
    gt = _parse_transform(attrs.get("gradientTransform"))
    spread = str(attrs.get("spreadMethod", "pad")).strip()
    if spread not in SPREAD_METHODS:
        grads.note("an unknown spreadMethod is drawn as pad", gid)
        spread = "pad"
    vw, vh = viewport
    if units == "objectBoundingBox":
        x0, y0, x1, y1 = bbox
        if x1 - x0 <= 0 or y1 - y0 <= 0:
            return Constant(colors[-1])
        box = np.array([[x1 - x0, 0, x0], [0, y1 - y0, y0], [0, 0, 1]], dtype=np.float64)
        a = ctm @ box @ gt
    else:
        a = ctm @ gt
    lin = a[:2, :2]
    to_canvas = lambda p: a[:2, :2] @ p + a[:2, 2]  # noqa: E731
    if kind == "linearGradient":
        b = np.array([_gradient_length(attrs.get("x1"), "0%", units, vw),
                      _gradient_length(attrs.get("y1"), "0%", units, vh)])
        e = np.array([_gradient_length(attrs.get("x2"), "100%", units, vw),
                      _gradient_length(attrs.get("y2"), "0%", units, vh)])
        d = e - b
        if d @ d == 0 or abs(np.linalg.det(lin)) == 0:
            return Constant(colors[-1])
        # The parameter t = (p - b).d / |d|^2 of gradient space is an affine function
        # g.(q - B) of the canvas point q; pick the canvas axis that gives the same g.
        g = np.linalg.inv(lin).T @ d / (d @ d)
        begin = to_canvas(b)
        end = begin + g / (g @ g)
        return LinearGradient(begin, end, offsets, colors, spread)
    diag = math.hypot(vw, vh) / math.sqrt(2.0)
    c = np.array([_gradient_length(attrs.get("cx"), "50%", units, vw),
                  _gradient_length(attrs.get("cy"), "50%", units, vh)])
    r = _gradient_length(attrs.get("r"), "50%", units, diag)
    if r <= 0:
        return Constant(colors[-1])
    f = np.array([_gradient_length(attrs.get("fx"), attrs.get("cx", "50%"), units, vw),
                  _gradient_length(attrs.get("fy"), attrs.get("cy", "50%"), units, vh)])
    fr = _gradient_length(attrs.get("fr"), "0%", units, diag)
    if abs(np.linalg.det(lin)) == 0:
        return Constant(colors[-1])
    if not 0 <= fr < r:
        grads.note("a focal radius outside [0, r) is drawn as 0", gid)
        fr = 0.0
    # A focal circle reaching the end circle is moved inside it along the line from the
    # centre (as SVG 1.1 asks for a focal point outside), so that every point has one t.
    reach = (r - fr) * (1.0 - 1e-3)
    if np.hypot(*(f - c)) > reach:
        grads.note("a focal circle that reaches the end circle is moved inside it", gid)
        f = c + (f - c) * (reach / np.hypot(*(f - c)))
    center, focal = to_canvas(c), to_canvas(f)
    if lin[0, 1] == 0 and lin[1, 0] == 0:
        # Axis-aligned: the ellipse's semi-axes are the radius, no transform needed.
        return RadialGradient(center, r * np.abs(np.diag(lin)), offsets, colors,
                              None if np.array_equal(f, c) else focal, fr / r, None, spread)
    # Otherwise the record's transform undoes the gradient's canvas mapping, scaled to
    # determinant 1 so that the radius keeps the canvas size.
    scale = math.sqrt(abs(np.linalg.det(lin)))
    return RadialGradient(center, (r * scale, r * scale), offsets, colors,
                          None if np.array_equal(f, c) else focal, fr / r,
                          np.linalg.inv(lin) * scale, spread)


def _paint(grads, value, opacity_attr, opacity, ctm, bbox, viewport):
    if value is None:
        return None
    value = str(value).strip()
    opacity = opacity * _number(opacity_attr, 1.0)
    m = re.match(r"^url\(\s*['\"]?#([^)'\"]+)['\"]?\s*\)", value)
    if m:
        return _gradient_paint(grads, m.group(1), ctm, bbox, viewport, opacity)
    c = parse_svg_color(value)
    if c is None:
        return None
    c[3] *= opacity
    return Constant(c)


def _stroke_style(values) -> Tuple[str, str, float]:
    """(cap, join, miter limit) of an element, SVG's defaults where absent or invalid."""
    cap = str(values.get("stroke-linecap", "butt")).strip()
    cap = cap if cap in ("butt", "round", "square") else "butt"
    join = str(values.get("stroke-linejoin", "miter")).strip()
    join = {"miter-clip": "miter", "arcs": "miter"}.get(join, join)
    join = join if join in ("miter", "round", "bevel") else "miter"
    limit = _number(values.get("stroke-miterlimit"), 4.0)
    limit = limit if math.isfinite(limit) and limit >= 1 else 4.0
    return cap, join, limit


def _subpaths(segments) -> List[Path]:
    """Converts svgelements path segments (shape space) into pelmora paths."""
    import svgelements as se
    out: List[Path] = []
    pts: List[Tuple[float, float]] = []
    kinds: List[int] = []

    def finish(closed: bool):
        nonlocal pts, kinds
        if kinds:
            p, k = list(pts), list(kinds)
            if closed:
                if np.allclose(p[-1], p[0], rtol=0, atol=1e-9 * (1 + np.abs(p[0]).max())):
                    p.pop()  # the last segment ends on point 0
                    if not p:
                        p, k = [], []
                else:
                    k.append(0)  # the closing line back to the start
            # A subpath that stays on one point has no outline; SVG draws nothing for it
            # with its default butt caps.
            if k and not all(q == p[0] for q in p):
                out.append(Path(np.array(p, dtype=np.float64), k, is_closed=closed))
        pts, kinds = [], []

    def pt(p):
        return (float(p.x), float(p.y))

    for seg in segments:
        if isinstance(seg, se.Move):
            finish(False)
            pts = [pt(seg.end)]
        elif isinstance(seg, se.Close):
            finish(True)
            if seg.end is not None:
                pts = [pt(seg.end)]
        else:
            if not pts:
                pts = [pt(seg.start)]
            if isinstance(seg, se.Line):
                pts.append(pt(seg.end))
                kinds.append(0)
            elif isinstance(seg, se.QuadraticBezier):
                pts += [pt(seg.control), pt(seg.end)]
                kinds.append(1)
            elif isinstance(seg, se.CubicBezier):
                pts += [pt(seg.control1), pt(seg.control2), pt(seg.end)]
                kinds.append(2)
            elif isinstance(seg, se.Arc):
                for cub in seg.as_cubic_curves():
                    pts += [pt(cub.control1), pt(cub.control2), pt(cub.end)]
                    kinds.append(2)
    finish(False)
    return out


def _closed_copy(p: Path) -> Path:
    if p.is_closed:
        return Path(np.array(p.points), list(p.num_control_points), is_closed=True)
    pts = np.array(p.points)
    kinds = list(p.num_control_points)
    if np.allclose(pts[-1], pts[0]):
        pts = pts[:-1]
    else:
        kinds.append(0)
    return Path(pts, kinds, is_closed=True)


def _element_shapes(e) -> Tuple[List, List]:
    """(fill shapes, stroke shapes) of one svgelements shape, in its own coordinates."""
    import svgelements as se
    if isinstance(e, se.Circle):
        return [Circle(float(e.rx), (float(e.cx), float(e.cy)))], \
               [Circle(float(e.rx), (float(e.cx), float(e.cy)))]
    if isinstance(e, se.Ellipse):
        if e.rx == e.ry:
            return [Circle(float(e.rx), (float(e.cx), float(e.cy)))], \
                   [Circle(float(e.rx), (float(e.cx), float(e.cy)))]
        make = lambda: Ellipse((float(e.rx), float(e.ry)), (float(e.cx), float(e.cy)))  # noqa: E731
        return [make()], [make()]
    if isinstance(e, se.Rect) and not (e.rx or e.ry):
        make = lambda: Rect((float(e.x), float(e.y)),  # noqa: E731
                            (float(e.x + e.width), float(e.y + e.height)))
        return [make()], [make()]
    paths = _subpaths(e.segments(transformed=False))
    fill = [] if isinstance(e, se.SimpleLine) else [_closed_copy(p) for p in paths]
    return fill, paths


# What the importer drops or changes, by kind: (how to find it in an element's values,
# what happens to it). svgelements passes every attribute of a group on to its
# descendants, so an element sees the mask, filter or clip path of its ancestors.
def _url(value) -> bool:
    return str(value).strip().startswith("url(")


_DROPPED = {
    "mask": (lambda v: _url(v.get("mask", "none")), "masks are ignored"),
    "filter": (lambda v: str(v.get("filter", "none")).strip() not in ("none", ""),
               "filters are ignored"),
    "marker": (lambda v: any(_url(v.get(k, "none")) for k in
                             ("marker", "marker-start", "marker-mid", "marker-end")),
               "markers are not drawn"),
    "paint-order": (lambda v: str(v.get("paint-order", "normal")).split()[:1]
                    not in ([], ["normal"], ["fill"]),
                    "paint-order is ignored (the stroke is drawn over the fill)"),
    "vector-effect": (lambda v: str(v.get("vector-effect", "none")).strip()
                      not in ("none", ""), "vector-effect is ignored"),
    "mix-blend-mode": (lambda v: str(v.get("mix-blend-mode", "normal")).strip()
                       not in ("normal", ""), "blend modes are drawn as normal"),
}
_DROPPED_ELEMENTS = {"text": "text is not drawn", "image": "images are not drawn",
                     "pattern": "pattern paint is not drawn",
                     "group opacity": "the opacity of groups nested more than "
                                      f"{MAX_OPACITY_LAYER_DEPTH} deep is applied to each "
                                      "of their elements (exact where they do not overlap)",
                     "stroke-dasharray": "an invalid dash array or offset is drawn solid",
                     "clip-path": "a clip path that cannot be read is ignored",
                     "clip-path children": "a clip path of several children with holes or "
                                           "the evenodd rule clips by their summed winding "
                                           "numbers (their union where they do not overlap)",
                     "dashes": f"a stroke of more than {MAX_DASHES} dashes is drawn solid"}


class _Dropped:
    """Counts what the importer drops or changes, to warn once per kind per document."""

    def __init__(self):
        self.counts: Dict[str, int] = {}

    def add(self, kind: str) -> None:
        self.counts[kind] = self.counts.get(kind, 0) + 1

    def check(self, values) -> None:
        for kind, (found, _) in _DROPPED.items():
            if found(values):
                self.add(kind)

    def warn(self, name: str) -> None:
        for kind, n in self.counts.items():
            what = _DROPPED[kind][1] if kind in _DROPPED else _DROPPED_ELEMENTS[kind]
            warnings.warn(f"{name}: SVG {kind}: {what} ({n} element{'s' * (n > 1)})")


def _pattern_paint(value, patterns) -> bool:
    m = re.match(r"^url\(\s*['\"]?#([^)'\"]+)['\"]?\s*\)", str(value or "").strip())
    return bool(m) and m.group(1) in patterns


def _walk(root, opacity: float, dropped: "_Dropped") -> list:
    """(element, its own opacity, the opacity chain of its translucent ancestors, a token
    for its own opacity, its clip chain) of every drawable element (shapes, and the text
    and images that are reported as dropped) in document order (iteratively: the nesting
    depth is the document's). An opacity chain lists (token, opacity) outermost first,
    ``opacity`` (the root's) included. The clip chain lists (clip path id, user space
    matrix, element) for every ``clip-path`` on the element and its groups, outermost
    first."""
    import svgelements as se
    tokens = iter(range(1, 1 << 62))
    root_chain = ((0, opacity),) if opacity < 1 else ()
    out, stack = [], [(iter(root), root_chain, ())]
    while stack:
        e = next(stack[-1][0], None)
        if e is None:
            stack.pop()
            continue
        own = e.values.get("attributes", {}) if hasattr(e, "values") else {}
        own_opacity = _number(own.get("opacity"), 1.0)
        opacity_chain = stack[-1][1]
        chain = stack[-1][2]
        if own.get("clip-path") is not None and str(own["clip-path"]).strip() != "none":
            cid = clip_reference(own["clip-path"])
            if cid is None:
                dropped.add("clip-path")
            else:
                chain = chain + ((cid, _matrix3(e.transform), e),)
        if isinstance(e, (se.Group, se.Use)):
            if own_opacity < 1:
                opacity_chain = opacity_chain + ((next(tokens), own_opacity),)
            stack.append((iter(e), opacity_chain, chain))
        elif isinstance(e, (se.Shape, se.Text, se.Image)):
            out.append((e, own_opacity, opacity_chain, next(tokens), chain))
    return out


# ---------------------------------------------------------------------------------------
# Reading and bounding the document before svgelements expands it

_NUMBER = re.compile(rb"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
_SIMPLE_POINTS = {"circle": 13, "ellipse": 13, "rect": 13, "line": 2}


def _read_source(source) -> Tuple[bytes, str]:
    """(document bytes, a name for messages)."""
    if hasattr(source, "read"):
        data = source.read()
        data = data.encode() if isinstance(data, str) else bytes(data)
        return data, str(getattr(source, "name", "<SVG stream>"))
    if isinstance(source, (bytes, bytearray)):
        return bytes(source), "<SVG bytes>"
    if isinstance(source, str) and (not source.strip() or source.lstrip().startswith("<")):
        return source.encode(), "<SVG text>"
    with open(os.fspath(source), "rb") as f:
        return f.read(), os.fspath(source)


def _parse_xml(data: bytes, name: str):
    if not data.strip():
        raise SVGError(name, "the document is empty")
    if data.startswith(b"\x89PNG"):
        raise SVGError(name, "this is a PNG image, not an SVG document")
    try:
        root = ET.fromstring(data)
    except ET.ParseError as exc:
        raise SVGError(name, f"not well-formed XML ({exc})") from None
    except RecursionError:
        raise SVGError(name, "the XML is nested too deeply") from None
    if _local(root.tag) != "svg":
        raise SVGError(name, f"not an SVG document (the root element is <{_local(root.tag)}>)")
    return root


_TRANSFORM_ATTRIBUTES = ("transform", "gradientTransform", "patternTransform")


def _check_transforms(root, name: str) -> None:
    """Refuses a transform attribute that svgelements cannot parse (it would fail deep
    inside its parser with an IndexError or worse), naming the element."""
    import svgelements as se
    for e in root.iter():
        for attr in _TRANSFORM_ATTRIBUTES:
            text = e.attrib.get(attr)
            if text is None:
                continue
            try:
                se.Matrix(text)
            except Exception:  # noqa: BLE001 - any failure means the value is unreadable
                what = f"<{_local(e.tag)} id={e.attrib['id']!r}>" if "id" in e.attrib \
                    else f"<{_local(e.tag)}>"
                raise SVGError(name, f"{what} has an unreadable {attr} {text[:80]!r}") \
                    from None


_COMMAND_START = re.compile(r"(?=[MmZzLlHhVvCcSsQqTtAa])")


def _readable_path_prefix(d: str) -> Optional[str]:
    """``None`` if svgelements reads the path data ``d``; otherwise its longest prefix of
    whole commands that it reads (found by bisection over the commands)."""
    import svgelements as se

    def readable(text: str) -> bool:
        try:
            se.Path(text)
        except Exception:  # noqa: BLE001 - whatever svgelements raises means unreadable
            return False
        return True

    if readable(d):
        return None
    chunks = _COMMAND_START.split(d)
    lo, hi = 0, len(chunks)  # chunks[:lo] is readable, chunks[:hi] is not
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if readable("".join(chunks[:mid])) else (lo, mid)
    return "".join(chunks[:lo])


def _repair_path_data(root, name: str) -> bool:
    """Cuts the data of every path that svgelements cannot read before the command in
    error, as SVG renders a path in error up to its first error; warns for each. True
    if anything was changed."""
    changed = False
    for e in root.iter():
        if _local(e.tag) != "path" or "d" not in e.attrib:
            continue
        prefix = _readable_path_prefix(e.attrib["d"])
        if prefix is None:
            continue
        what = f"<path id={e.attrib['id']!r}>" if "id" in e.attrib else "<path>"
        warnings.warn(f"{name}: SVG element {what}: path data in error after "
                      f"{len(prefix)} characters; drawn up to there")
        e.attrib["d"] = prefix
        changed = True
    return changed


def _own_points(e) -> int:
    """An upper estimate of the points one element contributes."""
    tag = _local(e.tag)
    if tag in _SIMPLE_POINTS:
        return _SIMPLE_POINTS[tag]
    text = e.attrib.get("d" if tag == "path" else "points")
    if tag not in ("path", "polyline", "polygon") or not text:
        return 0
    numbers = len(_NUMBER.findall(text.encode()))
    # An arc (7 numbers) becomes up to 4 cubics (12 points); other segments give at
    # most one point per two numbers.
    return 2 * numbers if tag == "path" and re.search("[Aa]", text) else (numbers + 1) // 2


def _use_target(e, ids):
    if _local(e.tag) != "use":
        return None
    for k, v in e.attrib.items():
        if _local(k) == "href" and v.strip().startswith("#"):
            return ids.get(v.strip()[1:])
    return None


def _check_expansion(root, name: str, max_elements: int, max_points: int,
                     max_depth: int) -> None:
    """Counts elements, points and nesting depth of the document with every <use>
    replaced by what it references, without building the expansion (each element's
    totals are computed once and reused), and refuses reference cycles and documents
    beyond the limits."""
    ids: dict = {}
    for e in root.iter():
        ids.setdefault(e.attrib.get("id"), e)
    done: Dict[int, Tuple[int, int, int]] = {}  # element -> (elements, points, depth)
    open_ids = {id(root)}

    def kids(e):
        target = _use_target(e, ids)
        return list(e) + ([] if target is None else [target])

    frames = [[root, kids(root), 0, 1, _own_points(root), 0]]
    while frames:
        frame = frames[-1]
        e, children = frame[0], frame[1]
        if frame[2] < len(children):
            child = children[frame[2]]
            frame[2] += 1
            if id(child) in open_ids:
                what = child.attrib.get("id", _local(child.tag))
                raise SVGError(name, f"<use> references form a cycle through #{what}")
            if id(child) not in done:
                open_ids.add(id(child))
                frames.append([child, kids(child), 0, 1, _own_points(child), 0])
                continue
            counts = done[id(child)]
        else:
            frames.pop()
            open_ids.discard(id(e))
            counts = done[id(e)] = (frame[3], frame[4], frame[5] + 1)
            if not frames:
                break
        parent = frames[-1]
        parent[3] += counts[0]
        parent[4] += counts[1]
        parent[5] = max(parent[5], counts[2])
        if parent[3] > max_elements:
            raise SVGError(name, f"more than {max_elements} elements once <use> references "
                                 f"are expanded (raise max_elements to read it)")
        if parent[4] > max_points:
            raise SVGError(name, f"more than about {max_points} points once <use> references "
                                 f"are expanded (raise max_points to read it)")
        if parent[5] + len(frames) > max_depth:
            raise SVGError(name, f"elements nested more than {max_depth} levels deep "
                                 f"(counting <use> references; raise max_depth to read it)")


def _dash_pieces(e, dashes) -> Optional[List[Path]]:
    """The dashes of an element's stroke, or None if there would be more than
    MAX_DASHES. The outline comes from svgelements' segments, which start and run where
    SVG's dashes do (a circle at its rightmost point, clockwise on screen)."""
    lengths, offset = dashes
    paths = _subpaths(e.segments(transformed=False))
    if sum(dash_count(p, lengths) for p in paths) > MAX_DASHES:
        return None
    return [piece for p in paths for piece in dash_path(p, lengths, offset)]


def _element_groups(e, opacity: float, grads, viewport, to_canvas: np.ndarray,
                    dash_pieces: Optional[List[Path]] = None) -> List[Tuple[list, ShapeGroup]]:
    """The (shapes, group) pairs of one drawable element; the group's shape_ids index
    its own shapes. ``to_canvas`` maps svgelements' canvas onto the scene's;
    ``dash_pieces`` replace the stroked outline."""
    ctm = to_canvas @ _matrix3(e.transform)
    try:
        bbox = e.bbox(transformed=False)
    except Exception:  # noqa: BLE001 - svgelements raises several kinds on empty shapes
        bbox = None
    bbox = bbox or (0.0, 0.0, 0.0, 0.0)
    v = e.values
    fill = _paint(grads, v.get("fill"), v.get("fill-opacity"), opacity, ctm, bbox, viewport)
    stroke = _paint(grads, v.get("stroke"), v.get("stroke-opacity"), opacity, ctm, bbox,
                    viewport)
    stroke_width = float(e.stroke_width if e.stroke_width is not None else 1.0)
    fill_shapes, stroke_shapes = _element_shapes(e)
    if dash_pieces is not None:
        stroke_shapes = dash_pieces
    rule = "evenodd" if str(v.get("fill-rule", "nonzero")).strip() == "evenodd" else "nonzero"
    out = []
    if fill is not None and fill_shapes:
        out.append((fill_shapes, ShapeGroup(list(range(len(fill_shapes))), fill, None, rule,
                                            ctm.copy())))
    if stroke is not None and stroke_width > 0 and stroke_shapes:
        for shape in stroke_shapes:
            shape.stroke_width = stroke_width
        cap, join, miter_limit = _stroke_style(v)
        out.append((stroke_shapes, ShapeGroup(list(range(len(stroke_shapes))), None, stroke,
                                              rule, ctm.copy(), cap, join, miter_limit)))
    return out


def _refusal(shapes: list, group: ShapeGroup) -> Optional[Tuple[bool, str]]:
    """None if pelmora can draw the group; else (whether SVG would draw something for
    it, why pelmora cannot)."""
    try:
        data = [_check_shape(shape, k) for k, shape in enumerate(shapes)]
        _check_group(group, 0, data)
    except ValueError as exc:
        m = np.asarray(group.transform, dtype=np.float64)
        with np.errstate(all="ignore"):
            invisible = bool(np.all(np.isfinite(m)) and np.linalg.det(m) == 0)
        # The messages name the scene objects (group 0, shape 1 (Rect)); the element is
        # what the author knows.
        reason = re.sub(r"^(group 0 (shape \d+: )?|shape \d+ \(\w+\):? )", "", str(exc))
        return (not invisible, reason)
    return None


def _describe(e) -> str:
    tag = e.values.get("tag", type(e).__name__.lower()) if hasattr(e, "values") else "element"
    return f"<{tag} id={e.id!r}>" if getattr(e, "id", None) else f"<{tag}>"


def _viewport_length(value, what: str, name: str) -> float:
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise SVGError(name, f"{what} {value!r} is not a length") from None
    if not math.isfinite(v) or v < 0:
        raise SVGError(name, f"{what} must be a finite length >= 0, got {v:g}")
    if v > MAX_INT32:
        raise SVGError(name, f"{what} {v:g} exceeds the largest canvas side, {MAX_INT32} px")
    return v


_ALIGNMENTS = {"none"} | {f"x{a}Y{b}" for a in ("Min", "Mid", "Max") for b in ("Min", "Mid", "Max")}


def _aspect_ratio(text: Optional[str]) -> Tuple[str, bool]:
    """(align, slice) of a preserveAspectRatio value; an invalid value is the default
    xMidYMid meet."""
    words = (text or "").split()
    if words[:1] == ["defer"]:
        words = words[1:]
    if not words or words[0] not in _ALIGNMENTS or len(words) > 2 or \
            words[1:] not in ([], ["meet"], ["slice"]):
        return "xMidYMid", False
    return words[0], words[1:] == ["slice"]


def viewbox_matrix(viewport: Tuple[float, float], viewbox: Tuple[float, float, float, float],
                   preserve_aspect_ratio: Optional[str] = None) -> np.ndarray:
    """The 3x3 matrix that maps the user space of ``viewbox`` (min-x, min-y, width,
    height) into a viewport of ``viewport`` (width, height) pixels under the
    ``preserveAspectRatio`` value (default xMidYMid meet)."""
    align, slice_ = _aspect_ratio(preserve_aspect_ratio)
    vx, vy, vw, vh = (float(v) for v in viewbox)
    w, h = (float(v) for v in viewport)
    sx, sy = w / vw, h / vh
    if align != "none":
        sx = sy = max(sx, sy) if slice_ else min(sx, sy)
    tx, ty = -vx * sx, -vy * sy
    shift = {"Min": 0.0, "Mid": 0.5, "Max": 1.0}
    if align != "none":
        tx += shift[align[1:4]] * (w - vw * sx)
        ty += shift[align[5:8]] * (h - vh * sy)
    return np.array([[sx, 0.0, tx], [0.0, sy, ty], [0.0, 0.0, 1.0]])


def _output_viewport(size: Tuple[float, float], width, height) -> Tuple[float, float]:
    """The viewport in pixels for a requested width and/or height: one side alone scales
    the document's viewport uniformly (the other side need not be whole pixels)."""
    vw, vh = size
    if width is None and height is None:
        return vw, vh
    if height is None:
        return float(width), vh * float(width) / vw
    if width is None:
        return vw * float(height) / vh, float(height)
    return float(width), float(height)


def _check_size_argument(value, what: str) -> None:
    if value is None:
        return
    try:
        ok = math.isfinite(float(value)) and 0 < float(value) <= MAX_INT32
    except (TypeError, ValueError):
        ok = False
    if not ok:
        raise ValueError(f"load_svg: {what} must be a number in (0, {MAX_INT32}], "
                         f"got {value!r}")


# Names svgelements reads from an element's values. It stores each namespace declaration
# ``xmlns:p="uri"`` as a value ``p``, which every descendant inherits, so a prefix named
# like one of these (Adobe Illustrator declares ``xmlns:x``) would move or resize the
# drawing.
_READ_NAMES = frozenset(
    "x y x0 y0 x1 y1 x2 y2 cx cy r rx ry fx fy fr dx dy width height d points transform "
    "viewBox preserveAspectRatio href id class style tag fill stroke color opacity display "
    "visibility offset mask filter marker clip font".split())
_PREFIX = re.compile(rb"\bxmlns:([A-Za-z_][\w.-]*)\s*=")


def _colliding_prefixes(data: bytes) -> List[str]:
    # Every hyphenated name (fill-rule, stroke-width, ...) is a property name too.
    return sorted({p for p in (m.decode() for m in _PREFIX.findall(data))
                   if p in _READ_NAMES or "-" in p})


def _prepare_tree(root, data: bytes, name: str) -> bool:
    """Changes the parsed document where svgelements would read it otherwise than a browser
    draws it; True if anything changed (the document is then re-serialised for svgelements,
    which gives every namespace a neutral ``nsN`` prefix).

    * namespace prefixes named like an attribute (above);
    * ``x``/``y`` on the outermost ``<svg>``, which browsers ignore but svgelements uses
      as a translation and passes on to every element without its own;
    * a ``<path>`` without ``d``, on which svgelements gives up on the whole document
      (SVG draws nothing for it);
    * geometry that a shape does not give itself, which svgelements takes from its
      ancestors (see ``_detach_geometry``);
    * colours that are not colours, which svgelements reads as black and browsers
      ignore (the value is then inherited)."""
    changed = _detach_geometry(root)  # the root's x and y too
    changed = _drop_unreadable_colours(root, name) or changed
    changed = bool(_colliding_prefixes(data)) or changed
    # svgelements draws the content of these where they stand (it only skips <defs> and
    # <clipPath>); in <defs> they are still found by reference.
    hidden = [(parent, child) for parent in _outside_defs(root) for child in parent
              if _local(child.tag) in ("mask", "marker", "symbol", "pattern")]
    if hidden:
        defs = ET.SubElement(root, root.tag[:len(root.tag) - 3] + "defs")
        for parent, child in hidden:
            parent.remove(child)
            defs.append(child)
        changed = True
    parents = [(parent, child) for parent in root.iter() for child in parent
               if _local(child.tag) == "path" and "d" not in child.attrib]
    for parent, child in parents:
        warnings.warn(f"{name}: SVG element {_element_name(child)} skipped: it has no "
                      f"path data (d)")
        parent.remove(child)
        changed = True
    return changed


_COLOUR_PROPERTIES = ("fill", "stroke", "stop-color", "color")
_COLOUR_WORDS = ("none", "currentcolor", "inherit", "transparent", "context-fill",
                 "context-stroke", "")


def _readable_colour(value: str) -> bool:
    t = value.strip().lower()
    if t in _COLOUR_WORDS or t.startswith("url("):
        return True
    try:
        parse_svg_color(t)
    except ValueError:
        return False
    return True


def _drop_unreadable_colours(root, name: str) -> bool:
    """Removes colour attributes and style declarations whose value is no colour (as a
    browser ignores them), with one warning; True if any was removed."""
    dropped = 0
    for e in root.iter():
        for prop in _COLOUR_PROPERTIES:
            if prop in e.attrib and not _readable_colour(e.attrib[prop]):
                del e.attrib[prop]
                dropped += 1
        style = e.attrib.get("style")
        if style and any(p in style for p in _COLOUR_PROPERTIES):
            items = style.split(";")
            keep = [item for item in items if not (
                ":" in item and item.split(":", 1)[0].strip() in _COLOUR_PROPERTIES
                and not _readable_colour(item.split(":", 1)[1]))]
            if len(keep) < len(items):
                dropped += len(items) - len(keep)
                e.attrib["style"] = ";".join(keep)
    if dropped:
        warnings.warn(f"{name}: SVG colour: values that are not colours are ignored "
                      f"({dropped} value{'s' * (dropped > 1)})")
    return dropped > 0


# Geometry attributes, which SVG does not inherit; svgelements passes every attribute of
# an element on to its descendants, so a rect without x inside <g x="10"> would move, a
# circle inside <g r="5"> would grow, and a rect without width would take the document's.
_GEOMETRY_NAMES = frozenset("x y width height rx ry cx cy r x1 y1 x2 y2 points d".split())
# Elements on which browsers ignore them: they group, they draw nothing themselves.
_GROUPING = ("g", "a", "switch", "defs")


def _detach_geometry(root) -> bool:
    """Removes geometry attributes from grouping elements and from the outermost <svg>
    (but its size), and writes out the sizes a shape leaves to defaults, so that no shape
    takes geometry from an ancestor or from svgelements' defaults; True if anything
    changed."""
    changed = False
    for e in root.iter():
        tag = _local(e.tag) if isinstance(e.tag, str) else ""
        if e is root or tag in _GROUPING:
            keep = ("width", "height") if e is root else ()
            for attr in [a for a in e.attrib if a in _GEOMETRY_NAMES and a not in keep]:
                del e.attrib[attr]
                changed = True
        elif tag in _RADIUS_DEFAULTS:
            own = _style_dict(e)
            for attr, default in _RADIUS_DEFAULTS[tag].items():
                if attr not in own:
                    # An ellipse's missing radius is the other one (SVG's auto).
                    e.set(attr, own.get(default, "0") if default in own else default)
                    changed = True
    return changed


# Sizes that svgelements fills in otherwise than browsers: a rect without width and a
# circle without r draw nothing (svgelements: the document's width, radius 1), and an
# ellipse with one radius is a circle (svgelements: the other radius 1).
_RADIUS_DEFAULTS = {"rect": {"width": "0", "height": "0"}, "circle": {"r": "0"},
                    "ellipse": {"rx": "ry", "ry": "rx"}}


def _outside_defs(root) -> list:
    """The elements that are not inside a <defs>, <clipPath> or one of the elements moved
    into <defs>."""
    out, stack = [], [root]
    while stack:
        e = stack.pop()
        out.append(e)
        stack += [c for c in e if _local(c.tag) not in
                  ("defs", "clipPath", "mask", "marker", "symbol", "pattern")]
    return out


def _element_name(e) -> str:
    return f"<{_local(e.tag)} id={e.attrib['id']!r}>" if "id" in e.attrib \
        else f"<{_local(e.tag)}>"


def _parse_with_svgelements(data: bytes, name: str):
    import svgelements as se
    try:
        return se.SVG.parse(io.BytesIO(data), reify=False)
    except RecursionError:
        raise SVGError(name, "elements are nested too deeply for svgelements") from None
    except Exception as exc:  # noqa: BLE001 - svgelements fails in many ways on bad input
        raise SVGError(name, f"svgelements cannot read it ({type(exc).__name__}: {exc})") \
            from None


def load_svg(source, *, width: Optional[float] = None, height: Optional[float] = None,
             max_elements: int = MAX_ELEMENTS, max_points: int = MAX_POINTS,
             max_depth: int = MAX_DEPTH) -> Scene:
    """Reads an SVG file (a path, a file object, or the SVG text itself) into a Scene.

    The canvas is the SVG viewport in pixels, rounded to whole pixels; the drawing keeps
    the exact viewBox-to-viewport transform (preserveAspectRatio included) and is never
    stretched to the rounded size. ``width`` or ``height`` alone scales the viewport
    uniformly to that size; both make it the viewport, into which the viewBox (or the
    document's own size without one) is fitted by preserveAspectRatio.

    A document that cannot be read raises ``SVGError`` (a ``ValueError``) with the source
    and the reason; a missing or unreadable file raises ``OSError``. Documents whose
    ``<use>`` expansion exceeds ``max_elements`` elements, about ``max_points`` points or
    ``max_depth`` nesting levels are refused before they are expanded; pass larger limits
    to read them. Elements pelmora cannot draw are skipped (see the module notes)."""
    import svgelements as se
    _check_size_argument(width, "width")
    _check_size_argument(height, "height")
    data, name = _read_source(source)
    root = _parse_xml(data, name)
    _check_expansion(root, name, max_elements, max_points, max_depth)
    _check_transforms(root, name)
    root_transform = _parse_transform(root.attrib.get("transform"))
    if _prepare_tree(root, data, name):
        data = ET.tostring(root)
    try:
        svg = _parse_with_svgelements(data, name)
    except SVGError:
        # svgelements gives up on a whole document for one path in error; cut such paths
        # where SVG stops drawing them, and read the document (re-serialised) again.
        if not _repair_path_data(root, name):
            raise
        svg = _parse_with_svgelements(ET.tostring(root), name)
    if not isinstance(svg, se.SVG):
        raise SVGError(name, "not an SVG document")
    size = (_viewport_length(svg.width, "width", name),
            _viewport_length(svg.height, "height", name))
    view = None if svg.viewbox is None else \
        (svg.viewbox.x, svg.viewbox.y, svg.viewbox.width, svg.viewbox.height)
    if view is not None and not all(isinstance(v, (int, float)) and math.isfinite(v)
                                    for v in view):
        view = None  # an unreadable viewBox counts as none, for svgelements too
    view = view or (0.0, 0.0) + size
    if min(size) == 0 or min(view[2:]) <= 0:
        # SVG draws nothing in an empty viewport or viewBox.
        w, h = (size if min(size) == 0 or (width is None and height is None)
                else _output_viewport(size, width, height))
        return Scene(max(1, round(w)), max(1, round(h)))
    out_w, out_h = _output_viewport(size, width, height)
    if max(out_w, out_h) > MAX_INT32:
        raise SVGError(name, f"a {out_w:g} x {out_h:g} viewport exceeds the largest canvas "
                             f"side, {MAX_INT32} px")
    # svgelements maps the viewBox itself (with its own reading of preserveAspectRatio);
    # its mapping is replaced by the exact one into the requested viewport.
    theirs = _matrix3(se.Matrix(svg.viewbox_transform)) if svg.viewbox is not None \
        else np.eye(3)
    ours = viewbox_matrix((out_w, out_h), view, root.attrib.get("preserveAspectRatio"))
    to_canvas = root_transform @ ours @ np.linalg.inv(theirs) @ np.linalg.inv(root_transform)
    viewport = view[2:]
    grads = _Gradients(root)
    scene = Scene(max(1, round(out_w)), max(1, round(out_h)))
    points = 0
    dropped = _Dropped()
    patterns = {e.attrib["id"] for e in root.iter()
                if _local(e.tag) == "pattern" and "id" in e.attrib}
    clip_paths = ClipPaths(root, _local, _matrix3, _element_shapes,
                           lambda: dropped.add("clip-path"),
                           lambda: dropped.add("clip-path children"))
    # Per shape group: the opacity tokens above it (layers or paint factors, decided once
    # every group is known).
    opacity_chains: list = []
    for e, own_opacity, opacity_chain, token, chain in _walk(
            svg, _number(svg.values.get("attributes", {}).get("opacity"), 1.0), dropped):
        if e.values.get("visibility", "visible") in ("hidden", "collapse"):
            continue
        if not isinstance(e, se.Shape):
            dropped.add("image" if isinstance(e, se.Image) else "text")
            continue
        dropped.check(e.values)
        for role in ("fill", "stroke"):
            if _pattern_paint(e.values.get(role), patterns):
                dropped.add("pattern")
                e.values[role] = "none"
        try:
            dashes = parse_dasharray(e.values.get("stroke-dasharray"),
                                     e.values.get("stroke-dashoffset"), viewport)
            if dashes == "invalid":
                dropped.add("stroke-dasharray")
                dashes = None
            pieces = None
            if dashes is not None and str(e.values.get("stroke", "none")).strip() != "none":
                pieces = _dash_pieces(e, dashes)
                if pieces is None:
                    dropped.add("dashes")
            pairs = _element_groups(e, 1.0, grads, viewport, to_canvas, pieces)
        except Exception as exc:  # noqa: BLE001 - one bad element must not cost the rest
            warnings.warn(f"{name}: SVG element {_describe(e)} skipped: "
                          f"{type(exc).__name__}: {exc}")
            continue
        groups_before = len(scene.groups)
        clip = clip_paths.resolve(scene, chain, to_canvas, _refusal) if chain and pairs else -1
        # Clip groups paint nothing; they sit among the ancestors' layers (a token's
        # groups stay consecutive) but outside the element's own.
        opacity_chains += [opacity_chain] * (len(scene.groups) - groups_before)
        if clip == CLIPPED_AWAY:
            continue
        if own_opacity < 1:
            opacity_chain = opacity_chain + ((token, own_opacity),)
        for shapes, group in pairs:
            group.clip = None if clip < 0 else clip
            refused = _refusal(shapes, group)
            if refused is not None:
                if refused[0]:
                    warnings.warn(f"{name}: SVG element {_describe(e)} skipped: {refused[1]}")
                continue
            points += sum(len(np.asarray(sh.points).reshape(-1, 2)) if isinstance(sh, Path)
                          else 1 for sh in shapes)
            if points > max_points:
                raise SVGError(name, f"more than {max_points} points (raise max_points to "
                                     f"read it)")
            first = len(scene.shapes)
            scene.shapes += shapes
            group.shape_ids = [first + i for i in group.shape_ids]
            scene.groups.append(group)
            opacity_chains.append(opacity_chain)
    scene.opacity_layers, folds, too_deep = plan_opacity_layers(opacity_chains)
    for group, fold in zip(scene.groups, folds):
        group.fill = scale_paint_alpha(group.fill, fold)
        group.stroke = scale_paint_alpha(group.stroke, fold)
    for _ in range(too_deep):
        dropped.add("group opacity")
    dropped.warn(name)
    grads.warn(name)
    return scene


# ---------------------------------------------------------------------------------------
# Export


def _path_data(shape) -> str:
    p = shape.to_path()
    pts = np.asarray(p.points, dtype=np.float64).reshape(-1, 2)
    kinds = p.segment_kinds()
    n = len(pts)
    xy = lambda i: f"{_fmt(pts[i % n, 0])} {_fmt(pts[i % n, 1])}"  # noqa: E731
    out = [f"M {xy(0)}"]
    i = 0
    for s, k in enumerate(kinds):
        last = s == len(kinds) - 1
        if k == 0:
            if not (last and p.is_closed):  # "Z" draws the closing line
                out.append(f"L {xy(i + 1)}")
        elif k == 1:
            out.append(f"Q {xy(i + 1)} {xy(i + 2)}")
        else:
            out.append(f"C {xy(i + 1)} {xy(i + 2)} {xy(i + 3)}")
        i += 1 + int(k)
    if p.is_closed:
        out.append("Z")
    return " ".join(out)


def _geometry(shapes) -> Tuple[str, Dict[str, str]]:
    if len(shapes) == 1:
        s = shapes[0]
        if isinstance(s, Circle):
            c = np.asarray(s.center, float)
            return "circle", {"cx": _fmt(c[0]), "cy": _fmt(c[1]), "r": _fmt(s.radius)}
        if isinstance(s, Ellipse):
            c, r = np.asarray(s.center, float), np.asarray(s.radius, float)
            return "ellipse", {"cx": _fmt(c[0]), "cy": _fmt(c[1]), "rx": _fmt(r[0]),
                               "ry": _fmt(r[1])}
        if isinstance(s, Rect):
            a, b = np.asarray(s.p_min, float), np.asarray(s.p_max, float)
            return "rect", {"x": _fmt(a[0]), "y": _fmt(a[1]), "width": _fmt(b[0] - a[0]),
                            "height": _fmt(b[1] - a[1])}
    return "path", {"d": " ".join(_path_data(s) for s in shapes)}


def _matrix_attr(m: np.ndarray) -> str:
    return "matrix(" + " ".join(_fmt(v) for v in (m[0, 0], m[1, 0], m[0, 1], m[1, 1],
                                                   m[0, 2], m[1, 2])) + ")"


class _Defs:
    """Gradient definitions, built as elements so that ElementTree escapes every value."""

    def __init__(self):
        self.items: List[ET.Element] = []

    def paint(self, paint, inv_ctm: Optional[np.ndarray]) -> Tuple[str, str]:
        """(paint attribute, opacity attribute) for a paint given in canvas space."""
        if isinstance(paint, Constant):
            c = np.asarray(paint.color, float).reshape(-1)
            return _color_attr(np.append(c, 1.0) if c.shape == (3,) else c)
        gid = f"g{len(self.items)}"
        offsets = np.asarray(paint.offsets, float).reshape(-1)
        colors = np.asarray(paint.colors, float).reshape(len(offsets), -1)
        # userSpaceOnUse coordinates are those of the referencing element, which carries
        # the group transform; undo it so that the gradient stays in canvas space.
        gt = np.eye(3) if inv_ctm is None else inv_ctm
        if isinstance(paint, LinearGradient):
            b, e = np.asarray(paint.begin, float), np.asarray(paint.end, float)
            geom = {"x1": _fmt(b[0]), "y1": _fmt(b[1]), "x2": _fmt(e[0]), "y2": _fmt(e[1])}
            tag = "linearGradient"
        else:
            # The unit frame u = T (p - c) / r, the record's, becomes the gradient space:
            # p = c + T^-1 diag(r) u, with the end circle at the origin and radius 1.
            c, r = np.asarray(paint.center, float), np.asarray(paint.radius, float)
            t = np.eye(2) if paint.transform is None else np.asarray(paint.transform, float)
            frame = np.linalg.inv(t) @ np.diag(r)
            gt = gt @ np.array([[*frame[0], c[0]], [*frame[1], c[1]], [0, 0, 1]])
            geom = {"cx": "0", "cy": "0", "r": "1"}
            if paint.focal is not None:
                w = t @ (np.asarray(paint.focal, float) - c) / r
                geom.update(fx=_fmt(w[0]), fy=_fmt(w[1]))
            if float(paint.focal_radius) != 0:
                geom["fr"] = _fmt(float(paint.focal_radius))
            tag = "radialGradient"
        if paint.spread != "pad":
            geom["spreadMethod"] = paint.spread
        attrs = {"id": gid, "gradientUnits": "userSpaceOnUse", **geom}
        if not np.allclose(gt, np.eye(3), rtol=0, atol=0):
            attrs["gradientTransform"] = _matrix_attr(gt)
        grad = ET.Element(tag, attrs)
        for o, c in zip(offsets, colors):
            col, op = _color_attr(np.append(c, 1.0) if c.shape == (3,) else c)
            ET.SubElement(grad, "stop", {"offset": _fmt(o), "stop-color": col,
                                         "stop-opacity": op})
        self.items.append(grad)
        return f"url(#{gid})", "1"


def _clip_path_element(defs: "_Defs", scene: Scene, c: int) -> str:
    """Writes group c's fill region as a <clipPath> into ``defs``; returns its id."""
    grp = scene.groups[c]
    ids = [int(i) for i in np.asarray(grp.shape_ids, dtype=np.float64).reshape(-1)]
    m = np.eye(3) if grp.transform is None else np.asarray(grp.transform, float)
    if not np.allclose(m[2], [0, 0, 1]):
        raise ValueError(f"group {c}: a projective transform cannot be written as SVG")
    tag, attrs = _geometry([scene.shapes[i] for i in ids])
    if not np.allclose(m, np.eye(3), rtol=0, atol=0):
        attrs["transform"] = _matrix_attr(m)
    attrs["clip-rule"] = str(grp.fill_rule)
    cid = f"clip{c}"
    clip = ET.Element("clipPath", {"id": cid, "clipPathUnits": "userSpaceOnUse"})
    ET.SubElement(clip, tag, attrs)
    defs.items.append(clip)
    return cid


def to_svg(scene: Scene) -> str:
    """The scene as SVG text that a browser displays as pelmora renders it (up to
    anti-aliasing). Per-point stroke thickness, which SVG cannot express, is written as
    the path's mean width. Tensors in the scene are written with their current values.
    The scene is validated first (ValueError as for rendering), and every attribute is
    escaped by ElementTree."""
    scene = detached_scene(scene)
    check_scene(scene)
    w, h = int(scene.canvas_width), int(scene.canvas_height)
    defs, group_elements = _Defs(), []
    clips = check_clips(scene.groups)
    written_clips: Dict[int, str] = {}
    for g, grp in enumerate(scene.groups):
        elements: List[ET.Element] = []
        ids = [int(i) for i in np.asarray(grp.shape_ids, dtype=np.float64).reshape(-1)]
        shapes = [scene.shapes[i] for i in ids]
        m = np.eye(3) if grp.transform is None else np.asarray(grp.transform, float)
        if not np.allclose(m[2], [0, 0, 1]):
            raise ValueError(f"group {g}: a projective transform cannot be written as SVG")
        identity = np.allclose(m, np.eye(3), rtol=0, atol=0)
        inv = None if identity else np.linalg.inv(m)
        tag, common = _geometry(shapes)
        if not identity:
            common["transform"] = _matrix_attr(m)
        stroke, fill = as_paint(grp.stroke), as_paint(grp.fill)
        # The fill lies over the stroke in pelmora, so the stroke is written first.
        if stroke is not None:
            widths = []
            for s in shapes:
                t = getattr(s, "thickness", None)
                widths.append(float(np.mean(t)) if t is not None else float(s.stroke_width))
            if len(set(widths)) > 1 or any(getattr(s, "thickness", None) is not None
                                           for s in shapes):
                warnings.warn(f"group {g}: SVG has one stroke width per element; writing the mean")
            sw = float(np.mean(widths))
            attr, op = defs.paint(stroke, inv)
            elements.append(ET.Element(tag, {**common, "fill": "none", "stroke": attr,
                                         "stroke-opacity": op, "stroke-width": _fmt(sw),
                                         "stroke-linecap": grp.stroke_cap,
                                         "stroke-linejoin": grp.stroke_join,
                                         "stroke-miterlimit": _fmt(grp.miter_limit)}))
        if fill is not None:
            attr, op = defs.paint(fill, inv)
            elements.append(ET.Element(tag, {**common, "fill": attr, "fill-opacity": op,
                                             "fill-rule": str(grp.fill_rule), "stroke": "none"}))
        # Each clip of the chain wraps the group's elements once more (the regions
        # intersect); the <g> carries no transform, so the clip path is in canvas space.
        c = clips[g]
        while c >= 0 and elements:
            if c not in written_clips:
                written_clips[c] = _clip_path_element(defs, scene, c)
            wrapper = ET.Element("g", {"clip-path": f"url(#{written_clips[c]})"})
            wrapper.extend(elements)
            elements = [wrapper]
            c = clips[c]
        group_elements.append(elements)
    # Opacity layers wrap their groups' elements (clip wrappers included) in <g opacity>.
    body = nest_in_opacity_groups(group_elements, scene.opacity_layers, _fmt)
    root = ET.Element("svg", {"xmlns": "http://www.w3.org/2000/svg", "width": str(w),
                              "height": str(h), "viewBox": f"0 0 {w} {h}"})
    if defs.items:
        ET.SubElement(root, "defs").extend(defs.items)
    root.extend(body)
    root.text = "\n"
    for child in root:
        child.tail = "\n"
    return ET.tostring(root, encoding="unicode") + "\n"


def save_svg(scene: Scene, path) -> None:
    text = to_svg(scene)  # validated before the file is touched
    with open(os.fspath(path), "w", encoding="utf-8") as f:
        f.write(text)
