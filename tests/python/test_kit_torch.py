"""PyTorch autograd wrapper (skipped without torch)."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import pelmorakit as pk  # noqa: E402
import pelmorakit.torch as pkt  # noqa: E402


def test_autograd_matches_render_grad():
    points = torch.tensor([[6.0, 5.0], [26.0, 9.0], [12.0, 27.0]], requires_grad=True)
    color = torch.tensor([0.2, 0.5, 0.9, 1.0], requires_grad=True)
    scene = pk.Scene(32, 32, [pk.Path(points, [0, 0, 0])], [pk.ShapeGroup([0], fill=color)])
    image = pkt.render(scene, 32, 32, samples=2, seed=4, background=(1.0, 1.0, 1.0, 1.0))
    assert image.shape == (32, 32, 4)
    weights = torch.rand(32, 32, 4, generator=torch.Generator().manual_seed(0))
    (image * weights).sum().backward()
    ref_scene = pk.Scene(32, 32, [pk.Path(points.detach().numpy(), [0, 0, 0])],
                         [pk.ShapeGroup([0], fill=color.detach().numpy())])
    ref = pk.render_grad(ref_scene, 32, 32, d_image=weights.numpy(), samples=2, seed=4,
                         background=(1.0, 1.0, 1.0, 1.0))
    np.testing.assert_allclose(points.grad.numpy(), ref.shapes[0]["points"], rtol=1e-3, atol=1e-3)
    np.testing.assert_allclose(color.grad.numpy(), ref.groups[0]["fill"]["color"], rtol=1e-3)
