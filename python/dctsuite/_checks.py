"""Argument checks shared by the in-memory and the Dask functions.

Every check raises TypeError (wrong kind of value) or ValueError (right kind,
wrong value) with a message that starts with the argument's name, and never
converts a value in a way that would change the result.
"""
import functools
import inspect
import math
import numbers
import os
import warnings

import numpy as np

from . import _core

# (kind, itemsize) of uint8, float32 and float64, in either byte order.
DTYPES = (("u", 1), ("f", 4), ("f", 8))
WINDOWS = (8, 16)
TRANSFORMS = {"dct": _core.TARNEL_DCT, "bior": _core.TARNEL_BIOR}
COLOR_SPACES = {
    "yuv": _core.TARNEL_YUV,
    "ycbcr": _core.TARNEL_YCBCR,
    "opp": _core.TARNEL_OPP,
    "rgb": _core.TARNEL_RGB,
}


def _type_name(value):
    return type(value).__name__


def image_layout(shape, dtype, name="image"):
    """Checks an image's shape and dtype; returns (height, width, channels)."""
    dtype = np.dtype(dtype)
    if (dtype.kind, dtype.itemsize) not in DTYPES:
        raise TypeError(f"{name} must have dtype uint8, float32 or float64, not {dtype}")
    if len(shape) not in (2, 3):
        raise ValueError(
            f"{name} must have shape (H, W) or (H, W, C), not {len(shape)} dimension(s) {tuple(shape)}"
        )
    channels = shape[2] if len(shape) == 3 else 1
    if channels not in (1, 3):
        raise ValueError(
            f"{name} must have 1 or 3 channels on its last axis (channels last), not {channels}"
        )
    if shape[0] == 0 or shape[1] == 0:
        raise ValueError(f"{name} is empty: shape {tuple(shape)}")
    return shape[0], shape[1], channels


def image(value, name="image", min_side=1, what=None):
    """A NumPy image accepted by the C++ core (native byte order), unchanged otherwise."""
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(f"{name} must be a plain NumPy array, not a masked array (fill it first)")
    if not isinstance(value, np.ndarray):
        raise TypeError(f"{name} must be a NumPy array, not {_type_name(value)}")
    height, width, _ = image_layout(value.shape, value.dtype, name)
    if height < min_side or width < min_side:
        raise ValueError(
            f"{name} of {height}x{width} pixels is smaller than {what or f'{min_side} pixels'}"
        )
    if not value.dtype.isnative:
        # A byte-swapped copy holds the same values.
        value = value.astype(value.dtype.newbyteorder("="))
    return value


# The programs' rule (app/sigma_check.h): a noise level times what the
# arithmetic makes of it, plus a full-scale sample, stays a finite float32.
# For each use of sigma: (power of sigma, multiple, what it becomes).
FLT_MAX = float(np.finfo(np.float32).max)
SIGMA_USES = {
    "threshold": ((1, 3.0, "its threshold (3 sigma)"),),
    "noise": ((1, _core.largest_noise_multiple, "the noise drawn with it"),),
    "two_stage": ((1, 1.0, "the noise level"), (2, 2.0**20, "the thresholds (multiples of sigma squared)")),
}


def sigma(value, name="sigma", use=None):
    """A finite, non-negative noise level that float32 holds (the cores' type).

    use: a key of SIGMA_USES, whose arithmetic must stay finite in float32.
    """
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {_type_name(value)}")
    as_float = float(value)
    with np.errstate(over="ignore"):  # beyond float32 is the error reported here
        in_float32 = math.isfinite(np.float32(as_float))
    if not math.isfinite(as_float) or not in_float32:
        raise ValueError(f"{name} must be a finite number, not {value!r}")
    if as_float < 0:
        raise ValueError(f"{name} must not be negative, not {value!r}")
    for power, multiple, what in SIGMA_USES[use] if use else ():
        if abs(as_float) ** power * multiple + 255.0 > FLT_MAX:
            raise ValueError(f"{name} of {value!r} is too large: {what} overflows single precision")
    return as_float


