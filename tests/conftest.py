import contextlib
import functools
import importlib.util
import math
import os
import zlib

import pytest
import torch

torch.manual_seed(0)


def seed_of(nodeid):
    """The seed of a test: its id with the file named as tests/<file name>,
    whatever folder under tests/ holds it, so that moving a file between
    folders leaves its tests' inputs as they were."""
    path, sep, rest = nodeid.partition("::")
    return zlib.crc32(f"tests/{path.rsplit('/', 1)[-1]}{sep}{rest}".encode())


@pytest.fixture(autouse=True)
def _seed_from_test_id(request):
    # Each test draws its random inputs from a seed of its own id, so that a
    # test added or left out, or a run of one file, or in another process,
    # leaves every other test's inputs as they were.
    torch.manual_seed(seed_of(request.node.nodeid))


# The thread orders in which the `standin` fixture runs every call: (order,
# seed) for tessarn_standin.set_thread_order. Index order first: its result is
# the one a test sees. TESSARN_STANDIN_ORDERS overrides the list, e.g.
# "index,shuffle:7" (comma-separated, "order" or "order:seed").
THREAD_ORDERS = (("index", 0), ("reverse", 0), ("shuffle", 1), ("shuffle", 2))


def thread_orders():
    setting = os.environ.get("TESSARN_STANDIN_ORDERS", "").strip()
    if not setting:
        return THREAD_ORDERS
    orders = []
    for item in setting.split(","):
        name, _, seed = item.strip().partition(":")
        orders.append((name, int(seed or 0)))
    return tuple(orders)


class OrderDependentResult(AssertionError):
    """A stand-in call gave different results (or errors) in different thread orders."""


class CrossOrderStandin:
    """The module tessarn_standin, whose functions run once in every thread order.

    A GPU runs the threads of a block, and the blocks of a grid, in no promised
    order, so a correct kernel gives bit-identical results in each order the
    stand-in offers; a kernel that misses a barrier, or reads memory another
    thread writes without one, usually does not. Each call here runs in every
    order of `orders` and must give the same result in all of them (or raise the
    same exception type with the same message); it returns the result of the
    first order, or raises its exception. The thread order is back to index
    order afterwards, also on failure. `raw` is the module itself.
    """

    _SETTINGS = ("set_thread_order", "thread_order")
    name = "standin"  # as an execution target (the `target` fixture)

    def __init__(self, module, orders):
        self.raw = module
        self.orders = tuple(orders)

    def __getattr__(self, name):
        attr = getattr(self.raw, name)
        if name in self._SETTINGS or isinstance(attr, type) or not callable(attr):
            return attr

        @functools.wraps(attr)
        def in_every_order(*args, **kwargs):
            return self.call(attr, *args, **kwargs)

        return in_every_order

    @contextlib.contextmanager
    def thread_order(self, order, seed=0):
        """Launches of the raw module in one order inside the block; index order after it."""
        self.raw.set_thread_order(order, seed)
        try:
            yield self.raw
        finally:
            self.raw.set_thread_order("index", 0)

    def call(self, fn, *args, **kwargs):
        name = getattr(fn, "__name__", repr(fn))
        inputs = _snapshot((args, kwargs))
        outcomes = []
        try:
            for order in self.orders:
                self.raw.set_thread_order(*order)
                try:
                    outcomes.append((order, fn(*args, **kwargs), None))
                except Exception as error:  # compared below, then re-raised
                    outcomes.append((order, None, error))
        finally:
            self.raw.set_thread_order("index", 0)
        changed = _difference(inputs, _snapshot((args, kwargs)), "arguments")
        if changed:
            raise AssertionError(f"{name} modified its {changed}: the cross-order check runs it "
                                 f"once per thread order and needs functions that leave their "
                                 f"arguments alone")
        first_order, first_result, first_error = outcomes[0]
        for order, result, error in outcomes[1:]:
            if first_error is not None or error is not None:
                same = (first_error is not None and error is not None
                        and type(error) is type(first_error) and str(error) == str(first_error))
                difference = None if same else (f"{_describe_outcome(first_result, first_error)} "
                                                f"vs {_describe_outcome(result, error)}")
            else:
                difference = _difference(first_result, result, "result")
            if difference:
                raise OrderDependentResult(
                    f"{name} differs between thread orders {first_order} and {order}: "
                    f"{difference}. A kernel depends on the order in which threads or blocks "
                    f"run (a missing __syncthreads, or a read of memory another thread writes "
                    f"without a barrier in between)")
        if first_error is not None:
            raise first_error
        return first_result


def _describe_outcome(result, error):
    if error is not None:
        return f"raised {type(error).__name__}: {error}"
    return f"returned {type(result).__name__}"


