// How the estimate is made, and why (the measurements behind each choice
// are in docs/noise.md):
// - The noise floor of the covariance of the flattest 7x7 patches, not a
//   fixed high-pass filter: texture passes any filter, but not the test of
//   looking like noise alone.
// - Weak-texture selection: only patches whose energy lies below the 99 %
//   point of what noise of the current sigma alone gives enter the
//   covariance, iterated to a fixed point; the cut shortens the noise's own
//   tail, which is corrected exactly (chi-square, p*p - 1 degrees of freedom).
// - Every patch position of a grey image is a candidate (sliding sums), so
//   that the flattest places are found even in busy pictures; a colour plane
//   offers every sixth row, which finds them as well at a sixth of the cost.
// - The floor is the median of the eigenvalues inside the bulk that noise
//   alone gives (its upper edge (1 + sqrt(d / n))^2 times their mean), the
//   smaller of that of the whole patches and of their central part: texture
//   raises either, noise alone gives both the same.
// - Clipping: patches touching 0 or 255 are left out, and the truncated noise
//   of the rest is corrected from each patch's mean.
// - Quantisation: whole-number images carry the rounding's variance, 1/12,
//   which is taken off so that a noise-free 8-bit picture reads near 0.
#include "estimate/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "estimate/eigenvalues.h"
#include "estimate/outer_sum.h"
#include "noise/normal_law.h"

namespace dctsuite {
namespace {

// Selection cut, as a quantile of the energy of noise alone.
constexpr double kSelect = 0.99;
// Patches in the covariance while the fixed point is sought.
constexpr std::size_t kCoarsePatches = 2000;

// Patch positions: top-left corners in raster order, plane by plane. A grey
// image offers every position; in a colour image of at least kThinFrom
// positions per plane, plane c offers the rows 2c, 2c + 6, ... only, half as
// many candidates as a grey image of that size, which still finds the
// flattest places of the picture while the energies' windows, the
// selections and the memory cost a sixth.
// Smaller colour images, cheap anyway, keep every position (and are accepted
// down to the same size as grey ones).
constexpr std::size_t kThinFrom = 20000;
struct Grid {
  std::size_t width, height, channels, p;
  std::size_t nx() const { return width - p + 1; }
  std::size_t ny() const { return height - p + 1; }
  std::size_t step() const { return channels == 3 && nx() * ny() >= kThinFrom ? 6 : 1; }
  // Patch rows that plane c offers, every step() from row 2c.
  std::size_t first_row(std::size_t c) const { return step() == 1 ? 0 : 2 * c; }
  std::size_t rows(std::size_t c) const {
    const std::size_t y = first_row(c);
    return ny() > y ? (ny() - y + step() - 1) / step() : 0;
  }
  std::size_t plane_start(std::size_t c) const {
    std::size_t k = 0;
    for (std::size_t j = 0; j < c; j++) k += rows(j) * nx();
    return k;
  }
  std::size_t count() const { return plane_start(channels); }
};

// Index in the planar image of the top-left sample of patch k, with the
// grid's plane starts worked out once (they cost a dozen divisions).
class PatchOrigins {
 public:
  explicit PatchOrigins(const Grid &g) : g_(g), nx_(g.nx()), step_(g.step()) {
    for (std::size_t c = 0; c <= g.channels; c++) start_[c] = g.plane_start(c);
  }
  std::size_t operator()(std::size_t k) const {
    std::size_t c = 0;
    while (c + 1 < g_.channels && k >= start_[c + 1]) c++;
    const std::size_t r = k - start_[c], y0 = g_.first_row(c) + (r / nx_) * step_;
    return c * g_.width * g_.height + y0 * g_.width + r % nx_;
  }

