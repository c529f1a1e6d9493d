"""PyTorch layer: gradients of every kind of scene value against the numpy backward pass,
dtypes and devices, distances, batches, the Drawing module and the refusals.

The test command installs PyTorch; under CI a missing torch fails this file instead of
skipping it."""

import os

import numpy as np
import pytest

try:
    import torch
except ImportError:
    if os.environ.get("CI") == "true":
        raise
    pytest.skip("PyTorch is not installed (bash scripts/test.sh installs it)",
                allow_module_level=True)

import pelmorakit as pk  # noqa: E402
import pelmorakit.torch as pkt  # noqa: E402

W = H = 24
WHITE = (1.0, 1.0, 1.0, 1.0)


def same_grad(a, b, err_msg=""):
    # Gradients are atomic sums too; where terms cancel, the rounding of the larger
    # terms decides, so the tolerance scales with the largest entry.
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-5 * np.abs(b).max() + 1e-7,
                               err_msg=err_msg)


def same_image(a, b):
    # Samples add into pixels atomically, so two renderings agree to float32 rounding.
    np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=1e-6, atol=1e-6)


def t(value, dtype=torch.float32, grad=True):
    return torch.tensor(value, dtype=dtype, requires_grad=grad)


def triangle(points=((4.0, 3.0), (20.0, 6.0), (9.0, 21.0))):
    return pk.Path(points, [0, 0, 0])


def stops(colors=((1.0, 0.0, 0.0, 1.0), (0.0, 0.0, 1.0, 1.0))):
    return [0.0, 1.0], colors


# Each case: a function of `v` (the tensor under test) building (scene, render kwargs),
# the initial value, and where render_grad reports its derivative.
CASES = {
    "path points": (lambda v: (pk.Scene(W, H, [triangle(v)], [pk.ShapeGroup([0], (0.2, 0.5, 0.9))]), {}),
                    [[4.0, 3.0], [20.0, 6.0], [9.0, 21.0]], lambda g: g.shapes[0]["points"]),
    "circle radius": (lambda v: (pk.Scene(W, H, [pk.Circle(v, (12, 12))], [pk.ShapeGroup([0], (1, 0, 0))]), {}),
                      6.5, lambda g: g.shapes[0]["radius"]),
    "circle center": (lambda v: (pk.Scene(W, H, [pk.Circle(6.0, v)], [pk.ShapeGroup([0], (1, 0, 0))]), {}),
                      [11.0, 13.0], lambda g: g.shapes[0]["center"]),
    "ellipse radius": (lambda v: (pk.Scene(W, H, [pk.Ellipse(v, (12, 12))], [pk.ShapeGroup([0], (1, 0, 0))]), {}),
                       [7.0, 4.0], lambda g: g.shapes[0]["radius"]),
    "rect corners": (lambda v: (pk.Scene(W, H, [pk.Rect(v[0], v[1])], [pk.ShapeGroup([0], (1, 0, 0))]), {}),
                     [[3.5, 4.0], [18.0, 15.5]], lambda g: np.stack([g.shapes[0]["p_min"], g.shapes[0]["p_max"]])),
    "stroke width": (lambda v: (pk.Scene(W, H, [pk.Circle(6.0, (12, 12), stroke_width=v)],
                                         [pk.ShapeGroup([0], None, (0, 0, 0))]), {}),
                     2.5, lambda g: g.shapes[0]["stroke_width"]),
    "thickness": (lambda v: (pk.Scene(W, H, [pk.Path([[4, 4], [20, 8], [10, 20]], [0, 0], thickness=v,
                                                     is_closed=False)],
                                      [pk.ShapeGroup([0], None, (0, 0, 0))]), {}),
                  [1.0, 3.0, 2.0], lambda g: g.shapes[0]["thickness"]),
    "rgb fill": (lambda v: (pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], v)]), {}),
                 [0.2, 0.5, 0.9], lambda g: g.groups[0]["fill"]["color"][:3]),
    "linear gradient colours": (
        lambda v: (pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], pk.LinearGradient((2, 2), (20, 18), [0, 1], v))]), {}),
        [[1, 0, 0, 1], [0, 0, 1, 1]], lambda g: g.groups[0]["fill"]["colors"]),
    "linear gradient ends": (
        lambda v: (pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], pk.LinearGradient(v[0], v[1], *stops()))]), {}),
        [[2.0, 2.0], [20.0, 18.0]],
        lambda g: np.stack([g.groups[0]["fill"]["begin"], g.groups[0]["fill"]["end"]])),
    "radial gradient": (
        lambda v: (pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], pk.RadialGradient(v[0], v[1], *stops()))]), {}),
        [[11.0, 12.0], [9.0, 7.0]],
        lambda g: np.stack([g.groups[0]["fill"]["center"], g.groups[0]["fill"]["radius"]])),
    "transform": (lambda v: (pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], (1, 0, 0), transform=v)]), {}),
                  [[1.0, 0.1, 0.5], [0.0, 0.9, 1.0], [0.0, 0.0, 1.0]], lambda g: g.groups[0]["transform"]),
    "opacity layer": (lambda v: (pk.Scene(W, H, [triangle(), pk.Circle(6.0, (12, 12))],
                                          [pk.ShapeGroup([0], (1, 0, 0)), pk.ShapeGroup([1], (0, 0, 1, 0.8))],
                                          [pk.OpacityLayer(0, 2, v)]), {"background": WHITE}),
                      0.6, lambda g: g.opacity_layers[0]["opacity"]),
    "filter radius": (lambda v: (pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], (1, 0, 0))]),
                                 {"filter": pk.Filter("tent", v)}), 0.8, lambda g: g.filter_radius),
    "background colour": (lambda v: (pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], (1, 0, 0, 0.6))]),
                                     {"background": v}), [0.9, 0.8, 0.7, 1.0], lambda g: g.background),
    "background image": (lambda v: (pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], (1, 0, 0, 0.6))]),
                                    {"background": v}),
                         np.linspace(0, 1, H * W * 3).reshape(H, W, 3), lambda g: g.background),
}


