"""A module scene updated with new parameter values renders exactly like one built from
scratch, and still refuses values that validation would refuse."""

import re
import threading

import numpy as np
import pelmora as pm
import pytest

import pelmorakit as pk
from pelmorakit.render import backward, forward, make_options
from pelmorakit.scene import ModuleScene, data_address


def _scene():
    s = pk.Scene(32, 32)
    s.shapes.append(pk.Path(np.array([[4, 4], [20, 2], [30, 20], [24, 28], [10, 30], [2, 18]], float),
                            [2, 2], is_closed=True))
    s.shapes.append(pk.Circle(6.0, (20.0, 14.0)))
    s.groups.append(pk.ShapeGroup([0], fill=pk.LinearGradient((0, 0), (32, 32), [0, 1],
                                                              [[1, 0, 0, 1], [0, 0, 1, 1]])))
    s.groups.append(pk.ShapeGroup([1], fill=(0.2, 0.8, 0.3, 0.7)))
    return s


UPDATES = [
    {("shapes", 0, "points"): np.array([[5, 4], [21, 3], [29, 21], [23, 27], [11, 29], [3, 17]], float)},
    {("groups", 1, "fill", "color"): np.array([0.9, 0.1, 0.5, 0.6])},
    {("groups", 0, "fill", "begin"): np.array([2.0, 1.0]), ("groups", 0, "fill", "end"): np.array([30.0, 28.0])},
    {("shapes", 1, "center"): np.array([18.0, 15.0])},  # not a cheap update: full validation
]


@pytest.mark.parametrize("values", UPDATES, ids=["points", "color", "gradient ends", "circle centre"])
def test_updated_module_scene_renders_like_a_fresh_one(values):
    scene = _scene()
    ms = ModuleScene(scene)
    for k, v in values.items():
        scene.set_parameter(k, v)
    updated, fresh = ms.with_parameters(values), ModuleScene(scene)
    opts = make_options(32, 32, samples=2, seed=5)
    a, b = forward(updated, opts)[0], forward(fresh, opts)[0]
    assert a.tobytes() == b.tobytes()
    d_image = np.full((32, 32, 4), 0.1, np.float32)
    ga, gb = backward(updated, opts, d_image=d_image), backward(fresh, opts, d_image=d_image)
    for (ka, va), (kb, vb) in zip(ga.items(), gb.items()):
        assert ka == kb and np.asarray(va).tobytes() == np.asarray(vb).tobytes()


@pytest.mark.parametrize("key, value", [
    (("shapes", 0, "points"), np.full((6, 2), np.nan)),
    (("shapes", 0, "points"), np.zeros((5, 2))),
    (("groups", 1, "fill", "color"), [1.0, np.inf, 0.0]),
])
def test_updated_values_are_still_checked(key, value):
    with pytest.raises(ValueError):
        ModuleScene(_scene()).with_parameters({key: value})


# ---------------------------------------------------------------------------------------
# In-place updates of every kind of value, against a scene built from scratch.

