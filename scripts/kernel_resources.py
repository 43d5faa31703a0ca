"""Prints the registers per thread, static shared memory and local memory
(spills and local arrays) of every kernel in the built extension modules, per
GPU architecture, as a Markdown table.

    .venv/bin/python scripts/kernel_resources.py              # one row per kernel template
    .venv/bin/python scripts/kernel_resources.py --by-dtype   # one row per instance
    .venv/bin/python scripts/kernel_resources.py path/to/lib.so ...
    .venv/bin/python scripts/kernel_resources.py --docs       # rewrite docs/performance.md's table

Without paths it reads every ``tessarn/_*.so`` of this tree. The numbers come
from ``cuobjdump --dump-resource-usage``, the kernel list is cross-checked
against the entry points in each cubin's symbol table, and any kernel that
uses local memory is reported on stderr. The reading of cuobjdump's output
lives in benchmarks/gpu_model/machine_code.py, beside the cost model's reading
of the SASS; this script tabulates it.
"""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))

from gpu_model.machine_code import (  # noqa: E402,F401  (the parsers, used by the tests too)
    DTYPE_ORDER, ParseError, default_libraries, load_resources, parse_resource_usage,
    read_library, split_name, template_key)
from gpu_model.report import DOCS, argument_parser, replace_section  # noqa: E402

BEGIN, END = "<!-- kernel-resources:begin -->", "<!-- kernel-resources:end -->"


def _arch_key(arch):
    return int(re.sub(r"\D", "", arch))


def _span(values):
    low, high = min(values), max(values)
    return str(low) if low == high else f"{low}–{high}"


def markdown_table(libraries, by_dtype=False):
    """libraries: [(module name, functions, entries)]. Only entry points
    (kernels) are listed, one row per template and variant (the template
    arguments other than the element and index types: k<T, true>); cells hold
    registers per thread, as min–max over the dtypes and index types in the
    compact form (over the index types with --by-dtype), the static shared
    memory and the local memory (stack frame, where spilled registers go, and
    local arrays) per thread."""
    kernels = [(module, f) for module, functions, entries in libraries
               for f in functions if f.mangled in entries.get(f.arch, ())]
    archs = sorted({f.arch for _, f in kernels}, key=_arch_key)
    rows = {}
    for module, f in kernels:
        key = (module, f.template, f.variant, f.dtype if by_dtype else "")
        rows.setdefault(key, []).append(f)

    def order(key):
        module, template, variant, dtype = key
        rank = DTYPE_ORDER.index(dtype) if dtype in DTYPE_ORDER else len(DTYPE_ORDER)
        return module, template, variant, rank, dtype

    head = (["Module", "Kernel"] + (["dtype"] if by_dtype else []) + archs
            + ["Shared (bytes)", "Local (bytes)"])
    numbers = len(archs) + 2
    lines = ["| " + " | ".join(head) + " |",
             "|" + "|".join(["---"] * (len(head) - numbers) + ["--:"] * numbers) + "|"]
    for key in sorted(rows, key=order):
        module, template, variant, dtype = key
        kernel = template + (f"<T, {variant}>" if variant else "")
        cells = [f"`{module}`", f"`{kernel}`"] + ([dtype] if by_dtype else [])
        for arch in archs:
            regs = [f.registers for f in rows[key] if f.arch == arch]
            cells.append(_span(regs) if regs else "—")
        cells.append(_span([f.shared for f in rows[key]]))
        cells.append(_span([sum(f.local_memory().values()) for f in rows[key]]))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main(argv=None):
    parser = argument_parser(__doc__.split("\n\n")[0])
    parser.add_argument("--by-dtype", action="store_true",
                        help="one row per kernel template and dtype")
    options = parser.parse_args(argv)
    paths = options.libraries or default_libraries()
    if not paths:
        raise SystemExit("no built libraries in tessarn/: run scripts/build.sh")
    libraries = []
    for path in paths:
        functions, entries = load_resources(path)
        libraries.append((path.name.split(".")[0], functions, entries))
    table = markdown_table(libraries, options.by_dtype)
    print(table)
    if options.docs:
        replace_section(DOCS, table, BEGIN, END)
    for module, functions, _ in libraries:
        for f in functions:
            if f.local_memory():
                print(f"local memory: {module} {f.arch} {f.short_name}: {f.registers} registers, "
                      f"{f.local_memory()}", file=sys.stderr)


if __name__ == "__main__":
    main()
