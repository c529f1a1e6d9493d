"""Opacity layers: a run of groups composited on their own, then blended with one opacity.

Images are compared with an independent per-pixel reference (a recursive compositor over
the layer tree, written from the definition) on pixel-aligned rectangles, where every
sample of a pixel sees the same layers, in all three colour modes; derivatives of the
opacity and of the paints against central differences of the same render (fixed seed),
shape derivatives inside layers against central differences of the boundary pass (the
boundary-FD machinery) and of the exact-coverage render."""
import numpy as np
import pytest

import pelmora as pm
import pelmorakit as pk
from conftest import SceneBuilder, render
from test_boundary_fd import Case, GREEN, HALF_BLUE, RED, ROTATE, boundary_gradient, d_circle, d_rect, \
    finite_difference, weight_image
from test_exact_coverage import GREY, check_derivatives
from test_exact_coverage import H as EXACT_H
from test_exact_coverage import W as EXACT_W

W = H = 24
WHITE = (1.0, 1.0, 1.0, 1.0)


def reference(boxes, paints, layers, background, w=W, h=H):
    """The composited image of axis-aligned boxes (one group each, integer corners)
    through nested opacity layers: each layer's groups over transparency, the result
    blended over what lies below with its opacity. Straight alpha out, like the
    renderer (the background enters as given)."""
    masks = []
    for (x0, y0, x1, y1) in boxes:
        m = np.zeros((h, w), bool)
        m[y0:y1, x0:x1] = True
        masks.append(m)
    # The layer tree: outer layers first (equal ranges: the later one inside).
    order = sorted(range(len(layers)), key=lambda l: (layers[l][0], -layers[l][1], l))
    root = {"first": 0, "end": len(boxes), "opacity": 1.0, "children": []}
    stack = [root]
    for l in order:
        first, num, opacity = layers[l]
        while stack[-1]["end"] < first + num or (stack[-1] is not root and stack[-1]["end"] <= first):
            stack.pop()
        node = {"first": first, "end": first + num, "opacity": opacity, "children": []}
        stack[-1]["children"].append(node)
        stack.append(node)

    def composite(node, color, alpha):
        g = node["first"]
        children = {c["first"]: c for c in node["children"]}
        while g < node["end"]:
            if g in children:
                child = children[g]
                c, a = composite(child, np.zeros((h, w, 3)), np.zeros((h, w)))
                o = child["opacity"]
                color = color * (1 - o * a)[..., None] + o * c
                alpha = alpha * (1 - o * a) + o * a
                g = child["end"]
                continue
            p = np.asarray(paints[g], np.float64)
            a = np.where(masks[g], p[3], 0.0)
            color = color * (1 - a)[..., None] + a[..., None] * p[:3]
            alpha = alpha * (1 - a) + a
            g += 1
        return color, alpha

    bg = np.asarray(background, np.float64)
    color, alpha = composite(root, np.broadcast_to(bg[:3], (h, w, 3)).copy(), np.full((h, w), bg[3]))
    out = np.concatenate([color, alpha[..., None]], axis=2)
    touched = np.any(masks, axis=0) & (alpha > 1e-6)
    out[touched, :3] /= alpha[touched, None]
    return out


def kit_scene(boxes, paints, layers):
    return pk.Scene(W, H, [pk.Rect(np.array(b[:2], float), np.array(b[2:], float)) for b in boxes],
                    [pk.ShapeGroup([i], fill=p) for i, p in enumerate(paints)],
                    [pk.OpacityLayer(*l) for l in layers])


SQUARES = [(2, 2, 14, 14), (8, 8, 20, 20)]
RED_OPAQUE, BLUE_OPAQUE = (1.0, 0.0, 0.0, 1.0), (0.0, 0.0, 1.0, 1.0)
FOUR = [(1, 1, 12, 12), (6, 4, 18, 15), (3, 9, 16, 22), (10, 10, 23, 20)]
FOUR_PAINTS = [(0.9, 0.2, 0.1, 1.0), (0.1, 0.7, 0.3, 0.8), (0.2, 0.3, 0.9, 1.0), (0.8, 0.8, 0.1, 0.6)]

