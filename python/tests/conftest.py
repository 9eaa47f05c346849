"""Fixtures of the package's tests: test images and the C++ reference calls."""
import os
import subprocess
import tempfile

import numpy as np
import pytest



def _env_path(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (run the tests through CTest)")
    return value


@pytest.fixture(scope="session")
def tmp_root():
    root = os.environ.get("DCTSUITE_TEST_TMP") or None
    if root:
        os.makedirs(root, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=root) as d:
        yield d


@pytest.fixture
def reference(tmp_path):
    """reference(method, image, sigma, arg): the C++ call on the image's planar float32 copy."""
    binary = _env_path("DCTSUITE_CORE_REFERENCE")

    def run(method, image, sigma, arg):
        planar = np.atleast_3d(image).astype(np.float32).transpose(2, 0, 1)
        height, width, channels = np.atleast_3d(image).shape
        src, dst = tmp_path / "in.f32", tmp_path / "out.f32"
        np.ascontiguousarray(planar).tofile(src)
        subprocess.run(
            [binary, method, str(width), str(height), str(channels), repr(float(sigma)), str(arg),
             str(src), str(dst)],
            check=True,
        )
        if method == "estimate":
            return float(dst.read_text())
        out = np.fromfile(dst, dtype=np.float32).reshape(channels, height, width).transpose(1, 2, 0)
        return out.reshape(image.shape)

    return run
