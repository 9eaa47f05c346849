/*
 * Moves images between NumPy's strided layout and contiguous float planes. view_of validates an
 * array and records its pointer, strides and sample type; gather_planar uses that record to pick a
 * typed copy loop, and scatter_interleaved writes processed planes into the array from new_result.
 * view_of and new_result touch Python objects and need the GIL, while the two copies work on raw
 * memory.
 */
#include "image_array.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace py = pybind11;

namespace dctsuite_py {

namespace {

// T must match the dtype recorded in the view. The loop goes on after a non-finite sample, so the
// output is always filled.
template <typename T>
bool gather(const ImageView &v, float *out) {
  bool finite = true;
  const std::size_t plane = v.height * v.width;
  for (std::size_t c = 0; c < v.channels; ++c)
    for (std::size_t y = 0; y < v.height; ++y) {
      // Strides are signed byte counts, hence the signed casts: a vertically flipped image has a
      // negative stride_y and each row lies before the last.
      const char *row = v.data + static_cast<py::ssize_t>(y) * v.stride_y +
                        static_cast<py::ssize_t>(c) * v.stride_c;
      float *dst = out + c * plane + y * v.width;
      for (std::size_t x = 0; x < v.width; ++x) {
        T s;
        // memcpy because a strided array may hold samples that are not aligned for T.
        std::memcpy(&s, row + static_cast<py::ssize_t>(x) * v.stride_x, sizeof s);
        dst[x] = static_cast<float>(s);
        if (!std::isfinite(dst[x])) finite = false;
      }
    }
  return finite;
}

}  // namespace

ImageView view_of(const py::array &image) {
  const py::dtype dt = image.dtype();
  ImageView v;
  v.kind = dt.kind();
  v.itemsize = static_cast<std::size_t>(dt.itemsize());
  const bool native = dt.attr("isnative").cast<bool>();
  if (!native || !((v.kind == 'u' && v.itemsize == 1) ||
                   (v.kind == 'f' && (v.itemsize == 4 || v.itemsize == 8))))
    throw py::type_error("image must be uint8, float32 or float64 in native byte order");
  const py::ssize_t nd = image.ndim();
  if (nd != 2 && nd != 3) throw py::value_error("image must have 2 or 3 dimensions");
  // Kept apart from the channel count because (H, W) and (H, W, 1) both have one channel, yet
  // results must return in the shape they came in.
  v.channel_axis = nd == 3;
  v.height = static_cast<std::size_t>(image.shape(0));
  v.width = static_cast<std::size_t>(image.shape(1));
  v.channels = nd == 3 ? static_cast<std::size_t>(image.shape(2)) : 1;
  if (v.channels != 1 && v.channels != 3) throw py::value_error("image must have 1 or 3 channels");
  if (v.height == 0 || v.width == 0) throw py::value_error("image is empty");
  // The cores take int or unsigned sizes.
  if (v.height > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      v.width > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw py::value_error("image is too large");
  v.stride_y = image.strides(0);
  v.stride_x = image.strides(1);
  v.stride_c = nd == 3 ? image.strides(2) : 0;
  // Points at element (0, 0), which with negative strides is not the lowest address.
  v.data = static_cast<const char *>(image.data());
  return v;
}

// view_of admits only one-byte 'u' and four- or eight-byte 'f', so the last case is float64.
bool gather_planar(const ImageView &v, float *out) {
  if (v.kind == 'u') return gather<std::uint8_t>(v, out);
  if (v.itemsize == 4) return gather<float>(v, out);
  return gather<double>(v, out);
}

py::array_t<float> new_result(const ImageView &v) {
  if (v.channel_axis)
    return py::array_t<float>({static_cast<py::ssize_t>(v.height),
                               static_cast<py::ssize_t>(v.width),
                               static_cast<py::ssize_t>(v.channels)});
  return py::array_t<float>(
      {static_cast<py::ssize_t>(v.height), static_cast<py::ssize_t>(v.width)});
}

// Relies on out being C-ordered without gaps, as new_result makes it.
void scatter_interleaved(const ImageView &v, const float *planar, float *out) {
  const std::size_t plane = v.height * v.width;
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < v.channels; ++c) out[i * v.channels + c] = planar[c * plane + i];
}

}  // namespace dctsuite_py
