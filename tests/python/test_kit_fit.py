"""Shape fitting, Adam and the command-line tools."""

import os

import numpy as np
import pytest

import pelmorakit as pk
from pelmorakit.cli import bundled_target, fit_batch_main, fit_main, render_main
from pelmorakit.fit import fit
from pelmorakit.optim import Adam

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def test_adam_minimises_a_quadratic():
    adam = Adam(lr=0.1)
    p = {"x": np.array([3.0, -2.0])}
    for _ in range(300):
        p = adam.step(p, {"x": 2.0 * p["x"]})
    np.testing.assert_allclose(p["x"], 0.0, atol=1e-2)


def test_short_fit_reduces_the_loss():
    target = np.ones((24, 24, 3))
    target[6:18, 4:14] = [0.9, 0.1, 0.1]
    result = fit(target, num_shapes=3, iterations=30, samples=2, seed=1)
    assert len(result.losses) == 30
    assert np.mean(result.losses[-3:]) < 0.5 * result.losses[0]
    assert result.image.shape == (24, 24, 4)
    text = pk.to_svg(result.scene)  # the fitted scene is a valid, exportable scene
    assert text.count("<path") == 3


@pytest.mark.parametrize("coverage", ["exact", "sampled"])
def test_short_fit_reduces_the_loss_in_both_coverage_modes(coverage):
    target = np.ones((24, 24, 3))
    target[6:18, 4:14] = [0.9, 0.1, 0.1]
    result = fit(target, num_shapes=3, iterations=30, seed=1, coverage=coverage)
    assert np.mean(result.losses[-3:]) < 0.5 * result.losses[0]
    if coverage == "exact":  # noise-free: the same run gives the same losses
        again = fit(target, num_shapes=3, iterations=30, seed=1, coverage=coverage)
        assert again.losses == result.losses


def test_fit_of_a_radial_gradient_scene_with_rgb_colours():
    # Its centre and radius rebuild the module scene every step; the RGB stop colours get
    # the first three components of their RGBA derivatives (it used to stop with a
    # shape mismatch in the optimiser).
    target = np.ones((16, 16, 3))
    target[4:12, 4:12] = [0.2, 0.3, 0.9]
    scene = pk.Scene(16, 16, [pk.Circle(5.0, np.array([8.0, 8.0]))],
                     [pk.ShapeGroup([0], fill=pk.RadialGradient(center=(8.0, 8.0), radius=(5.0, 5.0),
                                                                offsets=[0.0, 1.0],
                                                                colors=[(1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]))])
    result = fit(target, scene=scene, iterations=25)
    assert np.mean(result.losses[-3:]) < 0.9 * result.losses[0]
    assert np.asarray(result.scene.groups[0].fill.colors).shape == (2, 3)


def test_cli_fit_writes_svg_png_and_plot(tmp_path):
    out = tmp_path / "fit.svg"
    assert fit_main(["--iters", "3", "--shapes", "2", "--size", "16", "--scale", "1",
                     "--quiet", bundled_target(), str(out)]) == 0
    for name in ("fit.svg", "fit.png", "fit_loss.png"):
        assert (tmp_path / name).stat().st_size > 0
    assert pk.load_png(tmp_path / "fit.png").shape == (16, 16, 4)
    assert len(pk.load_svg(out).groups) == 2


def test_cli_render(tmp_path):
    out = tmp_path / "shapes.png"
    assert render_main([os.path.join(EXAMPLES, "shapes.svg"), str(out), "--width", "64",
                        "--samples", "2", "--filter", "tent", "--radius", "1"]) == 0
    img = pk.load_png(out)
    assert img.shape == (48, 64, 4) and img[..., 3].min() == 1.0
    assert render_main(["/nonexistent.svg", str(out)]) == 1


@pytest.mark.parametrize("main", [render_main, fit_main, fit_batch_main])
def test_help_shows_every_default(main, capsys):
    with pytest.raises(SystemExit):
        main(["--help"])
    entries, current = {}, None
    for line in capsys.readouterr().out.split("options:")[1].splitlines():
        if line.startswith("  -"):           # an option's first help line
            current = line.split()[0].rstrip(",")
            entries[current] = line
        elif current is not None:
            entries[current] += line
    assert len(entries) > 5
    for option, entry in entries.items():
        if option not in ("-h", "--out"):   # --out is required
            assert "(default" in entry, f"{option} does not show its default: {entry!r}"


def test_fit_stops_when_the_loss_has_plateaued():
    target = np.ones((16, 16, 3))
    target[4:12, 4:12] = [0.2, 0.4, 0.9]
    # Nothing moves, so only the sampling noise changes the loss: a plateau from step 1.
    still = fit(target, num_shapes=2, iterations=60, lr_points=0.0, lr_color=0.0, patience=5)
    assert still.stopped_early and len(still.losses) <= 12
    moving = fit(target, num_shapes=2, iterations=25, seed=1, patience=5)
    assert not moving.stopped_early and len(moving.losses) == 25
    full = fit(target, num_shapes=2, iterations=20, lr_points=0.0, lr_color=0.0)
    assert len(full.losses) == 20
    with pytest.raises(ValueError, match="patience"):
        fit(target, num_shapes=1, iterations=2, patience=0)


def test_cli_fit_early_stop_and_its_switch(tmp_path, capsys):
    args = ["--iters", "40", "--shapes", "1", "--size", "8", "--scale", "1", "--quiet",
            "--lr", "0", "--patience", "3", bundled_target(), str(tmp_path / "f.svg")]
    assert fit_main(args) == 0
    assert "stopped after" in capsys.readouterr().out
    assert fit_main(args + ["--no-early-stop"]) == 0
    assert "stopped after" not in capsys.readouterr().out
