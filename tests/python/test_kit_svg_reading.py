"""Values the SVG importer reads as browsers do where svgelements reads them otherwise:
colour keywords, colours that are no colours, geometry given on ancestors, and gradient
changes reported once per kind."""

import warnings

import numpy as np
import pytest

import pelmorakit as pk
from pelmorakit.css_colors import CSS_COLORS
from pelmorakit.svg import parse_svg_color

NS = 'xmlns="http://www.w3.org/2000/svg"'


def doc(body, attrs='width="40" height="40"'):
    return f"<svg {NS} {attrs}>{body}</svg>"


def load(text):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = pk.load_svg(text)
    return scene, [str(w.message) for w in caught]


def test_every_css_colour_keyword_against_pillows_table():
    from PIL import ImageColor  # an independent copy of the CSS table
    assert set(CSS_COLORS) == set(ImageColor.colormap)
    for name in CSS_COLORS:
        expected = np.array(ImageColor.getrgb(name) + (255,)) / 255.0
        for spelling in (name, name.upper(), f"  {name.capitalize()} "):
            np.testing.assert_array_equal(parse_svg_color(spelling), expected, err_msg=spelling)


@pytest.mark.parametrize("name,rgb", [("rebeccapurple", (0x66, 0x33, 0x99)),
                                      ("aliceblue", (0xF0, 0xF8, 0xFF)),
                                      ("DarkSlateGrey", (0x2F, 0x4F, 0x4F))])
def test_colour_keywords_svgelements_misreads_are_drawn(name, rgb):
    scene, messages = load(doc(f'<rect width="40" height="40" fill="{name}"/>'))
    assert messages == []
    image = pk.render(scene, 40, 40, samples=1)
    np.testing.assert_allclose(image[20, 20], np.array(rgb + (255,)) / 255.0, atol=1e-6)


@pytest.mark.parametrize("text", ["bogus", "#12", "rgb(1,2)", "hsl(", "url"])
def test_what_is_no_colour_is_refused(text):
    with pytest.raises(ValueError, match="unknown SVG colour"):
        parse_svg_color(text)


def test_values_that_are_no_colours_are_ignored_so_the_inherited_value_applies():
    body = ('<g fill="red" stroke="blue" stroke-width="2"><rect width="4" height="4" '
            'fill="bogus" style="stroke:#12;stroke-width:2"/></g>'
            '<rect x="10" width="4" height="4" fill="notacolour" stroke="alsonot"/>')
    scene, messages = load(doc(body))
    fills = [None if g.fill is None else tuple(g.fill.color) for g in scene.groups]
    strokes = [None if g.stroke is None else tuple(g.stroke.color) for g in scene.groups]
    # The first rect keeps its group's red fill and blue stroke; the second, with
    # nothing to inherit, SVG's initial values: a black fill and no stroke.
    assert fills == [(1, 0, 0, 1), None, (0, 0, 0, 1)]
    assert strokes == [None, (0, 0, 1, 1), None]
    assert len(messages) == 1 and "(4 values)" in messages[0], messages


def layout(scene):
    return [repr(s) for s in scene.shapes], \
        [np.asarray(g.transform).round(12).tolist() for g in scene.groups]


# (a document whose shapes leave geometry to an ancestor or a default, the same drawing
# as browsers show it).
GEOMETRY = [
    ('<g x="10" y="5"><rect width="4" height="4"/></g>', '<rect width="4" height="4"/>'),
    ('<g r="5" cx="3"><circle cy="30" r="2"/></g>', '<circle cy="30" r="2"/>'),
    ('<g rx="3"><rect x="30" y="30" width="6" height="6"/></g>',
     '<rect x="30" y="30" width="6" height="6"/>'),
    ('<g ry="1"><rect width="6" height="6" rx="2"/></g>',
     '<rect width="6" height="6" rx="2" ry="2"/>'),
    ('<a x="7"><rect width="2" height="2"/></a><switch y="9"><rect width="2" height="2"/>'
     '</switch>', '<rect width="2" height="2"/><rect width="2" height="2"/>'),
    ('<g x1="5" y2="3"><line x2="10" y2="10" stroke="red"/></g>',
     '<line x2="10" y2="10" stroke="red"/>'),
    ('<g d="M 0 0 L 9 9 Z"><rect width="2" height="2"/></g>', '<rect width="2" height="2"/>'),
    # Sizes left out: a rect without width or height and a circle without r draw
    # nothing (not the document's width, not radius 1)...
    ('<rect x="1" y="1"/><rect width="5"/><circle cx="3" cy="4"/>', ''),
    ('<g width="30" height="30" r="5"><rect x="1" y="1"/><circle cx="5" cy="5"/></g>', ''),
    # ... and an ellipse with one radius is a circle.
    ('<ellipse cx="10" cy="10" rx="5"/><ellipse cx="20" cy="20" ry="3"/>',
     '<circle cx="10" cy="10" r="5"/><circle cx="20" cy="20" r="3"/>'),
]


