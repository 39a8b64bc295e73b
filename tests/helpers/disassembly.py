"""The instructions of a built shared object, for what no result shows by
itself: that no fused multiply-add was compiled in, on the processor the
object was built for (x86-64 or aarch64), whichever machine runs the test.
"""
from __future__ import annotations

import platform
import re
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

# One line of `objdump -d --no-show-raw-insn`: address, mnemonic, operands.
_INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+([a-z][\w.]*)\s*(.*)$")


@dataclass(frozen=True)
class Family:
    name: str
    objdumps: tuple[str, ...]  # the disassemblers that read it, in order
    fused: tuple[str, ...]     # mnemonics (or their prefixes) that fuse
    prefix_match: bool

    def is_fused(self, mnemonic: str) -> bool:
        if self.prefix_match:
            return mnemonic.startswith(self.fused)
        return mnemonic in self.fused

    def vector_arithmetic(self, mnemonic: str, operands: str) -> bool:
        """A packed double add or divide, as only the vector kernels have."""
        if self.name == "x86-64":
            return mnemonic in ("addpd", "vaddpd", "divpd", "vdivpd")
        return mnemonic in ("fadd", "fdiv") and ".2d" in operands


# ELF e_machine numbers.
FAMILIES = {
    62: Family("x86-64", ("objdump", "x86_64-linux-gnu-objdump"),
               ("vfmadd", "vfmsub", "vfnmadd", "vfnmsub"), prefix_match=True),
    183: Family("aarch64", ("aarch64-linux-gnu-objdump", "objdump"),
                ("fmla", "fmls", "fmadd", "fmsub", "fnmadd", "fnmsub",
                 "fmad", "fmsb", "fnmla", "fnmls"), prefix_match=False),
}


def family_of(path: Path) -> Family | None:
    header = Path(path).read_bytes()[:20]
    if header[:4] != b"\x7fELF" or header[5] != 1:
        return None  # not a little-endian ELF object
    return FAMILIES.get(int.from_bytes(header[18:20], "little"))


def instructions(path: Path) -> tuple[Family, list[tuple[str, str]]] | None:
    """(family, [(mnemonic, operands), ...]) of every instruction, or None
    when no disassembler here reads the object."""
    family = family_of(path)
    if family is None:
        return None
    for name in family.objdumps:
        if name == "objdump" and family.name == "aarch64" and platform.machine() not in (
                "aarch64", "arm64"):
            continue  # the build machine's own objdump reads only its own code
        tool = shutil.which(name)
        if tool is None:
            continue
        done = subprocess.run([tool, "-d", "--no-show-raw-insn", str(path)],
                              capture_output=True, text=True)
        found = [(m.group(1), m.group(2)) for m in map(_INSTRUCTION.match,
                                                       done.stdout.splitlines()) if m]
        if done.returncode == 0 and found:
            return family, found
    return None
