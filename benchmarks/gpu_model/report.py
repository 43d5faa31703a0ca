"""The cost model's tables, their legends, the priced instructions of one
kernel (--explain), and the command line that prints them or writes them
into docs/performance.md."""

import argparse
import math
from pathlib import Path

from .hardware import ARCHS, H100, PIPE_OF_CLASS, PIPES, REFERENCE_GPUS, fmt
from .kernels import KERNELS
from .machine_code import DTYPE_ORDER, INDEX_BITS
from .pricing import load

ROOT = Path(__file__).resolve().parents[2]


def table_rows(instances):
    """One row per kernel, variant, dtype and index type: costs on the
    reference GPUs' architectures under both bounds, bytes, H100 budget and
    shares."""
    by_key = {}
    for inst in instances:
        key = (inst.module, inst.template, inst.variant, inst.dtype, inst.index)
        by_key.setdefault(key, {})[inst.arch] = inst

    def order(key):
        module, template, variant, dtype, index = key
        rank = DTYPE_ORDER.index(dtype) if dtype in DTYPE_ORDER else len(DTYPE_ORDER)
        return module, template, variant, rank, INDEX_BITS.get(index, 0)

    rows = []
    for key in sorted(by_key, key=order):
        module, template, variant, dtype, index = key
        per_arch = by_key[key]
        any_inst = next(iter(per_arch.values()))
        model = any_inst.model
        b = model.bytes_per_element(dtype)
        row = dict(module=module, kernel=template, variant=variant, dtype=dtype, index=index,
                   common=any_inst.common, unit=model.unit, bytes=b,
                   budget=H100.budget(b) if model.streamed else None)
        # costs / shares: the pipe-parallel bound; additive_*: the additive count.
        for bound, attr in (("costs", "cost"), ("additive_costs", "additive")):
            costs = {gpu.name: getattr(per_arch[gpu.arch], attr) if gpu.arch in per_arch
                     else math.nan for gpu in REFERENCE_GPUS}
            row[bound] = costs
            row[bound.replace("costs", "shares")] = {
                gpu.name: (gpu.share(costs[gpu.name], b)
                           if model.streamed and not math.isnan(costs[gpu.name]) else None)
                for gpu in REFERENCE_GPUS}
        rows.append(row)
    return rows


def markdown_table(instances, compact=False):
    """The model as a Markdown table; each slots and share cell holds the
    pipe-parallel bound, then the additive count. `compact` writes the rows
    without the space after the leading '|' (same table), for documents whose
    other table is told apart by that prefix."""
    gpus = REFERENCE_GPUS
    archs = sorted(gpus, key=lambda g: ARCHS.index(g.arch))
    head = (["Module", "Kernel", "dtype", "index", "per"]
            + [f"slots {g.arch}" for g in archs]
            + ["bytes", "H100 budget"] + [f"share {g.name}" for g in gpus])
    align = ["---"] * 5 + ["--:"] * (len(head) - 5)
    lines = [head, align]

    def pair(bound, additive, fmt):
        return "—" if bound is None or math.isnan(bound) else f"{fmt(bound)} / {fmt(additive)}"

    for r in table_rows(instances):
        index = r["index"] + (" (common)" if r["common"] and r["index"] else "")
        kernel = r["kernel"] + (f"<T, {r['variant']}>" if r["variant"] else "")
        cells = [f"`{r['module']}`", f"`{kernel}`", r["dtype"], index or "—", r["unit"]]
        for g in archs:
            cells.append(pair(r["costs"][g.name], r["additive_costs"][g.name], fmt))
        cells.append(str(r["bytes"]) if r["budget"] is not None else f"({r['bytes']})")
        cells.append(f"{r['budget']:.0f}" if r["budget"] is not None else "—")
        for g in gpus:
            cells.append(pair(r["shares"][g.name], r["additive_shares"][g.name],
                              lambda x: f"{x:.2f}"))
        lines.append(cells)
    sep = "|" if compact else " | "
    edge = ("|", "|") if compact else ("| ", " |")
    return "\n".join(edge[0] + sep.join(cells) + edge[1] for cells in lines)


