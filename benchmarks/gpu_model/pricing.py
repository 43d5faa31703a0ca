"""The kernel instances of the built libraries priced: each instance's
in-bounds path and loops (or trips) under both bounds, per architecture."""

import math
from dataclasses import dataclass, field
from pathlib import Path

from .control_flow import ControlFlow
from .kernels import KERNELS, KernelModel
from .machine_code import (INDEX_BITS, ParseError, SassFunction, default_libraries, read_sass,
                           template_key)



@dataclass
class Instance:
    """One kernel instance (template arguments) on one architecture."""
    module: str
    function: SassFunction
    model: KernelModel
    dtype: str
    index: str            # index type as c++filt prints it, or ""
    cost: float = math.nan      # issue slots, pipe-parallel bound
    additive: float = math.nan  # issue slots, additive count (an upper bound)
    path: "CostPath" = None     # element-wise: the in-bounds path
    flow: "ControlFlow" = None
    loop_costs: list = field(default_factory=list)  # loop kernels: (steps/iteration, Cost/step)
    trip: "Trip" = None         # tiled kernels: one trip of the loop over tiles
    variant: str = ""           # the other template arguments ("true" of <float, true>)
    common: bool = True

    @property
    def arch(self):
        return self.function.arch

    @property
    def template(self):
        return self.function.template

    @property
    def bytes_per_element(self):
        return self.model.bytes_per_element(self.dtype)


def analyse(module, functions, cheapest=False):
    """The kernel instances of one library's SASS (all architectures), each
    with its cost. Functions that are not kernels of KERNELS (subroutines
    compiled apart, say) only serve as callees. `cheapest` prices every branch
    on its cheaper side."""
    by_arch = {}
    for f in functions:
        by_arch.setdefault(f.arch, []).append(f)
    instances = []
    for arch, fs in by_arch.items():
        callees = {}
        flows = {}
        for f in fs:
            flows[f.mangled] = ControlFlow(f, callees)
            callees[f.mangled] = flows[f.mangled]
        for f in fs:
            model = KERNELS.get(f.template)
            if model is None:
                continue
            dtype, index, variant = template_key(f.args)
            flow = flows[f.mangled]
            inst = Instance(module, f, model, dtype, index, flow=flow, variant=variant)
            if model.tiling is not None:
                inst.trip = flow.trip(model.tiling, arch, cheapest)
                inst.cost, inst.additive = inst.trip.per_pair.bound, inst.trip.per_pair.additive
            elif model.elementwise:
                inst.path = flow.in_bounds_path(arch, cheapest)
                if inst.path is None or inst.path.score == 0:
                    raise ParseError(f"{flow.label}: no path to a global store")
                inst.cost, inst.additive = inst.path.cost, inst.path.additive
            else:
                # The loops run one after the other: their bounds add up.
                inst.loop_costs = price_loops(flow, model, arch, cheapest)
                inst.cost = sum(c.bound for _, c in inst.loop_costs)
                inst.additive = sum(c.additive for _, c in inst.loop_costs)
            instances.append(inst)
    mark_common_paths(instances)
    return instances


def price_loops(flow, model, arch, cheapest=False):
    """(steps per iteration, Cost per step) of each strided loop of a loop
    kernel, from its most unrolled copy in the SASS (of equally unrolled
    copies, the one of the smaller additive count)."""
    best = [None] * len(model.steps)  # (steps per iteration, Cost per step)
    for header, path, counts in flow.loop_iterations(arch, cheapest):
        matches = []
        for n, (loads, stores) in enumerate(model.steps):
            k = counts[0] // loads if loads else counts[1] // stores
            if k >= 1 and (loads * k, stores * k) == counts:
                matches.append((n, k))
        if len(matches) != 1:
            raise ParseError(
                f"{flow.label}: the loop at {header:#06x} makes {counts[0]} global loads and "
                f"{counts[1]} stores an iteration, which " +
                ("matches none" if not matches else "matches more than one") +
                f" of the steps {model.steps} of KERNELS[{flow.function.template!r}]")
        n, k = matches[0]
        candidate = (k, path.price / k)
        if best[n] is None or ((candidate[0], -candidate[1].additive)
                               > (best[n][0], -best[n][1].additive)):
            best[n] = candidate
    missing = [model.steps[n] for n, b in enumerate(best) if b is None]
    if missing:
        raise ParseError(f"{flow.label}: no loop making {missing} global loads and stores "
                         f"a step")
    return best


def mark_common_paths(instances):
    """Where a kernel comes in several index types for one dtype, the
    narrowest is the common path (a model's tensors have fewer than 2^31
    elements); the others are marked not common."""
    groups = {}
    for inst in instances:
        groups.setdefault((inst.module, inst.arch, inst.template, inst.dtype, inst.variant),
                          []).append(inst)
    for group in groups.values():
        widths = [INDEX_BITS.get(i.index, 0) for i in group]
        narrowest = min(w for w in widths) if widths else 0
        for inst, w in zip(group, widths):
            inst.common = w == narrowest


def load(paths=None, cheapest=False):
    """Every kernel instance of the libraries (default: tessarn/_*.so)."""
    paths = paths or default_libraries()
    if not paths:
        raise SystemExit("no built libraries in tessarn/: run scripts/build.sh")
    instances = []
    for path in paths:
        instances += analyse(Path(path).name.split(".")[0], read_sass(path), cheapest)
    return instances