IMAGE_CASES = [
    ("opaque pair at 0.5", SQUARES, [RED_OPAQUE, BLUE_OPAQUE], [(0, 2, 0.5)], WHITE),
    ("nested layers", FOUR, FOUR_PAINTS, [(0, 4, 0.7), (1, 2, 0.5)], WHITE),
    ("equal ranges multiply", FOUR, FOUR_PAINTS, [(1, 2, 0.5), (1, 2, 0.4)], WHITE),
    ("siblings and a group between", FOUR, FOUR_PAINTS, [(0, 2, 0.6), (3, 1, 0.3)], WHITE),
    ("three deep, transparent background", FOUR, FOUR_PAINTS, [(0, 4, 0.9), (0, 3, 0.6), (2, 1, 0.5)],
     (0.0, 0.0, 0.0, 0.0)),
    ("opacity 0 and 1", FOUR, FOUR_PAINTS, [(0, 2, 0.0), (2, 2, 1.0)], (0.3, 0.6, 0.2, 1.0)),
]


@pytest.mark.parametrize("boxes, paints, layers, background", [c[1:] for c in IMAGE_CASES],
                         ids=[c[0] for c in IMAGE_CASES])
@pytest.mark.parametrize("mode", ["sampled", "prefiltered", "exact"])
def test_image_matches_layer_compositing_reference(boxes, paints, layers, background, mode):
    expect = reference(boxes, paints, layers, background)
    kw = {"prefiltered": True} if mode == "prefiltered" else {"coverage": "exact"} if mode == "exact" else {}
    got = pk.render(kit_scene(boxes, paints, layers), W, H, background=background, **kw).astype(np.float64)
    if mode == "prefiltered":
        # Prefiltered coverage ramps over a pixel around every edge: compare pixels whose
        # centre is more than a pixel from all of them.
        far = np.ones((H, W), bool)
        centre = np.arange(W) + 0.5
        for (x0, y0, x1, y1) in boxes:
            near_x = np.min(np.abs(centre[None, :] - np.array([[x0], [x1]])), axis=0) < 1.5
            near_y = np.min(np.abs(centre[None, :] - np.array([[y0], [y1]])), axis=0) < 1.5
            far &= ~((near_x[None, :] & (centre[:, None] > y0 - 1.5) & (centre[:, None] < y1 + 1.5)) |
                     (near_y[:, None] & (centre[None, :] > x0 - 1.5) & (centre[None, :] < x1 + 1.5)))
        assert far.sum() > 100
        got, expect = got[far], expect[far]
    np.testing.assert_allclose(got, expect, atol=2e-6)


def test_overlap_shows_the_top_square_at_the_layer_opacity():
    """Two opaque squares in one layer of 0.5 over white: the overlap is blue at 0.5
    (0.5, 0.5, 1), not the 0.75 mix that halving each square's alpha gives."""
    image = pk.render(kit_scene(SQUARES, [RED_OPAQUE, BLUE_OPAQUE], [(0, 2, 0.5)]), W, H, background=WHITE)
    np.testing.assert_allclose(image[10, 10], (0.5, 0.5, 1.0, 1.0), atol=1e-6)
    np.testing.assert_allclose(image[4, 4], (1.0, 0.5, 0.5, 1.0), atol=1e-6)
    per_element = pk.render(kit_scene(SQUARES, [(1, 0, 0, 0.5), (0, 0, 1, 0.5)], []), W, H, background=WHITE)
    np.testing.assert_allclose(per_element[10, 10], (0.5, 0.25, 0.75, 1.0), atol=1e-6)


CIRCLES = pk.Scene(W, H, [pk.Circle(7.3, np.array([9.2, 10.1]), stroke_width=1.7),
                          pk.Circle(6.1, np.array([14.6, 13.3])),
                          pk.Rect(np.array([3.3, 12.2]), np.array([20.4, 21.1]))],
                   [pk.ShapeGroup([0], fill=(0.9, 0.2, 0.1, 1.0), stroke=(0.1, 0.2, 0.8, 0.9)),
                    pk.ShapeGroup([1], fill=pk.LinearGradient(np.array([3., 4.]), np.array([20., 18.]),
                                                              np.array([0., 1.]),
                                                              np.array([[1, 0, 0, 1], [0, 0.5, 1, 0.7]]))),
                    pk.ShapeGroup([2], fill=(0.2, 0.8, 0.3, 0.8))],
                   [pk.OpacityLayer(0, 3, 0.8), pk.OpacityLayer(0, 2, 0.55)])


