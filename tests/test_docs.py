"""The README and docs/*.md: every ```python block runs (on CPU, each in a
namespace of its own, warnings as errors), so an example cannot drift from the
operators; their links resolve; and the generated tables' markers are in the
document each generator writes into."""

import re
import warnings
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DOCUMENTS = [README, *sorted((ROOT / "docs").glob("*.md"))]

# A fenced block: its language tag, then its text up to the closing fence.
FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.M | re.S)
# Blocks that are not meant to run: commands and output.
NOT_RUN = {"sh", "text"}
# A Markdown link or image to a file of the tree (not a web address or an anchor).
LINK = re.compile(r"\]\((?!https?:|#)([^)\s#]+)(?:#[^)]*)?\)")


def blocks(path):
    """(language, line of the block's first code line, code) of each fenced block."""
    text = path.read_text()
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start(2)) + 1
        yield match.group(1).strip(), line, match.group(2)


# Blocks that compile C++ with AOTInductor take a minute.
SLOW = "aoti_compile_and_package"


def python_blocks():
    return [pytest.param(path, line, code, id=f"{path.relative_to(ROOT)}:{line}",
                         marks=[pytest.mark.slow] if SLOW in code else [])
            for path in DOCUMENTS for language, line, code in blocks(path)
            if language == "python"]


def test_every_block_runs_or_is_marked_not_to_run():
    # An untagged block, or one tagged "py" or "bash", would silently escape
    # the test below.
    assert {ROOT / "docs" / "development.md", ROOT / "docs" / "performance.md"} <= set(DOCUMENTS)
    for path in DOCUMENTS:
        for language, line, _ in blocks(path):
            assert language == "python" or language in NOT_RUN, (
                f"{path.relative_to(ROOT)}:{line}: block tagged {language!r}")
    assert any(language == "python" for language, _, _ in blocks(README))


@pytest.mark.parametrize("path, line, code", python_blocks())
def test_python_block_runs(path, line, code):
    # Padded to the block's line, so a traceback names the line of the document.
    program = compile("\n" * (line - 1) + code, str(path), "exec")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        exec(program, {"__name__": "__docs__"})


@pytest.mark.parametrize("path", DOCUMENTS, ids=lambda p: str(p.relative_to(ROOT)))
def test_links_resolve(path):
    targets = LINK.findall(path.read_text())
    missing = [t for t in targets if not (path.parent / t).exists()]
    assert not missing, f"{path.relative_to(ROOT)} links to missing files: {missing}"


def generators():
    import gpu_model
    import kernel_resources
    import report

    # (generator, the document it writes into, its markers)
    return [("benchmarks/report.py", report.DOCS, report.DOCS_START, report.DOCS_END),
            ("scripts/kernel_resources.py", kernel_resources.DOCS, kernel_resources.BEGIN,
             kernel_resources.END),
            ("benchmarks/gpu_model", gpu_model.DOCS, gpu_model.BEGIN,
             gpu_model.END)]


def test_generated_sections_are_where_their_generators_write():
    for name, target, begin, end in generators():
        assert target == ROOT / "docs" / "performance.md", name
        text = target.read_text()
        assert text.count(begin) == 1 and text.count(end) == 1, name
        assert text.index(begin) < text.index(end), name
