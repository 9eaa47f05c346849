"""Image denoising on NumPy arrays: the DCT window denoiser and the two-stage denoiser.

Images are NumPy arrays of shape (H, W) or (H, W, C) with C = 1 or 3
(channels last unless ``channel_axis`` says otherwise), dtype uint8, float32
or float64, any strides, with samples on the 0-255 scale of 8-bit images
(for an image on the 0-1 scale, multiply both the image and sigma by 255).
Results are new float32 arrays of the input's shape, not rounded. The GIL is
released while the C++ code runs, so Python threads can denoise images side
by side.

Every function that takes an image takes ``channel_axis`` (default -1) for
a 3-D image whose channels lie on another axis (the result comes back in
that layout, with the same bits); options come by keyword after the image
and sigma. ``threads=None`` means one rule here and in ``dctsuite.dask``:
DCTSUITE_THREADS when it is set, else the parallelism the call lacks, that
is all the CPUs available for an in-memory call and 1 for each Dask task,
since the tasks fill the CPUs already.

``dctsuite.dask`` runs the same functions on Dask arrays and collections of
files, on one machine or a cluster.
"""
from __future__ import annotations

import warnings
from typing import NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _checks, _core
from ._denoise import denoise
from ._files import PathLike
from ._files import _file_path as _path
from ._files import imread, imwrite

__version__ = _core.__version__

__all__ = [
    "denoise",
    "dct_denoise",
    "two_stage_denoise",
    "add_noise",
    "estimate_sigma",
    "estimate_noise",
    "NoiseModel",
    "read_png",
    "write_png",
    "imread",
    "imwrite",
    "available_cpus",
]


class NoiseModel(NamedTuple):
    """Poisson-Gaussian noise: variance a * x + b at clean level x, per channel.

    On the image's sample scale 0..white (255 for 8-bit data; 65535 for a
    16-bit scale). ``a`` and ``b`` are numbers for a grey image and tuples of
    three for colour (a number stands for every channel); a = 0 is white
    Gaussian noise of variance b. ``dctsuite.estimate_noise`` gives one;
    ``NoiseModel(a=2.0, b=4.0)`` states a detector's own.

    Attributes
    ----------
    a, b : float or tuple of three floats
        The slope and the offset of the variance, per channel.
    patches : int
        The patches the estimate used (0 for a stated model).
    trusted : bool
        False when the image had too few flat places to measure its noise
        (dense fine texture everywhere): the model is then a guess.
    white : float
        The top of the scale the model is on.

    Examples
    --------
    >>> import dctsuite
    >>> model = dctsuite.NoiseModel(a=2.0, b=4.0)
    >>> model.std(6.0)
    4.0
    """

    a: Union[float, Tuple[float, ...]]
    b: Union[float, Tuple[float, ...]]
    patches: int = 0
    trusted: bool = True
    white: float = 255.0

    def std(self, level: float) -> Union[float, Tuple[float, ...]]:
        """The noise standard deviation at clean level ``level`` (per channel for colour)."""
        if isinstance(self.a, tuple) or isinstance(self.b, tuple):
            channels = 3
            a = _checks._model_numbers(self.a, "a", channels)
            b = _checks._model_numbers(self.b, "b", channels)
            return tuple(max(0.0, ai * level + bi) ** 0.5 for ai, bi in zip(a, b))
        return max(0.0, self.a * level + self.b) ** 0.5


def _auto_takes_white(model: NoiseModel) -> bool:
    """Whether "auto" (as the dctsuite command's --noise auto) takes white
    noise of the white-noise estimate instead of an estimated model: where
    the model is white, or cannot be trusted."""
    a = model.a if isinstance(model.a, tuple) else (model.a,)
    return not model.trusted or not any(a)


