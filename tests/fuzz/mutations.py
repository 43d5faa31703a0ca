"""The plan of a call being generated, and the mutations applied to a valid
one: another dtype or device for one tensor or all, a dimension changed or
added, an integer argument replaced by an extreme value or by one whose
product with the others wraps around 64 bits onto the real size, NaN and
infinities, the wrong type for an argument, a missing, extra or misspelt
argument."""

from .cases import (ALL_DTYPES, EXTREME_FLOATS, EXTREME_INTS, INT64_MAX, LAYOUTS, Raw,
                    TensorSpec, prod, random_seed)


class Plan:
    """A call being built: the value of every parameter (TensorSpec, list of
    TensorSpec, int, float, bool, or anything else), the groups of integer
    parameters whose product must equal a size (for wrap-around mutations),
    and notes on what was done, shown with a failure."""

    def __init__(self, target, params, values, r):
        self.target, self.params, self.values, self.r = target, params, values, r
        self.wraps = []  # (parameter names, size their product must give)
        self.notes = []
        self.omit = set()  # parameters left out on purpose (defaults)

    def tensors(self):
        """(parameter, index or None, tspec) of every tensor value."""
        out = []
        for p in self.params:
            v = self.values.get(p.name)
            if isinstance(v, TensorSpec):
                out.append((p.name, None, v))
            elif isinstance(v, list):
                out.extend((p.name, i, t) for i, t in enumerate(v) if isinstance(t, TensorSpec))
        return out

    def pick_tensor(self, r, shaped=False):
        """One tensor value (parameter, index or None, tspec) drawn at random,
        of those with at least one dimension if `shaped`; None if there is none."""
        tensors = [t for t in self.tensors() if t[2].shape or not shaped]
        return r.choice(tensors) if tensors else None

    def set_tensor(self, name, index, tspec):
        if index is None:
            self.values[name] = tspec
        else:
            self.values[name][index] = tspec

    def int_params(self):
        return [p.name for p in self.params if p.kind == "int" and isinstance(
            self.values.get(p.name), int)]


def mutate_dtype_one(plan, r):
    picked = plan.pick_tensor(r)
    if picked:
        name, index, tspec = picked
        dtype = r.choice(ALL_DTYPES)
        plan.set_tensor(name, index, tspec.copy(dtype=dtype))
        plan.notes.append(f"{name}{'' if index is None else f'[{index}]'} as {dtype}")


def mutate_dtype_all(plan, r):
    dtype = r.choice(ALL_DTYPES)
    for name, index, tspec in plan.tensors():
        plan.set_tensor(name, index, tspec.copy(dtype=dtype))
    plan.notes.append(f"all tensors {dtype}")


def mutate_meta_all(plan, r):
    for name, index, tspec in plan.tensors():
        plan.set_tensor(name, index, tspec.copy(device="meta"))
    plan.notes.append("all tensors on meta")


def mutate_meta_one(plan, r):
    picked = plan.pick_tensor(r)
    if picked:
        name, index, tspec = picked
        plan.set_tensor(name, index, tspec.copy(device="meta"))
        plan.notes.append(f"{name}{'' if index is None else f'[{index}]'} on meta")


def mutate_rank(plan, r):
    picked = plan.pick_tensor(r)
    if picked:
        name, index, tspec = picked
        shape = list(tspec.shape)
        if shape and r.random() < 0.5:
            del shape[r.randrange(len(shape))]
        elif len(shape) < 6:
            shape.insert(r.randint(0, len(shape)), r.choice((1, 2, 3)))
        plan.set_tensor(name, index, tspec.copy(shape=tuple(shape)))
        plan.notes.append(f"{name} rank {len(shape)}")


def mutate_dim(plan, r):
    picked = plan.pick_tensor(r, shaped=True)
    if picked:
        name, index, tspec = picked
        shape = list(tspec.shape)
        d = r.randrange(len(shape))
        shape[d] = r.choice((0, 1, max(0, shape[d] - 1), shape[d] + 1, r.randint(2, 9)))
        plan.set_tensor(name, index, tspec.copy(shape=tuple(shape)))
        plan.notes.append(f"{name} dim {d} = {shape[d]}")


def mutate_huge_dim(plan, r):
    """One dimension far too large to allocate (a broadcast view)."""
    picked = plan.pick_tensor(r, shaped=True)
    if picked:
        name, index, tspec = picked
        shape = list(tspec.shape)
        d = r.randrange(len(shape))
        shape[d] = r.choice((2 ** 31 - 1, 2 ** 31, 2 ** 32 + 1, 2 ** 40, 2 ** 62))
        rest = prod(shape[:d] + shape[d + 1:])
        if rest and shape[d] * rest > INT64_MAX:
            shape[d] = INT64_MAX // rest
        plan.set_tensor(name, index, tspec.copy(shape=tuple(shape)))
        plan.notes.append(f"{name} dim {d} = {shape[d]}")


def mutate_int_extreme(plan, r):
    ints = plan.int_params()
    if ints:
        name = r.choice(ints)
        plan.values[name] = r.choice(EXTREME_INTS)
        plan.notes.append(f"{name} = {plan.values[name]}")


def _wrapping_factors(size, count, r):
    """`count` positive int64 values whose product is `size` modulo 2^64 but
    far larger in fact, or None."""
    for _ in range(20):
        head = [r.choice((3, 5, 7, 2 ** 32 + 1, 2 ** 33 + 3, r.randrange(3, 2 ** 40, 2)))
                for _ in range(count - 1)]
        inverse = pow(prod(head), -1, 2 ** 64)
        last = (size * inverse) % 2 ** 64
        if 1 <= last <= INT64_MAX and prod(head) * last != size:
            values = head + [last]
            r.shuffle(values)
            return values
    return None