def weights(seed=0):
    return torch.rand(H, W, 4, generator=torch.Generator().manual_seed(seed))


@pytest.mark.parametrize("name", sorted(CASES))
def test_tensor_gradients_equal_render_grad(name):
    build, value, locate = CASES[name]
    v = t(value)
    scene, kwargs = build(v)
    image = pkt.render(scene, W, H, samples=2, seed=5, **kwargs)
    assert image.shape == (H, W, 4) and image.dtype == torch.float32
    w = weights()
    (image * w).sum().backward()
    np_scene, np_kwargs = build(np.asarray(value, dtype=np.float64))
    same_image(image.detach().numpy(),
               pk.render(np_scene, W, H, samples=2, seed=5, **np_kwargs))
    ref = pk.render_grad(np_scene, W, H, d_image=w.numpy(), samples=2, seed=5, **np_kwargs)
    expect = np.asarray(locate(ref), dtype=np.float32).reshape(v.shape)
    assert np.any(expect != 0), "the case must exercise a non-zero derivative"
    same_grad(v.grad.numpy(), expect)


def test_numpy_api_and_svg_accept_scenes_holding_tensors(tmp_path):
    points = t([[4.0, 3.0], [20.0, 6.0], [9.0, 21.0]])
    color = t([0.2, 0.5, 0.9, 1.0])
    scene = pk.Scene(W, H, [triangle(points)], [pk.ShapeGroup(torch.tensor([0]), color,
                                                              transform=t(np.eye(3)))])
    plain = pk.Scene(W, H, [triangle(points.detach().numpy())],
                     [pk.ShapeGroup([0], color.detach().numpy(), transform=np.eye(3))])
    same_image(pk.render(scene, W, H, background=t(WHITE)),
               pk.render(plain, W, H, background=WHITE))
    d = np.ones((H, W, 4), np.float32)
    got, want = pk.render_grad(scene, W, H, d_image=d), pk.render_grad(plain, W, H, d_image=d)
    for (key, a), (_, b) in zip(got.items(), want.items()):
        same_grad(a, b, str(key))
    assert pk.to_svg(scene) == pk.to_svg(plain)
    pk.save_svg(scene, tmp_path / "s.svg")
    assert (tmp_path / "s.svg").read_text() == pk.to_svg(plain)
    assert points.grad is None, "the numpy API must not touch autograd"


