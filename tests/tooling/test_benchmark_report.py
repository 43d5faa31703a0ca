"""benchmarks/report.py: one run of every benchmark gives one table row and one
chart bar per case (and a row per small input in the table of doors), every
case compares a result with the same result, and --docs replaces only the
report's own section."""

import subprocess
import sys
from itertools import chain
from pathlib import Path

import pytest
import torch

import report

pytestmark = pytest.mark.plain_only

ROOT = Path(__file__).resolve().parents[2]

token_layout = report.token_layout


def table(text, header):
    """The cells of each row of the Markdown table whose header line starts
    with `header`."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("| "):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def ratio(cell):
    value = float(cell)
    assert 0 < value < 1000, cell
    return value


@pytest.mark.slow
@pytest.mark.timed
def test_report_has_every_case_and_a_chart(tmp_path):
    subprocess.run([sys.executable, str(ROOT / "benchmarks/report.py"), "--repeat", "1",
                    "--out", str(tmp_path)], check=True, capture_output=True, text=True)
    text = (tmp_path / "report.md").read_text()

    rows = table(text, "| benchmark |")
    layout = [c[0] for c in token_layout.cases()]
    backward = [c[0] for c in token_layout.backward_cases()]
    others = ([c[0] for c in report.bolt.cases()]
              + ["state_aware_forward_packed",
                 "virtual_state_aware_forward_packed (H 1024, 4 refinements)"])
    assert [row[1] for row in rows] == layout + backward + others
    benches = [row[0] for row in rows]
    assert benches[:len(layout) + len(backward)] == (
        ["token layout, 1 thread"] * len(layout)
        + ["token layout backward, 1 thread"] * len(backward))
    for bench, _, _, _, vs_peer, of_copy, vs_forward in rows:
        ratio(vs_peer)
        # The layout moves have a copy to compare with; the backward rows
        # alone have a forward.
        assert (of_copy != "") == bench.startswith("token layout")
        if of_copy:
            ratio(of_copy)
        assert (vs_forward != "") == (bench == "token layout backward, 1 thread")
        if vs_forward:
            ratio(vs_forward)

    channels_last = table(text, report.CHANNELS_LAST_HEADER)
    assert [row[0] for row in channels_last] == [c[0] for c in token_layout.channels_last_cases()]
    for _, ours, contiguous, peer, *ratios in channels_last:
        assert all(float(ms) > 0 for ms in (ours, contiguous, peer))
        for cell in ratios:
            ratio(cell)

    fixed = table(text, "| backward's fixed cost")
    assert [row[0] for row in fixed] == [c[0] for c in token_layout.backward_fixed_cases()]
    assert all(float(us) > 0 for row in fixed for us in row[1:])

    # One row per patch move of the instances' case; an instance runs here
    # or names the flags this CPU lacks.
    instances = table(text, report.INSTANCES_HEADER)
    assert [row[0] for row in instances] == [m.name for m in token_layout.instance_moves()]
    assert any("channels_last" in row[0] for row in instances)
    for _, *cells in instances:
        for capability, cell in zip(token_layout.INSTANCES, cells, strict=True):
            missing = token_layout.lacking(capability)
            if missing:
                assert cell == f"not run: CPU lacks {', '.join(missing)}"
            else:
                of_copy, ms, *over_default = cell.split(", ")
                ratio(of_copy.removesuffix(" of copy"))
                assert float(ms.removesuffix(" ms")) > 0
                # Above the baseline, the baseline's time over this one's.
                assert len(over_default) == (capability != "default")
                for speedup in over_default:
                    ratio(speedup.removesuffix("x default"))

    small = table(text, "| small input")
    assert [row[0] for row in small] == [c[0] for c in token_layout.small_cases()]
    for _, ours_us, *ratios, fixed_same, fixed_user in small:
        assert float(ours_us) > 0
        for cell in ratios:
            ratio(cell)
        for fixed in (fixed_same, fixed_user):
            assert all(float(us) > 0 for us in fixed.split(" / ")) and fixed.count("/") == 2

    assert (tmp_path / "ratios.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def small_sizes(monkeypatch):
    # The benchmark's own builders at sizes that take milliseconds; a scan
    # grid of 6 x 6 has a column snake unlike its inverse.
    for name, sizes in (("PATCH_SIZES", [(2, 32, 8), (1, 28, 14)]),
                        ("CHANNELS_LAST_SIZES", [(2, 32, 8)]),
                        ("BACKWARD_PATCH_SIZES", [(2, 32, 8)]),
                        ("BACKWARD_CHANNELS_LAST_SIZES", [(2, 32, 8)]),
                        ("SMALL_PATCH_SIZES", [(1, 28, 14)]),
                        ("SCAN_SIZES", [(2, 6, 5)]), ("BACKWARD_SCAN_SIZES", [(2, 6, 5)]),
                        ("SMALL_SCAN_SIZES", [(1, 6, 3)])):
        monkeypatch.setattr(token_layout, name, sizes)


def test_neighbourhoods_give_each_case_its_three_fractions(monkeypatch):
    sizes = [(2, 32, 8), (1, 28, 14)]
    monkeypatch.setattr(token_layout, "NEIGHBOURHOOD_SIZES", sizes)
    rows = token_layout.measure_neighbourhoods(1)
    assert [r["case"] for r in rows] == [
        next(token_layout.patch_moves(dtype, *size)).name
        for dtype in token_layout.NEIGHBOURHOOD_DTYPES for size in sizes]
    for r in rows:
        for way in ("blocks", "alternating", "among"):
            ratio(r[way])
        assert len(r["copy ms"]) == 3 and all(t > 0 for t in r["copy ms"])
    # In and out: twice the bytes of the 2x3x32x32 float32 images.
    assert rows[0]["MiB"] == 2 * 2 * 3 * 32 * 32 * 4 / 2**20


def test_every_case_times_equal_results(small_sizes):
    # A peer that computed something else (the other scan order, another
    # permutation of the patch pixels) would make its ratio a claim about
    # nothing; so would a backward that left the gradient's shape.
    for name, _, ours, peer in token_layout.cases():
        assert torch.equal(ours(), peer()), name
    for name, source, ours, contiguous, peer in token_layout.channels_last_cases():
        assert source.is_contiguous(memory_format=torch.channels_last), name
        assert not source.is_contiguous(), name
        assert torch.equal(ours(), contiguous()) and torch.equal(ours(), peer()), name
    for name, source, forward, ours, peer in chain(token_layout.backward_cases(),
                                                    token_layout.backward_fixed_cases()):
        grad = ours()
        assert grad.shape == source.shape and torch.equal(grad, peer()), name
        assert torch.equal(ours(), grad), name  # the kept graph runs again
        assert not forward().requires_grad, name
    for name, source, calls, fixed in token_layout.small_cases():
        expected = calls["same", "ours"]()
        assert not torch.equal(expected.flatten(), source.flatten()), name
        for (door, who), call in calls.items():
            assert torch.equal(call(), source if who == "copy" else expected), (name, door, who)
        assert set(fixed) == set(calls)


def test_docs_section_is_replaced_and_nothing_else(tmp_path):
    # The project's document holds the section: tests/packaging/test_docs.py checks it.
    doc = tmp_path / "performance.md"
    doc.write_text(f"intro\n{report.DOCS_START}\nold table\n{report.DOCS_END}\nrest\n")
    report.update_docs("new table\n", doc)
    assert doc.read_text() == (f"intro\n{report.DOCS_START}\nnew table\n"
                               f"{report.DOCS_END}\nrest\n")
