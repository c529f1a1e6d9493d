"""SVG import (through svgelements) and export.

Import maps every drawable element to one or two shape groups:

* the element's full transform (its own, its ancestors' and the viewBox mapping) becomes
  the group transform, so circles, ellipses and rectangles stay what they are even under
  rotation or shear, and path coordinates keep their own values;
* SVG paints the stroke over the fill, pelmora composites a group's fill over its stroke,
  so an element with both becomes a fill group followed by a stroke group;
* a filled open subpath is closed for the fill (as SVG does) but not for the stroke;
* arcs become cubic Bezier segments, rounded rectangles become paths;
* colours multiply stop/fill/stroke opacity and the opacity of the element and its
  ancestors (group opacity is thus applied per element, a close approximation when the
  children of a translucent group do not overlap);
* gradients (linear and radial, either ``gradientUnits``, ``gradientTransform``,
  ``href`` inheritance) are converted to canvas space. A radial gradient whose ellipse is
  rotated on the canvas is approximated by an axis-aligned one; focal points and
  ``spreadMethod`` other than pad are ignored. A warning is issued for each.

Export writes what pelmora renders: strokes with round caps and joins, fills over strokes,
gradients in ``userSpaceOnUse`` canvas coordinates, transforms as ``matrix(...)``.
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

from .detach import detached_scene
from .scene import (Circle, Constant, Ellipse, LinearGradient, Path, RadialGradient, Rect,
                    Scene, ShapeGroup, as_paint)

__all__ = ["load_svg", "save_svg", "to_svg", "parse_svg_color"]


# ---------------------------------------------------------------------------------------
# Colours

_HEX = re.compile(r"^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$")
_FUNC = re.compile(r"^(rgba?)\((.*)\)$")


def parse_svg_color(text: str) -> Optional[np.ndarray]:
    """RGBA in [0, 1] for an SVG colour string; ``None`` for "none"/"transparent".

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
    import svgelements as se
    c = se.Color(t)
    if c is None or c.value is None:
        raise ValueError(f"unknown SVG colour {text!r}")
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

    def __init__(self, data: bytes):
        self.elems = {}
        try:
            root = ET.fromstring(data)
        except ET.ParseError:
            return
        for e in root.iter():
            if _local(e.tag) in ("linearGradient", "radialGradient") and "id" in e.attrib:
                self.elems[e.attrib["id"]] = e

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
        warnings.warn(f"SVG gradient #{gid} not found; painting nothing")
        return None
    kind, attrs, stop_elems = found
    if not stop_elems:
        return None
    offsets, colors = _stops(stop_elems, opacity)
    if len(offsets) == 1:
        return Constant(colors[0])
    units = attrs.get("gradientUnits", "objectBoundingBox")
    gt = _parse_transform(attrs.get("gradientTransform"))
    if attrs.get("spreadMethod", "pad") != "pad":
        warnings.warn(f"SVG gradient #{gid}: spreadMethod {attrs['spreadMethod']} is drawn as pad")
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
        return LinearGradient(begin, end, offsets, colors)
    diag = math.hypot(vw, vh) / math.sqrt(2.0)
    c = np.array([_gradient_length(attrs.get("cx"), "50%", units, vw),
                  _gradient_length(attrs.get("cy"), "50%", units, vh)])
    r = _gradient_length(attrs.get("r"), "50%", units, diag)
    if r <= 0:
        return Constant(colors[-1])
    for fa, ca in (("fx", "cx"), ("fy", "cy")):
        if fa in attrs and attrs[fa] != attrs.get(ca, "50%"):
            warnings.warn(f"SVG gradient #{gid}: the focal point is ignored")
            break
    aat = lin @ lin.T
    if abs(aat[0, 1]) > 1e-6 * max(aat[0, 0], aat[1, 1]):
        warnings.warn(f"SVG gradient #{gid}: a rotated radial gradient is drawn axis-aligned")
    radius = r * np.sqrt(np.diag(aat))
    return RadialGradient(to_canvas(c), radius, offsets, colors)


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
            if k:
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


def _walk(node, opacity: float, out: list):
    import svgelements as se
    for e in node:
        own = e.values.get("attributes", {}) if hasattr(e, "values") else {}
        op = opacity * _number(own.get("opacity"), 1.0)
        if isinstance(e, (se.Group, se.Use)):
            _walk(e, op, out)
        elif isinstance(e, se.Shape):
            out.append((e, op))


