"""A module scene updated with new parameter values renders exactly like one built from
scratch, and still refuses values that validation would refuse."""

import numpy as np
import pytest

import pelmorakit as pk
from pelmorakit.render import backward, forward, make_options
from pelmorakit.scene import ModuleScene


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
