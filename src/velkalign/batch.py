"""Aligning many pairs of files, or of transcripts and recordings, in parallel.

An alignment holds the interpreter lock from start to end, so threads would
run them one at a time: the work is spread over processes. Any
`concurrent.futures.Executor` will do; without one a local process pool is
used, and a Dask cluster's `Client.get_executor()` runs the same call on
many machines (every worker must have velk and its audio extra installed
and see the files under the same paths).

A pair that fails does not stop the batch: its result carries the error and
no alignment.
"""
from __future__ import annotations

import csv
import multiprocessing
import os
import signal
import socket
import sys
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import Executor, Future, ProcessPoolExecutor, as_completed
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Union

from .alignment.align import Alignment
from .alignment.text import TextAlignment
from .errors import (
    AudioFileError,
    MissingDependencyError,
    SettingsError,
    VelkAlignError,
    VelkAlignWarning,
)
from .features.mfcc import FeatureSettings
from .inputs.audio import PathLike
from .pipeline import align_files, align_text

ManifestPair = Union["BatchPair", Sequence[PathLike]]


@dataclass(frozen=True)
class BatchPair:
    """One line of a manifest: an identifier and the two files to align."""

    id: str
    first: str
    second: str


@dataclass(frozen=True)
class BatchResult:
    """The outcome of one pair: an alignment, or the error that stopped it."""

    index: int
    pair: BatchPair
    alignment: Alignment | None = None
    error: str | None = None
    worker: str = ""
    """host:pid of the process that ran the pair (empty if it never ran)."""

    @property
    def ok(self) -> bool:
        return self.alignment is not None


def read_manifest(path: PathLike) -> list[BatchPair]:
    """Pairs from a CSV manifest with a header line.

    Columns `first` and `second` name the files (relative paths are taken
    from the manifest's directory); an optional `id` column names the pair,
    which otherwise is its line number among the pairs, from 1. Blank lines
    are skipped.
    """
    name = os.fspath(path)
    base = os.path.dirname(os.path.abspath(name))
    try:
        with open(name, newline="", encoding="utf-8") as stream:
            reader = csv.DictReader(stream)
            rows = list(reader)
            columns = [column.strip() for column in reader.fieldnames or ()]
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise AudioFileError(f"{name}: cannot read the manifest ({error})") from error
    if not {"first", "second"} <= set(columns):
        raise SettingsError(f"{name}: the manifest needs the columns 'first' and 'second'")
    pairs: list[BatchPair] = []
    seen: set[str] = set()
    for number, raw in enumerate(rows, start=1):
        row = {(key or "").strip(): value for key, value in raw.items()}
        first, second = (row.get("first") or "").strip(), (row.get("second") or "").strip()
        if not first and not second:
            continue
        if not first or not second:
            raise SettingsError(f"{name}: pair {number} lacks a file name")
        pair_id = (row.get("id") or "").strip() or str(number)
        if pair_id in seen:
            # Ids name the output files of a batch; a repeat would overwrite one.
            raise SettingsError(f"{name}: the id {pair_id!r} is used twice")
        seen.add(pair_id)
        pairs.append(
            BatchPair(pair_id, os.path.join(base, first), os.path.join(base, second))
        )
    return pairs


def _as_pairs(pairs: PathLike | Iterable[ManifestPair]) -> list[BatchPair]:
    if isinstance(pairs, (str, os.PathLike)):
        return read_manifest(pairs)
    out = []
    for number, item in enumerate(pairs, start=1):
        if isinstance(item, BatchPair):
            out.append(item)
            continue
        if not isinstance(item, Sequence) or isinstance(item, (str, bytes)) or len(item) != 2:
            raise SettingsError(f"pair {number} is not a (first, second) pair: {item!r}")
        out.append(BatchPair(str(number), os.fspath(item[0]), os.fspath(item[1])))
    return out


