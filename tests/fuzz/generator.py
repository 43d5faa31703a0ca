"""The cases of a fuzz run: each starts from a valid call of its entry point
(plans.py), with varied memory layouts and values, and then takes a few
mutations (mutations.py)."""

import math
import random

from .cases import INT64_MAX, INT64_MIN, LAYOUTS, Param, encode
from .mutations import MUTATIONS, Plan
from .plans import BUILDERS, DENSE_OPERANDS, generic_plan


class Generator:
    """The cases of one fuzz run: case k of a target depends only on (seed,
    target, k), so any case can be generated again on its own."""

    def __init__(self, seed, signatures):
        self.seed = seed
        self.signatures = {t: [Param.from_json(p) for p in ps] for t, ps in signatures.items()}

    def case(self, target, k):
        r = random.Random(f"{self.seed}:{target}:{k}")
        params = self.signatures[target]
        base = target.rsplit(".", 1)[1]
        build = BUILDERS.get(base)
        plan = Plan(target, params, {}, r)
        if build is None or not _signature_fits(build, params):
            generic_plan(plan)
            plan.notes.append("generic")
        else:
            build(plan, r)
            _vary_layouts_and_values(plan, r)
            for _ in range(r.choice((0, 0, 1, 1, 1, 2, 2, 3))):
                mutation = r.choice(MUTATIONS)
                mutation(plan, r)
        return _assemble(plan, r, f"{self.seed}:{target}:{k}")


def _signature_fits(build, params):
    names = [p.name for p in params]
    return all(n in names for n in getattr(build, "needs", ()))


def _assemble(plan, r, case_id):
    """The plan as a case: some parameters by position, the rest by keyword
    (in shuffled order), defaults sometimes left out."""
    params = [p for p in plan.params if p.name in plan.values and p.name not in plan.omit]
    # Trailing parameters with defaults may be left out.
    while params and params[-1].has_default and r.random() < 0.3:
        params.pop()
    positional = r.choice(range(len(params) + 1)) if r.random() < 0.5 else len(params)
    tensors, classes = {}, set()
    args = [encode(plan.values[p.name], tensors, classes) for p in params[:positional]]
    rest = params[positional:]
    r.shuffle(rest)
    kwargs = {p.name: encode(plan.values[p.name], tensors, classes) for p in rest}
    for extra in plan.values.get("$extra_kwargs", {}).items():
        kwargs[extra[0]] = encode(extra[1], tensors, classes)
    args += [encode(v, tensors, classes) for v in plan.values.get("$extra_args", [])]
    classes.add("keywords" if kwargs else "positional only")
    for v in list(plan.values.values()):
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            continue
        if isinstance(v, float) and not math.isfinite(v):
            classes.add("NaN or infinite float argument")
        elif isinstance(v, int):
            if v < 0:
                classes.add("negative int")
            if v == 0:
                classes.add("zero int")
            if abs(v) >= 2 ** 31:
                classes.add("int >= 2^31")
            if not INT64_MIN <= v <= INT64_MAX:
                classes.add("int beyond int64")
    if any("wraps" in n or "2^64" in n for n in plan.notes):
        classes.add("product wrapping past 2^64")
    if any("wrong type" in n or "missing" in n or "misspelt" in n or "extra" in n
           or "unknown keyword" in n for n in plan.notes):
        classes.add("wrong argument types or counts")
    return {"id": case_id, "target": plan.target, "tensors": tensors, "args": args,
            "kwargs": kwargs, "notes": plan.notes, "classes": sorted(classes)}


# ------------------------------------------------------- value and layouts

def _vary_layouts_and_values(plan, r):
    # The fused FFN operations take dense operands only: most of their calls
    # keep them dense, or nearly every call would be refused.
    strided = 0.1 if plan.target.endswith("_cuda") and plan.target.rsplit(".", 1)[1] in \
        DENSE_OPERANDS else 0.55
    for name, index, tspec in plan.tensors():
        layout = r.choice(LAYOUTS[1:]) if r.random() < strided else "contiguous"
        values = tspec.values
        if r.random() < 0.08:
            values = "specials"
        plan.set_tensor(name, index, tspec.copy(layout=layout, values=values))
