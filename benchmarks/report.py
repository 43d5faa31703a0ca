"""Runs every benchmark and writes one report: a Markdown table of all cases
with their ratios, the fixed cost of the layout moves' backward calls, a table
of the small inputs through each door, the patch layouts with each
instruction-set instance of the CPU loops, the GPU cost model's table, and a
bar chart of the ratios.

    .venv/bin/python benchmarks/report.py [--repeat N] [--out DIR] [--docs]

Ratios are speeds, above 1 when ours is faster: "vs peer" is the peer's time
over ours (the peer is the same computation written in plain PyTorch), "of
copy" is a copy of the same bytes' time over ours (1 is the machine's copy
bandwidth, a physical limit for the layout operators), "vs forward" (the
layout moves' backward rows) our forward's time over the backward's. All are
measured in the same run. The cost model (benchmarks/gpu_model/) needs no
timing: it reads the machine code of the built libraries and predicts each
kernel's share of the DRAM bandwidth on reference GPUs. --docs puts the timing
tables, with the machine it ran on and its load, into docs/performance.md (the
model has a section of its own there).
"""

import argparse
import datetime
import os
import platform
import re
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import torch  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bolt  # noqa: E402
import gpu_model  # noqa: E402
import state_aware  # noqa: E402
import token_layout  # noqa: E402

DOCS = HERE.parent / "docs" / "performance.md"
DOCS_START = "<!-- benchmark report: start -->"
DOCS_END = "<!-- benchmark report: end -->"


def cpu_name():
    """The CPU's model name with its family and model numbers: a vendor gives
    one name ("AMD EPYC") to generations whose loops run at different speeds."""
    try:
        fields = {}
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
        name = fields["model name"]
        if "cpu family" in fields and "model" in fields:
            name += f" (family {fields['cpu family']}, model {fields['model']})"
        return name
    except (OSError, KeyError):
        pass
    return platform.processor() or platform.machine()


def machine():
    return (f"{cpu_name()}, {os.cpu_count()} cores; Python {platform.python_version()}, "
            f"torch {torch.__version__}")