def test_opacity_one_is_plain_compositing_and_one_group_scales_its_alpha():
    """Independent equalities: layers of opacity 1 change nothing (compositing is
    associative), and a layer around one fill-only group equals that group's paint
    alpha times the opacity."""
    plain = pk.Scene(W, H, CIRCLES.shapes, CIRCLES.groups)
    ones = pk.Scene(W, H, CIRCLES.shapes, CIRCLES.groups, [pk.OpacityLayer(0, 3, 1.0), pk.OpacityLayer(1, 2, 1.0)])
    for kw in ({"samples": 3}, {"prefiltered": True}):
        np.testing.assert_allclose(pk.render(ones, W, H, background=GREY, **kw),
                                   pk.render(plain, W, H, background=GREY, **kw), atol=2e-6)
    alone = pk.Scene(W, H, CIRCLES.shapes, CIRCLES.groups, [pk.OpacityLayer(2, 1, 0.4)])
    groups = list(CIRCLES.groups)
    groups[2] = pk.ShapeGroup([2], fill=(0.2, 0.8, 0.3, 0.8 * 0.4))
    scaled = pk.Scene(W, H, CIRCLES.shapes, groups)
    for kw in ({"samples": 3}, {"prefiltered": True}, {"coverage": "exact"}):
        np.testing.assert_allclose(pk.render(alone, W, H, background=GREY, **kw),
                                   pk.render(scaled, W, H, background=GREY, **kw), atol=2e-6)


MODES = {"sampled": {"samples": 3, "seed": 4}, "prefiltered": {"samples": 2, "seed": 4, "prefiltered": True},
         "exact": {"coverage": "exact"}}


@pytest.mark.parametrize("mode", sorted(MODES))
@pytest.mark.parametrize("background", [GREY, None], ids=["grey", "transparent"])
def test_opacity_and_paint_derivatives_match_finite_differences(mode, background):
    """Opacities and paints move no boundary: with the sample positions fixed the image
    is smooth in them, and the interior pass must match central differences of it."""
    kw = dict(MODES[mode], background=background)
    rng = np.random.default_rng(3)
    d_image = rng.uniform(-1, 1, (H, W, 4)).astype(np.float32)
    grad = pk.render_grad(CIRCLES, W, H, d_image, **kw)

    def loss(scene):
        return float(np.sum(d_image * pk.render(scene, W, H, **kw).astype(np.float64)))

    keys = [("opacity_layers", 0, "opacity"), ("opacity_layers", 1, "opacity"), ("groups", 0, "fill", "color"),
            ("groups", 0, "stroke", "color"), ("groups", 1, "fill", "colors"), ("groups", 2, "fill", "color")]
    for key in keys:
        v = np.array(CIRCLES.get_parameter(key), np.float64)
        fd = np.zeros_like(v)
        for idx in np.ndindex(v.shape):
            sides = []
            for sign in (1, -1):
                moved = CIRCLES.map_parameters(lambda k, x: x)
                u = v.copy()
                u[idx] += sign * 0.02
                moved.set_parameter(key, u if v.shape else float(u))
                sides.append(loss(moved))
            fd[idx] = (sides[0] - sides[1]) / 0.04
        got = np.asarray(grad[key], np.float64)
        assert np.abs(fd).max() > 0.1, key
        np.testing.assert_allclose(got, fd, atol=1e-3 * np.abs(fd).max() + 1e-4, err_msg=str(key))


