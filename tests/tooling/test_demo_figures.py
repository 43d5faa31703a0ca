"""The demo's figures: written from the photograph matplotlib bundles, with no
network, each a real picture."""

import socket
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import demo_figures


def test_the_photo_ships_inside_an_installed_package():
    import matplotlib
    assert demo_figures.PHOTO_FILE.is_relative_to(Path(matplotlib.__file__).parent)
    image = demo_figures.photo()
    assert tuple(image.shape) == (1, 3, 288, 256)
    assert 0 <= image.min() and image.max() <= 1 and image.std() > 0.1


@pytest.mark.slow
def test_every_figure_is_written_without_network(tmp_path, monkeypatch):
    def refuse(*args, **kwargs):
        raise OSError("the demo figures must not use the network")
    monkeypatch.setattr(socket.socket, "connect", refuse)
    written = demo_figures.write_figures(tmp_path)
    assert sorted(written) == sorted(demo_figures.FIGURES)
    assert "round trip exact: True" in written["photo_patches.png"]
    for name in written:
        with Image.open(tmp_path / name) as png:
            assert png.format == "PNG" and png.width >= 600 and png.height >= 400
            pixels = np.asarray(png.convert("L"), dtype=np.float32)
        assert pixels.std() > 20, name  # a picture, not an empty canvas
