#include "tarnel/stages.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "parallel/parallel.h"
#include "tarnel/aggregation.h"
#include "tarnel/block_matching.h"
#include "tarnel/colour.h"
#include "tarnel/kernels.h"
#include "tarnel/ordered_jobs.h"

namespace tarnel {

namespace {

// Reference rows per band. Each band aggregates into its own buffer and the
// buffers are added into the image in band order, so the sums, and with
// them the bits of the result, do not depend on how bands are shared among
// threads. Eight rows keep the band's margin (the search radius above and
// below) small against its height.
const unsigned kBandRefRows = 8;

// Runs body(begin, end) over [0, n) in ranges on up to `threads` threads,
// for the element-wise passes over rows of row_samples samples.
void for_rows(std::size_t n, unsigned threads, std::size_t row_samples,
              const std::function<void(std::size_t, std::size_t)> &body) {
  dctsuite::parallel_for(n, threads, dctsuite::min_rows_per_chunk(row_samples), body);
}

// The same over samples.
void for_rows(std::size_t n, unsigned threads,
              const std::function<void(std::size_t, std::size_t)> &body) {
  for_rows(n, threads, 1, body);
}

// Index i of a row of n >= 1 samples mirrored out on both sides.
unsigned mirror(long i, long n) {
  if (n <= 1) return 0;
  const long p = 2 * n;
  long m = i % p;
  if (m < 0) m += p;
  return (unsigned)(m < n ? m : p - 1 - m);
}

// Padded copies of the planes of img (w x h, chnls planes).
void pad_planes(const float *img, unsigned w, unsigned h, unsigned chnls, unsigned threads,
                std::vector<std::vector<float>> &planes) {
  const unsigned wp = w + 2 * kPad, hp = h + 2 * kPad;
  planes.resize(chnls);
  for (unsigned c = 0; c < chnls; c++) planes[c].resize((size_t)wp * hp);
  for_rows((size_t)chnls * hp, threads, wp, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; k++) {
      const unsigned c = (unsigned)(k / hp), y = (unsigned)(k % hp);
      const float *src = img + (size_t)c * w * h;
      const unsigned sy = mirror((long)y - kPad, h);
      for (unsigned x = 0; x < wp; x++)
        planes[c][(size_t)y * wp + x] = src[(size_t)sy * w + mirror((long)x - kPad, w)];
    }
  });
}

void crop_planes(const std::vector<std::vector<float>> &planes, unsigned w, unsigned h,
                 unsigned threads, std::vector<float> &img) {
  const unsigned wp = w + 2 * kPad;
  img.resize((size_t)w * h * planes.size());
  for_rows(planes.size() * h, threads, w, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; k++) {
      const size_t c = k / h;
      const unsigned y = (unsigned)(k % h);
      const float *row = planes[c].data() + (size_t)(y + kPad) * wp + kPad;
      std::copy(row, row + w, img.begin() + c * w * h + (size_t)y * w);
    }
  });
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
                                         unsigned space, unsigned threads,
                                         std::vector<float> &mean) {
  if (planes.size() != 3 || space != TARNEL_RGB) return planes[0];
  mean.resize(planes[0].size());
  for_rows(mean.size(), threads, [&](std::size_t begin, std::size_t end) {
    for (size_t i = begin; i < end; i++)
      mean[i] = (planes[0][i] + planes[1][i] + planes[2][i]) / 3.f;
  });
  return mean;
}

struct Stage {
  bool wiener;
  unsigned tau;
  bool use_sd;
  StageParams p;
  bool grouping;
};

struct StageInput {
  const std::vector<std::vector<float>> &noisy;
  const std::vector<std::vector<float>> *pilot;
  const std::vector<float> &match_plane;
  float match_sigma;
  unsigned wp, hp;
  const float *sigma_c;
  const std::vector<float> &window;
};