def load_svg(source) -> Scene:
    """Reads an SVG file (a path, a file object, or the SVG text itself) into a Scene
    whose canvas is the SVG viewport in pixels."""
    import svgelements as se
    if hasattr(source, "read"):
        data = source.read()
        data = data.encode() if isinstance(data, str) else data
    elif isinstance(source, (bytes, bytearray)):
        data = bytes(source)
    elif isinstance(source, str) and source.lstrip().startswith("<"):
        data = source.encode()
    else:
        with open(os.fspath(source), "rb") as f:
            data = f.read()
    svg = se.SVG.parse(io.BytesIO(data), reify=False)
    if not isinstance(svg, se.SVG):
        raise ValueError("not an SVG document")
    width = max(1, int(round(float(svg.width))))
    height = max(1, int(round(float(svg.height))))
    viewport = (svg.viewbox.width, svg.viewbox.height) if svg.viewbox is not None \
        else (float(svg.width), float(svg.height))
    grads = _Gradients(data)
    scene = Scene(width, height)
    elements: list = []
    _walk(svg, _number(svg.values.get("attributes", {}).get("opacity"), 1.0), elements)
    for e, opacity in elements:
        if e.values.get("visibility", "visible") in ("hidden", "collapse"):
            continue
        ctm = _matrix3(e.transform)
        try:
            bbox = e.bbox(transformed=False)
        except Exception:  # noqa: BLE001 - svgelements raises several kinds on empty shapes
            bbox = None
        bbox = bbox or (0.0, 0.0, 0.0, 0.0)
        v = e.values
        fill = _paint(grads, v.get("fill"), v.get("fill-opacity"), opacity, ctm, bbox, viewport)
        stroke = _paint(grads, v.get("stroke"), v.get("stroke-opacity"), opacity, ctm, bbox,
                        viewport)
        width_attr = e.stroke_width if e.stroke_width is not None else 1.0
        stroke_width = float(width_attr)
        fill_shapes, stroke_shapes = _element_shapes(e)
        rule = "evenodd" if str(v.get("fill-rule", "nonzero")).strip() == "evenodd" else "nonzero"
        if fill is not None and fill_shapes:
            first = len(scene.shapes)
            scene.shapes += fill_shapes
            scene.groups.append(ShapeGroup(list(range(first, len(scene.shapes))), fill, None,
                                           rule, ctm.copy()))
        if stroke is not None and stroke_width > 0 and stroke_shapes:
            first = len(scene.shapes)
            for s in stroke_shapes:
                s.stroke_width = stroke_width
            scene.shapes += stroke_shapes
            scene.groups.append(ShapeGroup(list(range(first, len(scene.shapes))), None, stroke,
                                           rule, ctm.copy()))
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
    def __init__(self):
        self.items: List[str] = []

    def paint(self, paint, inv_ctm: Optional[np.ndarray]) -> Tuple[str, str]:
        """(paint attribute, opacity attribute) for a paint given in canvas space."""
        if isinstance(paint, Constant):
            c = np.asarray(paint.color, float).reshape(-1)
            return _color_attr(np.append(c, 1.0) if c.shape == (3,) else c)
        gid = f"g{len(self.items)}"
        offsets = np.asarray(paint.offsets, float).reshape(-1)
        colors = np.asarray(paint.colors, float).reshape(len(offsets), -1)
        stops = []
        for o, c in zip(offsets, colors):
            col, op = _color_attr(np.append(c, 1.0) if c.shape == (3,) else c)
            stops.append(f'<stop offset="{_fmt(o)}" stop-color="{col}" stop-opacity="{op}"/>')
        # userSpaceOnUse coordinates are those of the referencing element, which carries
        # the group transform; undo it so that the gradient stays in canvas space.
        gt = np.eye(3) if inv_ctm is None else inv_ctm
        if isinstance(paint, LinearGradient):
            b, e = np.asarray(paint.begin, float), np.asarray(paint.end, float)
            geom = (f'x1="{_fmt(b[0])}" y1="{_fmt(b[1])}" x2="{_fmt(e[0])}" y2="{_fmt(e[1])}"')
            tag = "linearGradient"
        else:
            c, r = np.asarray(paint.center, float), np.asarray(paint.radius, float)
            gt = gt @ np.array([[r[0], 0, c[0]], [0, r[1], c[1]], [0, 0, 1]])
            geom = 'cx="0" cy="0" r="1"'
            tag = "radialGradient"
        tr = "" if np.allclose(gt, np.eye(3), rtol=0, atol=0) else \
            f' gradientTransform="{_matrix_attr(gt)}"'
        self.items.append(f'<{tag} id="{gid}" gradientUnits="userSpaceOnUse" {geom}{tr}>'
                          + "".join(stops) + f"</{tag}>")
        return f"url(#{gid})", "1"


def to_svg(scene: Scene) -> str:
    """The scene as SVG text that a browser displays as pelmora renders it (up to
    anti-aliasing). Per-point stroke thickness, which SVG cannot express, is written as
    the path's mean width. Tensors in the scene are written with their current values."""
    scene = detached_scene(scene)
    w, h = int(scene.canvas_width), int(scene.canvas_height)
    defs, body = _Defs(), []
    for g, grp in enumerate(scene.groups):
        ids = [int(i) for i in np.asarray(grp.shape_ids).reshape(-1)]
        shapes = [scene.shapes[i] for i in ids]
        m = np.eye(3) if grp.transform is None else np.asarray(grp.transform, float)
        if not np.allclose(m[2], [0, 0, 1]):
            raise ValueError(f"group {g}: a projective transform cannot be written as SVG")
        identity = np.allclose(m, np.eye(3), rtol=0, atol=0)
        inv = None if identity else np.linalg.inv(m)
        tag, geom = _geometry(shapes)
        common = "".join(f' {k}="{v}"' for k, v in geom.items())
        if not identity:
            common += f' transform="{_matrix_attr(m)}"'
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
            body.append(f'<{tag}{common} fill="none" stroke="{attr}" stroke-opacity="{op}" '
                        f'stroke-width="{_fmt(sw)}" stroke-linecap="round" '
                        f'stroke-linejoin="round"/>')
        if fill is not None:
            attr, op = defs.paint(fill, inv)
            body.append(f'<{tag}{common} fill="{attr}" fill-opacity="{op}" '
                        f'fill-rule="{grp.fill_rule}" stroke="none"/>')
    head = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
            f'viewBox="0 0 {w} {h}">')
    parts = [head]
    if defs.items:
        parts.append("<defs>" + "".join(defs.items) + "</defs>")
    parts += body
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def save_svg(scene: Scene, path) -> None:
    with open(os.fspath(path), "w", encoding="utf-8") as f:
        f.write(to_svg(scene))
