"""dctsuite.dask against the in-memory calls, on a cluster of two worker processes."""
import logging
import os
import subprocess

import numpy as np
import pytest

import dctsuite
from helpers import make_image, make_smooth, same_bits

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import dctsuite.dask as dd  # noqa: E402  (after the skips)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",
        silence_logs=logging.ERROR,
    ) as cluster, distributed.Client(cluster) as c:
        yield c


def test_dct_denoise_2048_colour_on_the_cluster_bit_for_bit(client):
    image = make_image(2048, 2048, 3, seed=11)
    expected = dctsuite.dct_denoise(image, 25)
    chunked = da.from_array(image, chunks=(512, 700, 3))
    result = dd.dct_denoise(chunked, 25)
    assert isinstance(result, da.Array) and result.dtype == np.float32
    assert same_bits(client.compute(result).result(), expected)


@pytest.mark.parametrize(
    "shape, chunks, window",
    [
        ((200, 170, 3), (64, 50, 1), 16),  # channels split: joined again
        ((200, 170, 3), (15, 15, 3), 16),  # chunks as narrow as the margin
        ((130, 90), (7, 90), 16),  # narrower than the margin: rechunked
        ((131, 97, 1), (40, 33, 1), 8),
        ((16, 16), (5, 6), 16),  # a single window
    ],
    ids=str,
)
def test_dct_denoise_any_chunking_bit_for_bit(shape, chunks, window):
    image = make_image(shape[0], shape[1], shape[2] if len(shape) == 3 else 1, seed=7).reshape(shape)
    expected = dctsuite.dct_denoise(image, 20, window=window)
    result = dd.dct_denoise(da.from_array(image, chunks=chunks), 20, window=window)
    assert same_bits(result.compute(scheduler="threads"), expected)


@pytest.mark.parametrize(
    "shape, chunks, options",
    [
        ((260, 230, 3), (90, 70, 3), {}),
        ((200, 180), (60, 61), {"transform_hard": "bior", "use_sd_wien": True}),
        ((200, 180), (60, 61), {"blend": False}),
    ],
    ids=str,
)
def test_two_stage_denoise_bit_for_bit(client, shape, chunks, options):
    image = make_smooth(shape[0], shape[1], shape[2] if len(shape) == 3 else 1, seed=8)
    expected = dctsuite.two_stage_denoise(image, 25, **options)
    if options.get("blend", True):  # the mix is in play, not a factor of 1
        assert not same_bits(expected, dctsuite.two_stage_denoise(image, 25, **options, blend=False))
    result = dd.two_stage_denoise(da.from_array(image, chunks=chunks), 25, **options)
    assert len(result.chunks[0]) > 1 and len(result.chunks[1]) > 1
    assert same_bits(client.compute(result).result(), expected)


def test_two_stage_denoise_bit_for_bit_on_noise_clipped_to_bytes():
    # Samples at 0 or 255: each tile judges the mix on its samples away from
    # its clipped ends, and the clipping is undone at the whole image's ends.
    image = np.clip(make_smooth(220, 200, 1, seed=4) * 2 - 100, 0, 255).round().astype(np.uint8)
    expected = dctsuite.two_stage_denoise(image, 25)
    second_stage = dctsuite.two_stage_denoise(image, 25, blend=False)
    assert not same_bits(expected, dctsuite._core.two_stage_unclip(second_stage, 25, True, True))
    result = dd.two_stage_denoise(da.from_array(image, chunks=(100, 100)), 25)
    assert same_bits(result.compute(scheduler="threads"), expected)


