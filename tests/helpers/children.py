"""Python children with a chosen VELK_VARIANT: the switch is read once, at
import, so each variant needs a process of its own."""
from __future__ import annotations

import os
import re
import subprocess
import sys


def run_child(variant: str | None, code: str) -> subprocess.CompletedProcess[str]:
    """Run `code` in a new interpreter with VELK_VARIANT set to `variant` (unset for None)."""
    env = dict(os.environ)
    env.pop("VELK_VARIANT", None)
    if variant is not None:
        env["VELK_VARIANT"] = variant
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=600)


def offered_variants() -> list[str]:
    """The variants this processor offers, as a refused import lists them."""
    child = run_child("no-such-variant", "import velk")
    found = re.search(r"offers: (.*)$", child.stderr.strip().splitlines()[-1])
    assert found, child.stderr
    return found.group(1).split(", ")
