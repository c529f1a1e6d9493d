"""Malformed and hostile SVG input, elements pelmora skips, and export of hostile scenes."""

import warnings
import xml.etree.ElementTree as ET

import numpy as np
import pytest
import svgelements

import pelmorakit as pk
from pelmorakit import Circle, Path, Rect, Scene, SVGError
from pelmorakit.scene import check_scene

HEAD = '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"'


def svg(body, size='width="40" height="30"'):
    return f"{HEAD} {size}>{body}</svg>"


def doubling_uses(levels):
    """Each level uses the previous one twice: 2**levels rectangles from ~60 bytes/level."""
    defs = '<g id="l0"><rect width="1" height="1"/></g>'
    for i in range(1, levels + 1):
        defs += f'<g id="l{i}"><use href="#l{i - 1}"/><use href="#l{i - 1}" x="1"/></g>'
    return svg(f'<defs>{defs}</defs><use href="#l{levels}"/>')


def nested_groups(depth):
    return svg("<g>" * depth + '<rect width="5" height="5"/>' + "</g>" * depth)


# (document, words the reason must contain). Each once escaped as ParseError, IndexError,
# RecursionError or TypeError, took exponential time, or was accepted as a canvas that
# the renderer could not take.
UNREADABLE = {
    "truncated": (svg('<rect width="5" height="5"/>')[:-12], "well-formed"),
    "empty": ("", "empty"),
    "whitespace": (b"  \n ", "empty"),
    "binary": (bytes(range(256)), "well-formed"),
    "png": (b"\x89PNG\r\n\x1a\n" + bytes(24), "PNG"),
    "html": ("<html><body/></html>", "not an SVG"),
    "matrix nan": (svg('<rect width="5" height="5" transform="matrix(nan 0 0 1 0 0)"/>'),
                   "transform"),
    "gradient transform junk": (svg('<defs><linearGradient id="g" gradientTransform="rotate(,)">'
                                    '<stop offset="0"/></linearGradient></defs>'
                                    '<rect width="5" height="5" fill="url(#g)"/>'), "unreadable"),
    "use itself": (svg('<g id="a"><use href="#a"/></g>'), "cycle"),
    "use itself xlink": (svg('<g id="a"><use xlink:href="#a"/></g>'), "cycle"),
    "use cycle of two": (svg('<g id="a"><use href="#b"/></g><g id="b"><use href="#a"/></g>'),
                         "cycle"),
    "1000 nested groups": (nested_groups(1000), "nested"),
    "doubling uses, 22 levels": (doubling_uses(22), "elements"),
    "width 1e12": (svg('<rect width="5" height="5"/>', 'width="1e12" height="10"'), "width"),
    "negative height": (svg('<rect width="5" height="5"/>', 'width="10" height="-3"'), "height"),
}


@pytest.mark.parametrize("name", sorted(UNREADABLE))
def test_unreadable_document_is_one_svg_error(name, tmp_path):
    text, reason = UNREADABLE[name]
    path = tmp_path / "doc.svg"
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    with pytest.raises(SVGError) as info:
        pk.load_svg(path)
    assert isinstance(info.value, ValueError)
    assert info.value.source == str(path) and str(path) in str(info.value)
    assert reason in info.value.reason


def test_expansion_is_bounded_before_svgelements_parses(monkeypatch):
    def parse(*args, **kwargs):
        raise AssertionError("svgelements was handed a document beyond the limits")
    monkeypatch.setattr(svgelements.SVG, "parse", parse)
    for text in (doubling_uses(40), nested_groups(5000),
                 svg('<path d="' + "M 0 0 L 1 1 " * 10 + '"/>')):
        with pytest.raises(SVGError):
            pk.load_svg(text, max_points=15)


@pytest.mark.parametrize("limit,document,too_small,enough,groups", [
    ("max_elements", doubling_uses(6), 50, 10_000, 64),
    ("max_points", svg('<polyline stroke="red" fill="none" points="'
                       + " ".join(f"{i},{i % 3}" for i in range(200)) + '"/>'), 100, 1000, 1),
    ("max_depth", nested_groups(300), 200, 400, 1),
])
def test_limits_are_documented_and_can_be_raised(limit, document, too_small, enough, groups):
    with pytest.raises(SVGError, match=f"raise {limit}"):
        pk.load_svg(document, **{limit: too_small})
    assert len(pk.load_svg(document, **{limit: enough}).groups) == groups
    default = getattr(pk.svg, limit.upper())
    assert (too_small < default) if limit != "max_depth" else (default < 300 < enough)


