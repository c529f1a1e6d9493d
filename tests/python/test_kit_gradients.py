"""Focal, transformed and spread gradients through pelmorakit: the SVG import and the
render against an independent numpy evaluation of SVG's gradient rules, every paint
derivative of a render against central finite differences, the SVG export round trip,
and the validation of the new fields."""
import numpy as np
import pytest

import pelmora as pm
import pelmorakit as pk

W, H = 24, 20
STOPS = '<stop offset="0.1" stop-color="#1040e0"/><stop offset="0.6" stop-color="#f0c020"/>' \
        '<stop offset="0.9" stop-color="#20a040" stop-opacity="0.5"/>'
STOP_OFFSETS = np.array([0.1, 0.6, 0.9])
STOP_COLORS = np.array([[0x10, 0x40, 0xe0, 255], [0xf0, 0xc0, 0x20, 255],
                        [0x20, 0xa0, 0x40, 127.5]]) / 255.0


def svg_with(gradient: str) -> str:
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}">'
            f'<defs>{gradient}</defs>'
            f'<rect x="-5" y="-5" width="{W + 10}" height="{H + 10}" fill="url(#g)"/></svg>')


def spread_t(t, spread):
    if spread == "pad":
        return np.clip(t, 0.0, 1.0)
    if spread == "repeat":
        return np.mod(t, 1.0)
    return 1.0 - np.abs(np.mod(t, 2.0) - 1.0)


def ramp(t):
    """Non-premultiplied stop interpolation; t already spread into [0, 1]."""
    return np.stack([np.interp(t, STOP_OFFSETS, STOP_COLORS[:, c]) for c in range(4)], -1)


def radial_t(q, c, r, f, fr):
    """SVG's rule by bisection in gradient space: the largest t whose circle, centre
    f + t (c - f) and radius fr + t (r - fr), passes through q (the circles grow and
    nest, so 'q lies inside circle t' is monotone in t)."""
    lo = np.full(q.shape[:-1], -fr / (r - fr))
    hi = np.full(q.shape[:-1], 64.0)
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        centre = f + mid[..., None] * (c - f)
        inside = np.linalg.norm(q - centre, axis=-1) <= fr + mid * (r - fr)
        hi = np.where(inside, mid, hi)
        lo = np.where(inside, lo, mid)
    return 0.5 * (lo + hi)


def reference_image(t_of_point, spread, n=16):
    """Pixel averages of the gradient over n x n sub-pixel centres (box filter), and the
    mask of pixels without a jump of the ramp inside (repeat wraps)."""
    sub = (np.arange(n) + 0.5) / n
    xs = (np.arange(W)[:, None] + sub[None, :]).reshape(-1)
    ys = (np.arange(H)[:, None] + sub[None, :]).reshape(-1)
    q = np.stack(np.meshgrid(xs, ys), -1)
    t = t_of_point(q)
    rgba = ramp(spread_t(t, spread))
    premultiplied = np.concatenate([rgba[..., :3] * rgba[..., 3:], rgba[..., 3:]], -1)
    wraps = np.floor(t).reshape(H, n, W, n)
    smooth = (wraps.min(axis=(1, 3)) == wraps.max(axis=(1, 3))) | (spread != "repeat")
    return premultiplied.reshape(H, n, W, n, 4).mean(axis=(1, 3)), smooth


def check_against_reference(img, t_of_point, spread, name):
    want, smooth = reference_image(t_of_point, spread)
    err = np.abs(to_premultiplied(img) - want).max(axis=-1)
    # Jittered samples against sub-pixel centres: a sample moves up to 1/16 pixel, which
    # on the steepest ramps here is about 0.02; where a repeat jumps inside a pixel it
    # is a sixteenth of the jump.
    assert err[smooth].max() < 0.03, name
    assert err.max() < 0.12 and err.mean() < 0.02, name
    assert smooth.mean() > 0.6, name


def to_premultiplied(img):
    return np.concatenate([img[..., :3] * img[..., 3:], img[..., 3:]], -1)


def affine(text):
    a, b, c, d, e, f = text
    return np.array([[a, c, e], [b, d, f], [0, 0, 1.0]])


# (name, gradient element, spread, canvas point -> t). The gradients cover focal points
# with and without a focal radius, skews, rotations, bounding-box units and all spreads.
SKEW = (0.9, 0.3, -0.5, 1.1, 4.0, -2.0)


