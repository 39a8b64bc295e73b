"""A read-along page: one HTML file that plays the recording and follows it in the text.

The page holds its style, its script and the times; the recording is not
copied into it but referred to by its path relative to the page, so page
and recording travel together. While the recording plays, the fragment
being spoken is highlighted (and the word, with --words) and kept in view;
clicking a fragment or word plays from its begin.
"""
from __future__ import annotations

import html
import json
import os
import urllib.parse
from typing import IO, TYPE_CHECKING

from .base import TextFormat

if TYPE_CHECKING:
    from ...alignment.text import Fragment, TextAlignment, Word

STYLE = """
body { font: 1.15rem/1.6 Georgia, serif; max-width: 42rem; margin: 0 auto; padding: 0 1rem 40vh; }
header { position: sticky; top: 0; background: #fff; padding: .6rem 0; border-bottom: 1px solid #ddd; }
audio { width: 100%; }
.warning { color: #8a4b00; font-size: .9rem; }
.fragment { cursor: pointer; border-radius: .2rem; padding: 0 .1rem; }
.fragment.current { background: #fff1a8; }
.word { cursor: pointer; border-radius: .2rem; }
.word.current { background: #ffc94d; }
p.text { margin: .4rem 0; white-space: pre-wrap; }
"""

# Finds the item whose [begin, end) holds t by bisection over the begins (the
# items are in order); t in a pause after an item keeps that item current
# until the next one begins.
SCRIPT = """
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("velkalign-times").textContent);
  var audio = document.getElementById("recording");
  function current(begins, t) {
    var lo = 0, hi = begins.length - 1, found = -1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (begins[mid] <= t) { found = mid; lo = mid + 1; } else { hi = mid - 1; }
    }
    return found;
  }
  function tracker(selector, items) {
    var nodes = document.querySelectorAll(selector);
    var begins = items.map(function (item) { return item[0]; });
    var shown = -1;
    return function (t, scroll) {
      var k = current(begins, t);
      if (k === shown) { return; }
      if (shown >= 0) { nodes[shown].classList.remove("current"); }
      if (k >= 0) {
        nodes[k].classList.add("current");
        if (scroll && nodes[k].scrollIntoView) { nodes[k].scrollIntoView({block: "center", behavior: "smooth"}); }
      }
      shown = k;
    };
  }
  var fragments = tracker(".fragment", data.fragments);
  var words = tracker(".word", data.words);
  function update() {
    fragments(audio.currentTime, true);
    words(audio.currentTime, false);
  }
  function follow() { update(); if (!audio.paused) { window.requestAnimationFrame(follow); } }
  audio.addEventListener("timeupdate", update);
  audio.addEventListener("seeked", update);
  audio.addEventListener("play", follow);
  document.addEventListener("click", function (event) {
    var node = event.target.closest("[data-begin]");
    if (!node) { return; }
    event.stopPropagation();
    audio.currentTime = parseFloat(node.getAttribute("data-begin"));
    update();
    var playing = audio.play();
    if (playing && playing.catch) { playing.catch(function () {}); }
  });
  window.velkalignCurrent = current;
  window.velkalignUpdate = update;
}());
"""


def recording_link(recording: str, output: str | None) -> str:
    """The recording's path relative to the page's folder, as a URL path."""
    folder = os.path.dirname(os.path.abspath(output)) if output else os.getcwd()
    relative = os.path.relpath(os.path.abspath(recording), folder)
    return urllib.parse.quote(relative.replace(os.sep, "/"))


def _span(kind: str, begin: float, text: str) -> str:
    return f'<span class="{kind}" data-begin="{begin:.3f}">{html.escape(text)}</span>'


def _placed_words(fragment: Fragment) -> list[tuple[int, Word]]:
    """Each word with where it stands in the fragment's text, in order; a word
    the text does not hold from there on is left out (of the page and its times)."""
    out, at = [], 0
    for word in fragment.words:
        found = fragment.text.find(word.text, at) if word.text else -1
        if found >= 0:
            out.append((found, word))
            at = found + len(word.text)
    return out


def _fragment_html(fragment: Fragment) -> str:
    parts, at = [], 0
    for found, word in _placed_words(fragment):
        parts.append(html.escape(fragment.text[at:found]))
        parts.append(_span("word", word.begin, word.text))
        at = found + len(word.text)
    parts.append(html.escape(fragment.text[at:]))
    return (f'<p class="text"><span class="fragment" data-begin="{fragment.begin:.3f}" '
            f'data-end="{fragment.end:.3f}">{"".join(parts)}</span></p>')


class Page(TextFormat):
    name = "html"
    extensions = (".html", ".htm")
    description = "a read-along page that plays the recording and highlights the text"

    def write(self, result: TextAlignment, stream: IO[str], output: str | None = None) -> None:
        fragments = [[round(f.begin, 3), round(f.end, 3)] for f in result.fragments]
        words = [[round(word.begin, 3), round(word.end, 3)] for fragment in result.fragments
                 for _, word in _placed_words(fragment)]
        times = json.dumps({"fragments": fragments, "words": words}).replace("</", "<\\/")
        title = html.escape(os.path.basename(result.recording))
        warnings = "".join(f'<p class="warning">{html.escape(w)}</p>' for w in result.warnings)
        body = "\n".join(_fragment_html(fragment) for fragment in result.fragments)
        stream.write(
            "<!DOCTYPE html>\n<html lang=\"" + html.escape(result.language) + "\">\n<head>\n"
            "<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            f"<title>{title}</title>\n<style>{STYLE}</style>\n</head>\n<body>\n"
            f"<header><audio id=\"recording\" controls preload=\"metadata\" "
            f"src=\"{html.escape(recording_link(result.recording, output))}\"></audio>"
            f"{warnings}</header>\n<main>\n{body}\n</main>\n"
            f"<script type=\"application/json\" id=\"velkalign-times\">{times}</script>\n"
            f"<script>{SCRIPT}</script>\n</body>\n</html>\n"
        )


FORMAT = Page()
