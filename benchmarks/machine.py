"""The processor's /proc/cpuinfo model line, printed with every speed figure
by the benchmarks of this folder (each runs as a script from here)."""
from __future__ import annotations


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.strip()
    except OSError:
        pass
    return "model name: unknown"
