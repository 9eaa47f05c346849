"""Every refused argument: the exception type and a message naming the argument."""
import numpy as np
import pytest

import dctsuite

GOOD = np.full((20, 20, 3), 100, np.uint8)

FUNCTIONS = {
    "dct_denoise": lambda image: dctsuite.dct_denoise(image, 10),
    "two_stage_denoise": lambda image: dctsuite.two_stage_denoise(image, 10),
    "add_noise": lambda image: dctsuite.add_noise(image, 10, 0),
    "write_png": lambda image: dctsuite.write_png("/nonexistent/never-written.png", image),
    "estimate_sigma": dctsuite.estimate_sigma,
}


def _with(value, index=(0, 0, 0)):
    image = GOOD.astype(np.float64)
    image[index] = value
    return image


IMAGE_ERRORS = [
    ("list", [[1.0, 2.0], [3.0, 4.0]], TypeError, "image must be a NumPy array, not list"),
    ("masked", np.ma.masked_array(GOOD, mask=False), TypeError, "image must be a plain NumPy array"),
    ("int64", GOOD.astype(np.int64), TypeError, "image must have dtype uint8, float32 or float64, not int64"),
    ("uint16", GOOD.astype(np.uint16), TypeError, "image must have dtype"),
    ("bool", GOOD > 0, TypeError, "image must have dtype"),
    ("float16", GOOD.astype(np.float16), TypeError, "image must have dtype"),
    ("complex", GOOD.astype(np.complex64), TypeError, "image must have dtype"),
    ("object", GOOD.astype(object), TypeError, "image must have dtype"),
    ("1-D", np.zeros(400, np.uint8), ValueError, r"image must have shape \(H, W\) or \(H, W, C\)"),
    ("4-D", GOOD[None], ValueError, r"image must have shape \(H, W\) or \(H, W, C\)"),
    ("2 channels", GOOD[:, :, :2], ValueError, "image must have 1 or 3 channels"),
    ("4 channels", np.zeros((20, 20, 4), np.uint8), ValueError, "image must have 1 or 3 channels"),
    ("channels first", np.zeros((3, 20, 20), np.uint8), ValueError, "not 20"),
    ("no rows", GOOD[:0], ValueError, "image is empty"),
    ("no columns", np.zeros((5, 0), np.float32), ValueError, "image is empty"),
    ("NaN", _with(np.nan), ValueError, "image contains NaN or infinite samples"),
    ("infinity", _with(-np.inf, (19, 19, 2)), ValueError, "image contains NaN or infinite samples"),
    ("beyond float32", _with(1e300, (7, 3, 1)), ValueError, "image contains NaN or infinite samples"),
]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("image, error, message", [r[1:] for r in IMAGE_ERRORS], ids=[r[0] for r in IMAGE_ERRORS])
def test_bad_images(function, image, error, message):
    with pytest.raises(error, match=message):
        FUNCTIONS[function](image)


SIGMA_ERRORS = [
    ("string", "25", TypeError, "sigma must be a real number, not str"),
    ("None", None, TypeError, "sigma must be a real number, not NoneType"),
    ("bool", True, TypeError, "sigma must be a real number, not bool"),
    ("array", np.array([25.0]), TypeError, "sigma must be a real number, not ndarray"),
    ("complex", 25j, TypeError, "sigma must be a real number"),
    ("NaN", float("nan"), ValueError, "sigma must be a finite number"),
    ("infinity", float("inf"), ValueError, "sigma must be a finite number"),
    ("beyond float32", 1e40, ValueError, "sigma must be a finite number"),
    ("negative", -0.5, ValueError, "sigma must not be negative"),
]

SIGMA_FUNCTIONS = {
    "dct_denoise": lambda s: dctsuite.dct_denoise(GOOD, s),
    "two_stage_denoise": lambda s: dctsuite.two_stage_denoise(GOOD, s),
    "add_noise": lambda s: dctsuite.add_noise(GOOD, s, 0),
}


@pytest.mark.parametrize("function", SIGMA_FUNCTIONS)
@pytest.mark.parametrize("sigma, error, message", [r[1:] for r in SIGMA_ERRORS], ids=[r[0] for r in SIGMA_ERRORS])
def test_bad_sigmas(function, sigma, error, message):
    with pytest.raises(error, match=message):
        SIGMA_FUNCTIONS[function](sigma)


# Finite numbers whose arithmetic would not be: the programs' rules.
OVERFLOWS = [
    ("dct_denoise threshold", lambda: dctsuite.dct_denoise(GOOD, 2e38), r"sigma of 2e\+38 is too large: its threshold"),
    ("add_noise noise", lambda: dctsuite.add_noise(GOOD, 1e38, 0), r"sigma of 1e\+38 is too large: the noise"),
    ("two_stage thresholds", lambda: dctsuite.two_stage_denoise(GOOD, 2e16), r"sigma of 2e\+16 is too large: the thresholds"),
    ("dct_denoise samples", lambda: dctsuite.dct_denoise(_with(3e38), 10), r"image has samples of magnitude up to 3e\+38"),
    ("two_stage one sample", lambda: dctsuite.two_stage_denoise(_with(1e20), 10), "image has samples of magnitude"),
    ("two_stage constant", lambda: dctsuite.two_stage_denoise(np.full((20, 20), -1e20), 10), "image has samples"),
    ("estimate_sigma samples", lambda: dctsuite.estimate_sigma(_with(1e20)), "image has samples of magnitude"),
    ("add_noise samples", lambda: dctsuite.add_noise(_with(3.4e38), 1e37, 0), "image has samples"),
]