@pytest.mark.parametrize("body,drawn", GEOMETRY)
def test_geometry_is_not_taken_from_ancestors_or_svgelements_defaults(body, drawn):
    assert layout(pk.load_svg(doc(body))) == layout(pk.load_svg(doc(drawn)))
    # The outermost <svg> does not pass its own on either (r, rx), its size included.
    outer = 'width="40" height="40" r="6" rx="2" cx="4"'
    assert layout(pk.load_svg(doc(body, outer))) == layout(pk.load_svg(doc(drawn)))


def test_geometry_of_an_ancestor_leaves_the_coverage_where_the_shape_says():
    scene = pk.load_svg(doc('<g x="20" y="20" width="99"><rect width="10" height="5"/></g>'
                            '<g r="9"><ellipse cx="30" cy="30" rx="4"/></g>'))
    alpha = pk.render(scene, 40, 40, samples=8)[..., 3]
    assert abs(alpha[:20, :20].sum() - 50.0) < 0.5
    assert abs(alpha[20:, 20:].sum() - np.pi * 16) < 0.5
    assert alpha.sum() == pytest.approx(50.0 + np.pi * 16, abs=0.7)


def test_gradient_changes_are_reported_once_per_kind():
    radial = ('<radialGradient id="f{k}" cx="0.5" cy="0.5" r="0.2" fx="0.95" fy="0.5">'
              '<stop offset="0" stop-color="red"/><stop offset="1" stop-color="blue"/>'
              '</radialGradient>')
    defs = "<defs>" + radial.format(k=1) + radial.format(k=2) + "</defs>"
    body = defs + "".join(f'<rect y="{i}" width="4" height="1" fill="url(#{gid})"/>'
                          for i, gid in enumerate(["gone", "gone", "lost", "f1", "f1", "f2"]))
    _, messages = load(doc(body))
    missing = [m for m in messages if "not found" in m]
    focal = [m for m in messages if "focal circle" in m]
    assert len(messages) == 2, messages
    assert len(missing) == 1 and "(2 gradients: #gone, #lost)" in missing[0]
    assert len(focal) == 1 and "(2 gradients: #f1, #f2)" in focal[0]


@pytest.mark.parametrize("transform", ["matrix(1.5 0 0 1-20-31)", "matrix(1.5,0,0,1,-20,-31)",
                                       "translate(-20-31)scale(1.5 1)"])
def test_gradient_transform_reaches_through_href_and_reads_run_together_numbers(transform):
    # #b takes #a's stops and gradientTransform (as librsvg and Chromium do): its axis
    # y1 = 40 -> y2 = 80 lies at 9 -> 49 on the canvas, in x at 1.5 x - 20.
    body = ('<defs><linearGradient id="a" gradientUnits="userSpaceOnUse" '
            f'gradientTransform="{transform}"><stop offset="0" stop-color="red"/>'
            '<stop offset="1" stop-color="blue"/></linearGradient>'
            '<linearGradient id="b" href="#a" x1="20" y1="40" x2="20" y2="80"/></defs>'
            '<rect width="40" height="40" fill="url(#b)"/>')
    paint = pk.load_svg(doc(body)).groups[0].fill
    np.testing.assert_allclose(paint.begin, [10, 9], atol=1e-9)
    np.testing.assert_allclose(paint.end, [10, 49], atol=1e-9)
