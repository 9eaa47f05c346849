// The table of each channel: E[f(z) | x] at 513 clean levels, spaced in
// the transform of the level (x_i = f^-1(u_i), u_i = f(white) (i / 512)^2:
// the expectation is nearly straight in u away from the lowest counts and
// the clipped ends, and bends there), where
// z = a * Poisson(x / a) + N(0, b), clipped to the scale at the clipped
// ends. The Poisson part is summed term by term over 12 standard deviations
// about its mean; the Gaussian part is integrated by Simpson's rule over 8
// standard deviations, with the mass beyond a clipped end put on the end
// itself. Beyond 2000 expected counts the Poisson law is taken as normal of
// the same mean and variance (the exact sum and this differ there by far
// less than the table's interpolation error).
#include "noise_model/stabilise.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "noise/normal_law.h"

namespace dctsuite {
namespace {

constexpr std::size_t kNodes = 513;
constexpr double kNormalFrom = 2000;  // expected counts from which Poisson is taken as normal
constexpr int kSimpson = 96;          // intervals of the Gaussian integral

// Terms [k0, k1] of the Poisson sum about lambda.
void poisson_range(double lambda, std::size_t &k0, std::size_t &k1) {
  const double s = std::sqrt(lambda);
  k0 = static_cast<std::size_t>(std::max(0.0, std::floor(lambda - 12 * s - 12)));
  k1 = static_cast<std::size_t>(std::ceil(lambda + 12 * s + 12));
}

double poisson_pmf(std::size_t k, double lambda) {
  if (lambda <= 0) return k == 0 ? 1.0 : 0.0;
  const double kk = static_cast<double>(k);
  return std::exp(kk * std::log(lambda) - lambda - std::lgamma(kk + 1));
}

}  // namespace

ClippedEnds clipped_ends(const float *plane, std::size_t count, double white) {
  bool at_lo = false, below = false, at_hi = false, above = false;
  const float w = static_cast<float>(white);
  for (std::size_t i = 0; i < count; i++) {
    const float v = plane[i];
    at_lo |= v == 0.0f;
    below |= v < 0.0f;
    at_hi |= v == w;
    above |= v > w;
  }
  ClippedEnds e;
  e.lo = at_lo && !below;
  e.hi = at_hi && !above;
  return e;
}

Stabiliser::Stabiliser(const NoiseModel &model, const ClippedEnds *ends) : model_(model) {
  if (model.channels != 1 && model.channels != 3)
    throw std::invalid_argument("Stabiliser: the model must have 1 or 3 channels");
  if (!(model.white > 0) || !std::isfinite(model.white))
    throw std::invalid_argument("Stabiliser: white must be a positive number");
  for (std::size_t c = 0; c < model.channels; c++) {
    if (!(model.a[c] >= 0) || !(model.b[c] >= 0) || !std::isfinite(model.a[c]) ||
        !std::isfinite(model.b[c]))
      throw std::invalid_argument("Stabiliser: a and b must be finite and >= 0");
    if (model.a[c] == 0 && model.b[c] == 0)
      throw std::invalid_argument("Stabiliser: a channel without noise (a = b = 0)");
    ends_[c] = ends != nullptr ? ends[c] : ClippedEnds{};
  }
  for (std::size_t c = 0; c < model.channels; c++) {
    const double a = model.a[c], b = model.b[c], white = model.white;
    // The Gaussian part's expectation at each count that the sums use.
    std::vector<double> g;
    if (a > 0) {
      std::size_t k0, k1;
      poisson_range(std::min(white / a, kNormalFrom), k0, k1);
      g.resize(k1 + 1);
      for (std::size_t k = 0; k < g.size(); k++)
        g[k] = gaussian_expectation(c, a * static_cast<double>(k), b);
    }
    x_[c].resize(kNodes);
    e_[c].resize(kNodes);
    top_[c] = forward(c, white);
    for (std::size_t i = 0; i < kNodes; i++) {
      const double x =
          i + 1 == kNodes ? white : std::clamp(algebraic_inverse(c, node(c, i)), 0.0, white);
      double e;
      const double lambda = a > 0 ? x / a : 0;
      if (a == 0 || lambda > kNormalFrom) {
        e = gaussian_expectation(c, x, a * x + b);
      } else {
        std::size_t k0, k1;
        poisson_range(lambda, k0, k1);
        e = 0;
        for (std::size_t k = k0; k <= k1 && k < g.size(); k++) e += poisson_pmf(k, lambda) * g[k];
      }
      // A non-finite node would map every sample to an end of the scale.
      if (!std::isfinite(e))
        throw std::runtime_error("Stabiliser: the model's table is not finite");
      x_[c][i] = x;
      // Strictly increasing, so that the inverse is one-to-one.
      e_[c][i] = i > 0 ? std::max(e, std::nextafter(e_[c][i - 1], INFINITY)) : e;
    }
  }
}

double Stabiliser::forward(std::size_t c, double z) const {
  const double a = model_.a[c], b = model_.b[c];
  if (a == 0) return z / std::sqrt(b);
  const double k = 0.375 * a * a + b, root = std::sqrt(k);
  // In difference form: no cancellation for a small against b. At the root
  // itself a * z + k may round below zero.
  z = std::max(z, -k / a);
  return 2 * z / (std::sqrt(std::max(0.0, a * z + k)) + root);
}

double Stabiliser::algebraic_inverse(std::size_t c, double d) const {
  const double a = model_.a[c], b = model_.b[c];
  return d * std::sqrt(0.375 * a * a + b) + 0.25 * a * d * d;
}

double Stabiliser::node(std::size_t c, std::size_t i) const {
  const double t = static_cast<double>(i) / static_cast<double>(kNodes - 1);
  return top_[c] * t * t;
}

double Stabiliser::clip(std::size_t c, double z) const {
  if (ends_[c].lo) z = std::max(z, 0.0);
  if (ends_[c].hi) z = std::min(z, model_.white);
  return z;
}

double Stabiliser::gaussian_expectation(std::size_t c, double mu, double var) const {
  if (var <= 0) return forward(c, clip(c, mu));
  const double s = std::sqrt(var);
  double lo = mu - 8 * s, hi = mu + 8 * s, e = 0;
  if (ends_[c].lo && lo < 0) {
    e += normal_cdf(-mu / s) * forward(c, 0.0);
    lo = 0;
  }
  if (ends_[c].hi && hi > model_.white) {
    e += normal_cdf((mu - model_.white) / s) * forward(c, model_.white);
    hi = model_.white;
  }
  if (hi <= lo) return e;
  const double h = (hi - lo) / kSimpson;
  double sum = 0;
  for (int j = 0; j <= kSimpson; j++) {
    const double z = lo + h * j;
    const double w = j == 0 || j == kSimpson ? 1 : (j % 2 == 1 ? 4 : 2);
    sum += w * forward(c, z) * normal_pdf((z - mu) / s);
  }
  return e + sum * h / (3 * s);
}

double Stabiliser::expected_exact(std::size_t c, double x) const {
  const double a = model_.a[c], b = model_.b[c];
  const double lambda = a > 0 ? x / a : 0;
  if (a == 0 || lambda > kNormalFrom) return gaussian_expectation(c, x, a * x + b);
  std::size_t k0, k1;
  double e = 0;
  poisson_range(lambda, k0, k1);
  for (std::size_t k = k0; k <= k1; k++)
    e += poisson_pmf(k, lambda) * gaussian_expectation(c, a * static_cast<double>(k), b);
  return e;
}

// Between nodes the table is interpolated in the transform's own
// coordinate, in which the expectation is nearly straight.
double Stabiliser::expected(std::size_t c, double x) const {
  const std::vector<double> &es = e_[c];
  if (x <= 0) return es.front();
  if (x >= model_.white) return es.back();
  const double u = forward(c, x);
  const double r = std::sqrt(u / top_[c]) * static_cast<double>(kNodes - 1);
  std::size_t i = std::min(static_cast<std::size_t>(r), kNodes - 2);
  while (i > 0 && node(c, i) > u) i--;
  while (i + 2 < kNodes && node(c, i + 1) <= u) i++;
  const double t = (u - node(c, i)) / (node(c, i + 1) - node(c, i));
  return es[i] + t * (es[i + 1] - es[i]);
}

double Stabiliser::inverse(std::size_t c, double d) const {
  const std::vector<double> &es = e_[c];
  if (!(d > es.front())) return 0.0;
  if (d >= es.back()) return model_.white;
  const std::size_t i =
      static_cast<std::size_t>(std::upper_bound(es.begin(), es.end(), d) - es.begin()) - 1;
  const double t = (d - es[i]) / (es[i + 1] - es[i]);
  const double x = algebraic_inverse(c, node(c, i) + t * (node(c, i + 1) - node(c, i)));
  return std::clamp(x, 0.0, model_.white);
}

}  // namespace dctsuite
