"""The denoisers on Dask arrays and on collections of image files.

``dct_denoise`` and ``two_stage_denoise`` take a Dask array of shape (H, W) or
(H, W, C) and return a lazy float32 Dask array of that shape, computed chunk by
chunk with ``map_overlap``, so that an image larger than one machine's memory
runs on a cluster. Each chunk is denoised together with the margin of
neighbouring samples its result depends on (no padding at the image border),
and the margin is cut off again:

- ``dct_denoise`` gives exactly the bits of the in-memory call. A sample's
  estimate averages the windows that cover it, all within window - 1 samples;
  the number of those windows depends only on the distance to the image
  border, which the margin keeps where it is (a margin is cut short only by
  the true border).
- ``two_stage_denoise`` gives exactly the bits of the in-memory call too.
  Each stage reads blocks within 2 * radius + 7 samples of a sample, so the
  two stages reach ``two_stage_margin(sigma)``; chunks start on the reference grid
  and on the bands of reference rows that the core sums in order, so every
  sample gets the same terms summed in the same order. The blend's choice
  of stage-1 threshold and its mix factor are the whole image's, from sums
  that each chunk gives as exact integers (its estimates on the noisy
  input and on the input moved along a probe fixed by the sample's place),
  and the window estimate (the core's own 16x16 one, on a faster transform
  than ``dct_denoise``'s, as local: the same margin) is mixed in chunk by
  chunk; so is the undoing of the clipping, at the ends where the whole
  image was clipped.

With ``noise=`` a ``dctsuite.NoiseModel`` instead of sigma, each chunk is
stabilised, the denoiser runs chunk by chunk as above at the level the
stabilised image has, and each chunk is mapped back: the bits of the
in-memory call. The stabilisation depends on each channel's smallest and
largest sample, which are computed first (one pass over the array).

``denoise_files`` denoises a collection of image files (PNG, JPEG, TIFF,
WebP), one task per file, with a progress bar; each output keeps its input's
format, sample type and metadata, and its alpha channel untouched.
"""
from __future__ import annotations

import functools
import os
import sys
import time
from typing import Any, Iterable, List, Optional, Tuple, Union

import dask
import dask.array as da
import numpy as np

from . import NoiseModel, _auto_takes_white, _checks, _core, _two_stage_codes
from . import dct_denoise as _dct_denoise
from . import estimate_noise, estimate_sigma, imread, imwrite
from ._files import PathLike
from . import two_stage_denoise as _two_stage_denoise

__all__ = ["dct_denoise", "two_stage_denoise", "two_stage_margin", "denoise_files"]


def _dask_image(array, name="array"):
    if not isinstance(array, da.Array):
        raise TypeError(
            f"{name} must be a Dask array, not {type(array).__name__} "
            "(dctsuite's own functions take NumPy arrays)"
        )
    if any(np.isnan(s) for s in array.shape):
        raise ValueError(f"{name} must have known chunk sizes (call compute_chunk_sizes())")
    _checks.image_layout(array.shape, array.dtype, name)
    return array


def _channels_last(array, channel_axis):
    """Refuses channels elsewhere than last: moving them would rechunk behind the caller's back."""
    if getattr(array, "ndim", None) != 3:
        return
    if channel_axis is None:
        raise ValueError("a 3-D array needs its channel_axis (None is for 2-D grey images)")
    axis = _checks.integer(channel_axis, "channel_axis")
    if axis not in (-1, 2):
        raise ValueError(
            f"channel_axis must be -1 (or 2) for a Dask array, not {axis}: the chunked paths need "
            "the channels last; move them with dask.array.moveaxis and rechunk as suits the data"
        )


