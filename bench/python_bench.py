"""Speed of the Python package against the C++ call it wraps.

1. Overhead: dctsuite.dct_denoise(image, 25, threads=1) on a 512x512 colour
   image against the DCTdenoising call alone on the same samples (timed inside
   a C++ process by core_reference); best of RUNS each, interleaved. Target:
   at most 5 %.
2. Python threads: four 1024x1024 colour calls with threads=1 from four Python
   threads against the same four calls one after another; best of RUNS each.
   Target: at most 0.6 x the sequential time, on 4 or more CPUs.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py CORE_REFERENCE [RUNS]

(scripts/bench-python builds and runs it.)
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import dctsuite


def best_of(runs, call):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t0)
    return best


def cpp_call_seconds(binary, image, runs):
    height, width, channels = image.shape
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "in.f32")
        np.ascontiguousarray(image.astype(np.float32).transpose(2, 0, 1)).tofile(path)
        out = subprocess.run(
            [binary, "time-dct", str(width), str(height), str(channels), "25", "16", path, str(runs)],
            check=True, capture_output=True, text=True,
        )
    return float(out.stdout)


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    rng = np.random.default_rng(0)
    print(f"CPUs available: {dctsuite.available_cpus()}")

    image = rng.integers(0, 256, (512, 512, 3), dtype=np.uint8)
    py, cpp = float("inf"), float("inf")
    for _ in range(3):  # interleaved, so that a busy moment hits both
        cpp = min(cpp, cpp_call_seconds(binary, image, runs))
        py = min(py, best_of(runs, lambda: dctsuite.dct_denoise(image, 25, threads=1)))
    print(f"512x512 colour, threads=1: C++ call {cpp * 1e3:.1f} ms, Python call {py * 1e3:.1f} ms, "
          f"overhead {100 * (py - cpp) / cpp:+.1f} % (target <= 5 %)")

    images = [rng.integers(0, 256, (1024, 1024, 3), dtype=np.uint8) for _ in range(4)]

    def sequential():
        for im in images:
            dctsuite.dct_denoise(im, 25, threads=1)

    def side_by_side():
        workers = [threading.Thread(target=dctsuite.dct_denoise, args=(im, 25), kwargs={"threads": 1})
                   for im in images]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    seq = best_of(max(1, runs // 2), sequential)
    par = best_of(max(1, runs // 2), side_by_side)
    print(f"four 1024x1024 colour calls, threads=1: one after another {seq:.2f} s, "
          f"from four Python threads {par:.2f} s, ratio {par / seq:.2f} (target <= 0.6 on >= 4 CPUs)")


if __name__ == "__main__":
    main()
