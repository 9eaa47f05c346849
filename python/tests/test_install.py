"""cmake --install puts the package where the interpreter imports it from."""
import os
import shutil
import site
import subprocess
import sys

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE_DIR = os.path.join(SOURCE, "site_dir.py")


def _site_dir(prefix):
    out = subprocess.run([sys.executable, SITE_DIR, prefix], check=True, capture_output=True, text=True)
    return os.path.join(prefix, out.stdout.strip())


@pytest.mark.parametrize("prefix", [sys.prefix, site.getuserbase()], ids=["system", "user"])
def test_site_dir_is_on_the_interpreters_path(prefix):
    found = os.path.normpath(_site_dir(prefix))
    assert found in map(os.path.normpath, site.getsitepackages() + [site.getusersitepackages()])


def test_installed_package_imports_and_runs(tmp_path):
    build = os.environ.get("DCTSUITE_BUILD_DIR")
    cmake = shutil.which("cmake")
    if not build or not cmake:
        pytest.skip("needs DCTSUITE_BUILD_DIR (run the tests through CTest) and cmake")
    prefix = str(tmp_path / "prefix")
    subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    site_dir = _site_dir(prefix)
    assert os.path.isfile(os.path.join(site_dir, "dctsuite", "__init__.py"))
    # Type checkers read the package's hints only where this marker is.
    assert os.path.isfile(os.path.join(site_dir, "dctsuite", "py.typed"))
    assert not os.path.exists(os.path.join(site_dir, "dctsuite", "__pycache__"))
    code = (
        "import numpy as np, dctsuite, dctsuite.dask\n"
        f"assert dctsuite.__file__.startswith({site_dir!r}), dctsuite.__file__\n"
        "r = dctsuite.dct_denoise(np.full((20, 20, 3), 7, np.uint8), 5)\n"
        "assert r.shape == (20, 20, 3) and abs(float(r.mean()) - 7) < 1e-3\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = site_dir
    subprocess.run([sys.executable, "-c", code], check=True, env=env, cwd=str(tmp_path))
