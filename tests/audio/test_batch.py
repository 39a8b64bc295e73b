"""Batch alignment: manifests, the default process pool, any executor, a Dask cluster."""
from __future__ import annotations

import csv
import io
import os
from concurrent.futures import Executor, Future, ThreadPoolExecutor

import numpy as np
import pytest

from helpers.audio import chirps

pytest.importorskip("librosa")

from velkalign import (  # noqa: E402
    AudioFileError,
    BatchPair,
    SettingsError,
    align_batch,
    align_files,
    read_manifest,
)
from velkalign.cli import main  # noqa: E402

MARGIN = 0.4


@pytest.fixture
def files(write_audio):
    """Three good files and the name of one that does not exist."""
    base = chirps(1.0, seed=31)
    longer = np.concatenate([base[:5000], chirps(0.2, seed=32), base[5000:]])
    return {
        "a": write_audio("a.wav", base),
        "b": write_audio("b.flac", longer),
        "c": write_audio("c.wav", chirps(0.8, seed=33)),
        "missing": write_audio("x.wav", base).with_name("missing.wav"),
    }


def pairs_of(files):
    return [(files["a"], files["b"]), (files["a"], files["missing"]), (files["c"], files["a"])]


def check_results(results, files):
    """Every pair has its result, in order; the bad one carries its error."""
    assert [r.index for r in results] == [0, 1, 2]
    assert [r.ok for r in results] == [True, False, True]
    assert results[1].alignment is None
    assert "AudioFileError" in results[1].error and "missing.wav" in results[1].error
    for result, (first, second) in zip(results, pairs_of(files)):
        assert (result.pair.first, result.pair.second) == (str(first), str(second))
        if result.ok:
            # A worker computes exactly what the calling process computes.
            local = align_files(first, second, MARGIN)
            np.testing.assert_array_equal(result.alignment.path, local.path)
            np.testing.assert_array_equal(result.alignment.time_map, local.time_map)


def test_manifest_paths_are_relative_to_the_manifest(tmp_path):
    sub = tmp_path / "lists"
    sub.mkdir()
    manifest = sub / "pairs.csv"
    manifest.write_text(" id , first , second \n"
                        "x, a.wav, ../b.wav\n"
                        "\n"
                        ",c.wav,/abs/d.wav\n")
    assert read_manifest(manifest) == [
        BatchPair("x", str(sub / "a.wav"), str(sub / "../b.wav")),
        BatchPair("2", str(sub / "c.wav"), "/abs/d.wav"),
    ]


@pytest.mark.parametrize("text, error, words", [
    ("left,right\na.wav,b.wav\n", SettingsError, "columns"),
    ("", SettingsError, "columns"),
    ("first,second\na.wav,\n", SettingsError, "pair 1"),
    ("id,first,second\nx,a.wav,b.wav\nx,c.wav,d.wav\n", SettingsError, "'x' is used twice"),
    (b"first,second\n\xff\xfe.wav,b.wav\n", AudioFileError, "cannot read"),
])
def test_malformed_manifests_are_refused(tmp_path, text, error, words):
    manifest = tmp_path / "pairs.csv"
    if isinstance(text, bytes):
        manifest.write_bytes(text)
    else:
        manifest.write_text(text)
    with pytest.raises(error, match=words):
        read_manifest(manifest)


def test_header_only_manifest_is_an_empty_batch(tmp_path):
    manifest = tmp_path / "pairs.csv"
    manifest.write_text("first,second\n")
    assert align_batch(manifest) == []


def test_default_process_pool_keeps_going_past_a_failing_pair(files):
    seen = []
    results = align_batch(pairs_of(files), margin_seconds=MARGIN, max_workers=2,
                          progress=lambda result, done, total: seen.append((done, total)))
    check_results(results, files)
    assert seen == [(1, 3), (2, 3), (3, 3)]
    assert all(not r.worker.endswith(f":{os.getpid()}") for r in results)


def test_any_executor_will_do(files):
    with ThreadPoolExecutor(max_workers=2) as pool:
        check_results(align_batch(pairs_of(files), pool, margin_seconds=MARGIN), files)


class CrashingExecutor(Executor):
    """Runs work inline, but the pair whose first file is `crash_on` dies with it."""

    def __init__(self, crash_on):
        self.crash_on = str(crash_on)

    def submit(self, fn, /, *args, **kwargs):
        future = Future()
        if args[1].first == self.crash_on and args[0] == 1:
            future.set_exception(RuntimeError("worker lost"))
        else:
            future.set_result(fn(*args, **kwargs))
        return future


def test_a_worker_that_dies_is_reported_for_its_pair_only(files):
    pairs = [(files["a"], files["b"]), (files["c"], files["a"]), (files["c"], files["b"])]
    results = align_batch(pairs, CrashingExecutor(files["c"]), margin_seconds=MARGIN)
    assert [r.ok for r in results] == [True, False, True]
    assert results[1].error == "RuntimeError: worker lost"


@pytest.mark.parametrize("bad", [("a.wav",), ("a.wav", "b.wav", "c.wav"), "ab", None])
def test_pairs_must_be_pairs(files, bad):
    with pytest.raises(SettingsError, match="pair 2"):
        align_batch([(files["a"], files["b"]), bad])


@pytest.fixture(scope="module")
def dask_cluster():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, scheduler_port=0, silence_logs=50,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
    client = distributed.Client(cluster, timeout="60s")
    try:
        client.wait_for_workers(2, timeout=60)
        yield cluster, client
    finally:
        client.close(timeout=30)
        cluster.close(timeout=30)


def test_on_a_local_dask_cluster(dask_cluster, files):
    cluster, client = dask_cluster
    results = align_batch(pairs_of(files), client.get_executor(), margin_seconds=MARGIN)
    check_results(results, files)
    worker_pids = set(client.run(os.getpid).values())
    assert {int(r.worker.rsplit(":", 1)[1]) for r in results} <= worker_pids
    assert os.getpid() not in worker_pids


def test_command_line_batch_on_the_dask_scheduler(dask_cluster, files, tmp_path, capsys):
    cluster, _ = dask_cluster
    assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
    manifest = tmp_path / "pairs.csv"
    manifest.write_text("first,second\n" + "".join(
        f"{first.name},{second.name}\n" for first, second in pairs_of(files)))
    code = main(["--batch", str(manifest), "--scheduler", cluster.scheduler_address,
                 "--margin", str(MARGIN), "-q"])
    summary = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    assert code == 4
    assert [row["status"] for row in summary] == ["ok", "failed", "ok"]


def test_dask_executor_starts_and_stops_a_loopback_cluster(files):
    from velkalign import dask_executor

    with dask_executor(n_workers=1) as executor:
        results = align_batch([(files["c"], files["a"])], executor, margin_seconds=MARGIN)
        host, pid = results[0].worker.rsplit(":", 1)
        assert int(pid) != os.getpid()
    assert results[0].ok
    from distributed.client import ClosedClientError

    with pytest.raises(ClosedClientError):  # its client is closed once the block ends
        executor.submit(len, "x")
