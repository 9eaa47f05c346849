/*
 * Denoises a NumPy image by copying its interleaved samples into separate channel planes, running
 * the suite's denoiser on them in place and interleaving the planes into a new array. Python
 * objects are created and arguments checked while the GIL is held; the copies and the denoising
 * run without it. A non-finite sample skips the denoiser and is reported once the GIL is back.
 */
#include "denoise_binding.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "dctsuite/image_denoise.h"

namespace py = pybind11;

namespace dctsuite_py {

namespace {

using Image = py::array_t<float, py::array::c_style | py::array::forcecast>;

// image: (H, W, C) float32 on 0..top, C = 1..4 (the last colour, then
// alpha). Returns (result of the same shape, sigma used, estimated).
py::tuple denoise_image(const Image &image, const std::string &method, double sigma, int window,
                        unsigned threads, double top) {
  if (image.ndim() != 3) throw py::value_error("image must be (H, W, C)");
  const std::size_t h = static_cast<std::size_t>(image.shape(0));
  const std::size_t w = static_cast<std::size_t>(image.shape(1));
  const unsigned c = static_cast<unsigned>(image.shape(2));
  const dctsuite::ChannelLayout layout = dctsuite::channel_layout(c);
  dctsuite::DenoiseSettings s;
  // "twostage" leaves s.method at its default; another unknown name throws.
  if (method == "dct")
    s.method = dctsuite::Method::dct;
  else if (method != "twostage")
    throw py::value_error("method must be 'twostage' or 'dct', not '" + method + "'");
  s.window = window;
  s.noise.sigma = sigma;
  s.threads = threads;
  // Allocated before the GIL is released, since creating an array needs it.
  py::array_t<float> result({image.shape(0), image.shape(1), image.shape(2)});
  const float *in = image.data();
  float *out = result.mutable_data();
  dctsuite::DenoiseReport r{};
  bool finite = true;
  {
    py::gil_scoped_release nogil;
    const std::size_t plane = w * h;
    std::vector<float> planes(plane * c);
    for (std::size_t i = 0; i < plane; ++i)
      for (unsigned k = 0; k < c; ++k) {
        // The array type forces C order, so pixel i starts at i * c. With two RGB pixels, the
        // green of pixel 1 moves from in[4] to planes[3].
        planes[k * plane + i] = in[i * c + k];
        finite = finite && std::isfinite(in[i * c + k]);
      }
    if (finite) {
      r = dctsuite::denoise_image(s, top, planes, static_cast<std::uint32_t>(w),
                                  static_cast<std::uint32_t>(h), layout);
      for (std::size_t i = 0; i < plane; ++i)
        for (unsigned k = 0; k < c; ++k) out[i * c + k] = planes[k * plane + i];
    }
  }
  if (!finite) throw py::value_error("image contains NaN or infinite samples");
  return py::make_tuple(result, r.sigma, r.estimated);
}

}  // namespace

// No argument has a default, so the Python caller must pass all six.
void register_denoise(py::module_ &m) {
  m.def("denoise_image", &denoise_image, py::arg("image"), py::arg("method"), py::arg("sigma"),
        py::arg("window"), py::arg("threads"), py::arg("top"));
}

}  // namespace dctsuite_py