def _snapshot(value):
    """A copy of the tensors in a nest of lists, tuples and dicts, to see whether a call wrote them."""
    if isinstance(value, torch.Tensor):
        return value.detach().clone()
    if isinstance(value, list):
        return [_snapshot(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_snapshot(v) for v in value)
    if isinstance(value, dict):
        return {k: _snapshot(v) for k, v in value.items()}
    return value


_BITS = {1: torch.int8, 2: torch.int16, 4: torch.int32, 8: torch.int64}


def _same_elements(a, b):
    """Elementwise: the same bits, or both NaN (whatever their payload)."""
    if a.is_complex():
        a, b = torch.view_as_real(a.resolve_conj()), torch.view_as_real(b.resolve_conj())
    if a.is_floating_point():
        same = a.view(_BITS[a.element_size()]) == b.view(_BITS[b.element_size()])
        return same | (a.double().isnan() & b.double().isnan())
    return a == b


def _difference(a, b, where):
    """None if a and b are the same, else where and how they differ."""
    if isinstance(a, torch.Tensor) or isinstance(b, torch.Tensor):
        if not (isinstance(a, torch.Tensor) and isinstance(b, torch.Tensor)):
            return f"{where}: {type(a).__name__} vs {type(b).__name__}"
        for prop in ("dtype", "shape", "device", "layout"):
            if getattr(a, prop) != getattr(b, prop):
                return f"{where}: {prop} {getattr(a, prop)} vs {getattr(b, prop)}"
        if a.stride() != b.stride() or a.storage_offset() != b.storage_offset():
            return (f"{where}: strides {a.stride()} + {a.storage_offset()} vs "
                    f"{b.stride()} + {b.storage_offset()}")
        if a.device.type == "meta":  # no values to compare
            return None
        same = _same_elements(a.detach(), b.detach())
        if not bool(same.all()):
            differ = (~same).nonzero()
            index = tuple(differ[0].tolist())
            return (f"{where}: {differ.shape[0]} of {a.numel()} elements differ, the first at "
                    f"{list(index)}: {a[index].item()!r} vs {b[index].item()!r}")
        return None
    if isinstance(a, (list, tuple)):
        if type(a) is not type(b) or len(a) != len(b):
            return f"{where}: {type(a).__name__} of {len(a)} vs {type(b).__name__} of " \
                   f"{len(b) if isinstance(b, (list, tuple)) else '-'}"
        for i, (x, y) in enumerate(zip(a, b)):
            difference = _difference(x, y, f"{where}[{i}]")
            if difference:
                return difference
        return None
    if isinstance(a, dict):
        if type(b) is not dict or a.keys() != b.keys():
            return f"{where}: keys {list(a)} vs {list(b) if isinstance(b, dict) else b!r}"
        for key in a:
            difference = _difference(a[key], b[key], f"{where}[{key!r}]")
            if difference:
                return difference
        return None
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return None
    if type(a) is not type(b) or a != b:
        return f"{where}: {a!r} vs {b!r}"
    return None


@pytest.fixture(scope="session")
def standin():
    """The project's CUDA host functions and kernels running on the CPU stand-in,
    each call run in every thread order and checked to give the same result."""
    import tessarn_standin

    yield CrossOrderStandin(tessarn_standin, thread_orders())
    # The calls leave the stand-in in index order; a test that set another
    # order on the raw module must restore it (CrossOrderStandin.thread_order).
    order = tessarn_standin.thread_order()
    tessarn_standin.set_thread_order("index", 0)
    assert order == ("index", 0), f"a test left the stand-in in thread order {order}"
    # Every launch must have been checked: a pending error means a host
    # function forgot its launch check.
    tessarn_standin.selftest_fill(1, 32)


# ------------------------------------------------------ execution targets

def _move(value, device):
    if isinstance(value, torch.Tensor):
        return value.to(device)
    if isinstance(value, (list, tuple)):
        return type(value)(_move(v, device) for v in value)
    return value


class Operators:
    """The public operators (and the FFN passes of _corelib) on one device,
    under the stand-in's names and with its calling convention (CPU tensors
    in, CPU tensors out), so that one test body runs on every target with the
    same references and bounds: on "cpu" the CPU implementations, on "cuda"
    the real kernels as a GPU owner reaches them."""

    # Stand-in name -> the public operator whose route on the device is that function.
    _VISION = {"sincos2d_cuda": "sincos2d", "add_sincos2d_cuda": "add_sincos2d",
               "scan_reorder_cuda": "scan_reorder", "unpatchify_cuda": "unpatchify",
               "patchify_layout_cuda": "patchify_layout",
               "bolt_full_fused_cuda": "bolt_full_fused", "bolt_full_fused": "bolt_full_fused"}
    # FFN entry points, which take their fused path on CUDA tensors.
    _FFN = {"micro_virtual_forward_packed", "micro_virtual_refine_packed",
            "state_aware_forward_packed", "virtual_state_aware_forward_packed"}

    def __init__(self, name):
        self.name = name

    def __getattr__(self, name):
        from tessarn import _corelib
        if name in self._VISION:
            function = getattr(torch.ops.tessarn_imaging_core, self._VISION[name])
        elif name in self._FFN and hasattr(_corelib, name):
            function = getattr(_corelib, name)
        else:
            pytest.skip(f"{name} is not reachable from Python on {self.name}: the FFN's "
                        "fused operations run there only inside the entry points")
        if self.name == "cpu":
            return function

        def call(*args, **kwargs):
            result = function(*_move(args, self.name), **_move(kwargs, self.name))
            return _move(result, "cpu")
        return call


GPU_SKIP_REASON = ("no CUDA device: the 'cuda' target runs the real kernels on a GPU "
                   "(scripts/test.sh --gpu)")
# The third execution target of the device tests, next to "cpu" and "standin".
CUDA = pytest.param("cuda", marks=[pytest.mark.gpu, pytest.mark.skipif(
    not torch.cuda.is_available(), reason=GPU_SKIP_REASON)])


@pytest.fixture(scope="session")
def cuda():
    """The real CUDA kernels, reached through the public operators on
    torch.device("cuda"), with the stand-in's calling convention."""
    return Operators("cuda")


@pytest.fixture(params=["standin", CUDA])
def device(request):
    """The CUDA host functions and kernels on one execution target: the
    stand-in here, and a GPU where there is one."""
    return request.getfixturevalue(request.param)


@pytest.fixture(params=["cpu", "standin", CUDA])
def target(request):
    """The operators on one execution target, under the stand-in's names
    (target.scan_reorder_cuda, target.state_aware_forward_packed, ...): the
    CPU implementations and the `device` targets; `target.name` says which.
    A test of fewer targets parametrizes "target" indirectly with their names."""
    if request.param == "cpu":
        return Operators("cpu")
    return request.getfixturevalue(request.param)


def runs_on_standin(item):
    callspec = getattr(item, "callspec", None)
    params = callspec.params.values() if callspec is not None else ()
    return ("standin" in getattr(item, "fixturenames", ())
            or any(isinstance(v, str) and v == "standin" for v in params))


def pytest_configure(config):
    # The sanitizer passes name their builds on PYTHONPATH; a process that
    # imported the plain build instead (a worker that put its working
    # directory first on sys.path, say) would pass without sanitizing anything.
    wanted = {"TESSARN_SANITIZED_PRODUCT": "tessarn._imaging_core",
              "TESSARN_STANDIN_ONLY": "tessarn_standin"}
    roots = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    for variable, module in wanted.items():
        if os.environ.get(variable) == "1" and roots:
            where = os.path.abspath(importlib.util.find_spec(module).origin)
            if not any(where.startswith(root + os.sep) for root in roots):
                raise pytest.UsageError(f"{variable}=1 but {module} is {where}, not from "
                                        f"PYTHONPATH ({os.environ['PYTHONPATH']})")


def pytest_runtest_logreport(report):
    # TESSARN_RAN_IDS=FILE: the ids of the tests this run ran (or skipped), for
    # scripts/test.sh to compare a parallel run with a serial collection.
    _ran_ids.add(report.nodeid)


_ran_ids = set()


def pytest_sessionfinish(session):
    path = os.environ.get("TESSARN_RAN_IDS")
    if path and not hasattr(session.config, "workerinput"):  # the run's main process
        with open(path, "w") as out:
            out.writelines(f"{nodeid}\n" for nodeid in sorted(_ran_ids))


def pytest_collection_modifyitems(config, items):
    # TESSARN_STANDIN_ONLY=1 keeps the tests that run kernels on the stand-in
    # (the sanitizer pass of scripts/test.sh).
    if os.environ.get("TESSARN_STANDIN_ONLY") == "1":
        keep = [item for item in items if runs_on_standin(item)]
        config.hook.pytest_deselected(items=[i for i in items if i not in keep])
        items[:] = keep
    # TESSARN_SANITIZED_PRODUCT=1 keeps the rest: the tests of the product
    # modules' host code, for their sanitizer build.
    if os.environ.get("TESSARN_SANITIZED_PRODUCT") == "1":
        keep = [item for item in items if not runs_on_standin(item)]
        config.hook.pytest_deselected(items=[i for i in items if i not in keep])
        items[:] = keep