 private:
  Grid g_;
  std::size_t nx_, step_, start_[4];
};

// The ends of the scale at which samples may have been clipped: on, unless
// some sample lies beyond that end (then nothing was cut there).
struct Ends {
  bool lo, hi;
};

// Sliding sums of one plane: column sums over p rows, then windows of p
// columns. Acc is int for whole-number samples (exact, and the loops
// vectorise), double otherwise.
template <typename Acc, typename T>
void plane_energies(const T *im, const Grid &g, std::size_t plane, Ends ends, float *out) {
  const std::size_t w = g.width, p = g.p, nx = g.nx();
  const Acc d = static_cast<Acc>(p * p);
  const double inv_d = 1.0 / static_cast<double>(p * p);
  std::vector<Acc> c1(w, 0), c2(w, 0), cc(w, 0);
  const Acc lo = ends.lo ? 1 : 0, hi = ends.hi ? 1 : 0;
  auto clipped = [lo, hi](T v) -> Acc {
    // Compared in the sample type: 8-bit samples need no conversion.
    return lo * static_cast<Acc>(v <= static_cast<T>(0)) +
           hi * static_cast<Acc>(v >= static_cast<T>(255));
  };
  for (std::size_t y = 0; y < g.height; y++) {
    const T *add = im + y * w;
    if (y >= p) {  // the row entering and the one leaving in one pass
      const T *sub = im + (y - p) * w;
      for (std::size_t x = 0; x < w; x++) {
        const Acc s = static_cast<Acc>(add[x]), t = static_cast<Acc>(sub[x]);
        c1[x] = c1[x] + s - t;
        c2[x] = c2[x] + s * s - t * t;
        cc[x] = cc[x] + clipped(add[x]) - clipped(sub[x]);
      }
    } else {
      for (std::size_t x = 0; x < w; x++) {
        const Acc s = static_cast<Acc>(add[x]);
        c1[x] += s;
        c2[x] += s * s;
        cc[x] += clipped(add[x]);
      }
    }
    const std::size_t first = g.first_row(plane);
    if (y + 1 < p + first || (y + 1 - p - first) % g.step() != 0) continue;
    float *row = out + (y + 1 - p - first) / g.step() * nx;
    Acc s1 = 0, s2 = 0, sc = 0;
    for (std::size_t x = 0; x + 1 < p; x++) {
      s1 += c1[x];
      s2 += c2[x];
      sc += cc[x];
    }
    for (std::size_t x0 = 0; x0 < nx; x0++) {
      s1 += c1[x0 + p - 1];
      s2 += c2[x0 + p - 1];
      sc += cc[x0 + p - 1];
      // d * energy = d * s2 - s1^2, below 2^31 for samples 0..255 and p <= 10.
      const double e = static_cast<double>(d * s2 - s1 * s1) * inv_d;
      row[x0] = sc != 0 ? INFINITY : static_cast<float>(std::max(0.0, e));
      s1 -= c1[x0];
      s2 -= c2[x0];
      sc -= cc[x0];
    }
  }
}

// Energy of every patch: the sum of squared deviations from its mean, or
// infinity for a patch touching a sample at or beyond the ends of the scale
// (at the ends that may have been clipped).
template <typename T>
std::vector<float> patch_energies(const T *image, const Grid &g, Ends ends,
                                  bool small_whole_numbers) {
  std::vector<float> energy(g.count());
  for (std::size_t c = 0; c < g.channels; c++) {
    const T *im = image + c * g.width * g.height;
    float *out = energy.data() + g.plane_start(c);
    if (small_whole_numbers)
      plane_energies<std::int32_t>(im, g, c, ends, out);
    else
      plane_energies<double>(im, g, c, ends, out);
  }
  return energy;
}

// Centre of the noise bulk of the eigenvalues of the covariance of n patch
// vectors of dimension d: the largest eigenvalues, above the bulk's upper
// edge, carry image structure and are left out until none is; the median of
// the rest, which weak structure inside the bulk moves less than the mean.
double bulk_centre(const std::vector<double> &ev, double n) {
  const std::size_t d = ev.size();
  const double edge = std::pow(1 + std::sqrt(static_cast<double>(d) / n), 2);
  std::size_t m = d;
  for (std::size_t round = 0; round < d; round++) {
    const double mean =
        std::accumulate(ev.begin(), ev.begin() + static_cast<std::ptrdiff_t>(m), 0.0) /
        static_cast<double>(m);
    std::size_t inside = 0;
    while (inside < d && ev[inside] <= mean * edge) inside++;
    if (inside == m || inside == 0) break;
    m = inside;
  }
  return ev[m / 2];
}

template <typename T>
struct Fit {
  const T *image;
  Grid grid;
  double df, q, f_sel;  // degrees of freedom, energy cut, its variance factor
  double lo_end, hi_end, quant_var;
  bool clipping;
};

// Covariance of mean-removed patch vectors (d x d, lower triangle) and the
// histogram of their means in bins of one level, for the truncation
// correction.
struct Moments {
  std::size_t d = 0;
  double n = 0;
  std::vector<double> cov, mean_hist;
};

std::size_t level_bin(float mean) {
  return static_cast<std::size_t>(std::clamp(mean, 0.0f, 256.0f));
}

// The mean-removed patches `picks` (side p, or P where it is not 0, which
// lets the compiler unroll the loops) into the rows of `block`, each added
// to s1 and its mean to the histogram; with `centre_hist`, the mean of the
// central (p - 2) x (p - 2) part to that one.
template <std::size_t P, typename T>
void gather(const T *image, std::size_t w, const PatchOrigins &origin, const std::size_t *picks,
            std::size_t nb, std::size_t p_runtime, float *block, std::size_t stride,
            std::vector<double> &s1, std::vector<double> &mean_hist,
            std::vector<double> *centre_hist) {
  const std::size_t p = P != 0 ? P : p_runtime, d = p * p;
  for (std::size_t r = 0; r < nb; r++) {
    const T *src = image + origin(picks[r]);
    float *x = block + r * stride;
    // Element by element: a library copy call for each 7-sample row costs more.
    for (std::size_t yy = 0; yy < p; yy++)
      for (std::size_t xx = 0; xx < p; xx++) x[yy * p + xx] = src[yy * w + xx];
    // Exact for whole-number samples (sums below 2^24).
    if (centre_hist != nullptr) {
      float sum = 0;
      for (std::size_t yy = 1; yy + 1 < p; yy++)
        for (std::size_t xx = 1; xx + 1 < p; xx++) sum += x[yy * p + xx];
      (*centre_hist)[level_bin(sum / static_cast<float>((p - 2) * (p - 2)))] += 1;
    }
    float sum = 0;
    for (std::size_t i = 0; i < d; i++) sum += x[i];
    const float mean = sum / static_cast<float>(d);
    for (std::size_t i = 0; i < d; i++) {
      x[i] -= mean;
      s1[i] += x[i];
    }
    mean_hist[level_bin(mean)] += 1;
  }
}

// The moments of the patches `sel`; with `centre`, also those of their
// central (p - 2) x (p - 2) parts, each less its own mean. That part is a
// linear map of the mean-removed patch (select, then remove the mean), so
// its covariance is the central block of the patch's with its row and
// column means taken off, without a second pass over the patches.
template <typename T>
void patch_moments(const Fit<T> &fit, const std::vector<std::size_t> &sel, Moments &whole,
                   Moments *centre) {
  const std::size_t p = fit.grid.p, d = p * p, w = fit.grid.width;
  const std::size_t stride = outer_sum_stride(d);
  constexpr std::size_t kBlock = 256;
  std::vector<double> s1(d, 0.0), s2(d * stride, 0.0);
  std::vector<float> block(kBlock * stride, 0.0f), acc(d * stride);
  whole.d = d;
  whole.mean_hist.assign(257, 0.0);
  std::vector<double> *centre_hist = nullptr;
  if (centre != nullptr) {
    centre->mean_hist.assign(257, 0.0);
    centre_hist = &centre->mean_hist;
  }
  const PatchOrigins origin(fit.grid);
  for (std::size_t k0 = 0; k0 < sel.size(); k0 += kBlock) {
    const std::size_t nb = std::min(kBlock, sel.size() - k0);
    const std::size_t *picks = sel.data() + k0;
    float *rows = block.data();
    if (p == 7)  // the usual side, its loops unrolled
      gather<7>(fit.image, w, origin, picks, nb, p, rows, stride, s1, whole.mean_hist, centre_hist);
    else
      gather<0>(fit.image, w, origin, picks, nb, p, rows, stride, s1, whole.mean_hist, centre_hist);
    // In float over one block, summed in double.
    std::fill(acc.begin(), acc.end(), 0.0f);
    outer_sum_add(rows, nb, d, acc.data());
    for (std::size_t i = 0; i < d * stride; i++) s2[i] += acc[i];
  }
  const double n = static_cast<double>(sel.size());
  whole.n = n;
  whole.cov.assign(d * d, 0.0);
  for (std::size_t i = 0; i < d; i++)
    for (std::size_t j = 0; j <= i; j++)
      whole.cov[i * d + j] = (s2[i * stride + j] - s1[i] * s1[j] / n) / (n - 1);
  if (centre == nullptr) return;
  const std::size_t q = p - 2, dc = q * q;
  std::vector<double> block_cov(dc * dc), row_mean(dc, 0.0);
  for (std::size_t i = 0; i < dc; i++)
    for (std::size_t j = 0; j < dc; j++) {
      const std::size_t a = (i / q + 1) * p + i % q + 1, b = (j / q + 1) * p + j % q + 1;
      block_cov[i * dc + j] = a >= b ? whole.cov[a * d + b] : whole.cov[b * d + a];
      row_mean[i] += block_cov[i * dc + j] / static_cast<double>(dc);
    }
  double grand = 0;
  for (double m : row_mean) grand += m / static_cast<double>(dc);
  centre->d = dc;
  centre->n = n;
  centre->cov.assign(dc * dc, 0.0);
  for (std::size_t i = 0; i < dc; i++)
    for (std::size_t j = 0; j <= i; j++)
      centre->cov[i * dc + j] = block_cov[i * dc + j] - row_mean[i] - row_mean[j] + grand;
}

// Noise variance from the moments of the selected patches, given the current
// variance `var` for the clipping correction.
template <typename T>
double noise_variance(const Fit<T> &fit, const Moments &m, double var) {
  const double n = m.n;
  std::vector<double> ev = symmetric_eigenvalues(m.cov, m.d);
  ev.erase(ev.begin());  // the direction of the removed patch mean
  const double floor = std::max(bulk_centre(ev, n) - fit.quant_var, 0.0);

  // The kept noise is truncated to the scale, by a factor that depends on
  // sigma itself: a few rounds of the fixed point.
  double v = floor / fit.f_sel;
  if (fit.clipping) {
    double sigma = std::sqrt(std::max(var, 1e-12));
    for (int round = 0; round < 4; round++) {
      double t = 0;
      for (std::size_t b = 0; b < m.mean_hist.size(); b++)
        if (m.mean_hist[b] > 0) {
          const double mu = static_cast<double>(b) + 0.5;
          t += m.mean_hist[b] * clipped_variance_factor(mu, sigma, fit.lo_end, fit.hi_end);
        }
      v = floor / (fit.f_sel * t / n);
      sigma = std::sqrt(std::max(v, 1e-12));
    }
  }
  return v;
}

template <typename T>
double noise_variance(const Fit<T> &fit, const std::vector<std::size_t> &sel, double var) {
  Moments m;
  patch_moments(fit, sel, m, nullptr);
  return noise_variance(fit, m, var);
}

// An even subsample, at most `cap` long, of the patches whose energy lies
// below `tau`; the `min_n` flattest patches when fewer than that do (found
// once, kept in `flattest` for later calls on the same energies).
// Returns how many lie below tau.
std::size_t select(const std::vector<float> &energy, float tau, std::size_t min_n, std::size_t cap,
                   std::vector<std::uint32_t> &chunk_hits, std::vector<std::size_t> &flattest,
                   std::vector<std::size_t> &sel) {
  // Hits counted per chunk of 16 (a loop that vectorises); the walk then
  // looks inside only the chunks that hold a pick, and finds each pick
  // among the set bits of the chunk's mask.
  constexpr std::size_t kChunk = 16;
  const std::size_t n = energy.size(), chunks = (n + kChunk - 1) / kChunk;
  chunk_hits.resize(chunks);
  std::size_t count = 0;
  for (std::size_t c = 0; c < chunks; c++) {
    const float *e = energy.data() + c * kChunk;
    const std::size_t len = std::min(kChunk, n - c * kChunk);
    std::uint32_t hits = 0;
    for (std::size_t i = 0; i < len; i++) hits += e[i] < tau ? 1u : 0u;
    chunk_hits[c] = hits;
    count += hits;
  }
  sel.clear();
  if (count >= min_n) {
    const std::size_t stride = (count + cap - 1) / cap;
    // The hits of rank 0, stride, 2 stride, ... in raster order: at most cap.
    sel.reserve(std::min(cap, count));
    std::size_t rank = 0, next = 0;  // hits passed; rank of the next pick
    for (std::size_t c = 0; c < chunks; c++) {
      const std::size_t hits = chunk_hits[c];
      if (rank + hits > next) {
        const float *e = energy.data() + c * kChunk;
        const std::size_t len = std::min(kChunk, n - c * kChunk);
        std::uint32_t mask = 0;
        for (std::size_t i = 0; i < len; i++) mask |= static_cast<std::uint32_t>(e[i] < tau) << i;
        for (; next < rank + hits; next += stride) {
          std::uint32_t m = mask;  // less the hits before the pick
          for (std::size_t j = rank; j < next; j++) m &= m - 1;
          sel.push_back(c * kChunk + static_cast<std::size_t>(__builtin_ctz(m)));
        }
      }
      rank += hits;
    }
    return count;
  }
  if (flattest.empty()) {
    // The min_n flattest by (energy, position), in raster order. Only the
    // energies below a power of two that at least min_n of them lie under
    // are looked at: one pass counts the energies of each binary exponent
    // (they are >= 0 or infinite), the next collects those below it.
    std::size_t by_exponent[256] = {};
    for (float e : energy) {
      std::uint32_t bits;
      std::memcpy(&bits, &e, sizeof bits);
      by_exponent[(bits >> 23) & 0xffu]++;
    }
    std::size_t k = 0, below = 0;
    while (k < 255 && below < min_n) below += by_exponent[k++];
    // Exponents under k are the energies below 2^(k - 127); 255 is infinity.
    const float bound = k < 255 ? std::ldexp(1.0f, static_cast<int>(k) - 127) : INFINITY;
    std::vector<std::pair<float, std::size_t>> low;
    low.reserve(below);
    for (std::size_t i = 0; i < n; i++)
      if (energy[i] < bound) low.emplace_back(energy[i], i);
    const std::size_t m = std::min(min_n, low.size());
    if (m == 0) return count;
    std::nth_element(low.begin(), low.begin() + static_cast<std::ptrdiff_t>(m - 1), low.end());
    low.resize(m);
    std::sort(low.begin(), low.end(),
              [](const auto &x, const auto &y) { return x.second < y.second; });
    flattest.reserve(m);
    for (const auto &e : low) flattest.push_back(e.second);
  }
  sel = flattest;
  return count;
}

// Sigma from patches of the grid's side; kTooSmall when the image holds fewer
// than 4 p^2 of them, kTooClipped when fewer than that are free of clipped
// samples.
constexpr double kTooSmall = -2, kTooClipped = -1;
NoiseEstimate failed(double why) { return NoiseEstimate{why, 0, 0}; }
template <typename T>
NoiseEstimate estimate_with_patch(const T *image, const Grid &grid, bool integer, bool small_range,
                                  Ends ends, const NoiseEstimateOptions &options) {
  const std::size_t p = grid.p;
  if (grid.count() < 4 * p * p) return failed(kTooSmall);
  const std::vector<float> energy = patch_energies(image, grid, ends, integer && small_range);
  std::size_t usable = 0;
  for (float e : energy) usable += std::isfinite(e);
  if (usable < 4 * p * p) return failed(kTooClipped);
  // The median energy of the unclipped patches (from a subsample of at most
  // about 20000) starts the fixed point as if every patch were noise alone.
  std::vector<float> sample;
  const std::size_t every = energy.size() / 20000 + 1;
  for (std::size_t i = 0; i < energy.size(); i += every)
    if (std::isfinite(energy[i])) sample.push_back(energy[i]);
  if (sample.empty()) sample.push_back(*std::min_element(energy.begin(), energy.end()));
  const auto mid = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
  std::nth_element(sample.begin(), mid, sample.end());

  const std::size_t d = p * p;
  Fit<T> fit{};
  fit.image = image;
  fit.grid = grid;
  fit.df = static_cast<double>(d - 1);  // the patch mean is removed
  fit.q = chi2_quantile(kSelect, fit.df);
  // The cut shortens the noise's tail: kept patches carry this fraction of
  // the noise variance.
  fit.f_sel = chi2_cdf(fit.q, fit.df + 2) / chi2_cdf(fit.q, fit.df);
  // A whole-number sample was clipped when the noisy value fell below 0.5 or
  // reached 254.5.
  fit.lo_end = ends.lo ? (integer ? 0.5 : 0.0) : -INFINITY;
  fit.hi_end = ends.hi ? (integer ? 254.5 : 255.0) : INFINITY;
  fit.quant_var = integer && options.quantisation ? 1.0 / 12.0 : 0.0;
  fit.clipping = ends.lo || ends.hi;

  double var = *mid / chi2_quantile(0.5, fit.df);
  const std::size_t min_n = 4 * d;
  const std::size_t coarse = std::min(kCoarsePatches, options.max_patches);
  std::vector<std::uint32_t> hits;
  std::vector<std::size_t> flattest, sel;
  // A round that leaves var as it was repeats itself from then on (a
  // noise-free picture sits at the floor 1e-6): it ends the iteration, and
  // when the final selection is that round's too, so is its result.
  double last = -1;
  bool repeats = false, far = false;
  std::size_t cap = coarse;
  for (int iter = 0; iter < 10; iter++) {
    // While sigma still moves by more than a quarter, a quarter of the
    // patches place it well enough.
    cap = far ? std::min(coarse, std::max(coarse / 4, min_n)) : coarse;
    select(energy, static_cast<float>(var * fit.q), min_n, cap, hits, flattest, sel);
    last = noise_variance(fit, sel, var);
    const double v = last;
    const double change = std::fabs(std::sqrt(v) - std::sqrt(var));
    const bool settled = change <= 0.01 * std::sqrt(var);
    far = change > 0.25 * std::sqrt(var);
    const double next = std::max(v, 1e-6);
    repeats = next == var;
    var = next;
    if (settled || repeats) break;
  }
  const std::size_t coarse_n = sel.size();
  const std::size_t flat = select(energy, static_cast<float>(var * fit.q), min_n,
                                  options.max_patches, hits, flattest, sel);
  // The coarse round's picks were all those below the cut (or the min_n
  // flattest) when it found fewer than its cap; the final ones are then the same.
  // The central (p - 2) x (p - 2) part of the same patches: texture raises
  // the floor of either, noise alone gives both the same (the energy cut is
  // isotropic in the mean-removed patch space, which holds the smaller
  // part's mean-removed directions, so the cut's factor is the same). The
  // smaller is kept.
  const bool centre = p - 2 >= 4;
  const bool reuse = repeats && coarse_n < cap && sel.size() == coarse_n;
  if (!reuse || centre) {
    Moments whole, part;
    patch_moments(fit, sel, whole, centre ? &part : nullptr);
    if (!reuse) last = noise_variance(fit, whole, var);
    if (centre) last = std::min(last, noise_variance(fit, part, var));
  }
  // Below a level of one the cut finds no patch even in flat places of a
  // noise-free picture: flatness is judged at that level at least.
  std::size_t flat_places = flat;
  if (last < 1.0) {
    const float tau = static_cast<float>(fit.q);
    flat_places = 0;
    for (float e : energy) flat_places += e < tau ? 1 : 0;
  }
  return NoiseEstimate{std::sqrt(std::max(last, 0.0)), flat_places, usable};
}

// The checks that do not look at the samples.
void check_arguments(const void *image, std::size_t width, std::size_t height, std::size_t channels,
                     const NoiseEstimateOptions &options) {
  if (image == nullptr) throw std::invalid_argument("estimate_sigma: no image");
  if (width == 0 || height == 0) throw std::invalid_argument("estimate_sigma: empty image");
  if (channels != 1 && channels != 3)
    throw std::invalid_argument("estimate_sigma: the image must have 1 or 3 channels");
  const std::size_t p = options.patch;
  if (p < 4 || p > 10) throw std::invalid_argument("estimate_sigma: patch side must be 4 to 10");
  if (options.max_patches < 100)
    throw std::invalid_argument("estimate_sigma: max_patches must be at least 100");
  if (width < p || height < p)
    throw std::invalid_argument("estimate_sigma: image smaller than one patch");
}

template <typename T>
NoiseEstimate estimate_checked(const T *image, std::size_t width, std::size_t height,
                               std::size_t channels, bool integer, bool small_range, Ends ends,
                               double largest, const NoiseEstimateOptions &options) {
  // Too few unclipped patches of the chosen side (heavy clipping): 4x4.
  NoiseEstimate e = failed(kTooSmall);
  for (std::size_t side : {std::size_t{options.patch}, std::size_t{4}}) {
    e = estimate_with_patch(image, Grid{width, height, channels, side}, integer, small_range, ends,
                            options);
    if (e.sigma >= 0 || side == 4) break;
  }
  if (e.sigma > largest) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "no noise level fits the image: the estimate %.2f is more than the %g that its "
                  "samples can spread (a pattern or noise far from Gaussian)",
                  e.sigma, largest);
    throw std::domain_error(text);
  }
  if (e.sigma >= 0) return e;
  if (e.sigma == kTooSmall)
    throw std::invalid_argument("estimate_sigma: image too small to measure its noise");
  const std::size_t total = width * height * channels;
  bool anything_unclipped = false;
  for (std::size_t i = 0; i < total && !anything_unclipped; i++)
    anything_unclipped = image[i] > 0 && image[i] < 255;
  if (anything_unclipped)
    throw std::domain_error("too much of the image is clipped at 0 or 255 to measure its noise");
  return NoiseEstimate{0.0, 0, 0};
}

}  // namespace