def _aligned_chunks(chunks, step, margin):
    """Chunk sizes that are multiples of step (but the last), each at least margin."""
    total = sum(chunks)
    target = max(max(chunks), margin, step)
    target = -(-target // step) * step
    sizes = [target] * (total // target)
    if total % target:
        sizes.append(total % target)
    # A last chunk narrower than the margin joins its neighbour.
    if len(sizes) > 1 and sizes[-1] < margin:
        last = sizes.pop()
        sizes[-1] += last
    return tuple(sizes)


def _overlapped(array, func, margins, steps, **kwargs):
    """func on every chunk with margins[axis] neighbouring samples, cut off again.

    Chunks are made to start on multiples of steps[axis] and to be at least
    as wide as the margin; the channels stay in one chunk.
    """
    chunks = list(array.chunks)
    depth = {}
    for axis in (0, 1):
        depth[axis] = margins[axis]
        if array.shape[axis] <= margins[axis]:
            # The margin would span the axis: one chunk holds all of it.
            chunks[axis], depth[axis] = (array.shape[axis],), 0
        elif steps[axis] > 1:
            chunks[axis] = _aligned_chunks(chunks[axis], steps[axis], margins[axis])
    if array.ndim == 3:
        # Colour transforms mix the channels: all of them in every chunk.
        chunks[2] = (array.shape[2],)
    array = array.rechunk(tuple(chunks))
    if array.ndim == 3:
        depth[2] = 0
    return array.map_overlap(
        func,
        depth=depth,
        boundary="none",
        trim=True,
        dtype=np.float32,
        meta=np.empty((0,) * array.ndim, dtype=np.float32),
        **kwargs,
    )


def _model_map(block, a, b, white, lo, hi, forward):
    return _core.model_map(_checks.image(block), a, b, white, lo, hi, forward)


def _with_model(array, noise, denoise):
    """denoise(stabilised, sigma) between the model's two pointwise halves."""
    channels = array.shape[2] if array.ndim == 3 else 1
    a, b, white = _checks.noise_model(noise, channels)
    lo, hi = dask.compute(array.min(axis=(0, 1)), array.max(axis=(0, 1)))
    # As the C++ core sees them: float32 samples.
    lo = [float(v) for v in np.atleast_1d(np.asarray(lo).astype(np.float32))]
    hi = [float(v) for v in np.atleast_1d(np.asarray(hi).astype(np.float32))]
    sigma = _core.model_sigma(a, b, white, lo, hi)
    args = dict(a=a, b=b, white=white, lo=lo, hi=hi)
    meta = np.empty((0,) * array.ndim, dtype=np.float32)
    forward = array.map_blocks(
        functools.partial(_model_map, forward=True, **args), dtype=np.float32, meta=meta
    )
    result = denoise(forward, sigma)
    return result.map_blocks(
        functools.partial(_model_map, forward=False, **args), dtype=np.float32, meta=meta
    )


@_checks.keyword_only("window")
def dct_denoise(
    array: da.Array,
    sigma: Optional[float] = None,
    *,
    window: int = 16,
    threads: Optional[int] = None,
    noise: Optional[NoiseModel] = None,
    channel_axis: Optional[int] = -1,
) -> da.Array:
    """``dctsuite.dct_denoise`` on a Dask array, bit for bit.

    Parameters
    ----------
    array : dask.array.Array, (H, W) or (H, W, C), C = 1 or 3
        uint8, float32 or float64 samples on the 0-255 scale, with known
        chunk sizes; chunks are denoised with window - 1 samples around them.
    sigma : float
        Standard deviation of the noise (0-255 scale).
    window : {16, 8}
        Side of the DCT window.
    threads : int or None
        C++ threads per chunk; None: DCTSUITE_THREADS when set, else 1 (the
        chunks are the parallelism).
    noise : dctsuite.NoiseModel, instead of sigma
        Noise that grows with brightness (see the module's text).
    channel_axis : int or None
        -1 (or 2) for a 3-D array: the chunked paths need the channels last,
        and moving them is a rechunk left to the caller
        (``dask.array.moveaxis``); any other axis is a ValueError.

    Returns
    -------
    dask.array.Array of float32
        Lazy, of the input's shape.

    Examples
    --------
    >>> import numpy as np, dask.array as da, dctsuite, dctsuite.dask
    >>> image = dctsuite.add_noise(np.full((64, 64), 90, np.uint8), 10, seed=5)
    >>> lazy = dctsuite.dask.dct_denoise(da.from_array(image, chunks=32), 10)
    >>> bool(np.array_equal(lazy.compute(), dctsuite.dct_denoise(image, 10)))
    True
    """
    _checks.sigma_or_noise(sigma, noise)
    window = _checks.window(window)
    _channels_last(array, channel_axis)
    array = _dask_image(array)
    if array.shape[0] < window or array.shape[1] < window:
        raise ValueError(
            f"array of {array.shape[0]}x{array.shape[1]} pixels is smaller than "
            f"the {window}x{window} window"
        )
    threads = _checks.threads(threads, per_task=True)
    if noise is not None:
        return _with_model(array, noise, lambda a, s: dct_denoise(a, s, window=window, threads=threads))
    sigma = _checks.sigma(sigma, use="threshold")
    return _overlapped(
        array, _dct_denoise, (window - 1,) * 2, (1, 1), sigma=sigma, window=window, threads=threads
    )


def _round_up(n, step):
    return -(-n // step) * step


def _unblended_chunk(block, sigma, codes, threads, alt=False):
    return _core.two_stage_denoise(_checks.image(block), sigma, codes, threads, bool(alt))


def _moved_chunk(block, sigma, block_info=None):
    (y0, _), (x0, _) = block_info[0]["array-location"][:2]
    return _core.two_stage_moved(_checks.image(block), sigma, x0, y0)


def _mix_sums(chunks, sigma, x0, y0, lo, hi):
    return _core.two_stage_mix_sums(chunks, sigma, x0, y0, bool(lo), bool(hi))


def _blend_choice(sums, sigma):
    return _core.two_stage_blend_choice(sums, sigma)


def _window_chunk(block, sigma, threads):
    return _core.two_stage_window(_checks.image(block), sigma, threads)


def _mix(final, alt, window, choice=(False, 1.0)):
    return _core.two_stage_blend_mix(float(choice[1]), window, alt if choice[0] else final)


def _unclip(final, sigma, lo, hi):
    return _core.two_stage_unclip(final, sigma, bool(lo), bool(hi))


def _chunk_starts(chunks):
    starts, at = [], 0
    for size in chunks:
        starts.append(at)
        at += size
    return starts


def two_stage_denoise(
    array: da.Array,
    sigma: Optional[float] = None,
    *,
    threads: Optional[int] = None,
    noise: Optional[NoiseModel] = None,
    channel_axis: Optional[int] = -1,
    **options: Any,
) -> da.Array:
    """``dctsuite.two_stage_denoise`` on a Dask array, bit for bit.

    Parameters
    ----------
    array : dask.array.Array, (H, W) or (H, W, C), C = 1 or 3
        uint8, float32 or float64 samples on the 0-255 scale, with known
        chunk sizes (rechunked onto the core's grid).
    sigma : float
        Standard deviation of the noise (0-255 scale).
    threads : int or None
        C++ threads per chunk; None: DCTSUITE_THREADS when set, else 1.
    noise : dctsuite.NoiseModel, instead of sigma
        Noise that grows with brightness (see the module's text).
    channel_axis : int or None
        -1 (or 2) for a 3-D array, as for ``dct_denoise``.
    **options
        The keyword options of ``dctsuite.two_stage_denoise``.

    Returns
    -------
    dask.array.Array of float32
        Lazy, of the input's shape.

    Notes
    -----
    The second stage is computed chunk by chunk; with the blend on, so are
    the estimates on the input moved along the mix's probe and the window
    estimates, each chunk's sums of the risk estimate (exact integers) are a
    task of their own, their total gives the stage-1 threshold and the mix
    factor, and the window estimate is mixed in chunk by chunk, as the
    clipping is undone at the ends where the whole image was clipped.

    Examples
    --------
    >>> import numpy as np, dask.array as da, dctsuite, dctsuite.dask
    >>> image = dctsuite.add_noise(np.full((80, 80, 3), 90, np.uint8), 20, seed=6)
    >>> lazy = dctsuite.dask.two_stage_denoise(da.from_array(image, chunks=(40, 40, 3)), 20)
    >>> bool(np.array_equal(lazy.compute(), dctsuite.two_stage_denoise(image, 20)))
    True
    """
    _checks.sigma_or_noise(sigma, noise)
    _channels_last(array, channel_axis)
    array = _dask_image(array)
    threads = _checks.threads(threads, per_task=True)
    if noise is not None:
        _two_stage_codes(**options)
        return _with_model(
            array, noise, lambda a, s: two_stage_denoise(a, s, threads=threads, **options)
        )
    sigma = _checks.sigma(sigma, use="two_stage")
    codes = _two_stage_codes(**options)
    height, width = array.shape[:2]
    row_step, col_step, reach, blends, judges = _core.two_stage_pieces(sigma, codes, width, height)
    unblended = codes[:-1] + (False,)

    def second_stage(source, alt=False):
        return _overlapped(
            source,
            _unblended_chunk,
            (_round_up(reach, row_step), _round_up(reach, col_step)),
            (row_step, col_step),
            sigma=sigma,
            codes=unblended,
            threads=threads,
            alt=alt,
        )

    final = second_stage(array)
    if not codes[-1]:
        return final
    # An end counts as clipped when a sample lies on it and none beyond.
    lo, hi = array.min() == 0, array.max() == 255
    if blends:
        # The probe's sign depends on the channel: all of them in every chunk.
        whole = array.rechunk({2: -1}) if array.ndim == 3 else array
        moved = da.map_blocks(_moved_chunk, whole, sigma, dtype=np.float32)
        estimates = [array.rechunk(final.chunks), final, second_stage(moved)]
        estimates += [second_stage(array, True), second_stage(moved, True)] if judges else [None, None]
        for source in (array, moved):
            estimates.append(
                _overlapped(source.rechunk(final.chunks), _window_chunk, (15, 15), (1, 1), sigma=sigma, threads=threads)
            )
        blocks = [None if e is None else e.to_delayed() for e in estimates]
        rows, cols = _chunk_starts(final.chunks[0]), _chunk_starts(final.chunks[1])
        sums = []
        for index in np.ndindex(*blocks[0].shape):
            chunks = [None if b is None else b[index] for b in blocks]
            sums.append(
                dask.delayed(_mix_sums, pure=True)(chunks, sigma, cols[index[1]], rows[index[0]], lo, hi)
            )
        choice = dask.delayed(_blend_choice, pure=True)(sums, sigma)
        alt = estimates[3] if judges else final
        final = da.map_blocks(_mix, final, alt, estimates[5], dtype=np.float32, choice=choice)
    return da.map_blocks(_unclip, final, sigma, lo, hi, dtype=np.float32)


def two_stage_margin(sigma: float, **options: Any) -> Tuple[int, int]:
    """Samples (rows, columns) around a chunk that its two-stage result depends on.

    Parameters
    ----------
    sigma : float
        Standard deviation of the noise (0-255 scale).
    **options
        The keyword options of ``dctsuite.two_stage_denoise``.

    Returns
    -------
    (int, int)
        The margin in rows and in columns.

    Examples
    --------
    >>> import dctsuite.dask
    >>> rows, cols = dctsuite.dask.two_stage_margin(25.0)
    >>> rows > 0 and cols > 0
    True
    """
    codes = _two_stage_codes(**options)
    row_step, col_step, reach = _core.two_stage_pieces(_checks.sigma(sigma, use="two_stage"), codes, 1, 1)[:3]
    return _round_up(reach, row_step), _round_up(reach, col_step)


# The top of each sample type's scale; the denoisers work on 0-255.
_SCALE_TOP = {np.dtype(np.uint8): 255.0, np.dtype(np.uint16): 65535.0, np.dtype(np.float32): 1.0}


def _denoise_file(src, dst, sigma, method, threads, options, quality, noise=None):
    image, metadata = imread(src, metadata=True)
    colour = image if image.ndim == 2 else image[..., : 3 if image.shape[2] >= 3 else 1]
    alpha = None if image.ndim == 2 or image.shape[2] in (1, 3) else image[..., -1:]
    top = _SCALE_TOP[image.dtype]
    # 8-bit samples go in as they are (the bits of the in-memory calls);
    # others are brought to the 0-255 scale, and sigma with them.
    to_255 = 255.0 / top
    work = colour if image.dtype == np.uint8 else colour.astype(np.float32) * np.float32(to_255)
    # As the command's: a float file's samples may lie on any scale, and
    # past twice its top a model's scale runs to the largest sample.
    model_top = 255.0
    if image.dtype == np.float32 and work.size and float(work.max()) > 2 * 255.0:
        model_top = float(work.max())
    if noise == "auto":
        # As the dctsuite command's --noise auto: a white or untrusted model
        # gives way to the white-noise estimate.
        noise = estimate_noise(work, white=model_top)
        if _auto_takes_white(noise):
            noise, sigma = None, estimate_sigma(work)
    elif noise is not None:
        # The model from its own scale to 0-255, where the samples go.
        k = 255.0 / float(noise.white)
        scale = lambda v, k: tuple(x * k for x in v) if isinstance(v, tuple) else v * k
        noise = noise._replace(a=scale(noise.a, k), b=scale(noise.b, k * k), white=model_top)
    elif sigma is None:
        sigma = estimate_sigma(work)
    else:
        sigma = sigma * to_255
    if method == "dct":
        result = _dct_denoise(work, sigma, threads=threads, noise=noise, **options)
    else:
        result = _two_stage_denoise(work, sigma, threads=threads, noise=noise, **options)
    if image.dtype != np.uint8:
        result = result / np.float32(to_255)
    if image.dtype != np.float32:
        # Rounded half up and clamped, as the writers do, in the input's type.
        result = np.clip(np.floor(result + np.float32(0.5)), 0, top).astype(image.dtype)
    result = result.reshape(colour.shape)
    if alpha is not None:
        result = np.concatenate([result, alpha.astype(result.dtype)], axis=2)
    imwrite(dst, result, metadata=metadata, quality=quality)
    return dst


@_checks.keyword_only("method")
def denoise_files(
    paths: Iterable[PathLike],
    output_dir: PathLike,
    sigma: Optional[float] = None,
    *,
    method: str = "dct",
    threads: Optional[int] = None,
    progress: bool = True,
    quality: int = 92,
    noise: Union[None, str, NoiseModel] = None,
    **options: Any,
) -> List[str]:
    """Denoises image files, one Dask task per file, each written as its input was.

    Runs on the current Dask scheduler: the active ``distributed`` client
    (a cluster) when there is one, else the local one.

    Parameters
    ----------
    paths : iterable of str or os.PathLike
        PNG, JPEG, TIFF or WebP files (grey or colour, with or without
        alpha). Each output has its input's format, sample type (8 or 16-bit,
        float), channels and metadata (ICC profile, EXIF, XMP, text); an
        alpha channel is passed through, not denoised.
    output_dir : str or os.PathLike
        Where the results go, under each input's file name (created if
        missing; an input is never overwritten).
    sigma : float or None
        The noise level of every image on its own sample scale (0-255 for
        8-bit files, 0-65535 for 16-bit ones, 0-1 for float); None: each
        image's own estimate (``dctsuite.estimate_sigma``).
    method : {"dct", "two_stage"}
        The denoiser.
    threads : int or None
        C++ threads per file; None: DCTSUITE_THREADS when set, else 1.
    progress : bool
        Show a progress bar.
    quality : int
        Of JPEG and WebP outputs, 1-100.
    noise : dctsuite.NoiseModel, "auto" or None
        Instead of sigma: a model for every file (brought from its scale,
        0..model.white, to each file's), or
        "auto" for each file's own (``dctsuite.estimate_noise``;
        ``estimate_sigma``'s where it finds white noise or is not trusted).
    **options
        For "dct": ``window``; for "two_stage": the keyword options of
        ``dctsuite.two_stage_denoise``.

    Returns
    -------
    list of str
        The paths written, in the order of paths.

    Examples
    --------
    >>> import os, tempfile, numpy as np, dctsuite, dctsuite.dask
    >>> folder = tempfile.mkdtemp()
    >>> noisy = dctsuite.add_noise(np.full((48, 48), 100, np.uint8), 10, seed=7)
    >>> dctsuite.write_png(os.path.join(folder, "a.png"), noisy)
    >>> written = dctsuite.dask.denoise_files(
    ...     [os.path.join(folder, "a.png")], os.path.join(folder, "out"), 10, progress=False)
    >>> os.path.basename(written[0])
    'a.png'
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a collection of paths, not a single path")
    paths = [os.path.abspath(os.fsdecode(p)) for p in paths]
    if not isinstance(output_dir, (str, bytes, os.PathLike)):
        raise TypeError(f"output_dir must be a path, not {type(output_dir).__name__}")
    output_dir = os.path.abspath(os.fsdecode(output_dir))
    if method not in ("dct", "two_stage"):
        raise ValueError(f"method must be 'dct' or 'two_stage', not {method!r}")
    if noise is not None:
        if sigma is not None:
            raise TypeError("give either sigma or noise, not both")
        if not (isinstance(noise, str) and noise == "auto"):
            if isinstance(noise, str):
                raise ValueError(f"noise must be 'auto' or a dctsuite.NoiseModel, not {noise!r}")
            _checks.noise_model(noise, 3 if isinstance(getattr(noise, "a", None), tuple) else 1)
    if sigma is not None:
        sigma = _checks.sigma(sigma, use="threshold" if method == "dct" else "two_stage")
    threads = _checks.threads(threads, per_task=True)
    if not isinstance(quality, int) or isinstance(quality, bool) or not 1 <= quality <= 100:
        raise ValueError(f"quality must be an int from 1 to 100, not {quality!r}")
    if method == "dct":
        unknown = set(options) - {"window"}
        if unknown:
            raise TypeError(f"method 'dct' takes the option window only, not {', '.join(sorted(unknown))}")
        _checks.window(options.get("window", 16))
    else:
        _two_stage_codes(**options)
    outputs = [os.path.join(output_dir, os.path.basename(p)) for p in paths]
    if len(set(outputs)) != len(outputs):
        raise ValueError("paths must have distinct file names (outputs keep the input names)")
    for src, dst in zip(paths, outputs):
        if os.path.exists(dst) and os.path.samefile(src, dst):
            raise ValueError(f"output_dir holds the input {src}: it would be overwritten")
    os.makedirs(output_dir, exist_ok=True)

    tasks = [
        dask.delayed(_denoise_file, pure=False)(
            src, dst, sigma, method, threads, options, quality, noise
        )
        for src, dst in zip(paths, outputs)
    ]
    client = _current_client()
    if client is not None:
        futures = client.compute(tasks)
        if progress:
            _progress_bar(futures)
        return client.gather(futures)
    if progress:
        from dask.diagnostics import ProgressBar

        with ProgressBar():
            return list(dask.compute(*tasks))
    return list(dask.compute(*tasks))


def _progress_bar(futures, out=None, width=40):
    """A text bar of finished files, on standard error, until every future is done.

    Counts the futures as they finish on this side, so that it needs nothing
    from the scheduler that could outlive the job.
    """
    import distributed

    out = out or sys.stderr
    total, done = len(futures), 0
    start = time.monotonic()

    def draw():
        filled = width * done // max(total, 1)
        bar = "#" * filled + " " * (width - filled)
        out.write(f"\r[{bar}] {done}/{total} files | {time.monotonic() - start:.1f}s")
        out.flush()

    draw()
    for _ in distributed.as_completed(futures):
        done += 1
        draw()
    out.write("\n")
    out.flush()


def _current_client():
    try:
        import distributed
    except ImportError:
        return None
    try:
        return distributed.get_client()
    except ValueError:
        return None
