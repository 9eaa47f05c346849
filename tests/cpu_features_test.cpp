// The CPU-features unit: the names DCTSUITE_SIMD takes, and the level a
// process starts with under each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cpu/cpu_features.h"
#include "testutil.h"

namespace {

using dctsuite::Simd;

TEST(CpuFeatures, NamesOfTheLevels) {
  // Matching is exact: capitals or a trailing space make a name unknown. The names sse2, neon and
  // vector all mean the same level.
  const struct {
    const char *text;
    bool ok;
    Simd want;
  } cases[] = {{"scalar", true, Simd::scalar},   {"sse2", true, Simd::vector},
               {"vector", true, Simd::vector},   {"neon", true, Simd::vector},
               {"avx2", true, Simd::avx2},       {"avx512", true, Simd::avx512},
               {"AVX2", false, Simd::avx512},    {"", false, Simd::avx512},
               {"scalar ", false, Simd::avx512}, {nullptr, false, Simd::avx512}};
  for (const auto &c : cases) {
    // Starts at the value the rejected rows expect, so those rows check that a failed parse leaves
    // the output alone.
    Simd got = Simd::avx512;
    EXPECT_EQ(dctsuite::parse_simd(c.text, &got), c.ok) << (c.text ? c.text : "null");
    EXPECT_EQ(got, c.want) << (c.text ? c.text : "null");
  }
  for (Simd s : {Simd::scalar, Simd::vector, Simd::avx2, Simd::avx512}) {
    Simd back = Simd::scalar;
    ASSERT_TRUE(dctsuite::parse_simd(dctsuite::simd_name(s), &back));
    EXPECT_EQ(back, s);
  }
}

// The level this process chose: the processor's, capped by DCTSUITE_SIMD.
// Run again below in processes started under each value.
TEST(CpuFeatures, ChosenLevelHere) {
  Simd cap = Simd::avx512;
  // An unset or unknown value caps nothing, because avx512 is the highest level. With sse2 set on
  // an AVX2 processor, the expected level is vector, the lower of the two.
  if (!dctsuite::parse_simd(std::getenv("DCTSUITE_SIMD"), &cap)) cap = Simd::avx512;
  const Simd cpu = dctsuite::cpu_simd();
  EXPECT_EQ(dctsuite::chosen_simd(), cap < cpu ? cap : cpu);
  EXPECT_TRUE(dctsuite::cpu_runs(Simd::scalar));
  EXPECT_TRUE(dctsuite::simd_chosen(Simd::scalar));
  EXPECT_EQ(dctsuite::simd_chosen(Simd::avx2), Simd::avx2 <= dctsuite::chosen_simd());
}

TEST(CpuFeatures, TheVariableCapsTheLevelOfANewProcess) {
#ifdef SUITE_EMULATED
  GTEST_SKIP() << "restarts itself; the native run covers it";
#endif
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminating null, hence the byte kept free in the buffer and the write below.
  ASSERT_GT(len, 0);
  self[len] = '\0';
  for (const char *value : {"scalar", "sse2", "avx2", "avx512", "bogus"}) {
    // env replaces itself with the test program, so the status is that of the test. The filter
    // picks the one test that starts no process, which keeps the child from restarting itself in
    // turn.
    const testutil::RunResult r =
        testutil::run({"/usr/bin/env", std::string("DCTSUITE_SIMD=") + value, self,
                       "--gtest_filter=CpuFeatures.ChosenLevelHere"});
    EXPECT_EQ(r.status, 0) << value << "\n" << r.out << r.err;
  }
}

}  // namespace
