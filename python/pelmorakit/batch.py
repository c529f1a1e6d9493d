"""Fitting whole image collections on a Dask cluster.

``fit_many`` turns every input image into ``OUT/<name>.svg`` and a preview ``OUT/<name>.png``
and keeps one manifest row per image in ``OUT/manifest.jsonl``. The work runs on Dask's
``distributed`` engine: a local cluster of worker processes by default, or an existing
cluster given by its scheduler address.

Design rules:
- One image is one task; the task never raises. A failing image becomes a row with
  status "failed" and its error, and the rest of the batch goes on.
- A worker that dies mid-task (killed, out of memory) is the scheduler's business: it
  reschedules the task on another worker until the task has taken ``retries`` workers
  down with it, then the image is recorded as failed.
- Each fit runs a fixed number of renderer threads (``threads_per_fit``, through
  PELMORA_NUM_THREADS), so its result does not depend on which worker ran it, and a
  local cluster starts cores // threads_per_fit single-threaded worker processes so the
  workers and the renderer's own pool never oversubscribe the CPU.
- Resuming: an image whose manifest row says "ok" with the same key (a hash of the input
  file's bytes and of every fit option) and whose outputs exist is not fitted again.
  Outputs are written to a temporary name and renamed, and the row is appended only after
  both files are in place, so a run killed at any moment leaves nothing that a resumed run
  would mistake for a finished image.
"""

from __future__ import annotations

import dataclasses
import glob
import hashlib
import json
import os
import socket
import time
from typing import Callable, Dict, Iterable, List, Optional, Sequence

__all__ = ["FitOptions", "BatchSummary", "collect_inputs", "fit_image", "fit_many",
           "MANIFEST_NAME", "IMAGE_SUFFIXES"]

MANIFEST_NAME = "manifest.jsonl"
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg")


@dataclasses.dataclass(frozen=True)
class FitOptions:
    """The options of one fit; the same meaning and defaults as ``pelmora-fit``'s."""
    shapes: int = 16
    iters: int = 300
    samples: int = 2
    size: int = 64
    seed: int = 0
    lr: Optional[float] = None
    scale: int = 4

    def validate(self) -> None:
        for name in ("shapes", "iters", "samples", "size", "scale"):
            value = getattr(self, name)
            if not isinstance(value, int) or isinstance(value, bool) or value < 1:
                raise ValueError(f"{name} must be a positive integer, got {value!r}")
        if self.size > 4096:
            raise ValueError(f"size must be at most 4096, got {self.size}")
        from .scene import MAX_LAYERS
        if self.shapes > MAX_LAYERS:  # each shape is a layer that may cover any sample
            raise ValueError(f"shapes must be at most {MAX_LAYERS}, got {self.shapes}")
        if self.lr is not None and not (isinstance(self.lr, (int, float))
                                        and 0.0 < float(self.lr) < float("inf")):
            raise ValueError(f"lr must be a positive finite number, got {self.lr!r}")

    def digest(self) -> str:
        text = json.dumps(dataclasses.asdict(self), sort_keys=True)
        return hashlib.sha256(text.encode()).hexdigest()


@dataclasses.dataclass
class BatchSummary:
    rows: List[dict]
    fitted: int
    skipped: int
    failed: int
    seconds: float

    def __str__(self) -> str:
        total = len(self.rows)
        rate = 60.0 * self.fitted / self.seconds if self.seconds > 0 else 0.0
        return (f"{total} images: {self.fitted} fitted, {self.skipped} already done, "
                f"{self.failed} failed in {self.seconds:.1f} s ({rate:.1f} images/min)")


def collect_inputs(inputs: Iterable[str]) -> List[str]:
    """Image files named directly, found in folders (not recursively) or matched by glob
    patterns, in a stable order without repeats. A name that matches nothing raises."""
    found: List[str] = []
    for item in inputs:
        if os.path.isdir(item):
            matches = sorted(os.path.join(item, n) for n in os.listdir(item)
                             if n.lower().endswith(IMAGE_SUFFIXES))
        elif os.path.exists(item):
            matches = [item]
        else:
            matches = sorted(m for m in glob.glob(item) if os.path.isfile(m))
            if not matches:
                raise ValueError(f"no such file, folder or pattern: {item}")
        found.extend(os.path.abspath(m) for m in matches)
    unique = list(dict.fromkeys(found))
    if not unique:
        raise ValueError("no input images found")
    return unique


