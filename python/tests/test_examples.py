"""The Python examples run to the end on small inputs."""
import os
import subprocess
import sys

import pytest

import dctsuite
from helpers import make_image

pytest.importorskip("distributed")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "python")


def _run(tmp_path, script, *args):
    result = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, script), *map(str, args)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_folder_of_photos(tmp_path):
    folder = tmp_path / "photos"
    folder.mkdir()
    dctsuite.write_png(folder / "a.png", make_image(40, 48, 3))
    dctsuite.write_png(folder / "b.png", make_image(36, 30, 1))
    out = _run(tmp_path, "denoise_photos.py", folder, tmp_path / "out")
    assert "a.png" in out and "2 images denoised" in out
    assert sorted(os.listdir(tmp_path / "out" / "dct")) == ["a_noisy.png", "b_noisy.png"]


def test_chunked_image_on_a_cluster(tmp_path):
    pytest.importorskip("zarr")
    out = _run(tmp_path, "chunked_image_cluster.py", "--size", 600, "--chunk", 256, "--workers", 2,
               "--out", tmp_path / "out")
    assert "equals the in-memory result: True" in out
