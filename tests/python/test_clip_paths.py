"""Clip groups: a group drawn only inside the fill region of another group.

Areas against closed forms (nonzero and even-odd clips, clip transforms, nested clips),
boundary derivatives of the clip outline and the clip transform against central finite
differences, validation, and SVG import/export against analytic images and against the
scene the SVG describes."""
import re
import warnings

import numpy as np
import pytest

import pelmorakit as pk
import pelmora as pm
from conftest import SceneBuilder

W = H = 32
RED = (1.0, 0.0, 0.0, 1.0)


def clipped_scene(clip_shapes, clip_rule="nonzero", clip_transform=None, drawn=None, extra_clip=None):
    """A scene whose square (4..28) is drawn in red, clipped by a group of `clip_shapes`;
    `extra_clip` adds a second clip region that clips the first (nested)."""
    s = pk.Scene(W, H)
    s.shapes += list(clip_shapes)
    s.groups.append(pk.ShapeGroup(list(range(len(clip_shapes))), fill_rule=clip_rule,
                                  transform=clip_transform))
    if extra_clip is not None:
        s.shapes.append(extra_clip)
        s.groups.append(pk.ShapeGroup([len(s.shapes) - 1]))
        s.groups[0].clip = 1
    s.shapes.append(drawn or pk.Rect((4, 4), (28, 28)))
    s.groups.append(pk.ShapeGroup([len(s.shapes) - 1], fill=RED, clip=0))
    return s


def alpha_area(scene, samples=8, **kw):
    return float(pk.render(scene, W, H, samples=samples, **kw)[..., 3].sum())


AREA_CASES = [
    ("circle", dict(clip_shapes=[pk.Circle(9.0, (16, 16))]), np.pi * 81),
    # A circle reaching past the square: the square's edges cut it.
    ("circle beyond the square", dict(clip_shapes=[pk.Circle(9.0, (4, 16))]), np.pi * 81 / 2),
    ("even-odd ring", dict(clip_shapes=[pk.Circle(10.0, (16, 16)), pk.Circle(6.0, (16, 16))],
                           clip_rule="evenodd"), np.pi * (100 - 36)),
    # Same orientation under nonzero: the inner circle does not cut a hole.
    ("nonzero ring", dict(clip_shapes=[pk.Circle(10.0, (16, 16)), pk.Circle(6.0, (16, 16))]),
     np.pi * 100),
    ("transformed clip", dict(clip_shapes=[pk.Circle(5.0, (0, 0))],
                              clip_transform=np.array([[2.0, 0, 16], [0, 1.0, 16], [0, 0, 1]])),
     np.pi * 50),
    ("nested clips", dict(clip_shapes=[pk.Circle(9.0, (16, 16))],
                          extra_clip=pk.Rect((0, 0), (16, 32))), np.pi * 81 / 2),
    ("disjoint clip", dict(clip_shapes=[pk.Circle(3.0, (1, 1))], drawn=pk.Rect((10, 10), (20, 20))), 0.0),
]


@pytest.mark.parametrize("name,kw,area", AREA_CASES, ids=[c[0] for c in AREA_CASES])
def test_clipped_area_matches_closed_form(name, kw, area):
    assert alpha_area(clipped_scene(**kw)) == pytest.approx(area, abs=0.004 * np.pi * 100 + 0.5)


def test_clip_group_with_paint_still_draws_itself():
    s = clipped_scene([pk.Circle(6.0, (16, 16))], drawn=pk.Rect((16, 0), (32, 32)))
    s.groups[0].fill = (0.0, 0.0, 1.0, 1.0)
    img = pk.render(s, W, H, samples=8)
    # The blue disc is whole; the red half-plane shows only inside it (right half of it).
    assert img[..., 3].sum() == pytest.approx(np.pi * 36, abs=1.0)
    assert img[..., 0].sum() == pytest.approx(np.pi * 36 / 2, abs=1.0)


def test_unclipped_groups_are_unchanged_by_a_clip_elsewhere():
    s = clipped_scene([pk.Circle(9.0, (16, 16))])
    s.shapes.append(pk.Circle(3.0, (16, 16)))
    s.groups.append(pk.ShapeGroup([len(s.shapes) - 1], fill=(0.0, 1.0, 0.0, 1.0)))
    plain = pk.Scene(W, H, [pk.Circle(3.0, (16, 16))], [pk.ShapeGroup([0], fill=(0.0, 1.0, 0.0, 1.0))])
    img, ref = (pk.render(x, W, H, samples=4) for x in (s, plain))
    assert img[..., 1].sum() == pytest.approx(ref[..., 1].sum(), abs=1e-3)