def test_output_dtype_follows_the_parameters():
    for dtypes, expect in [((torch.float64, torch.float64), torch.float64),
                           ((torch.float32, torch.float64), torch.float64),
                           ((torch.float32, torch.float32), torch.float32)]:
        points = t([[4.0, 3.0], [20.0, 6.0], [9.0, 21.0]], dtypes[0])
        color = t([0.2, 0.5, 0.9, 1.0], dtypes[1])
        scene = pk.Scene(W, H, [triangle(points)], [pk.ShapeGroup([0], color)])
        image, sdf = pkt.render(scene, W, H, sdf=True)
        assert image.dtype == sdf.dtype == expect and image.device.type == "cpu"
        (image.sum() + sdf.sum()).backward()
        assert points.grad.dtype == dtypes[0] and color.grad.dtype == dtypes[1]
    plain = pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], (1, 0, 0))])
    assert pkt.render(plain, W, H).dtype == torch.float32


@pytest.mark.parametrize("where", ["points", "colour", "background", "transform", "positions"])
def test_tensors_off_the_cpu_are_refused_with_a_clear_error(where):
    meta = lambda v: torch.tensor(v, dtype=torch.float32).to("meta")  # noqa: E731
    pts = [[4.0, 3.0], [20.0, 6.0], [9.0, 21.0]]
    scene = pk.Scene(W, H, [triangle(meta(pts) if where == "points" else pts)],
                     [pk.ShapeGroup([0], meta([1, 0, 0, 1]) if where == "colour" else (1, 0, 0),
                                    transform=meta(np.eye(3)) if where == "transform" else None)])
    kwargs = {"background": meta(WHITE)} if where == "background" else {}
    if where == "positions":
        kwargs = {"eval_positions": meta([[3.0, 4.0]])}
    with pytest.raises(ValueError, match="runs on the CPU.*'meta'"):
        pkt.render(scene, W, H, **kwargs)


def test_distance_image_gradient_equals_render_grad():
    center = t([11.0, 12.0])
    scene = pk.Scene(W, H, [pk.Circle(6.0, center)], [pk.ShapeGroup([0], (1, 0, 0))])
    image, sdf = pkt.render(scene, W, H, sdf=True, seed=2)
    w = weights(1)
    ((image * w).sum() + (sdf * w[..., 0]).sum()).backward()
    plain = pk.Scene(W, H, [pk.Circle(6.0, (11.0, 12.0))], [pk.ShapeGroup([0], (1, 0, 0))])
    ref = pk.render_grad(plain, W, H, d_image=w.numpy(), d_sdf=w[..., 0].numpy(), seed=2)
    same_grad(center.grad.numpy(), ref.shapes[0]["center"])