def test_two_stage_denoise_bit_for_bit_with_the_other_stage_1_threshold():
    # Smooth shading under noise of sigma 5: the tiles pick the other
    # threshold, which every chunk must take too.
    y, x = np.mgrid[0:200, 0:180].astype(np.float64)
    clean = 120 + 30 * np.sin(x / 40.0) * np.cos(y / 50.0)
    image = (clean + np.random.default_rng(1).normal(0, 5, clean.shape)).astype(np.float32)
    core = dctsuite._core
    assert core.two_stage_pieces(5, dctsuite._two_stage_codes(), 180, 200)[3:] == (True, True)
    # The whole image as one chunk: its sums choose the other threshold.
    plain = dctsuite._two_stage_codes(blend=False)
    moved = core.two_stage_moved(image, 5, 0, 0)
    chunks = [image]
    for alt in (False, True):
        chunks += [core.two_stage_denoise(source, 5, plain, 1, alt) for source in (image, moved)]
    chunks += [core.two_stage_window(source, 5, 1) for source in (image, moved)]
    assert core.two_stage_blend_choice([core.two_stage_mix_sums(chunks, 5, 0, 0, False, False)], 5)[0]
    result = dd.two_stage_denoise(da.from_array(image, chunks=(60, 61)), 5)
    assert same_bits(result.compute(scheduler="threads"), dctsuite.two_stage_denoise(image, 5))


@pytest.mark.parametrize("shape, chunks", [((1, 1), (1, 1)), ((300, 5, 3), (40, 5, 3)), ((7, 250), (7, 50))], ids=str)
def test_two_stage_denoise_narrower_than_the_margin(shape, chunks):
    image = make_smooth(shape[0], shape[1], shape[2] if len(shape) == 3 else 1, seed=3)
    result = dd.two_stage_denoise(da.from_array(image, chunks=chunks), 25)
    assert same_bits(result.compute(scheduler="threads"), dctsuite.two_stage_denoise(image, 25))


def test_denoise_files_on_the_cluster(client, tmp_path, capsys):
    sources = tmp_path / "in"
    sources.mkdir()
    images = {"a.png": make_image(40, 50, 3, seed=1), "b.png": make_image(33, 20, 1, seed=2)}
    for name, image in images.items():
        dctsuite.write_png(sources / name, image)
    paths = sorted(str(sources / n) for n in images)
    for method, options, call in (
        ("dct", {"window": 8}, lambda im: dctsuite.dct_denoise(im, 15, window=8)),
        ("two_stage", {"color_space": "yuv"}, lambda im: dctsuite.two_stage_denoise(im, 15, color_space="yuv")),
    ):
        out_dir = tmp_path / method
        written = dd.denoise_files(paths, out_dir, 15, method=method, **options)
        assert written == [str(out_dir / n) for n in sorted(images)]
        for name, image in images.items():
            reference = tmp_path / "reference.png"
            dctsuite.write_png(reference, call(image))
            assert np.array_equal(dctsuite.read_png(out_dir / name), dctsuite.read_png(reference))


def test_denoise_files_locally_with_estimated_sigmas(tmp_path):
    src = tmp_path / "x.png"
    image = make_image(40, 30, 1)
    dctsuite.write_png(src, image)
    written = dd.denoise_files([src], tmp_path / "out", None, progress=False)
    assert written == [str(tmp_path / "out" / "x.png")]
    dctsuite.write_png(tmp_path / "reference.png", dctsuite.dct_denoise(image, dctsuite.estimate_sigma(image)))
    assert np.array_equal(dctsuite.read_png(written[0]), dctsuite.read_png(tmp_path / "reference.png"))


def test_denoise_files_removes_temporaries_that_dead_workers_left(tmp_path):
    src = tmp_path / "a.png"
    dctsuite.write_png(src, make_image(20, 20, 1))
    dead = subprocess.Popen(["true"])
    dead.wait()
    out = tmp_path / "out"
    out.mkdir()
    stale = out / f".a.png.tmp-{dead.pid}-0123456789abcdef"
    other = out / f".b.png.tmp-{dead.pid}-0123456789abcdef"  # not a target of this run
    stale.write_bytes(b"half a file")
    other.write_bytes(b"half a file")
    dd.denoise_files([src], out, 10, progress=False)
    assert sorted(os.listdir(out)) == [other.name, "a.png"]