@_checks.keyword_only("white")
def estimate_noise(
    image: np.ndarray, *, white: Optional[float] = None, channel_axis: Optional[int] = -1
) -> NoiseModel:
    """Estimates the image's noise as a Poisson-Gaussian model, per channel.

    The local mean and noise variance of the flattest patches, by level,
    fitted with the line a * x + b: texture is not taken for noise, clipped
    samples at 0 and ``white`` are seen through, b below 0 is clamped to 0,
    and white Gaussian noise comes out as a = 0, b = sigma**2.

    Parameters
    ----------
    image : ndarray, (H, W) or (H, W, C), C = 1 or 3, uint8/uint16/float32/float64
        On the scale 0..white; at least as large as the estimator's patches
        (8 x 8). A uint16 image (a 16-bit file as ``imread`` gives it) is
        taken as it is, on its own scale.
    white : float or None
        The top of the sample scale; None: 65535 for a uint16 image, else
        255 (8-bit data, or floats on the 0..255 scale).
    channel_axis : int or None
        The axis of the channels of a 3-D image (moved last and back, the
        same bits); None: a 2-D grey image. A 2-D image is grey whatever it says.

    Returns
    -------
    NoiseModel
        ``a`` and ``b`` numbers for grey, tuples of three for colour.

    Examples
    --------
    >>> import numpy as np, dctsuite
    >>> rng = np.random.default_rng(0)
    >>> clean = np.full((128, 128), 100.0)
    >>> noisy = (clean + rng.normal(0, 5, clean.shape)).astype(np.float32)
    >>> model = dctsuite.estimate_noise(noisy)
    >>> bool(abs(model.std(100.0) - 5) < 1)
    True
    """
    patch = _core.model_patch
    image, _ = _checks.channels_last(image, channel_axis)
    if isinstance(image, np.ndarray) and image.dtype == np.uint16:
        white = 65535.0 if white is None else white
        image = image.astype(np.float32)
    white = 255.0 if white is None else white
    image = _checks.image(image, min_side=patch, what=f"the estimator's {patch}x{patch} patches")
    white = _checks.sigma(white, "white")
    if white <= 0:
        raise ValueError(f"white must be a positive number, not {white!r}")
    a, b, _, patches, trusted, _ = _core.estimate_noise(image, white)
    if len(a) == 1:
        return NoiseModel(a[0], b[0], patches, trusted, white)
    return NoiseModel(tuple(a), tuple(b), patches, trusted, white)


def _noise_args(image, noise):
    channels = image.shape[2] if image.ndim == 3 else 1
    return _checks.noise_model(noise, channels)


@_checks.keyword_only("window", "threads")
def dct_denoise(
    image: np.ndarray,
    sigma: Optional[float] = None,
    *,
    window: int = 16,
    threads: Optional[int] = None,
    noise: Optional[NoiseModel] = None,
    channel_axis: Optional[int] = -1,
) -> np.ndarray:
    """Denoises by hard thresholding the 2-D DCT of every overlapping window.

    The same bits as the C++ ``DCTdenoising`` (and, rounded half up and
    clamped to 0..255, the same 8-bit image as ``dctdenoise IMAGE sigma 0 ...``).

    Parameters
    ----------
    image : ndarray, (H, W) or (H, W, C), C = 1 or 3, uint8/float32/float64
        The noisy image, 0-255 scale; at least window x window pixels.
    sigma : float
        Standard deviation of the noise (0-255 scale), finite and >= 0;
        coefficients below 3 * sigma are zeroed.
    window : {16, 8}
        Side of the DCT window.
    threads : int or None
        Threads of the C++ core; None: DCTSUITE_THREADS, else the CPUs
        available. The result has the same bits for every count.
    noise : NoiseModel, instead of sigma
        Noise that grows with brightness (``estimate_noise``): the image
        (on the model's scale) is stabilised to noise of one level,
        denoised and mapped back by the exact unbiased inverse. A model
        with a = 0 in every channel is the sigma path with sigma**2 = b
        (the mean of the channels' b), bit for bit.
    channel_axis : int or None
        The axis of the channels of a 3-D image (moved last and back, the
        same bits); None: a 2-D grey image. A 2-D image is grey whatever it says.

    Returns
    -------
    ndarray of float32
        The input's shape.

    Examples
    --------
    >>> import numpy as np, dctsuite
    >>> clean = np.full((3, 32, 32), 120, np.uint8)  # channels first
    >>> noisy = dctsuite.add_noise(clean, 10, seed=1, channel_axis=0)
    >>> out = dctsuite.dct_denoise(noisy, 10, window=8, channel_axis=0)
    >>> out.shape, out.dtype
    ((3, 32, 32), dtype('float32'))
    >>> bool(np.abs(out - 120).mean() < np.abs(noisy - 120).mean() / 2)
    True
    """
    _checks.sigma_or_noise(sigma, noise)
    window = _checks.window(window)
    image, restore = _checks.channels_last(image, channel_axis)
    image = _checks.image(image, min_side=window, what=f"the {window}x{window} window")
    threads = _checks.threads(threads)
    if noise is not None:
        a, b, white = _noise_args(image, noise)
        return restore(_core.model_denoise(image, a, b, white, 0, window, _two_stage_codes(), threads))
    sigma = _checks.sigma(sigma, use="threshold")
    return restore(_core.dct_denoise(image, sigma, window, threads))


