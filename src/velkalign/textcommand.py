"""`velkalign --text TRANSCRIPT RECORDING`: the command's text mode, a shell over `align_text`."""
from __future__ import annotations

import argparse
import os
from typing import Any

from .errors import MissingDependencyError, SettingsError
from .command import Run
from .features.mfcc import FeatureSettings
from .inputs.transcripts import SPLITS
from .outputs.formats import FORMATS, format_for

TEXT_HELP = """\
text mode: velkalign --text TRANSCRIPT RECORDING [-o OUT]
  speaks the transcript with espeak-ng, aligns the speech with RECORDING and
  writes where each fragment (one per non-empty line; --split sentences or
  paragraphs for prose; the cues of an .srt or .vtt file) is spoken. The
  format follows OUT's extension (.srt, .vtt, .json, .csv, .TextGrid, .html
  for a read-along page) or --format; JSON on standard output without -o.
  Needs the text extra: pip install "velk[text]".
"""


def add_arguments(parser: argparse.ArgumentParser, modes: Any) -> None:
    modes.add_argument(
        "--text", metavar="TRANSCRIPT",
        help="align TRANSCRIPT (text, .srt or .vtt) with the one recording given "
        "(velkalign --text TRANSCRIPT RECORDING)",
    )
    modes.add_argument(
        "--list-languages", action="store_true",
        help="list the languages (and voices) the synthesizer speaks, for --language",
    )
    group = parser.add_argument_group("text (with --text)")
    group.add_argument("--language", default="en", metavar="CODE",
                       help="the transcript's language, an espeak-ng code (default en)")
    group.add_argument("--voice", metavar="NAME",
                       help="an espeak-ng voice or variant (f3, m2, ...) to speak it with")
    group.add_argument("--split", choices=SPLITS,
                       help="how plain text is cut into fragments (default lines)")
    group.add_argument("--words", action="store_true", help="also time every word")


def check_usage(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """The text mode's own usage rules (argparse's exit 2 on a breach)."""
    text_only = {"language": args.language != "en", "voice": args.voice is not None,
                 "split": args.split is not None, "words": args.words}
    if args.text is None and not args.list_languages:
        for option, given in text_only.items():
            if given:
                parser.error(f"--{option} is only used with --text")
        return
    if args.list_languages:
        if args.text is not None or args.first is not None or args.demo or args.batch:
            parser.error("--list-languages is used alone")
        return
    if args.demo or args.batch:
        parser.error("--text excludes --demo and --batch")
    if args.first is None or args.second is not None:
        parser.error("give one recording with --text: velkalign --text TRANSCRIPT RECORDING")
    for option in ("margin", "plot"):
        if getattr(args, option) is not None:
            parser.error(f"--{option} is not used with --text")
    try:
        format_for(args.format, args.output)
        _check_language(args.language, args.voice)
    except SettingsError as error:
        parser.error(str(error))


def _check_language(language: str, voice: str | None) -> None:
    from .inputs.synthesis import get_synthesizer

    try:
        engine = get_synthesizer()
    except MissingDependencyError:
        return  # reported as the missing extra when the run starts
    engine.check_language(language, voice)


def list_languages() -> int:
    from .inputs.synthesis import get_synthesizer

    engine = get_synthesizer()
    for code, name in engine.languages():
        print(f"{code:<12} {name}")
    return 0


def run_text(args: argparse.Namespace, run: Run, settings: FeatureSettings) -> int:
    """Check everything that can be checked, align, write the output; the exit code."""
    from .command import EXIT_OK, EXIT_UNTRUSTED, check_audio_libraries, check_distinct
    from .command import check_module, feature_progress, warn_about_inputs
    from .inputs.audio import audio_info
    from .pipeline import align_text
    from .inputs.transcripts import read_transcript

    check_audio_libraries(resampling=True)
    for module in ("espeakng_loader", "sentencex"):
        check_module(module, "--text", "'velk[text]'")
    transcript = read_transcript(args.text, args.split, args.language)
    info = audio_info(args.first)
    outputs = [args.output] if args.output not in (None, "-") else []
    check_distinct(outputs, [args.text, args.first])
    target = run.output(args.output)
    target.prepare()
    warn_about_inputs(run, [info])
    chosen = format_for(args.format, args.output)

    def spoken(done: int, total: int) -> None:
        run.progress.count("speaking the text", done, total)

    result = align_text(
        args.first, transcript, language=args.language, words=args.words, voice=args.voice,
        settings=settings, progress=feature_progress(run),
        synthesis_progress=spoken if run.progress.enabled else None,
    )
    with target.writing() as stream:
        chosen.write(result, stream, None if target.is_stdout else os.fspath(args.output))
    run.commit()
    if not result.warnings:
        return EXIT_OK
    for warning in result.warnings:
        run.warn(warning)
    return EXIT_UNTRUSTED if args.strict else EXIT_OK


def format_names() -> tuple[str, ...]:
    """The text formats' names, for the command's --format choices."""
    return tuple(FORMATS)
