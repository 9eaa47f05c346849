// The one bridge between NumPy images and the suite's planar float images.
//
// A NumPy image is (H, W) or (H, W, C) with C = 1 or 3, channels last, of
// dtype uint8, float32 or float64 in native byte order, with any strides
// (negative ones included). The Python layer checks arguments and gives the
// user-facing messages; the checks here guard memory safety only.
#ifndef DCTSUITE_PY_IMAGE_ARRAY_H
#define DCTSUITE_PY_IMAGE_ARRAY_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace dctsuite_py {

// Shape, strides and sample type of a NumPy image, read with the GIL held;
// the copies below need no GIL, as long as the array object stays alive.
struct ImageView {
  const char *data = nullptr;
  std::size_t height = 0, width = 0, channels = 0;
  pybind11::ssize_t stride_y = 0, stride_x = 0, stride_c = 0;  // bytes
  char kind = 0;                                               // 'u' or 'f'
  std::size_t itemsize = 0;
  bool channel_axis = false;  // (H, W, C) rather than (H, W)

  std::size_t samples() const { return height * width * channels; }
};

// Throws ValueError / TypeError for anything outside the accepted images.
ImageView view_of(const pybind11::array &image);

// Copies the image into planar floats (out holds samples()). Returns false
// when a sample is NaN or infinite after the conversion to float (a float64
// beyond float range becomes infinite), leaving out complete regardless.
bool gather_planar(const ImageView &v, float *out);

// A new C-ordered float32 array of the image's own shape.
pybind11::array_t<float> new_result(const ImageView &v);

// Writes planar floats of v's size into a result made by new_result.
void scatter_interleaved(const ImageView &v, const float *planar, float *out);

inline constexpr char kNonFinite[] = "image contains NaN or infinite samples";

// Runs fn(view, samples) without the GIL on the image's planar samples and
// returns them, as fn left them, in the image's shape. fn returns why it
// refuses them (empty when it accepted them); a refusal, or a sample that
// is not finite, is thrown as ValueError.
template <typename Fn>
pybind11::array_t<float> planar_call(const pybind11::array &image, Fn fn) {
  const ImageView v = view_of(image);
  pybind11::array_t<float> result = new_result(v);
  float *out = result.mutable_data();
  bool finite;
  std::string refused;
  {
    pybind11::gil_scoped_release nogil;
    std::vector<float> samples(v.samples());
    finite = gather_planar(v, samples.data());
    if (finite) refused = fn(v, samples);
    if (finite && refused.empty()) scatter_interleaved(v, samples.data(), out);
  }
  if (!finite) throw pybind11::value_error(kNonFinite);
  if (!refused.empty()) throw pybind11::value_error(refused);
  return result;
}

}  // namespace dctsuite_py

#endif  // DCTSUITE_PY_IMAGE_ARRAY_H