@_checks.keyword_only("threads")
def two_stage_denoise(
    image: np.ndarray,
    sigma: Optional[float] = None,
    *,
    threads: Optional[int] = None,
    noise: Optional[NoiseModel] = None,
    transform_hard: str = "dct",
    transform_wien: str = "dct",
    color_space: str = "opp",
    use_sd_hard: bool = False,
    use_sd_wien: bool = False,
    blend: bool = True,
    channel_axis: Optional[int] = -1,
) -> np.ndarray:
    """Denoises with the two-stage core: grouped blocks, hard thresholding, then Wiener.

    The final estimate of the C++ core behind the ``tarnel`` program.

    Parameters
    ----------
    image : ndarray, (H, W) or (H, W, C), C = 1 or 3, uint8/float32/float64
        The noisy image, 0-255 scale.
    sigma : float
        Standard deviation of the noise (0-255 scale), finite and >= 0.
    threads : int or None
        Threads of the C++ core; None: DCTSUITE_THREADS, else the CPUs available.
    noise : NoiseModel, instead of sigma
        Noise that grows with brightness, as for ``dct_denoise``: stabilised,
        denoised at the level the stabilised image has, mapped back exactly.
    transform_hard, transform_wien : {"dct", "bior"}
        2-D transform of the blocks in the first and second stage.
    color_space : {"opp", "yuv", "ycbcr", "rgb"}
        Colour space a colour image is denoised in (ignored for grey).
    use_sd_hard, use_sd_wien : bool
        Weight the aggregation of each stage by the inverse variance of each
        block estimate.
    blend : bool
        Mix the final estimate with a 16x16 DCT window estimate (the
        window denoiser's on a faster transform of the core's own, not
        ``dct_denoise``'s bits) in the proportion that minimises Stein's
        unbiased estimate of the error (judged on the whole image), as
        ``tarnel`` does, and, for an image clipped to 0-255
        (samples on 0 or 255, none beyond), map the estimate back through
        the mean that the clipping leaves;
        False: the second stage's estimate alone.
    channel_axis : int or None
        The axis of the channels of a 3-D image (moved last and back, the
        same bits); None: a 2-D grey image. A 2-D image is grey whatever it says.

    Returns
    -------
    ndarray of float32
        The input's shape.

    Examples
    --------
    >>> import numpy as np, dctsuite
    >>> clean = np.full((40, 40, 3), 80, np.uint8)
    >>> noisy = dctsuite.add_noise(clean, 15, seed=2)
    >>> out = dctsuite.two_stage_denoise(noisy, 15, color_space="yuv")
    >>> bool(np.abs(out - 80).mean() < np.abs(noisy - 80).mean() / 2)
    True
    """
    _checks.sigma_or_noise(sigma, noise)
    image, restore = _checks.channels_last(image, channel_axis)
    image = _checks.image(image)
    threads = _checks.threads(threads)
    codes = _two_stage_codes(transform_hard, transform_wien, color_space, use_sd_hard, use_sd_wien, blend)
    if noise is not None:
        a, b, white = _noise_args(image, noise)
        return restore(_core.model_denoise(image, a, b, white, 1, 16, codes, threads))
    sigma = _checks.sigma(sigma, use="two_stage")
    return restore(_core.two_stage_denoise(image, sigma, codes, threads))


def _two_stage_codes(
    transform_hard="dct",
    transform_wien="dct",
    color_space="opp",
    use_sd_hard=False,
    use_sd_wien=False,
    blend=True,
):
    """The core's codes for the keyword options of two_stage_denoise."""
    return (
        _checks.choice(transform_hard, "transform_hard", _checks.TRANSFORMS),
        _checks.choice(transform_wien, "transform_wien", _checks.TRANSFORMS),
        _checks.choice(color_space, "color_space", _checks.COLOR_SPACES),
        _checks.flag(use_sd_hard, "use_sd_hard"),
        _checks.flag(use_sd_wien, "use_sd_wien"),
        _checks.flag(blend, "blend"),
    )


def add_noise(image: np.ndarray, sigma: float, seed: int, *, channel_axis: Optional[int] = -1) -> np.ndarray:
    """Adds Gaussian white noise of standard deviation sigma, reproducibly.

    The noise of the suite's generator seeded with ``seed`` (0 to 2**32 - 1),
    drawn in the planar order of the C++ units (channel plane after channel
    plane, rows top to bottom): the same noisy image as the C++ noise
    functions give from that seed. Not clipped.

    Parameters
    ----------
    image : ndarray, (H, W) or (H, W, C), C = 1 or 3, uint8/float32/float64
        The clean image, 0-255 scale.
    sigma : float
        Standard deviation of the noise, finite and >= 0.
    seed : int
        Seed of the generator, 0 to 2**32 - 1.
    channel_axis : int or None
        The axis of the channels of a 3-D image; None: a 2-D grey image.

    Returns
    -------
    ndarray of float32
        The input's shape.

    Examples
    --------
    >>> import numpy as np, dctsuite
    >>> clean = np.zeros((64, 64), np.uint8)
    >>> noisy = dctsuite.add_noise(clean, 10, seed=3)
    >>> bool(np.array_equal(noisy, dctsuite.add_noise(clean, 10, seed=3)))
    True
    >>> bool(abs(float(noisy.std()) - 10) < 0.5)
    True
    """
    image, restore = _checks.channels_last(image, channel_axis)
    image = _checks.image(image)
    sigma = _checks.sigma(sigma, use="noise")
    seed = _checks.seed(seed)
    return restore(_core.add_noise(image, sigma, seed))