// Filters the reference blocks of rows ys (x positions xs) of one band: for
// each, group similar blocks (on the match plane), filter each channel's
// stack in the 2-D transform times a Hadamard transform along the stack,
// and aggregate into acc (one per channel).
void filter_band(const Stage &st, const StageInput &in, const std::vector<unsigned> &xs,
                 const unsigned *ys, std::size_t ny, std::vector<Accumulator> &acc) {
  const unsigned chnls = (unsigned)in.noisy.size(), wp = in.wp, hp = in.hp;
  const unsigned max_n = st.grouping ? st.p.max_group : 1;
  std::vector<float> blk(max_n * kBlockSize), pblk(max_n * kBlockSize);
  // One block of estimate at a time: it goes into the sums at once.
  std::vector<float> est(kBlockSize), tmp(max_n * kBlockSize);
  std::vector<Match> group;
  const Bior8 ws;
  const float *gain = coefficient_noise_gains(st.tau);
  const float tau_match = st.p.tau_match * in.match_sigma * in.match_sigma;
  const Kernels &k = kernels();
  const bool dct = st.tau != TARNEL_BIOR;
  float level[kBlockSize];
  RowMatcher matcher(in.match_plane, wp, hp, st.p.radius, tau_match, max_n);

  for (std::size_t iy = 0; iy < ny; iy++)
    for (unsigned ix = 0; ix < xs.size(); ix++) {
      const unsigned x = xs[ix], y = ys[iy];
      if (st.grouping)
        matcher.match(xs.data(), (unsigned)xs.size(), y, ix, group);
      else
        group.assign(1, Match{0.f, y * wp + x});
      const unsigned n = (unsigned)group.size();
      const float inv_n = 1.f / (float)n;

      for (unsigned c = 0; c < chnls; c++) {
        for (unsigned j = 0; j < n; j++) {
          const float *b = in.noisy[c].data() + group[j].pos;
          if (dct)
            k.dct_forward(b, wp, &blk[j * kBlockSize]);
          else
            bior8x8_forward(b, wp, &blk[j * kBlockSize], ws);
        }
        k.hadamard(blk.data(), tmp.data(), n, 1.f);
        if (st.wiener) {
          for (unsigned j = 0; j < n; j++) {
            const float *b = (*in.pilot)[c].data() + group[j].pos;
            if (dct)
              k.dct_forward(b, wp, &pblk[j * kBlockSize]);
            else
              bior8x8_forward(b, wp, &pblk[j * kBlockSize], ws);
          }
          k.hadamard(pblk.data(), tmp.data(), n, 1.f);
        }

        // The unnormalised Hadamard transform multiplies the noise variance
        // by n; gain[q] is coefficient q's own noise level.
        const float noise_var = in.sigma_c[c] * in.sigma_c[c] * (float)n;
        float weight;
        if (!st.wiener) {
          const float thr = st.p.lambda * std::sqrt(noise_var);
          for (unsigned q = 0; q < kBlockSize; q++) level[q] = thr * gain[q];
          weight = 1.f / (float)std::max(k.threshold(blk.data(), n, level), 1u);
        } else {
          for (unsigned q = 0; q < kBlockSize; q++) level[q] = noise_var * gain[q] * gain[q];
          const float energy = k.wiener(blk.data(), pblk.data(), n, level);
          weight = energy > 0.f ? 1.f / energy : 1.f;
        }
        // Applied twice the transform multiplies by n.
        k.hadamard(blk.data(), tmp.data(), n, inv_n);
        for (unsigned j = 0; j < n; j++) {
          // Unless its spread weighs it, the block goes into the sums
          // straight from the inverse (the same bits as writing it out).
          if (dct && !st.use_sd) {
            acc[c].add_inverse(group[j].pos, blk.data() + j * kBlockSize, weight, in.window);
            continue;
          }
          float *e = est.data();
          if (dct)
            k.dct_inverse(blk.data() + j * kBlockSize, e, kBlock);
          else
            bior8x8_inverse(blk.data() + j * kBlockSize, e, kBlock);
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
          acc[c].add(group[j].pos, e, wj, in.window);
        }
      }
    }
}

// One stage over the padded planes into `total` (one accumulator per
// channel over the whole padded plane), on `threads` threads.
void run_stage(const Stage &st, const StageInput &in, unsigned threads,
               std::vector<Accumulator> &total) {
  const unsigned chnls = (unsigned)in.noisy.size(), wp = in.wp, hp = in.hp;
  const std::vector<unsigned> ys = grid(hp, st.p.step), xs = grid(wp, st.p.step);
  const std::size_t nbands = (ys.size() + kBandRefRows - 1) / kBandRefRows;
  const unsigned reach = st.grouping ? st.p.radius : 0;
  total.resize(chnls);
  for (auto &a : total) a.reset(wp, 0, hp);

  // Threads take the next band when free and its buffer is added into the
  // image once every band before it is, in band order. Each buffer holds a
  // band of the image's width; a quarter more than the threads lets a
  // thread go on while an earlier band is still running (waves of one band
  // per thread left threads idle at every wave's end).
  OrderedJobs jobs;
  jobs.count = nbands;
  const unsigned workers = std::min(threads, dctsuite::process_cpus());
  jobs.slots = std::min<std::size_t>(nbands, workers <= 1 ? 1 : workers + workers / 4 + 1);
  std::vector<std::vector<Accumulator>> bands(jobs.slots);
  jobs.run = [&](std::size_t k, std::size_t slot) {
    const std::size_t i0 = k * kBandRefRows;
    const std::size_t i1 = std::min(ys.size(), i0 + kBandRefRows);
    const unsigned top = ys[i0] > reach ? ys[i0] - reach : 0;
    const unsigned bottom = std::min(hp, ys[i1 - 1] + reach + (unsigned)kBlock);
    bands[slot].resize(chnls);
    for (auto &a : bands[slot]) a.reset(wp, top, bottom - top);
    filter_band(st, in, xs, ys.data() + i0, i1 - i0, bands[slot]);
  };
  jobs.merge = [&](std::size_t, std::size_t slot) {
    for (unsigned c = 0; c < chnls; c++) bands[slot][c].add_to(total[c], 0, hp);
  };
  run_ordered(jobs, threads);
}

