"""SVG import and export, PNG input and output."""

import os

import numpy as np
import pytest

import pelmorakit as pk
from pelmorakit import Circle, Constant, Ellipse, LinearGradient, Path, RadialGradient, Rect

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def svg(body, size='width="100" height="80"', defs=""):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" {size}>'
            f"<defs>{defs}</defs>{body}</svg>")


def only_group(scene, index=0):
    grp = scene.groups[index]
    return grp, [scene.shapes[i] for i in grp.shape_ids]


ELEMENTS = [
    ('<circle cx="10" cy="20" r="5"/>', Circle, dict(radius=5.0, center=(10, 20))),
    ('<ellipse cx="10" cy="20" rx="5" ry="3"/>', Ellipse, dict(radius=(5, 3), center=(10, 20))),
    ('<rect x="1" y="2" width="30" height="40"/>', Rect, dict(p_min=(1, 2), p_max=(31, 42))),
    ('<polygon points="0,0 10,0 10,10"/>', Path,
     dict(points=[[0, 0], [10, 0], [10, 10]], num_control_points=[0, 0, 0], is_closed=True)),
    ('<path d="M 1 2 Q 3 4 5 6 C 7 8 9 10 11 12 L 13 14"/>', Path,
     # filled open path: closed for the fill, as SVG does
     dict(points=[[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12], [13, 14]],
          num_control_points=[1, 2, 0, 0], is_closed=True)),
    ('<path d="m 1 2 h 3 v 4 l -3 0 z"/>', Path,
     dict(points=[[1, 2], [4, 2], [4, 6], [1, 6]], num_control_points=[0, 0, 0, 0],
          is_closed=True)),
]


@pytest.mark.parametrize("body,kind,fields", ELEMENTS, ids=[e[1].__name__ + str(i)
                                                           for i, e in enumerate(ELEMENTS)])
def test_element_kinds(body, kind, fields):
    scene = pk.load_svg(svg(body))
    assert (scene.canvas_width, scene.canvas_height) == (100, 80)
    grp, shapes = only_group(scene)
    assert len(scene.groups) == 1 and len(shapes) == 1 and isinstance(shapes[0], kind)
    for name, value in fields.items():
        np.testing.assert_allclose(np.asarray(getattr(shapes[0], name), float), value)
    np.testing.assert_allclose(grp.fill.color, [0, 0, 0, 1])  # SVG's default fill
    assert grp.stroke is None


def test_stroked_lines_and_polyline_are_open_paths():
    scene = pk.load_svg(svg('<line x1="0" y1="0" x2="5" y2="5" stroke="red" stroke-width="3"/>'
                            '<polyline points="0,0 4,0 4,4" fill="none" stroke="#00f"/>'))
    assert len(scene.groups) == 2
    for grp, pts in zip(scene.groups, ([[0, 0], [5, 5]], [[0, 0], [4, 0], [4, 4]])):
        (shape,) = [scene.shapes[i] for i in grp.shape_ids]
        assert isinstance(shape, Path) and not shape.is_closed and grp.fill is None
        np.testing.assert_allclose(shape.points, pts)
    assert scene.shapes[scene.groups[0].shape_ids[0]].stroke_width == 3.0
    np.testing.assert_allclose(scene.groups[1].stroke.color, [0, 0, 1, 1])


def test_arcs_become_cubics_on_the_ellipse():
    scene = pk.load_svg(svg('<path d="M 30 20 A 20 10 0 1 1 -10 20 A 20 10 0 1 1 30 20 Z"/>'))
    (shape,) = only_group(scene)[1]
    assert set(shape.num_control_points) == {2}
    p = np.asarray(shape.points)
    anchors = p[::3]
    np.testing.assert_allclose(((anchors[:, 0] - 10) / 20) ** 2 + ((anchors[:, 1] - 20) / 10) ** 2,
                               1.0, atol=1e-9)


def test_fill_and_stroke_make_two_groups_stroke_on_top():
    scene = pk.load_svg(svg('<circle cx="10" cy="10" r="5" fill="#ff0000" fill-opacity="0.5" '
                            'stroke="lime" stroke-width="2" stroke-opacity="0.25" opacity="0.5"/>'))
    fill, stroke = scene.groups
    # The element's opacity covers fill and stroke together: a layer over both groups.
    np.testing.assert_allclose(fill.fill.color, [1, 0, 0, 0.5])
    assert fill.stroke is None and stroke.fill is None
    np.testing.assert_allclose(stroke.stroke.color, [0, 1, 0, 0.25])
    assert scene.opacity_layers == [pk.OpacityLayer(0, 2, 0.5)]
    assert scene.shapes[stroke.shape_ids[0]].stroke_width == 2.0


def test_transforms_viewbox_fill_rule_and_group_opacity():
    body = ('<g transform="translate(10 5)" opacity="0.5"><g transform="rotate(90)">'
            '<rect x="0" y="0" width="4" height="2" fill-rule="evenodd" '
            'transform="scale(2 1)" style="fill:rgb(0,0,255)"/></g></g>')
    scene = pk.load_svg(svg(body, size='width="200" height="100" viewBox="0 0 100 50"'))
    assert (scene.canvas_width, scene.canvas_height) == (200, 100)
    grp = scene.groups[0]
    expect = np.diag([2.0, 2.0, 1.0]) @ np.array([[1, 0, 10], [0, 1, 5], [0, 0, 1]]) \
        @ np.array([[0, -1, 0], [1, 0, 0], [0, 0, 1]]) @ np.diag([2.0, 1.0, 1.0])
    np.testing.assert_allclose(grp.transform, expect, atol=1e-12)
    assert grp.fill_rule == "evenodd"
    np.testing.assert_allclose(grp.fill.color, [0, 0, 1, 0.5])