@pytest.mark.parametrize("layers", [True, False], ids=["layered", "plain"])
def test_prefiltered_shape_derivatives_inside_layers_match_finite_differences(layers):
    """Prefiltered coverage is smooth in the shapes: the distance derivatives reach them
    through the layer blending. (Plain: the group hierarchy once cut the coverage ramp
    off at the groups' boxes, a jump where a box edge crossed a sample: the stroked
    circle's y derivative was -0.41 against 0.09.)"""
    scene = CIRCLES if layers else pk.Scene(W, H, CIRCLES.shapes, CIRCLES.groups)
    kw = {"samples": 2, "seed": 1, "prefiltered": True, "background": GREY}
    d_image = np.random.default_rng(5).uniform(0.2, 1, (H, W, 4)).astype(np.float32)
    grad = pk.render_grad(scene, W, H, d_image, **kw)
    for key in [("shapes", 0, "center"), ("shapes", 0, "radius"), ("shapes", 0, "stroke_width"),
                ("shapes", 1, "center"), ("shapes", 2, "p_max")]:
        v = np.array(scene.get_parameter(key), np.float64)
        fd = np.zeros_like(v)
        for idx in np.ndindex(v.shape):
            sides = []
            for sign in (1, -1):
                moved = scene.map_parameters(lambda k, x: x)
                u = v.copy()
                u[idx] += sign * 0.01
                moved.set_parameter(key, u if v.shape else float(u))
                sides.append(float(np.sum(d_image * pk.render(moved, W, H, **kw).astype(np.float64))))
            fd[idx] = (sides[0] - sides[1]) / 0.02
        np.testing.assert_allclose(np.asarray(grad[key], np.float64), fd, rtol=0.01,
                                   atol=0.01 * np.abs(fd).max(), err_msg=str(key))


# ---- boundary derivatives through layers (the boundary-FD harness) ------------------


def layered_case(id, layers, top_fill=RED, transform=None, cover=((16.5, 4.0), (30.0, 28.0)), **kw):
    """A stroked circle (the parameters) with a rectangle over part of it, in opacity
    layers over a third group; the rectangle's colour decides what the circle's edges
    show under it."""

    def build(b, x):
        under = b.rect((2.0, 18.0), (30.0, 29.0))
        c = b.circle(x[0], (x[1], x[2]), stroke_width=x[3])
        r = b.rect(*cover)
        b.group([under], fill=(0.1, 0.6, 0.9, 1.0))
        b.group([c], fill=(0.9, 0.2, 0.1, 0.9), stroke=GREEN, transform=transform)
        b.group([r], fill=top_fill)
        for layer in layers:
            b.opacity_layer(*layer)

    return Case(id, build, (8.0, 15.3, 16.1, 2.0), lambda sc: d_circle(sc, 1), [0, 1, 2, 3], **kw)


BOUNDARY_CASES = [
    # The circle's edges under the opaque rectangle still show when the rectangle is in a
    # layer of opacity 0.5: the hidden-by-an-opaque-layer shortcut must not drop them.
    layered_case("opaque cover in a translucent layer", [(2, 1, 0.5)], top_fill=(0.0, 0.0, 0.0, 1.0),
                 cover=((10.5, 2.0), (30.0, 30.0))),
    # In the same layer the opaque cover hides the circle; the layer only dims the rest.
    layered_case("circle and cover in one layer", [(1, 2, 0.6)]),
    layered_case("nested, translucent cover, rotated", [(0, 3, 0.7), (1, 1, 0.5)], top_fill=HALF_BLUE,
                 transform=ROTATE),
    layered_case("layer over everything, nested cover", [(0, 3, 0.8), (2, 1, 0.4)]),
]


@pytest.mark.parametrize("case", [pytest.param(c, id=c.id) for c in BOUNDARY_CASES])
def test_boundary_derivative_inside_layers_matches_finite_difference(case):
    x = np.asarray(case.x0, np.float64)
    weights = weight_image(*case.image)
    grad, stderr = boundary_gradient(case, x, weights)
    fd = np.array([finite_difference(case, x, weights, i) for i in case.check])
    got, se = grad[list(case.check)], stderr[list(case.check)]
    tol = 5 * se + 0.04 * np.abs(fd) + 0.02 * np.abs(fd).max()
    assert np.all(np.abs(got - fd) <= tol), f"\n grad {np.round(got, 3)}\n fd   {np.round(fd, 3)}\n se {se}"


def test_shape_fully_hidden_inside_its_layer_gets_no_boundary_derivative():
    """An opaque rectangle above a circle in the same layer hides it, whatever the
    layer's opacity; under a translucent layer holding only the rectangle it shows."""
    weights = weight_image(32, 32)
    for layer, hidden in [((0, 2, 0.5), True), ((1, 1, 0.5), False)]:
        b = SceneBuilder(32, 32)
        c = b.circle(6.0, (16.0, 16.0), stroke_width=1.0)
        r = b.rect((4.0, 4.0), (28.0, 28.0))
        b.group([c], fill=RED, stroke=GREEN)
        b.group([r], fill=(0.3, 0.3, 0.8, 1.0))
        b.opacity_layer(*layer)
        scene = b.build()
        render(scene, 32, 32, 4, 4, 3, image=False, d_image=weights)
        assert (d_circle(scene, c) == [0.0, 0.0, 0.0, 0.0]) == hidden
        assert np.any(np.array(d_rect(scene, r)) != 0)