def mutate_wrap(plan, r):
    """Integer arguments whose 64-bit product wraps onto the size they must match."""
    if not plan.wraps:
        return
    names, size = r.choice(plan.wraps)
    if r.random() < 0.25:
        # A product that wraps onto 0, or onto a small size that matches nothing.
        names_list = list(names)
        if len(names_list) >= 2:
            values = [2 ** 32, 2 ** 32] + [1] * (len(names_list) - 2)
            r.shuffle(values)
            for n, v in zip(names_list, values):
                plan.values[n] = v
            plan.notes.append(f"{'*'.join(names_list)} = 2^64")
        return
    distinct = list(dict.fromkeys(names))
    factors = _wrapping_factors(size, len(names), r)
    if factors is None:
        return
    if len(distinct) < len(names):
        # A repeated factor (patch * patch * channels): solve for the last one.
        first = r.choice((3, 5, 2 ** 32 + 1, r.randrange(3, 2 ** 31, 2)))
        value_of = {n: first for n in distinct[:-1]}
        known = prod(value_of[n] for n in names if n in value_of)
        count = sum(1 for n in names if n == distinct[-1])
        if count != 1:
            return
        last = (size * pow(known, -1, 2 ** 64)) % 2 ** 64
        if not 1 <= last <= INT64_MAX:
            return
        value_of[distinct[-1]] = last
    else:
        value_of = dict(zip(names, factors))
    for n, v in value_of.items():
        plan.values[n] = v
    plan.notes.append(f"{'*'.join(names)} wraps to {size}")


def mutate_float(plan, r):
    floats = [p.name for p in plan.params if p.kind == "float"]
    if floats:
        name = r.choice(floats)
        plan.values[name] = r.choice(EXTREME_FLOATS)
        plan.notes.append(f"{name} = {plan.values[name]}")


def mutate_specials(plan, r):
    tensors = plan.tensors()
    chosen = tensors if r.random() < 0.3 else r.sample(tensors, min(1, len(tensors)))
    for name, index, tspec in chosen:
        plan.set_tensor(name, index, tspec.copy(values="specials"))
    plan.notes.append("NaN and infinities")


WRONG_TYPES = (None, 2.5, "3", [1, 2], float("nan"), True, Raw("torch.tensor(3)"), 2 ** 64)


def mutate_type(plan, r):
    p = r.choice(plan.params)
    if p.kind in ("tensor", "tensors"):
        value = r.choice((None, 3, 2.5, "x", Raw("torch.zeros(2, 3).numpy()"),
                          Raw("[[1.0, 2.0]]")))
        if p.kind == "tensors":
            value = r.choice((value, (TensorSpec((2,), seed=random_seed(r)),) * 2, [None]))
    else:
        value = r.choice(WRONG_TYPES)
    plan.values[p.name] = value
    plan.notes.append(f"{p.name} of the wrong type")


def mutate_arity(plan, r):
    choice = r.randrange(4)
    if choice == 0:
        plan.values.setdefault("$extra_args", []).append(r.choice((1, 0.5, True)))
        plan.notes.append("an extra positional argument")
    elif choice == 1:
        plan.values.setdefault("$extra_kwargs", {})["bogus"] = 1
        plan.notes.append("an unknown keyword")
    elif choice == 2:
        required = [p.name for p in plan.params if not p.has_default]
        if required:
            plan.omit.add(r.choice(required))
            plan.notes.append("a required argument missing")
    else:
        names = [p.name for p in plan.params]
        if names:
            name = r.choice(names)
            value = plan.values.pop(name, None)
            plan.omit.add(name)
            plan.values.setdefault("$extra_kwargs", {})[name[:-1] + name[-1].upper()] = value
            plan.notes.append(f"{name} misspelt")


def mutate_pack(plan, r):
    packs = [p.name for p in plan.params if p.kind == "tensors"
             and isinstance(plan.values.get(p.name), list)]
    if not packs:
        return mutate_dim(plan, r)
    name = r.choice(packs)
    pack = list(plan.values[name])
    choice = r.randrange(4)
    if choice == 0 and pack:
        del pack[r.randrange(len(pack))]
        plan.notes.append(f"{name} one short")
    elif choice == 1 and pack:
        pack.append(r.choice(pack))
        plan.notes.append(f"{name} one too many")
    elif choice == 2 and any(isinstance(t, TensorSpec) for t in pack):
        i = r.choice([k for k, t in enumerate(pack) if isinstance(t, TensorSpec)])
        pack[i] = pack[i].copy(shape=pack[i].shape + (1,))
        plan.notes.append(f"{name}[{i}] one more dimension")
    else:
        plan.values[name] = tuple(pack)
        plan.notes.append(f"{name} as a tuple")
        return
    plan.values[name] = pack


def mutate_layout(plan, r):
    picked = plan.pick_tensor(r)
    if picked:
        name, index, tspec = picked
        layout = r.choice(LAYOUTS)
        plan.set_tensor(name, index, tspec.copy(layout=layout))


MUTATIONS = (
    mutate_dtype_one, mutate_dtype_all, mutate_meta_all, mutate_meta_one, mutate_rank,
    mutate_dim, mutate_dim, mutate_huge_dim, mutate_int_extreme, mutate_int_extreme,
    mutate_wrap, mutate_wrap, mutate_wrap, mutate_float, mutate_specials, mutate_type,
    mutate_arity, mutate_pack, mutate_layout,
)
