"""Image files of every format the suite reads: PNG, JPEG, TIFF and WebP."""
from __future__ import annotations

import math
import numbers
import os
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

from . import _checks, _core

__all__ = ["imread", "imwrite"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_EXTENSIONS = (".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp")
_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32))


def _file_path(value, name: str = "path") -> str:
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{name} must be a path (str or os.PathLike), not {type(value).__name__}")
    # Absolute, so that "-" names a file rather than a standard stream.
    return os.path.abspath(os.fsdecode(value))


@_checks.keyword_only("metadata")
def imread(path: PathLike, *, metadata: bool = False) -> Union[np.ndarray, Tuple[np.ndarray, Dict[str, Any]]]:
    """Reads an image file (PNG, JPEG, TIFF or WebP, found by its content).

    Samples come as the file holds them: uint8 for 8-bit files (and 1, 2 and
    4-bit grey PNGs, scaled to 0-255), uint16 for 16-bit ones, float32 for
    float TIFFs. Palette images come expanded to their colours, a PNG's tRNS
    as an alpha channel.

    Parameters
    ----------
    path : str or os.PathLike
        The file.
    metadata : bool
        Also return the file's metadata.

    Returns
    -------
    image : ndarray
        (H, W) for grey, (H, W, C) otherwise: C = 2 (grey, alpha), 3 (RGB)
        or 4 (RGB, alpha); alpha is the last channel.
    metadata : dict, only when ``metadata`` is True
        ``"icc"`` (bytes: the ICC profile), ``"exif"`` (bytes: EXIF as a TIFF
        structure, without JPEG's ``Exif\\0\\0``), ``"xmp"`` (str: the XMP
        packet), ``"text"`` (list of (key, value) text entries), ``"bits"``
        (int: significant bits of the samples, e.g. 12 for a 16-bit PNG whose
        sBIT says so; 32 for float), ``"density"`` (the pixel density, as
        (x, y, unit): pixels per unit across and down, unit "inch", "cm" or
        None for only their ratio; None where the file gives none) and
        ``"format"`` (str: "PNG", "JPEG", "TIFF" or "WebP"). Empty values
        where the file has none.

    Raises
    ------
    OSError
        The file cannot be opened, is not an image, or is truncated or
        corrupt; the message names the file.

    Examples
    --------
    >>> import dctsuite
    >>> image, meta = dctsuite.imread("scan.tif", metadata=True)  # doctest: +SKIP
    >>> image.dtype, image.shape, meta["bits"]  # doctest: +SKIP
    (dtype('uint16'), (4000, 6000), 16)
    """
    path = _file_path(path)
    with open(path, "rb"):  # FileNotFoundError, PermissionError, ... as usual
        pass
    image, meta = _core.imread(path)
    return (image, meta) if metadata else image


_DENSITY_UNITS = {None: 0, "inch": 1, "cm": 2}


def _density(value):
    """(x, y, unit code) of metadata["density"]; (0, 0, 0) for None."""
    if value is None:
        return 0.0, 0.0, 0
    ok = isinstance(value, (tuple, list)) and len(value) == 3
    if ok:
        x, y, unit = value
        ok = (
            all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in (x, y))
            and math.isfinite(x) and math.isfinite(y) and x > 0 and y > 0
            and (unit is None or isinstance(unit, str)) and unit in _DENSITY_UNITS
        )
    if not ok:
        raise ValueError(
            f"metadata['density'] must be None or (x, y, unit) with x, y > 0 and unit 'inch', 'cm' "
            f"or None, not {value!r}"
        )
    return float(x), float(y), _DENSITY_UNITS[unit]


