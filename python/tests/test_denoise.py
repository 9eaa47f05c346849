"""dctsuite.denoise: images on their own scale, alpha passed through, the same
results as the scale-fixed functions, and the errors a user meets."""
import numpy as np
import pytest

import dctsuite


def _picture(h=72, w=80, channels=3, seed=0):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = np.where((x // 17 + y // 11) % 2, 0.65, 0.35) + 0.2 * np.sin(x * 0.3)
    planes = [base + 0.05 * c for c in range(channels)]
    clean = np.stack(planes, axis=-1)
    return np.clip(clean + rng.normal(0, 0.06, clean.shape), 0, 1)


def _u8(img):
    return np.round(img * 255).astype(np.uint8)


@pytest.mark.parametrize("method", ["twostage", "dct"])
def test_uint8_is_the_byte_scale_functions(method):
    img = _u8(_picture())
    got = dctsuite.denoise(img, method=method, sigma=15, threads=2)
    want = (
        dctsuite.two_stage_denoise(img, 15, threads=3)
        if method == "twostage"
        else dctsuite.dct_denoise(img, 15, threads=3)
    )
    assert got.dtype == np.float32 and got.shape == img.shape
    np.testing.assert_array_equal(got, want)
    # sigma None: the estimate of the image, as estimate_sigma gives it.
    est = dctsuite.denoise(img, method=method, threads=2)
    np.testing.assert_array_equal(
        est, dctsuite.denoise(img, method=method, sigma=dctsuite.estimate_sigma(img), threads=2)
    )


def test_other_scales_give_the_byte_scale_result():
    img8 = _u8(_picture(channels=1)[..., 0])
    ref = dctsuite.denoise(img8, sigma=15)
    # 16-bit: the same picture x 257, sigma alike.
    img16 = img8.astype(np.uint16) * 257
    np.testing.assert_allclose(dctsuite.denoise(img16, sigma=15 * 257) / 257, ref, atol=0.5)
    assert np.abs(dctsuite.denoise(img16, sigma=15 * 257) / 257 - ref).mean() < 0.01
    # Floats on 0..1 (the default range) and on a range given.
    unit = img8.astype(np.float32) / 255
    np.testing.assert_allclose(dctsuite.denoise(unit, sigma=15 / 255) * 255, ref, atol=0.5)
    big = img8.astype(np.float64)
    np.testing.assert_array_equal(dctsuite.denoise(big, sigma=15, data_range=255), ref)
    # The window denoiser runs on the image's own scale: uint16 is its float call.
    np.testing.assert_array_equal(
        dctsuite.denoise(img16, method="dct", sigma=3000),
        dctsuite.dct_denoise(img16.astype(np.float32), 3000),
    )


@pytest.mark.parametrize("channels", [2, 4])
def test_alpha_passes_through(channels):
    img = _u8(_picture(channels=channels))
    img[..., -1] = np.arange(img.shape[1], dtype=np.uint8)
    got = dctsuite.denoise(img, sigma=12, method="dct")
    np.testing.assert_array_equal(got[..., -1], img[..., -1].astype(np.float32))
    colour = img[..., :-1] if channels == 4 else img[..., 0]
    np.testing.assert_array_equal(got[..., :-1] if channels == 4 else got[..., 0],
                                  dctsuite.denoise(colour, sigma=12, method="dct"))


def test_channel_axis():
    img = _u8(_picture())
    first = np.ascontiguousarray(np.moveaxis(img, -1, 0))
    got = dctsuite.denoise(first, sigma=12, method="dct", channel_axis=0)
    assert got.shape == first.shape
    np.testing.assert_array_equal(np.moveaxis(got, 0, -1), dctsuite.denoise(img, sigma=12, method="dct"))


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(image=np.zeros((20, 20), np.float32) + 0.5, sigma=25), ValueError, "0..1"),
        (dict(image=np.full((20, 20), 200.0), sigma=10), ValueError, "data_range"),
        (dict(image=np.zeros((20, 20), np.int32), sigma=1), TypeError, "uint16"),
        (dict(image=np.zeros((20, 20, 5), np.uint8), sigma=1), ValueError, "1 to 4 channels"),
        (dict(image=np.zeros((20, 20, 3), np.uint8), sigma=1, channel_axis=None), ValueError, "channel_axis"),
        (dict(image=np.zeros((20, 20), np.uint8), sigma=1, method="fast"), ValueError, "method"),
        (dict(image=np.zeros((20, 20), np.uint8), sigma=1, noise="poisson"), ValueError, "noise"),
        (dict(image=np.zeros((20, 20), np.uint8), sigma=1, noise=dctsuite.NoiseModel(2, 4)), TypeError, "not both"),
        (dict(image=np.zeros((20, 20), np.uint8), noise=4.0), TypeError, "NoiseModel"),
        (dict(image=np.zeros((20, 20), np.uint8), noise=dctsuite.NoiseModel(0, 0)), ValueError, "no noise"),
        (dict(image=np.zeros((20, 20), np.uint8), sigma=-1), ValueError, "negative"),
        (dict(image=np.zeros((20, 20), np.uint8), sigma=300), ValueError, "0..255"),
        (dict(image=np.zeros((20, 20), np.float32), sigma=0.1, data_range=0), ValueError, "data_range"),
        (dict(image=np.full((20, 20), np.nan, np.float32), sigma=0.1), ValueError, "NaN"),
    ],
)
def test_errors(kwargs, error, text):
    with pytest.raises(error, match=text):
        dctsuite.denoise(**kwargs)
