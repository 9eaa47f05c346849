#include "tarnel/mix.h"

#include <algorithm>
#include <cmath>

#include "parallel/parallel.h"
#include "tarnel/params.h"
#include "tarnel/stages.h"
#include "tarnel/window.h"

namespace tarnel {

namespace {

// The probe's step: small enough for the estimates to follow it as they
// follow the noise, large enough to lift it above their rounding.
float probe_step(float sigma) { return 0.1f * sigma; }

// A sample's term rounded to the sums' fixed point (exact from there on,
// whatever the order of the additions).
__int128 fixed(double v) { return (__int128)std::llround(std::ldexp(v, kMixFrac)); }

double real(__int128 v) { return std::ldexp((double)v, -kMixFrac); }

// mix_sums over rows [r0, r1) of every channel of the piece.
MixSums sums_of_rows(const MixPiece &p, float sigma, ClipEnds ends, const MixInputs &in,
                     unsigned r0, unsigned r1) {
  const float lo = ends.lo ? 3.f * sigma : -INFINITY;
  const float hi = ends.hi ? 255.f - 3.f * sigma : INFINITY;
  const float *ts[2] = {in.t, in.alt}, *tms[2] = {in.t_moved, in.alt_moved};
  const unsigned variants = in.alt ? 2 : 1;
  MixSums m;
  for (unsigned c = 0; c < p.chnls; c++)
    for (unsigned r = r0; r < r1; r++)
      for (unsigned x = 0; x < p.w; x++) {
        const std::size_t i = ((std::size_t)c * p.h + r) * p.w + x;
        m.samples++;
        const double y = in.noisy[i], d = in.d[i];
        if (d < lo || d > hi) continue;
        m.inside++;
        const double b = probe_sign(c, p.y0 + r, p.x0 + x);
        m.div_d += fixed(b * ((double)in.d_moved[i] - d));
        for (unsigned v = 0; v < variants; v++) {
          const double t = ts[v][i];
          m.rd[v] += fixed((y - d) * (t - d));
          m.dd[v] += fixed((t - d) * (t - d));
          m.rt[v] += fixed((y - t) * (y - t));
          m.div_t[v] += fixed(b * ((double)tms[v][i] - t));
        }
      }
  return m;
}

}  // namespace

Options unblended(const Options &opt, bool alt) {
  Options plain = opt;
  plain.params = params_of(opt);
  plain.use_params = true;
  plain.params.blend = false;
  plain.params.unclip = false;
  if (alt && plain.params.hard_lambda_alt > 0.f)
    plain.params.hard.lambda = plain.params.hard_lambda_alt;
  return plain;
}

bool blends(const Options &opt, unsigned width, unsigned height) {
  const Params params = params_of(opt);
  // The window denoiser needs 16 x 16 samples.
  return params.blend && params.grouping && opt.sigma > 0.f && width >= 16 && height >= 16;
}

bool judges_threshold(const Options &opt) { return params_of(opt).hard_lambda_alt > 0.f; }

// A position hash (the finaliser of SplitMix64): no sequence to follow, so
// that any piece finds its samples' signs.
float probe_sign(unsigned c, std::uint64_t y, std::uint64_t x) {
  std::uint64_t z = ((std::uint64_t)c * 0x9e3779b97f4a7c15ull ^ y) * 0xbf58476d1ce4e5b9ull ^ x;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z >> 63 ? 1.f : -1.f;
}

void moved_input(const MixPiece &p, float sigma, const float *noisy, float *moved) {
  const float eps = probe_step(sigma);
  for (unsigned c = 0; c < p.chnls; c++)
    for (unsigned r = 0; r < p.h; r++)
      for (unsigned x = 0; x < p.w; x++) {
        const std::size_t i = ((std::size_t)c * p.h + r) * p.w + x;
        moved[i] = noisy[i] + eps * probe_sign(c, p.y0 + r, p.x0 + x);
      }
}

void add(MixSums &to, const MixSums &from) {
  for (unsigned v = 0; v < 2; v++) {
    to.rd[v] += from.rd[v];
    to.dd[v] += from.dd[v];
    to.rt[v] += from.rt[v];
    to.div_t[v] += from.div_t[v];
  }
  to.div_d += from.div_d;
  to.inside += from.inside;
  to.samples += from.samples;
}

MixSums mix_sums(const MixPiece &p, float sigma, ClipEnds ends, const MixInputs &in) {
  return sums_of_rows(p, sigma, ends, in, 0, p.h);
}

// a minimises |y - f_a|^2 - N sigma^2 + 2 sigma^2 (a div T + (1 - a) div D),
// i.e. a = (r.d - sigma^2 (div T - div D)) / d.d; the same estimate,
// |y - T|^2 + 2 sigma^2 div T, judges T made with either threshold.
MixChoice blend_choice(const MixSums &sums, float sigma) {
  // Too few samples far enough from clipped ends: unmixed.
  if (sums.inside * 8 < sums.samples) return {false, 1.0};
  const double s2 = (double)sigma * sigma, eps = probe_step(sigma);
  // The two thresholds' second stages are alike, so the probe's noise
  // largely cancels in the difference of their risks; the margin keeps the
  // first where they are too close to tell.
  const bool alt =
      sums.dd[1] > 0 && real(sums.rt[1]) - real(sums.rt[0]) +
                                2.0 * s2 * (real(sums.div_t[1]) - real(sums.div_t[0])) / eps <
                            -0.003 * s2 * (double)sums.inside;
  const unsigned v = alt ? 1 : 0;
  const double dd = real(sums.dd[v]);
  if (!(dd > 0.0)) return {alt, 1.0};
  const double a = (real(sums.rd[v]) - s2 * (real(sums.div_t[v]) - real(sums.div_d)) / eps) / dd;
  // At least a quarter of the second stage: the best factor found with the
  // clean images is never below it (docs/quality.md).
  return {alt, std::min(1.0, std::max(0.25, a))};
}

void blend_mix(double a, const float *window, float *final_estimate, std::size_t count) {
  if (a >= 1.0) return;
  for (size_t i = 0; i < count; i++)
    final_estimate[i] = (float)(a * final_estimate[i] + (1.0 - a) * window[i]);
}

void blend_mix(double a, const std::vector<float> &window, std::vector<float> &final_estimate) {
  blend_mix(a, window.data(), final_estimate.data(), window.size());
}

// The runs one after another, each on every thread, keep the memory to one
// run's beyond the estimates kept.
void mixed_estimates(const Options &opt, const std::vector<float> &noisy, unsigned width,
                     unsigned height, unsigned chnls, std::vector<float> &basic,
                     std::vector<float> &final_estimate) {
  const float sigma = opt.sigma;
  const unsigned threads = opt.threads;
  const MixPiece p{width, height, chnls, 0, 0};
  std::vector<float> moved(noisy.size());
  moved_input(p, sigma, noisy.data(), moved.data());
  std::vector<float> d, d_moved, unused;
  window_estimate(noisy, d, width, height, chnls, sigma, threads);
  window_estimate(moved, d_moved, width, height, chnls, sigma, threads);
  const bool judge = judges_threshold(opt);
  std::vector<float> t[2], t_moved[2], basics[2];
  for (unsigned v = 0; v < (judge ? 2u : 1u); v++) {
    const Options o = unblended(opt, v == 1);
    two_stages(o, o.params, noisy, width, height, chnls, basics[v], t[v]);
    two_stages(o, o.params, moved, width, height, chnls, unused, t_moved[v]);
  }
  const MixInputs in{noisy.data(),
                     t[0].data(),
                     t_moved[0].data(),
                     judge ? t[1].data() : nullptr,
                     judge ? t_moved[1].data() : nullptr,
                     d.data(),
                     d_moved.data()};
  const ClipEnds ends = clipped_ends(noisy.data(), noisy.size(), threads);
  // Integer sums: any cut of the rows gives the same bits.
  std::vector<MixSums> parts(threads);
  dctsuite::parallel_for(threads, threads, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; k++)
      parts[k] = sums_of_rows(p, sigma, ends, in, (unsigned)(k * height / threads),
                              (unsigned)((k + 1) * height / threads));
  });
  MixSums sums;
  for (const MixSums &part : parts) add(sums, part);
  const MixChoice choice = blend_choice(sums, sigma);
  final_estimate.swap(t[choice.alt ? 1 : 0]);
  basic.swap(basics[choice.alt ? 1 : 0]);
  const std::size_t least = dctsuite::kMinSamplesPerChunk;
  dctsuite::parallel_for(d.size(), threads, least, [&](std::size_t begin, std::size_t end) {
    blend_mix(choice.a, d.data() + begin, final_estimate.data() + begin, end - begin);
  });
}

}  // namespace tarnel
