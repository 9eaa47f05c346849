"""The noise model in Python: estimate_noise, noise= in the denoisers and in dctsuite.dask."""
import dask.array as da
import numpy as np
import pytest

import dctsuite
import dctsuite.dask as dd
from helpers import same_bits


def shot_noise(height, width, channels, a, b, seed=0, white=255.0):
    """Smooth shading over most of the scale with Poisson-Gaussian noise, rounded and clipped."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    planes = [
        white * (0.05 + 0.9 * ((x / width + y / height) / 2 + 0.05 * np.sin(x / 11.0 + c)))
        for c in range(channels)
    ]
    clean = np.clip(np.stack(planes, axis=-1), 0, white)
    rng = np.random.default_rng(seed)
    noisy = a * rng.poisson(clean / a) + rng.normal(0, np.sqrt(b), clean.shape) if a else clean + rng.normal(0, np.sqrt(b), clean.shape)
    noisy = np.clip(np.rint(noisy), 0, white)
    clean, noisy = clean.astype(np.float32), noisy.astype(np.float32)
    if channels == 1:
        return clean[:, :, 0], noisy[:, :, 0]
    return clean, noisy


@pytest.mark.parametrize("channels", [1, 3])
def test_estimate_noise_recovers_the_model(channels):
    _, noisy = shot_noise(200, 220, channels, 2.0, 9.0)
    m = dctsuite.estimate_noise(noisy)
    assert isinstance(m, dctsuite.NoiseModel) and m.trusted and m.patches > 500
    stds = np.atleast_1d(m.std(127.5))
    assert stds.shape == (channels,)
    assert np.all(np.abs(stds / np.sqrt(2 * 127.5 + 9) - 1) < 0.06)
    if channels == 1:
        assert isinstance(m.a, float)
    else:
        assert isinstance(m.a, tuple) and len(m.b) == 3


def test_estimate_noise_takes_a_16_bit_image_on_its_own_scale():
    _, noisy = shot_noise(200, 220, 1, 2.0 * 257, 9.0 * 257**2, white=65535.0)
    m = dctsuite.estimate_noise(noisy.astype(np.uint16))
    assert m.white == 65535.0 and m == dctsuite.estimate_noise(noisy, white=65535.0)
    assert abs(m.std(32767.5) / np.sqrt(2 * 257 * 32767.5 + 9 * 257**2) - 1) < 0.06


def test_white_noise_reads_as_white_and_keeps_the_sigma_bits():
    _, noisy = shot_noise(128, 128, 1, 0, 100.0, seed=3)
    m = dctsuite.estimate_noise(noisy)
    assert m.a == 0 and abs(m.b - 100) < 8
    stated = dctsuite.NoiseModel(a=0, b=144.0)
    assert same_bits(dctsuite.dct_denoise(noisy, noise=stated), dctsuite.dct_denoise(noisy, 12))
    assert same_bits(dctsuite.two_stage_denoise(noisy, noise=stated), dctsuite.two_stage_denoise(noisy, 12))


def test_the_model_path_removes_shot_noise_on_a_16_bit_scale():
    white = 65535.0
    clean, noisy = shot_noise(96, 96, 1, 4 * 257.0, 9 * 257.0**2, seed=4, white=white)
    m = dctsuite.estimate_noise(noisy, white=white)
    assert m.white == white
    for result in (dctsuite.two_stage_denoise(noisy, noise=m), dctsuite.dct_denoise(noisy, noise=m)):
        assert result.dtype == np.float32 and result.min() >= 0 and result.max() <= white
        assert np.mean((result - clean) ** 2) < 0.2 * np.mean((noisy - clean) ** 2)


@pytest.mark.parametrize(
    "shape, chunks, method, options",
    [
        ((150, 140, 3), (50, 60, 3), "dct", {}),
        ((150, 140), (47, 70), "two_stage", {}),
        ((150, 140), (47, 70), "two_stage", {"blend": False}),
    ],
    ids=str,
)
def test_dask_with_a_model_bit_for_bit(shape, chunks, method, options):
    channels = shape[2] if len(shape) == 3 else 1
    _, noisy = shot_noise(shape[0], shape[1], channels, 2.0, 4.0, seed=5)
    m = dctsuite.estimate_noise(noisy)
    array = da.from_array(noisy, chunks=chunks)
    if method == "dct":
        expected = dctsuite.dct_denoise(noisy, noise=m)
        result = dd.dct_denoise(array, noise=m)
    else:
        expected = dctsuite.two_stage_denoise(noisy, noise=m, **options)
        result = dd.two_stage_denoise(array, noise=m, **options)
    assert same_bits(result.compute(scheduler="threads"), expected)


def test_denoise_takes_a_model_on_the_image_scale():
    _, noisy = shot_noise(64, 64, 3, 2.0, 4.0, seed=9)
    img8 = noisy.astype(np.uint8)
    m = dctsuite.estimate_noise(img8)
    assert m.trusted and all(m.a)
    for method, fn in (("twostage", dctsuite.two_stage_denoise), ("dct", dctsuite.dct_denoise)):
        assert same_bits(dctsuite.denoise(img8, noise=m, method=method), fn(img8, noise=m))
    assert same_bits(dctsuite.denoise(img8, noise="auto"), dctsuite.denoise(img8, noise=m))
    rgba = np.dstack([img8, np.full((64, 64), 7, np.uint8)])
    out = dctsuite.denoise(rgba, noise=m)
    assert same_bits(out[..., :3], dctsuite.two_stage_denoise(img8, noise=m)) and (out[..., 3] == 7).all()
    # A model on 0..255 means the same on a 16-bit image.
    img16 = (noisy * 257).astype(np.uint16)
    on_16 = dctsuite.NoiseModel(2.0 * 257, 4.0 * 257**2, white=65535.0)
    assert same_bits(dctsuite.denoise(img16, noise=dctsuite.NoiseModel(2.0, 4.0)), dctsuite.denoise(img16, noise=on_16))
    # White noise under "auto" is the sigma path with its own estimate.
    _, white = shot_noise(64, 64, 1, 0.0, 100.0, seed=8)
    white8 = white.astype(np.uint8)
    assert same_bits(dctsuite.denoise(white8, noise="auto"), dctsuite.denoise(white8))


def test_denoise_files_with_each_files_own_model(tmp_path):
    _, noisy = shot_noise(64, 64, 3, 2.0, 4.0, seed=6)
    src = tmp_path / "in.png"
    dctsuite.write_png(src, noisy)
    [out] = dd.denoise_files([src], tmp_path / "out", noise="auto", progress=False)
    image = dctsuite.read_png(src)
    model = dctsuite.estimate_noise(image)
    assert model.trusted
    expected = dctsuite.dct_denoise(image, noise=model)
    assert np.array_equal(dctsuite.read_png(out), np.clip(np.floor(expected + 0.5), 0, 255).astype(np.uint8))


def test_denoise_files_bring_a_model_to_each_files_scale(tmp_path):
    _, noisy = shot_noise(64, 64, 1, 2.0, 4.0, seed=10)
    src = tmp_path / "in16.png"
    dctsuite.imwrite(src, (noisy * 257).astype(np.uint16))
    on_255 = dctsuite.NoiseModel(2.0, 4.0)
    on_16 = dctsuite.NoiseModel(2.0 * 257, 4.0 * 257**2, white=65535.0)
    [a] = dd.denoise_files([src], tmp_path / "a", noise=on_255, progress=False)
    [b] = dd.denoise_files([src], tmp_path / "b", noise=on_16, progress=False)
    assert open(a, "rb").read() == open(b, "rb").read()


@pytest.mark.parametrize("noise", ["auto", dctsuite.NoiseModel(30.0, 900.0, white=1.0)])
def test_denoise_files_float_counts_stay_on_their_scale(tmp_path, noise):
    # A float file of counts up to 4000: the model runs to its largest sample.
    clean, _ = shot_noise(96, 96, 1, 30.0, 900.0, white=4000.0)
    rng = np.random.default_rng(12)
    noisy = (30.0 * rng.poisson(clean / 30.0) + rng.normal(0, 30.0, clean.shape)).astype(np.float32)
    src = tmp_path / "counts.tif"
    dctsuite.imwrite(src, noisy)
    [out] = dd.denoise_files([src], tmp_path / "out", noise=noise, method="two_stage", progress=False)
    result = dctsuite.imread(out)
    assert np.mean((result - clean) ** 2) < np.mean((noisy - clean) ** 2) / 3


def test_denoise_files_auto_on_white_noise_is_the_sigma_path(tmp_path):
    _, noisy = shot_noise(64, 64, 3, 0.0, 100.0, seed=8)
    src = tmp_path / "in.png"
    dctsuite.write_png(src, noisy)
    assert not any(dctsuite.estimate_noise(dctsuite.read_png(src)).a)
    [auto] = dd.denoise_files([src], tmp_path / "auto", noise="auto", progress=False)
    [plain] = dd.denoise_files([src], tmp_path / "plain", progress=False)
    assert open(auto, "rb").read() == open(plain, "rb").read()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda im: dctsuite.dct_denoise(im), TypeError, "or give noise="),
        (lambda im: dctsuite.dct_denoise(im, 10, noise=dctsuite.NoiseModel(1, 1)), TypeError, "not both"),
        (lambda im: dctsuite.two_stage_denoise(im, noise=(1, 2)), TypeError, "dctsuite.NoiseModel"),
        (lambda im: dctsuite.dct_denoise(im, noise=dctsuite.NoiseModel((1, 2, 3), 1)), ValueError, "3 numbers"),
        (lambda im: dctsuite.dct_denoise(im, noise=dctsuite.NoiseModel(-1, 1)), ValueError, ">= 0"),
        (lambda im: dctsuite.dct_denoise(im, noise=dctsuite.NoiseModel(0, 0)), ValueError, "no noise"),
        (lambda im: dctsuite.dct_denoise(im, noise=dctsuite.NoiseModel(1, 1, white=0)), ValueError, "white"),
        (lambda im: dctsuite.estimate_noise(im[:5]), ValueError, "8x8 patches"),
        (lambda im: dctsuite.estimate_noise(im, white=-1), ValueError, "white"),
        (lambda im: dd.dct_denoise(da.from_array(im)), TypeError, "or give noise="),
        (lambda im: dd.denoise_files(["x.png"], "out", noise="guess"), ValueError, "'auto'"),
    ],
    ids=range(11),
)
def test_refused_arguments(call, error, message):
    image = np.full((32, 32), 100, np.uint8)
    with pytest.raises(error, match=message):
        call(image)