# ---- exact coverage: every derivative against central differences -------------------

SHEAR = np.array([[0.9, 0.3, 2.0], [-0.2, 1.1, 1.5], [0, 0, 1]])


@pytest.mark.parametrize("name, make", [
    ("translucent pair in a layer", lambda: pk.Scene(
        EXACT_W, EXACT_H, [pk.Circle(8.1, np.array([14.2, 15.3])), pk.Rect(np.array([12.4, 6.3]), np.array([33.3, 20.2]))],
        [pk.ShapeGroup([0], fill=(0.9, 0.1, 0.1, 0.6)), pk.ShapeGroup([1], fill=(0.1, 0.1, 0.9, 0.7))],
        [pk.OpacityLayer(0, 2, 0.65)])),
    ("nested layers, stroke, sheared", lambda: pk.Scene(
        EXACT_W, EXACT_H, [pk.Circle(9.3, np.array([17.7, 15.2]), stroke_width=2.2),
                           pk.Rect(np.array([8.3, 7.6]), np.array([30.1, 23.9])),
                           pk.Ellipse(np.array([10.3, 6.7]), np.array([22.5, 18.2]))],
        [pk.ShapeGroup([0], fill=(0.9, 0.2, 0.3, 0.8), stroke=(0.1, 0.6, 0.2, 0.7), transform=SHEAR),
         pk.ShapeGroup([1], fill=(0.3, 0.3, 0.9, 1.0)), pk.ShapeGroup([2], fill=(0.8, 0.7, 0.1, 0.9))],
        [pk.OpacityLayer(0, 3, 0.75), pk.OpacityLayer(1, 1, 0.5)])),
])
def test_exact_derivatives_inside_layers_match_finite_differences(name, make):
    scene = make()
    checked_opacity = check_derivatives(scene, keys={"opacity"}, background=GREY)
    assert checked_opacity == len(scene.opacity_layers)
    assert check_derivatives(scene, keys={"center", "radius", "p_min", "p_max", "stroke_width", "transform"},
                             background=GREY) >= 3


# ---- validation -----------------------------------------------------------------------


def raw_scene(layers, num_groups=3):
    b = SceneBuilder(16, 16)
    for k in range(num_groups):
        b.group([b.circle(3.0, (4.0 + 3 * k, 8.0))], fill=RED)
    for layer in layers:
        b.opacity_layer(*layer)
    return b.build()


INVALID = [
    ([(0, 0, 0.5)], "opacity layer 0: num_groups = 0"),
    ([(0, 2, 0.5), (2, 2, 0.5)], "opacity layer 1: groups [2, 4) are outside the scene's 3 shape groups"),
    ([(-1, 2, 0.5)], "opacity layer 0: groups [-1, 1) are outside"),
    ([(2147483647, 2, 0.5)], "opacity layer 0: groups [2147483647, 2147483649) are outside"),
    ([(0, 1, float("nan"))], "opacity layer 0: opacity nan is not a number in [0, 1]"),
    ([(0, 1, 1.5)], "opacity layer 0: opacity 1.5 is not a number in [0, 1]"),
    ([(0, 1, -0.25)], "opacity layer 0: opacity -0.25"),
    ([(0, 2, 0.5), (1, 2, 0.5)], "opacity layer 1: groups [1, 3) overlap opacity layer 0 (groups [0, 2))"),
    ([(1, 2, 0.5), (0, 2, 0.5)], "opacity layer 0: groups [1, 3) overlap opacity layer 1"),
]


@pytest.mark.parametrize("layers, message", INVALID)
def test_invalid_layers_are_refused_naming_the_layer(layers, message):
    with pytest.raises(RuntimeError, match=message.replace("[", r"\[").replace("(", r"\(").replace(")", r"\)")):
        raw_scene(layers)
    scene = pk.Scene(16, 16, [pk.Circle(3.0, (4.0 + 3 * k, 8.0)) for k in range(3)],
                     [pk.ShapeGroup([k], fill=RED) for k in range(3)], [pk.OpacityLayer(*l) for l in layers])
    with pytest.raises(ValueError, match=r"opacity layer \d"):
        pk.render(scene, 16, 16)


