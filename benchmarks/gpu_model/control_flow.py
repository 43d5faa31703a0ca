"""The control flow of one SASS function: basic blocks, dominators, natural
loops, and the priced paths through them (the in-bounds path, a loop's
iteration, a tiled kernel's trip)."""

from dataclasses import dataclass, field

from .hardware import Cost, price
from .kernels import InnerLoop, Tiling
from .machine_code import ParseError


@dataclass
class Block:
    start: int
    instructions: list
    succ: list = field(default_factory=list)


@dataclass
class CostPath:
    """A path through a function: its blocks with the instructions taken in
    each, their price and the count it maximised (stores, accesses)."""
    price: Cost
    score: int
    steps: list  # [(block start, number of its instructions on the path)]

    @property
    def cost(self):
        """Issue slots under the pipe-parallel bound."""
        return self.price.bound

    @property
    def additive(self):
        return self.price.additive


class ControlFlow:
    """Basic blocks and successor edges of one function, and the costs of
    paths through them on one architecture. `callees` resolves a call into
    another function by name."""

    def __init__(self, function, callees=None):
        self.function = function
        self.callees = callees if callees is not None else {}
        ins = function.instructions
        where = {i.address: k for k, i in enumerate(ins)}
        leaders = {ins[0].address}
        for k, i in enumerate(ins):
            if i.base in ("BRX", "JMX"):
                raise ParseError(f"{self.label}: indirect branch {i.text} at {i.address:#06x}")
            if (i.is_branch or i.is_call) and not i.never:
                t = i.target()
                if isinstance(t, int):
                    if t not in where:
                        raise ParseError(f"{self.label}: {i.text} at {i.address:#06x} "
                                         f"leaves the function")
                    leaders.add(t)
            if i.ends_block and k + 1 < len(ins):
                leaders.add(ins[k + 1].address)
        self.blocks = {}
        starts = sorted(leaders)
        for n, s in enumerate(starts):
            end = starts[n + 1] if n + 1 < len(starts) else None
            body = ins[where[s]:where[end] if end is not None else len(ins)]
            self.blocks[s] = Block(s, body)
        for n, s in enumerate(starts):
            block = self.blocks[s]
            last = block.instructions[-1]
            after = starts[n + 1] if n + 1 < len(starts) else None
            succ = []
            if last.is_branch and not last.never:
                succ.append(last.target())
                if last.conditional and after is not None:
                    succ.append(after)
            elif last.base in ("EXIT", "RET"):
                if last.guarded and after is not None:
                    succ.append(after)
            elif after is not None:
                succ.append(after)
            block.succ = list(dict.fromkeys(succ))
        self._call_costs = {}
        self._active_calls = set()

    @property
    def label(self):
        return f"{self.function.arch} {self.function.name or self.function.mangled}"

    # --- graph structure

    def reachable(self, entry):
        seen, stack = {entry}, [entry]
        while stack:
            for s in self.blocks[stack.pop()].succ:
                if s not in seen:
                    seen.add(s)
                    stack.append(s)
        return seen

    def dominators(self, entry):
        """{block: set of blocks that dominate it} over the blocks reachable
        from entry."""
        nodes = self.reachable(entry)
        preds = {n: [] for n in nodes}
        for n in nodes:
            for s in self.blocks[n].succ:
                preds[s].append(n)
        dom = {n: set(nodes) for n in nodes}
        dom[entry] = {entry}
        order = sorted(nodes)
        changed = True
        while changed:
            changed = False
            for n in order:
                if n == entry:
                    continue
                new = set.intersection(*(dom[p] for p in preds[n])) | {n} if preds[n] else {n}
                if new != dom[n]:
                    dom[n], changed = new, True
        return dom

    def back_edges(self, entry):
        dom = self.dominators(entry)
        return {(n, s) for n in dom for s in self.blocks[n].succ if s in dom[n]}

    def loops(self, entry):
        """{header: (body blocks, latches)} of the natural loops reachable from
        entry; back edges to the same header share one loop."""
        preds = {}
        for n in self.reachable(entry):
            for s in self.blocks[n].succ:
                preds.setdefault(s, []).append(n)
        loops = {}
        for latch, header in sorted(self.back_edges(entry)):
            body, latches = loops.setdefault(header, ({header}, set()))
            latches.add(latch)
            stack = [latch]
            while stack:
                n = stack.pop()
                if n not in body:
                    body.add(n)
                    stack.extend(preds.get(n, []))
        return loops

    def _topological(self, nodes, removed):
        indegree = {n: 0 for n in nodes}
        for n in nodes:
            for s in self.blocks[n].succ:
                if s in nodes and (n, s) not in removed:
                    indegree[s] += 1
        ready = sorted(n for n, d in indegree.items() if d == 0)
        order = []
        while ready:
            n = ready.pop(0)
            order.append(n)
            for s in self.blocks[n].succ:
                if s in nodes and (n, s) not in removed:
                    indegree[s] -= 1
                    if indegree[s] == 0:
                        ready.append(s)
        if len(order) != len(nodes):
            raise ParseError(f"{self.label}: irreducible control flow (a cycle without a "
                             f"dominating header)")
        return order

    # --- costs

    def cost(self, instruction, arch):
        """The Cost of one instruction on the path, with the callee of an
        unguarded call."""
        c = price(instruction.opcode, arch)
        if instruction.is_call and not instruction.guarded:
            c += self.call_cost(instruction.target(), arch)
        return c

    def call_cost(self, target, arch):
        """The Cost of a callee's cheapest path from its entry to a RET (RET
        included)."""
        key = (target, arch)
        if key in self._call_costs:
            return self._call_costs[key]
        if isinstance(target, str):
            if target not in self.callees:
                raise ParseError(f"{self.label}: call into unknown function {target}")
            cost = self.callees[target].call_cost(self.callees[target].function.instructions[0]
                                                  .address, arch)
        else:
            if key in self._active_calls:
                raise ParseError(f"{self.label}: recursive call to {target:#06x}")
            self._active_calls.add(key)
            try:
                # A callee is a library slow path: its cheapest way back.
                path = self.best_path(target, arch, end=lambda i: i.base == "RET",
                                      cheapest=True)
            finally:
                self._active_calls.discard(key)
            if path is None:
                raise ParseError(f"{self.label}: the subroutine at {target:#06x} never returns")
            cost = path.price
        self._call_costs[key] = cost
        return cost

    def _dag(self, nodes, removed):
        return {n: [t for t in self.blocks[n].succ if t in nodes and (n, t) not in removed]
                for n in nodes}

    @staticmethod
    def _reach(start, dag):
        seen, stack = {start}, [start]
        while stack:
            for t in dag[stack.pop()]:
                if t not in seen:
                    seen.add(t)
                    stack.append(t)
        return seen

    def slow_path_guard(self, n, dag):
        """Whether the branch ending block n guards a slow path: BRA.DIV (the
        warp-divergence fallback), or a branch one of whose sides cannot
        rejoin the other without a subroutine call (the 64-bit division, the
        slow path of a correctly rounded reciprocal or square root)."""
        last = self.blocks[n].instructions[-1]
        if not (last.is_branch and len(dag[n]) == 2):
            return False
        if ".DIV" in last.opcode:
            return True
        a, b = dag[n]
        reach_a, reach_b = self._reach(a, dag), self._reach(b, dag)
        for side, own in ((a, reach_a - reach_b), (b, reach_b - reach_a)):
            if side not in own:
                continue
            # Can the side leave its own blocks (or end) without a call?
            stack, seen, escapes = [side], {side}, False
            while stack and not escapes:
                m = stack.pop()
                if any(i.is_call for i in self.blocks[m].instructions):
                    continue
                outs = dag[m]
                if not outs or any(t not in own for t in outs):
                    escapes = True
                for t in outs:
                    if t in own and t not in seen:
                        seen.add(t)
                        stack.append(t)
            if not escapes:
                return True
        return False

    def best_path(self, entry, arch, *, end, score=lambda i: 0, nodes=None, removed=None,
                  final=None, cheapest=False, extra=None):
        """The path from entry that maximises the summed score, ends right
        after an instruction for which end(i) holds (or, with `final`, after
        the last instruction of a block in final), and at each branch takes
        the cheaper side if the branch guards a slow path (or if `cheapest`),
        the more expensive side otherwise. Back edges are left out (one pass
        through any loop); `nodes` restricts the path to a set of blocks.
        Solved backwards over the acyclic graph: each block keeps the best
        continuation from its first instruction. Cheaper and more expensive
        compare the additive counts: they add up along a path, so a
        continuation has one price whatever leads to it, while the bound of
        a path is not the sum of its parts' bounds. The path is then priced
        under both. `extra` ({block: Cost}) charges a path that enters a
        block a further price (the repeated iterations of an inner loop)."""
        if nodes is None:
            nodes = self.reachable(entry)
        if removed is None:
            removed = self.back_edges(entry)
        dag = self._dag(nodes, removed)
        value = {}  # block -> (score, Cost, ("stop", instructions) or ("next", block))
        for n in reversed(self._topological(nodes, removed)):
            block = self.blocks[n]
            s, c = 0, (extra or {}).get(n, Cost())
            options = []
            for k, i in enumerate(block.instructions):
                s += score(i)
                c += self.cost(i, arch)
                if end(i) or (final is not None and k + 1 == len(block.instructions)
                              and n in final):
                    options.append((s, c, ("stop", k + 1)))
            onward = [(s + value[t][0], c + value[t][1], ("next", t)) for t in dag[n]
                      if t in value]
            if onward:
                expensive = (len(onward) > 1 and not cheapest
                             and not self.slow_path_guard(n, dag))
                options.append(max(onward, key=lambda o: (
                    o[0], o[1].additive if expensive else -o[1].additive)))
            if options:
                value[n] = max(options, key=lambda o: (o[0], -o[1].additive))
        if entry not in value:
            return None
        s, c, _ = value[entry]
        steps, n = [], entry
        while True:
            how, what = value[n][2]
            if how == "stop":
                steps.append((n, what))
                break
            steps.append((n, len(self.blocks[n].instructions)))
            n = what
        return CostPath(price=c, score=s, steps=steps)

    def in_bounds_path(self, arch, cheapest=False):
        """The in-bounds path: entry to the last global store, through as many
        stores as any path."""
        entry = self.function.instructions[0].address
        return self.best_path(entry, arch, end=lambda i: i.is_store,
                              score=lambda i: int(i.is_store), cheapest=cheapest)

    def loop_iterations(self, arch, cheapest=False):
        """For each innermost loop that touches global memory: (header,
        iteration path, (global loads, global stores) on it)."""
        entry = self.function.instructions[0].address
        removed = self.back_edges(entry)
        loops = self.loops(entry)
        found = []
        for header, (body, latches) in sorted(loops.items()):
            path = self.best_path(header, arch, end=lambda i: False, nodes=body, removed=removed,
                                  final=latches, score=lambda i: int(i.is_global_access),
                                  cheapest=cheapest)
            if path is None or path.score == 0:
                continue
            found.append((header, body, path))
        # Innermost only: a loop that holds another element loop is the outer
        # repetition of it.
        iterations = []
        for header, body, path in found:
            if any(h != header and h in body for h, _, _ in found):
                continue
            taken = list(self.instructions_on(path))
            counts = (sum(i.base == "LDG" for i in taken), sum(i.base == "STG" for i in taken))
            iterations.append((header, path, counts))
        return iterations

    def instructions_on(self, path):
        for start, taken in path.steps:
            yield from self.blocks[start].instructions[:taken]

    def trip(self, tiling, arch, cheapest=False):
        """One trip of a tiled kernel's loop over tiles, per thread: a Trip
        with the path from the trip loop's header around to its back edge,
        each inner loop's iteration charged as many times as a trip runs it.

        The trip loop is the one loop that holds other loops, global loads
        (the tile loads) and a barrier. Every loop it holds must be innermost
        and match exactly one of the tiling's inner loops, by the shared-memory
        bytes and FFMAs of its iteration (k steps of the inner loop, k the
        unroll factor, which must divide the steps of a trip), and each inner
        loop must be matched once: a loop the table does not describe, or a
        second copy of one (a remainder loop), is refused rather than priced
        once. An inner loop of n iterations a trip costs its iteration n
        times: the path enters its header once (back edges removed), so the
        header carries the other n - 1 as an extra price, and the path must
        go through the loop exactly as its iteration does (header to back
        edge, then out)."""
        entry = self.function.instructions[0].address
        removed = self.back_edges(entry)
        loops = self.loops(entry)

        def holds(h):
            return sorted(g for g in loops if g != h and g in loops[h][0])

        def touches(h, test):
            return any(test(i) for b in loops[h][0] for i in self.blocks[b].instructions)

        trips = [h for h in sorted(loops) if holds(h) and touches(h, lambda i: i.base == "LDG")
                 and touches(h, lambda i: i.is_barrier)]
        if len(trips) != 1:
            raise ParseError(f"{self.label}: {len(trips)} loops hold other loops, global loads "
                             f"and a barrier; a tiled kernel has one trip loop")
        (header,) = trips
        body, latches = loops[header]
        inner, extra = [], {}
        matched = {}
        for g in holds(header):
            if holds(g):
                raise ParseError(f"{self.label}: the loop at {g:#06x} in the trip holds "
                                 f"another loop")
            g_body, g_latches = loops[g]
            iteration = self.best_path(g, arch, end=lambda i: False, nodes=g_body,
                                       removed=removed, final=g_latches, cheapest=cheapest)
            taken = list(self.instructions_on(iteration))
            loads = sum(i.shared_load_bytes for i in taken)
            ffma = sum(i.base == "FFMA" for i in taken)
            load_count = sum(i.shared_load_bytes > 0 for i in taken)
            fits = [(loop, loads // loop.shared_bytes) for loop in tiling.inner
                    if loads and loads % loop.shared_bytes == 0
                    and ffma == loads // loop.shared_bytes * loop.ffma
                    and (not loop.shared_loads
                         or load_count == loads // loop.shared_bytes * loop.shared_loads)]
            if len(fits) != 1:
                raise ParseError(
                    f"{self.label}: the loop at {g:#06x} in the trip loads {loads} shared bytes "
                    f"and makes {ffma} FFMAs an iteration, which " +
                    ("matches none" if not fits else "matches more than one") +
                    f" of the inner loops {[x.name for x in tiling.inner]}")
            loop, k = fits[0]
            if loop.name in matched:
                raise ParseError(f"{self.label}: the loops at {matched[loop.name]:#06x} and "
                                 f"{g:#06x} are both the {loop.name} loop")
            if loop.steps % k:
                raise ParseError(f"{self.label}: the {loop.name} loop at {g:#06x} makes {k} "
                                 f"steps an iteration, which do not divide its {loop.steps}")
            matched[loop.name] = g
            n = loop.steps // k
            extra[g] = iteration.price * (n - 1)
            inner.append(InnerRun(loop, g, g_body, iteration, k, n))
        missing = [x.name for x in tiling.inner if x.name not in matched]
        if missing:
            raise ParseError(f"{self.label}: no loop in the trip at {header:#06x} is the "
                             f"{', '.join(missing)} loop")
        path = self.best_path(header, arch, end=lambda i: False, nodes=body, removed=removed,
                              final=latches, score=lambda i: int(i.is_global_access),
                              cheapest=cheapest, extra=extra)
        if path is None:
            raise ParseError(f"{self.label}: no path around the trip loop at {header:#06x}")
        for run in inner:
            passage = [step for step in path.steps if step[0] in run.body]
            if passage != run.iteration.steps:
                raise ParseError(f"{self.label}: the trip's path does not go through the "
                                 f"{run.loop.name} loop at {run.header:#06x} as one iteration")
        return Trip(header, path, inner, tiling)


@dataclass
class InnerRun:
    """An inner loop of a trip as the SASS has it: its header and blocks, its
    iteration path, the steps an iteration makes (the unroll factor) and the
    iterations a trip runs."""
    loop: InnerLoop
    header: int
    body: set
    iteration: CostPath
    steps_per_iteration: int
    iterations: int


@dataclass
class Trip:
    """One trip of a tiled kernel's loop, per thread: `path` holds one pass
    through each inner loop, its price every iteration of them."""
    header: int
    path: CostPath
    inner: list
    tiling: Tiling

    @property
    def price(self):
        """One thread's trip."""
        return self.path.price

    @property
    def block_price(self):
        """The warp-instruction issue slots of all the block's warps."""
        return self.price * self.tiling.warps

    @property
    def per_pair(self):
        return self.block_price / self.tiling.pairs

    def times(self, block):
        """How often a trip runs a block of its path."""
        return next((run.iterations for run in self.inner if block in run.body), 1)


# ------------------------------------------------------------------ kernels