// Finishes each channel's sums into img (w x h planes).
void finish_planes(const std::vector<Accumulator> &acc,
                   const std::vector<std::vector<float>> &fallback, unsigned w, unsigned h,
                   unsigned threads, std::vector<float> &img) {
  img.resize((size_t)w * h * acc.size());
  for_rows(acc.size() * h, threads, w, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; k++) {
      const size_t c = k / h;
      const unsigned y = (unsigned)(k % h);
      acc[c].finish(img.data() + c * w * h, kPad, fallback[c], y, y + 1);
    }
  });
}

}  // namespace

void two_stages(const Options &opt, const Params &params, const std::vector<float> &noisy,
                unsigned width, unsigned height, unsigned chnls, std::vector<float> &basic,
                std::vector<float> &final_estimate) {
  const float sigma = opt.sigma;
  const unsigned npix = width * height;
  const unsigned space = chnls == 3 ? opt.color_space : TARNEL_RGB;
  const unsigned wp = width + 2 * kPad, hp = height + 2 * kPad;

  float sigma_c[3] = {sigma, sigma, sigma};
  std::vector<std::vector<float>> noisy_p, basic_p;
  {
    // RGB planes are padded as they are.
    std::vector<float> work;
    if (chnls == 3) {
      if (space != TARNEL_RGB) colour_forward(noisy, work, npix, space, opt.threads);
      for (unsigned c = 0; c < 3; c++) sigma_c[c] = sigma * colour_noise_gain(space, c);
    }
    pad_planes(work.empty() ? noisy.data() : work.data(), width, height, chnls, opt.threads,
               noisy_p);
  }
  std::vector<float> window;
  kaiser_window(params.kaiser_beta, window);

  // Stage 1, matched on the noisy blocks.
  const float match_sigma =
      noisy_p.size() == 3 && space == TARNEL_RGB ? sigma / std::sqrt(3.f) : sigma_c[0];
  std::vector<float> mean_plane;
  std::vector<Accumulator> acc;
  {
    const Stage hard{false, opt.tau_hard, opt.sd_hard, params.hard, params.grouping};
    const StageInput in{
        noisy_p,     nullptr, matching_plane(noisy_p, space, opt.threads, mean_plane),
        match_sigma, wp,      hp,
        sigma_c,     window};
    run_stage(hard, in, opt.threads, acc);
  }
  finish_planes(acc, noisy_p, width, height, opt.threads, basic);

  // Stage 2: groups from the basic estimate, padded from its cropped form
  // so that its border mirrors the estimate exactly as the noisy one does.
  pad_planes(basic.data(), width, height, chnls, opt.threads, basic_p);
  std::vector<float>().swap(basic);
  {
    const Stage wien{true, opt.tau_wien, opt.sd_wien, params.wien, params.grouping};
    const StageInput in{
        noisy_p,     &basic_p, matching_plane(basic_p, space, opt.threads, mean_plane),
        match_sigma, wp,       hp,
        sigma_c,     window};
    run_stage(wien, in, opt.threads, acc);
  }
  std::vector<float>().swap(mean_plane);
  std::vector<std::vector<float>>().swap(noisy_p);
  crop_planes(basic_p, width, height, opt.threads, basic);
  finish_planes(acc, basic_p, width, height, opt.threads, final_estimate);
  std::vector<Accumulator>().swap(acc);
  std::vector<std::vector<float>>().swap(basic_p);

  if (chnls == 3) {
    colour_inverse(basic, basic, npix, space, opt.threads);
    colour_inverse(final_estimate, final_estimate, npix, space, opt.threads);
  }
}

unsigned band_rows(const StageParams &stage) { return kBandRefRows * stage.step; }

}  // namespace tarnel
