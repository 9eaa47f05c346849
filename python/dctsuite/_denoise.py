"""dctsuite.denoise: either denoiser on an image on its own scale, as scikit-image takes images."""
import math
import numbers
from typing import TYPE_CHECKING, Optional, Union

import numpy as np

from . import _checks, _core

if TYPE_CHECKING:
    from . import NoiseModel

_SCALES = {np.dtype(np.uint8): 255.0, np.dtype(np.uint16): 65535.0}
_METHODS = ("twostage", "dct")


def denoise(
    image: np.ndarray,
    sigma: Optional[float] = None,
    *,
    method: str = "twostage",
    noise: "Union[None, str, NoiseModel]" = None,
    channel_axis: Optional[int] = -1,
    data_range: Optional[float] = None,
    threads: Optional[int] = None,
) -> np.ndarray:
    """Removes the noise of an image on its own sample scale.

    The rules of ``dctsuite denoise``: uint8 images are on 0..255, uint16 on
    0..65535, floats on 0..data_range (0..1 unless said otherwise, as
    scikit-image assumes); sigma is on that same scale. The two-stage core
    runs on the samples scaled to 0..255 and back; the window denoiser on
    the image's own scale. An alpha channel (the second of two, the fourth
    of four) passes through unchanged.

    Parameters
    ----------
    image : ndarray
        (H, W) grey, or (H, W, C) with the channels on ``channel_axis``: C = 1
        grey, 2 grey + alpha, 3 RGB, 4 RGBA. uint8, uint16, float32 or
        float64.
    sigma : float or None
        The standard deviation of white Gaussian noise on the image's scale;
        None: estimated from the image (unless noise is given).
    method : {"twostage", "dct"}
        The two-stage denoiser (grouped blocks; better) or the DCT window
        denoiser (16 x 16 windows; faster).
    noise : None, "auto" or dctsuite.NoiseModel
        None: white Gaussian noise of sigma. "auto": as ``dctsuite denoise``
        by default, the noise model estimated from the image
        (``dctsuite.estimate_noise`` on its scale), and where that reads
        white noise or cannot be trusted, the same as sigma=None. A
        NoiseModel (noise that grows with brightness): the image is
        stabilised, denoised and mapped back by the exact unbiased inverse;
        the model is on the scale 0..model.white and is brought to the
        image's (a by top / white, b by its square), so that
        ``NoiseModel(a=2, b=4)`` means the same on uint8 and uint16 images.
        Not with sigma.
    channel_axis : int or None
        The axis of the channels of a 3-D image; None: a 2-D grey image.
    data_range : float or None
        The top of the scale of a float image (its samples are on
        0..data_range); None: 1.0. For integer images, the dtype's top unless
        given (e.g. 4095 for 12-bit data in uint16).
    threads : int or None
        Threads of the C++ core; None: DCTSUITE_THREADS, else the CPUs
        available. Every count gives the same result.

    Returns
    -------
    ndarray of float32
        The input's shape, on its scale, not rounded.

    Raises
    ------
    ValueError
        A sigma beyond the scale (such as 25 for a float image on 0..1),
        samples far outside 0..data_range, NaN or infinite samples, an
        unknown method, a channel count other than 1 to 4, a noise string
        other than "auto", a model out of range.
    TypeError
        An array of another dtype, a sigma or data_range that is not a number,
        noise that is not a NoiseModel, both sigma and noise.

    Examples
    --------
    >>> import numpy as np, dctsuite
    >>> rng = np.random.default_rng(1)
    >>> clean = np.full((64, 64), 0.5, np.float32)
    >>> noisy = clean + rng.normal(0, 0.05, clean.shape).astype(np.float32)
    >>> out = dctsuite.denoise(noisy, sigma=0.05)
    >>> bool(np.abs(out - clean).mean() < 0.01)
    True
    """
    if not isinstance(image, np.ndarray):
        image = np.asarray(image)
    if image.dtype not in (np.uint8, np.uint16, np.float32, np.float64):
        raise TypeError(f"image must be uint8, uint16, float32 or float64, not {image.dtype}")
    if method not in _METHODS:
        raise ValueError(f"method must be 'twostage' or 'dct', not {method!r}")
    if isinstance(noise, str) and noise != "auto":
        raise ValueError(f"noise must be None, 'auto' or a dctsuite.NoiseModel, not {noise!r}")
    if noise is not None and sigma is not None:
        raise TypeError("give either sigma or noise, not both")
    if image.ndim not in (2, 3):
        raise ValueError(f"image must be 2-D or 3-D, not {image.ndim}-D")
    layout, restore = _checks.channels_last(image, channel_axis)
    if layout.ndim == 2:
        layout = layout[:, :, np.newaxis]
    if not 1 <= layout.shape[2] <= 4:
        raise ValueError(f"image must have 1 to 4 channels, not {layout.shape[2]}")
    if layout.shape[0] == 0 or layout.shape[1] == 0:
        raise ValueError("image is empty")
    top = _SCALES.get(image.dtype, 1.0)
    if data_range is not None:
        if isinstance(data_range, (bool, np.bool_)) or not isinstance(data_range, numbers.Real):
            raise TypeError(f"data_range must be a real number, not {type(data_range).__name__}")
        top = float(data_range)
        if not (math.isfinite(top) and top > 0):
            raise ValueError(f"data_range must be a finite number > 0, not {data_range!r}")
    samples = np.ascontiguousarray(layout, dtype=np.float32)
    if image.dtype.kind == "f" and samples.size:
        lo, hi = float(np.nanmin(samples)), float(np.nanmax(samples))
        # Noise takes samples somewhat past the ends; far past them, the
        # scale is another one.
        if lo < -top or hi > 2 * top:
            raise ValueError(
                f"float image samples run from {lo:g} to {hi:g}, far outside its scale "
                f"0..{top:g}: give data_range (e.g. data_range=255 for samples on 0..255)"
            )
    sigma = -1.0 if sigma is None else _checks.sigma(sigma)
    threads = _checks.threads(threads)
    if noise is not None:
        result = _model_denoise(samples, noise, top, method, threads)
        if result is not None:
            return result[:, :, 0] if image.ndim == 2 else restore(result)
    result, _, _ = _core.denoise_image(samples, method, sigma, 16, threads, top)
    return result[:, :, 0] if image.ndim == 2 else restore(result)


def _model_denoise(samples, noise, top, method, threads):
    """samples (H, W, C) denoised under the noise model on the scale 0..top,
    alpha copied; None where "auto" takes the sigma path instead."""
    from . import _auto_takes_white, _two_stage_codes, estimate_noise

    colours = 3 if samples.shape[2] >= 3 else 1
    colour = np.ascontiguousarray(samples[:, :, :colours])
    if colours == 1:
        colour = colour[:, :, 0]
    if isinstance(noise, str):
        noise = estimate_noise(colour, white=top)
        if _auto_takes_white(noise):
            return None
    a, b, white = _checks.noise_model(noise, colours)
    k = top / white
    a, b = [v * k for v in a], [v * k * k for v in b]
    code = 0 if method == "dct" else 1
    out = _core.model_denoise(colour, a, b, top, code, 16, _two_stage_codes(), threads)
    result = samples.copy()
    result[:, :, :colours] = out.reshape(out.shape[0], out.shape[1], colours)
    return result
