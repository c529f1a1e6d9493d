"""render refuses bad caller data with RuntimeError before any pass runs (outputs stay
untouched), reports problems found during the passes the same way, and keeps working
afterwards."""
import numpy as np
import pytest

import pelmora as pm
from conftest import SceneBuilder, fptr, render

W, H = 8, 6


def make_scene(radius=0.5, filter_type=pm.FilterType.box):
    b = SceneBuilder(W, H)
    b.group([b.circle(2.5, (4.0, 3.0))], fill=(1.0, 0.0, 0.0, 1.0))
    return b.build(filter_type, radius)


def base_args():
    """A valid call: image and distance outputs with every array present."""
    arrays = {
        "background": np.zeros((H, W, 4), np.float32),
        "image": np.zeros((H, W, 4), np.float32),
        "sdf": np.zeros((H, W), np.float32),
        "d_background": np.zeros((H, W, 4), np.float32),
        "d_image": np.zeros((H, W, 4), np.float32),
        "d_sdf": np.zeros((H, W), np.float32),
        "d_translation": np.zeros((H, W, 2), np.float32),
        "eval": None,
    }
    args = dict(width=W, height=H, nx=2, ny=2, seed=0, prefilter=False, num_eval=0)
    return arrays, args


def call(scene, arrays, args):
    pm.render(
        scene,
        fptr(arrays["background"]),
        fptr(arrays["image"]),
        fptr(arrays["sdf"]),
        args["width"],
        args["height"],
        args["nx"],
        args["ny"],
        args["seed"],
        fptr(arrays["d_background"]),
        fptr(arrays["d_image"]),
        fptr(arrays["d_sdf"]),
        fptr(arrays["d_translation"]),
        args["prefilter"],
        fptr(arrays["eval"]),
        args["num_eval"],
    )


def eval_mode(arrays, args, positions, keep=("sdf",)):
    for k in ("background", "image", "d_background", "d_image", "d_sdf", "d_translation", "sdf"):
        if k not in keep:
            arrays[k] = None
    arrays["eval"] = np.ascontiguousarray(positions, np.float32)
    arrays["sdf"] = np.zeros(len(positions), np.float32) if "sdf" in keep else None
    args["num_eval"] = len(positions)


def set_(key, value):
    def f(arrays, args):
        (args if key in args else arrays)[key] = value

    return f


def poison(key, index=5, value=np.nan):
    def f(arrays, args):
        arrays[key].reshape(-1)[index] = value

    return f


BAD_CALLS = [
    ("negative width", set_("width", -1), "width"),
    ("negative height", set_("height", -3), "height"),
    ("negative num_samples_x", set_("nx", -2), "num_samples_x"),
    ("negative num_samples_y", set_("ny", -1), "num_samples_y"),
    ("negative num_eval_positions", set_("num_eval", -1), "num_eval_positions"),
    ("sample count overflows int", lambda a, g: g.update(nx=50000, ny=50000), "32-bit"),
    ("image too large", lambda a, g: g.update(width=40000, height=40000, nx=0), "too large"),
    ("4 x width x height beyond int64",
     lambda a, g: g.update(width=2**31 - 1, height=2**31 - 1, nx=0), "too large"),
    ("nan in background", poison("background"), "background_image"),
    ("inf in d_render_image", poison("d_image", 7, np.inf), "d_render_image"),
    ("nan in d_render_sdf", poison("d_sdf", 3), "d_render_sdf"),
    ("eval mode with render_image",
     lambda a, g: eval_mode(a, g, [[1.0, 1.0]], keep=("sdf", "image")), "evaluation mode"),
    ("eval mode with d_render_image",
     lambda a, g: eval_mode(a, g, [[1.0, 1.0]], keep=("sdf", "d_image")), "evaluation mode"),
    ("eval position outside with d_translation",
     lambda a, g: eval_mode(a, g, [[1.0, 1.0], [float(W), 2.0]], keep=("sdf", "d_translation")), "outside"),
    ("eval position negative with background",
     lambda a, g: eval_mode(a, g, [[-0.5, 1.0]], keep=("sdf", "background")), "outside"),
    ("eval position not finite", lambda a, g: eval_mode(a, g, [[1.0, np.nan]]), "not finite"),
    ("eval mode on an empty image", lambda a, g: (eval_mode(a, g, [[1.0, 1.0]]), g.update(width=0)), "positive"),
]


