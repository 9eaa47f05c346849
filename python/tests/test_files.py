"""dctsuite.imread / imwrite on every format, and dctsuite.dask.denoise_files on them."""
import os

import numpy as np
import pytest

import dctsuite
from helpers import make_image

EXIF = bytes([73, 73, 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0])
XMP = "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'/><?xpacket end='w'?>"


def icc_profile(colour_space):
    """An ICC profile header that the codecs accept, padded to a real profile's size."""
    p = bytearray(bytes(132) + bytes(range(256)) * 4)
    p[0:4] = len(p).to_bytes(4, "big")
    p[8:12] = (0x02100000).to_bytes(4, "big")
    p[12:16], p[16:20], p[20:24], p[36:40] = b"mntr", colour_space, b"XYZ ", b"acsp"
    p[68:80] = bytes.fromhex("0000F6D6 00010000 0000D32D".replace(" ", ""))
    return bytes(p)


def sample_image(dtype, channels, height=21, width=34):
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x * 7 + y * 13 + c * 50) % 256 / 255.0 for c in range(channels)]
    unit = np.stack(planes, axis=-1)
    if dtype == np.float32:
        image = (unit + 1e-6 * (x % 3)[..., None]).astype(np.float32)
    else:
        top = np.iinfo(dtype).max
        image = np.rint(unit * top).astype(dtype)
        image[..., :] += ((x + y) % 2)[..., None].astype(dtype)  # low bits that differ
    return image[..., 0] if channels == 1 else image


# extension, dtype, channels (2 and 4: with alpha), the dtype read back, exact
ROUND_TRIPS = [
    ("png", np.uint8, 1, np.uint8, True),
    ("png", np.uint8, 4, np.uint8, True),
    ("png", np.uint16, 2, np.uint16, True),
    ("png", np.uint16, 3, np.uint16, True),
    ("tif", np.uint8, 3, np.uint8, True),
    ("tif", np.uint16, 4, np.uint16, True),
    ("tif", np.float32, 1, np.float32, True),
    ("tif", np.float32, 2, np.float32, True),
    ("jpg", np.uint8, 1, np.uint8, False),
    ("jpg", np.uint8, 3, np.uint8, False),
    ("webp", np.uint8, 4, np.uint8, True),  # lossless
]


@pytest.mark.parametrize("ext, dtype, channels, back, exact", ROUND_TRIPS,
                         ids=[f"{r[0]}-{np.dtype(r[1]).name}-{r[2]}" for r in ROUND_TRIPS])
def test_round_trip_keeps_type_shape_samples_and_metadata(tmp_path, ext, dtype, channels, back, exact):
    image = sample_image(dtype, channels)
    grey = channels <= 2
    meta = {"icc": icc_profile(b"GRAY" if grey else b"RGB "), "exif": EXIF, "xmp": XMP,
            "text": [("Software", "tests")], "density": (300.0, 300.0, "inch")}
    path = tmp_path / f"x.{ext}"
    dctsuite.imwrite(path, image, metadata=meta, lossless=True)
    got, got_meta = dctsuite.imread(path, metadata=True)
    assert got.dtype == back
    assert got.shape == image.shape
    if exact:
        assert np.array_equal(got, image)
    else:
        assert np.abs(got.astype(float) - image).mean() < 6
    assert got_meta["icc"] == meta["icc"]
    assert got_meta["xmp"] == XMP
    assert len(got_meta["exif"]) > 0
    assert got_meta["format"] == {"png": "PNG", "tif": "TIFF", "jpg": "JPEG", "webp": "WebP"}[ext]
    assert got_meta["bits"] == {np.uint8: 8, np.uint16: 16, np.float32: 32}[back]
    if ext != "webp":
        assert any("tests" in v for _, v in got_meta["text"])
    # PNG holds pixels per metre, WebP no density.
    density = {"png": (118.11, 118.11, "cm"), "webp": None}.get(ext, (300.0, 300.0, "inch"))
    if density is None:
        assert got_meta["density"] is None
    else:
        assert got_meta["density"][2] == density[2]
        assert np.allclose(got_meta["density"][:2], density[:2], atol=0.01)


def test_imread_gives_the_array_alone_by_default(tmp_path):
    image = sample_image(np.uint16, 3)
    dctsuite.imwrite(tmp_path / "a.png", image)
    got = dctsuite.imread(tmp_path / "a.png")
    assert isinstance(got, np.ndarray) and np.array_equal(got, image)