def align_pair(
    index: int, pair: BatchPair, margin_seconds: float | None, settings: FeatureSettings | None
) -> BatchResult:
    """Align one pair; every exception becomes the result's error.

    Runs in a worker process, so it must stay a module-level function.
    """
    worker = f"{socket.gethostname()}:{os.getpid()}"
    try:
        alignment = align_files(pair.first, pair.second, margin_seconds, settings)
    except Exception as error:  # a failing pair must not take the batch down
        return BatchResult(index, pair, None, f"{type(error).__name__}: {error}", worker)
    return BatchResult(index, pair, alignment, None, worker)


def _show_worker_warning(message: Any, category: Any, *rest: Any, **named: Any) -> None:
    print(f"velkalign: warning: {message}", file=sys.stderr, flush=True)


def _prepare_worker() -> None:
    """A worker leaves Ctrl-C to the parent, which stops the pool; of the
    warnings it shows only velkalign's own, in velkalign's words."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    warnings.simplefilter("ignore")
    warnings.simplefilter("always", VelkAlignWarning)
    warnings.showwarning = _show_worker_warning


def default_executor(workers: int) -> Executor:
    # A fresh interpreter per worker: forking a parent that runs threads (a
    # Dask client, a GUI, a BLAS thread pool) can deadlock the child.
    return ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("spawn"),
                               initializer=_prepare_worker)


def _stop_workers(executor: Executor) -> None:
    """End a local pool's workers at once instead of letting their pairs finish."""
    for process in list(getattr(executor, "_processes", {}).values()):
        process.terminate()


@contextmanager
def dask_executor(address: str | None = None, *, n_workers: int = 2) -> Iterator[Executor]:
    """An executor that runs the work on a Dask cluster, closed again on exit.

    With `address`, the scheduler there (e.g. "tcp://10.0.0.5:8786"); without,
    a local cluster of `n_workers` single-threaded worker processes that
    listens on the loopback interface only. Needs the distributed package.

    The local cluster's workers start with the C library's own memory
    settings: Dask's default environment for workers sets
    MALLOC_TRIM_THRESHOLD_, and glibc, given any such value, also stops
    raising its threshold for mapping large blocks, so every large array
    of an alignment is mapped, faulted in and unmapped anew (a batch ran
    twice as long). A value the caller set in the environment is kept.
    """
    try:
        import dask
        from distributed import Client, LocalCluster
    except ImportError as error:
        raise MissingDependencyError(
            "running on Dask needs the distributed package: pip install distributed"
        ) from error
    # distributed's constructors carry no annotations; the executor it hands
    # out is a plain concurrent.futures.Executor.
    cluster = None
    if address is None:
        # The nannies take their workers' environment from the configuration
        # when they are made, and None leaves a variable out. (They also set
        # it in their own process, which for this cluster is the caller's.)
        with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
            cluster = LocalCluster(  # type: ignore[no-untyped-call]
                n_workers=n_workers, threads_per_worker=1, processes=True,
                host="127.0.0.1", dashboard_address=None,
                # The scheduler's HTTP endpoints too: loopback, any free port.
                scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
            )
        client = Client(cluster)  # type: ignore[no-untyped-call]
    else:
        try:
            client = Client(address)  # type: ignore[no-untyped-call]
        except OSError as error:  # also the connection's TimeoutError
            raise VelkAlignError(f"cannot reach the Dask scheduler at {address}: {error}") from error
    try:
        yield client.get_executor()  # type: ignore[no-untyped-call]
    finally:
        client.close()  # type: ignore[no-untyped-call]
        if cluster is not None:
            cluster.close()


