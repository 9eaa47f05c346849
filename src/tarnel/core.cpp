#include "tarnel/core.h"

#include <algorithm>
#include <cmath>

#include "tarnel/aggregation.h"
#include "tarnel/block_matching.h"
#include "tarnel/block_transform.h"
#include "tarnel/colour.h"
#include "tarnel/tarnel.h"

namespace tarnel {

namespace {

// Border added on every side so that edge pixels are covered by as many
// blocks as inner ones; mirrored, which keeps edges free of artificial jumps.
const unsigned kPad = kBlock;

unsigned mirror(long i, long n) {
  const long p = 2 * n;
  long m = i % p;
  if (m < 0) m += p;
  return (unsigned)(m < n ? m : p - 1 - m);
}

// Padded copies of the planes of img (w x h, chnls planes).
void pad_planes(const std::vector<float> &img, unsigned w, unsigned h, unsigned chnls,
                std::vector<std::vector<float>> &planes) {
  const unsigned wp = w + 2 * kPad, hp = h + 2 * kPad;
  planes.resize(chnls);
  for (unsigned c = 0; c < chnls; c++) {
    planes[c].resize((size_t)wp * hp);
    const float *src = img.data() + (size_t)c * w * h;
    for (unsigned y = 0; y < hp; y++) {
      const unsigned sy = mirror((long)y - kPad, h);
      for (unsigned x = 0; x < wp; x++)
        planes[c][(size_t)y * wp + x] = src[(size_t)sy * w + mirror((long)x - kPad, w)];
    }
  }
}

void crop_planes(const std::vector<std::vector<float>> &planes, unsigned w, unsigned h,
                 std::vector<float> &img) {
  const unsigned wp = w + 2 * kPad;
  img.resize((size_t)w * h * planes.size());
  for (size_t c = 0; c < planes.size(); c++)
    for (unsigned y = 0; y < h; y++)
      for (unsigned x = 0; x < w; x++)
        img[c * w * h + (size_t)y * w + x] = planes[c][(size_t)(y + kPad) * wp + x + kPad];
}

// Reference positions along one axis of n samples: every step, and the last
// block position so that the far border is covered too.
std::vector<unsigned> grid(unsigned n, unsigned step) {
  std::vector<unsigned> g;
  for (unsigned i = 0; i + kBlock <= n; i += step) g.push_back(i);
  if (g.back() != n - kBlock) g.push_back(n - kBlock);
  return g;
}

// The plane blocks are matched on: the luminance-like channel 0 of a colour
// space, or for RGB the mean of the three channels (in `mean`), which sees
// every channel's detail with a third of the noise variance.
const std::vector<float> &matching_plane(const std::vector<std::vector<float>> &planes,
                                         unsigned space, std::vector<float> &mean) {
  if (planes.size() != 3 || space != TARNEL_RGB) return planes[0];
  mean.resize(planes[0].size());
  for (size_t i = 0; i < mean.size(); i++)
    mean[i] = (planes[0][i] + planes[1][i] + planes[2][i]) / 3.f;
  return mean;
}

struct Stage {
  bool wiener;
  unsigned tau;
  bool use_sd;
  StageParams p;
  bool grouping;
  float prefilter;  // > 0: match on DCT coefficients thresholded at this
};

// One stage over the padded planes: for each reference block, group similar
// blocks (on match_plane), filter each channel's stack in the 2-D transform
// times a Hadamard transform along the stack, and aggregate.
void run_stage(const Stage &st, const std::vector<std::vector<float>> &noisy,
               const std::vector<std::vector<float>> *pilot, const std::vector<float> &match_plane,
               float match_sigma, unsigned wp, unsigned hp, const float *sigma_c,
               const std::vector<float> &window, std::vector<std::vector<float>> &out) {
  const unsigned chnls = (unsigned)noisy.size();
  const unsigned max_n = st.grouping ? st.p.max_group : 1;
  std::vector<Accumulator> acc(chnls);
  for (auto &a : acc) a.reset(wp, hp);
  std::vector<float> blk(max_n * kBlockSize), pblk(max_n * kBlockSize);
  std::vector<float> est(max_n * kBlockSize), tmp(max_n * kBlockSize);
  std::vector<Match> group;
  const Bior8 ws;
  const float *gain = coefficient_noise_gains(st.tau);
  const float tau_match = st.p.tau_match * match_sigma * match_sigma;
  PrefilteredBlocks prefiltered(match_plane, wp, st.prefilter > 0.f ? 2 * st.p.radius + 1 : 1,
                                st.prefilter * match_sigma);

  for (unsigned y : grid(hp, st.p.step))
    for (unsigned x : grid(wp, st.p.step)) {
      if (st.grouping && st.prefilter > 0.f)
        match_blocks(prefiltered, wp, hp, x, y, st.p.radius, tau_match, max_n, group);
      else if (st.grouping)
        match_blocks(match_plane, wp, hp, x, y, st.p.radius, tau_match, max_n, group);
      else
        group.assign(1, Match{0.f, y * wp + x});
      const unsigned n = (unsigned)group.size();
      const float inv_n = 1.f / (float)n;

      for (unsigned c = 0; c < chnls; c++) {
        for (unsigned j = 0; j < n; j++)
          block_forward(st.tau, noisy[c].data() + group[j].pos, wp, &blk[j * kBlockSize], ws);
        hadamard_stack(blk.data(), tmp.data(), n);
        if (st.wiener) {
          for (unsigned j = 0; j < n; j++)
            block_forward(st.tau, (*pilot)[c].data() + group[j].pos, wp, &pblk[j * kBlockSize], ws);
          hadamard_stack(pblk.data(), tmp.data(), n);
        }

        // The unnormalised Hadamard transform multiplies the noise variance
        // by n; gain[q] is coefficient q's own noise level.
        const float noise_var = sigma_c[c] * sigma_c[c] * (float)n;
        float weight;
        if (!st.wiener) {
          const float thr = st.p.lambda * std::sqrt(noise_var);
          unsigned kept = 0;
          for (unsigned j = 0; j < n; j++)
            for (unsigned q = 0; q < kBlockSize; q++) {
              float &v = blk[j * kBlockSize + q];
              if (std::fabs(v) < thr * gain[q])
                v = 0.f;
              else
                kept++;
            }
          weight = 1.f / (float)std::max(kept, 1u);
        } else {
          float energy = 0.f;
          for (unsigned j = 0; j < n; j++)
            for (unsigned q = 0; q < kBlockSize; q++) {
              const float p2 = pblk[j * kBlockSize + q] * pblk[j * kBlockSize + q];
              const float nv = noise_var * gain[q] * gain[q];
              const float g = p2 + nv > 0.f ? p2 / (p2 + nv) : 1.f;
              blk[j * kBlockSize + q] *= g;
              energy += g * g;
            }
          weight = energy > 0.f ? 1.f / energy : 1.f;
        }

        // Applied twice the transform multiplies by n.
        hadamard_stack(blk.data(), tmp.data(), n);
        if (n > 1)
          for (unsigned i = 0; i < n * kBlockSize; i++) blk[i] *= inv_n;
        for (unsigned j = 0; j < n; j++) {
          float *e = est.data() + j * kBlockSize;
          block_inverse(st.tau, blk.data() + j * kBlockSize, e, kBlock);
          float wj = weight;
          if (st.use_sd) {
            double s = 0.0, s2 = 0.0;
            for (unsigned q = 0; q < kBlockSize; q++) {
              s += e[q];
              s2 += (double)e[q] * e[q];
            }
            const double mean = s / kBlockSize;
            const double var = std::max(s2 / kBlockSize - mean * mean, 0.0);
            // Floor: a flat estimate must not outweigh everything around it.
            wj = (float)(1.0 / std::max(var, 1e-2));
          }
          acc[c].add(group[j].pos, e, wj, window);
        }
      }
    }
  out.resize(chnls);
  for (unsigned c = 0; c < chnls; c++) acc[c].finish(out[c], noisy[c]);
}

}  // namespace

Params params_for(float /*sigma*/, bool grouping) {
  Params p;
  p.grouping = grouping;
  p.kaiser_beta = 2.f;
  p.prefilter_lambda = 2.f;
  if (!grouping) {
    // Every overlapping block, each filtered alone (the first core). With a
    // step of one every sample gets 64 estimates and a flat window averages
    // them best (measured: 0.1-0.2 dB over a Kaiser window of beta 2).
    p.kaiser_beta = 0.f;
    p.prefilter = false;
    p.hard = {1, 0, 1, 0.f, 3.f};
    p.wien = {1, 0, 1, 0.f, 0.f};
    return p;
  }
  // Measured with scripts/quality on seven photographs at sigma 10, 25, 50
  // and 75 (averages of the final estimate):
  // - reference step 4 and search radius 12 cost 0.05-0.08 dB against step 3
  //   and radius 16 and run in 40% of the time;
  // - groups of 16 in both stages: 32 gains nothing (within 0.01 dB, or
  //   loses up to 0.03 at sigma 50) for twice the filtering work;
  // - what decides a group is the ranking, not the distance limit: limits of
  //   8-32 sigma^2 (stage 1) and 4-8 sigma^2 (stage 2) all fill the groups
  //   and agree within 0.02 dB, 2 sigma^2 and below leave groups half empty
  //   and lose 0.3 dB; the limits only keep clearly different blocks out;
  // - hard threshold 2.6 sigma (of each coefficient's own noise level): 2.5
  //   and 2.7 lose 0.01-0.03 dB, 3.0 loses 0.1 dB;
  // - matching at high noise on thresholded DCT coefficients (threshold
  //   0.5-2.5 sigma) gives a slightly better basic estimate at sigma 75 but
  //   a worse final one at sigma 50 and 75 (by 0.02-0.2 dB), so it stays
  //   off; the noisy distances rank well enough up to sigma 75.
  // Since one set of values is best or within 0.02 dB of best at every
  // noise level measured, it serves all of them.
  p.prefilter = false;
  p.hard = {4, 12, 16, 16.f, 2.6f};
  p.wien = {4, 12, 16, 8.f, 0.f};
  return p;
}

void denoise(float sigma, const std::vector<float> &noisy, std::vector<float> &basic,
             std::vector<float> &final_estimate, unsigned width, unsigned height, unsigned chnls,
             bool useSD_h, bool useSD_w, unsigned tau_hard, unsigned tau_wien, unsigned color_space,
             const Params &params) {
  const unsigned npix = width * height;
  const unsigned space = chnls == 3 ? color_space : 3;
  const unsigned wp = width + 2 * kPad, hp = height + 2 * kPad;

  std::vector<float> work(noisy.begin(), noisy.begin() + (size_t)npix * chnls);
  if (chnls == 3) colour_forward(work, work, npix, space);
  float sigma_c[3] = {sigma, sigma, sigma};
  if (chnls == 3)
    for (unsigned c = 0; c < 3; c++) sigma_c[c] = sigma * colour_noise_gain(space, c);

  std::vector<float> window;
  kaiser_window(params.kaiser_beta, window);

  std::vector<std::vector<float>> noisy_p, basic_p, final_p;
  pad_planes(work, width, height, chnls, noisy_p);
  std::vector<float>().swap(work);

  // Stage 1, matched on the noisy blocks, or with params.prefilter on their
  // thresholded DCT coefficients (off: see params_for).
  const float match_sigma =
      noisy_p.size() == 3 && space == TARNEL_RGB ? sigma / std::sqrt(3.f) : sigma_c[0];
  const Stage hard{false,       tau_hard,        useSD_h,
                   params.hard, params.grouping, params.prefilter ? params.prefilter_lambda : 0.f};
  std::vector<float> mean_plane;
  run_stage(hard, noisy_p, nullptr, matching_plane(noisy_p, space, mean_plane), match_sigma, wp, hp,
            sigma_c, window, basic_p);
  crop_planes(basic_p, width, height, basic);

  // Stage 2: groups from the basic estimate, re-padded from its cropped form
  // so that its border mirrors the estimate exactly as the noisy one does.
  pad_planes(basic, width, height, chnls, basic_p);
  const Stage wien{true, tau_wien, useSD_w, params.wien, params.grouping, 0.f};
  run_stage(wien, noisy_p, &basic_p, matching_plane(basic_p, space, mean_plane), match_sigma, wp,
            hp, sigma_c, window, final_p);
  crop_planes(final_p, width, height, final_estimate);

  if (chnls == 3) {
    colour_inverse(basic, basic, npix, space);
    colour_inverse(final_estimate, final_estimate, npix, space);
  }
}

}  // namespace tarnel