def _output_names(paths: Sequence[str]) -> Dict[str, str]:
    """Output stem per input: its file name without suffix, made unique with a short hash of
    the full path where two inputs in different folders share a name."""
    stems = [os.path.splitext(os.path.basename(p))[0] for p in paths]
    counts: Dict[str, int] = {}
    for s in stems:
        counts[s] = counts.get(s, 0) + 1
    names = {}
    for p, s in zip(paths, stems):
        if counts[s] > 1:
            s = f"{s}-{hashlib.sha256(p.encode()).hexdigest()[:8]}"
        names[p] = s
    return names


def _file_digest(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _task_key(input_digest: str, options: FitOptions) -> str:
    return hashlib.sha256((input_digest + options.digest()).encode()).hexdigest()[:32]


def _write_atomically(path: str, write: Callable[[str], None]) -> None:
    stem, suffix = os.path.splitext(path)
    tmp = f"{stem}.partial-{os.getpid()}{suffix}"
    try:
        write(tmp)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


def fit_image(input_path: str, svg_path: str, png_path: str, options: FitOptions,
              threads_per_fit: int = 1) -> dict:
    """Fits one image and writes its SVG and preview PNG; returns its manifest fields.
    Runs on a worker. Every error is caught and returned as a failed row."""
    os.environ["PELMORA_NUM_THREADS"] = str(threads_per_fit)
    start = time.perf_counter()
    row = {"status": "failed", "final_loss": None, "iterations": 0, "error": None}
    try:
        from .fit import fit
        from .image import load_target, save_png
        from .render import render
        from .svg import save_svg

        target = load_target(input_path, options.size)
        result = fit(target, num_shapes=options.shapes, iterations=options.iters,
                     samples=options.samples, seed=options.seed, lr_points=options.lr)
        scene = result.scene
        _write_atomically(svg_path, lambda p: save_svg(scene, p))
        preview = render(scene, scene.canvas_width * options.scale,
                         scene.canvas_height * options.scale, samples=4,
                         background=(1.0, 1.0, 1.0, 1.0))
        _write_atomically(png_path, lambda p: save_png(p, preview))
        row.update(status="ok", final_loss=result.losses[-1], iterations=len(result.losses))
    except Exception as exc:  # one bad image must not stop the batch
        row["error"] = f"{type(exc).__name__}: {exc}"
    row["seconds"] = round(time.perf_counter() - start, 3)
    row["worker"] = _worker_name()
    return row


def _worker_name() -> str:
    try:
        from distributed import get_worker
        return str(get_worker().address)
    except (ImportError, ValueError):
        return f"{socket.gethostname()}:{os.getpid()}"


def _read_manifest(path: str) -> Dict[str, dict]:
    """The last row per input; lines cut short by a killed run are ignored."""
    rows: Dict[str, dict] = {}
    if not os.path.exists(path):
        return rows
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                row = json.loads(line)
            except json.JSONDecodeError:
                continue
            if isinstance(row, dict) and "input" in row:
                rows[row["input"]] = row
    return rows


def _is_done(row: Optional[dict], key: str) -> bool:
    return (row is not None and row.get("status") == "ok" and row.get("key") == key
            and os.path.exists(row.get("output", "")) and os.path.exists(row.get("preview", "")))


def _local_cluster(n_workers: int, threads_per_fit: int, retries: int):
    import dask
    from distributed import LocalCluster
    with dask.config.set({"distributed.scheduler.allowed-failures": retries}):
        return LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                            dashboard_address=":0",
                            env={"PELMORA_NUM_THREADS": str(threads_per_fit)})


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def fit_many(inputs: Iterable[str], out_dir: str, options: Optional[FitOptions] = None, *,
             scheduler: Optional[str] = None, workers: Optional[int] = None,
             threads_per_fit: int = 1, retries: int = 2, resume: bool = True,
             progress: bool = False, task: Callable[..., dict] = fit_image) -> BatchSummary:
    """Fits every input image (files, folders or glob patterns) into ``out_dir``.

    ``scheduler`` is the address of an existing Dask scheduler (``tcp://host:port``);
    without it a local cluster of ``workers`` processes runs (default: the usable cores
    divided by ``threads_per_fit``, at most one per image). ``retries`` is how many
    workers a task may take down before its image counts as failed (local clusters only;
    an existing cluster keeps its own ``distributed.scheduler.allowed-failures``).
    ``task`` is the function run per image, with ``fit_image``'s signature.
    Returns the summary with one manifest row per input, in input order."""
    options = options or FitOptions()
    options.validate()
    if not isinstance(threads_per_fit, int) or threads_per_fit < 1:
        raise ValueError(f"threads_per_fit must be a positive integer, got {threads_per_fit!r}")
    if not isinstance(retries, int) or retries < 0:
        raise ValueError(f"retries must be a non-negative integer, got {retries!r}")
    if workers is not None and (not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers must be a positive integer, got {workers!r}")
    paths = collect_inputs(inputs)
    os.makedirs(out_dir, exist_ok=True)
    manifest_path = os.path.join(out_dir, MANIFEST_NAME)
    with open(manifest_path, "a", encoding="utf-8"):
        pass  # fail now, not after the first fit, when the folder is not writable
    previous = _read_manifest(manifest_path) if resume else {}
    names = _output_names(paths)

    start = time.perf_counter()
    rows: Dict[str, dict] = {}
    todo = []
    for p in paths:
        base = {"input": p, "output": os.path.join(os.path.abspath(out_dir), names[p] + ".svg"),
                "preview": os.path.join(os.path.abspath(out_dir), names[p] + ".png")}
        try:
            base["key"] = _task_key(_file_digest(p), options)
        except OSError as exc:
            rows[p] = dict(base, key=None, status="failed", final_loss=None, iterations=0,
                           seconds=0.0, worker=None, error=f"{type(exc).__name__}: {exc}")
            continue
        if _is_done(previous.get(p), base["key"]):
            rows[p] = dict(previous[p], skipped=True)
        else:
            todo.append(base)

    fitted = failed = 0
    with open(manifest_path, "a", encoding="utf-8") as manifest:
        def record(row: dict) -> None:
            nonlocal fitted, failed
            rows[row["input"]] = row
            if row["status"] == "ok":
                fitted += 1
            else:
                failed += 1
            manifest.write(json.dumps(row) + "\n")
            manifest.flush()

        for p in paths:  # unreadable inputs are recorded like any other failure
            if p in rows and not rows[p].get("skipped"):
                record(rows[p])
        if todo:
            _run_on_cluster(todo, options, scheduler, workers, threads_per_fit, retries,
                            progress, task, record, skipped=len(paths) - len(todo))
    skipped = sum(1 for r in rows.values() if r.get("skipped"))
    ordered = [rows[p] for p in paths]
    return BatchSummary(ordered, fitted, skipped, failed, time.perf_counter() - start)


def _run_on_cluster(todo, options, scheduler, workers, threads_per_fit, retries, progress,
                    task, record, skipped):
    from distributed import Client, as_completed

    cluster = None
    if scheduler is None:
        n = workers or max(1, _cores() // threads_per_fit)
        cluster = _local_cluster(min(n, len(todo)), threads_per_fit, retries)
        client = Client(cluster)
    else:
        client = Client(scheduler)
    bar = None
    try:
        if progress:
            from tqdm import tqdm
            bar = tqdm(total=len(todo) + skipped, initial=skipped, desc="images", unit="img")
        futures = {}
        for item in todo:
            f = client.submit(task, item["input"], item["output"], item["preview"], options,
                              threads_per_fit, key=f"fit-{item['key']}-{len(futures)}",
                              pure=False)
            futures[f] = item
        done = failed = 0
        for future in as_completed(futures):
            item = futures[future]
            try:
                result = future.result()
            except Exception as exc:  # the task's workers died (KilledWorker) or it was lost
                result = {"status": "failed", "final_loss": None, "iterations": 0,
                          "seconds": None, "worker": None,
                          "error": f"{type(exc).__name__}: {exc}"}
            record(dict(item, **result))
            if result["status"] == "ok":
                done += 1
            else:
                failed += 1
            if bar is not None:
                bar.set_postfix(done=done, failed=failed)
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
        client.close()
        if cluster is not None:
            cluster.close()