def collect(repeat):
    """(rows, channels_last, backward_fixed, small, instances): rows are
    (benchmark, case, ours ms, peer ms, vs peer, of copy or None, vs forward
    or None), every case; the others are token_layout.measure_channels_last's,
    measure_backward_fixed's, measure_small's and measure_instances' rows."""
    rows = []
    for r in token_layout.measure(repeat):
        rows.append(("token layout, 1 thread", r["case"], r["ours ms"], r["peer ms"],
                     r["vs peer"], r["of copy"], None))
    for r in token_layout.measure_backward(repeat):
        rows.append(("token layout backward, 1 thread", r["case"], r["ours ms"], r["peer ms"],
                     r["vs peer"], r["of copy"], r["vs forward"]))
    bolt_rows, _ = bolt.measure(max(1, repeat // 3), profile=False)
    for r in bolt_rows:
        rows.append(("bolt_full vs SDPA, 1 thread", r["case"], r["ours ms"], r["peer ms"],
                     r["vs peer"], None, None))
    for r in state_aware.measure(repeat):
        rows.append(("state-aware step, 1 thread", r["case"], r["ours ms"], r["peer ms"],
                     r["vs peer"], None, None))
    return (rows, token_layout.measure_channels_last(repeat),
            token_layout.measure_backward_fixed(token_layout.small_repeat(repeat)),
            token_layout.measure_small(token_layout.small_repeat(repeat)),
            token_layout.measure_instances(repeat))


SMALL_HEADER = ("| small input, 1 thread | ours µs | same door: vs peer | same door: of copy "
                "| user's eye: vs peer | user's eye: of copy "
                "| fixed µs, same door: ours / peer / copy "
                "| fixed µs, user's eye: ours / peer / copy |")


CHANNELS_LAST_HEADER = ("| channels_last image, 1 thread | ours ms "
                        "| ours on the contiguous image ms | peer ms | vs peer | vs contiguous "
                        "| of copy |")


INSTANCES_HEADER = "| CPU loops' instance, 1 thread | " + " | ".join(token_layout.INSTANCES) + " |"


def markdown(rows, channels_last, backward_fixed, small, instances, repeat, load):
    def cell(value):
        return f"{value:.2f}" if value is not None else ""

    lines = [f"Machine: {machine()}; {datetime.date.today().isoformat()}, load average "
             f"{load:.2f} at the start; medians of {repeat} runs (Bolt: {max(1, repeat // 3)};"
             f" small inputs: {token_layout.small_repeat(repeat)}).", "",
             "| benchmark | case | ours ms | peer ms | vs peer | of copy | vs forward |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for bench, case, ours, peer, vs_peer, of_copy, vs_forward in rows:
        lines.append(f"| {bench} | {case} | {ours:.2f} | {peer:.2f} | {vs_peer:.2f} "
                     f"| {cell(of_copy)} | {cell(vs_forward)} |")
    lines += ["", "vs peer: peer time / our time; of copy: time of a single-threaded copy of "
              "the same bytes / our time; vs forward (backward rows): our forward's time / our "
              "backward's time. Above 1: ours (the backward) is faster.", "",
              CHANNELS_LAST_HEADER, "|---|" + "---:|" * 6]
    for r in channels_last:
        lines.append(f"| {r['case']} | {r['ours ms']:.3f} | {r['contiguous ms']:.3f} "
                     f"| {r['peer ms']:.3f} | {r['vs peer']:.2f} | {r['vs contiguous']:.2f} "
                     f"| {r['of copy']:.2f} |")
    lines += ["", "patchify_layout of channels_last batches, read where they lie, timed in one "
              "rotation with ours on the same images made contiguous, the peer on the "
              "channels_last tensor and a copy of the same bytes; vs: the other's time / ours. "
              "The target: at least 1.5 vs the peer and 1.0 vs contiguous.", "",
              "| backward's fixed cost, 1 thread | forward µs | backward µs "
              "| peer's backward µs |", "|---|---:|---:|---:|"]
    for r in backward_fixed:
        lines.append(f"| {r['case']} | {r['forward us']:.1f} | {r['ours us']:.1f} "
                     f"| {r['peer us']:.1f} |")
    lines += ["", "One call on the smallest input of each move: what a call costs whatever "
              "its size, through autograd.grad for the backward.", "",
              SMALL_HEADER, "|---|" + "---:|" * 7]
    for r in small:
        fixed = {door: " / ".join(f"{r[f'{door} fixed {who} us']:.1f}"
                                  for who in ("ours", "peer", "copy"))
                 for door in ("same", "user")}
        lines.append(f"| {r['case']} | {r['ours us']:.1f} | {r['same vs peer']:.2f} "
                     f"| {r['same of copy']:.2f} | {r['user vs peer']:.2f} "
                     f"| {r['user of copy']:.2f} | {fixed['same']} | {fixed['user']} |")
    lines += ["", "Same door: ours and the peer's ATen operators both called through torch.ops "
              "(the copy: torch.ops.aten.clone); the target figure, at least 1.0 vs the peer and "
              "0.8 of copy. User's eye: tessarn.ops against the tensor methods (the copy: "
              "Tensor.clone). Fixed µs: one call on the smallest input of the same operator and "
              "dtype (one pixel, one token).", "",
              INSTANCES_HEADER, "|---|" + "---|" * len(token_layout.INSTANCES)]
    for r in instances:
        lines.append(f"| {r['case']} | "
                     + " | ".join(token_layout.instance_cell(r, c) for c in token_layout.INSTANCES)
                     + " |")
    lines += ["", f"Each instruction-set instance of the CPU layout loops on {cpu_name()}. "
              "ATEN_CPU_CAPABILITY caps them, read once by a process, so each instance runs in "
              f"child processes, {token_layout.INSTANCE_TURNS} turns in rotation, medians: its "
              "speed as a fraction of a copy's in the same process, its time, and the baseline "
              "instance's time over its own. The cap also puts PyTorch's own copy on its baseline "
              "code, so the default column's fractions are of that slower copy. An instance the "
              "CPU cannot run is named, not measured: the cap would run a narrower one."]
    return "\n".join(lines) + "\n"


def model_section():
    """The cost model's table from the SASS of the built libraries. Its rows
    start with '|' and no space: readers of the report find the timing rows
    by their '| ' prefix."""
    instances = gpu_model.load()
    return ("GPU cost model, from the machine code (no GPU needed): predicted share of the "
            "DRAM bandwidth per kernel.\n\n" + gpu_model.markdown_table(instances, compact=True)
            + "\n\n" + gpu_model.legend() + "\n\nBolt's forward and backward per (query, key) "
            "pair, bound / additive slots:\n\n" + gpu_model.pairs_table(instances, compact=True)
            + "\n\n" + gpu_model.pairs_legend() + "\n")


def fused_route_section(repeat):
    """Bolt's fused route side by side: the inference forward, the training
    forward and the backward, their kernels' times on the stand-in and the
    model's H100 float32 cost per pair. Rows start with '|' and no space, as
    the model's."""
    r = bolt.measure_fused_route(max(1, repeat // 3))
    (h100,) = [row for row in gpu_model.pair_rows(gpu_model.load())
               if (row["arch"], row["dtype"]) == (gpu_model.H100.arch, "float32")]

    def cost(c):
        return f"{c.bound:.1f} / {c.additive:.1f}"

    return "\n".join([
        f"Bolt's fused route, {r['case']}, float32: the kernels on the CPU stand-in (a check "
        "of their work, not a GPU's speed) beside bolt_full's composite on the CPU, and the "
        "model's H100 cost per (query, key) pair (bound / additive slots; the inference "
        "forward's is its key step, the training forward's and the backward's a trip of their "
        "tiled loops).", "",
        "|pass|stand-in ms|composite ms|H100 slots a pair|", "|---|--:|--:|--:|",
        f"|inference forward|{r['inference ms']:.1f}|{r['composite forward ms']:.1f}|"
        f"{cost(h100['inference'])}|",
        f"|training forward|{r['forward ms']:.1f}|{r['composite forward ms']:.1f}|"
        f"{cost(h100['forward'])}|",
        f"|backward|{r['backward ms']:.1f}|{r['composite backward ms']:.1f}|"
        f"{cost(h100['backward'])}|", ""])


def chart(rows, path):
    labels = [f"{case} (backward)" if "backward" in bench else case
              for bench, case, *_ in rows]
    fig, ax = plt.subplots(figsize=(10, 0.45 * len(rows) + 1.5))
    y = range(len(rows))
    ax.barh([i - 0.2 for i in y], [r[4] for r in rows], height=0.4, label="vs peer")
    ax.barh([i + 0.2 for i in y], [r[5] or 0.0 for r in rows], height=0.4, label="of copy")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks(list(y), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("speed ratio (above 1: ours is faster)")
    ax.set_title(f"Tessarn benchmarks on {cpu_name()}", fontsize=10)
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def update_docs(table, path=DOCS):
    text = path.read_text()
    pattern = re.compile(re.escape(DOCS_START) + ".*?" + re.escape(DOCS_END), re.S)
    if not pattern.search(text):
        raise SystemExit(f"{path} has no {DOCS_START} ... {DOCS_END} section")
    path.write_text(pattern.sub(lambda _: f"{DOCS_START}\n{table}{DOCS_END}", text))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--out", type=Path, default=HERE / "results")
    parser.add_argument("--docs", "--readme", dest="docs", action="store_true",
                        help="put the table into docs/performance.md (--readme: an older name)")
    args = parser.parse_args()
    # First: it needs only the libraries, and fails fast where the tools are missing.
    model = model_section()
    load = os.getloadavg()[0]
    rows, channels_last, backward_fixed, small, instances = collect(args.repeat)
    table = markdown(rows, channels_last, backward_fixed, small, instances, args.repeat, load)
    args.out.mkdir(parents=True, exist_ok=True)
    fused = fused_route_section(args.repeat)
    (args.out / "report.md").write_text(table + "\n" + fused + "\n" + model)
    chart(rows, args.out / "ratios.png")
    if args.docs:
        update_docs(table + "\n" + fused)
    print(table)
    print(fused)
    print(model)
    print(f"written: {args.out / 'report.md'}, {args.out / 'ratios.png'}")


if __name__ == "__main__":
    main()
