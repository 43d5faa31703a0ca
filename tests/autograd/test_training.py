"""Training through the operators: the digits model of scripts/digits.py (our
operators and nn.Linear) has the gradients of the same model built from the
plain-PyTorch references, learns the handwritten digits, and its training
step gives one process's gradients under DDP (gloo, two processes on the
loopback) and compiled with torch.compile(fullgraph=True)."""

import os
import types

import numpy as np
import pytest
import torch
from PIL import Image

from helpers.references import (add_sincos_peer, bolt_reference, micro_ffn_reference,
                        patchify_reference, perspective_norm_reference, scan_peer)

import demo_figures
import digits

# An operator without a backward would let the loss fall through the layers
# after it while those before it silently keep their initial weights.
pytestmark = pytest.mark.filterwarnings("error:.*autograd kernel was not registered")

# The host-code sanitizer pass (scripts/test.sh): every call several times
# slower, and the sanitizer runtime preloaded into every process started.
SANITIZED = os.environ.get("TESSARN_SANITIZED_PRODUCT") == "1"

# A small model for the tests that need no accuracy: the same layers, fewer
# features and one block.
SMALL = digits.Config(dim=16, depth=1, heads=2, hidden=32, groups=2)


@pytest.fixture(scope="module")
def data():
    return digits.load_data()


def batch(data, n):
    return data[0][:n], data[1][:n]


def assert_same_gradients(actual, expected, rel):
    """Every parameter's gradient within `rel` of its largest element."""
    assert actual.keys() == expected.keys()
    for name, want in expected.items():
        scale = want.abs().max().item()
        assert scale > 0, f"{name} has no gradient"
        torch.testing.assert_close(actual[name], want, rtol=rel, atol=rel * scale,
                                   msg=lambda m, name=name: f"{name}: {m}")


# -------------------------------------------------- gradients of the model

REFERENCE_OPS = types.SimpleNamespace(
    patchify_layout=patchify_reference,
    add_sincos2d=add_sincos_peer,
    scan_reorder=lambda x, h, w, kind, phase, inverse=False: scan_peer(x, h, w, kind, phase,
                                                                        inverse),
    bolt_full_fused=lambda q, u, g, *rest: bolt_reference(q, u, g, *rest).to(q.dtype),
    perspective_norm=perspective_norm_reference,
)
REFERENCE_FFN = types.SimpleNamespace(micro_virtual_forward_packed=micro_ffn_reference)


def model_gradients(model, images, labels):
    images = images.clone().requires_grad_()
    grads = digits.step_gradients(model, images, labels)
    return {"images": images.grad, **grads}


def test_model_gradients_are_those_of_the_reference_model(data, monkeypatch):
    # In float64 the differences left are Bolt's float32 scores and softmax
    # and perspective_norm's float32 statistics (the reference takes them in
    # float32 too, in another order): a few float32 ulps of each tensor's
    # largest gradient, measured up to 5e-7 of it over three seeds.
    model = digits.build(digits.Config()).double()
    images, labels = batch(data, 24)
    images = images.double()
    actual = model_gradients(model, images, labels)
    with monkeypatch.context() as m:
        m.setattr(digits, "ops", REFERENCE_OPS)
        m.setattr(digits, "ffn", REFERENCE_FFN)
        expected = model_gradients(model, images, labels)
    assert_same_gradients(actual, expected, rel=1e-5)
    # What lies before each operator learns through it: the images before
    # patchify_layout, the embedding before add_sincos2d and scan_reorder (and
    # everything after them), q/u/g's projection before bolt_full_fused only,
    # the second norm before micro_virtual_forward_packed only.
    for name in ["images", "embed.weight", "blocks.0.qug.weight", "blocks.1.qug.weight",
                 "blocks.0.norm2.weight", "blocks.1.norm2.weight"]:
        assert actual[name].count_nonzero() > 0, name


# ------------------------------------------------------------ it learns

@pytest.mark.skipif(SANITIZED, reason="training is 3-10 times slower under the sanitizers; the "
                                      "backward passes it runs are checked there by the "
                                      "reference-gradient test")
def test_a_short_training_run_learns_the_digits(data, tmp_path):
    config = digits.Config(epochs=4)
    history, model = digits.train(config, log=None, data=data)
    losses = [r["loss"] for r in history]
    assert all(later < earlier for earlier, later in zip(losses, losses[1:])), losses
    assert losses[-1] < 0.5 * losses[0], losses
    # Chance is 0.1 (the classes are balanced).
    assert history[-1]["accuracy"] > 0.6, history[-1]
    _, accuracy, predicted = digits.evaluate(model, data[2], data[3])
    assert accuracy == history[-1]["accuracy"]
    assert predicted.unique().numel() == digits.CLASSES
    # The demo's figure of the run: a picture, not an empty canvas.
    path = tmp_path / demo_figures.TRAINING_FIGURE[0]
    summary = demo_figures.fig_digits_training(history, data[2], data[3], predicted,
                                               digits.TARGET_ACCURACY, path)
    assert f"accuracy {accuracy:.4f}" in summary
    with Image.open(path) as png:
        assert png.format == "PNG" and png.width >= 1000 and png.height >= 400
        assert np.asarray(png.convert("L"), dtype=np.float32).std() > 20


# ------------------------------------------------------------------ DDP

@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="the processes it spawns would start torch anew under "
                                      "the preloaded sanitizer runtime")
def test_ddp_gradients_are_those_of_one_process_on_the_whole_batch(data, tmp_path):
    # 45 images: shares of 23 and 22, which the loss scaling must weigh right.
    config = digits.Config()
    images, labels = batch(data, 45)
    expected = digits.step_gradients(digits.build(config), images, labels)
    path = tmp_path / "rank0.pt"
    digits.run_processes(2, digits.save_step_gradients, config, images, labels, str(path))
    actual = torch.load(path)
    # The all-reduce sums the two shares' gradients in another order than one
    # batch does: a few float32 ulps of each tensor's largest element
    # (measured 4e-7 of it); sharing by halves wrongly would be off by far more.
    assert_same_gradients(actual, expected, rel=1e-5)


# -------------------------------------------------------------- compile

@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="inductor's C++ compiler would run under the preloaded "
                                      "sanitizer runtime, on code that is not ours")
def test_compiled_training_step_gives_the_eager_gradients(data):
    torch._dynamo.reset()
    model = digits.build(SMALL)
    images, labels = batch(data, 16)
    expected = digits.step_gradients(model, images, labels)
    compiled = torch.compile(digits.loss_of, fullgraph=True)
    actual = digits.step_gradients(model, images, labels, loss=compiled)
    # Inductor fuses the element-wise work around our operators in the forward
    # and the backward: the same formulas, rounded in another order (measured
    # 4e-7 of each tensor's largest gradient).
    assert_same_gradients(actual, expected, rel=1e-5)