def _metadata(value):
    if value is None:
        return b"", b"", "", [], 0, _density(None)
    if not isinstance(value, dict):
        raise TypeError(f"metadata must be a dict (as imread gives it) or None, not {type(value).__name__}")
    known = {"icc", "exif", "xmp", "text", "bits", "density", "format"}
    unknown = set(value) - known
    if unknown:
        raise ValueError(f"metadata has unknown keys {sorted(unknown)}; known: {sorted(known)}")

    def blob(key):
        v = value.get(key) or b""
        if not isinstance(v, (bytes, bytearray, memoryview)):
            raise TypeError(f"metadata[{key!r}] must be bytes, not {type(v).__name__}")
        return bytes(v)

    xmp = value.get("xmp") or ""
    if not isinstance(xmp, str):
        raise TypeError(f"metadata['xmp'] must be str, not {type(xmp).__name__}")
    text = []
    for entry in value.get("text") or []:
        if not (isinstance(entry, (tuple, list)) and len(entry) == 2 and all(isinstance(s, str) for s in entry)):
            raise TypeError(f"metadata['text'] must hold (key, value) pairs of str, not {entry!r}")
        text.append((entry[0], entry[1]))
    bits = value.get("bits") or 0
    if not isinstance(bits, (int, np.integer)) or isinstance(bits, bool) or bits < 0:
        raise TypeError(f"metadata['bits'] must be a non-negative int, not {bits!r}")
    return blob("icc"), blob("exif"), xmp, text, int(bits), _density(value.get("density"))


@_checks.keyword_only("metadata", "quality", "lossless")
def imwrite(
    path: PathLike,
    image: np.ndarray,
    *,
    metadata: Optional[Dict[str, Any]] = None,
    quality: int = 92,
    lossless: bool = False,
) -> None:
    """Writes an image file in the format its extension names.

    ``.png``, ``.jpg``/``.jpeg``, ``.tif``/``.tiff`` or ``.webp`` (any case).
    The file is written to a temporary beside it and renamed into place, so
    an old file stays intact when anything fails.

    - PNG: uint8 and uint16 as they are; float32 (0-1) as 16-bit.
    - TIFF: uint8, uint16 and float32 as they are.
    - JPEG and WebP: 8-bit (uint16 and float32 scaled down). JPEG holds no
      alpha: a fully opaque alpha channel is dropped, any other is an error.

    Integer samples are rounded half up and clamped to the file's range.

    Parameters
    ----------
    path : str or os.PathLike
        The output file.
    image : ndarray
        (H, W) or (H, W, C) with C = 1 (grey), 2 (grey, alpha), 3 (RGB) or 4
        (RGB, alpha), of dtype uint8, uint16 or float32 (float64 is written
        as float32).
    metadata : dict or None
        As ``imread(..., metadata=True)`` gives it; what the format holds is
        written: every entry to PNG; EXIF, XMP, ICC, the density and text as
        comments to JPEG; EXIF, XMP, ICC, the density and the standard text
        tags to TIFF; EXIF, XMP and ICC to WebP. ``"bits"`` writes a PNG's
        sBIT.
    quality : int
        JPEG and lossy WebP quality, 1-100.
    lossless : bool
        Lossless WebP.

    Raises
    ------
    OSError
        The file cannot be written (or the format cannot hold the image);
        the message names the file.

    Examples
    --------
    >>> import numpy as np, dctsuite
    >>> image, meta = dctsuite.imread("photo.jpg", metadata=True)  # doctest: +SKIP
    >>> dctsuite.imwrite("photo.tif", image, metadata=meta)  # doctest: +SKIP
    """
    path = _file_path(path)
    if not path.lower().endswith(_EXTENSIONS):
        raise ValueError(f"path must end in one of {', '.join(_EXTENSIONS)}: {path}")
    if not isinstance(image, np.ndarray) or isinstance(image, np.ma.MaskedArray):
        raise TypeError(f"image must be a NumPy array, not {type(image).__name__}")
    if image.dtype == np.float64:
        image = image.astype(np.float32)
    if image.dtype.newbyteorder("=") not in _DTYPES:
        raise TypeError(f"image must have dtype uint8, uint16 or float32, not {image.dtype}")
    if image.ndim not in (2, 3) or (image.ndim == 3 and image.shape[2] not in (1, 2, 3, 4)):
        raise ValueError(f"image must have shape (H, W) or (H, W, C) with C = 1 to 4, not {image.shape}")
    if image.shape[0] == 0 or image.shape[1] == 0:
        raise ValueError(f"image is empty: shape {image.shape}")
    if not isinstance(quality, (int, np.integer)) or isinstance(quality, bool) or not 1 <= quality <= 100:
        raise ValueError(f"quality must be an int from 1 to 100, not {quality!r}")
    image = np.ascontiguousarray(image, dtype=image.dtype.newbyteorder("="))
    icc, exif, xmp, text, bits, (dx, dy, unit) = _metadata(metadata)
    _core.imwrite(path, image, icc, exif, xmp, text, bits, dx, dy, unit, int(quality), bool(lossless))