def align_batch(
    pairs: PathLike | Iterable[ManifestPair],
    executor: Executor | None = None,
    *,
    margin_seconds: float | None = None,
    settings: FeatureSettings | None = None,
    max_workers: int | None = None,
    progress: Callable[[BatchResult, int, int], None] | None = None,
) -> list[BatchResult]:
    """Align every pair; results come back in the order of the pairs.

    `pairs` is a manifest path (see `read_manifest`) or an iterable of
    `BatchPair`s or (first, second) path pairs. `executor` runs the work;
    without one a process pool of `max_workers` (default: one per CPU, at
    most one per pair) is started and shut down again. `progress`, if given,
    is called in the calling process as each pair finishes, with the
    result, the number finished so far and the total.
    """
    batch = _as_pairs(pairs)
    if settings is not None:
        settings.validate()
    if not batch:
        return []
    own = executor is None
    if executor is None:
        workers = max_workers or os.cpu_count() or 1
        executor = default_executor(max(1, min(workers, len(batch))))
    results: list[BatchResult | None] = [None] * len(batch)
    try:
        futures: dict[Future[BatchResult], int] = {}
        for index, pair in enumerate(batch):
            future = executor.submit(align_pair, index, pair, margin_seconds, settings)
            futures[future] = index
        done = 0
        for future in as_completed(futures):
            index = futures[future]
            try:
                result = future.result()
            except Exception as error:  # the worker itself died or could not run
                result = BatchResult(index, batch[index], None, f"{type(error).__name__}: {error}")
            results[index] = result
            done += 1
            if progress is not None:
                progress(result, done, len(batch))
    except KeyboardInterrupt:
        if own:
            _stop_workers(executor)
        raise
    finally:
        if own:
            executor.shutdown(wait=True, cancel_futures=True)
    return [result for result in results if result is not None]


@dataclass(frozen=True)
class TextBatchResult:
    index: int
    transcript: str
    recording: str
    result: TextAlignment | None
    error: str | None
    worker: str = ""

    @property
    def ok(self) -> bool:
        return self.result is not None


def align_text_pair(index: int, transcript: str, recording: str, options: dict[str, Any]
                    ) -> TextBatchResult:
    """One (transcript, recording) pair; every exception becomes the result's error.

    Runs in a worker process, so it stays a module-level function.
    """
    worker = f"{socket.gethostname()}:{os.getpid()}"
    try:
        result = align_text(recording, transcript, **options)
    except Exception as error:  # a failing pair must not take the batch down
        return TextBatchResult(index, transcript, recording, None,
                               f"{type(error).__name__}: {error}", worker)
    return TextBatchResult(index, transcript, recording, result, None, worker)


def align_text_batch(
    pairs: Sequence[tuple[PathLike, PathLike]],
    executor: Executor | None = None,
    *,
    language: str = "en",
    split: str | None = None,
    words: bool = False,
    voice: str | None = None,
    settings: FeatureSettings | None = None,
    max_workers: int | None = None,
) -> list[TextBatchResult]:
    """`align_text` for every (transcript, recording) pair, in the order given.

    Runs like `align_batch`: on `executor` (a Dask cluster's from
    `dask_executor`, or any concurrent.futures executor), or a process pool
    of `max_workers` started for the batch. Each worker runs its own
    synthesizer, whose library keeps one state per process.
    """
    batch = [(os.fspath(text), os.fspath(recording)) for text, recording in pairs]
    if not batch:
        return []
    options = {"language": language, "split": split, "words": words, "voice": voice,
               "settings": settings}
    own = executor is None
    if executor is None:
        workers = max_workers or os.cpu_count() or 1
        executor = default_executor(max(1, min(workers, len(batch))))
    try:
        futures = [executor.submit(align_text_pair, index, text, recording, options)
                   for index, (text, recording) in enumerate(batch)]
        results = []
        for index, future in enumerate(futures):
            try:
                results.append(future.result())
            except Exception as error:  # the worker itself died or could not run
                results.append(TextBatchResult(index, *batch[index], None,
                                               f"{type(error).__name__}: {error}"))
    finally:
        if own:
            executor.shutdown(wait=True, cancel_futures=True)
    return results