def test_nesting_depth_limit_and_other_refusals():
    deep = [(0, 1, 0.9)] * 64
    raw_scene(deep, 1)  # at the limit
    with pytest.raises(RuntimeError, match="opacity layer 64: nested 65 layers deep"):
        raw_scene(deep + [(0, 1, 0.9)], 1)
    with pytest.raises(RuntimeError, match="outside the scene's 0 shape groups"):
        pm.Scene(0, 0, [], [], pm.Filter(pm.FilterType.box, 0.5), False, 0, [pm.OpacityLayer(0, 1, 0.5)])
    with pytest.raises(IndexError, match="layer_id 1 is out of range"):
        raw_scene([(0, 1, 0.5)]).get_d_opacity_layer(1)
    bad = [pk.OpacityLayer(0.5, 1, 0.5), pk.OpacityLayer(True, 1, 0.5), "layer", pk.OpacityLayer(0, 1, "x")]
    for layer in bad:
        scene = pk.Scene(16, 16, [pk.Circle(3.0, (8.0, 8.0))], [pk.ShapeGroup([0], fill=RED)], [layer])
        with pytest.raises(ValueError, match="opacity layer 0"):
            pk.render(scene, 16, 16)


def test_deep_nesting_renders_the_product_of_opacities():
    """64 equal nested layers over one opaque group: the group shows at 0.99^64."""
    scene = pk.Scene(8, 8, [pk.Rect(np.array([0.0, 0.0]), np.array([8.0, 8.0]))],
                     [pk.ShapeGroup([0], fill=(1.0, 0.0, 0.0, 1.0))], [pk.OpacityLayer(0, 1, 0.99)] * 64)
    image = pk.render(scene, 8, 8, background=WHITE)
    expect = 0.99 ** 64
    np.testing.assert_allclose(image[4, 4], (1.0, 1 - expect, 1 - expect, 1.0), atol=2e-5)
    grad = pk.render_grad(scene, 8, 8, np.ones((8, 8, 4), np.float32), background=WHITE)
    # d/do of 64 * (1 - o^64) * 2 per pixel summed: each layer's derivative is the same.
    per_layer = 64 * 2 * -(0.99 ** 63)
    np.testing.assert_allclose([d["opacity"] for d in grad.opacity_layers], per_layer, rtol=1e-4)


# ---- SVG import and export ------------------------------------------------------------


def svg_doc(body, size=24):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}">'
            f'<rect width="{size}" height="{size}" fill="#fff"/>{body}</svg>').encode()


def load_quietly(data):
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = pk.load_svg(data)
    return scene, [str(w.message) for w in caught]


NESTED_SVG = ('<g opacity="0.7"><rect x="1" y="1" width="11" height="11" fill="rgb(230,51,25)"/>'
              '<g style="opacity:0.5"><rect x="6" y="4" width="12" height="11" fill="#1ab24c" fill-opacity="0.8"/>'
              '<rect x="3" y="9" width="13" height="13" fill="rgb(51,77,230)"/></g>'
              '<rect x="10" y="10" width="13" height="10" fill="rgb(204,204,25)" opacity="0.6"/></g>')


def test_svg_group_and_element_opacity_import_as_layers():
    scene, messages = load_quietly(svg_doc(
        '<g opacity="0.5"><rect x="2" y="2" width="12" height="12" fill="red"/>'
        '<rect x="8" y="8" width="12" height="12" fill="blue"/></g>'
        '<rect x="4" y="16" width="6" height="6" fill="lime" stroke="black" stroke-width="2" opacity="0.6"/>'))
    assert not any("opacity" in m for m in messages), messages
    assert scene.opacity_layers == [pk.OpacityLayer(1, 2, 0.5), pk.OpacityLayer(3, 2, 0.6)]
    image = pk.render(scene, W, H, samples=2)
    np.testing.assert_allclose(image[10, 10], (0.5, 0.5, 1.0, 1.0), atol=1e-6)  # blue over red at 0.5
    np.testing.assert_allclose(image[19, 7], (0.4, 1.0, 0.4, 1.0), atol=1e-6)  # lime fill at 0.6
    np.testing.assert_allclose(image[16, 7], (0.4, 0.4, 0.4, 1.0), atol=1e-6)  # stroke over fill: black at 0.6


