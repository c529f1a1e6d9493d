"""How the SVG importer reads documents: namespaces, the viewport, skipped elements,
warnings for what it drops, dashes, and the output formats of pelmora-render."""

import warnings

import numpy as np
import pytest

import pelmorakit as pk
from pelmorakit.cli import render_main
from pelmorakit import Rect, Scene, ShapeGroup
from pelmorakit.svg import viewbox_matrix

NS = 'xmlns="http://www.w3.org/2000/svg"'


def doc(body, attrs='width="100" height="80"', ns=NS):
    return f"<svg {ns} {attrs}>{body}</svg>"


def layout(scene):
    """What the importer made, in comparable form."""
    return ((scene.canvas_width, scene.canvas_height),
            [repr(s) for s in scene.shapes],
            [np.asarray(g.transform).round(12).tolist() for g in scene.groups])


BODY = ('<rect width="10" height="10"/><circle cx="30" cy="30" r="5"/>'
        '<use href="#r" y="20"/><defs><rect id="r" width="4" height="4"/></defs>')


@pytest.mark.parametrize("attrs", ['width="100" height="80"',
                                   'width="100" height="80" viewBox="0 0 50 40"'])
def test_namespace_prefixes_and_root_position_do_not_move_the_drawing(attrs):
    plain = pk.load_svg(doc(BODY, attrs))
    for ns in (NS + ' xmlns:x="http://ns.adobe.com/Extensibility/1.0/"',
               NS + ' xmlns:y="urn:a" xmlns:width="urn:b" xmlns:fill-rule="urn:c"'):
        assert layout(pk.load_svg(doc(BODY, attrs, ns))) == layout(plain)
    # x/y on the outermost <svg> are not a position (browsers ignore them).
    assert layout(pk.load_svg(doc(BODY, attrs + ' x="7" y="3"'))) == layout(plain)
    # The prefixed attributes themselves stay readable to nobody but do no harm.
    prefixed = doc('<rect x:foo="1" width="10" height="10"/>', attrs,
                   NS + ' xmlns:x="http://ns.adobe.com/Extensibility/1.0/"')
    assert layout(pk.load_svg(prefixed))[1] == layout(plain)[1][:1]


def box_alpha(x0, y0, x1, y1, w, h):
    """Exact per-pixel coverage of an axis-aligned box."""
    cx = np.clip(np.minimum(np.arange(w) + 1, x1) - np.maximum(np.arange(w), x0), 0, 1)
    cy = np.clip(np.minimum(np.arange(h) + 1, y1) - np.maximum(np.arange(h), y0), 0, 1)
    return cy[:, None] * cx[None, :]


def test_viewbox_maps_exactly_into_a_viewport_that_is_not_whole_pixels(tmp_path):
    # 100 x 70 at width 128: the drawing scales by exactly 1.28; the canvas is 128 x 90
    # (89.6 rounded), and the drawing is not stretched to it.
    text = doc('<rect x="10" y="10" width="50" height="35" fill="#000"/>',
               'width="100" height="70" viewBox="0 0 100 70"')
    scene = pk.load_svg(text, width=128)
    assert (scene.canvas_width, scene.canvas_height) == (128, 90)
    image = pk.render(scene, 128, 90, samples=8)
    expect = box_alpha(12.8, 12.8, 76.8, 57.6, 128, 90)
    np.testing.assert_allclose(image[..., 3], expect, atol=0.08)  # stretched: 0.26 at the bottom edge
    assert abs(image[..., 3].sum() - 64 * 44.8) < 2.0  # stretched to 90 rows it is 64 * 45
    # The same through the command, which renders at the size asked for.
    path, out = tmp_path / "a.svg", tmp_path / "a.png"
    path.write_text(text)
    assert render_main([str(path), str(out), "--width", "128", "--samples", "8",
                               "--background", "none"]) == 0
    np.testing.assert_allclose(pk.load_png(str(out))[..., 3], expect, atol=0.08)


