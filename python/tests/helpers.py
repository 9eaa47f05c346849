"""Helpers of the package's tests."""
import numpy as np


def make_image(height, width, channels, seed=0):
    """A noisy picture of smooth shading, edges and texture, uint8 (H, W) or (H, W, C)."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    planes = [
        128 + 70 * np.sin(x / 9.0) * np.cos(y / 13.0),
        np.where((x // 17 + y // 11) % 2 == 0, 60.0, 190.0),
        40 + 170 * (x + y) / max(1, width + height - 2),
    ][:channels]
    clean = np.stack(planes, axis=-1)
    noisy = clean + np.random.default_rng(seed).normal(0, 20, clean.shape)
    image = np.clip(np.rint(noisy), 0, 255).astype(np.uint8)
    return image[:, :, 0] if channels == 1 else image


def make_smooth(height, width, channels, seed=0):
    """Low-contrast shading under noise of sigma 25, float32: where the two-stage
    core's blend mixes in the window estimate."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    clean = np.stack([120 + 30 * np.sin(x / 40.0 + c) * np.cos(y / 50.0) for c in range(channels)], axis=-1)
    noisy = clean + np.random.default_rng(seed).normal(0, 25, clean.shape)
    image = noisy.astype(np.float32)
    return image[:, :, 0] if channels == 1 else image


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        np.ascontiguousarray(a).view(np.uint32), np.ascontiguousarray(b).view(np.uint32)
    )
