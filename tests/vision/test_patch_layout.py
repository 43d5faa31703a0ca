"""patchify_layout and unpatchify: bit-exact rearrangements, on the CPU and
through the CUDA kernels (on the stand-in, and on a GPU where there is one)."""

import pytest
import torch
import torch.nn.functional as F

from helpers.references import patchify_reference
from helpers.support import DTYPES, assert_bitwise_equal, ops


def patch_ops(target):
    """(patchify_layout, unpatchify) of one execution target."""
    return target.patchify_layout_cuda, target.unpatchify_cuda


def image_of(shape, dtype):
    # Random bits make a bit-for-bit comparison meaningful (NaN payloads included).
    return torch.randn(shape).to(dtype)


SHAPES = [((2, 3, 8, 12), 4), ((1, 2, 2, 4), 2), ((3, 1, 5, 5), 1), ((2, 4, 6, 6), 6),
          ((1, 3, 32, 48), 16),
          # A token's image row longer than the CPU loops' row buffer (many channels).
          ((1, 4100, 2, 4), 2)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape,P", SHAPES)
def test_round_trip_matches_reshape_permute(target, dtype, shape, P):
    patchify, unpatchify = patch_ops(target)
    image = image_of(shape, dtype)
    B, C, H, W = shape
    tokens = patchify(image, P)
    assert_bitwise_equal(tokens, patchify_reference(image, P))
    assert_bitwise_equal(unpatchify(tokens, H // P, W // P, P, C), image)
    # And the other way round: tokens -> image -> the same tokens.
    other = image_of(tokens.shape, dtype)
    assert_bitwise_equal(patchify(unpatchify(other, H // P, W // P, P, C), P), other)


def test_worked_example_and_special_patch_sizes(target):
    patchify, _ = patch_ops(target)
    image = torch.arange(16.0).view(1, 2, 2, 4)  # channel 0: 0..7, channel 1: 8..15
    tokens = patchify(image, 2)
    assert tokens.shape == (1, 2, 8)
    assert tokens[0, 0, 1] == image[0, 1, 0, 0]  # feature 1: channel 1 of pixel (0, 0)
    assert tokens[0, 0, 2] == image[0, 0, 0, 1]  # feature 2: channel 0 of pixel (0, 1)
    assert tokens[0, 1, 0] == image[0, 0, 0, 2]  # token 1 starts at column 2
    img = torch.randn(2, 3, 4, 5)
    assert torch.equal(patchify(img, 1), img.permute(0, 2, 3, 1).reshape(2, 20, 3))
    square = torch.randn(2, 3, 4, 4)
    assert torch.equal(patchify(square, 4), square.permute(0, 2, 3, 1).reshape(2, 1, 48))


def channels_last(image):
    return image.contiguous(memory_format=torch.channels_last)


# Views of a channels_last batch [2B, C, H, W] that keep each pixel's channels
# and each row's pixels adjacent, so that a token's image row is one run of
# P*C elements where the batch lies: patchify reads them in place.
NHWC_VIEWS = {
    "channels_last": lambda x, P: x,
    "batch slice": lambda x, P: x[1:3],
    "every other image": lambda x, P: x[::2],
    "cropped": lambda x, P: x[:, :, P:, : x.shape[3] - P],
}
# (shape of the batch before the view, P): patch rows of several tokens and
# tokens of several patch rows, odd sizes, one-pixel patches, one patch per
# image, one channel (whose channels_last batch is contiguous, its views not),
# four and five channels, and a token row longer than the CPU loops' buffers.
NHWC_SHAPES = [((4, 3, 32, 48), 16), ((4, 3, 15, 20), 5), ((4, 3, 14, 28), 7),
               ((4, 3, 5, 7), 1), ((4, 3, 8, 8), 4), ((4, 1, 12, 16), 4), ((4, 4, 9, 12), 3),
               ((4, 5, 6, 6), 2), ((4, 3, 34, 51), 17), ((4, 300, 4, 6), 2)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("view", NHWC_VIEWS)
@pytest.mark.parametrize("shape,P", NHWC_SHAPES)
def test_channels_last_images_give_the_contiguous_bits(target, dtype, view, shape, P):
    patchify, _ = patch_ops(target)
    image = NHWC_VIEWS[view](channels_last(image_of(shape, dtype)), P)
    tokens = patchify(image, P)
    assert_bitwise_equal(tokens, patchify(image.contiguous(), P))
    assert_bitwise_equal(tokens, patchify_reference(image, P))
    assert tokens.is_contiguous()


def test_negated_channels_last_views_give_their_values(target):
    # A lazily negated view's memory holds the negatives of its values.
    patchify, _ = patch_ops(target)
    image = channels_last(torch.randn(4, 3, 8, 12))[1:3]
    assert_bitwise_equal(patchify(torch._neg_view(image), 4), patchify_reference(-image, 4))


# Other layouts are made contiguous first, as before; so is a channels_last
# batch whose pixels are not adjacent (a slice of its channels).
OTHER_LAYOUTS = {
    "transposed": lambda: torch.randn(2, 3, 16, 8).transpose(2, 3),
    "sliced": lambda: torch.randn(2, 3, 8, 32)[..., ::2],
    "channel slice": lambda: channels_last(torch.randn(2, 5, 8, 16))[:, 1:4],
    "every other channel": lambda: channels_last(torch.randn(2, 6, 8, 16))[:, ::2],
    "pixels apart": lambda: channels_last(torch.randn(2, 3, 8, 32))[..., ::2],
}


@pytest.mark.parametrize("layout", OTHER_LAYOUTS)
def test_non_contiguous_images(target, layout):
    patchify, _ = patch_ops(target)
    image = OTHER_LAYOUTS[layout]()
    assert not image.is_contiguous()
    assert_bitwise_equal(patchify(image, 4), patchify_reference(image.contiguous(), 4))


COPIES = {"aten::contiguous", "aten::clone", "aten::copy_", "aten::empty_like"}


def operators_called(fn):
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as prof:
        fn()
    return {event.name for event in prof.events()}


# The profiler sees every ATen operator the call runs, those run from C++
# included: a hidden copy of the image shows as aten::contiguous and clone.
# The stand-in's raw module, since its cross-order check copies the inputs.
@pytest.mark.parametrize("target", ["cpu", "standin"], indirect=True)
@pytest.mark.parametrize("layout", [*NHWC_VIEWS, "one channel, every other image",
                                    *OTHER_LAYOUTS])
def test_channels_last_images_are_read_without_a_copy(target, layout):
    patchify = (target.raw if target.name == "standin" else target).patchify_layout_cuda
    if layout in NHWC_VIEWS:
        image = NHWC_VIEWS[layout](channels_last(torch.randn(4, 3, 16, 24)), 4)
    elif layout == "one channel, every other image":
        # No constraint on the stride of a single channel: pixels are still
        # adjacent along the rows.
        image = torch.randn(4, 1, 16, 24)[::2]
    else:
        image = OTHER_LAYOUTS[layout]()
    called = operators_called(lambda: patchify(image, 4))
    if layout not in OTHER_LAYOUTS:
        assert not called & COPIES, called
    else:
        assert {"aten::contiguous", "aten::clone"} <= called, called


def test_meta_kernel_gives_the_channels_last_result_without_data():
    for view in NHWC_VIEWS.values():
        image = view(channels_last(torch.randn(4, 3, 16, 24)), 4)
        tokens = ops.patchify_layout(image, 4)
        meta = ops.patchify_layout(
            torch.empty_strided(image.shape, image.stride(), device="meta"), 4)
        assert (meta.shape, meta.stride(), meta.dtype) == (tokens.shape, tokens.stride(),
                                                            tokens.dtype)


def conv2d_gradient(image):
    """The gradient conv2d gives the image (a 1x1 convolution): its memory
    format is the one to match."""
    x = image.detach().requires_grad_()
    out = F.conv2d(x, torch.ones(1, x.shape[1], 1, 1, dtype=x.dtype))
    return torch.autograd.grad(out, x, torch.ones_like(out))[0]


def memory_formats(t):
    return t.is_contiguous(), t.is_contiguous(memory_format=torch.channels_last)


# The gradient of a channels_last image is channels_last, as conv2d's; every
# other image's is contiguous, as before.
GRADIENT_LAYOUTS = [*NHWC_VIEWS, "contiguous", "transposed", "one channel", "one pixel"]


def gradient_image(layout, dtype):
    if layout in NHWC_VIEWS:
        return NHWC_VIEWS[layout](channels_last(torch.randn(4, 3, 8, 12).to(dtype)), 2)
    return {"contiguous": lambda: torch.randn(2, 3, 8, 12),
            "transposed": lambda: torch.randn(2, 3, 12, 8).transpose(2, 3),
            "one channel": lambda: channels_last(torch.randn(2, 1, 8, 12)),
            "one pixel": lambda: channels_last(torch.randn(2, 3, 2, 2)),
            }[layout]().to(dtype)


@pytest.mark.parametrize("upstream", ["random", "expanded"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", GRADIENT_LAYOUTS)
def test_gradient_has_the_memory_format_conv2d_gives(layout, dtype, upstream):
    image = gradient_image(layout, dtype).requires_grad_()
    tokens = ops.patchify_layout(image, 2)
    up = (torch.randn(tokens.shape).to(dtype) if upstream == "random"
          else torch.ones((), dtype=dtype).expand(tokens.shape))
    (grad,) = torch.autograd.grad(tokens, image, up)
    (expected,) = torch.autograd.grad(patchify_reference(image, 2), image, up)
    assert_bitwise_equal(grad, expected)
    conv = conv2d_gradient(gradient_image(layout, torch.float32))
    assert memory_formats(grad) == memory_formats(conv)


def test_channels_last_gradient_passes_gradcheck_and_gradgradcheck():
    image = channels_last(torch.randn(2, 3, 4, 6, dtype=torch.float64))[::1, :, :, 2:]
    image.requires_grad_()
    fn = lambda t: ops.patchify_layout(t, 2)  # noqa: E731
    assert torch.autograd.gradcheck(fn, (image,))
    assert torch.autograd.gradgradcheck(fn, (image,))


def test_non_contiguous_tokens(target):
    _, unpatchify = patch_ops(target)
    tokens = torch.randn(6, 2, 48).transpose(0, 1)  # [2, 6, 48]
    assert_bitwise_equal(unpatchify(tokens, 2, 3, 4, 3), unpatchify(tokens.contiguous(), 2, 3, 4, 3))


def test_empty_batch(target):
    patchify, unpatchify = patch_ops(target)
    assert patchify(torch.empty(0, 3, 8, 8), 4).shape == (0, 4, 48)
    assert unpatchify(torch.empty(0, 4, 48), 2, 2, 4, 3).shape == (0, 3, 8, 8)


TOKENS_TOO_LARGE = ("patchify_layout tokens too large: (H/patch)*(W/patch)*patch*patch*channels "
                    "does not fit in 64 bits")
IMAGE_TOO_LARGE = ("unpatchify image too large: channels*(gh*patch)*(gw*patch) does not fit in "
                   "64 bits")
# An empty batch of images of 2^70 pixels: with patch 2^15, 2^40 tokens of
# 2^30 features, each count within 64 bits and their product not.
EMPTY_HUGE_IMAGES = torch.empty(0, 1, 1, 1).expand(0, 1, 2 ** 35, 2 ** 35)

CHECKS = [
    ("unpatchify", (torch.empty(4, 12), 2, 2, 1, 3), "patches must have shape [B,N,P*P*C]"),
    ("unpatchify", (torch.empty(1, 4, 12), 2, 2, 1, 0), "grid/patch/channels must be positive"),
    ("unpatchify", (torch.empty(1, 4), 2, 2, 1, 0), "patches must have shape [B,N,P*P*C]"),
    ("unpatchify", (torch.empty(1, 5, 5), 0, 2, 2, 3), "grid/patch/channels must be positive"),
    ("unpatchify", (torch.empty(1, 5, 12), 2, 2, 2, 3), "patch count must equal grid size"),
    ("unpatchify", (torch.empty(1, 4, 13), 2, 2, 2, 3), "patch feature size mismatch"),
    ("unpatchify", (torch.empty(1, 4, 12, dtype=torch.int32), 2, 2, 2, 3),
     "patches must be floating point"),
    # Two faults at once: every shape check comes before the dtype check.
    ("unpatchify", (torch.empty(4, 12, dtype=torch.int32), 2, 2, 1, 3),
     "patches must have shape [B,N,P*P*C]"),
    ("unpatchify", (torch.empty(1, 4, 12, dtype=torch.int32), 2, 2, 1, 0),
     "grid/patch/channels must be positive"),
    ("unpatchify", (torch.empty(1, 5, 12, dtype=torch.int32), 2, 2, 2, 3),
     "patch count must equal grid size"),
    ("unpatchify", (torch.empty(1, 4, 13, dtype=torch.bool), 2, 2, 2, 3),
     "patch feature size mismatch"),
    ("patchify_layout", (torch.empty(3, 8, 8, dtype=torch.int64), 4),
     "image must have shape [B,C,H,W]"),
    ("patchify_layout", (torch.empty(1, 3, 8, 10, dtype=torch.int64), 4),
     "image size must be divisible by patch"),
    # Products that overflow 64 bits do not wrap around onto the real sizes.
    ("unpatchify", (torch.empty(1, 5, 12), 3, 6148914691236517207, 2, 3),
     "patch count must equal grid size"),
    ("unpatchify", (torch.empty(1, 4, 8), 2, 2, 2 ** 32, 2), "patch feature size mismatch"),
    ("patchify_layout", (torch.empty(3, 8, 8), 4), "image must have shape [B,C,H,W]"),
    ("patchify_layout", (torch.empty(1, 3, 8, 8), 0), "patch must be positive"),
    ("patchify_layout", (torch.empty(1, 3, 8, 10), 4), "image size must be divisible by patch"),
    ("patchify_layout", (torch.empty(1, 3, 10, 8), 4), "image size must be divisible by patch"),
    ("patchify_layout", (torch.empty(1, 3, 8, 8, dtype=torch.complex64), 4),
     "image must be floating point"),
    # An empty image passes every check for any patch; patch*patch*channels
    # must still be an exact size, not one wrapped past 64 bits.
    ("patchify_layout", (torch.zeros(1, 1, 0, 0), 2 ** 32 + 1), TOKENS_TOO_LARGE),
    ("patchify_layout", (torch.zeros(0, 3, 0, 0), 2 ** 31), TOKENS_TOO_LARGE),
    ("patchify_layout", (EMPTY_HUGE_IMAGES, 2 ** 15), TOKENS_TOO_LARGE),
    # Consistent with the grid, and still too large for one image.
    ("unpatchify", (torch.empty(0).as_strided((0, 2 ** 62, 12), (0, 0, 0)), 2 ** 61, 2, 2, 3),
     IMAGE_TOO_LARGE),
]


@pytest.mark.parametrize("op,args,message", CHECKS)
def test_argument_checks(op, args, message):
    with pytest.raises(RuntimeError) as info:
        getattr(ops, op)(*args)
    assert str(info.value) == message


DIVISIBLE = "image size must be divisible by patch"


# The CUDA host functions are called directly too (by tests, by the stand-in's
# users): they refuse what their operator refuses, with its message, before a
# kernel indexes memory with the arguments; and they refuse memory the kernel
# cannot read. Only an image that is no whole number of patches is theirs to
# take: they read it cropped, as the CPU loop does. (The stand-in fixture
# copies every input, which the view of 2^62 tokens cannot be, and compares
# the copies, for which the 2^70 pixels of the empty images have no strides:
# those cases stay with the operator, whose check is the same function.)
@pytest.mark.parametrize("op,args,message", [
    *((op + "_cuda", args, message) for op, args, message in CHECKS
      if message not in (DIVISIBLE, IMAGE_TOO_LARGE) and args[0] is not EMPTY_HUGE_IMAGES),
    ("patchify_layout_cuda", (torch.empty(1, 3, 8, 8, device="meta"), 4),
     "patchify_layout_cuda requires a CUDA tensor, got a tensor on meta"),
    ("unpatchify_cuda", (torch.empty(1, 4, 12, device="meta"), 2, 2, 2, 3),
     "unpatchify_cuda requires a CUDA tensor, got a tensor on meta"),
])
def test_host_function_checks(standin, op, args, message):
    with pytest.raises(RuntimeError) as info:
        getattr(standin, op)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("layout", ["contiguous", "channels_last"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_host_function_reads_an_uneven_image_cropped(standin, dtype, layout):
    image = image_of((2, 3, 11, 10), dtype)
    if layout == "channels_last":
        image = channels_last(image)
    assert_bitwise_equal(standin.patchify_layout_cuda(image, 4),
                         patchify_reference(image[:, :, :8, :8].contiguous(), 4))


@pytest.mark.parametrize("op,args,empty_shape", [
    ("patchify_layout", lambda dt, B: (torch.empty(B, 3, 8, 8, dtype=dt), 4), (0, 4, 48)),
    ("unpatchify", lambda dt, B: (torch.empty(B, 4, 48, dtype=dt), 2, 2, 4, 3), (0, 3, 8, 8)),
])
def test_float8_is_not_implemented(standin, op, args, empty_shape):
    for fn, label, batches in [(getattr(ops, op), f"vision_{op}_cpu", (1, 0)),
                               (getattr(standin, op + "_cuda"), f"vision_{op}_cuda", (1,))]:
        for B in batches:
            with pytest.raises(NotImplementedError) as info:
                fn(*args(torch.float8_e5m2, B))
            assert str(info.value) == f"\"{label}\" not implemented for 'Float8_e5m2'"
    # An empty batch: the host function returns before it dispatches on the
    # dtype, the CPU path (above) after.
    out = getattr(standin, op + "_cuda")(*args(torch.float8_e5m2, 0))
    assert out.shape == empty_shape and out.dtype == torch.float8_e5m2


def test_keyword_calls():
    image = torch.randn(1, 3, 8, 8)
    tokens = ops.patchify_layout(image=image, patch=4)
    assert torch.equal(ops.unpatchify(patches=tokens, gh=2, gw=2, patch=4, channels=3), image)
