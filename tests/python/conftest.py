"""Small numpy-based helpers for building scenes and calling render in tests.

Records and arrays must outlive the Scene constructor (it copies them); a SceneBuilder
keeps every array and record it made until it is dropped, and render() keeps its
images alive across the call. Derivatives are read back with the d_* helpers.
"""
import numpy as np
import pytest

import pelmora as pm


def fptr(a):
    return pm.float_ptr(0 if a is None else a.ctypes.data)


def iptr(a):
    return pm.int_ptr(0 if a is None else a.ctypes.data)


def f32(a):
    return np.ascontiguousarray(a, dtype=np.float32)


class SceneBuilder:
    """Collects shapes and groups; build() makes the Scene."""

    def __init__(self, canvas_width, canvas_height):
        self.canvas = (canvas_width, canvas_height)
        self.shapes = []
        self.groups = []
        self.opacity_layers = []
        self._keep = []

    def _hold(self, obj):
        self._keep.append(obj)
        return obj

    def _add_shape(self, kind, record, stroke_width):
        self._hold(record)
        self.shapes.append(self._hold(pm.Shape(kind, record.get_ptr(), float(stroke_width))))
        return len(self.shapes) - 1

    def circle(self, radius, center, stroke_width=0.0):
        return self._add_shape(pm.ShapeType.circle, pm.Circle(float(radius), pm.Vector2f(*center)), stroke_width)

    def ellipse(self, radius, center, stroke_width=0.0):
        return self._add_shape(
            pm.ShapeType.ellipse, pm.Ellipse(pm.Vector2f(*radius), pm.Vector2f(*center)), stroke_width
        )

    def rect(self, p_min, p_max, stroke_width=0.0):
        return self._add_shape(pm.ShapeType.rect, pm.Rect(pm.Vector2f(*p_min), pm.Vector2f(*p_max)), stroke_width)

    def path(self, points, kinds, closed=True, thickness=None, stroke_width=0.0, use_distance_approx=False):
        """points: (P, 2); kinds: per segment 0 line, 1 quadratic, 2 cubic."""
        pts = self._hold(f32(points).reshape(-1))
        ks = self._hold(np.ascontiguousarray(kinds, dtype=np.int32))
        th = None if thickness is None else self._hold(f32(thickness))
        record = pm.Path(iptr(ks), fptr(pts), fptr(th), len(ks), len(pts) // 2, closed, use_distance_approx)
        return self._add_shape(pm.ShapeType.path, record, stroke_width)

    def constant(self, rgba):
        return self._hold(pm.Constant(pm.Vector4f(*map(float, rgba))))

    def linear(self, begin, end, offsets, colors):
        o, c = self._hold(f32(offsets)), self._hold(f32(colors).reshape(-1))
        return self._hold(pm.LinearGradient(pm.Vector2f(*begin), pm.Vector2f(*end), len(o), fptr(o), fptr(c)))

    def radial(self, center, radius, offsets, colors):
        o, c = self._hold(f32(offsets)), self._hold(f32(colors).reshape(-1))
        return self._hold(pm.RadialGradient(pm.Vector2f(*center), pm.Vector2f(*radius), len(o), fptr(o), fptr(c)))

    @staticmethod
    def _paint(p):
        if p is None:
            return pm.ColorType.constant, pm.void_ptr(0)
        kind = {
            pm.Constant: pm.ColorType.constant,
            pm.LinearGradient: pm.ColorType.linear_gradient,
            pm.RadialGradient: pm.ColorType.radial_gradient,
        }[type(p)]
        return kind, p.get_ptr()

    def group(self, shape_ids, fill=None, stroke=None, even_odd=False, transform=None, **stroke_style):
        """fill / stroke: a paint made by constant/linear/radial, an RGBA tuple, or None.
        stroke_style: stroke_cap / stroke_join (names of pm.StrokeCap / pm.StrokeJoin) and
        miter_limit."""
        if isinstance(fill, (tuple, list)):
            fill = self.constant(fill)
        if isinstance(stroke, (tuple, list)):
            stroke = self.constant(stroke)
        ids = self._hold(np.ascontiguousarray(shape_ids, dtype=np.int32))
        m = self._hold(f32(np.eye(3) if transform is None else transform).reshape(-1))
        fk, fp = self._paint(fill)
        sk, sp = self._paint(stroke)
        style = {}
        if "stroke_cap" in stroke_style:
            style["stroke_cap"] = getattr(pm.StrokeCap, stroke_style.pop("stroke_cap"))
        if "stroke_join" in stroke_style:
            style["stroke_join"] = getattr(pm.StrokeJoin, stroke_style.pop("stroke_join"))
        style.update(stroke_style)
        self.groups.append(
            self._hold(pm.ShapeGroup(iptr(ids), len(ids), fk, fp, sk, sp, even_odd, fptr(m), **style)))
        return len(self.groups) - 1

    def opacity_layer(self, first_group, num_groups, opacity):
        self.opacity_layers.append(pm.OpacityLayer(first_group, num_groups, float(opacity)))
        return len(self.opacity_layers) - 1

    def build(self, filter_type=pm.FilterType.box, radius=0.5):
        return pm.Scene(
            self.canvas[0], self.canvas[1], self.shapes, self.groups, pm.Filter(filter_type, float(radius)), False, 0,
            self.opacity_layers,
        )


def render(
    scene,
    width,
    height,
    nx=4,
    ny=4,
    seed=0,
    background=None,
    image=True,
    sdf=False,
    d_image=None,
    d_sdf=None,
    d_background=False,
    d_translation=False,
    prefilter=False,
    eval_positions=None,
):
    """Runs pelmora.render with fresh zeroed outputs; returns a dict of the arrays."""
    out = {}
    n_sdf = height * width if eval_positions is None else len(eval_positions)
    out["image"] = np.zeros((height, width, 4), np.float32) if image else None
    out["sdf"] = np.zeros(n_sdf, np.float32) if sdf else None
    out["d_background"] = np.zeros((height, width, 4), np.float32) if d_background else None
    out["d_translation"] = np.zeros((height, width, 2), np.float32) if d_translation else None
    bg = None if background is None else f32(np.broadcast_to(background, (height, width, 4)))
    di = None if d_image is None else f32(np.broadcast_to(d_image, (height, width, 4)))
    if d_sdf is not None and np.size(d_sdf) == n_sdf:
        d_sdf = np.asarray(d_sdf).reshape(-1)
    ds = None if d_sdf is None else f32(np.broadcast_to(d_sdf, (n_sdf,)))
    ev = None if eval_positions is None else f32(eval_positions).reshape(-1, 2)
    pm.render(
        scene,
        fptr(bg),
        fptr(out["image"]),
        fptr(out["sdf"]),
        width,
        height,
        nx,
        ny,
        seed,
        fptr(out["d_background"]),
        fptr(di),
        fptr(ds),
        fptr(out["d_translation"]),
        prefilter,
        fptr(ev),
        0 if ev is None else len(ev),
    )
    if out["sdf"] is not None and eval_positions is None:
        out["sdf"] = out["sdf"].reshape(height, width)
    return out


def d_circle(scene, shape_id):
    c = scene.get_d_shape(shape_id).as_circle()
    return np.array([c.radius, c.center.x, c.center.y])


def d_rect(scene, shape_id):
    r = scene.get_d_shape(shape_id).as_rect()
    return np.array([r.p_min.x, r.p_min.y, r.p_max.x, r.p_max.y])


def d_fill_constant(scene, group_id):
    c = scene.get_d_shape_group(group_id).fill_color_as_constant().color
    return np.array([c.x, c.y, c.z, c.w])


def d_transform(scene, group_id):
    m = np.zeros(9, np.float32)
    scene.get_d_shape_group(group_id).copy_to(fptr(m))
    return m.reshape(3, 3)


def d_linear(scene, group_id, num_stops, stroke=False):
    g = scene.get_d_shape_group(group_id)
    lg = g.stroke_color_as_linear_gradient() if stroke else g.fill_color_as_linear_gradient()
    o = np.zeros(num_stops, np.float32)
    c = np.zeros(4 * num_stops, np.float32)
    lg.copy_to(fptr(o), fptr(c))
    return np.array([lg.begin.x, lg.begin.y, lg.end.x, lg.end.y]), o, c.reshape(num_stops, 4)


@pytest.fixture
def builder():
    return SceneBuilder