bool NoiseEstimate::few_flat_places() const {
  return flat_patches < kFewFlatPatches && flat_patches < usable_patches / kFewFlatShare;
}

NoiseEstimate estimate_noise_level(const float *image, std::size_t width, std::size_t height,
                                   std::size_t channels, const NoiseEstimateOptions &options) {
  check_arguments(image, width, height, channels, options);
  const std::size_t total = width * height * channels;
  // Whole numbers within 0..255 (the usual case) are told apart in one pass
  // that vectorises: adding and taking off 2^23 rounds such a sample to a
  // whole number. Anything else gets the slower look.
  // Flags as ints, combined without branches, so that the loop vectorises.
  int in_range = 1, whole = 1;
  for (std::size_t i = 0; i < total; i++) {
    const float v = image[i];
    in_range &= static_cast<int>(v >= 0.0f) & static_cast<int>(v <= 255.0f);
    whole &= static_cast<int>((v + 8388608.0f) - 8388608.0f == v);
  }
  const bool small_range = in_range != 0;
  bool integer = whole != 0;
  Ends ends{options.clipping, options.clipping};
  // No spread of samples exceeds half their range: that of the 0..255 scale,
  // or of the samples themselves beyond it.
  double largest = 127.5;
  if (!small_range) {
    integer = true;
    float lo = image[0], hi = image[0];
    for (std::size_t i = 0; i < total; i++) {
      if (!std::isfinite(image[i]))
        throw std::invalid_argument("estimate_sigma: non-finite sample");
      // Any whole number on the scale fits a long exactly.
      if (integer && (std::fabs(image[i]) > 1e9f ||
                      image[i] != static_cast<float>(static_cast<long>(image[i]))))
        integer = false;
      if (image[i] < 0.0f) ends.lo = false;
      if (image[i] > 255.0f) ends.hi = false;
      lo = std::min(lo, image[i]);
      hi = std::max(hi, image[i]);
    }
    largest = std::max(largest, 0.5 * (static_cast<double>(hi) - static_cast<double>(lo)));
  }
  return estimate_checked(image, width, height, channels, integer, small_range, ends, largest,
                          options);
}

NoiseEstimate estimate_noise_level_u8(const unsigned char *image, std::size_t width,
                                      std::size_t height, std::size_t channels,
                                      const NoiseEstimateOptions &options) {
  check_arguments(image, width, height, channels, options);
  const Ends ends{options.clipping, options.clipping};
  return estimate_checked(image, width, height, channels, true, true, ends, 127.5, options);
}

double estimate_sigma(const float *image, std::size_t width, std::size_t height,
                      std::size_t channels, const NoiseEstimateOptions &options) {
  return estimate_noise_level(image, width, height, channels, options).sigma;
}

double estimate_sigma_u8(const unsigned char *image, std::size_t width, std::size_t height,
                         std::size_t channels, const NoiseEstimateOptions &options) {
  return estimate_noise_level_u8(image, width, height, channels, options).sigma;
}

}  // namespace dctsuite