def _rich_scene(rng=None):
    """Every shape kind (a thick path among them), all paint kinds, a transformed group,
    a clip and an opacity layer; ``rng`` moves every value a little."""
    j = (lambda *shape: rng.uniform(-1, 1, shape)) if rng is not None else (lambda *shape: np.zeros(shape))
    s = pk.Scene(40, 36)
    s.shapes.append(pk.Path(np.array([[4, 4], [20, 2], [30, 20], [24, 28], [10, 30], [2, 18]]) + j(6, 2),
                            [2, 1, 0], is_closed=True, stroke_width=1.5 + 0.2 * j()[()],
                            thickness=np.linspace(1, 2, 6) + 0.1 * j(6)))
    s.shapes.append(pk.Circle(6.0 + j()[()], np.array([20.0, 14.0]) + 3 * j(2), stroke_width=1.0))
    s.shapes.append(pk.Rect(np.array([2.0, 3.0]) + j(2), np.array([12.0, 14.0]) + j(2), stroke_width=2.0))
    s.shapes.append(pk.Ellipse(np.array([5.0, 4.0]) + 0.5 * j(2), np.array([30.0, 24.0]) + 2 * j(2)))
    # Unstroked, but its width counts where the canvas bound is checked.
    s.shapes.append(pk.Path(np.array([[25, 2], [38, 4], [36, 16]]) + j(3, 2), None, is_closed=True,
                            stroke_width=1e11))
    s.groups.append(pk.ShapeGroup([0], fill=pk.LinearGradient(np.array([0.0, 0.0]) + j(2), np.array([32.0, 32.0]) + j(2),
                                                              [0, 0.5 + 0.1 * j()[()], 1], np.clip(
                                                                  [[1, 0, 0, 1], [0, 1, 0, .5], [0, 0, 1, 1]] + 0.1 * j(3, 4), 0, 1)),
                                  stroke=np.clip([0.1, 0.1, 0.1] + 0.1 * j(3), 0, 1)))
    s.groups.append(pk.ShapeGroup([1, 3], fill=np.clip([0.2, 0.8, 0.3, 0.7] + 0.1 * j(4), 0, 1),
                                  stroke=pk.RadialGradient(np.array([16.0, 16.0]) + j(2), np.array([10.0, 12.0]) + j(2),
                                                           [0, 1], [[1, 0, 0, 1], [0, 0, 1, 1]],
                                                           focal=np.array([17.0, 15.0]) + 0.5 * j(2), focal_radius=0.1,
                                                           transform=[[1, 0.1], [0, 1]]),
                                  transform=np.array([[1, 0.05, 1], [0, 1, 2], [0, 0, 1]]) + 0.01 * j(3, 3) * [[1, 1, 50], [1, 1, 50], [0, 0, 0]]))
    s.groups.append(pk.ShapeGroup([4], fill=None))
    s.groups.append(pk.ShapeGroup([2], fill=pk.Constant(np.clip([0.5, 0.1, 0.9, 1.0] + 0.1 * j(4), 0, 1)), clip=2))
    s.opacity_layers.append(pk.OpacityLayer(0, 2, 0.6 + 0.2 * j()[()]))
    return s


def _render_both(a: ModuleScene, b: ModuleScene, coverage: str):
    opts = make_options(40, 36, samples=2, seed=7, background=(1, 1, 1), coverage=coverage)
    ia, ib = forward(a, opts)[0], forward(b, opts)[0]
    np.testing.assert_array_equal(ia, ib)
    d_image = np.random.default_rng(1).uniform(-1, 1, (36, 40, 4)).astype(np.float32)
    ga, gb = backward(a, opts, d_image=d_image), backward(b, opts, d_image=d_image)
    for (ka, va), (kb, vb) in zip(ga.items(), gb.items()):
        assert ka == kb
        np.testing.assert_array_equal(va, vb, err_msg=str(ka))
    np.testing.assert_array_equal(ga.translation, gb.translation)
    return ia


@pytest.mark.parametrize("coverage", ["sampled", "exact"])
def test_module_scene_takes_every_value_in_place_like_a_fresh_build(coverage):
    """The raw module: all values of a scene replaced at once (positions, radii, widths,
    thicknesses, transforms, stops, colours, opacity), twice in a row, each time with
    derivatives left over from the previous backward pass."""
    ms = ModuleScene(_rich_scene())
    for seed in (1, 2):
        fresh = ModuleScene(_rich_scene(np.random.default_rng(seed)))
        ms.handle.set_parameters(fresh.handle.get_parameters())
        np.testing.assert_array_equal(ms.handle.get_derivatives(), 0)
        _render_both(ms, fresh, coverage)


def _fast_updates(scene: pk.Scene, rng) -> dict:
    """New values for every key pelmorakit updates in place, in the caller's form."""
    moved = _rich_scene(rng)
    keys = [("shapes", 0, "points"), ("shapes", 4, "points"), ("shapes", 1, "center"),
            ("shapes", 1, "radius"), ("shapes", 2, "p_min"), ("shapes", 2, "p_max"),
            ("shapes", 3, "center"), ("shapes", 3, "radius"), ("groups", 0, "fill", "begin"),
            ("groups", 0, "fill", "end"), ("groups", 0, "fill", "colors"),
            ("groups", 0, "stroke", "color"), ("groups", 1, "fill", "color"),
            ("groups", 1, "stroke", "colors"), ("groups", 3, "fill", "color"),
            ("opacity_layers", 0, "opacity")]
    return {k: moved.get_parameter(k) for k in keys}