# ---- derivatives -------------------------------------------------------------------


def smooth_weight(seed=3):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:H, 0:W] / W
    w = np.zeros((H, W, 4))
    for c in range(4):
        for _ in range(3):
            fx, fy, ph = rng.uniform(0.5, 2.5, 2).tolist() + [rng.uniform(0, 6.3)]
            w[..., c] += rng.uniform(-1, 1) * np.cos(2 * np.pi * (fx * xx + fy * yy) + ph)
    return w


def loss(scene, weight, samples=16, seed=0, **kw):
    return float((pk.render(scene, W, H, samples=samples, seed=seed, **kw) * weight).sum())


def with_value(scene, key, index, value):
    def fn(k, v):
        if k != key:
            return v
        v = np.array(v, float)
        v.reshape(-1)[index] = value
        return v
    return scene.map_parameters(fn)


def clip_transform_scene():
    return clipped_scene([pk.Ellipse((7.0, 5.0), (0.0, 0.0))], drawn=pk.Rect((6, 6), (25, 27)),
                         clip_transform=np.array([[1.0, 0.3, 16.5], [-0.2, 1.1, 15.0], [0, 0, 1]]))


def stroked_clip_scene():
    """The clip group strokes its circle itself: its fill outline (unfilled) is still a
    boundary, of the clipped square."""
    s = clipped_scene([pk.Circle(9.0, (15.5, 16.3), stroke_width=2.0)])
    s.groups[0].stroke = (0.1, 0.2, 0.9, 0.7)
    return s


FD_CASES = [
    # (scene factory, parameter key, flat index, step)
    ("stroked clip circle radius", stroked_clip_scene, ("shapes", 0, "radius"), 0, 0.5),
    ("clip circle radius", lambda: clipped_scene([pk.Circle(9.0, (15.5, 16.3))]), ("shapes", 0, "radius"), 0, 0.5),
    ("clip circle centre", lambda: clipped_scene([pk.Circle(9.0, (15.5, 16.3))]), ("shapes", 0, "center"), 0, 0.5),
    ("clipped square edge", lambda: clipped_scene([pk.Circle(9.0, (9.5, 16.3))]), ("shapes", 1, "p_min"), 0, 0.5),
    ("even-odd inner radius", lambda: clipped_scene([pk.Circle(10.0, (16.2, 15.7)), pk.Circle(5.0, (16.2, 15.7))],
                                                    clip_rule="evenodd"), ("shapes", 1, "radius"), 0, 0.5),
    ("clip transform scale", clip_transform_scene, ("groups", 0, "transform"), 0, 0.05),
    ("clip transform shear", clip_transform_scene, ("groups", 0, "transform"), 1, 0.05),
    ("clip transform shift", clip_transform_scene, ("groups", 0, "transform"), 5, 0.5),
    ("nested clip edge", lambda: clipped_scene([pk.Circle(9.0, (16.4, 15.8))], extra_clip=pk.Rect((0, 0), (15.3, 32))),
     ("shapes", 1, "p_max"), 0, 0.5),
]


@pytest.mark.parametrize("name,make,key,index,h", FD_CASES, ids=[c[0] for c in FD_CASES])
def test_clip_boundary_derivatives_match_finite_differences(name, make, key, index, h):
    scene, weight = make(), smooth_weight()
    base = np.array(dict(scene.parameter_items())[key], float).reshape(-1)[index]
    fd = (loss(with_value(scene, key, index, base + h), weight)
          - loss(with_value(scene, key, index, base - h), weight)) / (2 * h)
    estimates = [np.asarray(dict(pk.render_grad(scene, W, H, d_image=weight, samples=4, seed=s).items())[key],
                            float).reshape(-1)[index] for s in range(6)]
    mean, err = np.mean(estimates), np.std(estimates) / np.sqrt(len(estimates))
    assert abs(mean - fd) <= 4 * err + 0.04 * abs(fd) + 0.2, (mean, err, fd)


# ---- validation --------------------------------------------------------------------


@pytest.mark.parametrize("clips,message", [
    ([-1, 2], "shape group 1: clip_group_id 2 is outside the shape group list"),
    ([-2, -1], "shape group 0: clip_group_id -2 is outside"),
    ([0, -1], "shape group 0: clip_group_id names the group itself"),
    ([-1, 2, 3, 1], "shape group 1: its clip groups form a cycle through group 1"),
])
def test_raw_scene_refuses_bad_clip_ids(clips, message):
    b = SceneBuilder(8, 8)
    for clip in clips:
        b.group([b.circle(2.0, (4, 4))], fill=RED, clip_group_id=clip)
    with pytest.raises(RuntimeError, match=message):
        b.build()


