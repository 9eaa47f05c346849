// dctsuite._core's noise-model functions: the estimate, and denoising
// under a model (noise_model/denoise.h), whole or in its two pointwise
// halves for dctsuite.dask's chunks. Arguments arrive checked by the Python
// layer; the GIL is released while the C++ code runs.
#include "noise_model.h"

#include <pybind11/stl.h>

#include <string>
#include <tuple>
#include <vector>

#include "image_array.h"
#include "noise_model/denoise.h"
#include "noise_model/estimate.h"
#include "two_stage_codes.h"

namespace py = pybind11;
using dctsuite_py::ImageView;

namespace {

// Builds the model from Python's two coefficient lists; the length of a sets the channel count, so
// a = [x], b = [y] gives a one-channel model. Every model-taking function here goes through this
// check, and plan_of relies on the count it stores.
dctsuite::NoiseModel model_of(const std::vector<double> &a, const std::vector<double> &b,
                              double white) {
  // Lengths are compared before the loop, which indexes both lists by the size of a. Lists of 1
  // and 3 numbers, or two lists of 2, are refused.
  if (a.size() != b.size() || (a.size() != 1 && a.size() != 3))
    throw py::value_error("a and b must both hold 1 or 3 numbers");
  dctsuite::NoiseModel m;
  m.channels = a.size();
  m.white = white;
  for (std::size_t c = 0; c < a.size(); c++) {
    m.a[c] = a[c];
    m.b[c] = b[c];
  }
  return m;
}

// The image as planar floats (without the GIL); false when not finite.
bool planar(const ImageView &v, std::vector<float> &out) {
  // The buffer is sized first because gather_planar writes through a bare pointer and cannot grow
  // it.
  out.resize(v.samples());
  return dctsuite_py::gather_planar(v, out.data());
}

// (a, b, channel_patches, patches, trusted, points): points per channel as
// lists of (mean, variance).
py::tuple estimate_noise(const py::array &image, double white) {
  const ImageView v = dctsuite_py::view_of(image);
  dctsuite::NoiseModelEstimate e;
  // Declared outside the block below, so that the verdict survives it: a Python exception may be
  // raised only once the GIL is held again.
  bool finite;
  {
    py::gil_scoped_release nogil;
    std::vector<float> samples;
    finite = planar(v, samples);
    dctsuite::NoiseModelOptions o;
    // Only white is overridden; the patch size keeps its default, the value published as
    // model_patch.
    o.white = white;
    if (finite)
      e = dctsuite::estimate_noise_model(samples.data(), v.width, v.height, v.channels, o);
  }
  if (!finite) throw py::value_error(dctsuite_py::kNonFinite);
  std::vector<double> a, b;
  std::vector<std::size_t> per;
  // Python lists are built only here, after the GIL has been taken back.
  py::list points;
  for (std::size_t c = 0; c < e.model.channels; c++) {
    a.push_back(e.model.a[c]);
    b.push_back(e.model.b[c]);
    per.push_back(e.channel_patches[c]);
    py::list p;
    for (const dctsuite::LevelPoint &q : e.points[c]) p.append(py::make_tuple(q.mean, q.variance));
    points.append(p);
  }
  return py::make_tuple(a, b, per, e.patches, e.trusted, points);
}

using dctsuite_py::TwoStageCodes;

// The Python layer's codes: method 0 window / 1 two-stage, the window, and
// the two-stage codes.
dctsuite::ModelDenoiseOptions options_of(int method, int window, const TwoStageCodes &codes,
                                         unsigned threads) {
  dctsuite::ModelDenoiseOptions o;
  // Any method other than 0 selects the two-stage denoiser.
  o.method = method == 0 ? dctsuite::Denoiser::window : dctsuite::Denoiser::two_stage;
  o.window = window;
  dctsuite_py::set_two_stage_codes(o, codes);
  // set_two_stage_codes leaves code 5 to its callers, so the blend is copied separately.
  o.blend = std::get<5>(codes);
  o.threads = threads;
  return o;
}

py::array_t<float> model_denoise(const py::array &image, const std::vector<double> &a,
                                 const std::vector<double> &b, double white, int method, int window,
                                 const TwoStageCodes &codes, unsigned threads) {
  // Model and options are settled before planar_call, so mismatched coefficient lists are refused
  // before the image is looked at.
  const dctsuite::NoiseModel m = model_of(a, b, white);
  const dctsuite::ModelDenoiseOptions o = options_of(method, window, codes, threads);
  return dctsuite_py::planar_call(image, [&](const ImageView &v, std::vector<float> &samples) {
    std::vector<float> denoised;
    std::string refused = dctsuite::denoise_with_model(
        o, m, samples, static_cast<unsigned>(v.width), static_cast<unsigned>(v.height),
        static_cast<unsigned>(v.channels), denoised);
    // On success the estimate is swapped into the buffer planar_call handed over, which carries
    // the result back. On refusal the samples stay as they are and the message is returned; an
    // empty message means success.
    if (refused.empty()) samples.swap(denoised);
    return refused;
  });
}

dctsuite::ModelPlan plan_of(const std::vector<double> &a, const std::vector<double> &b,
                            double white, const std::vector<double> &lo,
                            const std::vector<double> &hi) {
  const dctsuite::NoiseModel m = model_of(a, b, white);
  // model_plan receives bare pointers without lengths, so both ranges must match the model's
  // channel count here: a three-channel model needs three numbers in each.
  if (lo.size() != m.channels || hi.size() != m.channels)
    throw py::value_error("lo and hi must hold a number per channel");
  try {
    return dctsuite::model_plan(m, lo.data(), hi.data());
  } catch (const std::invalid_argument &e) {
    throw py::value_error(e.what());
  }
}

// The sigma the denoisers run at for a model and the channels' ranges.
double model_sigma(const std::vector<double> &a, const std::vector<double> &b, double white,
                   const std::vector<double> &lo, const std::vector<double> &hi) {
  return plan_of(a, b, white, lo, hi).sigma;
}

// One half of the model path on a chunk: to (forward) or from the
// denoiser's scale.
py::array_t<float> model_map(const py::array &image, const std::vector<double> &a,
                             const std::vector<double> &b, double white,
                             const std::vector<double> &lo, const std::vector<double> &hi,
                             bool forward) {
  // The plan depends on the lo and hi passed in, not on this chunk's own samples. Chunks of one
  // image must therefore be given the same ranges, in both directions, to share one mapping.
  const dctsuite::ModelPlan plan = plan_of(a, b, white, lo, hi);
  const ImageView v = dctsuite_py::view_of(image);
  if (v.channels != plan.channels)
    throw py::value_error("the model has another number of channels");
  // The result array is a Python object, so it is allocated, and its data pointer taken, before
  // the GIL is released.
  py::array_t<float> result = dctsuite_py::new_result(v);
  float *out = result.mutable_data();
  bool finite;
  {
    py::gil_scoped_release nogil;
    std::vector<float> samples;
    finite = planar(v, samples);
    if (finite) {
      // Both maps work in place on the planar samples and take the pixels per channel, not the
      // total: a 100x50 colour image passes 5000.
      if (forward)
        dctsuite::to_denoiser(plan, samples.data(), v.width * v.height);
      else
        dctsuite::from_denoiser(plan, samples.data(), v.width * v.height);
      dctsuite_py::scatter_interleaved(v, samples.data(), out);
    }
  }
  // For non-finite input the result was never filled; throwing here drops it.
  if (!finite) throw py::value_error(dctsuite_py::kNonFinite);
  return result;
}

}  // namespace

void register_noise_model(py::module_ &m) {
  m.def("estimate_noise", &estimate_noise, py::arg("image"), py::arg("white"));
  m.def("model_denoise", &model_denoise, py::arg("image"), py::arg("a"), py::arg("b"),
        py::arg("white"), py::arg("method"), py::arg("window"), py::arg("codes"),
        py::arg("threads"));
  m.def("model_sigma", &model_sigma, py::arg("a"), py::arg("b"), py::arg("white"), py::arg("lo"),
        py::arg("hi"));
  m.def("model_map", &model_map, py::arg("image"), py::arg("a"), py::arg("b"), py::arg("white"),
        py::arg("lo"), py::arg("hi"), py::arg("forward"));
  // Read from default-constructed options, so Python sees the patch size that estimate_noise runs
  // with, without a second copy of the number.
  m.attr("model_patch") = dctsuite::NoiseModelOptions{}.patch;
}