@pytest.mark.parametrize("coverage", ["sampled", "exact"])
def test_kit_updates_in_place_match_a_fresh_build(coverage):
    scene = _rich_scene()
    ms = ModuleScene(scene)
    for seed in (3, 4):
        values = _fast_updates(scene, np.random.default_rng(seed))
        for k, v in values.items():
            scene.set_parameter(k, v)
        assert ms.with_parameters(values) is ms  # in place: no rebuild
        _render_both(ms, ModuleScene(scene), coverage)


@pytest.mark.parametrize("key, value, message", [
    (("shapes", 0, "points"), np.full((6, 2), np.nan), "shape 0 (Path) points must be finite"),
    (("shapes", 0, "points"), np.full((6, 2), 3.0), "shape 0 (Path) has zero length"),
    (("shapes", 4, "points"), np.array([[0, 0], [1e19, 0], [0, 1]]), "shape 4 (Path) points must be within"),
    (("shapes", 4, "points"), np.array([[0, 0], [1e18, 0], [0, 1]]), "group 2 shape 4: its stroke reaches"),
    (("shapes", 3, "center"), [1e18, 1e18], "group 1 shape 3: the group transform takes it"),
    (("shapes", 1, "radius"), 0.0, "shape 1 (Circle) radius must be > 0"),
    (("shapes", 3, "radius"), [2.0, -1.0], "shape 3 (Ellipse) radius must be positive"),
    (("shapes", 2, "p_max"), [1.0, 20.0], "shape 2 (Rect) p_max must exceed p_min"),
    (("groups", 1, "fill", "color"), [1.0, np.inf, 0.0], "group 1 fill color must be finite"),
    (("groups", 0, "fill", "colors"), np.ones((2, 4)), "group 0 fill colors must have shape (3, 4)"),
    (("groups", 0, "fill", "end"), [np.nan, 1.0], "group 0 fill end must be finite"),
    (("opacity_layers", 0, "opacity"), 1.5, "opacity layer 0 opacity must be in [0, 1]"),
])
def test_refused_updates_name_the_value_and_change_nothing(key, value, message):
    scene = _rich_scene()
    ms = ModuleScene(scene)
    with pytest.raises(ValueError) as refusal:
        ModuleScene(_with(scene, key, value))  # full validation refuses it too
    before = ms.handle.get_parameters()
    with pytest.raises(ValueError, match=re.escape(message)):
        ms.with_parameters({key: value})
    assert refusal.value is not None
    np.testing.assert_array_equal(ms.handle.get_parameters(), before)
    _render_both(ms, ModuleScene(_rich_scene()), "sampled")


def _with(scene: pk.Scene, key: tuple, value) -> pk.Scene:
    copy = scene.map_parameters(lambda k, v: v)
    copy.set_parameter(key, value)
    return copy


def test_module_refuses_bad_values_and_keeps_its_scene():
    """The raw call: refusals name the shape, group or layer and leave every value (and so
    every render) as it was."""
    ms = ModuleScene(_rich_scene())
    start = ms.handle.get_parameters()
    layout = ms.layout
    cases = [(layout.shapes[0]["points"], np.nan, "shape 0: path point 0 is not finite"),
             (layout.shapes[2]["p_min"], 100.0, "shape 2: rect p_max"),
             (layout.groups[1]["transform"], 0.0, "shape group 1: shape_to_canvas is singular"),
             (layout.groups[0]["fill"]["offsets"], 2.0, "shape group 0: fill gradient stop offsets"),
             (layout.layers[0], -1.0, "opacity layer 0")]
    for slot, bad, message in cases:
        values = start.copy()
        values[slot.offset:slot.offset + (slot.size if message.startswith("shape group 1") else 1)] = bad
        with pytest.raises(RuntimeError, match=message):
            ms.handle.set_parameters(values)
        np.testing.assert_array_equal(ms.handle.get_parameters(), start)
    with pytest.raises(RuntimeError, match="flat float32 array of"):
        ms.handle.set_parameters(start[:-1])
    _render_both(ms, ModuleScene(_rich_scene()), "exact")


