// dctsuite._core: the suite's C++ units behind the Python package. Arguments
// arrive checked by the Python layer (dctsuite/_checks.py); every call
// converts, computes and converts back with the GIL released.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "estimate/noise_estimate.h"
#include "image_array.h"
#include "io/io_png.h"
#include "noise/gaussian_noise.h"
#include "noise/mt19937ar.h"
#include "parallel/parallel.h"
#include "tarnel/block_transform.h"
#include "tarnel/core.h"
#include "tarnel/tarnel.h"

namespace py = pybind11;
using dctsuite_py::ImageView;

namespace {

const char kNonFinite[] = "image contains NaN or infinite samples";

// Runs fn(view, samples) without the GIL, fn replacing the planar samples of
// the image with its result, and returns the result in the image's shape.
template <typename Fn>
py::array_t<float> planar_call(const py::array &image, Fn fn) {
  const ImageView v = dctsuite_py::view_of(image);
  py::array_t<float> result = dctsuite_py::new_result(v);
  float *out = result.mutable_data();
  bool finite;
  {
    py::gil_scoped_release nogil;
    std::vector<float> samples(v.samples());
    finite = dctsuite_py::gather_planar(v, samples.data());
    if (finite) {
      fn(v, samples);
      dctsuite_py::scatter_interleaved(v, samples.data(), out);
    }
  }
  if (!finite) throw py::value_error(kNonFinite);
  return result;
}

py::array_t<float> dct_denoise(const py::array &image, float sigma, int window, unsigned threads) {
  return planar_call(image, [&](const ImageView &v, std::vector<float> &samples) {
    DCTdenoising_threads(samples, samples, static_cast<int>(v.width), static_cast<int>(v.height),
                         static_cast<int>(v.channels), sigma, window == 16 ? 0 : 1, threads);
  });
}

py::array_t<float> two_stage_denoise(const py::array &image, float sigma, unsigned tau_hard,
                                     unsigned tau_wien, unsigned color_space, bool sd_hard,
                                     bool sd_wien, unsigned threads) {
  tarnel::Options opt;
  opt.sigma = sigma;
  opt.tau_hard = tau_hard;
  opt.tau_wien = tau_wien;
  opt.color_space = color_space;
  opt.sd_hard = sd_hard;
  opt.sd_wien = sd_wien;
  opt.threads = threads == 0 ? dctsuite::default_threads() : threads;
  // The core's final mix with the window denoiser is chosen from the whole
  // image, which the chunked (Dask) path cannot reproduce chunk by chunk:
  // without it every sample depends only on its neighbourhood.
  opt.use_params = true;
  opt.params = tarnel::params_for(sigma, true);
  opt.params.blend = false;
  return planar_call(image, [&](const ImageView &v, std::vector<float> &samples) {
    std::vector<float> basic, final_estimate;
    const std::string err = tarnel::denoise(
        opt, samples, static_cast<unsigned>(v.width), static_cast<unsigned>(v.height),
        static_cast<unsigned>(v.channels), basic, final_estimate);
    if (!err.empty()) throw std::invalid_argument(err);
    samples.swap(final_estimate);
  });
}

py::array_t<float> add_noise(const py::array &image, float sigma, unsigned long seed) {
  return planar_call(image, [&](const ImageView &, std::vector<float> &samples) {
    mt_state st;
    mt_init_genrand_r(&st, seed);
    add_gaussian_noise(st, samples.data(), samples.data(), samples.size(), sigma);
  });
}

double estimate_sigma(const py::array &image) {
  const ImageView v = dctsuite_py::view_of(image);
  double sigma = 0.0;
  bool finite;
  {
    py::gil_scoped_release nogil;
    std::vector<float> samples(v.samples());
    finite = dctsuite_py::gather_planar(v, samples.data());
    if (finite) sigma = dctsuite::estimate_sigma(samples.data(), v.width, v.height, v.channels);
  }
  if (!finite) throw py::value_error(kNonFinite);
  return sigma;
}

// (step, reach) of the two-stage core at sigma: the reference grid's step
// (of both stages) and how far, in samples, a result reaches into the image
// around its sample. A block covering a sample belongs to a group whose
// reference lies within the search radius; the reference ranks the blocks
// within the radius around it, so a stage reads 2 * radius + kBlock - 1
// samples on each side, and the second reads the first's estimate.
std::pair<unsigned, unsigned> two_stage_geometry(float sigma) {
  const tarnel::Params p = tarnel::params_for(sigma, true);
  const unsigned block = static_cast<unsigned>(tarnel::kBlock);
  unsigned step = tarnel::band_rows(p.hard);
  while (step % tarnel::band_rows(p.wien) != 0) step += tarnel::band_rows(p.hard);
  return {step, 2 * p.hard.radius + block - 1 + 2 * p.wien.radius + block - 1};
}

// (count, "") or (0, message) for a bad DCTSUITE_THREADS.
std::pair<unsigned, std::string> threads_from_environment() {
  unsigned n = 0;
  std::string err = dctsuite::threads_from_environment(&n);
  return {err.empty() ? n : 0u, err};
}

py::array read_png(const std::string &path) {
  std::size_t w = 0, h = 0, c = 0;
  unsigned char *data;
  {
    py::gil_scoped_release nogil;
    data = io_png_read_u8(path.c_str(), &w, &h, &c);
  }
  if (data == nullptr) throw py::value_error("not a readable PNG image: " + path);
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)};
  if (c != 1) shape.push_back(static_cast<py::ssize_t>(c));
  py::array_t<std::uint8_t> result(shape);
  std::uint8_t *out = result.mutable_data();
  {
    py::gil_scoped_release nogil;
    const std::size_t plane = w * h;
    for (std::size_t i = 0; i < plane; ++i)
      for (std::size_t k = 0; k < c; ++k) out[i * c + k] = data[k * plane + i];
    std::free(data);
  }
  return std::move(result);
}

