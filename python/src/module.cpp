// dctsuite._core: the suite's C++ units behind the Python package. Arguments
// arrive checked by the Python layer (dctsuite/_checks.py); every call
// converts, computes and converts back with the GIL released.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/sigma_check.h"
#include "denoise/DCTdenoising.h"
#include "denoise_binding.h"
#include "estimate/noise_estimate.h"
#include "image_array.h"
#include "image_files.h"
#include "io/io_png.h"
#include "io/safe_output.h"
#include "noise/gaussian_noise.h"
#include "noise/mt19937ar.h"
#include "noise_model.h"
#include "parallel/parallel.h"
#include "tarnel/clipping.h"
#include "tarnel/core.h"
#include "tarnel/pieces.h"
#include "tarnel/tarnel.h"
#include "tarnel/window.h"
#include "two_stage_codes.h"

namespace py = pybind11;
using dctsuite_py::ImageView;

namespace {

// The largest sample magnitudes that keep each core's single-precision
// arithmetic finite, as the programs' rule keeps sigma's (app/sigma_check.h).
// The window denoiser: a 16x16 DCT coefficient is at most 16 times the
// largest sample, the colour transform at most doubles it, and up to 256
// estimates of a sample are summed.
constexpr double kLargestDctSample = FLT_MAX / (16.0 * 2.0 * 256.0);
// The two-stage core and the estimator sum squares of sample differences, as
// their thresholds sum multiples of sigma squared: the squares times 2^20
// must stay finite.
const double kLargestSquaredSample = std::sqrt(FLT_MAX / 1048576.0);

// Why an image of finite samples is refused: none beyond `largest` in
// magnitude. Empty when it is accepted.
std::string too_large(const std::vector<float> &samples, double largest, const char *what) {
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  if (static_cast<double>(peak) <= largest) return "";
  char text[200];
  std::snprintf(text, sizeof text,
                "image has samples of magnitude up to %g; beyond %g the arithmetic of %s "
                "overflows single precision",
                static_cast<double>(peak), largest, what);
  return text;
}

// dctsuite_py::planar_call for a core that cannot refuse, with images that
// have a sample beyond `largest` in magnitude refused.
template <typename Fn>
py::array_t<float> planar_call(const py::array &image, double largest, const char *what, Fn fn) {
  return dctsuite_py::planar_call(image, [&](const ImageView &v, std::vector<float> &samples) {
    std::string refused = too_large(samples, largest, what);
    if (refused.empty()) fn(v, samples);
    return refused;
  });
}

py::array_t<float> dct_denoise(const py::array &image, float sigma, int window, unsigned threads) {
  return planar_call(image, kLargestDctSample, "dct_denoise",
                     [&](const ImageView &v, std::vector<float> &samples) {
                       DCTdenoising_threads(
                           samples, samples, static_cast<int>(v.width), static_cast<int>(v.height),
                           static_cast<int>(v.channels), sigma, window == 16 ? 0 : 1, threads);
                     });
}

// The window estimate that two_stage_denoise mixes in (tarnel/window.h),
// for dctsuite.dask's chunks: not dct_denoise's bits.
py::array_t<float> two_stage_window(const py::array &image, float sigma, unsigned threads) {
  return planar_call(image, kLargestSquaredSample, "two_stage_denoise",
                     [&](const ImageView &v, std::vector<float> &samples) {
                       tarnel::window_estimate(samples, samples, static_cast<unsigned>(v.width),
                                               static_cast<unsigned>(v.height),
                                               static_cast<unsigned>(v.channels), sigma, threads);
                     });
}

using dctsuite_py::TwoStageCodes;

tarnel::Options two_stage_options(float sigma, const TwoStageCodes &codes, unsigned threads) {
  tarnel::Options opt;
  opt.sigma = sigma;
  dctsuite_py::set_two_stage_codes(opt, codes);
  opt.threads = threads;
  opt.use_params = true;
  opt.params = tarnel::params_for(sigma, true);
  // blend off: the second stage's estimate alone, as dctsuite.dask's pieces
  // need it (neither mixed nor unclipped).
  opt.params.blend = opt.params.blend && std::get<5>(codes);
  opt.params.unclip = opt.params.unclip && std::get<5>(codes);
  return opt;
}

// alt: with the stage-1 threshold that blend_choice may pick (for pieces,
// which come with the blend off).
py::array_t<float> two_stage_denoise(const py::array &image, float sigma,
                                     const TwoStageCodes &codes, unsigned threads, bool alt) {
  tarnel::Options opt = two_stage_options(sigma, codes, threads);
  if (alt) opt = tarnel::unblended(opt, true);
  std::string refused;
  py::array_t<float> result = planar_call(
      image, kLargestSquaredSample, "two_stage_denoise",
      [&](const ImageView &v, std::vector<float> &samples) {
        std::vector<float> basic, final_estimate;
        refused = tarnel::denoise(opt, samples, static_cast<unsigned>(v.width),
                                  static_cast<unsigned>(v.height),
                                  static_cast<unsigned>(v.channels), basic, final_estimate);
        if (refused.empty()) samples.swap(final_estimate);
      });
  if (!refused.empty()) throw py::value_error(refused);
  return result;
}

// The pieces of a two-stage call for dctsuite.dask (see tarnel/pieces.h):
// the geometry, whether the call blends, and whether it judges the other
// stage-1 threshold.
py::tuple two_stage_pieces(float sigma, const TwoStageCodes &codes, unsigned width,
                           unsigned height) {
  const tarnel::Options opt = two_stage_options(sigma, codes, 1);
  const tarnel::PieceGeometry g = tarnel::piece_geometry(opt);
  return py::make_tuple(g.row_step, g.col_step, g.reach, tarnel::blends(opt, width, height),
                        tarnel::judges_threshold(opt));
}

tarnel::MixPiece mix_piece(const ImageView &v, std::uint64_t x0, std::uint64_t y0) {
  return {static_cast<unsigned>(v.width), static_cast<unsigned>(v.height),
          static_cast<unsigned>(v.channels), x0, y0};
}

// The noisy chunk whose top left sample is (x0, y0) moved along the mix's
// probe.
py::array_t<float> two_stage_moved(const py::array &chunk, float sigma, std::uint64_t x0,
                                   std::uint64_t y0) {
  return planar_call(chunk, kLargestSquaredSample, "two_stage_denoise",
                     [&](const ImageView &v, std::vector<float> &samples) {
                       tarnel::moved_input(mix_piece(v, x0, y0), sigma, samples.data(),
                                           samples.data());
                     });
}

// A chunk's sums travel between tasks as their bytes, whatever they hold.
static_assert(std::is_trivially_copyable<tarnel::MixSums>::value, "MixSums is sent as bytes");

// The mix's sums over a chunk (top left sample (x0, y0)) from the chunks of
// the noisy image and the estimates (alt and alt_moved None when no other
// threshold is judged); lo, hi: the ends at which the whole image was
// clipped.
py::bytes two_stage_mix_sums(const std::vector<py::object> &chunks, float sigma, std::uint64_t x0,
                             std::uint64_t y0, bool lo, bool hi) {
  if (chunks.size() != 7) throw py::value_error("seven chunks expected");
  // The arrays stay referenced while their views are read.
  std::vector<py::array> arrays(7);
  std::vector<ImageView> views(7);
  for (std::size_t k = 0; k < 7; ++k) {
    if (chunks[k].is_none()) continue;
    arrays[k] = chunks[k].cast<py::array>();
    views[k] = dctsuite_py::view_of(arrays[k]);
  }
  if (chunks[0].is_none()) throw py::value_error("the noisy chunk is missing");
  const ImageView &v = views[0];
  for (std::size_t k = 1; k < 7; ++k) {
    if (chunks[k].is_none()) continue;
    if (views[k].width != v.width || views[k].height != v.height || views[k].channels != v.channels)
      throw py::value_error("the chunks differ in shape");
  }
  tarnel::MixSums sums;
  bool finite = true;
  {
    py::gil_scoped_release nogil;
    std::vector<std::vector<float>> planar(7);
    for (std::size_t k = 0; k < 7 && finite; ++k)
      if (!chunks[k].is_none()) {
        planar[k].resize(v.samples());
        finite = dctsuite_py::gather_planar(views[k], planar[k].data());
      }
    const auto at = [&](std::size_t k) { return planar[k].empty() ? nullptr : planar[k].data(); };
    tarnel::ClipEnds ends;
    ends.lo = lo;
    ends.hi = hi;
    if (finite)
      sums = tarnel::mix_sums(mix_piece(v, x0, y0), sigma, ends,
                              {at(0), at(1), at(2), at(3), at(4), at(5), at(6)});
  }
  if (!finite) throw py::value_error(dctsuite_py::kNonFinite);
  return py::bytes(reinterpret_cast<const char *>(&sums), sizeof sums);
}

// (alt, a) from the sums of every chunk: whether the pieces take the other
// stage-1 threshold, and the mix factor.
py::tuple two_stage_blend_choice(const std::vector<std::string> &sums, float sigma) {
  tarnel::MixSums total;
  for (const std::string &bytes : sums) {
    if (bytes.size() != sizeof(tarnel::MixSums))
      throw py::value_error("sums do not come from two_stage_mix_sums");
    tarnel::MixSums part;
    std::memcpy(&part, bytes.data(), sizeof part);
    tarnel::add(total, part);
  }
  const tarnel::MixChoice choice = tarnel::blend_choice(total, sigma);
  return py::make_tuple(choice.alt, choice.a);
}

// a * final + (1 - a) * window on two float32 arrays of one shape.
py::array_t<float> two_stage_blend_mix(double a, const py::array_t<float> &window,
                                       const py::array_t<float> &final_estimate) {
  if (window.size() != final_estimate.size() || window.ndim() != final_estimate.ndim())
    throw py::value_error("window and final_estimate differ in shape");
  const py::array_t<float, py::array::c_style | py::array::forcecast> w(window), f(final_estimate);
  py::array_t<float> result(std::vector<py::ssize_t>(f.shape(), f.shape() + f.ndim()));
  const std::size_t n = static_cast<std::size_t>(f.size());
  {
    py::gil_scoped_release nogil;
    std::vector<float> d(w.data(), w.data() + n), out(f.data(), f.data() + n);
    tarnel::blend_mix(a, d, out);
    std::copy(out.begin(), out.end(), result.mutable_data());
  }
  return result;
}

// The final estimate mapped back through the clipped mean, for the ends
// (lo, hi) at which the whole noisy image was clipped.
py::array_t<float> two_stage_unclip(const py::array_t<float> &final_estimate, float sigma, bool lo,
                                    bool hi) {
  const py::array_t<float, py::array::c_style | py::array::forcecast> f(final_estimate);
  py::array_t<float> result(std::vector<py::ssize_t>(f.shape(), f.shape() + f.ndim()));
  const std::size_t n = static_cast<std::size_t>(f.size());
  {
    py::gil_scoped_release nogil;
    std::copy(f.data(), f.data() + n, result.mutable_data());
    tarnel::ClipEnds ends;
    ends.lo = lo;
    ends.hi = hi;
    tarnel::undo_clipping(sigma, ends, result.mutable_data(), n);
  }
  return result;
}

py::array_t<float> add_noise(const py::array &image, float sigma, unsigned long seed) {
  // The noise reaches kLargestNoiseMultiple sigma.
  const double largest = FLT_MAX - kLargestNoiseMultiple * std::fabs(static_cast<double>(sigma));
  return planar_call(
      image, largest, "add_noise", [&](const ImageView &, std::vector<float> &samples) {
        mt_state st;
        mt_init_genrand_r(&st, seed);
        add_gaussian_noise(st, samples.data(), samples.data(), samples.size(), sigma);
      });
}

// (sigma, few_flat_places, flat_patches, usable_patches).
py::tuple estimate_sigma(const py::array &image) {
  const ImageView v = dctsuite_py::view_of(image);
  dctsuite::NoiseEstimate e{};
  bool finite;
  std::string refused;
  {
    py::gil_scoped_release nogil;
    std::vector<float> samples(v.samples());
    finite = dctsuite_py::gather_planar(v, samples.data());
    if (finite) refused = too_large(samples, kLargestSquaredSample, "estimate_sigma");
    if (finite && refused.empty())
      e = dctsuite::estimate_noise_level(samples.data(), v.width, v.height, v.channels);
  }
  if (!finite) throw py::value_error(dctsuite_py::kNonFinite);
  if (!refused.empty()) throw py::value_error(refused);
  return py::make_tuple(e.sigma, e.few_flat_places(), e.flat_patches, e.usable_patches);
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
  const io_png_limits limits = io_png_default_limits();
  io_png_status status = IO_PNG_OK;
  {
    py::gil_scoped_release nogil;
    data = io_png_read_u8_ex(path.c_str(), &w, &h, &c, &limits, &status);
  }
  if (data == nullptr && status == IO_PNG_NO_MEMORY) throw std::bad_alloc();
  if (data == nullptr && status == IO_PNG_TOO_LARGE)
    throw py::value_error(path + ": " + io_png_failure_reason(status, w, h, c, limits));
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
  if (!finite) throw py::value_error(dctsuite_py::kNonFinite);
  if (status != 0) throw py::value_error("cannot write PNG image: " + path);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "C++ core of dctsuite; use the functions of the dctsuite package.";
  m.def("dct_denoise", &dct_denoise, py::arg("image"), py::arg("sigma"), py::arg("window"),
        py::arg("threads"));
  m.def("two_stage_denoise", &two_stage_denoise, py::arg("image"), py::arg("sigma"),
        py::arg("codes"), py::arg("threads"), py::arg("alt") = false);
  m.def("two_stage_pieces", &two_stage_pieces, py::arg("sigma"), py::arg("codes"), py::arg("width"),
        py::arg("height"));
  m.def("two_stage_moved", &two_stage_moved, py::arg("chunk"), py::arg("sigma"), py::arg("x0"),
        py::arg("y0"));
  m.def("two_stage_mix_sums", &two_stage_mix_sums, py::arg("chunks"), py::arg("sigma"),
        py::arg("x0"), py::arg("y0"), py::arg("lo"), py::arg("hi"));
  m.def("two_stage_blend_choice", &two_stage_blend_choice, py::arg("sums"), py::arg("sigma"));
  m.def("two_stage_window", &two_stage_window, py::arg("image"), py::arg("sigma"),
        py::arg("threads"));
  m.def("two_stage_blend_mix", &two_stage_blend_mix, py::arg("a"), py::arg("window"),
        py::arg("final_estimate"));
  m.def("two_stage_unclip", &two_stage_unclip, py::arg("final_estimate"), py::arg("sigma"),
        py::arg("lo"), py::arg("hi"));
  m.def("add_noise", &add_noise, py::arg("image"), py::arg("sigma"), py::arg("seed"));
  m.def("estimate_sigma", &estimate_sigma, py::arg("image"));
  m.attr("estimate_patch") = dctsuite::NoiseEstimateOptions{}.patch;
  m.def("threads_from_environment", &threads_from_environment);
  m.def("available_cpus", &dctsuite::available_cpus);
  m.def("read_png", &read_png, py::arg("path"));
  m.def("write_png", &write_png, py::arg("path"), py::arg("image"));
  register_image_files(m);
  dctsuite_py::register_denoise(m);
  m.attr("largest_noise_multiple") = kLargestNoiseMultiple;
  // A write interrupted by a signal that ends the process leaves no
  // temporary (signals that Python or the program handles stay theirs).
  safe_output_remove_temporaries_on_signals();
  m.attr("__version__") = DCTSUITE_VERSION;
  m.attr("max_threads") = dctsuite::kMaxThreads;
  m.attr("TARNEL_DCT") = TARNEL_DCT;
  m.attr("TARNEL_BIOR") = TARNEL_BIOR;
  m.attr("TARNEL_YUV") = TARNEL_YUV;
  m.attr("TARNEL_YCBCR") = TARNEL_YCBCR;
  m.attr("TARNEL_OPP") = TARNEL_OPP;
  m.attr("TARNEL_RGB") = TARNEL_RGB;
  register_noise_model(m);
}
