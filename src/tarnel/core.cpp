#include "tarnel/core.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include "parallel/parallel.h"
#include "tarnel/aggregation.h"
#include "tarnel/block_matching.h"
#include "tarnel/block_transform.h"
#include "tarnel/clipping.h"
#include "tarnel/colour.h"
#include "tarnel/kernels.h"
#include "tarnel/ordered_jobs.h"
#include "tarnel/window.h"

namespace tarnel {

namespace {

// Border added on every side so that edge pixels are covered by as many
// blocks as inner ones; mirrored, which keeps edges free of artificial jumps.
const unsigned kPad = kBlock;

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
  float prefilter;  // > 0: match on DCT coefficients thresholded at this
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
  PrefilteredBlocks prefiltered(in.match_plane, wp, st.prefilter > 0.f ? 2 * st.p.radius + 1 : 1,
                                st.prefilter * in.match_sigma);
  RowMatcher matcher(in.match_plane, wp, hp, st.p.radius, tau_match, max_n);

  for (std::size_t iy = 0; iy < ny; iy++)
    for (unsigned ix = 0; ix < xs.size(); ix++) {
      const unsigned x = xs[ix], y = ys[iy];
      if (st.grouping && st.prefilter > 0.f)
        match_blocks(prefiltered, wp, hp, x, y, st.p.radius, tau_match, max_n, group);
      else if (st.grouping)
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
  // per thread left threads idle at every wave's end: 2000x1500 colour ran
  // at 6.3 of 15 threads).
  OrderedJobs jobs;
  jobs.count = nbands;
  jobs.slots = std::min<std::size_t>(nbands, threads <= 1 ? 1 : threads + threads / 4 + 1);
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

// A fixed sequence of signs (+1 / -1), the probe of the divergence estimate.
float probe_sign(std::uint64_t &state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return (state >> 33) & 1 ? 1.f : -1.f;
}

// The tiles on which the mix is judged: the image cut into cells of kTile
// to 2 kTile - 1 samples a side, of which every kTileEvery-th along
// diagonal stripes (so that the sample spans both axes). When that leaves
// fewer than four, every cell, or, if no second stage-1 threshold is
// judged, the whole image as one tile: its runs on y are then the image's
// own estimates and only those on the moved input cost extra (one
// two-stage run of the image fewer), and over four draws at sigma 25-75
// its mix factors did as well or better on every photograph. The two
// stage-1 thresholds judged on the whole image lost 0.3 dB on a picture
// whose cells judge them right (phantom_grey at sigma 5, three draws of
// four), so that judgement keeps the cells.
// Past kMaxTiles the estimate hardly gains while its cost grows with the
// image, so large images keep that many, evenly spread over the sample.
const unsigned kTile = 128, kTileEvery = 4, kTileMargin = 16, kMaxTiles = 16;

Params params_of(const Options &opt);

std::vector<Rect> sample_tiles(const Options &opt, unsigned w, unsigned h) {
  const unsigned nx = std::max(1u, w / kTile), ny = std::max(1u, h / kTile);
  const auto cell = [&](unsigned i, unsigned j) {
    const unsigned x0 = (unsigned)((uint64_t)i * w / nx),
                   x1 = (unsigned)((uint64_t)(i + 1) * w / nx);
    const unsigned y0 = (unsigned)((uint64_t)j * h / ny),
                   y1 = (unsigned)((uint64_t)(j + 1) * h / ny);
    return Rect{x0, y0, x1 - x0, y1 - y0};
  };
  std::vector<Rect> tiles;
  for (unsigned j = 0; j < ny; j++)
    for (unsigned i = 0; i < nx; i++)
      if ((i + 3 * j) % kTileEvery == 0) tiles.push_back(cell(i, j));
  if (tiles.size() < 4) {
    if (!(params_of(opt).hard_lambda_alt > 0.f)) return {Rect{0, 0, w, h}};
    tiles.clear();
    for (unsigned j = 0; j < ny; j++)
      for (unsigned i = 0; i < nx; i++) tiles.push_back(cell(i, j));
  }
  if (tiles.size() > kMaxTiles) {
    std::vector<Rect> kept(kMaxTiles);
    for (size_t k = 0; k < kMaxTiles; k++) kept[k] = tiles[k * tiles.size() / kMaxTiles];
    tiles.swap(kept);
  }
  return tiles;
}

// The terms of Stein's unbiased risk estimate of a mix a T + (1 - a) D on
// one tile: r.d and d.d with r = y - D, d = T - D, and the divergences of
// T and D, each by one run on the input moved by eps along a sign probe b:
// div F ~ b . (F(y + eps b) - F(y)) / eps. A tile's runs are independent
// jobs, so that the tiles' runs together fill the threads.
struct TileRuns {
  Rect t;
  std::vector<float> y, moved, b;
  // T and D on y and on the moved input, then T with the other stage-1
  // threshold on both (when there is one).
  enum { kT, kTMoved, kD, kDMoved, kAlt, kAltMoved, kRuns };
  std::vector<float> out[kRuns];
};

// The runs a tile needs: the last two only with a second stage-1 threshold.
unsigned tile_runs(const Options &plain) {
  return plain.params.hard_lambda_alt > 0.f ? TileRuns::kRuns : TileRuns::kAlt;
}

void tile_inputs(const Options &plain, const std::vector<float> &noisy, unsigned w, unsigned h,
                 unsigned chnls, const Rect &t, std::uint64_t seed, TileRuns &r) {
  const float eps = 0.1f * plain.sigma;
  const size_t n = (size_t)t.w * t.h * chnls;
  r.t = t;
  r.y.resize(n);
  r.moved.resize(n);
  r.b.resize(n);
  std::uint64_t state = seed;
  for (unsigned c = 0; c < chnls; c++)
    for (unsigned row = 0; row < t.h; row++)
      for (unsigned x = 0; x < t.w; x++) {
        const size_t i = ((size_t)c * t.h + row) * t.w + x;
        r.y[i] = noisy[((size_t)c * h + t.y + row) * w + t.x + x];
        r.b[i] = probe_sign(state);
        r.moved[i] = r.y[i] + eps * r.b[i];
      }
}

// Run k of a tile on `threads` threads (the bits do not depend on them);
// a two-stage run's basic estimate goes to basic.
void tile_run(const Options &plain, unsigned chnls, unsigned k, TileRuns &r, unsigned threads,
              std::vector<float> &basic) {
  const Rect &t = r.t;
  const std::vector<float> &in = k % 2 == 0 ? r.y : r.moved;
  if (k == TileRuns::kD || k == TileRuns::kDMoved) {
    window_estimate(in, r.out[k], t.w, t.h, chnls, plain.sigma, threads);
  } else {
    Options o = k < TileRuns::kAlt ? plain : with_choice(plain, true);
    o.threads = threads;
    denoise(o, in, t.w, t.h, chnls, basic, r.out[k]);
  }
}

MixTerms tile_sums(const Options &plain, unsigned chnls, const TileRuns &r) {
  const float eps = 0.1f * plain.sigma;
  const Rect &t = r.t;
  const size_t n = r.y.size();
  const std::vector<float> &y = r.y, &b = r.b;
  const std::vector<float> &tv = r.out[TileRuns::kT], &tm = r.out[TileRuns::kTMoved];
  const std::vector<float> &dv = r.out[TileRuns::kD], &dm = r.out[TileRuns::kDMoved];
  const std::vector<float> &av = r.out[TileRuns::kAlt], &am = r.out[TileRuns::kAltMoved];
  const bool alt = tile_runs(plain) == TileRuns::kRuns;
  MixTerms m;
  m.samples = (double)n;
  // Sums over the tile's inside, where the tile's estimates behave as the
  // whole image's do (its own border sees fewer similar blocks). Noise
  // clipped to the byte range (a noisy 8-bit image) is not the Gaussian
  // noise the risk estimate assumes: at an end that was clipped only the
  // samples whose window estimate lies 3 sigma or more from it count (their
  // noise reaches the end once in 700 draws). Counting every sample, the
  // estimate picked the window estimate alone at sigma 75, 1.5-1.8 dB
  // below the basic one; mixing no image with more than 0.5% of its
  // samples at 0 or 255 left cell_grey at sigma 10 0.43 dB below the
  // window estimate.
  const ClipEnds ends = clipped_ends(y.data(), n);
  const float lo = ends.lo ? 3.f * plain.sigma : -INFINITY;
  const float hi = ends.hi ? 255.f - 3.f * plain.sigma : INFINITY;
  const unsigned mx = std::min(kTileMargin, (t.w - 1) / 4),
                 my = std::min(kTileMargin, (t.h - 1) / 4);
  for (unsigned c = 0; c < chnls; c++)
    for (unsigned r = my; r < t.h - my; r++)
      for (unsigned x = mx; x < t.w - mx; x++) {
        const size_t i = ((size_t)c * t.h + r) * t.w + x;
        if (dv[i] < lo || dv[i] > hi) continue;
        const double d = (double)tv[i] - dv[i];
        m.rd += ((double)y[i] - dv[i]) * d;
        m.dd += d * d;
        m.div_t += (double)b[i] * ((double)tm[i] - tv[i]);
        m.div_d += (double)b[i] * ((double)dm[i] - dv[i]);
        m.rt += ((double)y[i] - tv[i]) * ((double)y[i] - tv[i]);
        m.inside++;
        if (alt) {
          const double d2 = (double)av[i] - dv[i];
          m.rd_alt += ((double)y[i] - dv[i]) * d2;
          m.dd_alt += d2 * d2;
          m.div_alt += (double)b[i] * ((double)am[i] - av[i]);
          m.rt_alt += ((double)y[i] - av[i]) * ((double)y[i] - av[i]);
        }
      }
  m.div_t /= eps;
  m.div_d /= eps;
  m.div_alt /= eps;
  return m;
}

MixTerms mix_terms(const Options &plain, const std::vector<float> &noisy, unsigned w, unsigned h,
                   unsigned chnls, const Rect &t, std::uint64_t seed) {
  TileRuns r;
  tile_inputs(plain, noisy, w, h, chnls, t, seed, r);
  std::vector<float> basic;
  for (unsigned k = 0; k < tile_runs(plain); k++)
    tile_run(plain, chnls, k, r, plain.threads, basic);
  return tile_sums(plain, chnls, r);
}

// The terms of every sample tile, for blend_choice: every run of every tile
// a job of its own, the two-stage runs (several times the window
// denoiser's cost) first, so that the last jobs are short.
std::vector<MixTerms> tile_terms(const Options &opt, const std::vector<float> &noisy, unsigned w,
                                 unsigned h, unsigned chnls, const std::vector<Rect> &tiles) {
  const Options plain = unblended(opt);
  std::vector<TileRuns> runs(tiles.size());
  for (size_t k = 0; k < tiles.size(); k++)
    tile_inputs(plain, noisy, w, h, chnls, tiles[k], 0x5eed + k, runs[k]);
  std::vector<std::pair<size_t, unsigned>> jobs;
  for (unsigned k : {TileRuns::kT, TileRuns::kTMoved, TileRuns::kAlt, TileRuns::kAltMoved,
                     TileRuns::kD, TileRuns::kDMoved})
    if (k < tile_runs(plain))
      for (size_t i = 0; i < tiles.size(); i++) jobs.push_back({i, k});
  dctsuite::parallel_for_each(jobs.size(), opt.threads, [&](std::size_t j) {
    std::vector<float> basic;
    tile_run(plain, chnls, jobs[j].second, runs[jobs[j].first], 1, basic);
  });
  std::vector<MixTerms> terms(tiles.size());
  for (size_t k = 0; k < tiles.size(); k++) terms[k] = tile_sums(plain, chnls, runs[k]);
  return terms;
}

// final = a * final + (1 - a) * D, D the 16x16 DCT window estimate
// (window.h; made here unless d holds it already).
void blend_with_window(const Options &opt, double a, const std::vector<float> &noisy, unsigned w,
                       unsigned h, unsigned chnls, std::vector<float> &d,
                       std::vector<float> &final_estimate) {
  if (a >= 1.0) return;
  if (d.size() != noisy.size()) window_estimate(noisy, d, w, h, chnls, opt.sigma, opt.threads);
  for_rows(d.size(), opt.threads, [&](std::size_t begin, std::size_t end) {
    blend_mix(a, d.data() + begin, final_estimate.data() + begin, end - begin);
  });
}

// The parameters a call runs with: its own, or those for its sigma.
Params params_of(const Options &opt) {
  return opt.use_params ? opt.params : params_for(opt.sigma, true);
}

}  // namespace

Options unblended(const Options &opt) {
  Options plain = opt;
  plain.params = params_of(opt);
  plain.use_params = true;
  plain.params.blend = false;
  plain.params.unclip = false;
  plain.threads = 1;
  return plain;
}

bool blends(const Options &opt, unsigned width, unsigned height) {
  const Params params = params_of(opt);
  // The window denoiser needs 16 x 16 samples.
  return params.blend && params.grouping && opt.sigma > 0.f && width >= 16 && height >= 16;
}

PieceGeometry piece_geometry(const Options &opt) {
  const Params params = params_of(opt);
  const auto lcm = [](unsigned a, unsigned b) {
    unsigned m = a;
    while (m % b != 0) m += a;
    return m;
  };
  // A block covering a sample joins the group of a reference within the
  // search radius, which ranks the blocks within the radius around it.
  unsigned reach = 0;
  for (const StageParams *st : {&params.hard, &params.wien})
    reach += 2 * (params.grouping ? st->radius : 0) + (unsigned)kBlock - 1;
  return {lcm(band_rows(params.hard), band_rows(params.wien)),
          lcm(params.hard.step, params.wien.step), reach};
}

std::vector<Rect> blend_tiles(const Options &opt, unsigned width, unsigned height) {
  return sample_tiles(opt, width, height);
}

MixTerms blend_terms(const Options &opt, const std::vector<float> &tile, unsigned tile_w,
                     unsigned tile_h, unsigned chnls, std::size_t index) {
  return mix_terms(unblended(opt), tile, tile_w, tile_h, chnls, Rect{0, 0, tile_w, tile_h},
                   0x5eed + index);
}

Options with_choice(const Options &opt, bool alt) {
  Options o = opt;
  o.params = params_of(opt);
  o.use_params = true;
  if (alt && o.params.hard_lambda_alt > 0.f) o.params.hard.lambda = o.params.hard_lambda_alt;
  return o;
}

// The final mix a T + (1 - a) D, D the 16x16 DCT window estimate, takes the
// a in [0.25, 1] that minimises, on the sample tiles, Stein's unbiased
// estimate of the mean squared error
//   |y - f_a|^2 - N sigma^2 + 2 sigma^2 (a div T + (1 - a) div D),
// i.e. a = (r.d - sigma^2 (div T - div D)) / d.d. The two stages and the
// window denoiser fail on different structures (grouping on smooth,
// low-contrast areas, where blocks of 8 average too little), so their mix
// beats both there. The same estimate, |y - T|^2 + 2 sigma^2 div T, judges
// the second stage made with either stage-1 threshold.
MixChoice blend_choice(const std::vector<MixTerms> &terms, float sigma) {
  MixTerms sum;
  for (const MixTerms &m : terms) {
    sum.rd += m.rd;
    sum.dd += m.dd;
    sum.div_t += m.div_t;
    sum.div_d += m.div_d;
    sum.rt += m.rt;
    sum.inside += m.inside;
    sum.samples += m.samples;
    sum.rd_alt += m.rd_alt;
    sum.dd_alt += m.dd_alt;
    sum.div_alt += m.div_alt;
    sum.rt_alt += m.rt_alt;
  }
  // Too few samples far enough from clipped ends (a quarter or more of the
  // tiles' samples when nothing was clipped): unmixed.
  if (sum.inside * 8.0 < sum.samples) return {false, 1.0};
  // At least a quarter of the second stage. The probe's noise moves the
  // estimated a a long way on a smooth picture (cell_grey at sigma 25: 0.0,
  // 0.15, 0.5 and 0.7 for four probes, 0.4-0.75 with all 16 of its 128 px
  // cells as tiles), while the best a found with the clean images of the
  // 14 photographs at sigma 5-75 is never below 0.25 (cell_grey at sigma 5;
  // 0.53 at least on the seven photographs first tuned on, 0.25 on the
  // others). At a = 0 cell_grey gained +0.0 / +0.07 dB at sigma 5 / 25, at
  // 0.25 it gains +0.11 / +0.28.
  const double kMinShare = 0.25;
  const double s2 = (double)sigma * sigma;
  // The two thresholds' second stages are alike, so the common probe's
  // noise largely cancels in the difference of their risks. Per sample of
  // the tiles' insides it had the sign of the true difference of their
  // mean squared errors on the 14 photographs at sigma 5 and 10 wherever
  // it was beyond 0.003 sigma^2 (0.075 at sigma 5; the largest of the
  // wrong sign was 0.06, rocket_rgb at sigma 5, where the tiles miss most
  // of the picture's detail).
  const bool alt = sum.dd_alt > 0.0 && sum.rt_alt - sum.rt + 2.0 * s2 * (sum.div_alt - sum.div_t) <
                                           -0.003 * s2 * sum.inside;
  const double rd = alt ? sum.rd_alt : sum.rd, dd = alt ? sum.dd_alt : sum.dd;
  const double div = alt ? sum.div_alt : sum.div_t;
  return {alt,
          dd > 0.0 ? std::min(1.0, std::max(kMinShare, (rd - s2 * (div - sum.div_d)) / dd)) : 1.0};
}

void blend_mix(double a, const float *window, float *final_estimate, std::size_t count) {
  if (a >= 1.0) return;
  for (size_t i = 0; i < count; i++)
    final_estimate[i] = (float)(a * final_estimate[i] + (1.0 - a) * window[i]);
}

void blend_mix(double a, const std::vector<float> &window, std::vector<float> &final_estimate) {
  blend_mix(a, window.data(), final_estimate.data(), window.size());
}

Params params_for(float sigma, bool grouping) {
  Params p;
  p.grouping = grouping;
  p.kaiser_beta = 2.f;
  p.prefilter_lambda = 2.f;
  p.blend = false;
  p.unclip = false;
  p.hard_lambda_alt = 0.f;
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
  // Measured first on seven photographs at sigma 10, 25, 50 and 75, then
  // on all fourteen of ../shared/photos at sigma 5 to 75 with scripts/quality
  // (dct dct opp; gains of the final estimate over the 16x16 DCT window):
  // - reference step 4 costs 0.05-0.08 dB against step 3 and runs in 60% of
  //   the time;
  // - groups: with 16 in both stages smooth, low-contrast pictures lose to
  //   the window denoiser (cell_grey -0.4 to -2.2 dB at sigma 5-75, the mean
  //   at sigma 75 only +0.45); 32 in stage 1 and 64 in stage 2 within 16
  //   pixels average flat areas enough (cell_grey -0.4 to +0.3, mean gain at
  //   sigma 50 / 75 +1.17 / +0.99 instead of +0.77 / +0.45) and cost under
  //   0.1 dB on textured pictures at sigma 5; 16 in stage 1 leaves cell_grey
  //   0.3 dB lower after the mix;
  // - the stage-2 distance limit is what keeps groups of 64 apart from
  //   unlike blocks: 0.25 sigma^2 on the basic estimate beats 8 (rocket_grey
  //   +1.22 instead of +1.03 at sigma 5) and loses nothing on smooth
  //   pictures, which fill their groups anyway; in stage 1 the noisy
  //   distances need the loose 16 sigma^2 (4 leaves textured groups half
  //   empty: chelsea_rgb -0.5 dB at sigma 5);
  // - hard threshold 2.6 sigma (of each coefficient's own noise level): 2.5
  //   and 2.7 lose 0.01-0.03 dB; 3.0 helps cell_grey at sigma 5 (+0.2) but
  //   costs rocket_grey 0.25 dB;
  // - matching at high noise on thresholded DCT coefficients gives a worse
  //   final estimate at sigma 50 and 75 (by 0.02-0.2 dB), so it stays off;
  // - the mix with the window estimate (see blend_with_window) lifts the
  //   worst case from -0.41 to +0.0 ... +0.34 dB (cell_grey) and the mean by
  //   0.05 dB (it costs at most 0.06 dB where it mixes in too much); the
  //   closed-form choice agrees with the best mix found with the clean
  //   image within 0.05 dB on 67 of the 70 cases.
  // - at low noise the large groups cost textured pictures more than they
  //   give smooth ones: at sigma 5 / 10 groups of 16 within 12 pixels (stage
  //   2 limit 8 sigma^2), with the mix, gain +0.71 / +0.98 dB on the seven
  //   photographs first tuned on and +1.60 / +1.64 on the other seven,
  //   against +0.61 / +0.84 and +1.69 / +1.64 with the large ones, at half
  //   the time; at sigma 15 both give +1.25 (the large ones' worst case is
  //   better: +0.49 against +0.33), at 20 the large ones lead (+1.27 against
  //   +1.22), so they take over above sigma 12.
  // - with noisy samples clipped to bytes (rounded, add_noise 0) the
  //   estimates keep the clipped mean's bias near 0 and 255, the final one
  //   more than the basic one (phantom_grey at sigma 75: +29 against +26
  //   on its black background), and the final fell below the basic one in
  //   7 of 42 cases (sigma 5, 25, 75) by up to 0.7 dB; mapped back through
  //   the clipped mean, the final gains 0 ... +7.6 dB and lies above the
  //   basic one in all 42 (by +0.05 dB at least, phantom_grey sigma 5).
  p.prefilter = false;
  p.blend = true;
  p.unclip = true;
  // - stage-1 threshold 3.2 instead of 2.6 at sigma <= 12: smooth pictures
  //   gain (cell_grey +0.21 / +0.25 dB after the mix at sigma 5 / 10,
  //   phantom_grey +0.29, brick_grey +0.21 at 10), textured ones lose (up to
  //   -0.6 dB, camera_grey at 10), so the risk estimate on the tiles picks
  //   one per image (blend_choice); the two extra runs per tile cost a
  //   quarter more time at these noise levels (+24%, one thread, 512x512
  //   colour, sigma 5), where the stages run in half the time of the larger
  //   groups'.
  if (sigma <= 12.f) {
    p.hard = {4, 12, 16, 16.f, 2.6f};
    p.wien = {4, 12, 16, 8.f, 0.f};
    p.hard_lambda_alt = 3.2f;
  } else {
    p.hard = {4, 16, 32, 16.f, 2.6f};
    p.wien = {4, 16, 64, 0.25f, 0.f};
  }
  return p;
}

unsigned band_rows(const StageParams &stage) { return kBandRefRows * stage.step; }

std::string check(const Options &opt, std::size_t samples, unsigned width, unsigned height,
                  unsigned chnls) {
  if ((opt.tau_hard != TARNEL_DCT && opt.tau_hard != TARNEL_BIOR) ||
      (opt.tau_wien != TARNEL_DCT && opt.tau_wien != TARNEL_BIOR))
    return "unknown 2-D transform code";
  if (opt.color_space > TARNEL_RGB) return "unknown colour space code";
  // The planes, mirrored out by a block on every side, are indexed in 32
  // bits.
  if (((uint64_t)width + 2 * (uint64_t)kPad) * ((uint64_t)height + 2 * (uint64_t)kPad) > UINT32_MAX)
    return "image of " + std::to_string(width) + "x" + std::to_string(height) + " is too large";
  const uint64_t count = (uint64_t)width * height * chnls;
  if (count == 0 || count != samples || (chnls != 1 && chnls != 3))
    return "image of " + std::to_string(width) + "x" + std::to_string(height) + "x" +
           std::to_string(chnls) + " does not match its " + std::to_string(samples) + " samples";
  // NaN, infinite (or overflowed, such as 1e40) and negative levels give no
  // meaningful thresholds.
  if (!(opt.sigma >= 0.f) || !std::isfinite(opt.sigma))
    return "sigma must be a finite number, not negative";
  if (opt.threads == 0) return "the thread count must be at least 1";
  if (opt.use_params) {
    for (const StageParams *s : {&opt.params.hard, &opt.params.wien})
      if (s->step == 0 || s->max_group == 0 || s->max_group > 1024)
        return "stage parameters out of range";
  }
  return "";
}

namespace {

// The two stages with these parameters: the basic and final estimates,
// neither mixed nor unclipped.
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

