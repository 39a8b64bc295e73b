"""The `velkalign` command."""
from __future__ import annotations

import argparse
import csv
import os
import re
import signal
import stat
import sys
import textwrap
import threading
import traceback
import warnings
from collections.abc import Iterator, Sequence
from contextlib import ExitStack, contextmanager
from dataclasses import replace
from typing import Any, NoReturn

from .alignment.align import Alignment, align_features, margin_to_delta
from .batch import BatchPair, BatchResult, align_batch, dask_executor, read_manifest
from .errors import (
    AudioFileError,
    OutputError,
    SettingsError,
    TranscriptError,
    VelkAlignError,
    VelkAlignWarning,
)
from .features.mfcc import NORMALIZATIONS, FeatureSettings
from .inputs.audio import audio_info
from .outputs.plot import check_plotting, plot_format
from .outputs.writing import FORMATS, OutputFile, StdoutClosed, write_time_map
from .pipeline import load_pair
from . import textcommand
from .command import EXIT_BROKEN_PIPE, EXIT_CODES, EXIT_FAILED, EXIT_INPUT, EXIT_INTERRUPTED
from .command import EXIT_OK, EXIT_PARTIAL, EXIT_UNTRUSTED, EXIT_USAGE, Run
from .command import check_audio_libraries, check_distinct, check_module, feature_progress
from .command import warn_about_inputs

def _exit_codes_text() -> str:
    lines = []
    for code, meaning in EXIT_CODES:
        body = textwrap.wrap(meaning, 66)
        lines.append(f"{code:>5}  {body[0]}")
        lines.extend(f"       {line}" for line in body[1:])
    return "\n".join(lines)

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

Before any audio is decoded, velkalign checks that every input can be read
and holds samples, that every output can be written and is not one of the
inputs, and that the libraries the options need are installed. Outputs are
written to a temporary file beside the target and renamed into place when
complete: a failed or interrupted run leaves an existing file as it was.
Progress bars go to standard error when it is a terminal (not with --quiet).

Every alignment checks itself: when its path runs along the edge of the
band it searched, matches no better than the second file shuffled against
the first (unrelated files, silence, a hum), maps speech onto other speech
far faster than the rest, or the inputs make the result meaningless (one
file a small part of the other, nearly no sound), one warning line on
standard error names the problem and what to do; --strict makes it exit
code 5.

The MFCCs are normalised per file before they are compared (--normalization,
default meanvar+deltas: each coefficient less its mean and divided by its
spread over the file, the level then weighted 1.75, with each slope
appended at half that spread), so that level, microphone, telephone line and
noise floor do not count; raw keeps them as computed. A text (--text) is aligned on mean+deltas, the same without the
division, which times a transcript best.
"""

EPILOG = textcommand.TEXT_HELP + """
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
  standard error; a failing pair is reported and the others still run. The
  summary's last column, "warnings", holds what makes a pair's alignment
  doubtful (empty when nothing does). A manifest without pairs is an input
  error (exit code 3).

exit codes:
"""


USAGE = """\
velkalign [options] FIRST SECOND
       velkalign --batch MANIFEST [options]
       velkalign --demo [options]"""

SHORT_USAGE = "usage: velkalign [options] FIRST SECOND; try 'velkalign --help'"

# The leading parameter name of the Python API's settings messages, and the
# option the command takes it from: the command's errors name its options.
_OPTION_OF = {
    "margin_seconds": "--margin",
    "frame_rate": "--frame-rate",
    "sample_rate": "--sample-rate",
    "n_mfcc": "--n-mfcc",
}
_API_NAME = re.compile(r"^(" + "|".join(_OPTION_OF) + r") ")


def in_option_words(message: str) -> str:
    """A settings message of the Python API, in the command's words."""
    message = _API_NAME.sub(lambda found: _OPTION_OF[found[1]] + " ", message)
    # n_mels has no option; its value is the limit itself.
    return re.sub(r"\bn_mels \((\d+)\)", r"\1", message)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line for the fault and one pointing to the help, instead of
        # the whole usage (argparse's exit code for usage errors is 2,
        # which is EXIT_USAGE).
        self.exit(EXIT_USAGE, f"velkalign: error: {message}\n{SHORT_USAGE}\n")