def estimate_sigma(image: np.ndarray, *, channel_axis: Optional[int] = -1) -> float:
    """Estimates the standard deviation of additive white Gaussian noise in an image.

    The suite's estimator (as the ``estimate-sigma`` program): the noise floor
    of the patches that look like noise alone, seen through texture and
    clipping; one sigma for all channels, on the 0-255 scale, ready for the
    denoisers' sigma. 0.0 for an image with nothing left to measure (all
    black or all white).

    Parameters
    ----------
    image : ndarray, (H, W) or (H, W, C), C = 1 or 3, uint8/float32/float64
        At least as large as the estimator's patches (7 x 7).
    channel_axis : int or None
        The axis of the channels of a 3-D image (moved last and back, the
        same bits); None: a 2-D grey image. A 2-D image is grey whatever it says.

    Returns
    -------
    float
        The noise's standard deviation, 0-255 scale.

    Raises
    ------
    ValueError
        Where no noise level fits: an estimate beyond the largest spread the
        samples can have (127.5 on the 0-255 scale), as patterns far from
        Gaussian noise give; or too much of the image is clipped to measure.

    Warns
    -----
    UserWarning
        When too few flat places were found to tell the noise from the
        picture's own fine texture: the figure may then be too high.

    Examples
    --------
    >>> import numpy as np, dctsuite
    >>> noisy = dctsuite.add_noise(np.full((96, 96), 128, np.uint8), 12, seed=4)
    >>> bool(abs(dctsuite.estimate_sigma(noisy) - 12) < 1.5)
    True
    """
    patch = _core.estimate_patch
    image, _ = _checks.channels_last(image, channel_axis)
    image = _checks.image(image, min_side=patch, what=f"the estimator's {patch}x{patch} patches")
    sigma, few_flat, flat, usable = _core.estimate_sigma(image)
    if few_flat:
        warnings.warn(
            f"image has too few flat places to tell its noise from its texture "
            f"({flat} of {usable} patches); the estimate may be too high",
            UserWarning,
            stacklevel=2,
        )
    return sigma


def read_png(path: PathLike) -> np.ndarray:
    """Reads a PNG file into a uint8 array: (H, W) for grey, else (H, W, C).

    With the suite's reader: 16-bit samples are reduced to their high byte,
    palette images give their indices, alpha is kept as a channel
    (``imread`` reads every format at its full depth).

    Parameters
    ----------
    path : str or os.PathLike
        The PNG file.

    Returns
    -------
    ndarray of uint8

    Examples
    --------
    >>> import os, tempfile, numpy as np, dctsuite
    >>> path = os.path.join(tempfile.mkdtemp(), "ramp.png")
    >>> dctsuite.write_png(path, np.arange(256, dtype=np.float32).reshape(16, 16))
    >>> image = dctsuite.read_png(path)
    >>> image.shape, image.dtype, int(image[15, 15])
    ((16, 16), dtype('uint8'), 255)
    """
    path = _path(path)
    with open(path, "rb"):  # FileNotFoundError, PermissionError, ... as usual
        pass
    return _core.read_png(path)


def write_png(path: PathLike, image: np.ndarray, *, channel_axis: Optional[int] = -1) -> None:
    """Writes an image as an 8-bit PNG, samples rounded half up and clamped to 0..255.

    The encoding of the ``dctdenoise`` program's outputs.

    Parameters
    ----------
    path : str or os.PathLike
        The output file.
    image : ndarray, (H, W) or (H, W, C), C = 1 or 3, uint8/float32/float64
        Samples on the 0-255 scale, such as a denoiser's result.
    channel_axis : int or None
        The axis of the channels of a 3-D image; None: a 2-D grey image.

    Examples
    --------
    >>> import os, tempfile, numpy as np, dctsuite
    >>> path = os.path.join(tempfile.mkdtemp(), "grey.png")
    >>> dctsuite.write_png(path, np.full((8, 8), 99.5, np.float32))
    >>> int(dctsuite.read_png(path)[0, 0])
    100
    """
    path = _path(path)
    image, _ = _checks.channels_last(image, channel_axis)
    image = _checks.image(image)
    _core.write_png(path, image)


def available_cpus() -> int:
    """CPUs this process may run on (affinity mask and cgroup quota).

    The thread count that ``threads=None`` gives an in-memory call when
    DCTSUITE_THREADS is not set.

    Returns
    -------
    int

    Examples
    --------
    >>> import dctsuite
    >>> dctsuite.available_cpus() >= 1
    True
    """
    return _core.available_cpus()