def linear_case(spread):
    begin, end = np.array([6.0, 4.0]), np.array([14.0, 9.0])
    d = end - begin
    return (f"linear {spread}",
            f'<linearGradient id="g" gradientUnits="userSpaceOnUse" x1="6" y1="4" x2="14" '
            f'y2="9" spreadMethod="{spread}">{STOPS}</linearGradient>', spread,
            lambda q: (q - begin) @ d / (d @ d))


def radial_case(name, attrs, spread, c, r, f, fr, transform=None):
    m = np.eye(3) if transform is None else affine(transform)
    inv = np.linalg.inv(m)
    tr = "" if transform is None else \
        f' gradientTransform="matrix({" ".join(str(v) for v in transform)})"'

    def t_of_point(q):
        g = q @ inv[:2, :2].T + inv[:2, 2]
        return radial_t(g, np.array(c), r, np.array(f), fr)
    return (name, f'<radialGradient id="g" gradientUnits="userSpaceOnUse" {attrs} '
                  f'spreadMethod="{spread}"{tr}>{STOPS}</radialGradient>', spread, t_of_point)


CASES = [linear_case(s) for s in ("pad", "reflect", "repeat")] + [
    radial_case("focal pad", 'cx="12" cy="10" r="9" fx="16" fy="7"', "pad",
                (12, 10), 9, (16, 7), 0.0),
    radial_case("focal radius reflect", 'cx="12" cy="10" r="8" fx="13" fy="11" fr="2"',
                "reflect", (12, 10), 8, (13, 11), 2.0),
    radial_case("skewed focal repeat", 'cx="8" cy="9" r="6" fx="10" fy="8"', "repeat",
                (8, 9), 6, (10, 8), 0.0, SKEW),
    radial_case("rotated ellipse pad", 'cx="0" cy="0" r="1"', "pad", (0, 0), 1, (0, 0), 0.0,
                (7.0, 4.0, -2.0, 3.5, 12.0, 10.0)),
]


@pytest.mark.parametrize("name,gradient,spread,t_of_point", CASES, ids=[c[0] for c in CASES])
def test_import_and_render_match_the_svg_gradient_rules(name, gradient, spread, t_of_point):
    scene = pk.load_svg(svg_with(gradient))
    check_against_reference(pk.render(scene, W, H, samples=16), t_of_point, spread, name)


def test_bounding_box_units_with_a_skewed_focal_gradient():
    """objectBoundingBox maps the unit square onto the element's box before the
    gradientTransform; the focal point and radius live in the same unit square."""
    gradient = ('<radialGradient id="g" cx="0.4" cy="0.5" r="0.45" fx="0.55" fy="0.4" '
                'fr="0.05" spreadMethod="reflect" gradientTransform="matrix(1 0.2 -0.3 1 0.1 0)">'
                f'{STOPS}</radialGradient>')
    svg = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}">'
           f'<defs>{gradient}</defs><rect x="-5" y="-5" width="{W + 10}" height="{H + 10}" '
           f'fill="url(#g)"/></svg>')
    box = np.array([[W + 10.0, 0, -5], [0, H + 10.0, -5], [0, 0, 1]])
    m = box @ affine((1, 0.2, -0.3, 1, 0.1, 0))
    inv = np.linalg.inv(m)

    def t_of_point(q):
        g = q @ inv[:2, :2].T + inv[:2, 2]
        return radial_t(g, np.array([0.4, 0.5]), 0.45, np.array([0.55, 0.4]), 0.05)
    check_against_reference(pk.render(pk.load_svg(svg), W, H, samples=16), t_of_point,
                            "reflect", "bounding box")


@pytest.mark.parametrize("name,gradient,spread,t_of_point", CASES, ids=[c[0] for c in CASES])
def test_export_round_trip_keeps_the_picture(name, gradient, spread, t_of_point):
    first = pk.load_svg(svg_with(gradient))
    text = pk.to_svg(first)
    if spread != "pad":
        assert f'spreadMethod="{spread}"' in text
    second = pk.load_svg(text)
    np.testing.assert_allclose(pk.render(second, W, H, samples=2),
                               pk.render(first, W, H, samples=2), atol=2e-4)


# --- derivatives through pelmorakit against central finite differences ---------------

# Repeat jumps where the ramp wraps unless its ends have one colour; the paint
# derivatives leave out such jumps (measure zero per sample, but not for a finite
# difference of the image), so the repeat case ends where it starts.
WRAPPING = ([0.0, 0.45, 1.0], [[0.2, 0.3, 0.9, 1.0], [0.9, 0.6, 0.1, 0.7], [0.2, 0.3, 0.9, 1.0]])
RAMP = ([0.1, 0.5, 0.85], [[0.2, 0.3, 0.9, 1.0], [0.9, 0.6, 0.1, 0.7], [0.1, 0.8, 0.4, 0.9]])


