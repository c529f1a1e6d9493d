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
