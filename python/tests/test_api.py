"""The shape of the public API: channel_axis, keyword-only options, typing."""
import dask.array as da
import numpy as np
import pytest

import dctsuite
import dctsuite.dask as dd
from helpers import make_image, same_bits

SIGMA = 20.0

# Each function on a channels-last image; its result (or value) must not
# change when the channels sit on axis 0 and channel_axis says so.
IMAGE_FUNCTIONS = {
    "dct_denoise": lambda im, **k: dctsuite.dct_denoise(im, SIGMA, threads=1, **k),
    "dct_denoise noise": lambda im, **k: dctsuite.dct_denoise(
        im, noise=dctsuite.NoiseModel(a=(1.0, 2.0, 3.0), b=4.0), threads=1, **k
    ),
    "two_stage_denoise": lambda im, **k: dctsuite.two_stage_denoise(im, SIGMA, threads=1, **k),
    "add_noise": lambda im, **k: dctsuite.add_noise(im, SIGMA, 7, **k),
    "denoise": lambda im, **k: dctsuite.denoise(im, sigma=SIGMA, method="dct", threads=1, **k),
}


@pytest.mark.parametrize("name", IMAGE_FUNCTIONS)
def test_channel_axis_moves_result_bit_for_bit(name):
    f = IMAGE_FUNCTIONS[name]
    last = make_image(40, 36, 3)
    expected = f(last)
    first = np.ascontiguousarray(np.moveaxis(last, -1, 0))
    got = f(first, channel_axis=0)
    assert got.shape == first.shape
    assert same_bits(np.moveaxis(got, 0, -1), expected)
    assert same_bits(f(np.moveaxis(last, -1, 1), channel_axis=-2), np.moveaxis(expected, -1, 1))


def test_channel_axis_for_estimators_and_grey():
    last = make_image(48, 40, 3)
    first = np.ascontiguousarray(np.moveaxis(last, -1, 0))
    assert dctsuite.estimate_sigma(first, channel_axis=0) == dctsuite.estimate_sigma(last)
    assert dctsuite.estimate_noise(first, channel_axis=0) == dctsuite.estimate_noise(last)
    grey = make_image(40, 36, 1)
    # A 2-D image is grey under the default axis and under None alike.
    assert same_bits(dctsuite.dct_denoise(grey, SIGMA, channel_axis=None), dctsuite.dct_denoise(grey, SIGMA))


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda im: dctsuite.dct_denoise(im, SIGMA, channel_axis=None), ValueError, "needs its channel_axis"),
        (lambda im: dctsuite.two_stage_denoise(im, SIGMA, channel_axis=3), ValueError, "from -3 to 2"),
        (lambda im: dctsuite.estimate_sigma(im, channel_axis=1.0), TypeError, "channel_axis must be an integer"),
        (lambda im: dd.dct_denoise(da.from_array(im), SIGMA, channel_axis=0), ValueError, "channels last"),
        (lambda im: dd.two_stage_denoise(da.from_array(im), SIGMA, channel_axis=None), ValueError,
         "needs its channel_axis"),
    ],
)
def test_channel_axis_errors(call, error, match):
    with pytest.raises(error, match=match):
        call(make_image(40, 36, 3))


def test_dask_takes_channel_axis_last():
    image = make_image(40, 36, 3)
    got = dd.dct_denoise(da.from_array(image, chunks=(20, 18, 3)), SIGMA, channel_axis=2).compute()
    assert same_bits(got, dctsuite.dct_denoise(image, SIGMA))


@pytest.mark.parametrize(
    "call, keywords",
    [
        (lambda im: dctsuite.dct_denoise(im, SIGMA, 8, 1), dict(window=8, threads=1)),
        (lambda im: dctsuite.two_stage_denoise(im, SIGMA, 1), dict(threads=1)),
        (lambda im: dd.dct_denoise(da.from_array(im), SIGMA, 8).compute(), dict(window=8)),
    ],
)
def test_options_once_positional_still_work_with_a_warning(call, keywords):
    image = make_image(40, 36, 3)
    with pytest.warns(DeprecationWarning, match="by position is deprecated"):
        old = call(image)
    name = "dct_denoise" if "window" in keywords else "two_stage_denoise"
    assert same_bits(old, getattr(dctsuite, name)(image, SIGMA, **keywords))


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda im: dctsuite.dct_denoise(im, SIGMA, 8, 1, None), "at most 4 positional"),
        (lambda im: dctsuite.dct_denoise(im, SIGMA, 8, window=8), "multiple values for argument 'window'"),
        (lambda im: dctsuite.two_stage_denoise(im, SIGMA, 1, "dct"), "at most 3 positional"),
        (lambda im: dctsuite.estimate_sigma(im, -1), "positional"),
        (lambda im: dctsuite.denoise(im, 0.1, "dct"), "positional"),
    ],
)
def test_options_are_keyword_only(call, match):
    with pytest.raises(TypeError, match=match):
        call(make_image(40, 36, 3))


def test_signatures_show_keyword_only_options():
    import inspect

    for f in (dctsuite.dct_denoise, dctsuite.two_stage_denoise, dctsuite.denoise, dd.dct_denoise):
        params = inspect.signature(f).parameters
        assert [p for p, v in params.items() if v.kind != v.KEYWORD_ONLY and v.kind != v.VAR_KEYWORD] == [
            next(iter(params)),
            "sigma",
        ], f.__name__


def test_threads_none_is_one_rule(monkeypatch):
    from dctsuite import _checks

    monkeypatch.delenv("DCTSUITE_THREADS", raising=False)
    assert _checks.threads(None) == dctsuite.available_cpus()
    assert _checks.threads(None, per_task=True) == 1
    monkeypatch.setenv("DCTSUITE_THREADS", "3")
    assert _checks.threads(None) == _checks.threads(None, per_task=True) == 3
    monkeypatch.setenv("DCTSUITE_THREADS", "many")
    with pytest.raises(ValueError, match="DCTSUITE_THREADS"):
        _checks.threads(None, per_task=True)


@pytest.mark.parametrize("module", [dctsuite, dd], ids=lambda m: m.__name__)
def test_public_functions_are_typed(module):
    import inspect

    for name in module.__all__:
        f = getattr(module, name)
        if inspect.isclass(f):
            continue
        sig = inspect.signature(f)
        assert sig.return_annotation is not sig.empty, name
        assert all(p.annotation is not p.empty for p in sig.parameters.values()), name


@pytest.mark.parametrize("name", ["dctsuite", "dctsuite._denoise", "dctsuite._files", "dctsuite.dask"])
def test_docstring_examples_run(name):
    import doctest
    import importlib

    module = importlib.import_module(name)
    failed, tried = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert tried > 0 and failed == 0, f"{failed} of {tried} examples failed in {name}"


@pytest.mark.parametrize("module", [dctsuite, dd], ids=lambda m: m.__name__)
def test_public_functions_have_examples(module):
    missing = [n for n in module.__all__ if "Examples\n" not in (getattr(module, n).__doc__ or "")]
    assert not missing