  // Stage 1, matched on the noisy blocks, or with params.prefilter on their
  // thresholded DCT coefficients (off: see params_for).
  const float match_sigma =
      noisy_p.size() == 3 && space == TARNEL_RGB ? sigma / std::sqrt(3.f) : sigma_c[0];
  std::vector<float> mean_plane;
  std::vector<Accumulator> acc;
  {
    const Stage hard{false,           opt.tau_hard,
                     opt.sd_hard,     params.hard,
                     params.grouping, params.prefilter ? params.prefilter_lambda : 0.f};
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
    const Stage wien{true, opt.tau_wien, opt.sd_wien, params.wien, params.grouping, 0.f};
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

// The whole image as the sample: its own runs on y give the second stage
// (made with the stage-1 threshold chosen), its basic estimate and the
// window estimate, beside the runs on the moved input. One run at a time
// on every thread keeps the memory to one run's.
MixChoice image_as_sample(const Options &opt, const std::vector<float> &noisy, unsigned width,
                          unsigned height, unsigned chnls, std::vector<float> &basic,
                          std::vector<float> &final_estimate, std::vector<float> &window) {
  const Options plain = unblended(opt);
  TileRuns r;
  tile_inputs(plain, noisy, width, height, chnls, Rect{0, 0, width, height}, 0x5eed, r);
  std::vector<float> basics[2], unused;
  for (unsigned k = 0; k < tile_runs(plain); k++)
    tile_run(plain, chnls, k, r, opt.threads,
             k == TileRuns::kT     ? basics[0]
             : k == TileRuns::kAlt ? basics[1]
                                   : unused);
  const MixChoice choice = blend_choice({tile_sums(plain, chnls, r)}, opt.sigma);
  final_estimate.swap(r.out[choice.alt ? TileRuns::kAlt : TileRuns::kT]);
  basic.swap(basics[choice.alt ? 1 : 0]);
  window.swap(r.out[TileRuns::kD]);
  return choice;
}

}  // namespace

std::string denoise(const Options &opt, const std::vector<float> &noisy, unsigned width,
                    unsigned height, unsigned chnls, std::vector<float> &basic,
                    std::vector<float> &final_estimate) {
  std::string err = check(opt, noisy.size(), width, height, chnls);
  if (!err.empty()) return err;
  Params params = params_of(opt);
  const float sigma = opt.sigma;
  // The tiles judge the stage-1 threshold and the mix before the stages
  // run on the whole image, unless the whole image is the sample.
  MixChoice choice{false, 1.0};
  std::vector<float> window;
  const std::vector<Rect> tiles =
      blends(opt, width, height) ? sample_tiles(opt, width, height) : std::vector<Rect>();
  if (tiles.size() == 1 && tiles[0].w == width && tiles[0].h == height) {
    choice = image_as_sample(opt, noisy, width, height, chnls, basic, final_estimate, window);
  } else {
    if (!tiles.empty()) {
      choice = blend_choice(tile_terms(opt, noisy, width, height, chnls, tiles), sigma);
      if (choice.alt) params.hard.lambda = params.hard_lambda_alt;
    }
    two_stages(opt, params, noisy, width, height, chnls, basic, final_estimate);
  }
  blend_with_window(opt, choice.a, noisy, width, height, chnls, window, final_estimate);
  if (params.unclip) {
    const ClipEnds ends = clipped_ends(noisy.data(), noisy.size(), opt.threads);
    // Sample by sample, so in ranges on the threads (each range builds its
    // own small table).
    for (std::vector<float> *img : {&basic, &final_estimate})
      for_rows(img->size(), opt.threads, [&](std::size_t begin, std::size_t end) {
        undo_clipping(sigma, ends, img->data() + begin, end - begin);
      });
  }
  return "";
}

}  // namespace tarnel