@pytest.mark.parametrize("call, message", [r[1:] for r in OVERFLOWS], ids=[r[0] for r in OVERFLOWS])
def test_arithmetic_that_would_overflow_is_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_largest_accepted_values_give_finite_results():
    # Just within the bounds, every result is finite.
    assert np.isfinite(dctsuite.dct_denoise(_with(1e34), 1e37)).all()
    assert np.isfinite(dctsuite.two_stage_denoise(_with(1e16), 1e15)).all()
    assert np.isfinite(dctsuite.add_noise(GOOD, 3e37, 0)).all()


def test_accepted_sigmas():
    for sigma in (0, 0.0, 7, np.float32(7.5), np.float64(3), np.int16(4)):
        assert dctsuite.dct_denoise(GOOD, sigma).shape == GOOD.shape


OTHER_ERRORS = [
    ("window 12", lambda: dctsuite.dct_denoise(GOOD, 5, window=12), ValueError, "window must be 8 or 16, not 12"),
    ("window 0", lambda: dctsuite.dct_denoise(GOOD, 5, window=0), ValueError, "window must be 8 or 16"),
    ("window float", lambda: dctsuite.dct_denoise(GOOD, 5, window=16.0), TypeError, "window must be an integer"),
    ("window bool", lambda: dctsuite.dct_denoise(GOOD, 5, window=True), TypeError, "window must be an integer"),
    ("smaller than window", lambda: dctsuite.dct_denoise(GOOD[:15], 5), ValueError,
     "image of 15x20 pixels is smaller than the 16x16 window"),
    ("narrower than window 8", lambda: dctsuite.dct_denoise(GOOD[:, :7], 5, window=8), ValueError,
     "smaller than the 8x8 window"),
    ("smaller than the estimator's patches", lambda: dctsuite.estimate_sigma(GOOD[:6]), ValueError,
     "image of 6x20 pixels is smaller than the estimator's 7x7 patches"),
    ("threads 0", lambda: dctsuite.dct_denoise(GOOD, 5, threads=0), ValueError, "threads must be None or from 1 to"),
    ("threads negative", lambda: dctsuite.two_stage_denoise(GOOD, 5, threads=-2), ValueError, "threads must be"),
    ("threads huge", lambda: dctsuite.dct_denoise(GOOD, 5, threads=10**6), ValueError, "threads must be"),
    ("threads float", lambda: dctsuite.dct_denoise(GOOD, 5, threads=2.0), TypeError, "threads must be an integer"),
    ("seed negative", lambda: dctsuite.add_noise(GOOD, 5, -1), ValueError, r"seed must be from 0 to 2\*\*32 - 1"),
    ("seed too large", lambda: dctsuite.add_noise(GOOD, 5, 2**32), ValueError, "seed must be from 0"),
    ("seed float", lambda: dctsuite.add_noise(GOOD, 5, 1.0), TypeError, "seed must be an integer, not float"),
    ("seed None", lambda: dctsuite.add_noise(GOOD, 5, None), TypeError, "seed must be an integer"),
    ("transform word", lambda: dctsuite.two_stage_denoise(GOOD, 5, transform_hard="haar"), ValueError,
     "transform_hard must be one of 'dct', 'bior', not 'haar'"),
    ("transform case", lambda: dctsuite.two_stage_denoise(GOOD, 5, transform_wien="DCT"), ValueError,
     "transform_wien must be one of"),
    ("transform code", lambda: dctsuite.two_stage_denoise(GOOD, 5, transform_wien=4), TypeError,
     "transform_wien must be a string"),
    ("colour space", lambda: dctsuite.two_stage_denoise(GOOD, 5, color_space="lab"), ValueError,
     "color_space must be one of 'yuv', 'ycbcr', 'opp', 'rgb', not 'lab'"),
    ("use_sd int", lambda: dctsuite.two_stage_denoise(GOOD, 5, use_sd_hard=1), TypeError,
     "use_sd_hard must be True or False, not int"),
    ("blend", lambda: dctsuite.two_stage_denoise(GOOD, 5, blend="yes"), TypeError,
     "blend must be True or False, not str"),
    ("unknown option", lambda: dctsuite.two_stage_denoise(GOOD, 5, radius=3), TypeError, "radius"),
    ("options by position", lambda: dctsuite.two_stage_denoise(GOOD, 5, 1, "bior"), TypeError, "positional"),
]


@pytest.mark.parametrize("call, error, message", [r[1:] for r in OTHER_ERRORS], ids=[r[0] for r in OTHER_ERRORS])
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("value", ["0", "two", "-1", "99999"])
def test_bad_environment_thread_count(monkeypatch, value):
    monkeypatch.setenv("DCTSUITE_THREADS", value)
    with pytest.raises(ValueError, match="threads=None reads DCTSUITE_THREADS"):
        dctsuite.dct_denoise(GOOD, 5)
    # An explicit count does not read it.
    assert dctsuite.dct_denoise(GOOD, 5, threads=1).shape == GOOD.shape