def test_palette_and_low_bit_pngs_come_as_samples():
    shared = os.environ.get("DCTSUITE_SHARED_DIR", "")
    palette = os.path.join(shared, "pngsuite", "basn3p08.png")
    if not os.path.exists(palette):
        pytest.skip("no PNG conformance files in the shared data")
    assert dctsuite.imread(palette).shape == (32, 32, 3)
    one_bit = dctsuite.imread(os.path.join(shared, "pngsuite", "basn0g01.png"))
    assert one_bit.dtype == np.uint8 and set(np.unique(one_bit)) == {0, 255}
    transparent = dctsuite.imread(os.path.join(shared, "pngsuite", "ftbbn3p08.png"))
    assert transparent.shape == (32, 32, 4)


ERRORS = [
    ("extension", lambda d: dctsuite.imwrite(d / "x.bmp", np.zeros((4, 4), np.uint8)), ValueError, "must end in"),
    ("dtype", lambda d: dctsuite.imwrite(d / "x.png", np.zeros((4, 4), np.int32)), TypeError, "dtype uint8, uint16"),
    ("channels", lambda d: dctsuite.imwrite(d / "x.png", np.zeros((4, 4, 5), np.uint8)), ValueError, "C = 1 to 4"),
    ("metadata", lambda d: dctsuite.imwrite(d / "x.png", np.zeros((4, 4), np.uint8), metadata={"icc": "x"}), TypeError,
     "must be bytes"),
    ("metadata key", lambda d: dctsuite.imwrite(d / "x.png", np.zeros((4, 4), np.uint8), metadata={"gps": b""}), ValueError,
     "unknown keys"),
    ("density", lambda d: dctsuite.imwrite(d / "x.png", np.zeros((4, 4), np.uint8), metadata={"density": (0, 1, "inch")}),
     ValueError, "density"),
    ("quality", lambda d: dctsuite.imwrite(d / "x.jpg", np.zeros((4, 4), np.uint8), quality=0), ValueError,
     "quality must be"),
    ("alpha to JPEG", lambda d: dctsuite.imwrite(d / "x.jpg", np.zeros((4, 4, 4), np.uint8)), OSError,
     "write PNG, TIFF or WebP"),
    ("missing", lambda d: dctsuite.imread(d / "none.png"), FileNotFoundError, "none.png"),
    ("not an image", lambda d: (d / "t.png").write_text("text") and dctsuite.imread(d / "t.png"), OSError,
     "t.png: not an image file"),
]


@pytest.mark.parametrize("call, error, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(tmp_path, call, error, message):
    with pytest.raises(error, match=message):
        call(tmp_path)
    assert not (tmp_path / "x.jpg").exists() and not (tmp_path / "x.png").exists()


def test_truncated_files_are_errors_naming_them(tmp_path):
    for ext in ("png", "jpg", "tif", "webp"):
        path = tmp_path / f"t.{ext}"
        dctsuite.imwrite(path, make_image(40, 50, 3))
        path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])
        with pytest.raises(OSError, match=f"t.{ext}"):
            dctsuite.imread(path)


def test_denoise_files_keeps_format_depth_alpha_and_metadata(tmp_path):
    dd = pytest.importorskip("dctsuite.dask")
    noisy = make_image(40, 36, 3, seed=3).astype(np.uint16) * 257
    alpha = np.arange(40 * 36, dtype=np.uint16).reshape(40, 36, 1) * 41
    meta = {"icc": icc_profile(b"RGB "), "exif": EXIF, "xmp": XMP, "text": [("Software", "scanner")]}
    sources = tmp_path / "in"
    sources.mkdir()
    dctsuite.imwrite(sources / "scan.tif", np.concatenate([noisy, alpha], axis=2), metadata=meta)
    dctsuite.imwrite(sources / "photo.jpg", make_image(40, 36, 3, seed=4), metadata=meta)
    # sigma on the files' own scales: 20 levels of 8 bits are 20 * 257 of 16.
    (scan, photo) = dd.denoise_files([sources / "scan.tif", sources / "photo.jpg"], tmp_path / "out", 20 * 257,
                                     progress=False)
    got, got_meta = dctsuite.imread(scan, metadata=True)
    assert got.dtype == np.uint16 and got.shape == (40, 36, 4)
    assert np.array_equal(got[..., 3:], alpha)
    expected = dctsuite.dct_denoise(noisy.astype(np.float32) * np.float32(255 / 65535), 20.0)
    expected = np.clip(np.floor(expected / np.float32(255 / 65535) + np.float32(0.5)), 0, 65535)
    assert np.array_equal(got[..., :3], expected.astype(np.uint16))
    assert got_meta["icc"] == meta["icc"] and got_meta["xmp"] == XMP and got_meta["exif"]
    assert ("Software", "scanner") in got_meta["text"]
    jpeg, jpeg_meta = dctsuite.imread(photo, metadata=True)
    assert jpeg.dtype == np.uint8 and jpeg_meta["format"] == "JPEG" and jpeg_meta["exif"] == EXIF