VIEWBOX = (0.0, 0.0, 100.0, 50.0)
# (preserveAspectRatio, scale x, scale y, translate x, translate y) into a 200 x 200 viewport
ASPECT = [
    (None, 2, 2, 0, 50), ("xMidYMid meet", 2, 2, 0, 50), ("none", 2, 4, 0, 0),
    ("xMinYMin", 2, 2, 0, 0), ("xMaxYMax meet", 2, 2, 0, 100), ("xMinYMax", 2, 2, 0, 100),
    ("xMidYMid slice", 4, 4, -100, 0), ("xMinYMax slice", 4, 4, 0, 0),
    ("defer xMaxYMin slice", 4, 4, -200, 0), ("bogus", 2, 2, 0, 50),
    ("xMidYMid meet extra", 2, 2, 0, 50),
]


@pytest.mark.parametrize("par,sx,sy,tx,ty", ASPECT)
def test_preserve_aspect_ratio(par, sx, sy, tx, ty):
    expect = np.array([[sx, 0, tx], [0, sy, ty], [0, 0, 1]], dtype=float)
    np.testing.assert_allclose(viewbox_matrix((200, 200), VIEWBOX, par), expect)
    attrs = 'width="50" height="50" viewBox="0 0 100 50"' + \
        ("" if par is None else f' preserveAspectRatio="{par}"')
    scene = pk.load_svg(doc('<rect x="1" width="4" height="4"/>', attrs), width=200,
                        height=200)
    assert (scene.canvas_width, scene.canvas_height) == (200, 200)
    np.testing.assert_allclose(scene.groups[0].transform, expect, atol=1e-12)
    # A viewBox that does not start at 0, and a transform on the <svg> itself.
    shifted = viewbox_matrix((200, 200), (10, 20, 100, 50), par)
    np.testing.assert_allclose(shifted, expect @ np.array([[1, 0, -10], [0, 1, -20],
                                                           [0, 0, 1]]), atol=1e-12)
    turned = pk.load_svg(doc('<rect width="4" height="4"/>',
                             attrs + ' transform="translate(3 4)"'), width=200, height=200)
    np.testing.assert_allclose(turned.groups[0].transform,
                               np.array([[1, 0, 3], [0, 1, 4], [0, 0, 1]]) @ expect, atol=1e-9)


@pytest.mark.parametrize("args,canvas,scale", [
    ({}, (100, 70), 1.0), ({"width": 128}, (128, 90), 1.28), ({"height": 35}, (50, 35), 0.5),
    ({"width": 10.4}, (10, 7), 0.104)])
def test_requested_size_scales_uniformly(args, canvas, scale):
    scene = pk.load_svg(doc('<rect width="4" height="4"/>', 'width="100" height="70"'), **args)
    assert (scene.canvas_width, scene.canvas_height) == canvas
    np.testing.assert_allclose(scene.groups[0].transform, np.diag([scale, scale, 1]),
                               atol=1e-12)


@pytest.mark.parametrize("value", [0, -1, float("nan"), float("inf"), "a"])
def test_requested_size_is_checked(value):
    with pytest.raises(ValueError, match="width"):
        pk.load_svg(doc(""), width=value)


def test_elements_svgelements_cannot_read_are_skipped_and_the_rest_drawn():
    body = ('<path/><g><path id="p"/></g><rect width="10" height="10"/>'
            '<circle r="2" cx="5" cy="5"/>')
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = pk.load_svg(doc(body))
    text = "\n".join(str(w.message) for w in caught)
    assert "<path>" in text and "<path id='p'>" in text and "no path data" in text
    assert [type(s).__name__ for s in scene.shapes] == ["Rect", "Circle"]


