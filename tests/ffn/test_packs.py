"""The parameter packs of the state-aware passes: one table in tessarn.ffn
(names and shapes), the same positions in the C++ passes."""

import pathlib
import re

import pytest
import torch

from tessarn import _corelib, ffn

HEADER = pathlib.Path(__file__).resolve().parents[2] / "densora" / "csrc" / "densora.h"


def cpp_positions(namespace):
    """The names of the C++ enum of a pack, in order (without its `size`)."""
    text = HEADER.read_text()
    block = re.search(rf"namespace {namespace} {{\s*enum : size_t {{(.*?)}};", text, re.S)
    assert block, f"no enum in namespace {namespace} of {HEADER.name}"
    names = re.findall(r"^\s*(\w+),?(?:\s*//.*)?$", block.group(1), re.M)
    assert names[-1] == "size"
    return names[:-1]


@pytest.mark.parametrize("namespace,table", [("state_pack", ffn.STATE_PACK),
                                             ("virtual_pack", ffn.VIRTUAL_PACK)])
def test_the_passes_read_the_packs_in_the_tables_order(namespace, table):
    assert cpp_positions(namespace) == [entry.name for entry in table]


def test_pack_shapes_follow_the_table():
    sizes = dict(D=16, S=12, E=8, O=10, H=20, R=3)
    state = ffn.pack_shapes(ffn.STATE_PACK, **sizes)
    assert state[0] == (36, 16) and state[2] == (24, 12) and state[5] == (10, 12)
    assert state[-3:] == [(1,), (1,), (1,)]
    assert ffn.pack_shapes(ffn.VIRTUAL_PACK, **sizes)[7] == (3, 20)
    with pytest.raises(TypeError, match="needs the size O"):
        ffn.pack_shapes(ffn.STATE_PACK, D=1, S=1, E=1)
    with pytest.raises(ValueError, match="not a pack dimension"):
        ffn.pack_shapes([ffn.PackEntry("bad", ("2s",))], S=1)


@pytest.mark.parametrize("door", ["_corelib", "operator"])
def test_a_pass_takes_the_packs_the_tables_describe(door):
    D, S, E, O, H, R = 6, 5, 4, 3, 7, 2
    g = torch.Generator().manual_seed(0)

    def build(pack):
        return [torch.randn(s, generator=g) * 0.3
                for s in ffn.pack_shapes(pack, D=D, S=S, E=E, O=O, H=H, R=R)]

    x, esa, prev_esa, state = (torch.randn(2, n, generator=g) for n in (D, E, E, S))
    fn = (_corelib if door == "_corelib" else torch.ops.tessarn_corelib)
    update, next_state = fn.virtual_state_aware_forward_packed(
        x, esa, prev_esa, state, build(ffn.STATE_PACK), build(ffn.VIRTUAL_PACK), R)
    assert update.shape == (2, O) and next_state.shape == (2, S)