def legend():
    gpus = "; ".join(f"{g.name} ({g.arch}): {g.sms} SMs, {g.boost_ghz:g} GHz, "
                     f"{g.dram_gbs:g} GB/s" for g in REFERENCE_GPUS)
    pipes = ", ".join(f"{pipe}: {' and '.join(c for c, p in PIPE_OF_CLASS.items() if p == pipe)}"
                      for pipe in PIPES)
    return ("slots: issue slots of one element's in-bounds path (loop kernels: one step of "
            "each strided loop; Bolt attention: one key step; Bolt's tiled backward: one "
            "(query, key) pair, the slots of a block's warps for one trip of its tile loop at "
            "latent_dim 64 over the pairs of the trip) in each architecture's SASS, "
            "as 'bound / additive'. bound: the pipe-parallel bound, the larger of the "
            "path's instruction count and the occupancy of its busiest limited pipe "
            f"({pipes}; the throughput table of the CUDA C++ Programming Guide); additive: "
            "every instruction charged its pipe's full time one after the other, an upper "
            "bound. bytes: DRAM bytes per element (in brackets: per output element, not per "
            "key step, pair or axis entry). H100 budget: the slots at which the share reaches 1 on "
            "H100. share: min(1, R x bytes / (slots x bandwidth)), R = SMs x 128 x clock, "
            f"of the bound / of the additive count. {gpus}.")


# Bolt's kernels in the per-pair comparison.
BOLT_FORWARD = "bolt_attention_online_kernel"
BOLT_BACKWARD = ("bolt_backward_dq_kernel", "bolt_backward_dkv_kernel")


def pair_rows(instances):
    """The model's per-(query, key)-pair cost of Bolt's forward and backward,
    one row per reference architecture and dtype: `inference` and `forward`
    the key step of <T, false> and of <T, true> (the forward a backward
    follows: one warp per query row, so a key step is one pair), `dq` and
    `dkv` a trip of each backward kernel per pair, `backward` their sum, each
    a Cost; `ratio` (bound, additive) of the backward over the forward. The
    gate kernel the backward runs again is per-row work (a few slots per
    element of a row), which long sequences spread over T pairs per row."""
    by_key = {(i.arch, i.dtype, i.template, i.variant): i for i in instances
              if i.common and (i.template == BOLT_FORWARD or i.template in BOLT_BACKWARD)}
    rows = []
    for gpu in sorted(REFERENCE_GPUS, key=lambda g: ARCHS.index(g.arch)):
        for dtype in DTYPE_ORDER:
            found = {
                "inference": by_key.get((gpu.arch, dtype, BOLT_FORWARD, "false")),
                "forward": by_key.get((gpu.arch, dtype, BOLT_FORWARD, "true")),
                "dq": by_key.get((gpu.arch, dtype, BOLT_BACKWARD[0], "")),
                "dkv": by_key.get((gpu.arch, dtype, BOLT_BACKWARD[1], ""))}
            if None in found.values():
                continue
            row = dict(arch=gpu.arch, dtype=dtype,
                       inference=found["inference"].loop_costs[0][1],
                       forward=found["forward"].loop_costs[0][1],
                       dq=found["dq"].trip.per_pair, dkv=found["dkv"].trip.per_pair)
            row["backward"] = row["dq"] + row["dkv"]
            row["ratio"] = (row["backward"].bound / row["forward"].bound,
                            row["backward"].additive / row["forward"].additive)
            rows.append(row)
    return rows


def pairs_table(instances, compact=False):
    """pair_rows as a Markdown table, each cell 'bound / additive' (`compact`
    as in markdown_table)."""
    lines = [["arch", "dtype", "forward, inference", "forward, row stats", "backward dq",
              "backward dkv", "backward", "its issue", "backward / forward"],
             ["---", "---"] + ["--:"] * 7]
    for r in pair_rows(instances):
        cells = [r["arch"], r["dtype"]]
        cells += [f"{r[k].bound:.1f} / {r[k].additive:.1f}"
                  for k in ("inference", "forward", "dq", "dkv", "backward")]
        cells.append(f"{r['backward'].issue:.1f}")
        cells.append(f"{r['ratio'][0]:.2f} / {r['ratio'][1]:.2f}")
        lines.append(cells)
    sep = "|" if compact else " | "
    edge = ("|", "|") if compact else ("| ", " |")
    return "\n".join(edge[0] + sep.join(cells) + edge[1] for cells in lines)


def pairs_legend():
    tiling = KERNELS[BOLT_BACKWARD[0]].tiling
    side = math.isqrt(tiling.pairs)
    return ("Slots per (query, key) pair of Bolt's attention, 'bound / additive' as above. "
            "forward: one key step of the attention kernel (one warp per query row), "
            "inference <T, false> and the row-statistics instance <T, true> that training "
            "runs; backward dq and dkv: one trip of each tiled kernel's loop over tiles at "
            f"latent_dim 64 (the slots of the block's {tiling.warps} warps over the trip's "
            f"{side} x {side} pairs); "
            "backward: their sum, without the per-row gate kernel and each block's per-tile "
            "work before and after its loop, which a long sequence spreads over T pairs a "
            "row; its issue: the backward's instructions alone, one slot each (the "
            "bound is its busiest pipe's, the LSU's shared-memory loads). backward / forward: "
            "over the row-statistics forward.")


