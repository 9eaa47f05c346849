// Variance stabilisation: unit variance at every level, and the exact
// inverse unbiased where the algebraic one is not (low counts, clipping).
#include "noise_model/stabilise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "noise/mt19937ar.h"
#include "noise/poisson_gaussian_noise.h"

namespace {

using dctsuite::ClippedEnds;
using dctsuite::NoiseModel;
using dctsuite::Stabiliser;

NoiseModel grey(double a, double b, double white = 255) {
  NoiseModel m;
  m.white = white;
  m.a[0] = a;
  m.b[0] = b;
  return m;
}

// Mean and variance of f(z) over n draws of z at clean level x, clipped to
// 0..white at the ends given.
void moments(const Stabiliser &st, double x, ClippedEnds ends, std::size_t n, double &mean,
             double &var) {
  const NoiseModel &m = st.model();
  mt_state s;
  mt_init_genrand_r(&s, 17);
  std::vector<float> in(n, static_cast<float>(x)), z(n);
  add_poisson_gaussian_noise(s, in.data(), z.data(), n, m.a[0], m.b[0]);
  double s1 = 0, s2 = 0;
  for (float v : z) {
    double zz = v;
    if (ends.lo) zz = std::max(zz, 0.0);
    if (ends.hi) zz = std::min(zz, m.white);
    const double f = st.forward(0, zz);
    s1 += f;
    s2 += f * f;
  }
  mean = s1 / static_cast<double>(n);
  var = s2 / static_cast<double>(n) - mean * mean;
}

TEST(Stabiliser, UnitVarianceAtEveryLevel) {
  for (const NoiseModel &m : {grey(2, 4), grey(8, 25), grey(0.5, 4), grey(0, 36)}) {
    const Stabiliser st(m, nullptr);
    for (double x : {30.0, 100.0, 220.0}) {
      double mean, var;
      moments(st, x, ClippedEnds{}, 40000, mean, var);
      EXPECT_NEAR(var, 1.0, 0.06) << "a " << m.a[0] << " b " << m.b[0] << " x " << x;
    }
  }
}

TEST(Stabiliser, ForwardAndAlgebraicInverse) {
  for (const NoiseModel &m : {grey(2, 4), grey(0, 9), grey(1e-7, 4), grey(3, 0)}) {
    const Stabiliser st(m, nullptr);
    EXPECT_EQ(st.forward(0, 0.0), 0.0);
    for (double z : {0.5, 10.0, 200.0})
      EXPECT_NEAR(st.algebraic_inverse(0, st.forward(0, z)), z, 1e-9 * (1 + z));
    // Increasing, and flat below the square root's root.
    EXPECT_LT(st.forward(0, 10.0), st.forward(0, 11.0));
  }
  const Stabiliser st(grey(2, 4), nullptr);
  EXPECT_EQ(st.forward(0, -50.0), st.forward(0, -100.0));
}

// Where a * z + 3/8 a^2 + b rounds below zero at the square root's root, the
// transform must stay finite: a NaN there once filled a 16-bit model's whole
// table (every sample came back 0).
TEST(Stabiliser, FiniteBelowTheRootOnEveryScale) {
  const NoiseModel sixteen = grey(561.56315918918813, 576839.87282307015, 65535);
  for (const NoiseModel &m : {sixteen, grey(2, 4), grey(8, 25), grey(0.37, 1e-3)}) {
    const Stabiliser st(m, nullptr);
    const double a = m.a[0], root = -(0.375 * a * a + m.b[0]) / a;
    for (double z : {root, std::nextafter(root, 0.0), root - 1, -1e9})
      EXPECT_TRUE(std::isfinite(st.forward(0, z))) << "a " << a << " z " << z;
    for (double x : {0.05, 0.5, 0.9})
      EXPECT_NEAR(st.inverse(0, st.expected(0, x * m.white)), x * m.white, 1e-3 * m.white)
          << "a " << a << " x " << x;
  }
}

// At one to four expected photons per sample the exact inverse of the mean
// transformed value gives the clean level back; the algebraic one misses.
TEST(Stabiliser, ExactInverseUnbiasedAtLowCounts) {
  const double a = 4, b = 1;
  const Stabiliser st(grey(a, b), nullptr);
  double worst_algebraic = 0;
  for (double photons : {1.0, 2.0, 4.0}) {
    const double x = photons * a;
    double mean, var;
    moments(st, x, ClippedEnds{}, 200000, mean, var);
    EXPECT_NEAR(st.expected(0, x), mean, 0.01);
    EXPECT_NEAR(st.inverse(0, mean), x, 0.02 * x) << photons << " photons";
    worst_algebraic = std::max(worst_algebraic, std::fabs(st.algebraic_inverse(0, mean) - x) / x);
  }
  EXPECT_GT(worst_algebraic, 0.1);
}

TEST(Stabiliser, ClippedEndsComeOutUnbiased) {
  const double white = 255;
  ClippedEnds both;
  both.lo = both.hi = true;
  const Stabiliser st(grey(2, 25, white), &both);
  for (double x : {2.0, 8.0, 245.0, 253.0}) {
    double mean, var;
    moments(st, x, both, 200000, mean, var);
    EXPECT_NEAR(st.inverse(0, mean), x, 0.6) << "x " << x;
  }
  // The inverse stays on the scale.
  EXPECT_EQ(st.inverse(0, -10.0), 0.0);
  EXPECT_EQ(st.inverse(0, 1e6), white);
}

TEST(Stabiliser, TableFollowsTheExpectation) {
  const NoiseModel m = grey(1.5, 9, 65535.0 / 257.0 * 257.0);
  ClippedEnds lo;
  lo.lo = true;
  const Stabiliser st(m, &lo);
  for (double x : {0.3, 3.7, 41.0, 1234.5, 30000.0, 65000.0})
    EXPECT_NEAR(st.expected(0, x), st.expected_exact(0, x), 1e-3) << "x " << x;
}

TEST(Stabiliser, ClippedEndsOfAPlane) {
  const std::vector<float> at_both{0, 5, 255}, below{-1, 0, 255}, inside{3, 200};
  EXPECT_TRUE(dctsuite::clipped_ends(at_both.data(), 3, 255).lo);
  EXPECT_TRUE(dctsuite::clipped_ends(at_both.data(), 3, 255).hi);
  EXPECT_FALSE(dctsuite::clipped_ends(below.data(), 3, 255).lo);
  EXPECT_TRUE(dctsuite::clipped_ends(below.data(), 3, 255).hi);
  EXPECT_FALSE(dctsuite::clipped_ends(inside.data(), 2, 255).hi);
}

TEST(Stabiliser, RefusesModelsWithoutNoise) {
  EXPECT_THROW(Stabiliser(grey(0, 0), nullptr), std::invalid_argument);
  EXPECT_THROW(Stabiliser(grey(-1, 4), nullptr), std::invalid_argument);
  EXPECT_THROW(Stabiliser(grey(1, NAN), nullptr), std::invalid_argument);
  EXPECT_THROW(Stabiliser(grey(1, 4, 0), nullptr), std::invalid_argument);
}

}  // namespace