def test_render_writes_the_format_its_output_name_asks_for(tmp_path, capsys):
    src = tmp_path / "in.svg"
    src.write_text(doc('<rect x="10" y="10" width="50" height="35" fill="#f00"/>',
                       'width="100" height="70" viewBox="0 0 100 70"'))
    assert render_main([str(src), str(tmp_path / "out.SVG"), "--width", "128"]) == 0
    written = pk.load_svg(str(tmp_path / "out.SVG"))
    assert (written.canvas_width, written.canvas_height) == (128, 90)
    (rect,) = written.shapes
    corners = written.groups[0].transform @ np.array([[*rect.p_min, 1], [*rect.p_max, 1]]).T
    np.testing.assert_allclose(corners[:2].T, [[12.8, 12.8], [76.8, 57.6]], atol=1e-5)
    assert render_main([str(src), str(tmp_path / "out.png")]) == 0
    assert pk.load_png(str(tmp_path / "out.png")).shape[:2] == (70, 100)
    capsys.readouterr()


def caught_warnings(text, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = pk.load_svg(text, **kwargs)
    return scene, [str(w.message) for w in caught]


# (kind, an element using it); each is put into a document once and twice.
DROPPED = [
    ("text", '<text x="1" y="5">hi</text>'),
    ("image", '<image width="3" height="3" href="data:image/png;base64,AAAA"/>'),
    ("pattern", '<rect width="5" height="5" fill="url(#pat)"/>'),
    ("mask", '<rect width="5" height="5" mask="url(#msk)"/>'),
    ("filter", '<g style="filter:url(#blur)"><rect width="5" height="5"/></g>'),
    ("marker", '<path d="M 0 0 L 5 5" stroke="red" stroke-linecap="round" '
               'stroke-linejoin="round" marker-end="url(#mk)"/>'),
    # A clip path that is drawn is no longer dropped; one that cannot be read still is.
    ("clip-path", '<rect width="5" height="5" clip-path="url(#no-such-clip)"/>'),
    ("paint-order", '<rect width="5" height="5" paint-order="stroke"/>'),
]
DEFS = ('<defs><pattern id="pat" width="2" height="2"><rect width="1" height="1"/></pattern>'
        '<mask id="msk"><rect width="9" height="9" fill="#fff"/></mask>'
        '<filter id="blur"><feGaussianBlur stdDeviation="1"/></filter>'
        '<marker id="mk"><circle r="1"/></marker>'
        '<clipPath id="clp"><rect width="3" height="3"/></clipPath></defs>')


def test_each_dropped_feature_is_reported_once_per_document():
    for copies in (1, 2):
        body = DEFS + "".join(element * copies for _, element in DROPPED)
        scene, messages = caught_warnings(doc(body))
        for kind, _ in DROPPED:
            mine = [m for m in messages if f"SVG {kind}:" in m]
            assert len(mine) == 1, (kind, messages)
            assert f"({copies} element" in mine[0]
        assert len(messages) == len(DROPPED), messages
        assert not any("gradient" in m for m in messages)
    # The definitions draw nothing where they stand; a pattern fill paints nothing.
    scene, _ = caught_warnings(doc(DEFS + DROPPED[2][1]))
    assert scene.groups == []


def test_content_of_masks_markers_symbols_and_patterns_is_drawn_only_by_reference():
    body = ('<mask id="m"><rect width="4" height="4"/></mask><marker id="k"><rect '
            'width="7" height="7"/></marker><g><symbol id="s"><rect width="8" height="8"/>'
            '</symbol></g><pattern id="p"><rect width="9" height="9"/></pattern>'
            '<use href="#s" x="3"/>')
    scene = pk.load_svg(doc(body))
    assert [repr(s) for s in scene.shapes] == [repr(Rect((0.0, 0.0), (8.0, 8.0)))]
    np.testing.assert_allclose(scene.groups[0].transform[:2, 2], [3, 0])


def on_length(length, dashes, offset):
    """The dashed length of [0, length] from the pattern's closed form: whole periods plus
    the part of the last one, from the phase the offset gives."""
    dashes = list(dashes) * (2 if len(dashes) % 2 else 1)
    period, on = sum(dashes), sum(dashes[0::2])

    def upto(x):  # on-length of [0, x) from phase 0
        whole, rest = divmod(x, period)
        total = whole * on
        for i, d in enumerate(dashes):
            if i % 2 == 0:
                total += min(max(rest, 0.0), d)
            rest -= d
        return total
    phase = offset % period
    return upto(phase + length) - upto(phase)


def bezier(ctrl, t):
    n = len(ctrl) - 1
    from math import comb
    return sum(comb(n, j) * (t ** j)[:, None] * ((1 - t) ** (n - j))[:, None] * ctrl[j]
               for j in range(n + 1))


def piece_samples(piece, per_segment=400):
    """Dense points along a path, per segment."""
    pts = np.asarray(piece.points, float)
    out, i = [], 0
    for k in piece.num_control_points:
        out.append(bezier(pts[i:i + int(k) + 2], np.linspace(0, 1, per_segment)))
        i += int(k) + 1
    return out


def length_of(piece):
    return sum(np.hypot(*np.diff(p, axis=0).T).sum() for p in piece_samples(piece))


def stroke_pieces(body, attrs='width="200" height="200"'):
    scene, messages = caught_warnings(doc(body, attrs))
    (grp,) = [g for g in scene.groups if g.stroke is not None]
    return [scene.shapes[i] for i in grp.shape_ids], messages


# (dasharray, dashoffset, the same in user units)
DASHES = [("4 2", "0", [4, 2], 0), ("4,2", "1", [4, 2], 1), ("5 3 2", "-7", [5, 3, 2], -7),
          ("0.5 1.5", "123.25", [0.5, 1.5], 123.25), ("10% 5%", "2.5%", [10, 5], 2.5),
          ("3px 1mm", "0", [3, 96 / 25.4], 0), ("7", "3", [7], 3)]


@pytest.mark.parametrize("dasharray,offset,dashes,user_offset", DASHES)
def test_dashed_length_of_a_line_and_a_circle_is_the_on_length(dasharray, offset, dashes,
                                                                user_offset):
    style = f'stroke="red" fill="none" stroke-dasharray="{dasharray}" ' \
            f'stroke-dashoffset="{offset}"'
    # 100 x 100 viewBox: a percentage is of 100.
    attrs = 'width="200" height="200" viewBox="0 0 100 100"'
    pieces, messages = stroke_pieces(f'<line x1="10" y1="20" x2="90" y2="80" {style}/>', attrs)
    assert not messages
    assert sum(length_of(p) for p in pieces) == pytest.approx(
        on_length(100.0, dashes, user_offset), abs=1e-9)
    # Each dash starts where the pattern says: the first at 0 or at an on-phase.
    starts = [np.hypot(*(np.asarray(p.points)[0] - [10, 20])) for p in pieces]
    assert all(on_length(s + 1e-9, dashes, user_offset) - on_length(s, dashes, user_offset)
               > 0 or s == 0 for s in starts)
    r = 30.0
    pieces, _ = stroke_pieces(f'<circle cx="50" cy="50" r="{r}" {style}/>', attrs)
    assert sum(length_of(p) for p in pieces) == pytest.approx(
        on_length(2 * np.pi * r, dashes, user_offset), abs=0.03)
    for p in pieces:  # cut from the circle, which starts at its right, turning to +y
        for seg in piece_samples(p):
            np.testing.assert_allclose(np.hypot(*(seg - 50).T), r, atol=0.01)
    first = np.asarray(pieces[1].points)[0] - 50
    angle = np.arctan2(first[1], first[0]) % (2 * np.pi)
    gap_end = next(s for s in np.arange(0, 2 * np.pi * r, 1e-3)
                   if s > 0 and on_length(s + 1e-3, dashes, user_offset) >
                   on_length(s, dashes, user_offset) and on_length(s, dashes, user_offset) >
                   0 and on_length(s, dashes, user_offset) == on_length(s - 1e-3, dashes,
                                                                       user_offset))
    assert angle * r == pytest.approx(gap_end, abs=0.05)


def test_dashes_of_curves_lie_on_the_curve():
    pieces, _ = stroke_pieces('<path d="M 10 10 Q 90 10 90 90 C 60 120 20 60 10 150" '
                              'stroke="red" fill="none" stroke-dasharray="6 3 1 3"/>')
    q = np.array([[10, 10], [90, 10], [90, 90]], float)
    c = np.array([[90, 90], [60, 120], [20, 60], [10, 150]], float)
    dense = np.concatenate([bezier(q, np.linspace(0, 1, 20001)),
                            bezier(c, np.linspace(0, 1, 20001))])
    total = np.hypot(*np.diff(dense, axis=0).T).sum()
    assert sum(length_of(p) for p in pieces) == pytest.approx(
        on_length(total, [6, 3, 1, 3], 0), abs=0.02)
    for p in pieces[::7]:
        for seg in piece_samples(p, 50):
            gaps = np.min(np.hypot(*(seg[:, None, :] - dense[None, ::4]).transpose(2, 0, 1)),
                          axis=1)
            assert gaps.max() < 0.05


@pytest.mark.parametrize("dasharray,offset,warned", [
    ("1 -2", "0", True), ("1 x", "0", True), ("4 2", "zz", True), ("0 0", "0", False),
    ("none", "3", False)])
def test_invalid_or_empty_dashes_draw_a_solid_stroke(dasharray, offset, warned):
    pieces, messages = stroke_pieces(f'<path d="M 0 5 L 50 5" stroke="red" '
                                     f'stroke-dasharray="{dasharray}" '
                                     f'stroke-dashoffset="{offset}"/>')
    assert len(pieces) == 1 and np.allclose(np.asarray(pieces[0].points), [[0, 5], [50, 5]])
    assert bool(messages) == warned
    assert not messages or "stroke-dasharray" in messages[0]


def test_dashes_are_drawn_and_exported_as_pieces():
    text = doc('<path d="M 0 10.5 L 48 10.5" fill="none" stroke="#000" stroke-dasharray="4 4"/>',
               'width="50" height="20"')
    scene = pk.load_svg(text)
    assert len(scene.shapes) == 6
    alpha = pk.render(scene, 50, 20, samples=4)[..., 3]
    assert alpha[10, 1:3].min() > 0.99 and alpha[10, 5:7].max() == 0  # dash, then gap
    again = pk.load_svg(pk.to_svg(scene))
    assert [repr(s) for s in again.shapes] == [repr(s) for s in scene.shapes]


def test_zero_length_dashes_are_dots_along_the_path():
    text = doc('<path d="M 2 10 L 40 10" fill="none" stroke="#000" stroke-width="2" '
               'stroke-linecap="round" stroke-dasharray="0 6"/>', 'width="50" height="20"')
    scene = pk.load_svg(text)
    assert len(scene.shapes) == 7  # at 2, 8, ..., 38
    for shape, x in zip(scene.shapes, range(2, 41, 6)):
        p = np.asarray(shape.points)
        np.testing.assert_allclose(p.mean(axis=0), [x, 10], atol=1e-9)
        assert 0 < p[1, 0] - p[0, 0] < 1e-3 and p[0, 1] == p[1, 1]  # along the path
    alpha = pk.render(scene, 50, 20, samples=8)[..., 3]
    # Each dot is a disc of radius 1 (area pi) centred on a pixel corner.
    assert alpha[8:12, 6:10].sum() == pytest.approx(np.pi, abs=0.1)
    assert alpha[:, 11:13].max() == 0


@pytest.mark.parametrize("cap,extra", [("butt", 0.0), ("round", np.pi), ("square", 4.0)])
def test_dashes_are_drawn_with_the_stroke_caps(cap, extra):
    # Five dashes of 4 on a horizontal line, width 2: area 5 * 4 * 2 plus the two caps of
    # each dash (a disc of radius 1, or a 2 x 2 square, per dash).
    text = doc(f'<path d="M 5 10 L 41 10" fill="none" stroke="#000" stroke-width="2" '
               f'stroke-linecap="{cap}" stroke-dasharray="4 4"/>', 'width="50" height="20"')
    scene = pk.load_svg(text)
    assert len(scene.shapes) == 5 and scene.groups[0].stroke_cap == cap
    alpha = pk.render(scene, 50, 20, samples=8)[..., 3]
    assert alpha.sum() == pytest.approx(40 + 5 * extra, abs=0.3)