def integer(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {_type_name(value)}")
    return int(value)


def window(value, name="window"):
    value = integer(value, name)
    if value not in WINDOWS:
        raise ValueError(f"{name} must be 8 or 16, not {value}")
    return value


def threads(value, name="threads", per_task=False):
    """The thread count to pass on.

    None, in every module: DCTSUITE_THREADS when it is set; else the
    parallelism the call does not have already, that is all the CPUs
    available for an in-memory call and 1 for each task of a Dask graph
    (per_task), whose tasks already fill the CPUs.
    """
    if value is None:
        if per_task and os.environ.get("DCTSUITE_THREADS") is None:
            return 1
        count, error = _core.threads_from_environment()
        if error:
            raise ValueError(f"{name}=None reads DCTSUITE_THREADS: {error}")
        return count
    value = integer(value, name)
    if not 1 <= value <= _core.max_threads:
        raise ValueError(f"{name} must be None or from 1 to {_core.max_threads}, not {value}")
    return value


def keyword_only(*was_positional):
    """Makes options keyword-only while still taking by place, with a
    DeprecationWarning, the ones (in this order) that callers once gave by place."""

    def wrap(func):
        places = sum(
            p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) for p in inspect.signature(func).parameters.values()
        )

        @functools.wraps(func)
        def call(*args, **kwargs):
            if len(args) > places:
                extra = args[places:]
                if len(extra) > len(was_positional):
                    raise TypeError(
                        f"{func.__name__}() takes at most {places + len(was_positional)} positional "
                        f"arguments ({len(args)} given); give the options by keyword"
                    )
                names = was_positional[: len(extra)]
                for n in names:
                    if n in kwargs:
                        raise TypeError(f"{func.__name__}() got multiple values for argument {n!r}")
                warnings.warn(
                    f"{func.__name__}(): giving {', '.join(names)} by position is deprecated and will "
                    f"stop working in the next release; write {names[0]}=...",
                    DeprecationWarning,
                    stacklevel=2,
                )
                kwargs.update(zip(names, extra))
                args = args[:places]
            return func(*args, **kwargs)

        return call

    return wrap


def seed(value, name="seed"):
    value = integer(value, name)
    if not 0 <= value < 2**32:
        raise ValueError(f"{name} must be from 0 to 2**32 - 1, not {value}")
    return value


def choice(value, name, table):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, not {_type_name(value)}")
    if value not in table:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, table))}, not {value!r}")
    return table[value]


def flag(value, name):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {_type_name(value)}")
    return bool(value)


def _model_numbers(value, name, channels):
    """Per-channel numbers from a number (every channel) or a sequence of 1 or 3."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a number or a sequence of numbers, not bool")
    if isinstance(value, numbers.Real):
        values = [value] * channels
    else:
        try:
            values = list(value)
        except TypeError:
            raise TypeError(f"{name} must be a number or a sequence of numbers, not {_type_name(value)}") from None
        if len(values) == 1:
            values = values * channels
        if len(values) != channels:
            raise ValueError(f"{name} holds {len(values)} numbers for an image of {channels} channel(s)")
    out = []
    for v in values:
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
            raise TypeError(f"{name} must hold real numbers, not {_type_name(v)}")
        v = float(v)
        if not math.isfinite(v) or v < 0:
            raise ValueError(f"{name} must hold finite numbers >= 0, not {v!r}")
        out.append(v)
    return out


def noise_model(value, channels, name="noise"):
    """(a, b, white) lists for the C++ core from a dctsuite.NoiseModel."""
    from . import NoiseModel

    if not isinstance(value, NoiseModel):
        raise TypeError(
            f"{name} must be a dctsuite.NoiseModel (from dctsuite.estimate_noise, or made with "
            f"NoiseModel(a=..., b=...)), not {_type_name(value)}"
        )
    a = _model_numbers(value.a, f"{name}.a", channels)
    b = _model_numbers(value.b, f"{name}.b", channels)
    white = value.white
    if isinstance(white, (bool, np.bool_)) or not isinstance(white, numbers.Real):
        raise TypeError(f"{name}.white must be a real number, not {_type_name(white)}")
    white = float(white)
    if not math.isfinite(white) or white <= 0:
        raise ValueError(f"{name}.white must be a positive number, not {white!r}")
    for c in range(channels):
        if a[c] == 0 and b[c] == 0:
            raise ValueError(f"{name} has no noise in channel {c} (a = b = 0): give sigma=0 instead")
    return a, b, white


def sigma_or_noise(sigma_value, noise_value):
    """Exactly one of sigma and noise is given."""
    if sigma_value is None and noise_value is None:
        raise TypeError("sigma must be a real number, not NoneType (or give noise=, a dctsuite.NoiseModel)")
    if sigma_value is not None and noise_value is not None:
        raise TypeError("give either sigma or noise, not both")


def channels_last(value, channel_axis, name="image"):
    """(image with its channels last, function giving a result the caller's layout).

    A 2-D image is grey whatever channel_axis says (so that the default -1
    serves grey and colour alike); a 3-D one needs the axis of its channels.
    Moving an axis is a view: the samples, and so the result's bits, stay.
    """
    if not isinstance(value, np.ndarray) or value.ndim != 3:
        return value, lambda result: result
    if channel_axis is None:
        raise ValueError(f"a 3-D {name} needs its channel_axis (None is for 2-D grey images)")
    axis = integer(channel_axis, "channel_axis")
    if not -3 <= axis < 3:
        raise ValueError(f"channel_axis must be from -3 to 2 for a 3-D {name}, not {axis}")
    if axis % 3 == 2:
        return value, lambda result: result
    return np.moveaxis(value, axis, -1), lambda result: np.moveaxis(result, -1, axis)