def test_parameter_vector_holds_each_value_as_the_module_keeps_it():
    """The layout against the caller's values, converted independently: half widths,
    RGBA colours (alpha 1 for RGB), a radial focal point as an offset from its centre."""
    scene = _rich_scene(np.random.default_rng(5))
    ms = ModuleScene(scene)
    flat = ms.handle.get_parameters()
    assert ms.layout.size == flat.size
    seen = 0
    for key, value in scene.parameter_items():
        v = np.asarray(value, np.float64)
        if key[-1] in ("stroke_width", "thickness"):
            v = 0.5 * v
        if key[-1] == "color" and v.shape == (3,):
            v = np.append(v, 1.0)
        if key[-1] == "colors" and v.shape[1] == 3:
            v = np.concatenate([v, np.ones((len(v), 1))], axis=1)
        if key[-1] == "focal":
            center = np.asarray(scene.get_parameter(key[:3] + ("center",)), np.float64)
            key, v = key[:3] + ("focal_offset",), v.astype(np.float32) - center.astype(np.float32)
            slot = ms.layout.groups[key[1]][key[2]]["focal_offset"]
        else:
            slot = ms.layout.slot(key)
        np.testing.assert_array_equal(slot.of(flat), np.asarray(v, np.float32).reshape(slot.shape), err_msg=str(key))
        seen += slot.size
    identity_groups = sum(g.transform is None for g in scene.groups)
    assert seen + 9 * identity_groups == flat.size  # nothing else in the vector


def test_bulk_derivatives_match_the_records_read_one_by_one():
    scene = _rich_scene(np.random.default_rng(6))
    ms = ModuleScene(scene)
    opts = make_options(40, 36, samples=2, seed=2)
    grad = backward(ms, opts, d_image=np.full((36, 40, 4), 0.3, np.float32))
    h = ms.handle
    circle = h.get_d_shape(1).as_circle()
    np.testing.assert_array_equal(grad.shapes[1]["center"], [circle.center.x, circle.center.y])
    assert grad.shapes[1]["radius"] == np.float32(circle.radius)
    assert grad.shapes[2]["stroke_width"] == np.float32(0.5 * h.get_d_shape(2).stroke_width)
    points = np.zeros((6, 2), np.float32)
    thickness = np.zeros(6, np.float32)
    h.get_d_shape(0).as_path().copy_to(pm.float_ptr(data_address(points)), pm.float_ptr(data_address(thickness)))
    np.testing.assert_array_equal(grad.shapes[0]["points"], points)
    np.testing.assert_array_equal(grad.shapes[0]["thickness"], 0.5 * thickness)
    matrix = np.zeros((3, 3), np.float32)
    h.get_d_shape_group(1).copy_to(pm.float_ptr(data_address(matrix)))
    np.testing.assert_array_equal(grad.groups[1]["transform"], matrix)
    c = h.get_d_shape_group(1).fill_color_as_constant().color
    np.testing.assert_array_equal(grad.groups[1]["fill"]["color"], [c.x, c.y, c.z, c.w])
    radial = h.get_d_shape_group(1).stroke_color_as_radial_gradient()
    d_offset = np.array([radial.focal_offset.x, radial.focal_offset.y], np.float32)
    np.testing.assert_array_equal(grad.groups[1]["stroke"]["focal"], d_offset)
    np.testing.assert_array_equal(grad.groups[1]["stroke"]["center"],
                                  np.array([radial.center.x, radial.center.y], np.float32) - d_offset)
    assert grad.opacity_layers[0]["opacity"] == np.float32(h.get_d_opacity_layer(0).opacity)
    assert any(np.any(np.asarray(v) != 0) for _, v in grad.items())


def test_values_cannot_change_under_a_running_render():
    scene = _rich_scene()
    ms = ModuleScene(scene)
    opts = make_options(1024, 1024, samples=8, seed=1)
    worker = threading.Thread(target=lambda: forward(ms, opts))
    worker.start()
    try:
        refused = False
        while worker.is_alive() and not refused:
            try:
                ms.handle.set_parameters(ms.handle.get_parameters())
            except RuntimeError as e:
                assert "being rendered" in str(e)
                refused = True
    finally:
        worker.join()
    assert refused, "the render finished before it could be interrupted; make it larger"