@pytest.mark.parametrize("name, mutate, fragment", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_calls_raise_and_write_nothing(name, mutate, fragment):
    scene = make_scene()
    arrays, args = base_args()
    mutate(arrays, args)
    with pytest.raises(RuntimeError, match=fragment):
        call(scene, arrays, args)
    for key in ("image", "sdf", "d_background", "d_translation"):
        if arrays[key] is not None:
            assert not arrays[key].any(), key
    assert scene.get_d_filter_radius() == 0.0
    # The pool was stopped: a good call right after works.
    out = render(scene, W, H, nx=2, ny=2)
    assert out["image"][..., 3].sum() > 0


@pytest.mark.parametrize(
    "radius, with_derivative",
    [(-1.0, False), (float("nan"), False), (float("inf"), False), (0.0, True), (0.0, False)],
    ids=["negative", "nan", "inf", "zero-with-derivative", "zero"],
)
def test_bad_filter_radius(radius, with_derivative):
    scene = make_scene(radius)
    with pytest.raises(RuntimeError, match="filter radius"):
        render(scene, W, H, nx=2, ny=2, d_image=1.0 if with_derivative else None)
    # The radius is not used for distances alone.
    render(scene, W, H, image=False, sdf=True)


def test_gpu_scene_is_refused_with_exact_message():
    scene = pm.Scene(W, H, [], [], pm.Filter(pm.FilterType.box, 0.5), True, 0)
    with pytest.raises(RuntimeError) as err:
        render(scene, W, H)
    assert str(err.value) == "pelmora not compiled with GPU"


def test_empty_scene_image_is_refused_but_nothing_requested_is_fine():
    scene = pm.Scene(W, H, [], [], pm.Filter(pm.FilterType.box, 0.5), False, 0)
    with pytest.raises(RuntimeError, match="no shapes"):
        render(scene, W, H)
    render(scene, W, H, image=False)
    out = render(scene, W, H, image=False, sdf=True, eval_positions=[[1.0, 2.0]])
    assert out["sdf"][0] == 0.0


@pytest.mark.parametrize("prefilter", [False, True], ids=["ordinary", "prefiltered"])
def test_too_many_layers_raise_and_process_survives(prefilter):
    limit = 64 if prefilter else 256
    b = SceneBuilder(W, H)
    for _ in range(limit + 1):
        b.group([b.rect((1.0, 1.0), (5.0, 4.0))], fill=(0.0, 0.0, 1.0, 0.01))
    scene = b.build()
    with pytest.raises(RuntimeError, match=f"more than {limit} layers cover one sample point"):
        render(scene, W, H, nx=1, ny=1, prefilter=prefilter)
    # Exactly at the limit it renders.
    b2 = SceneBuilder(W, H)
    for _ in range(limit):
        b2.group([b2.rect((1.0, 1.0), (5.0, 4.0))], fill=(0.0, 0.0, 1.0, 0.01))
    out = render(b2.build(), W, H, nx=1, ny=1, prefilter=prefilter)
    assert out["image"][2, 2, 3] == pytest.approx(1 - 0.99**limit, rel=1e-4)
    # And the status is reset between calls.
    out = render(make_scene(), W, H, nx=1, ny=1)
    assert out["image"][..., 3].sum() > 0


def test_no_outputs_touch_nothing_even_with_derivative_targets():
    scene = make_scene()
    arrays, args = base_args()
    for k in ("image", "sdf", "d_image", "d_sdf"):
        arrays[k] = None
    arrays["d_background"][:] = 7.0
    call(scene, arrays, args)
    assert (arrays["d_background"] == 7.0).all()
    assert not arrays["d_translation"].any()


# ---- Filter radii that could leave a pixel without weight ------------------------------
# With n strata per pixel along an axis, a jittered sample nearest to a pixel centre may
# lie up to 1/(2n) (odd n) or 1/n (even n) away; prefiltered samples sit at the stratum
# centres, 0 (odd n) or 1/(2n) (even n) away. Below that a pixel may get no weight at all.

def full_rect_scene(filter_type, radius, color=(0.2, 0.4, 0.6, 1.0)):
    b = SceneBuilder(W, H)
    # Past the canvas by 2: prefiltered coverage ramps over one unit around the outline.
    b.group([b.rect((-2.0, -2.0), (W + 2.0, H + 2.0))], fill=color)
    return b.build(filter_type, radius)


BOX, TENT, PARABOLIC, HANN = pm.FilterType.box, pm.FilterType.tent, pm.FilterType.parabolic, pm.FilterType.hann

REFUSED_RADII = [
    # (name, filter, radius, n, prefilter, fragment)
    ("box 0.2, 1 sample", BOX, 0.2, 1, False, "too small for 1 x 1 jittered"),
    ("box 0.45, 1 sample", BOX, 0.45, 1, False, "at least 0.5"),
    ("tent 0.16, 3x3", TENT, 0.16, 3, False, "0.166667"),
    ("box 0.2, 4x4", BOX, 0.2, 4, False, "at least 0.25"),
    ("hann 0.24, 2x2 prefiltered", HANN, 0.24, 2, True, "prefiltered"),
    # At the reach only the box counts: the other weights vanish at the support's edge.
    ("tent 0.25, 4x4", TENT, 0.25, 4, False, "above 0.25"),
    ("parabolic 0.5, 1 sample", PARABOLIC, 0.5, 1, False, "above 0.5"),
    ("tent 0.25, 2x2 prefiltered", TENT, 0.25, 2, True, "above 0.25"),
    ("box 1e-30", BOX, 1e-30, 1, False, "overflow"),
    ("box 1e-30 prefiltered", BOX, 1e-30, 1, True, "overflow"),
    ("tent 1e-30 prefiltered", TENT, 1e-30, 1, True, "overflow"),
    ("box 1e20", BOX, 1e20, 1, False, "underflow"),
    ("tent 1e20", TENT, 1e20, 2, False, "underflow"),
]


@pytest.mark.parametrize("name, ft, radius, n, prefilter, fragment", REFUSED_RADII, ids=[c[0] for c in REFUSED_RADII])
@pytest.mark.parametrize("derivative", [False, True], ids=["forward", "backward"])
def test_radius_that_could_leave_empty_pixels_is_refused(name, ft, radius, n, prefilter, fragment, derivative):
    scene = full_rect_scene(ft, radius)
    with pytest.raises(RuntimeError, match="filter radius") as err:
        out = render(scene, W, H, nx=n, ny=n, prefilter=prefilter, d_image=1.0 if derivative else None)
    assert fragment in str(err.value)
    assert scene.get_d_filter_radius() == 0.0
    # Distances alone do not use the filter.
    render(scene, W, H, nx=n, ny=n, image=False, sdf=True)


ACCEPTED_RADII = [
    # At the bound of each rule, and small radii where the samples sit on the pixel centre.
    ("box 0.5, 1 sample", BOX, 0.5, 1, False),
    ("box 1/6, 3x3", BOX, 1.0 / 6.0 + 1e-7, 3, False),
    ("box 0.25, 4x4", BOX, 0.25, 4, False),
    ("box 0.25, 2x2 prefiltered", BOX, 0.25, 2, True),
    ("tent 0.2501, 4x4", TENT, 0.2501, 4, False),
    ("parabolic 0.51, 2x2", PARABOLIC, 0.51, 2, False),
    ("hann 0.26, 2x2 prefiltered", HANN, 0.26, 2, True),
    ("box 1e-6, 1 sample prefiltered", BOX, 1e-6, 1, True),
    ("tent 0.01, 3x3 prefiltered", TENT, 0.01, 3, True),
    ("box 1e4", BOX, 1e4, 1, False),
]


@pytest.mark.parametrize("name, ft, radius, n, prefilter", ACCEPTED_RADII, ids=[c[0] for c in ACCEPTED_RADII])
def test_radius_at_the_bound_covers_every_pixel(name, ft, radius, n, prefilter):
    # An opaque fill over the whole canvas: every pixel is exactly its colour, whatever the seed.
    scene = full_rect_scene(ft, radius)
    for seed in range(3):
        img = render(scene, W, H, nx=n, ny=n, seed=seed, prefilter=prefilter)["image"]
        np.testing.assert_allclose(img, np.broadcast_to([0.2, 0.4, 0.6, 1.0], img.shape), atol=1e-5)


# ---- Results that do not fit single precision ------------------------------------------

def circle_scene(radius):
    b = SceneBuilder(W, H)
    b.group([b.circle(2.5, (4.0, 3.0))], fill=(1.0, 0.0, 0.0, 1.0))
    return b.build(BOX, radius)


NON_FINITE = [
    # (name, scene, render arguments, fragment of the message)
    ("gathered colour derivative 3.4e38", lambda: circle_scene(1.0), dict(nx=1, ny=1, d_image=3.4e38, image=False),
     "non-finite"),
    ("prefiltered gathered derivative 3.4e38", lambda: circle_scene(1.0),
     dict(nx=1, ny=1, d_image=3.4e38, image=False, prefilter=True), "non-finite"),
    ("transform derivative from d_image 1e36", lambda: circle_scene(0.5), dict(nx=2, ny=2, d_image=1e36, image=False),
     "shape group 0"),
    ("distance derivative 3e38", lambda: circle_scene(0.5), dict(nx=2, ny=2, image=False, d_sdf=3e38),
     "non-finite"),
    ("distance beyond the float range", lambda: circle_scene(0.5),
     dict(image=False, sdf=True, eval_positions=[[3e38, 3e38]]), "render_sdf"),
]


@pytest.mark.parametrize("name, make, kwargs, fragment", NON_FINITE, ids=[c[0] for c in NON_FINITE])
def test_non_finite_results_raise_and_process_survives(name, make, kwargs, fragment):
    scene = make()
    with pytest.raises(RuntimeError, match=fragment):
        render(scene, W, H, **kwargs)
    out = render(make(), W, H, nx=2, ny=2)
    assert np.isfinite(out["image"]).all() and out["image"][..., 3].sum() > 0


# A background of the largest float averaged over 5 x 5 samples rounds past the float
# range. The forward pass checks the image rows as it writes them instead of scanning the
# whole image afterwards: pixels overflowing at the start, the middle and the end of the
# image, alone or several, on one thread and on four, must be refused naming the first
# one in pixel order, as the scan does.
OVERFLOWING_PIXELS = [[(0, 0)], [(37, 20), (2, 31)], [(63, 47)], [(5, 9), (40, 9), (6, 8)]]


@pytest.mark.parametrize("pixels", OVERFLOWING_PIXELS, ids=[str(p) for p in OVERFLOWING_PIXELS])
@pytest.mark.parametrize("threads", ["1", "4"])
def test_overflowing_pixels_are_named_first_in_pixel_order(pixels, threads, monkeypatch):
    monkeypatch.setenv("PELMORA_NUM_THREADS", threads)
    w, h = 64, 48
    b = SceneBuilder(w, h)
    b.group([b.circle(1.0, (500.0, 500.0))], fill=(1.0, 0.0, 0.0, 1.0))  # off the image
    background = np.tile(np.float32([0.5, 0.0, 0.0, 1.0]), (h, w, 1))
    for x, y in pixels:
        background[y, x, 0] = np.finfo(np.float32).max
    first = min(y * w + x for x, y in pixels)
    with pytest.raises(RuntimeError, match=rf"render_image holds a non-finite value at element {first} "):
        render(b.build(BOX, 0.5), w, h, nx=5, ny=5, background=background)


@pytest.mark.parametrize("where", ["paint", "background"])
def test_colours_near_the_float_range_render_exactly(where):
    # Each pixel is a weight-normalised mean: finite colours give finite pixels, even at
    # 3e38 under a filter whose raw weights exceed 1 (box of radius 0.25: 4).
    big = 3e38
    if where == "paint":
        scene = full_rect_scene(BOX, 0.25, color=(big, 0.0, 0.0, 1.0))
        img = render(scene, W, H, nx=1, ny=1, prefilter=True)["image"]
    else:
        b = SceneBuilder(W, H)
        b.group([b.circle(1.0, (100.0, 100.0))], fill=(1.0, 0.0, 0.0, 1.0))  # off the image
        img = render(b.build(BOX, 0.25), W, H, nx=1, ny=1, prefilter=True, background=(big, 0.0, 0.0, 1.0))["image"]
    np.testing.assert_allclose(img[..., 0], big, rtol=1e-6)


def test_sample_count_product_beyond_int64_is_refused():
    # 8 x 1 x 1519111591 x 1517889155 wraps around in 64 bits to a small count.
    scene = make_scene()
    with pytest.raises(RuntimeError, match="32-bit"):
        render(scene, 8, 1, nx=1519111591, ny=1517889155, image=False, sdf=True)


def test_boundary_derivative_on_a_canvas_beyond_46340_squared():
    # canvas_width * canvas_height once wrapped around as an int and flipped the sign of
    # every boundary derivative. The same scene scaled by 100 has, with the same samples,
    # canvas derivatives 100 times smaller.
    def d_radius(scale):
        b = SceneBuilder(500 * scale, 500 * scale)
        b.group([b.circle(100.0 * scale, (250.0 * scale, 250.0 * scale))], fill=(1.0, 1.0, 1.0, 1.0))
        scene = b.build()
        render(scene, 16, 16, nx=2, ny=2, seed=5, image=False, d_image=(0.0, 0.0, 0.0, 1.0))
        return scene.get_d_shape(0).as_circle().radius

    small, big = d_radius(1), d_radius(100)
    assert small > 0  # growing the circle covers more of the alpha-weighted image
    assert big * 100 == pytest.approx(small, rel=1e-3)