def test_elements_svg_draws_nothing_for_are_skipped_and_the_rest_drawn():
    body = ('<rect width="5" height="5" transform="scale(0)"/>'
            '<rect width="5" height="5" transform="matrix(1 2 2 4 0 0)"/>'
            '<line x1="3" y1="3" x2="3" y2="3" stroke="black" stroke-width="2"/>'
            '<path d="M 2 2 L 2 2 M 10 10 L 20 10 L 20 20 Z" fill="none" stroke="black"/>'
            '<circle cx="30" cy="15" r="4" fill="red"/>')
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # none of these deserves a warning
        scene = pk.load_svg(svg(body))
    check_scene(scene)
    assert [type(scene.shapes[g.shape_ids[0]]) for g in scene.groups] == [Path, Circle]
    (stroke_path,) = [scene.shapes[i] for i in scene.groups[0].shape_ids]
    np.testing.assert_allclose(stroke_path.points, [[10, 10], [20, 10], [20, 20]])
    image = pk.render(scene, 40, 30, samples=2)
    assert image[15, 30, 0] > 0.99 and image[10, 15, 3] > 0.4 and image[3, 3, 3] == 0


WARNED = {
    # SVG would draw these; pelmora cannot take them, so it says so.
    "singular only in float32": ('<rect width="5" height="5" transform="matrix(8192 8193 8191 '
                                 '8192 0 0)"/>', "singular"),
    "skew of 90 degrees": ('<rect width="5" height="5" transform="skewX(90)"/>', "singular"),
    "coordinates beyond range": ('<rect x="-3e38" y="-3e38" width="6e38" height="6e38"/>',
                                 "within"),
    "stroke width beyond float32": ('<rect width="5" height="5" fill="none" stroke="red" '
                                    'stroke-width="1e39"/>', "finite"),
    "radius beyond range": ('<circle r="1e300"/>', "finite"),
    "colour component nan": ('<rect width="5" height="5" fill="rgb(nan, 0, 0)"/>', "finite"),
}


@pytest.mark.parametrize("name", sorted(WARNED))
def test_elements_pelmora_cannot_draw_are_skipped_with_a_warning(name):
    element, reason = WARNED[name]
    with pytest.warns(UserWarning, match=reason):
        scene = pk.load_svg(svg(element + '<circle cx="20" cy="15" r="4" fill="red"/>'))
    assert len(scene.groups) == 1 and isinstance(scene.shapes[0], Circle)
    assert np.all(np.isfinite(pk.render(scene, 8, 6)))


def test_path_data_in_error_is_drawn_up_to_the_error():
    # Once a whole-document TypeError in svgelements (a real icon ends its data in "h ").
    doc = svg('<path id="p" d="M 2 2 L 12 2 L 12 12 Z m 20 0 h 5 v 5 h "/>'
              '<circle cx="30" cy="20" r="4" fill="red"/>')
    with pytest.warns(UserWarning, match="<path id='p'>: path data in error"):
        scene = pk.load_svg(doc)
    square, start = (scene.shapes[i] for i in scene.groups[0].shape_ids)
    np.testing.assert_allclose(square.points, [[2, 2], [12, 2], [12, 12]])
    np.testing.assert_allclose(start.points, [[22, 2], [27, 2], [27, 7]])  # after Z: from (2, 2)
    assert isinstance(scene.shapes[scene.groups[1].shape_ids[0]], Circle)


def test_only_a_zero_length_line_gives_an_empty_scene_that_renders():
    scene = pk.load_svg(svg('<line x1="1" y1="1" x2="1" y2="1" stroke="black"/>'))
    assert scene.groups == []
    np.testing.assert_array_equal(pk.render(scene, 4, 3, background="white"), 1.0)


# --------------------------------------------------------------------------------------
# Export


def small_scene():
    scene = Scene(10, 10)
    scene.add(Circle(3.0, (5, 5), stroke_width=1.0), fill=(1, 0, 0, 1), stroke=(0, 0, 1, 1))
    return scene


@pytest.mark.parametrize("field,value", [
    ("fill_rule", '"/><script>alert(1)</script><path d="'),
    ("fill_rule", "nonzero' onload='alert(1)"),
    ("fill", "red"),
    ("transform", [[1, 0, 0], [0, 0, 0], [0, 0, 1]]),
])
def test_export_validates_before_writing(field, value, tmp_path):
    scene = small_scene()
    setattr(scene.groups[0], field, value)
    with pytest.raises(ValueError, match=f"group 0 {field}"):
        pk.to_svg(scene)
    with pytest.raises(ValueError):
        pk.save_svg(scene, tmp_path / "out.svg")
    assert not (tmp_path / "out.svg").exists()


def test_export_is_well_formed_xml_of_only_drawing_elements():
    scene = small_scene()
    scene.add(Rect((1, 1), (4, 4)), fill=pk.LinearGradient((0, 0), (10, 0), [0, 1],
                                                          [[1, 0, 0, 1], [0, 0, 1, 0.5]]),
              fill_rule="evenodd", transform=[[1, 0.5, 0], [0, 1, 0], [0, 0, 1]])
    root = ET.fromstring(pk.to_svg(scene))
    tags = {e.tag.rsplit("}", 1)[-1] for e in root.iter()}
    assert tags == {"svg", "defs", "linearGradient", "stop", "circle", "rect"}
    for e in root.iter():
        for k, v in e.attrib.items():
            assert "<" not in v and '"' not in v, (k, v)