@pytest.mark.parametrize("clips,message", [
    ([None, 5], "group 1 clip must be a group index in [0, 2), got 5"),
    ([None, -1], "group 1 clip must be a group index in [0, 2), got -1"),
    ([0, None], "group 0 clip names the group itself"),
    ([1, 2, 0], "its clip groups form a cycle"),
    ([None, 1.0], "group 1 clip must be None or a group index"),
])
def test_kit_refuses_bad_clips(clips, message):
    s = pk.Scene(8, 8)
    for clip in clips:
        s.shapes.append(pk.Circle(2.0, (4, 4)))
        s.groups.append(pk.ShapeGroup([len(s.shapes) - 1], fill=RED, clip=clip))
    for call in (lambda: pk.render(s, 8, 8), lambda: pk.to_svg(s)):
        with pytest.raises(ValueError, match=re.escape(message)):
            call()


# Exact coverage: a clipped layer covers a pixel with its own exact coverage times the
# clip regions' (exact where the clip covers or misses the pixel); the derivatives are
# those of that image, so central differences of exact renders check them directly.
@pytest.mark.parametrize("name,kw,area", AREA_CASES, ids=[c[0] for c in AREA_CASES])
def test_exact_clipped_area(name, kw, area):
    assert alpha_area(clipped_scene(**kw), coverage="exact") == pytest.approx(area, rel=0.005, abs=0.3)


# Off the pixel grid: an edge on a pixel line leaves float slivers of coverage that come
# and go with the rounding, and central differences see them.
OFF_GRID_SQUARE = pk.Rect((4.2, 3.9), (27.7, 28.3))
EXACT_FD_CASES = [c for c in FD_CASES if c[0] != "clipped square edge"] + [
    ("clipped square edge", lambda: clipped_scene([pk.Circle(9.0, (9.5, 16.3))], drawn=OFF_GRID_SQUARE),
     ("shapes", 1, "p_min"), 0, 0.5),
    ("edge inside the clip edge's pixels", lambda: clipped_scene([pk.Circle(9.0, (9.5, 16.3))],
                                                                 drawn=pk.Rect((9.7, 3.2), (25.1, 26.4))),
     ("shapes", 1, "p_min"), 1, 0.5),
]


@pytest.mark.parametrize("name,make,key,index,h", EXACT_FD_CASES, ids=[c[0] for c in EXACT_FD_CASES])
def test_exact_clip_derivatives_match_finite_differences(name, make, key, index, h):
    scene, weight = make(), smooth_weight()
    base = np.array(dict(scene.parameter_items())[key], float).reshape(-1)[index]
    h = h / 250  # the outlines are flattened finely, but not so finely that a larger step sees no kink
    fd = (loss(with_value(scene, key, index, base + h), weight, coverage="exact")
          - loss(with_value(scene, key, index, base - h), weight, coverage="exact")) / (2 * h)
    grad = dict(pk.render_grad(scene, W, H, d_image=weight, coverage="exact").items())[key]
    assert np.asarray(grad, float).reshape(-1)[index] == pytest.approx(fd, rel=0.02, abs=0.02)


def test_exact_clip_of_a_covering_square_equals_filling_the_clip():
    transform = np.array([[1.0, 0.3, 1.5], [-0.2, 1.1, 0.4], [0, 0, 1]])
    clipped = clipped_scene([pk.Circle(8.0, (15.5, 16.3))], clip_transform=transform, clip_rule="evenodd",
                            drawn=pk.Rect((-40, -40), (80, 80)))
    filled = pk.Scene(W, H, [pk.Circle(8.0, (15.5, 16.3))],
                      [pk.ShapeGroup([0], fill=RED, transform=transform, fill_rule="evenodd")])
    weight = smooth_weight()
    a, b = (pk.render(x, W, H, coverage="exact") for x in (clipped, filled))
    np.testing.assert_allclose(a, b, atol=1e-6)
    ga, gb = (dict(pk.render_grad(x, W, H, d_image=weight, coverage="exact").items()) for x in (clipped, filled))
    for key in ("radius", "center"):
        np.testing.assert_allclose(ga[("shapes", 0, key)], gb[("shapes", 0, key)], rtol=1e-4, atol=1e-3)
    np.testing.assert_allclose(ga[("groups", 0, "transform")], gb[("groups", 0, "transform")], rtol=1e-4, atol=1e-2)