def paint_cases():
    # Inside the start circle the circles shrink to a point, the apex, where t is not
    # differentiable; the ramps keep |t| < 0.1 there flat (the first stop is at 0.1)
    # so that no sample sits on that cone.
    return [
        ("linear reflect", pk.LinearGradient([7.0, 5.0], [13.0, 8.0], *RAMP, spread="reflect")),
        ("linear repeat", pk.LinearGradient([7.0, 5.0], [13.0, 8.0], *WRAPPING, spread="repeat")),
        ("radial focal pad", pk.RadialGradient([12.0, 10.0], [9.0, 7.0], *RAMP, focal=[15.0, 8.0],
                                               focal_radius=0.15)),
        ("radial skewed reflect", pk.RadialGradient(
            [11.0, 9.0], [9.0, 7.0], *RAMP, focal=[13.0, 10.0], focal_radius=0.05,
            transform=[[0.9, 0.3], [-0.2, 1.1]], spread="reflect")),
        ("radial default focal repeat", pk.RadialGradient(
            [11.0, 9.0], [8.0, 6.0], *WRAPPING, transform=[[1.0, 0.25], [0.0, 0.8]],
            spread="repeat")),
    ]


# The derivative table renders many times: a smaller canvas (the gradients' upper left).
FW, FH = 18, 14


def rect_scene(paint):
    scene = pk.Scene(FW, FH)
    scene.add(pk.Rect([-3.0, -3.0], [FW + 3.0, FH + 3.0]), fill=paint)
    return scene


@pytest.mark.parametrize("name,paint", paint_cases(), ids=[c[0] for c in paint_cases()])
def test_every_paint_derivative_matches_finite_differences(name, paint):
    # Smooth weights: random ones cancel to a small sum in which the few samples that a
    # step carries across a stop's kink stand out.
    y, x = np.mgrid[0:FH, 0:FW] / np.array([FH, FW])[:, None, None]
    weights = np.stack([np.cos(2 * x + 1), np.sin(3 * y) - 0.3, x * y + 0.2,
                        np.cos(x - 2 * y)], -1)
    scene = rect_scene(paint)

    def loss(s):
        return float(np.sum(weights * pk.render(s, FW, FH, samples=8, seed=5).astype(float)))
    # Samples that a difference step carries across a stop's kink bias the quotient by
    # about the step over the sample spacing: small steps, many samples.
    grad = pk.render_grad(scene, FW, FH, weights, samples=8, seed=5)
    # The focal point and transform also have derivatives where they were left None.
    keys = [k for k, _ in grad.items() if k[2] == "fill"]
    names = {k[3] for k in keys}
    assert {"offsets", "colors"} <= names
    if isinstance(paint, pk.RadialGradient):
        assert {"center", "radius", "focal", "focal_radius", "transform"} <= names
    h = 1e-4
    for key in keys:
        original = scene.get_parameter(key)
        base = np.array({"focal": paint.center, "transform": np.eye(2)}[key[3]]
                        if original is None else original, dtype=float)
        got = np.asarray(grad[key], dtype=float).reshape(base.shape)
        for idx in np.ndindex(base.shape):
            def at(delta):
                v = base.copy()
                v[idx] += delta
                scene.set_parameter(key, v)
                return loss(scene)
            if key[3] == "focal_radius" and base[idx] == 0:
                fd = (at(h) - at(0)) / h  # no circle of negative radius
            else:
                fd = (at(h) - at(-h)) / (2 * h)
            scene.set_parameter(key, original)
            # An offset moves a kink itself, which every sample near it crosses; the
            # focal radius moves the kinks fastest near the start circle.
            # An entry that nearly cancels out is held to the scale of its parameter's
            # largest entry.
            rel = 6e-2 if key[3] in ("offsets", "focal_radius") else 2e-2
            scale = 1e-2 * float(np.abs(got).max())
            assert got[idx] == pytest.approx(fd, rel=rel, abs=2e-2 + scale), (name, key, idx)


# --- validation ----------------------------------------------------------------------