class _Version(argparse.Action):
    """--version, with the version read only then (see `velkalign.__getattr__`)."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS,
                 default: Any = argparse.SUPPRESS, help: str | None = None) -> None:
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> NoReturn:
        import velkalign

        sys.stdout.write(f"velkalign {velkalign.__version__}\n")
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="velkalign",
        usage=USAGE,
        description=DESCRIPTION,
        epilog=EPILOG + _exit_codes_text() + "\n",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action=_Version, help="print the version and exit")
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
    textcommand.add_arguments(parser, mode)
    out = parser.add_argument_group("output")
    out.add_argument(
        "-o", "--output", metavar="FILE", help="write the time map (batch: the summary) to FILE "
        "instead of standard output"
    )
    # csv or json for a time map; with --text any text format, by default
    # the one of the output's extension.
    out.add_argument("--format", choices=FORMATS + tuple(
        name for name in textcommand.format_names() if name not in FORMATS),
        help="time map format (csv, json; default csv); with --text: "
        f"{', '.join(textcommand.format_names())} (default: from -o's extension, else json)")
    out.add_argument("--json", dest="format", action="store_const", const="json",
                     help="short for --format json")
    out.add_argument(
        "--plot", metavar="IMAGE", help="also draw the path over the band into IMAGE; the "
        "format follows the extension (.png, .svg, .pdf, .jpg, ...)"
    )
    out.add_argument(
        "--out-dir", metavar="DIR", help="batch: write each pair's time map to DIR/ID.FORMAT"
    )
    out.add_argument(
        "-q", "--quiet", action="store_true", help="no progress bars, and in a batch no "
        "line per pair"
    )
    out.add_argument(
        "--debug", action="store_true", help="on an error, also show where it arose (the "
        "traceback); show the libraries' own warnings"
    )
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
        help="exit with code 5 when the alignment finishes with a warning (with --batch: "
        "when any pair does and none failed)",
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
        "--normalization", choices=NORMALIZATIONS, metavar="NAME",
        help="how the MFCCs are normalised per file before they are compared: "
        "meanvar+deltas (the default: each coefficient less its mean over the file and "
        "divided by its spread, so that level, microphone, line and noise floor do not "
        "count, the level weighted 1.75, with each coefficient's slope appended at half "
        "that spread), raw (as "
        "computed), mean (the mean only), meanvar (no slopes), mean+deltas (the default "
        "with --text), "
        "mean+floor (levels 50 dB under the loud frames taken as one silence)",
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
    textcommand.check_usage(parser, args)
    if args.text is not None or args.list_languages:
        try:
            _settings(args).validate()
        except SettingsError as error:
            parser.error(str(error))
        return
    if args.format is None:
        args.format = "csv"
    elif args.format not in FORMATS:
        parser.error(f"--format {args.format} is a format of --text; a time map is csv or json")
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
    if not args.demo and args.demo_dir is not None:
        parser.error("--demo-dir is only used with --demo")
    if args.plot is not None:
        try:
            plot_format(args.plot)
        except SettingsError as error:
            parser.error(f"--plot {error}")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.workers is not None and args.scheduler is not None:
        parser.error("--workers and --scheduler exclude each other")
    try:
        if args.margin is not None:
            margin_to_delta(args.margin, 1.0)
        _settings(args).validate()
    except SettingsError as error:
        parser.error(in_option_words(str(error)))


def _settings(args: argparse.Namespace) -> FeatureSettings:
    """The features the options ask for, over the mode's own defaults (the
    Python API's: `FeatureSettings()` for two recordings, `TEXT_FEATURES` for
    a text), so that the command and the API align alike."""
    defaults = FeatureSettings()
    if args.text is not None:
        from .alignment.text import TEXT_FEATURES as defaults
    return replace(
        defaults, sample_rate=args.sample_rate, frame_rate=args.frame_rate, n_mfcc=args.n_mfcc,
        normalization=args.normalization or defaults.normalization,
    )


def _file_outputs(args: argparse.Namespace) -> list[str]:
    return [name for name in (args.output, args.plot) if name not in (None, "-")]


def _write_alignment(run: Run, alignment: Alignment, map_target: OutputFile | None,
                     plot_target: OutputFile | None) -> None:
    if map_target is not None:
        with map_target.writing() as stream:
            write_time_map(alignment, stream, run.args.format)
    if plot_target is not None:
        from .outputs.plot import plot_alignment

        with plot_target.writing() as stream:
            plot_alignment(alignment, stream, format=plot_format(str(run.args.plot)))
    run.commit()


def _run_pair(args: argparse.Namespace, run: Run) -> int:
    # Everything that can be checked without decoding audio, first.
    check_audio_libraries(resampling=False)
    if args.plot is not None:
        check_plotting()
    infos = [audio_info(args.first), audio_info(args.second)]
    rate = args.sample_rate or infos[0].sample_rate
    if any(info.sample_rate != rate for info in infos):
        check_audio_libraries(resampling=True)
    check_distinct(_file_outputs(args), [args.first, args.second])
    map_target = run.output(args.output)
    plot_target = run.output(args.plot, binary=True) if args.plot is not None else None
    for target in run.outputs:
        target.prepare()
    warn_about_inputs(run, infos)

    features_a, features_b = load_pair(
        args.first, args.second, _settings(args), progress=feature_progress(run)
    )
    run.status(f"aligning {features_a.frames} x {features_b.frames} frames")
    with _ended_at_once_by_ctrl_c(run):
        alignment = align_features(features_a, features_b, args.margin)
    _write_alignment(run, alignment, map_target, plot_target)
    return _report_trust(run, alignment)


def _written_through_a_temporary(target: OutputFile) -> bool:
    """OutputFile's rule: a regular file, or one not there yet, is written
    beside itself and renamed into place; standard output and devices directly."""
    if target.is_stdout:
        return False
    try:
        return stat.S_ISREG(os.stat(os.path.realpath(str(target.name))).st_mode)
    except FileNotFoundError:
        return True
    except OSError:
        return False


@contextmanager
def _ended_at_once_by_ctrl_c(run: Run) -> Iterator[None]:
    """Ctrl-C ends the process at once, also inside a long call of velk.

    velk holds the interpreter lock through an alignment, and Python acts on
    Ctrl-C only between two steps of Python code, so over a wide band the
    run went on for seconds after it. Meanwhile the signal gets its default
    action back: the kernel ends the process on the spot (a shell reports
    130, the code of an interruption; no line is printed). The temporary
    outputs are dropped first, so that none is left behind, and made again
    when the result is written; devices and pipes stay open.
    """
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield  # a caller that handles Ctrl-C its own way keeps it
        return
    for target in run.outputs:
        if _written_through_a_temporary(target):
            target.discard()
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def _report_trust(run: Run, alignment: Alignment) -> int:
    """One warning line for what makes the alignment doubtful; the exit code it calls for."""
    if not alignment.warnings:
        return EXIT_OK
    run.warn("; also ".join(alignment.warnings))
    return EXIT_UNTRUSTED if run.args.strict else EXIT_OK


def _run_demo(args: argparse.Namespace, run: Run) -> int:
    from .demo import format_report, run_demo

    check_audio_libraries(resampling=args.sample_rate is not None)
    if args.plot is not None:
        check_plotting()
    inputs = []
    if args.demo_dir is not None:
        inputs = [os.path.join(args.demo_dir, name)
                  for name in ("demo-original.wav", "demo-warped.wav")]
    check_distinct(_file_outputs(args), inputs)
    report_target = run.output(None)
    # The report holds standard output, so the time map is written only on request.
    map_target = run.output(args.output) if args.output is not None else None
    plot_target = run.output(args.plot, binary=True) if args.plot is not None else None
    for target in run.outputs:
        target.prepare()

    report = run_demo(args.seed, args.margin, _settings(args), args.demo_dir)
    with report_target.writing() as stream:
        stream.write(format_report(report) + "\n")
        if args.demo_dir is not None:
            stream.write(f"files kept: {report.files[0]} {report.files[1]}\n")
    _write_alignment(run, report.alignment, map_target, plot_target)
    return _report_trust(run, report.alignment)


SUMMARY_COLUMNS = (
    "id", "first", "second", "status", "frames_a", "frames_b", "delta", "path_length",
    "output", "error", "warnings",
)


def _pair_error(result: BatchResult) -> str:
    error = result.error or ""
    kind = f"{SettingsError.__name__}: "
    if error.startswith(kind):
        return kind + in_option_words(error[len(kind):])
    return error


def _pair_warnings(result: BatchResult) -> str:
    return "; also ".join(result.alignment.warnings) if result.alignment is not None else ""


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
        _pair_error(result),
        _pair_warnings(result),
    ]


def _pair_output(args: argparse.Namespace, pair: BatchPair) -> str:
    return os.path.join(args.out_dir, f"{_safe_name(pair.id)}.{args.format}")


def _run_batch(args: argparse.Namespace, run: Run) -> int:
    check_audio_libraries(resampling=True)
    if args.scheduler is not None:
        check_module("distributed", "running on Dask", "distributed")
    pairs = read_manifest(args.batch)
    if not pairs:
        # Nothing to do is not success: a script that wrote the manifest got it wrong.
        raise AudioFileError(f"{args.batch}: the manifest lists no pairs; nothing to align")
    inputs = [args.batch] + [name for pair in pairs for name in (pair.first, pair.second)]
    outputs = _file_outputs(args)
    if args.out_dir is not None:
        try:
            os.makedirs(args.out_dir, exist_ok=True)
        except OSError as error:
            raise OutputError(f"{args.out_dir}: cannot create ({error.strerror})") from error
        if not os.access(args.out_dir, os.W_OK | os.X_OK):
            raise OutputError(f"{args.out_dir}: cannot write (Permission denied)")
        outputs += [_pair_output(args, pair) for pair in pairs]
    check_distinct(outputs, inputs)
    summary_target = run.output(args.output)
    summary_target.prepare()

    def progress(result: BatchResult, done: int, total: int) -> None:
        run.progress.count("pairs", done, total)
        if not args.quiet:
            state = "ok" if result.ok else f"FAILED {_pair_error(result)}"
            warned = _pair_warnings(result)
            if warned:
                state = f"ok, warning: {warned}"
            run.progress.note(f"[{done}/{total}] {result.pair.id}: {state}")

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
    with summary_target.writing() as stream:
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(SUMMARY_COLUMNS)
        for result in results:
            output = ""
            if result.alignment is not None and args.out_dir is not None:
                output = _pair_output(args, result.pair)
                target = OutputFile(output)
                try:
                    with target.writing() as pair_stream:
                        write_time_map(result.alignment, pair_stream, args.format)
                    target.commit()
                finally:
                    target.discard()
            writer.writerow(_summary_line(result, output))
    summary_target.commit()
    if not args.quiet:
        run.progress.note(f"{len(results) - failed} of {len(results)} pairs aligned")
    if failed:
        return EXIT_PARTIAL
    warned = [r for r in results if r.alignment is not None and r.alignment.warnings]
    for result in warned:
        assert result.alignment is not None
        run.warn(f"{result.pair.id}: " + "; also ".join(result.alignment.warnings))
    return EXIT_UNTRUSTED if args.strict and warned else EXIT_OK


def _safe_name(pair_id: str) -> str:
    return "".join(c if c.isalnum() or c in "-_." else "_" for c in pair_id) or "pair"


@contextmanager
def _library_warnings(run: Run) -> Iterator[None]:
    """velkalign's own warnings through `Run.warn`; the libraries' only with --debug."""
    with warnings.catch_warnings():
        if not run.args.debug:
            warnings.simplefilter("ignore")
        warnings.simplefilter("always", VelkAlignWarning)
        shown = warnings.showwarning

        def show(message: Any, category: Any, *rest: Any, **named: Any) -> None:
            if issubclass(category, VelkAlignWarning):
                run.warn(str(message))
            else:
                shown(message, category, *rest, **named)

        warnings.showwarning = show
        yield


def _exit_code(error: VelkAlignError) -> int:
    if isinstance(error, (AudioFileError, OutputError, TranscriptError)):
        return EXIT_INPUT
    if isinstance(error, SettingsError):
        return EXIT_USAGE
    return EXIT_FAILED


def _silence_stdout() -> None:
    """Point standard output at /dev/null, so that the interpreter's last
    flush of what is still buffered cannot fail a second time at exit."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _fail(args: argparse.Namespace, message: str) -> None:
    if args.debug:
        traceback.print_exc(file=sys.stderr)
    print(f"velkalign: {message}", file=sys.stderr, flush=True)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    _check_usage(parser, args)
    run = Run(args)
    try:
        with _library_warnings(run):
            try:
                if args.list_languages:
                    return textcommand.list_languages()
                if args.text is not None:
                    return textcommand.run_text(args, run, _settings(args))
                if args.demo:
                    return _run_demo(args, run)
                if args.batch is not None:
                    return _run_batch(args, run)
                return _run_pair(args, run)
            finally:
                run.close()
    except StdoutClosed:
        _silence_stdout()
        return EXIT_BROKEN_PIPE
    except KeyboardInterrupt:
        _fail(args, "interrupted")
        # What is still buffered for standard output is dropped: the run is
        # over, and a full pipe must not hold the exit up.
        _silence_stdout()
        return EXIT_INTERRUPTED
    except VelkAlignError as error:
        message = str(error)
        if isinstance(error, SettingsError):
            message = in_option_words(message)
        _fail(args, f"error: {message}")
        if isinstance(error, OutputError) and str(error).startswith("standard output"):
            _silence_stdout()
        return _exit_code(error)
    except MemoryError:
        _fail(args, "error: out of memory")
        return EXIT_FAILED
    except Exception as error:  # a fault of velkalign's own: one line unless --debug
        _fail(args, f"error: unexpected {type(error).__name__}: {error} "
                    "(--debug shows where)")
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