# Prefiltered: the clip region covers with the smooth weight of a fill of the clip
# group, multiplied into the layer's alpha; the derivatives are those of that image.
@pytest.mark.parametrize("name,kw,area", [c for c in AREA_CASES if c[0] in
                                          ("circle", "even-odd ring", "transformed clip", "nested clips")],
                         ids=["circle", "even-odd ring", "transformed clip", "nested clips"])
def test_prefiltered_clipped_area(name, kw, area):
    assert alpha_area(clipped_scene(**kw), samples=4, prefiltered=True) == pytest.approx(area, rel=0.01, abs=1.0)


@pytest.mark.parametrize("transform", [None, np.array([[1.0, 0.3, 1.5], [-0.2, 1.1, 0.4], [0, 0, 1]])])
def test_prefiltered_clip_of_a_covering_square_equals_filling_the_clip(transform):
    """A square covering the whole clip region, clipped, is the clip region filled: the
    same image and the same derivatives of the clip circle and its transform."""
    clipped = clipped_scene([pk.Circle(8.0, (15.5, 16.3))], clip_transform=transform,
                            drawn=pk.Rect((-40, -40), (80, 80)))
    filled = pk.Scene(W, H, [pk.Circle(8.0, (15.5, 16.3))], [pk.ShapeGroup([0], fill=RED, transform=transform)])
    weight = smooth_weight()
    a, b = (pk.render(x, W, H, samples=2, prefiltered=True) for x in (clipped, filled))
    np.testing.assert_allclose(a, b, atol=1e-6)
    ga, gb = (dict(pk.render_grad(x, W, H, d_image=weight, samples=2, prefiltered=True).items())
              for x in (clipped, filled))
    for key in ("radius", "center"):
        np.testing.assert_allclose(ga[("shapes", 0, key)], gb[("shapes", 0, key)], rtol=1e-4, atol=1e-3)
    np.testing.assert_allclose(ga[("groups", 0, "transform")], gb[("groups", 0, "transform")], rtol=1e-4, atol=1e-2)
    np.testing.assert_allclose(ga[("groups", 1, "fill", "color")], gb[("groups", 0, "fill", "color")], rtol=1e-4,
                               atol=1e-3)


# ---- SVG ---------------------------------------------------------------------------


def svg(body, defs=""):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 16 16">'
            f'<defs>{defs}</defs>{body}</svg>')


def load_quiet(text):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = pk.load_svg(text)
    return scene, [str(w.message) for w in caught]


