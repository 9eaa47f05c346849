# %% [markdown]
# # Denoising a folder of photographs
#
# A notebook-style script (cells marked `# %%`, as Jupyter, VS Code and
# Spyder read them): add noise of a known level to every PNG of a folder,
# remove it with both denoisers, compare PSNRs, then denoise the whole folder
# as a Dask job with a progress bar.
#
#     PYTHONPATH=build/python /usr/bin/python3 examples/python/denoise_photos.py [FOLDER] [OUT]
#
# FOLDER defaults to ../shared/photos beside the repository, OUT to out/photos.

# %%
import glob
import os
import sys
import time

import numpy as np

import dctsuite

here = os.path.dirname(os.path.abspath(__file__))
folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "..", "shared", "photos")
out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "..", "out", "photos")
paths = sorted(glob.glob(os.path.join(folder, "*.png")))
if not paths:
    sys.exit(f"no PNG files in {folder}")
os.makedirs(out, exist_ok=True)
sigma = 25


def psnr(reference, estimate):
    """PSNR in dB of the 8-bit image that estimate would be saved as."""
    saved = np.clip(np.floor(estimate.astype(np.float64) + 0.5), 0, 255)
    mse = np.mean((reference.astype(np.float64) - saved) ** 2)
    return 10 * np.log10(255.0**2 / mse)


# %% [markdown]
# ## Both denoisers on every photograph
#
# `add_noise` is reproducible: the same seed gives the same noise as the C++
# units; `estimate_sigma` finds its level from the noisy image alone. Results
# are float32 arrays of the input's shape, not rounded.

# %%
print(f"{'image':<28} {'sigma':>5} {'found':>5} {'noisy':>6} {'dct':>6} {'s':>5} {'two-stage':>9} {'s':>5}")
for i, path in enumerate(paths):
    clean = dctsuite.read_png(path)
    noisy = dctsuite.add_noise(clean, sigma, seed=i)
    t0 = time.perf_counter()
    dct = dctsuite.dct_denoise(noisy, sigma)
    t1 = time.perf_counter()
    two = dctsuite.two_stage_denoise(noisy, sigma)
    t2 = time.perf_counter()
    name = os.path.basename(path)
    found = dctsuite.estimate_sigma(noisy)
    print(
        f"{name:<28} {sigma:5.1f} {found:5.1f} {psnr(clean, noisy):6.2f} {psnr(clean, dct):6.2f} {t1 - t0:5.2f}"
        f" {psnr(clean, two):9.2f} {t2 - t1:5.2f}"
    )
    stem = os.path.splitext(name)[0]
    dctsuite.write_png(os.path.join(out, f"{stem}_noisy.png"), noisy)
    dctsuite.write_png(os.path.join(out, f"{stem}_two_stage.png"), two)

# %% [markdown]
# ## The whole folder as one Dask job
#
# One task per file on a local cluster of threads, which run side by side
# since the C++ calls release the GIL (on a real cluster, create the
# `distributed.Client` with the scheduler's address instead). The files here
# are the noisy images written above; sigma None estimates each one's own.

# %%
import distributed  # noqa: E402

import dctsuite.dask  # noqa: E402

noisy_paths = sorted(glob.glob(os.path.join(out, "*_noisy.png")))
with distributed.LocalCluster(
    n_workers=1, threads_per_worker=dctsuite.available_cpus(), processes=False, dashboard_address=":0"
) as cluster:
    with distributed.Client(cluster):
        written = dctsuite.dask.denoise_files(noisy_paths, os.path.join(out, "dct"), None)
print(f"\n{len(written)} images denoised into {os.path.join(out, 'dct')}")
