"""Batch fitting on a Dask cluster: outputs and manifest, failures that do not stop the batch,
workers dying mid-task, resumed runs, and results independent of the worker."""
import json
import os
import sys

import numpy as np
import pytest

pytest.importorskip("distributed")
import cloudpickle  # noqa: E402  (a dependency of distributed)
import dask  # noqa: E402
from distributed import LocalCluster  # noqa: E402

from pelmorakit import load_svg  # noqa: E402
from pelmorakit.batch import FitOptions, MANIFEST_NAME, collect_inputs, fit_image, fit_many  # noqa: E402
from pelmorakit.cli import fit_batch_main  # noqa: E402

# The tasks below are defined here, so the workers get them by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

TINY = FitOptions(shapes=3, iters=12, samples=1, size=16, seed=3, scale=1)


def _save(path, rgb, box):
    from PIL import Image
    a = np.full((16, 16, 3), 255, np.uint8)
    x, y = box
    a[y:y + 7, x:x + 7] = rgb
    Image.fromarray(a).save(path)


@pytest.fixture()
def images(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for i, (rgb, box) in enumerate([((200, 30, 30), (2, 3)), ((30, 160, 40), (8, 6)),
                                    ((20, 40, 220), (5, 8))]):
        _save(folder / f"im{i}.png", rgb, box)
    return folder


@pytest.fixture(scope="module")
def cluster():
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        c = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                         dashboard_address=":0", env={"PELMORA_NUM_THREADS": "1"})
    yield c.scheduler_address
    c.close()


def _manifest(out):
    with open(os.path.join(out, MANIFEST_NAME)) as f:
        return [json.loads(line) for line in f]


def test_outputs_manifest_and_a_corrupt_image(images, tmp_path, cluster):
    (images / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n truncated")
    out = tmp_path / "out"
    summary = fit_many([str(images)], str(out), TINY, scheduler=cluster)
    assert (summary.fitted, summary.failed, summary.skipped) == (3, 1, 0)
    by_name = {os.path.basename(r["input"]): r for r in summary.rows}
    bad = by_name.pop("broken.png")
    assert bad["status"] == "failed" and bad["error"].startswith(("OSError", "Unidentified"))
    for name, row in by_name.items():
        assert row["status"] == "ok" and row["iterations"] == TINY.iters
        assert np.isfinite(row["final_loss"]) and row["worker"].startswith("tcp://")
        assert len(load_svg(row["output"]).shapes) == TINY.shapes
        assert os.path.getsize(row["preview"]) > 0
    assert {os.path.basename(r["input"]) for r in _manifest(out)} == {
        "im0.png", "im1.png", "im2.png", "broken.png"}


def test_resumed_run_repeats_no_work_and_options_change_the_key(images, tmp_path, cluster):
    out = str(tmp_path / "out")
    fit_many([str(images / "*.png")], out, TINY, scheduler=cluster)
    stamps = {n: os.stat(os.path.join(out, n)).st_mtime_ns for n in os.listdir(out)
              if n != MANIFEST_NAME}
    again = fit_many([str(images)], out, TINY, scheduler=cluster)
    assert (again.fitted, again.skipped, again.failed) == (0, 3, 0)
    assert stamps == {n: os.stat(os.path.join(out, n)).st_mtime_ns for n in stamps}
    # A changed input or option is fitted again; the others are still skipped.
    _save(images / "im1.png", (0, 0, 0), (1, 1))
    changed = fit_many([str(images)], out, TINY, scheduler=cluster)
    assert (changed.fitted, changed.skipped) == (1, 2)
    other = fit_many([str(images)], out, FitOptions(**{**TINY.__dict__, "seed": 4}),
                     scheduler=cluster)
    assert other.fitted == 3


def _dies_on_first_attempt(input_path, svg_path, png_path, options, threads):
    marker = svg_path + ".attempted"
    if not os.path.exists(marker):
        open(marker, "w").close()
        os._exit(1)  # the worker process dies as if killed mid-task
    return fit_image(input_path, svg_path, png_path, options, threads)


def _always_dies(input_path, svg_path, png_path, options, threads):
    os._exit(1)


def test_worker_dying_mid_task_is_retried_then_recorded(images, tmp_path, cluster):
    out = str(tmp_path / "out")
    summary = fit_many([str(images / "im0.png")], out, TINY, scheduler=cluster,
                       task=_dies_on_first_attempt)
    assert summary.fitted == 1 and summary.rows[0]["status"] == "ok"
    summary = fit_many([str(images / "im1.png")], out, TINY, scheduler=cluster,
                       task=_always_dies)
    row = summary.rows[0]
    assert summary.failed == 1 and row["status"] == "failed" and "KilledWorker" in row["error"]


def test_same_image_gives_the_same_svg_on_any_worker(images, tmp_path, cluster):
    for i in range(4):  # four copies: the two workers each get some
        (images / f"copy{i}.png").write_bytes((images / "im2.png").read_bytes())
    out = tmp_path / "out"
    summary = fit_many([str(images / "copy*.png")], str(out), TINY, scheduler=cluster)
    texts = {(out / f"copy{i}.svg").read_text() for i in range(4)}
    assert summary.fitted == 4 and len(texts) == 1


def test_command_on_its_own_local_cluster(images, tmp_path, capsys):
    out = tmp_path / "out"
    status = fit_batch_main([str(images / "im0.png"), "--out", str(out), "--workers", "1",
                             "--shapes", "2", "--iters", "5", "--size", "12", "--scale", "1",
                             "--quiet"])
    assert status == 0 and (out / "im0.svg").exists()
    assert "1 fitted" in capsys.readouterr().out
    assert fit_batch_main([str(tmp_path / "missing*.png"), "--out", str(out), "--quiet"]) == 2
    assert "pelmora-fit-batch: error: no such file" in capsys.readouterr().err


def test_inputs_and_options_are_checked_before_any_work(images, tmp_path):
    (images / "notes.txt").write_text("not an image")
    found = collect_inputs([str(images), str(images / "im0.png")])
    assert [os.path.basename(p) for p in found] == ["im0.png", "im1.png", "im2.png"]
    for bad in [dict(iters=0), dict(size=10**6), dict(lr=float("nan")), dict(shapes=1.5)]:
        with pytest.raises(ValueError):
            fit_many([str(images)], str(tmp_path / "o"), FitOptions(**bad))
    with pytest.raises(ValueError, match="threads_per_fit"):
        fit_many([str(images)], str(tmp_path / "o"), TINY, threads_per_fit=0)
