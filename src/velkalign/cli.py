"""The `velkalign` command."""
from __future__ import annotations

import argparse
import csv
import os
import sys
from collections.abc import Sequence
from contextlib import ExitStack
from typing import TextIO

from .align import Alignment, align_features, load_pair, margin_to_delta
from .batch import BatchResult, align_batch, dask_executor, read_manifest
from .errors import AudioFileError, MissingDependencyError, SettingsError, VelkAlignError
from .features import FeatureSettings
from .output import FORMATS, write_time_map

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INPUT = 3
EXIT_PARTIAL = 4
EXIT_UNTRUSTED = 5

DESCRIPTION = """\
Align two recordings of the same material in time: a narration and a
synthetic reading of the same text, two performances of one piece, a
broadcast and its re-edit. The result is a time map: for every frame of
FIRST (every 10 ms by default), the matching time in SECOND, in seconds.

Both files are read with libsndfile (WAV, FLAC, OGG, ...), mixed to mono,
brought to one sample rate (SECOND is resampled to FIRST's rate unless
--sample-rate is given) and turned into MFCC frames, which velk aligns by
banded dynamic time warping. The band is found by the alignment itself: a
coarse alignment of pooled frames fixes a corridor that each finer level
searches, however far the two recordings drift apart. With --margin the
match for each moment of FIRST is searched only within that many seconds
either side of the same relative position in SECOND.

Every alignment checks itself: when its path runs along the edge of the
band it searched, or the inputs make the result meaningless (one file a
small part of the other, nearly no sound), one warning line on standard
error names the problem and what to do; --strict makes it exit code 5.
"""

EPILOG = """\
examples:
  velkalign --demo                        align a built-in test signal with a
                                          warped copy and report the error
  velkalign talk.wav talk-tts.flac        print the time map as CSV
  velkalign a.wav b.ogg --format json -o map.json --plot path.png
  velkalign --batch pairs.csv --out-dir maps/ --workers 4

time map (CSV): a header "time_a,time_b", then one line per frame of FIRST:
  its time and the matching time in SECOND, seconds with six decimals.
  JSON: an object with the settings and "time_map": [[time_a, time_b], ...].

batch manifest: a CSV file with a header line and the columns "first" and
  "second" (paths relative to the manifest), optionally "id". A summary line
  per pair goes to --output (default: standard output), progress to
  standard error; a failing pair is reported and the others still run.

exit codes:
  0  success
  1  the alignment or processing failed
  2  usage error (bad options or values)
  3  an input file is missing, unreadable, empty or silent, or an output
     file cannot be written
  4  batch finished, but at least one pair failed
  5  --strict: the alignment finished with a warning (the time map is
     still written; its JSON form carries the diagnostics)
"""