def test_distances_at_positions_differentiate_positions_and_shapes():
    """Against central differences of the (deterministic) distances; two positions share
    a pixel, and the image is wider than the canvas so that pixel and canvas units differ."""
    path_points = np.array([[5.0, 4.0], [28.0, 9.0], [12.0, 20.0]])
    pos0 = np.array([[3.2, 4.1], [3.7, 4.6], [30.5, 15.2], [44.0, 30.0], [20.1, 11.9]])
    width, height = 48, 32   # canvas 32 x 24

    def dist(points, pos):
        scene = pk.Scene(32, 24, [pk.Path(points, [0, 0, 0])], [pk.ShapeGroup([0], (1, 0, 0))])
        return pk.render(scene, width, height, eval_positions=pos).astype(np.float64)

    points, pos = t(path_points), t(pos0)
    scene = pk.Scene(32, 24, [pk.Path(points, [0, 0, 0])], [pk.ShapeGroup([0], (1, 0, 0))])
    d = pkt.render(scene, width, height, eval_positions=pos)
    np.testing.assert_array_equal(d.detach().numpy(), dist(path_points, pos0))
    w = np.array([1.0, -2.0, 0.5, 1.5, -1.0])
    (d * torch.tensor(w, dtype=torch.float32)).sum().backward()
    eps = 1e-2
    for grad, base, is_pos in ((pos.grad, pos0, True), (points.grad, path_points, False)):
        fd = np.zeros_like(base)
        for i in np.ndindex(base.shape):
            e = np.zeros_like(base)
            e[i] = eps
            plus = dist(path_points, base + e) if is_pos else dist(base + e, pos0)
            minus = dist(path_points, base - e) if is_pos else dist(base - e, pos0)
            fd[i] = w @ (plus - minus) / (2 * eps)
        np.testing.assert_allclose(grad.numpy(), fd, rtol=2e-3, atol=2e-3)


def test_position_gradients_need_positions_inside_the_image():
    scene = pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], (1, 0, 0))])
    d = pkt.render(scene, W, H, eval_positions=t([[3.0, 4.0], [-1.0, 5.0]]))
    with pytest.raises(ValueError, match="inside the 24x24 image"):
        d.sum().backward()


def test_batch_of_scenes_and_of_seeds_matches_single_renders():
    points = t([[4.0, 3.0], [20.0, 6.0], [9.0, 21.0]])
    radius = t(5.0)
    scenes = [pk.Scene(W, H, [triangle(points)], [pk.ShapeGroup([0], (0.2, 0.5, 0.9))]),
              pk.Scene(W, H, [pk.Circle(radius, (12, 12)), triangle(points)],
                       [pk.ShapeGroup([0], (1, 0, 0)), pk.ShapeGroup([1], (0, 1, 0, 0.5))])]
    w = torch.stack([weights(3), weights(4)])
    batch = pkt.render_batch(scenes, W, H, seeds=[7, 8], background=WHITE)
    assert batch.shape == (2, H, W, 4)
    (batch * w).sum().backward()
    g_points, g_radius = points.grad.clone(), radius.grad.clone()
    points.grad = radius.grad = None
    total = sum((pkt.render(s, W, H, seed=sd, background=WHITE) * wb).sum()
                for s, sd, wb in zip(scenes, [7, 8], w))
    total.backward()
    for b, (s, sd) in enumerate(zip(scenes, [7, 8])):
        same_image(batch[b].detach().numpy(),
                   pkt.render(s, W, H, seed=sd, background=WHITE).detach().numpy())
    same_grad(g_points.numpy(), points.grad.numpy())
    same_grad(g_radius.numpy(), radius.grad.numpy())

    seeds = pkt.render_batch(scenes[0], W, H, seeds=[1, 2, 3])
    assert seeds.shape == (3, H, W, 4)
    assert not torch.equal(seeds[0], seeds[1]), "each seed jitters its own samples"
    with pytest.raises(ValueError, match="seeds"):
        pkt.render_batch(scenes[0], W, H)


def test_second_backward_with_retained_graph_gives_the_same_gradient():
    points = t([[4.0, 3.0], [20.0, 6.0], [9.0, 21.0]])
    image = pkt.render(pk.Scene(W, H, [triangle(points)], [pk.ShapeGroup([0], (1, 0, 0))]), W, H)
    loss = (image * weights()).sum()
    loss.backward(retain_graph=True)
    first = points.grad.clone()
    points.grad = None
    loss.backward()
    same_grad(points.grad.numpy(), first.numpy())


