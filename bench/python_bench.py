"""Speed of the Python package against the C++ call it wraps.

1. Overhead: dctsuite.dct_denoise(image, 25, threads=1) on a 512x512 colour
   uint8 image against the DCTdenoising call alone on the same samples (timed
   inside a C++ process by core_reference), in the calling thread's CPU time:
   3 x RUNS pairs of one call each, back to back, and the median of their
   ratios (a shared machine's speed drifts by more than the overhead).
   Target: at most 5 %.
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
    """Best wall and calling-thread CPU seconds of call()."""
    wall = cpu = float("inf")
    for _ in range(runs):
        t0, c0 = time.perf_counter(), time.thread_time()
        call()
        c1, t1 = time.thread_time(), time.perf_counter()
        wall, cpu = min(wall, t1 - t0), min(cpu, c1 - c0)
    return wall, cpu


def cpp_call_seconds(binary, image, runs):
    height, width, channels = image.shape
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "in.f32")
        np.ascontiguousarray(image.astype(np.float32).transpose(2, 0, 1)).tofile(path)
        out = subprocess.run(
            [binary, "time-dct", str(width), str(height), str(channels), "25", "16", path, str(runs)],
            check=True, capture_output=True, text=True,
        )
    wall, cpu = out.stdout.split()
    return float(wall), float(cpu)


def noisy_picture(height, width, seed):
    """Smooth shading, edges and texture under noise of sigma 25, uint8.

    (Uniform random samples would be no picture: with most coefficients above
    the threshold the call takes about three times as long.)
    """
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    clean = np.stack(
        [128 + 70 * np.sin(x / 9.0) * np.cos(y / 13.0),
         np.where((x // 37 + y // 23) % 2 == 0, 60.0, 190.0),
         40 + 170 * (x + y) / (width + height)],
        axis=-1,
    )
    noisy = dctsuite.add_noise(clean, 25, seed)
    return np.clip(np.floor(noisy + 0.5), 0, 255).astype(np.uint8)


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    print(f"CPUs available: {dctsuite.available_cpus()}")

    image = noisy_picture(512, 512, 1)
    # Pairs of one C++ call and one Python call back to back, so that the
    # machine's drifting speed hits both alike; the median of their ratios.
    ratios, cpp_best, py_best = [], float("inf"), float("inf")
    for _ in range(3 * runs):
        _, cpp = cpp_call_seconds(binary, image, 1)
        _, py = best_of(1, lambda: dctsuite.dct_denoise(image, 25, threads=1))
        ratios.append(py / cpp)
        cpp_best, py_best = min(cpp_best, cpp), min(py_best, py)
    ratios.sort()
    median = ratios[len(ratios) // 2]
    print(f"512x512 colour uint8, threads=1, CPU time of {len(ratios)} pairs: overhead {100 * (median - 1):+.1f} % "
          f"(median; quartiles {100 * (ratios[len(ratios) // 4] - 1):+.1f} %, "
          f"{100 * (ratios[3 * len(ratios) // 4] - 1):+.1f} %); best C++ {cpp_best * 1e3:.1f} ms, "
          f"best Python {py_best * 1e3:.1f} ms (target <= 5 %)")

    images = [noisy_picture(1024, 1024, seed) for seed in range(4)]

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

    seq, _ = best_of(max(1, runs // 2), sequential)
    par, _ = best_of(max(1, runs // 2), side_by_side)
    print(f"four 1024x1024 colour calls, threads=1: one after another {seq:.2f} s, "
          f"from four Python threads {par:.2f} s, ratio {par / seq:.2f} (target <= 0.6 on >= 4 CPUs)")


if __name__ == "__main__":
    main()
