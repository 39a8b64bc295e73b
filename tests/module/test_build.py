"""The shipped module as its build left it: bit-for-bit arithmetic needs
every product rounded before its sum, and so no fused multiply-add
anywhere in the object (GCC would contract to one on aarch64 by default,
and the vector kernels of x86-64 sit beside FMA-capable code), while the
vector kernels of its processor family must be there."""
from __future__ import annotations

import pytest
import velk

from helpers import disassembly


def test_module_contains_no_fused_multiply_add():
    found = disassembly.instructions(velk.__file__)
    if found is None:
        pytest.skip("no disassembler here reads the module")
    family, listing = found
    assert any(family.vector_arithmetic(*insn) for insn in listing), (
        f"no vector kernel in the {family.name} module")
    fused = [" ".join(insn) for insn in listing if family.is_fused(insn[0])]
    assert fused == [], f"fused multiply-adds in the {family.name} module: {fused[:5]}"


def test_the_check_sees_a_fused_multiply_add():
    """The mnemonics the test above looks for are the ones objdump prints."""
    x86, arm = disassembly.FAMILIES[62], disassembly.FAMILIES[183]
    cases = [(x86, "vfmadd231pd", True), (x86, "vfnmsub132sd", True), (x86, "vmulpd", False),
             (x86, "vaddpd", False), (arm, "fmla", True), (arm, "fmadd", True),
             (arm, "fnmsub", True), (arm, "fmul", False), (arm, "fadd", False),
             (arm, "fmlal", False)]
    assert [family.is_fused(mnemonic) for family, mnemonic, _ in cases] == [
        fused for _, _, fused in cases]