def bad_paints():
    nan = float("nan")
    return [
        ("non-finite focal", pk.RadialGradient([5, 5], [3, 3], *RAMP, focal=[nan, 5]), "focal"),
        ("focal outside", pk.RadialGradient([5, 5], [3, 3], *RAMP, focal=[8.5, 5]), "inside"),
        ("focal circle too big", pk.RadialGradient([5, 5], [3, 3], *RAMP, focal_radius=1.0),
         "inside"),
        ("negative focal radius", pk.RadialGradient([5, 5], [3, 3], *RAMP, focal_radius=-0.1),
         "focal radius"),
        ("singular transform", pk.RadialGradient([5, 5], [3, 3], *RAMP,
                                                 transform=[[1, 2], [2, 4]]), "singular"),
        ("non-finite transform", pk.RadialGradient([5, 5], [3, 3], *RAMP,
                                                   transform=[[1, nan], [0, 1]]), "transform"),
        ("transform shape", pk.RadialGradient([5, 5], [3, 3], *RAMP, transform=np.eye(3)),
         "transform"),
        ("unknown spread", pk.LinearGradient([0, 0], [5, 0], *RAMP, spread="mirror"), "spread"),
        ("radial spread type", pk.RadialGradient([5, 5], [3, 3], *RAMP, spread=1), "spread"),
    ]


@pytest.mark.parametrize("name,paint,words", bad_paints(), ids=[c[0] for c in bad_paints()])
def test_kit_refuses_bad_gradient_fields(name, paint, words):
    scene = pk.Scene(W, H)
    scene.add(pk.Circle(3.0, [5.0, 5.0]), fill=[1, 0, 0])
    scene.add(pk.Circle(3.0, [5.0, 5.0]), fill=paint)
    with pytest.raises(ValueError, match=words) as info:
        pk.render(scene, W, H)
    assert "group 1" in str(info.value)


def module_scene(paint_record, kind):
    circle = pm.Circle(3.0, pm.Vector2f(5.0, 5.0))
    shape = pm.Shape(pm.ShapeType.circle, circle.get_ptr(), 0.0)
    ids = np.zeros(1, dtype=np.int32)
    matrix = np.eye(3, dtype=np.float32).reshape(-1)
    group = pm.ShapeGroup(pm.int_ptr(ids.ctypes.data), 1, kind, paint_record.get_ptr(),
                          pm.ColorType.constant, pm.void_ptr(0), False,
                          pm.float_ptr(matrix.ctypes.data))
    flt = pm.Filter(pm.FilterType.box, 0.5)
    return pm.Scene(W, H, [shape], [group], flt, False, 0)


def test_module_refuses_bad_radial_records_naming_the_group():
    offsets = np.array([0.0, 1.0], dtype=np.float32)
    colors = np.array([0, 0, 0, 1, 1, 1, 1, 1], dtype=np.float32)
    args = (pm.Vector2f(5, 5), pm.Vector2f(3, 3), 2, pm.float_ptr(offsets.ctypes.data),
            pm.float_ptr(colors.ctypes.data))
    good = pm.RadialGradient(*args, pm.Vector2f(1, 0), 0.2, [1, 0.2, 0, 1], pm.SpreadMethod.reflect)
    assert good.focal_offset.x == 1 and good.transform == pytest.approx([1, 0.2, 0, 1])
    module_scene(good, pm.ColorType.radial_gradient)
    for record, words in [
        (pm.RadialGradient(*args, pm.Vector2f(3.5, 0)), "inside the end circle"),
        (pm.RadialGradient(*args, pm.Vector2f(0, 0), -0.5), "inside the end circle"),
        (pm.RadialGradient(*args, pm.Vector2f(0, 0), 0.0, [1, 2, 2, 4]), "singular"),
        (pm.RadialGradient(*args, pm.Vector2f(float("inf"), 0)), "not finite"),
    ]:
        with pytest.raises(RuntimeError, match=f"shape group 0: fill radial gradient .*{words}"):
            module_scene(record, pm.ColorType.radial_gradient)
    # The five-argument forms keep their meaning: concentric, identity, pad.
    plain = pm.RadialGradient(*args)
    assert (plain.focal_offset.x, plain.focal_radius, plain.transform, plain.spread) == \
        (0, 0, [1, 0, 0, 1], pm.SpreadMethod.pad)
    linear = pm.LinearGradient(pm.Vector2f(0, 0), pm.Vector2f(4, 0), 2,
                               pm.float_ptr(offsets.ctypes.data), pm.float_ptr(colors.ctypes.data))
    assert linear.spread == pm.SpreadMethod.pad
