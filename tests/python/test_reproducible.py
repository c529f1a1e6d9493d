"""Same seed, inputs and thread count give the same bits: derivatives of repeated
render_grad calls, and losses and exported drawings of repeated fits. Summation order
inside the renderer is fixed by the image and the scene, so a different thread count
gives the same bits too (checked through PELMORA_NUM_THREADS, read at every call)."""

import os

import numpy as np
import pytest

import pelmorakit as pk
from pelmorakit.fit import fit


def _scene():
    s = pk.Scene(48, 40)
    s.shapes.append(pk.Circle(9.0, (18.0, 17.0), stroke_width=2.0))
    s.shapes.append(pk.Path(np.array([[4, 30], [14, 6], [30, 44], [44, 12.5]]), [2], is_closed=False,
                            stroke_width=3.0))
    s.shapes.append(pk.Rect((20, 8), (40, 30)))
    s.groups.append(pk.ShapeGroup([0], fill=(0.9, 0.2, 0.1, 0.8), stroke=(0, 0, 0, 1)))
    s.groups.append(pk.ShapeGroup([1], stroke=(0.1, 0.6, 0.3, 1)))
    s.groups.append(pk.ShapeGroup([2], fill=pk.LinearGradient((20, 8), (40, 30), [0, 1],
                                                              [[0, 0, 1, 1], [1, 1, 0, 0.6]])))
    return s


def _grad_arrays(scene, d_image):
    g = pk.render_grad(scene, 48, 40, d_image, samples=3, seed=7, filter=pk.Filter("tent", 1.0),
                       background=(0.5, 0.5, 0.5, 1.0))
    out = [np.asarray(v, np.float32) for _, v in g.items()]
    return out + [np.float32(g.filter_radius), g.background, g.translation]


@pytest.fixture
def threads(monkeypatch):
    def use(n):
        monkeypatch.setenv("PELMORA_NUM_THREADS", str(n))
    return use


def test_render_grad_is_bit_identical_across_calls_and_thread_counts(threads):
    scene = _scene()
    d_image = np.sin(0.37 * np.arange(48 * 40 * 4, dtype=np.float32)).reshape(40, 48, 4)
    threads(os.cpu_count() or 1)
    first, second = _grad_arrays(scene, d_image), _grad_arrays(scene, d_image)
    threads(1)
    serial = _grad_arrays(scene, d_image)
    assert any(np.any(a != 0) for a in first)
    for a, b, c in zip(first, second, serial):
        assert np.asarray(a).tobytes() == np.asarray(b).tobytes() == np.asarray(c).tobytes()
    image = pk.render(scene, 48, 40, samples=3, seed=7)
    assert image.tobytes() == pk.render(scene, 48, 40, samples=3, seed=7).tobytes()


def _grad_arrays_at(scene, width, height, samples):
    d_image = np.sin(0.37 * np.arange(width * height * 4, dtype=np.float32)).reshape(height, width, 4)
    g = pk.render_grad(scene, width, height, d_image, samples=samples, seed=7)
    return [np.asarray(v, np.float32) for _, v in g.items()] + [g.translation]


def test_backward_calls_leave_nothing_for_the_next_one():
    # Working memory is kept from call to call for the next call of the image's size: after
    # calls with more samples, another size and no translation derivatives, the same call
    # gives the same bits.
    scene = _scene()
    first = _grad_arrays_at(scene, 48, 40, 2)
    _grad_arrays_at(scene, 48, 40, 4)
    _grad_arrays_at(scene, 30, 20, 3)
    d = np.ones((40, 48, 4), np.float32)
    from pelmorakit.render import backward, make_options
    from pelmorakit.scene import ModuleScene
    backward(ModuleScene(scene, pk.Filter()), make_options(48, 40, samples=4, seed=1), d_image=d,
             image_derivatives=False)
    again = _grad_arrays_at(scene, 48, 40, 2)
    for a, b in zip(first, again):
        assert np.asarray(a).tobytes() == np.asarray(b).tobytes()


def test_two_fits_with_one_seed_give_identical_losses_and_svg():
    target = np.ones((24, 24, 3))
    target[6:18, 4:14] = [0.9, 0.1, 0.1]
    a = fit(target, num_shapes=3, iterations=12, samples=2, seed=3)
    b = fit(target, num_shapes=3, iterations=12, samples=2, seed=3)
    assert a.losses == b.losses
    assert pk.to_svg(a.scene) == pk.to_svg(b.scene)
    assert a.image.tobytes() == b.image.tobytes()
