"""The in-memory functions against the C++ core and the programs, on every layout."""
import os
import signal
import struct
import subprocess
import sys
import threading
import time
import warnings
import zlib

import numpy as np
import pytest

import dctsuite
from helpers import make_image, same_bits

SHAPES = [(37, 53), (40, 29, 1), (33, 47, 3)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("dtype", [np.uint8, np.float32, np.float64])
@pytest.mark.parametrize("window", [16, 8])
def test_dct_denoise_bits_of_the_core(reference, shape, dtype, window):
    image = make_image(shape[0], shape[1], shape[2] if len(shape) == 3 else 1).reshape(shape)
    # Fractions that float32 holds exactly, and for float64 ones it rounds.
    image = image.astype(dtype)
    if dtype != np.uint8:
        image += np.array(0.3, dtype)
    result = dctsuite.dct_denoise(image, 17.5, window=window, threads=1)
    assert result.dtype == np.float32 and result.shape == image.shape
    assert result.flags.c_contiguous and result.flags.owndata
    assert same_bits(result, reference("dct", image, 17.5, window))


@pytest.mark.parametrize("channels", [1, 3])
@pytest.mark.parametrize("window", [16, 8])
def test_dct_denoise_rounds_to_the_programs_file(tmp_path, channels, window):
    """Rounded half up and clamped, the result is dctdenoise's output image."""
    bin_dir = os.environ.get("DCTSUITE_BIN_DIR")
    if not bin_dir:
        pytest.skip("DCTSUITE_BIN_DIR is not set (run the tests through CTest)")
    image = make_image(48, 45, channels, seed=3)
    noisy, copy, out = (str(tmp_path / n) for n in ("noisy.png", "copy.png", "out.png"))
    dctsuite.write_png(noisy, image)
    args = [os.path.join(bin_dir, "dctdenoise"), noisy, "22", "0", copy, out]
    subprocess.run(args + ([] if window == 16 else ["1"]), check=True, stdout=subprocess.DEVNULL)
    result = dctsuite.dct_denoise(image, 22, window=window)
    expected = np.clip(np.floor(result.astype(np.float64) + 0.5), 0, 255).astype(np.uint8)
    assert np.array_equal(dctsuite.read_png(out), expected)
    assert np.array_equal(dctsuite.read_png(copy), image)


def _layouts(image):
    """Views of image's values with other strides, and what makes them."""
    padded = np.zeros((image.shape[0] * 2, image.shape[1] * 3) + image.shape[2:], image.dtype)
    padded[::2, ::3] = image
    flipped = np.ascontiguousarray(image[::-1, ::-1])[::-1, ::-1]
    transposed = np.ascontiguousarray(np.swapaxes(image, 0, 1)).swapaxes(0, 1)
    yield "fortran", np.asfortranarray(image)
    yield "strided", padded[::2, ::3]
    yield "negative strides", flipped
    yield "transposed", transposed
    yield "big-endian", image.astype(image.dtype.newbyteorder(">"))
    if image.ndim == 3:
        planar = np.ascontiguousarray(np.moveaxis(image, 2, 0))
        yield "planar underneath", np.moveaxis(planar, 0, 2)


@pytest.mark.parametrize("dtype", [np.uint8, np.float32, np.float64])
@pytest.mark.parametrize("channels", [1, 3])
def test_every_layout_gives_the_same_bits(dtype, channels):
    image = make_image(35, 41, channels, seed=5).astype(dtype)
    calls = {
        "dct": lambda im: dctsuite.dct_denoise(im, 15, window=8, threads=1),
        "two_stage": lambda im: dctsuite.two_stage_denoise(im, 15, threads=1),
        "noise": lambda im: dctsuite.add_noise(im, 15, 9),
    }
    for name, call in calls.items():
        expected = call(image)
        for layout, view in _layouts(image):
            before = view.copy()
            assert same_bits(call(view), expected), (name, layout)
            assert np.array_equal(view, before), (name, layout)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_add_noise_is_the_generators_noise_from_the_seed(reference, shape):
    image = make_image(shape[0], shape[1], shape[2] if len(shape) == 3 else 1).reshape(shape)
    result = dctsuite.add_noise(image, 30, 1234)
    assert same_bits(result, reference("noise", image, 30, 1234))
    assert not same_bits(result, dctsuite.add_noise(image, 30, 1235))
    # 2**32 - 1 is a seed of its own, not wrapped to another.
    assert same_bits(dctsuite.add_noise(image, 30, 2**32 - 1), reference("noise", image, 30, 2**32 - 1))


@pytest.mark.parametrize("shape", [(64, 50), (50, 64, 1), (48, 57, 3)], ids=str)
def test_estimate_sigma_is_the_cores_estimate(reference, shape):
    image = make_image(shape[0], shape[1], shape[2] if len(shape) == 3 else 1, seed=9).reshape(shape)
    assert dctsuite.estimate_sigma(image) == reference("estimate", image, 0, 0)
    # Through a strided, Fortran-ordered view of the same values.
    assert dctsuite.estimate_sigma(np.asfortranarray(image)) == reference("estimate", image, 0, 0)


def test_estimate_sigma_finds_the_noise_that_add_noise_adds():
    flat = np.full((128, 128, 3), 120, np.uint8)
    for sigma in (5, 20):
        assert abs(dctsuite.estimate_sigma(dctsuite.add_noise(flat, sigma, 3)) - sigma) < 0.1 * sigma


def test_estimate_sigma_refuses_impossible_figures_and_warns_when_unsure():
    rng = np.random.default_rng(4)
    two_levels = np.where(rng.random((64, 64)) < 0.5, 1, 254).astype(np.uint8)
    with pytest.raises(ValueError, match="no noise level fits the image"):
        dctsuite.estimate_sigma(two_levels)
    y, x = np.mgrid[0:64, 0:64].astype(np.float64)
    fine = 120 + 30 * np.sin(2.1 * x + 0.7 * y) + 25 * np.sin(1.3 * y - 0.4 * x)
    fine = np.rint(fine + rng.normal(0, 2, fine.shape)).astype(np.uint8)
    with pytest.warns(UserWarning, match="too few flat places"):
        assert dctsuite.estimate_sigma(fine) < 127.5
    flat = dctsuite.add_noise(np.full((64, 64), 120, np.uint8), 5, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dctsuite.estimate_sigma(flat)


@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGHUP", "SIGUSR1"])
def test_write_png_ended_by_a_signal_leaves_no_temporary(tmp_path, signal_name):
    target = tmp_path / "x.png"
    dctsuite.write_png(target, np.zeros((8, 8), np.uint8))
    before = target.read_bytes()
    code = (
        "import sys, numpy as np, dctsuite\n"
        "image = np.random.default_rng(0).random((3000, 3000, 3), np.float32) * 255\n"
        "print('ready', flush=True)\n"
        "while True: dctsuite.write_png(sys.argv[1], image)\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code, str(target)], stdout=subprocess.PIPE)
    assert child.stdout.readline() == b"ready\n"
    time.sleep(0.5)  # inside a write: each takes longer than that
    child.send_signal(getattr(signal, signal_name))
    assert child.wait(timeout=60) == -getattr(signal, signal_name)
    assert os.listdir(tmp_path) == ["x.png"]
    assert target.read_bytes() == before or dctsuite.read_png(target).shape == (3000, 3000, 3)


@pytest.mark.parametrize(
    "shape, space", [((40, 36), "opp"), ((38, 45, 3), "opp"), ((33, 40, 3), "yuv"), ((33, 40, 3), "rgb")]
)
def test_two_stage_denoise_bits_of_the_core(reference, shape, space):
    image = make_image(shape[0], shape[1], shape[2] if len(shape) == 3 else 1, seed=2)
    codes = {"yuv": 0, "ycbcr": 1, "opp": 2, "rgb": 3}
    result = dctsuite.two_stage_denoise(image, 20, threads=1, color_space=space)
    assert result.dtype == np.float32 and result.shape == image.shape
    assert same_bits(result, reference("twostage", image, 20, codes[space]))


def test_two_stage_options_change_the_result():
    image = make_image(40, 40, 3, seed=4)
    plain = dctsuite.two_stage_denoise(image, 20, threads=1)
    for options in ({"transform_hard": "bior"}, {"transform_wien": "bior"}, {"color_space": "ycbcr"},
                    {"use_sd_hard": True}, {"use_sd_wien": True}, {"blend": False}):
        assert not same_bits(dctsuite.two_stage_denoise(image, 20, threads=1, **options), plain), options


def test_thread_counts_give_the_same_bits(monkeypatch):
    image = make_image(150, 70, 3, seed=6)
    for call in (dctsuite.dct_denoise, dctsuite.two_stage_denoise):
        one = call(image, 25, threads=1)
        for threads in (2, 3, 7):
            assert same_bits(call(image, 25, threads=threads), one), (call.__name__, threads)
        monkeypatch.setenv("DCTSUITE_THREADS", "2")
        assert same_bits(call(image, 25), one)
        monkeypatch.delenv("DCTSUITE_THREADS")
        assert same_bits(call(image, 25), one)


def test_python_threads_side_by_side_give_the_sequential_bits():
    images = [make_image(90, 80, c, seed=s) for s, c in enumerate((1, 3, 3, 1))]
    sequential = [dctsuite.dct_denoise(im, 20, threads=1) for im in images]
    results = [None] * len(images)

    def work(i):
        results[i] = dctsuite.dct_denoise(images[i], 20, threads=1)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(images))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert all(same_bits(a, b) for a, b in zip(results, sequential))


@pytest.mark.parametrize(
    "call",
    [
        lambda im: dctsuite.dct_denoise(im, 20, threads=1),
        lambda im: dctsuite.two_stage_denoise(im, 20, threads=1),
        lambda im: dctsuite.add_noise(im, 20, 1),
    ],
    ids=["dct_denoise", "two_stage_denoise", "add_noise"],
)
def test_the_gil_is_released_during_the_call(call):
    """Another Python thread runs while a call is in progress.

    With a switch interval far longer than the test, the interpreter never
    takes the GIL from a thread that holds it. The worker calls until the
    main thread has run; the main thread can only take the GIL while a call
    has released it, or once the worker gave up (after a minute).
    """
    image = make_image(96, 96, 3)
    started = threading.Event()
    state = {"main_ran": False, "seen": False}

    def work():
        started.set()
        deadline = time.monotonic() + 60
        while not state["main_ran"] and time.monotonic() < deadline:
            call(image)
        state["seen"] = state["main_ran"]

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        state["main_ran"] = True
        worker.join()
    finally:
        sys.setswitchinterval(old)
    assert state["seen"]


def test_png_round_trip_and_rounding(tmp_path):
    path = str(tmp_path / "x.png")
    for image in (make_image(9, 7, 1), make_image(5, 6, 3)):
        dctsuite.write_png(path, image)
        back = dctsuite.read_png(path)
        assert back.dtype == np.uint8 and np.array_equal(back, image)
    # Half up, then clamped, as the programs write their float images.
    values = np.array([[-3.0, 0.49, 0.5, 1.5, 254.49, 254.5, 300.0]], np.float32)
    dctsuite.write_png(path, values)
    assert dctsuite.read_png(path).tolist() == [[0, 0, 1, 2, 254, 255, 255]]


def test_png_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        dctsuite.read_png(tmp_path / "missing.png")
    not_png = tmp_path / "text.png"
    not_png.write_text("not a picture")
    with pytest.raises(ValueError, match="not a readable PNG"):
        dctsuite.read_png(not_png)
    with pytest.raises(ValueError, match="cannot write"):
        dctsuite.write_png(tmp_path / "no-such-dir" / "x.png", make_image(4, 4, 1))
    with pytest.raises(TypeError, match="path"):
        dctsuite.read_png(3)
    # Beyond the reader's limits: the limit that was hit.
    tall = tmp_path / "tall.png"
    header = struct.pack(">IIBBBBB", 1, 1 << 20, 8, 0, 0, 0, 0)
    idat = _chunk(b"IDAT", zlib.compress(bytes(2)))
    tall.write_bytes(b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + idat + _chunk(b"IEND", b""))
    with pytest.raises(ValueError, match="taller than the 1000000 rows that are read"):
        dctsuite.read_png(tall)


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def test_available_cpus():
    assert 1 <= dctsuite.available_cpus() <= os.cpu_count()
