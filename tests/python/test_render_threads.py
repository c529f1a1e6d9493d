"""render releases the interpreter lock while it works: other Python threads go on, and
renders started from several threads (which take turns inside the module) give what
serial calls give. Ctrl-C during a render, or while a render waits for its turn, raises
KeyboardInterrupt within a fraction of a second and leaves the module usable."""
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import pelmora as pm
from conftest import SceneBuilder, fptr, render

HERE = Path(__file__).resolve().parent


def scene(seed):
    rng = np.random.default_rng(seed)
    b = SceneBuilder(48, 40)
    for _ in range(4):
        b.group([b.circle(rng.uniform(4, 12), rng.uniform(8, 36, 2), stroke_width=1.0)],
                fill=tuple(rng.uniform(0.2, 1.0, 4)), stroke=(0.0, 0.0, 0.0, 1.0))
    return b.build(pm.FilterType.tent, 1.0)


def forward_and_backward(seed):
    s = scene(seed)
    out = render(s, 37, 29, nx=3, ny=3, seed=seed, d_image=0.25, d_translation=True)
    d = s.get_d_shape(0).as_circle()
    return out["image"], out["d_translation"], np.array([d.radius, d.center.x, d.center.y])


def test_other_threads_run_while_render_works():
    s = scene(1)
    image = np.zeros((128, 128, 4), np.float32)
    null = pm.float_ptr(0)
    span = {}

    def long_render():
        span["start"] = time.monotonic()
        pm.render(s, null, fptr(image), null, 128, 128, 8, 8, 0, null, null, null, null, False, null, 0)
        span["end"] = time.monotonic()

    worker = threading.Thread(target=long_render)
    worker.start()
    ticks = []
    while worker.is_alive():
        ticks.append(time.monotonic())
    worker.join()
    duration = span["end"] - span["start"]
    ticks = np.array(ticks)
    ticks = ticks[(ticks >= span["start"]) & (ticks <= span["end"])]
    # With the lock held for the whole call this thread would stand still for all of it.
    gaps = np.diff(np.concatenate([[span["start"]], ticks, [span["end"]]]))
    assert duration > 0.02 and image[..., 3].sum() > 0
    assert gaps.max() < 0.5 * duration, (gaps.max(), duration)


def test_renders_from_several_threads_match_serial_calls():
    seeds = [3, 4, 5, 6, 7]
    serial = {seed: forward_and_backward(seed) for seed in seeds}
    results = {}
    threads = [threading.Thread(target=lambda k=k: results.__setitem__(k, forward_and_backward(k))) for k in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for seed in seeds:
        image, d_translation, d_circle = results[seed]
        # Equal up to the order of the atomic float additions.
        np.testing.assert_allclose(image, serial[seed][0], atol=1e-6)
        np.testing.assert_allclose(d_translation, serial[seed][1], atol=1e-5, rtol=1e-4)
        np.testing.assert_allclose(d_circle, serial[seed][2], atol=1e-4, rtol=1e-4)


CHILD = textwrap.dedent("""
    import os, sys, threading, time
    sys.path.insert(0, {here!r})
    import pelmora as pm
    from conftest import SceneBuilder, render
    b = SceneBuilder(64, 64)
    b.group([b.circle(20, (32, 32))], fill=(1, 0, 0, 1))
    s = b.build()
    if {waiting!r}:
        # Another thread holds the render turn for minutes; the main thread waits for it.
        busy = threading.Thread(target=lambda: render(s, 2048, 2048, nx=16, ny=16), daemon=True)
        busy.start()
        time.sleep(0.2)
    print("ready", flush=True)
    try:
        render(s, 2048, 2048, nx=16, ny=16, d_image=1.0)  # minutes of work
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    if {waiting!r}:
        os._exit(0)  # the other thread's render would take minutes; a signal cannot reach it
    print("again", render(s, 16, 16, nx=2, ny=2)["image"][8, 8, 3], flush=True)
""")


@pytest.mark.parametrize("waiting", [False, True], ids=["while-rendering", "while-waiting-for-turn"])
def test_ctrl_c_interrupts_render_quickly_and_module_stays_usable(waiting):
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(here=str(HERE), waiting=waiting)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    assert "interrupted" in lines, out
    # CLOCK_MONOTONIC is shared between processes.
    assert float(lines["interrupted"]) - sent < 0.5
    if not waiting:
        assert float(lines["again"]) == pytest.approx(1.0)
    assert child.returncode == 0