def test_gradients_in_both_units_with_transforms():
    defs = ('<linearGradient id="a" x1="0" y1="0" x2="1" y2="0">'
            '<stop offset="0" stop-color="red"/><stop offset="100%" stop-color="blue" '
            'stop-opacity="0.5"/></linearGradient>'
            '<linearGradient id="b" href="#a" gradientUnits="userSpaceOnUse" x1="0" y1="0" '
            'x2="10" y2="0" gradientTransform="rotate(90)"/>'
            '<radialGradient id="c" cx="0.5" cy="0.5" r="0.5">'
            '<stop offset="0" stop-color="white"/><stop offset="1" stop-color="black"/>'
            '</radialGradient>')
    body = ('<rect x="10" y="20" width="40" height="10" fill="url(#a)"/>'
            '<rect x="0" y="0" width="5" height="5" fill="url(#b)" transform="translate(3 4)"/>'
            '<rect x="10" y="20" width="40" height="10" fill="url(#c)"/>')
    scene = pk.load_svg(svg(body, defs=defs))
    a, b, c = (g.fill for g in scene.groups)
    assert isinstance(a, LinearGradient) and isinstance(c, RadialGradient)
    np.testing.assert_allclose(a.begin, [10, 20]), np.testing.assert_allclose(a.end, [50, 20])
    np.testing.assert_allclose(a.offsets, [0, 1])
    np.testing.assert_allclose(a.colors, [[1, 0, 0, 1], [0, 0, 1, 0.5]])
    # href inherits the stops; the axis runs along +y in the element, offset by its translation
    np.testing.assert_allclose(b.begin, [3, 4], atol=1e-12)
    np.testing.assert_allclose(b.end, [3, 14], atol=1e-12)
    np.testing.assert_allclose(b.colors, a.colors)
    # objectBoundingBox radial on a 40x10 box: an axis-aligned ellipse
    np.testing.assert_allclose(c.center, [30, 25]), np.testing.assert_allclose(c.radius, [20, 5])


def assert_same_scene(a, b):
    assert (a.canvas_width, a.canvas_height) == (b.canvas_width, b.canvas_height)
    assert len(a.shapes) == len(b.shapes) and len(a.groups) == len(b.groups)
    for sa, sb in zip(a.shapes, b.shapes):
        assert type(sa) is type(sb)
        for name in sa._params + ("num_control_points", "is_closed"):
            va, vb = getattr(sa, name, None), getattr(sb, name, None)
            if va is None or vb is None:
                assert va is None and vb is None, name
            else:
                np.testing.assert_allclose(np.asarray(va, float), np.asarray(vb, float),
                                           atol=1e-5, err_msg=name)
    for ga, gb in zip(a.groups, b.groups):
        assert list(ga.shape_ids) == list(gb.shape_ids) and ga.fill_rule == gb.fill_rule
        np.testing.assert_allclose(ga.transform, gb.transform, atol=1e-6)
        for role in ("fill", "stroke"):
            pa, pb = getattr(ga, role), getattr(gb, role)
            assert type(pa) is type(pb), role
            if pa is not None:
                for name in pa._params:
                    np.testing.assert_allclose(np.asarray(getattr(pa, name), float),
                                               np.asarray(getattr(pb, name), float),
                                               atol=1e-5, err_msg=f"{role}.{name}")


def test_round_trip_of_the_example(tmp_path):
    first = pk.load_svg(os.path.join(EXAMPLES, "shapes.svg"))
    assert {type(s) for s in first.shapes} == {Circle, Ellipse, Rect, Path}
    assert {type(g.fill) for g in first.groups} >= {Constant, LinearGradient, RadialGradient}
    pk.save_svg(first, tmp_path / "out.svg")
    second = pk.load_svg(tmp_path / "out.svg")
    assert_same_scene(first, second)
    # and the renderer sees the same picture
    w, h = first.canvas_width // 2, first.canvas_height // 2
    np.testing.assert_allclose(pk.render(first, w, h, samples=2),
                               pk.render(second, w, h, samples=2), atol=1e-4)


def test_export_writes_what_pelmora_draws():
    scene = pk.Scene(20, 20)
    scene.add(Circle(3.0, (5, 5), stroke_width=2.0), fill=(1, 0, 0, 1), stroke=(0, 0, 1, 0.5),
              transform=[[2, 0, 1], [0, 2, 1], [0, 0, 1]])
    text = pk.to_svg(scene)
    # stroke first (the fill is composited over it), round joins, matrix transform
    assert text.index('stroke="rgb(0%,0%,100%)"') < text.index('fill="rgb(100%,0%,0%)"')
    assert 'stroke-linejoin="round"' in text and 'stroke-linecap="round"' in text
    assert 'transform="matrix(2 0 0 2 1 1)"' in text
    back = pk.load_svg(text)
    assert [g.stroke is not None for g in back.groups] == [True, False]
    np.testing.assert_allclose(back.groups[0].stroke.color, [0, 0, 1, 0.5])


def test_png_round_trip(tmp_path):
    img = np.random.default_rng(0).integers(0, 256, size=(5, 7, 4)) / 255.0
    pk.save_png(tmp_path / "a.png", img)
    np.testing.assert_allclose(pk.load_png(tmp_path / "a.png"), img, atol=1e-7)
    rgb = img[..., :3]
    pk.save_png(tmp_path / "b.png", rgb)
    back = pk.load_png(tmp_path / "b.png")
    np.testing.assert_allclose(back[..., :3], rgb, atol=1e-7)
    np.testing.assert_allclose(back[..., 3], 1.0)
    with pytest.raises(ValueError):
        pk.save_png(tmp_path / "c.png", np.zeros((4, 4, 2)))
