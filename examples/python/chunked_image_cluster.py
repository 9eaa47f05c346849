"""Denoises an image larger than memory, stored as a chunked zarr array, on a Dask cluster.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/chunked_image_cluster.py \\
        [--size 16384] [--chunk 2048] [--workers 4] [--scheduler tcp://HOST:8786] [--out out]

Makes a noisy colour image of size x size pixels in OUT/noisy.zarr (chunk by
chunk, never whole in memory), denoises it chunk by chunk into
OUT/denoised.zarr on a local cluster of WORKERS processes (or on the cluster
whose scheduler is given), and checks one chunk against the in-memory call on
a crop that holds all that chunk's result depends on.
"""
import argparse
import os
import time

import dask.array as da
import distributed
import numpy as np

import dctsuite
import dctsuite.dask


def synthetic_chunk(block, sigma, block_info=None):
    """A noisy picture chunk of the whole image, from its position alone."""
    info = block_info[None]
    (y0, y1), (x0, x1), _ = info["array-location"]
    y, x = np.mgrid[y0:y1, x0:x1].astype(np.float32)
    clean = np.stack(
        [128 + 80 * np.sin(x / 40) * np.cos(y / 55), np.where((x // 97 + y // 61) % 2, 70, 180), (x + y) % 256],
        axis=-1,
    ).astype(np.float32)
    cy, cx, _ = info["chunk-location"]
    seed = cy * 65536 + cx
    return np.clip(dctsuite.add_noise(clean, sigma, seed), 0, 255).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--chunk", type=int, default=2048)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--scheduler", help="address of a running scheduler")
    parser.add_argument("--sigma", type=float, default=20)
    parser.add_argument("--out", default="out")
    args = parser.parse_args()

    noisy_path = os.path.join(args.out, "noisy.zarr")
    denoised_path = os.path.join(args.out, "denoised.zarr")
    os.makedirs(args.out, exist_ok=True)

    if args.scheduler:
        client = distributed.Client(args.scheduler)
    else:
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=":0")
        client = distributed.Client(cluster)
    print(client)

    shape = (args.size, args.size, 3)
    template = da.zeros(shape, dtype=np.uint8, chunks=(args.chunk, args.chunk, 3))
    noisy = template.map_blocks(synthetic_chunk, args.sigma, dtype=np.uint8)
    t0 = time.perf_counter()
    distributed.progress(client.compute(da.to_zarr(noisy, noisy_path, overwrite=True, compute=False)))
    print(f"\nnoisy image {shape} written to {noisy_path} in {time.perf_counter() - t0:.1f} s")

    # The denoised array keeps the input's chunks, so it streams into zarr chunk by chunk.
    stored = da.from_zarr(noisy_path)
    denoised = dctsuite.dask.dct_denoise(stored, args.sigma)
    t0 = time.perf_counter()
    distributed.progress(client.compute(da.to_zarr(denoised, denoised_path, overwrite=True, compute=False)))
    elapsed = time.perf_counter() - t0
    print(f"\ndenoised into {denoised_path} in {elapsed:.1f} s ({args.size**2 / 1e6 / elapsed:.1f} Mpixel/s)")

    # One chunk checked bit for bit: the in-memory call on the chunk and the 15
    # samples around it that its windows reach (cut short only at the border).
    c = args.chunk
    y0, x0 = (args.size // c // 2) * c, (args.size // c // 2) * c
    a, b = max(0, y0 - 15), min(args.size, y0 + c + 15)
    l, r = max(0, x0 - 15), min(args.size, x0 + c + 15)
    crop = dctsuite.dct_denoise(stored[a:b, l:r].compute(), args.sigma)
    tile = da.from_zarr(denoised_path)[y0 : y0 + c, x0 : x0 + c].compute()
    same = np.array_equal(tile.view(np.uint32), crop[y0 - a : y0 - a + c, x0 - l : x0 - l + c].view(np.uint32))
    print(f"chunk at ({y0}, {x0}) equals the in-memory result: {same}")
    client.close()


# Worker processes import this file: only the main process runs the job.
if __name__ == "__main__":
    main()