def test_renders_of_one_scene_object_keep_their_own_values():
    """Forwards of one scene object share a cached module scene, updated in place: a
    backward must still see the values of its own forward, after another forward moved
    them, and a forward the values its tensors hold now."""
    start = [[4.0, 3.0], [20.0, 6.0], [9.0, 21.0]]
    points = t(start)
    scene = pk.Scene(W, H, [triangle(points)], [pk.ShapeGroup([0], (0.2, 0.5, 0.9))])
    w = weights()
    first = pkt.render(scene, W, H, samples=2, seed=5)
    with torch.no_grad():
        points += torch.tensor([[0.7, -0.4], [0.0, 1.1], [-0.9, 0.3]])
    moved = points.detach().numpy().astype(np.float64)
    second = pkt.render(scene, W, H, samples=2, seed=5)
    for image, value in ((first, start), (second, moved)):
        np_scene = pk.Scene(W, H, [triangle(np.asarray(value))], [pk.ShapeGroup([0], (0.2, 0.5, 0.9))])
        same_image(image.detach().numpy(), pk.render(np_scene, W, H, samples=2, seed=5))
        points.grad = None
        (image * w).sum().backward()
        ref = pk.render_grad(np_scene, W, H, d_image=w.numpy(), samples=2, seed=5)
        same_grad(points.grad.numpy(), ref.shapes[0]["points"])


def test_a_drawing_renders_its_current_parameters():
    drawing = pkt.Drawing(drawing_scene())
    opt = torch.optim.SGD(drawing.parameters(), lr=0.01)
    for _ in range(2):
        image = drawing(W, H, seed=3)
        same_image(image.detach().numpy(), pk.render(drawing.to_scene(), W, H, seed=3))
        opt.zero_grad()
        (image * weights()).sum().backward()
        opt.step()
    drawing.values["shapes_0_radius"] = torch.nn.Parameter(torch.tensor(3.0))
    same_image(drawing(W, H, seed=3).detach().numpy(), pk.render(drawing.to_scene(), W, H, seed=3))
    assert drawing.to_scene().shapes[0].radius == 3.0


def test_double_backward_and_gradcheck_are_refused():
    points = t([[4.0, 3.0], [20.0, 6.0], [9.0, 21.0]], torch.float64)

    def draw(p):
        return pkt.render(pk.Scene(W, H, [triangle(p)], [pk.ShapeGroup([0], (1, 0, 0))]), 8, 8)

    loss = draw(points).sum()
    with pytest.raises(RuntimeError, match="does not support double backward"):
        torch.autograd.grad(loss, points, create_graph=True)
    with pytest.raises(RuntimeError, match="gradcheck cannot check"):
        torch.autograd.gradcheck(draw, (points,))


def drawing_scene(offset=0.0):
    return pk.Scene(W, H, [pk.Circle(5.0 + offset, (8.0, 9.0)), triangle()],
                    [pk.ShapeGroup([0], (0.9, 0.2, 0.1, 1.0)),
                     pk.ShapeGroup([1], pk.LinearGradient((0, 0), (W, H), [0.0, 1.0],
                                                          [[0, 0, 1, 1], [0, 1, 0, 1]]),
                                   transform=np.eye(3))])