def build_parser() -> argparse.ArgumentParser:
    # argparse's own usage errors exit with 2, which is EXIT_USAGE.
    parser = argparse.ArgumentParser(
        prog="velkalign",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("first", nargs="?", metavar="FIRST", help="the reference recording")
    parser.add_argument("second", nargs="?", metavar="SECOND", help="the recording to map onto")
    mode = parser.add_argument_group("other modes (instead of FIRST SECOND)")
    mode.add_argument(
        "--demo",
        action="store_true",
        help="make a synthetic signal and a copy stretched and compressed at known places, "
        "align them and print how far the result strays from the known warp",
    )
    mode.add_argument(
        "--batch", metavar="MANIFEST", help="align every pair listed in a CSV manifest"
    )
    out = parser.add_argument_group("output")
    out.add_argument(
        "-o", "--output", metavar="FILE", help="write the time map (batch: the summary) to FILE "
        "instead of standard output"
    )
    out.add_argument("--format", choices=FORMATS, default="csv", help="time map format (csv)")
    out.add_argument("--plot", metavar="PNG", help="also draw the path over the band into PNG")
    out.add_argument(
        "--out-dir", metavar="DIR", help="batch: write each pair's time map to DIR/ID.FORMAT"
    )
    out.add_argument("-q", "--quiet", action="store_true", help="batch: no progress lines")
    tune = parser.add_argument_group("alignment")
    tune.add_argument(
        "--margin",
        type=float,
        default=None,
        metavar="SECONDS",
        help="search a fixed band: the match may stray this many seconds either side of "
        "the proportional position (default: no fixed band, the alignment finds its own)",
    )
    tune.add_argument(
        "--strict", action="store_true",
        help="exit with code 5 when the alignment finishes with a warning (not with --batch)",
    )
    tune.add_argument(
        "--frame-rate", type=float, default=100.0, metavar="HZ",
        help="MFCC frames per second (default %(default)g)",
    )
    tune.add_argument(
        "--sample-rate", type=int, metavar="HZ",
        help="analyse both files at this rate (default: FIRST's own rate)",
    )
    tune.add_argument(
        "--n-mfcc", type=int, default=13, metavar="N", help="MFCCs per frame (default 13)"
    )
    tune.add_argument(
        "--workers", type=int, metavar="N", help="batch: worker processes (default: one per CPU)"
    )
    tune.add_argument(
        "--scheduler", metavar="ADDRESS",
        help="batch: run on this Dask scheduler (needs the distributed package) "
        "instead of local processes",
    )
    demo = parser.add_argument_group("demo")
    demo.add_argument("--seed", type=int, default=7, help="demo: random seed (default 7)")
    demo.add_argument("--demo-dir", metavar="DIR", help="demo: keep the two WAV files in DIR")
    return parser


def _check_usage(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    files = [name for name in (args.first, args.second) if name is not None]
    if args.demo and args.batch:
        parser.error("--demo and --batch exclude each other")
    if (args.demo or args.batch) and files:
        parser.error("FIRST and SECOND are not used with --demo or --batch")
    if not (args.demo or args.batch) and len(files) != 2:
        parser.error("give two audio files (FIRST SECOND), or --demo, or --batch MANIFEST")
    if args.batch is None:
        for option in ("out_dir", "workers", "scheduler"):
            if getattr(args, option) is not None:
                parser.error(f"--{option.replace('_', '-')} is only used with --batch")
    elif args.plot is not None:
        parser.error("--plot draws one alignment; it is not used with --batch")
    elif args.strict:
        parser.error("--strict judges one alignment; it is not used with --batch")
    if not args.demo and args.demo_dir is not None:
        parser.error("--demo-dir is only used with --demo")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.workers is not None and args.scheduler is not None:
        parser.error("--workers and --scheduler exclude each other")
    try:
        if args.margin is not None:
            margin_to_delta(args.margin, 1.0)
        _settings(args).validate()
    except SettingsError as error:
        parser.error(str(error))


def _settings(args: argparse.Namespace) -> FeatureSettings:
    return FeatureSettings(
        sample_rate=args.sample_rate, frame_rate=args.frame_rate, n_mfcc=args.n_mfcc
    )


def _open_output(stack: ExitStack, name: str | None) -> TextIO:
    if name is None or name == "-":
        return sys.stdout
    try:
        return stack.enter_context(open(name, "w", encoding="utf-8", newline=""))
    except OSError as error:
        raise AudioFileError(f"{name}: cannot write ({error.strerror})") from error


def _write_alignment(args: argparse.Namespace, alignment: Alignment, default_stdout: bool) -> None:
    if args.output is not None or default_stdout:
        with ExitStack() as stack:
            write_time_map(alignment, _open_output(stack, args.output), args.format)
    if args.plot is not None:
        from .plot import plot_alignment

        try:
            plot_alignment(alignment, args.plot)
        except OSError as error:
            raise AudioFileError(f"{args.plot}: cannot write ({error.strerror})") from error


def _warn(args: argparse.Namespace, alignment: Alignment) -> int:
    """One line on standard error for the alignment's warnings; the exit code they call for."""
    if not alignment.warnings:
        return EXIT_OK
    print("velkalign: warning: " + "; also ".join(alignment.warnings), file=sys.stderr)
    return EXIT_UNTRUSTED if args.strict else EXIT_OK


def _run_pair(args: argparse.Namespace) -> int:
    features_a, features_b = load_pair(args.first, args.second, _settings(args))
    alignment = align_features(features_a, features_b, args.margin)
    _write_alignment(args, alignment, default_stdout=True)
    return _warn(args, alignment)


def _run_demo(args: argparse.Namespace) -> int:
    from .demo import format_report, run_demo

    report = run_demo(args.seed, args.margin, _settings(args), args.demo_dir)
    print(format_report(report), flush=True)
    if args.demo_dir is not None:
        print(f"files kept: {report.files[0]} {report.files[1]}")
    # The report holds standard output, so the time map is written only on request.
    _write_alignment(args, report.alignment, default_stdout=False)
    return _warn(args, report.alignment)


SUMMARY_COLUMNS = (
    "id", "first", "second", "status", "frames_a", "frames_b", "delta", "path_length",
    "output", "error",
)


def _summary_line(result: BatchResult, output: str) -> list[str]:
    a = result.alignment
    return [
        result.pair.id,
        result.pair.first,
        result.pair.second,
        "ok" if a is not None else "failed",
        str(a.frames_a) if a else "",
        str(a.frames_b) if a else "",
        str(a.delta) if a else "",
        str(a.path.shape[0]) if a else "",
        output,
        result.error or "",
    ]


def _run_batch(args: argparse.Namespace) -> int:
    pairs = read_manifest(args.batch)
    if args.out_dir is not None:
        try:
            os.makedirs(args.out_dir, exist_ok=True)
        except OSError as error:
            raise AudioFileError(f"{args.out_dir}: cannot create ({error.strerror})") from error

    def progress(result: BatchResult, done: int, total: int) -> None:
        if args.quiet:
            return
        state = "ok" if result.ok else f"FAILED {result.error}"
        print(f"[{done}/{total}] {result.pair.id}: {state}", file=sys.stderr, flush=True)

    with ExitStack() as stack:
        executor = None
        if args.scheduler is not None:
            executor = stack.enter_context(dask_executor(args.scheduler))
        results = align_batch(
            pairs,
            executor,
            margin_seconds=args.margin,
            settings=_settings(args),
            max_workers=args.workers,
            progress=progress,
        )
    failed = sum(not result.ok for result in results)
    with ExitStack() as stack:
        writer = csv.writer(_open_output(stack, args.output), lineterminator="\n")
        writer.writerow(SUMMARY_COLUMNS)
        for result in results:
            output = ""
            if result.alignment is not None and args.out_dir is not None:
                output = os.path.join(args.out_dir, f"{_safe_name(result.pair.id)}.{args.format}")
                with ExitStack() as inner:
                    write_time_map(result.alignment, _open_output(inner, output), args.format)
            writer.writerow(_summary_line(result, output))
    if not args.quiet:
        print(f"{len(results) - failed} of {len(results)} pairs aligned", file=sys.stderr)
    return EXIT_PARTIAL if failed else EXIT_OK


def _safe_name(pair_id: str) -> str:
    return "".join(c if c.isalnum() or c in "-_." else "_" for c in pair_id) or "pair"


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    _check_usage(parser, args)
    try:
        if args.demo:
            return _run_demo(args)
        if args.batch is not None:
            return _run_batch(args)
        return _run_pair(args)
    except AudioFileError as error:
        print(f"velkalign: error: {error}", file=sys.stderr)
        return EXIT_INPUT
    except SettingsError as error:
        print(f"velkalign: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except (VelkAlignError, MissingDependencyError) as error:
        print(f"velkalign: error: {error}", file=sys.stderr)
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
