// Every kernel set of the two-stage denoiser against the plain scalar set,
// bit for bit, on inputs that reach each kernel's special cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tarnel/kernels.h"
#include "testutil.h"

namespace {

using tarnel::KernelIsa;
using tarnel::Kernels;

std::vector<float> random_values(unsigned n, unsigned seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float &x : v) x = u(gen);
  return v;
}

// The sets this build and processor have, besides the scalar reference.
std::vector<std::pair<const char *, const Kernels *>> fast_sets() {
  std::vector<std::pair<const char *, const Kernels *>> sets;
  for (auto isa :
       {std::make_pair("vector", KernelIsa::vector), std::make_pair("avx2", KernelIsa::avx2)})
    if (const Kernels *k = tarnel::kernels_for(isa.second)) sets.emplace_back(isa.first, k);
  return sets;
}

class TarnelKernels : public ::testing::Test {
 protected:
  const Kernels &ref = *tarnel::kernels_for(KernelIsa::scalar);
};

TEST_F(TarnelKernels, ChosenSetIsOneOfTheSets) {
  bool found = &tarnel::kernels() == &ref;
  for (const auto &s : fast_sets()) found = found || &tarnel::kernels() == s.second;
  EXPECT_TRUE(found);
  EXPECT_FALSE(fast_sets().empty());
}

TEST_F(TarnelKernels, TransformsMatchTheScalarSet) {
  // A 12-wide plane, blocks cut at row 1, column 1, to exercise the strides.
  const std::vector<float> plane = random_values(12 * 10, 3, 0.f, 255.f);
  const std::vector<float> coef = random_values(64, 4, -300.f, 300.f);
  std::vector<float> stack = random_values(128 * 64, 5, -100.f, 100.f);
  stack[7] = -0.f;
  for (const auto &s : fast_sets()) {
    std::vector<float> a(64), b(64);
    ref.dct_forward(plane.data() + 13, 12, a.data());
    s.second->dct_forward(plane.data() + 13, 12, b.data());
    EXPECT_EQ(testutil::first_bit_difference(a, b), -1) << s.first << " forward";

    std::vector<float> oa(8 * 10, -7.f), ob = oa;
    ref.dct_inverse(coef.data(), oa.data() + 1, 10);
    s.second->dct_inverse(coef.data(), ob.data() + 1, 10);
    EXPECT_EQ(testutil::first_bit_difference(oa, ob), -1) << s.first << " inverse";

    // Every way of cutting the levels into passes, each with and without
    // the scale.
    for (unsigned n : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u})
      for (float scale : {1.f, 1.f / (float)n, -3.f}) {
        std::vector<float> ha = stack, hb = stack, tmp(128 * 64);
        ref.hadamard(ha.data(), tmp.data(), n, scale);
        s.second->hadamard(hb.data(), tmp.data(), n, scale);
        EXPECT_EQ(testutil::first_bit_difference(ha, hb), -1)
            << s.first << " hadamard " << n << " scale " << scale;
      }
  }
}

TEST_F(TarnelKernels, DistancesMatchTheScalarSet) {
  const std::vector<float> plane = random_values(20 * 12, 6, 0.f, 255.f);
  const float full = ref.distance(plane.data(), plane.data() + 23, 20, INFINITY);
  // Bounds that give up after half the rows, just keep going, and never stop.
  for (const float bound : {0.f, full / 4, full, INFINITY})
    for (const auto &s : fast_sets()) {
      const float a = ref.distance(plane.data(), plane.data() + 23, 20, bound);
      const float b = s.second->distance(plane.data(), plane.data() + 23, 20, bound);
      EXPECT_EQ(testutil::first_bit_difference({a}, {b}), -1) << s.first << " bound " << bound;
    }
  // Rows of candidates: whole groups of eight and the ones left over.
  for (unsigned count : {1u, 8u, 11u}) {
    std::vector<float> ra(count), rb(count);
    ref.distance_row(plane.data(), plane.data() + 21, 20, count, ra.data());
    for (const auto &s : fast_sets()) {
      s.second->distance_row(plane.data(), plane.data() + 21, 20, count, rb.data());
      EXPECT_EQ(testutil::first_bit_difference(ra, rb), -1) << s.first << " row of " << count;
    }
    EXPECT_EQ(testutil::first_bit_difference(
                  {ra[2 % count]},
                  {ref.distance(plane.data(), plane.data() + 21 + 2 % count, 20, INFINITY)}),
              -1);
  }
}