def explain(instances, kernel, arch, cheapest=False):
    """The instructions of each matching instance's paths, each with its issue
    slot, the pipe it holds and its additive weight; each path under both
    bounds. A tiled kernel shows its trip: the inner loops, how often a trip
    runs each instruction (x), and the pairs the trip covers."""
    out = []
    for inst in instances:
        if inst.template != kernel or inst.arch != arch:
            continue
        flow = inst.flow
        out.append(f"## {inst.function.name} [{arch}]: {fmt(inst.cost)} slots a "
                   f"{inst.model.unit} (pipe-parallel bound), additive {fmt(inst.additive)}")
        if inst.trip is not None:
            trip = inst.trip
            tiling = trip.tiling
            paths = [(f"trip of the loop at {trip.header:#06x}, one thread", trip.path,
                      trip.times)]
            for run in trip.inner:
                out.append(f"- {run.loop.name} loop at {run.header:#06x}: "
                           f"{run.steps_per_iteration} step(s) an iteration, "
                           f"{run.iterations} iterations a trip ({run.loop.steps} steps); "
                           f"iteration {run.iteration.price.describe()}")
            side = math.isqrt(tiling.pairs)
            pairs = f"{side} x {side}" if side * side == tiling.pairs else str(tiling.pairs)
            out.append(f"- per pair: {tiling.warps} warps x the trip / {tiling.pairs} "
                       f"(query, key) pairs ({pairs}): {fmt(trip.per_pair.bound)} "
                       f"(= {tiling.warps} x {fmt(trip.price.bound)} / {tiling.pairs}), "
                       f"additive {fmt(trip.per_pair.additive)}")
        elif inst.path is not None:
            paths = [("in-bounds path", inst.path, lambda block: 1)]
        else:
            paths = [(f"loop at {h:#06x} ({c[0]} loads, {c[1]} stores)", p, lambda block: 1)
                     for h, p, c in flow.loop_iterations(arch, cheapest)]
        for title, path, times in paths:
            out.append(f"### {title}: {path.price.describe()} (set by {path.price.limit})")
            out.append(f"  {'':6}  {'issue':>5}  {'pipe':<8}  {'add':>4}  {'x':>3}  instruction")
            for start, taken in path.steps:
                for i in flow.blocks[start].instructions[:taken]:
                    c = flow.cost(i, arch)
                    held = ", ".join(f"{name} {fmt(p)}" for name, p in zip(PIPES, c.pipes)
                                     if p)
                    out.append(f"  {i.address:#06x}  {fmt(c.issue):>5}  {held or '—':<8}  "
                               f"{fmt(c.additive):>4}  {times(start):>3}  {i.text}")
    return "\n".join(out) if out else f"no instance of {kernel} on {arch}"


BEGIN, END = "<!-- gpu-model:begin -->", "<!-- gpu-model:end -->"

# The document that holds the generated tables (the cost model's and
# scripts/py's).
DOCS = ROOT / "docs" / "performance.md"


def replace_section(path, text, begin, end):
    """Replaces what the document `path` holds between the markers `begin` and `end`."""
    old = path.read_text()
    start, stop = old.find(begin), old.find(end)
    if start < 0 or stop < start:
        raise SystemExit(f"{path}: no {begin} ... {end} block")
    path.write_text(old[:start + len(begin)] + "\n" + text + "\n" + old[stop:])


def update_docs(path, text):
    replace_section(path, text, BEGIN, END)


def argument_parser(description):
    """A command line of a table script: the libraries to read and --docs."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("libraries", nargs="*", type=Path,
                        help="extension libraries (default: tessarn/_*.so of this tree)")
    parser.add_argument("--docs", "--readme", dest="docs", action="store_true",
                        help="also replace the table in docs/performance.md (between its "
                             "markers); --readme is an older name of it")
    return parser


def main(argv=None):
    parser = argument_parser("A GPU cost model of the kernels, read from their machine code.")
    parser.add_argument("--explain", metavar="KERNEL",
                        help="print the priced instructions of a kernel's paths")
    parser.add_argument("--arch", default=H100.arch, help="architecture for --explain")
    parser.add_argument("--cheapest", action="store_true",
                        help="take every branch on its cheaper side, also those that choose "
                             "between kinds of elements or launch configurations")
    options = parser.parse_args(argv)
    instances = load(options.libraries, options.cheapest)
    if options.explain:
        print(explain(instances, options.explain, options.arch, options.cheapest))
        return
    text = (markdown_table(instances) + "\n\n" + legend() + "\n\n" + pairs_table(instances)
            + "\n\n" + pairs_legend())
    print(text)
    if options.docs:
        update_docs(DOCS, text)