def test_svg_nested_opacity_matches_the_reference_and_survives_export():
    scene, messages = load_quietly(svg_doc(NESTED_SVG))
    assert messages == []
    # The 0.6 element has one paint: folded into its alpha. The groups: white, then four.
    assert sorted((l.first_group, l.num_groups, l.opacity) for l in scene.opacity_layers) == [(1, 4, 0.7),
                                                                                             (2, 2, 0.5)]
    np.testing.assert_allclose(scene.groups[4].fill.color[3], 0.6)
    boxes = [(0, 0, 24, 24), (1, 1, 12, 12), (6, 4, 18, 15), (3, 9, 16, 22), (10, 10, 23, 20)]
    paints = [WHITE, (230 / 255, 51 / 255, 25 / 255, 1), (26 / 255, 178 / 255, 76 / 255, 0.8),
              (51 / 255, 77 / 255, 230 / 255, 1), (204 / 255, 204 / 255, 25 / 255, 0.6)]
    expect = reference(boxes, paints, [(1, 4, 0.7), (2, 2, 0.5)], (0, 0, 0, 0))
    np.testing.assert_allclose(pk.render(scene, W, H, samples=2), expect, atol=2e-6)
    text = pk.to_svg(scene)
    assert text.count('<g opacity="0.7">') == 1 and text.count('<g opacity="0.5">') == 1
    again, messages = load_quietly(text.encode())
    assert messages == [] and again.opacity_layers == scene.opacity_layers
    np.testing.assert_allclose(pk.render(again, W, H, samples=2), expect, atol=2e-6)


def test_svg_opacity_nested_deeper_than_layers_is_folded_with_a_warning():
    depth = 66
    body = '<g opacity="0.99"><rect width="4" height="4" fill="red"/>' * depth + \
        '<rect x="2" width="4" height="4" fill="blue"/>' + '</g>' * depth
    scene, messages = load_quietly(svg_doc(body, 8))
    # The groups under the 65th and 66th translucent group: two red squares and the blue one.
    assert [m for m in messages if "group opacity" in m and "(3 elements)" in m], messages
    assert len(scene.opacity_layers) == 64
    pk.render(scene, 8, 8)  # the depth the renderer takes


def test_svg_clipped_elements_inside_layers_round_trip():
    """Clip groups (which paint nothing) land inside the layer of the group that needs
    them; a clipped element with its own opacity still gets a layer of its own, and the
    export reads back to the same scene and image."""
    clipped = ('<defs><clipPath id="c"><circle cx="8" cy="8" r="6"/></clipPath></defs>'
               '<g opacity="0.5"><rect x="2" y="2" width="12" height="12" fill="red" clip-path="url(#c)"/>'
               '<rect x="8" y="8" width="12" height="12" fill="blue" stroke="black" stroke-linejoin="round" '
               'opacity="0.5" clip-path="url(#c)"/></g>')
    scene, messages = load_quietly(svg_doc(clipped))
    assert messages == []
    # Groups: the white page, the clip, red, blue's fill and its stroke.
    assert [g.clip for g in scene.groups] == [None, None, 1, 1, 1]
    assert scene.opacity_layers == [pk.OpacityLayer(1, 4, 0.5), pk.OpacityLayer(3, 2, 0.5)]
    image = pk.render(scene, W, H, samples=2)
    # Inside the clip, away from every edge: red at 0.5 over white; red and blue under
    # the inner 0.5 layer where they overlap: blue over red inside, the pair at 0.5.
    np.testing.assert_allclose(image[4, 8], (1.0, 0.5, 0.5, 1.0), atol=1e-6)
    np.testing.assert_allclose(image[10, 10], (0.75, 0.5, 0.75, 1.0), atol=1e-6)
    again, messages = load_quietly(pk.to_svg(scene).encode())
    assert messages == [] and again.opacity_layers == scene.opacity_layers
    np.testing.assert_allclose(pk.render(again, W, H, samples=2), image, atol=1e-6)