void write_png(const std::string &path, const py::array &image) {
  const ImageView v = dctsuite_py::view_of(image);
  int status;
  bool finite;
  {
    py::gil_scoped_release nogil;
    std::vector<float> planar(v.samples());
    finite = dctsuite_py::gather_planar(v, planar.data());
    status =
        finite ? io_png_write_f32(path.c_str(), planar.data(), static_cast<std::uint32_t>(v.width),
                                  static_cast<std::uint32_t>(v.height),
                                  static_cast<std::uint8_t>(v.channels))
               : -1;
  }
  if (!finite) throw py::value_error(kNonFinite);
  if (status != 0) throw py::value_error("cannot write PNG image: " + path);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "C++ core of dctsuite; use the functions of the dctsuite package.";
  m.def("dct_denoise", &dct_denoise, py::arg("image"), py::arg("sigma"), py::arg("window"),
        py::arg("threads"));
  m.def("two_stage_denoise", &two_stage_denoise, py::arg("image"), py::arg("sigma"),
        py::arg("tau_hard"), py::arg("tau_wien"), py::arg("color_space"), py::arg("sd_hard"),
        py::arg("sd_wien"), py::arg("threads"));
  m.def("add_noise", &add_noise, py::arg("image"), py::arg("sigma"), py::arg("seed"));
  m.def("estimate_sigma", &estimate_sigma, py::arg("image"));
  m.attr("estimate_patch") = dctsuite::NoiseEstimateOptions{}.patch;
  m.def("two_stage_geometry", &two_stage_geometry, py::arg("sigma"));
  m.def("threads_from_environment", &threads_from_environment);
  m.def("available_cpus", &dctsuite::available_cpus);
  m.def("read_png", &read_png, py::arg("path"));
  m.def("write_png", &write_png, py::arg("path"), py::arg("image"));
  m.attr("__version__") = DCTSUITE_VERSION;
  m.attr("max_threads") = dctsuite::kMaxThreads;
  m.attr("TARNEL_DCT") = TARNEL_DCT;
  m.attr("TARNEL_BIOR") = TARNEL_BIOR;
  m.attr("TARNEL_YUV") = TARNEL_YUV;
  m.attr("TARNEL_YCBCR") = TARNEL_YCBCR;
  m.attr("TARNEL_OPP") = TARNEL_OPP;
  m.attr("TARNEL_RGB") = TARNEL_RGB;
}
