"""The read-along page in a real headless browser: it plays the recording it
links, highlights the fragment and word being spoken, and seeks on a click.

Needs Debian's chromium and chromium-driver (CI installs them) and selenium
(the test extra); skipped without them."""
from __future__ import annotations

import shutil

import pytest

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from velkalign.cli import main  # noqa: E402

DRIVER = shutil.which("chromedriver")
BROWSER = shutil.which("chromium")
pytestmark = pytest.mark.skipif(DRIVER is None or BROWSER is None,
                                reason="needs chromium and chromium-driver")


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = BROWSER
    for flag in ("--headless=new", "--no-sandbox", "--mute-audio", "--disable-gpu",
                 "--autoplay-policy=no-user-gesture-required", "--allow-file-access-from-files"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    yield driver
    driver.quit()


def test_page_follows_the_recording(recording, tmp_path, browser):
    path, transcript, truth = recording
    folder = tmp_path / "site"
    folder.mkdir()
    local = folder / "talk.wav"
    shutil.copy(path, local)
    page = folder / "page.html"
    assert main(["--text", transcript, str(local), "--words", "-o", str(page), "-q"]) == 0
    browser.get(page.as_uri())
    wait = WebDriverWait(browser, 20)
    wait.until(lambda d: d.execute_script(
        "return document.getElementById('recording').readyState >= 1"))
    duration = browser.execute_script("return document.getElementById('recording').duration")
    assert duration == pytest.approx(truth[-1][1], abs=2.0)  # the linked file was loaded

    def shown():
        return browser.execute_script(
            "var f = document.querySelectorAll('.fragment'), w = document.querySelectorAll('.word');"
            "return [Array.prototype.findIndex.call(f, n => n.classList.contains('current')),"
            "        Array.prototype.findIndex.call(w, n => n.classList.contains('current'))];")

    words_before = [0]
    for _, _, words in truth:
        words_before.append(words_before[-1] + len(words))
    for fragment, (begin, end, words) in enumerate(truth):
        middle = (words[1][0] + words[1][1]) / 2  # the middle of the fragment's second word
        browser.execute_script(
            f"document.getElementById('recording').currentTime = {middle};")
        wait.until(lambda d: shown() == [fragment, words_before[fragment] + 1])
    # A click on the third fragment plays from its begin.
    browser.find_elements("css selector", ".fragment")[2].click()
    wait.until(lambda d: shown()[0] == 2)
    now = browser.execute_script("return document.getElementById('recording').currentTime")
    assert truth[2][0] - 0.1 <= now <= truth[2][1]