def test_drawing_parameters_state_dict_and_svg(tmp_path):
    drawing = pkt.Drawing(drawing_scene())
    names = dict(drawing.named_parameters())
    assert {"values.shapes_0_radius", "values.shapes_1_points", "values.groups_0_fill_color",
            "values.groups_1_fill_colors", "values.groups_1_transform"} <= set(names)
    assert not names["values.groups_1_fill_offsets"].requires_grad
    image = drawing(W, H, seed=3)
    same_image(image.detach().numpy(),
               pk.render(drawing_scene(), W, H, seed=3))
    (image * weights()).sum().backward()
    assert names["values.shapes_0_radius"].grad is not None

    other = pkt.Drawing(drawing_scene(offset=2.0))
    other.load_state_dict(drawing.state_dict())
    same_image(other(W, H, seed=3).detach().numpy(), image.detach().numpy())

    drawing.save_svg(tmp_path / "d.svg")
    back = pk.load_svg(tmp_path / "d.svg")
    np.testing.assert_allclose(pk.render(back, W, H, samples=4),
                               pk.render(drawing.to_scene(), W, H, samples=4), atol=2e-3)
    svg = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "shapes.svg")
    from_svg = pkt.Drawing.from_svg(svg, dtype=torch.float64)
    image = from_svg(48, 36, samples=1)
    assert image.dtype == torch.float64
    same_image(image.detach().numpy(), pk.render(pk.load_svg(svg), 48, 36, samples=1))
    only = pkt.Drawing(drawing_scene(), trainable={"points"})
    assert [n for n, p in only.named_parameters() if p.requires_grad] == ["values.shapes_1_points"]


def test_adam_on_a_drawing_fits_a_target():
    target = torch.from_numpy(pk.render(drawing_scene(offset=2.0), W, H, samples=4)[..., :3])
    drawing = pkt.Drawing(drawing_scene(), trainable={"radius"})
    opt = torch.optim.Adam(drawing.parameters(), lr=0.2)
    losses = []
    for step in range(25):
        opt.zero_grad()
        loss = ((drawing(W, H, seed=step)[..., :3] - target) ** 2).mean()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < 0.1 * losses[0]
    assert abs(drawing.values["shapes_0_radius"].item() - 7.0) < 0.3


def test_adam_fits_a_layer_opacity_and_clamping_keeps_it_valid():
    """Two overlapping opaque shapes in one layer: only the layer's opacity explains the
    target's overlap colour (per-shape alpha would mix the two there)."""
    def scene(opacity):
        return pk.Scene(W, H, [pk.Circle(6.0, (9.0, 10.0)), triangle()],
                        [pk.ShapeGroup([0], (0.9, 0.2, 0.1, 1.0)), pk.ShapeGroup([1], (0.1, 0.3, 0.9, 1.0))],
                        [pk.OpacityLayer(0, 2, opacity)])

    target = torch.from_numpy(pk.render(scene(0.35), W, H, samples=4, background=WHITE)[..., :3])
    drawing = pkt.Drawing(scene(0.9), trainable={"opacity"})
    opt = torch.optim.Adam(drawing.parameters(), lr=0.05)
    sched = torch.optim.lr_scheduler.ExponentialLR(opt, 0.96)
    for _ in range(60):
        opt.zero_grad()
        # The target's sample positions: its opacity is then the exact optimum.
        ((drawing(W, H, samples=4, background=WHITE)[..., :3] - target) ** 2).mean().backward()
        opt.step()
        sched.step()
        drawing.clamp_colors_()
    assert abs(drawing.values["opacity_layers_0_opacity"].item() - 0.35) < 0.02
    with torch.no_grad():
        drawing.values["opacity_layers_0_opacity"].fill_(1.7)
    drawing.clamp_colors_()
    assert drawing.values["opacity_layers_0_opacity"].item() == 1.0
    assert '<g opacity="1">' in pk.to_svg(drawing.to_scene())


def test_a_colour_of_separate_tensors_is_refused_when_it_needs_a_gradient():
    red = t(0.8)
    scene = pk.Scene(W, H, [triangle()], [pk.ShapeGroup([0], (red, 0.2, 0.1, 1.0))])
    with pytest.raises(ValueError, match="groups/0/fill/color is a sequence of tensors"):
        pkt.render(scene, W, H)
    scene.groups[0].fill = (red.detach(), 0.2, 0.1, 1.0)   # plain values: accepted
    same_image(pkt.render(scene, W, H).numpy(), pk.render(scene, W, H))