# ---------------------------------------------------------------------------------------
# render and render_grad on one scene object changed between calls.

def _change_kinds(s):
    s.shapes[0].num_control_points = [1, 2, 0]  # same point count, other segments


def _zero_sign(s):
    s.groups[1].transform[1, 0] = -0.0


STEPS = [
    ("points moved in place", lambda s: s.shapes[0].points.__iadd__(0.5)),
    ("nothing changed", lambda s: None),
    ("colour and circle replaced", lambda s: (setattr(s.groups[1], "fill", np.array([0.3, 0.3, 0.9, 0.5])),
                                              setattr(s.shapes[1], "center", (18.0, 12.0)))),
    ("a zero turned negative", _zero_sign),
    ("a stroke width", lambda s: setattr(s.shapes[1], "stroke_width", 3.0)),
    ("segment kinds", _change_kinds),
    ("an RGB colour for an RGBA one", lambda s: setattr(s.groups[0], "stroke", [0.5, 0.5, 0.1])),
    ("a shape appended", lambda s: (s.shapes.append(pk.Circle(3.0, (30.0, 30.0))),
                                   s.groups.append(pk.ShapeGroup([5], fill=(0, 0, 0))))),
    ("a radial centre", lambda s: setattr(s.groups[1].stroke, "center", np.array([15.0, 17.0]))),
]


@pytest.mark.parametrize("coverage", ["sampled", "exact"])
def test_calls_on_a_changed_scene_match_calls_on_a_fresh_copy(coverage):
    """Each step changes the scene object in place (values, then structure); every call
    must give what a call on a never-rendered copy gives."""
    import copy
    scene = _rich_scene()
    kw = dict(samples=2, seed=4, coverage=coverage, background=(1, 1, 1))
    d_image = np.random.default_rng(2).uniform(-1, 1, (36, 40, 4)).astype(np.float32)
    for what, change in STEPS:
        change(scene)
        fresh = copy.deepcopy(scene)
        np.testing.assert_array_equal(pk.render(scene, 40, 36, **kw), pk.render(fresh, 40, 36, **kw), err_msg=what)
        got, want = pk.render_grad(scene, 40, 36, d_image, **kw), pk.render_grad(fresh, 40, 36, d_image, **kw)
        for (kg, vg), (kw_, vw) in zip(got.items(), want.items()):
            assert kg == kw_, what
            np.testing.assert_array_equal(vg, vw, err_msg=f"{what}: {kg}")


def test_a_refused_value_on_a_rendered_scene_is_refused_again_and_can_be_fixed():
    scene = _rich_scene()
    d_image = np.full((36, 40, 4), 0.2, np.float32)
    pk.render_grad(scene, 40, 36, d_image)
    good = scene.shapes[0].points.copy()
    scene.shapes[0].points[2] = np.nan
    for _ in range(2):
        with pytest.raises(ValueError, match="shape 0"):
            pk.render_grad(scene, 40, 36, d_image)
    scene.shapes[0].points[:] = good
    fresh = _rich_scene()
    for (k, a), (_, b) in zip(pk.render_grad(scene, 40, 36, d_image).items(),
                              pk.render_grad(fresh, 40, 36, d_image).items()):
        np.testing.assert_array_equal(a, b, err_msg=str(k))


def test_threads_rendering_one_scene_object_get_the_serial_results():
    scene = _rich_scene()
    d_image = np.full((36, 40, 4), 0.2, np.float32)
    serial = [pk.render_grad(scene, 40, 36, d_image, seed=k) for k in range(6)]
    results = [None] * 6

    def call(k):
        results[k] = pk.render_grad(scene, 40, 36, d_image, seed=k)

    threads = [threading.Thread(target=call, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(serial, results):
        for (k, va), (_, vb) in zip(a.items(), b.items()):
            np.testing.assert_array_equal(va, vb, err_msg=str(k))