SQUARE = '<rect x="0" y="0" width="16" height="16" fill="red"/>'
SVG_CASES = [
    # (name, defs, body, alpha area in 32 x 32 canvas pixels)
    ("user space on a group with a transform",
     '<clipPath id="c" transform="translate(1,0)"><circle cx="5" cy="6" r="4"/></clipPath>',
     f'<g transform="translate(2,2)" clip-path="url(#c)">{SQUARE}</g>', 4 * np.pi * 16),
    ("object bounding box on an element",
     '<clipPath id="c" clipPathUnits="objectBoundingBox"><rect x="0.25" y="0" width="0.5" height="0.5"/></clipPath>',
     '<rect x="2" y="2" width="8" height="12" fill="red" clip-path="url(#c)"/>', 4 * 4 * 6),
    ("evenodd clip-rule",
     '<clipPath id="c"><path clip-rule="evenodd" d="M2 2H14V14H2Z M5 5H11V11H5Z"/></clipPath>',
     f'<g clip-path="url(#c)">{SQUARE}</g>', 4 * (144 - 36)),
    ("nested group and element clips",
     '<clipPath id="a"><rect x="0" y="0" width="8" height="16"/></clipPath>'
     '<clipPath id="b"><rect x="4" y="4" width="8" height="8"/></clipPath>',
     '<g clip-path="url(#a)"><rect x="0" y="0" width="16" height="16" fill="red" clip-path="url(#b)"/></g>',
     4 * 4 * 8),
    ("clip path clipped itself",
     '<clipPath id="a"><rect x="0" y="0" width="8" height="16"/></clipPath>'
     '<clipPath id="b" clip-path="url(#a)"><circle cx="8" cy="8" r="4"/></clipPath>',
     f'<g clip-path="url(#b)">{SQUARE}</g>', 4 * np.pi * 8),
    ("two children with their own transforms",
     '<clipPath id="c"><rect x="0" y="0" width="4" height="4" transform="translate(1,1)"/>'
     '<rect x="0" y="0" width="2" height="3" transform="translate(10,10)"/></clipPath>',
     f'<g clip-path="url(#c)">{SQUARE}</g>', 4 * (16 + 6)),
    ("empty clip path", '<clipPath id="c"></clipPath>', f'<g clip-path="url(#c)">{SQUARE}</g>', 0.0),
    # Several children: their union, also where they overlap (a quarter disc, a 2 x 2
    # square) with a mirrored transform or drawn the other way round.
    ("union of a square and a mirrored disc",
     '<clipPath id="c"><rect x="2" y="2" width="8" height="8"/>'
     '<circle cx="10" cy="10" r="3" transform="translate(20,0) scale(-1,1)"/></clipPath>',
     f'<g clip-path="url(#c)">{SQUARE}</g>', 4 * (64 + 0.75 * np.pi * 9)),
    ("union with a path drawn the other way round",
     '<clipPath id="c"><rect x="2" y="2" width="8" height="8"/><path d="M8 8 v4 h4 v-4 z"/></clipPath>',
     f'<g clip-path="url(#c)">{SQUARE}</g>', 4 * 76),
    ("union with a mirrored path",
     '<clipPath id="c"><rect x="2" y="2" width="8" height="8"/>'
     '<path d="M8 8 h4 v4 h-4 z" transform="translate(20,0) scale(-1,1)"/></clipPath>',
     f'<g clip-path="url(#c)">{SQUARE}</g>', 4 * 76),
    # The clip path uses a drawn circle, moved by 4: two discs of radius 4 whose centres
    # are 4 apart, less their lens.
    ("use of an element outside defs", '<clipPath id="c"><use href="#s" x="4"/></clipPath>',
     f'<circle id="s" cx="4" cy="8" r="4" fill="blue"/><g clip-path="url(#c)">{SQUARE}</g>',
     4 * (32 * np.pi - (32 * np.arccos(0.5) - 2 * np.sqrt(48)))),
]


@pytest.mark.parametrize("name,defs,body,area", SVG_CASES, ids=[c[0] for c in SVG_CASES])
def test_svg_clip_import_matches_analytic_area_and_survives_export(name, defs, body, area):
    scene, _ = load_quiet(svg(body, defs))
    img = pk.render(scene, W, H, samples=8)
    assert img[..., 3].sum() == pytest.approx(area, abs=0.004 * max(area, 100) + 0.5)
    again, caught = load_quiet(pk.to_svg(scene))
    assert not caught
    np.testing.assert_allclose(pk.render(again, W, H, samples=8), img, atol=1e-5)


def test_svg_clip_position_and_warnings():
    scene, caught = load_quiet(svg(f'<g transform="translate(2,2)" clip-path="url(#c)">{SQUARE}</g>',
                                   '<clipPath id="c" transform="translate(1,0)"><circle cx="5" cy="6" r="4"/></clipPath>'))
    assert not caught  # supported: no "ignored" warning
    a = pk.render(scene, W, H, samples=8)[..., 3]
    ys, xs = np.mgrid[0:H, 0:W] + 0.5
    # Canvas centre of the disc: 2 x (2 + 1 + 5, 2 + 6).
    assert (a * xs).sum() / a.sum() == pytest.approx(16.0, abs=0.05)
    assert (a * ys).sum() / a.sum() == pytest.approx(16.0, abs=0.05)
    _, caught = load_quiet(svg(f'<g clip-path="url(#missing)">{SQUARE}</g>'))
    assert any("clip-path" in m and "cannot be read" in m for m in caught)


def test_torch_render_and_drawing_keep_the_clip():
    torch = pytest.importorskip("torch")
    import pelmorakit.torch as pt
    radius = torch.tensor(9.0, requires_grad=True)
    scene = clipped_scene([pk.Circle(radius, (16, 16))])
    image = pt.render(scene, W, H, samples=4)
    image[..., 3].sum().backward()
    assert float(image[..., 3].sum().detach()) == pytest.approx(np.pi * 81, abs=1.5)
    assert float(radius.grad) == pytest.approx(2 * np.pi * 9, rel=0.03)
    drawn = pt.Drawing(clipped_scene([pk.Circle(9.0, (16, 16))]))(W, H, samples=4)
    assert float(drawn[..., 3].sum().detach()) == pytest.approx(np.pi * 81, abs=1.5)