// Column sums shared by overlapping references (candidates read through a
// stride of their own, a count that is no multiple of the vector sets'
// unrolling), folded at uneven offsets: the scalar set's bits are its
// distances of the same candidates, and every set's are the scalar set's.
TEST_F(TarnelKernels, SharedColumnSumsGiveTheDistances) {
  const unsigned stride = 30, count = 15, cut_w = count + 7;
  const std::vector<float> plane = random_values(stride * 20, 13, 0.f, 255.f);
  const float *a = plane.data() + 2 * stride + 1, *b = plane.data() + 9 * stride + 3;
  std::vector<float> cut(8 * cut_w);
  for (unsigned r = 0; r < 8; r++)
    for (unsigned i = 0; i < cut_w; i++) cut[r * cut_w + i] = b[r * stride + i];
  const unsigned x[] = {0, 4, 7};
  const size_t out_stride = 11;
  const auto means_of = [&](const Kernels &k) {
    std::vector<float> sums(8 * count), means(3 * out_stride, -1.f);
    k.column_sums(a, stride, cut.data(), cut_w, count, sums.data());
    k.column_means(sums.data(), x, 3, means.data(), out_stride);
    return means;
  };
  const std::vector<float> want = means_of(ref);
  for (unsigned i = 0; i < 3; i++)
    for (unsigned l = 0; l < out_stride; l++) {
      const float d = l < 8 ? ref.distance(a + x[i], b + x[i] + l, stride, INFINITY) : -1.f;
      EXPECT_EQ(testutil::first_bit_difference({want[i * out_stride + l]}, {d}), -1)
          << i << " " << l;
    }
  for (const auto &s : fast_sets())
    EXPECT_EQ(testutil::first_bit_difference(means_of(*s.second), want), -1) << s.first;
}

TEST_F(TarnelKernels, ShrinkageMatchesTheScalarSet) {
  const unsigned n = 4;
  std::vector<float> v = random_values(n * 64, 7, -50.f, 50.f);
  std::vector<float> pilot = random_values(n * 64, 8, -50.f, 50.f);
  std::vector<float> limit = random_values(64, 9, 0.f, 40.f), noise = limit;
  // Exactly at the limit (kept), -0 (dropped to +0), NaN (kept), a zero
  // limit (all kept); a zero pilot on zero noise (gain 1), NaN pilot.
  v[0] = limit[0];
  v[1] = -0.f;
  v[2] = std::numeric_limits<float>::quiet_NaN();
  limit[3] = 0.f;
  noise[5] = 0.f;
  pilot[5] = 0.f;
  pilot[64 + 6] = std::numeric_limits<float>::quiet_NaN();
  for (const auto &s : fast_sets()) {
    std::vector<float> ta = v, tb = v;
    EXPECT_EQ(ref.threshold(ta.data(), n, limit.data()),
              s.second->threshold(tb.data(), n, limit.data()))
        << s.first;
    EXPECT_EQ(testutil::first_bit_difference(ta, tb), -1) << s.first << " threshold";

    std::vector<float> wa = v, wb = v;
    const float ea = ref.wiener(wa.data(), pilot.data(), n, noise.data());
    const float eb = s.second->wiener(wb.data(), pilot.data(), n, noise.data());
    EXPECT_EQ(testutil::first_bit_difference({ea}, {eb}), -1) << s.first << " energy";
    EXPECT_EQ(testutil::first_bit_difference(wa, wb), -1) << s.first << " wiener";
  }
}

TEST_F(TarnelKernels, AccumulationMatchesTheScalarSet) {
  const std::vector<float> block = random_values(64, 10, 0.f, 255.f);
  const std::vector<float> window = random_values(64, 11, 0.f, 1.f);
  const std::vector<float> start = random_values(12 * 9, 12, 0.f, 1000.f);
  for (const auto &s : fast_sets()) {
    std::vector<float> na = start, da = start, nb = start, db = start;
    ref.accumulate(na.data() + 13, da.data() + 13, 12, block.data(), 0.37f, window.data());
    s.second->accumulate(nb.data() + 13, db.data() + 13, 12, block.data(), 0.37f, window.data());
    EXPECT_EQ(testutil::first_bit_difference(na, nb), -1) << s.first << " num";
    EXPECT_EQ(testutil::first_bit_difference(da, db), -1) << s.first << " den";
  }
  // The inverse DCT added straight into the sums: the inverse written out and
  // then accumulated, in every set.
  const std::vector<float> coef = random_values(64, 13, -300.f, 300.f);
  std::vector<float> inverse(64), nw = start, dw = start;
  ref.dct_inverse(coef.data(), inverse.data(), 8);
  ref.accumulate(nw.data() + 13, dw.data() + 13, 12, inverse.data(), 0.37f, window.data());
  std::vector<const Kernels *> sets = {&ref};
  for (const auto &s : fast_sets()) sets.push_back(s.second);
  for (const Kernels *k : sets) {
    std::vector<float> n = start, d = start;
    k->inverse_accumulate(coef.data(), n.data() + 13, d.data() + 13, 12, 0.37f, window.data());
    EXPECT_EQ(testutil::first_bit_difference(n, nw), -1) << "num";
    EXPECT_EQ(testutil::first_bit_difference(d, dw), -1) << "den";
  }
}

}  // namespace