FILE_ERRORS = [
    ("overwrite input", lambda d: dd.denoise_files([d / "x.png"], d, 10), ValueError, "would be overwritten"),
    ("same names", lambda d: dd.denoise_files([d / "x.png", d / "sub" / "x.png"], d / "o", 10), ValueError,
     "distinct file names"),
    ("one path", lambda d: dd.denoise_files(str(d / "x.png"), d / "o", 10), TypeError, "collection of paths"),
    ("method", lambda d: dd.denoise_files([d / "x.png"], d / "o", 10, method="median"), ValueError, "method must be"),
    ("dct option", lambda d: dd.denoise_files([d / "x.png"], d / "o", 10, color_space="yuv"), TypeError,
     "window only"),
    ("window", lambda d: dd.denoise_files([d / "x.png"], d / "o", 10, window=4), ValueError, "window must be"),
    ("sigma", lambda d: dd.denoise_files([d / "x.png"], d / "o", -1), ValueError, "sigma must not be negative"),
    ("output dir", lambda d: dd.denoise_files([d / "x.png"], 5, 10), TypeError, "output_dir must be a path"),
]


@pytest.mark.parametrize("call, error, message", [r[1:] for r in FILE_ERRORS], ids=[r[0] for r in FILE_ERRORS])
def test_denoise_files_errors(tmp_path, call, error, message):
    (tmp_path / "sub").mkdir()
    for p in (tmp_path / "x.png", tmp_path / "sub" / "x.png"):
        dctsuite.write_png(p, make_image(20, 20, 1))
    before = (tmp_path / "x.png").read_bytes()
    with pytest.raises(error, match=message):
        call(tmp_path)
    assert (tmp_path / "x.png").read_bytes() == before
    assert not (tmp_path / "o").exists()


def test_a_bad_file_fails_its_task(tmp_path):
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"not a png")
    with pytest.raises(OSError, match="bad.png: not an image file"):
        dd.denoise_files([bad], tmp_path / "o", 10, progress=False)


DASK_ERRORS = [
    ("numpy", lambda: dd.dct_denoise(np.zeros((20, 20)), 5), TypeError, "array must be a Dask array, not ndarray"),
    ("dtype", lambda: dd.dct_denoise(da.zeros((20, 20), dtype=np.int32), 5), TypeError, "array must have dtype"),
    ("channels", lambda: dd.two_stage_denoise(da.zeros((20, 20, 4)), 5), ValueError, "array must have 1 or 3"),
    ("small", lambda: dd.dct_denoise(da.zeros((20, 10)), 5), ValueError, "array of 20x10 pixels is smaller"),
    ("unknown chunks", lambda: dd.dct_denoise(da.zeros((40, 40))[da.zeros(40) == 0], 5), ValueError,
     "known chunk sizes"),
    ("sigma", lambda: dd.dct_denoise(da.zeros((20, 20)), float("nan")), ValueError, "sigma must be a finite"),
    ("window", lambda: dd.dct_denoise(da.zeros((20, 20)), 5, window=9), ValueError, "window must be 8 or 16"),
    ("option", lambda: dd.two_stage_denoise(da.zeros((20, 20)), 5, color_space="hsv"), ValueError, "color_space"),
    ("threads", lambda: dd.two_stage_denoise(da.zeros((20, 20)), 5, threads=0), ValueError, "threads must be"),
]


@pytest.mark.parametrize("call, error, message", [r[1:] for r in DASK_ERRORS], ids=[r[0] for r in DASK_ERRORS])
def test_dask_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_bad_samples_fail_at_compute_time():
    image = np.zeros((40, 40), np.float32)
    image[30, 30] = np.nan
    lazy = dd.dct_denoise(da.from_array(image, chunks=20), 5)
    with pytest.raises(ValueError, match="NaN or infinite"):
        lazy.compute(scheduler="sync")
