// How the model is estimated, and why (the measurements are in
// docs/noise.md).
//
// - Patches, not pixels: each patch gives its mean (the level) and the
//   energy left after taking off its best plane (mean and gradient), which
//   for a flat patch is noise alone with p^2 - 3 degrees of freedom. Smooth
//   shading does not count as noise; texture does, so it is kept out by the
//   selection and by the fit.
// - The measure: the finest diagonal band (the 2 x 2 blocks'
//   x00 - x01 - x10 + x11, halved) of the patch's centre, 2 x 2 such blocks
//   in an 8 x 8 patch. Texture that passes the selection lies mostly in
//   lower frequencies.
// - Selection against the model itself, on the rest: a patch enters when
//   its energy less the centre's lies below the 99 % point of what the
//   model's noise at its level alone gives. The centre's coefficients are
//   orthogonal to that rest, so under noise alone the cut leaves the measure
//   untouched; a cut on an energy that held the measure would keep, at a
//   level where texture lifts most patches near the cut, those whose noise
//   happened to be low, and read that level low (as much as a fifth, which
//   bent the slope of brick_grey to half). The ring around the centre, in
//   the rest, still keeps out fine texture that reaches beyond the centre.
//   The model and the selection are iterated to a fixed point, from a start
//   that reads each level's lowest tenth of energies.
// - Clipping: patches touching a clipped end are left out, and the noise of
//   the rest, seen only where it stayed inside the scale, is corrected by
//   what the model's own noise law leaves there (shot noise summed count by
//   count, skewed: a normal law of its variance mis-corrects it). Levels
//   within a deviation of a clipped end are left to the others.
// - Levels: patches are binned by mean; each bin's mean noise variance is
//   one point of the line. The fit is weighted by each bin's precision, and
//   bins that still read well above the line (texture that passed the cut)
//   are dropped one by one. A level where under a fifth of the patches pass
//   is mostly texture (as everywhere in grass_grey): it stays in the fit
//   (leaving it out narrowed the span of levels and so the slope's
//   precision, on small photographs with little noise), but its patches do
//   not count towards trusting the estimate.
// - Constraints: a < 0 is not physical (a = 0, b refitted), nor is b < 0
//   (b = 0, a refitted); an a that changes the noise from black to white by
//   less than about 41 % in standard deviation (a * white < b) is set to 0:
//   white noise then reads as white, where a slope read into it from a few
//   levels (0.02 to 0.2 on some photographs) cost up to 0.4 dB when
//   denoising, and a single sigma serves such noise as well.
#include "noise_model/estimate.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "noise/normal_law.h"

namespace dctsuite {
namespace {

constexpr double kSelect = 0.99;        // cut on the rest, as a quantile of noise alone
constexpr double kStart = 0.1;          // quantile of each bin's energies that starts it
constexpr std::size_t kBins = 32;       // levels over 0..white
constexpr std::size_t kMinBin = 12;     // fewest patches for a level to count
constexpr double kWhiteSlope = 1.0;     // a * white below this share of b: a = 0
constexpr double kClipReach = 1.0;      // levels within this many deviations of a clipped end: out
constexpr double kPoissonUpTo = 100;    // counts to which clipped shot noise is summed exactly
constexpr std::size_t kTarget = 40000;  // patch positions per channel, about
constexpr double kMinFlat = 0.2;  // share of a level's patches entering, below which it is texture

// The 2 x 2 blocks along a side of a patch's centre, where the noise is measured.
std::size_t centre_blocks(std::size_t p) { return std::max<std::size_t>(1, p / 4); }

struct Patch {
  float mean;
  float rest;    // the energy after the best plane, less the centre's
  float centre;  // the energy of the centre's finest diagonal band
};

// Every patch of one plane on a grid of `step`, less those touching a clipped
// end (Patch). Where the step divides the side evenly, the sums of each
// step x step block are made once and combined (patches overlap by all but a
// step).
std::vector<Patch> plane_patches(const float *im, std::size_t w, std::size_t h, std::size_t p,
                                 std::size_t step, double lo_end, double hi_end) {
  const std::size_t g = step >= 2 && step % 2 == 0 && p % step == 0 ? step : p;
  const std::size_t m = p / g;  // blocks along a patch side
  const std::size_t gx = g == p ? (w - p) / step + 1 : (w - p) / g + m;
  const std::size_t gy = g == p ? (h - p) / step + 1 : (h - p) / g + m;
  // Sums of each block: (g = p: of each patch itself, on the step's grid).
  struct Block {
    double s, sxx, su, sv;
    bool clipped;
  };
  std::vector<Block> blocks(gx * gy);
  const double gc = g == p ? 0.5 * static_cast<double>(p - 1) : 0.0;
  for (std::size_t by = 0; by < gy; by++)
    for (std::size_t bx = 0; bx < gx; bx++) {
      const std::size_t x0 = g == p ? bx * step : bx * g, y0 = g == p ? by * step : by * g;
      Block b{0, 0, 0, 0, false};
      for (std::size_t y = 0; y < g; y++) {
        const float *row = im + (y0 + y) * w + x0;
        double rs = 0, ru = 0;
        for (std::size_t x = 0; x < g; x++) {
          const double v = row[x];
          b.clipped |= v <= lo_end || v >= hi_end;
          rs += v;
          b.sxx += v * v;
          ru += v * (static_cast<double>(x) - gc);
        }
        b.s += rs;
        b.su += ru;
        b.sv += rs * (static_cast<double>(y) - gc);
      }
      blocks[by * gx + bx] = b;
    }
  const double n = static_cast<double>(p * p), c = 0.5 * static_cast<double>(p - 1);
  // Sum of squared centred coordinates over the patch, for either axis.
  double s2 = 0;
  for (std::size_t i = 0; i < p; i++)
    s2 += (static_cast<double>(i) - c) * (static_cast<double>(i) - c);
  const double axis = s2 * static_cast<double>(p);
  const std::size_t px = g == p ? gx : (w - p) / g + 1, py = g == p ? gy : (h - p) / g + 1;
  std::vector<Patch> out;
  out.reserve(px * py);
  // The centre's first row and column in the patch.
  const std::size_t cb = centre_blocks(p), c0 = (p - 2 * cb) / 2;
  for (std::size_t y0 = 0; y0 < py; y0++)
    for (std::size_t x0 = 0; x0 < px; x0++) {
      double s = 0, sxx = 0, su = 0, sv = 0;
      bool clipped = false;
      for (std::size_t j = 0; j < m; j++)
        for (std::size_t i = 0; i < m; i++) {
          const Block &b = blocks[(y0 + j) * gx + x0 + i];
          // Block coordinates moved to the patch's centre.
          const double du = static_cast<double>(g * i) - c + gc,
                       dv = static_cast<double>(g * j) - c + gc;
          s += b.s;
          sxx += b.sxx;
          su += b.su + b.s * du;
          sv += b.sv + b.s * dv;
          clipped |= b.clipped;
        }
      if (clipped) continue;
      const double e = sxx - s * s / n - (su * su + sv * sv) / axis;
      const std::size_t ox = (g == p ? step : g) * x0, oy = (g == p ? step : g) * y0;
      double centre = 0;
      for (std::size_t j = 0; j < cb; j++) {
        const float *r0 = im + (oy + c0 + 2 * j) * w + ox + c0, *r1 = r0 + w;
        for (std::size_t i = 0; i < 2 * cb; i += 2) {
          const double d = 0.5 * ((static_cast<double>(r0[i]) - r0[i + 1]) -
                                  (static_cast<double>(r1[i]) - r1[i + 1]));
          centre += d * d;
        }
      }
      out.push_back({static_cast<float>(s / n), static_cast<float>(std::max(0.0, e - centre)),
                     static_cast<float>(centre)});
    }
  return out;
}

// One level of the fit: mean level x, noise variance v, patches n.
struct Level {
  double x, v, n;
  bool flat = true;  // at least kMinFlat of the level's patches entered
};

struct Line {
  double a = 0, b = 0;
  double at(double x) const { return a * x + b; }
};

// What clipping leaves of the noise of `line` in a patch free of clipped
// samples: the noise of each sample is seen only where it stayed inside
// (lo, hi), which moves its mean away from the nearer end and shrinks its
// variance. The Poisson part is summed term by term where the counts are
// few (its skew decides how much a clipped end cuts: a normal law of the
// same variance cuts too much below and too little above), as a normal law
// beyond. Tabulated over the levels, by the mean they are seen at.
class Truncation {
 public:
  Truncation(const Line &line, double lo, double hi, double white) {
    constexpr std::size_t kLevels = 129;
    seen_.resize(kLevels);
    factor_.resize(kLevels);
    for (std::size_t i = 0; i < kLevels; i++) {
      const double level = white * static_cast<double>(i) / static_cast<double>(kLevels - 1);
      const double var = std::max(line.at(level), 1e-12 * white * white), sd = std::sqrt(var);
      seen_[i] = level;
      factor_[i] = 1.0;
      if (level - lo > 8 * sd && hi - level > 8 * sd) {
        free_lo_ = std::min(free_lo_, level);
        free_hi_ = std::max(free_hi_, level);
        continue;
      }
      double mass = 0, m1 = 0, m2 = 0;
      auto add = [&](double w, double mu, double v) {
        // A normal piece N(mu, v) seen inside (lo, hi), weighted by w.
        if (v <= 1e-12 * white * white) {
          if (mu > lo && mu < hi) {
            mass += w;
            m1 += w * mu;
            m2 += w * mu * mu;
          }
          return;
        }
        const double s = std::sqrt(v), al = (lo - mu) / s, be = (hi - mu) / s;
        const double z = normal_cdf(be) - normal_cdf(al);
        if (z < 1e-300) return;
        const double pa = normal_pdf(al), pb = normal_pdf(be);
        const double fa = std::isfinite(al) ? al * pa : 0.0, fb = std::isfinite(be) ? be * pb : 0.0;
        const double shift = (pa - pb) / z, mean = mu + s * shift;
        const double tv = v * std::max(0.0, 1.0 + (fa - fb) / z - shift * shift);
        mass += w * z;
        m1 += w * z * mean;
        m2 += w * z * (tv + mean * mean);
      };
      const double lambda = line.a > 0 ? level / line.a : 0;
      if (line.a > 0 && lambda <= kPoissonUpTo) {
        const double r = std::sqrt(lambda);
        const auto k0 = static_cast<long>(std::max(0.0, std::floor(lambda - 6 * r - 6)));
        const auto k1 = static_cast<long>(std::ceil(lambda + 6 * r + 6));
        for (long k = k0; k <= k1; k++) {
          const double kk = static_cast<double>(k);
          const double w = lambda > 0
                               ? std::exp(kk * std::log(lambda) - lambda - std::lgamma(kk + 1))
                               : (k == 0 ? 1.0 : 0.0);
          add(w, line.a * kk, line.b);
        }
      } else {
        add(1.0, level, var);
      }
      if (mass < 1e-9) continue;
      seen_[i] = m1 / mass;
      factor_[i] = std::max(1e-3, (m2 / mass - seen_[i] * seen_[i]) / var);
    }
    for (std::size_t i = 1; i < kLevels; i++) seen_[i] = std::max(seen_[i], seen_[i - 1]);
  }

  // The factor at the level whose samples are seen at mean `seen`.
  double factor(double seen) const {
    if (seen > free_lo_ && seen < free_hi_) return 1.0;  // nothing measurable cut
    if (seen <= seen_.front()) return factor_.front();
    if (seen >= seen_.back()) return factor_.back();
    const std::size_t i = static_cast<std::size_t>(
        std::upper_bound(seen_.begin(), seen_.end(), seen) - seen_.begin());
    const double d = seen_[i] - seen_[i - 1];
    const double t = d > 0 ? (seen - seen_[i - 1]) / d : 0.0;
    return factor_[i - 1] + t * (factor_[i] - factor_[i - 1]);
  }

 private:
  std::vector<double> seen_, factor_;
  // The levels between which nothing measurable is cut (empty when none).
  double free_lo_ = INFINITY, free_hi_ = -INFINITY;
};

// Weighted least squares of v = a x + b over the levels, each weighted by
// its patches over the square of its variance (the precision of a mean of
// scaled chi-square variates), under a >= 0 and b >= 0; a slope too small to
// matter over 0..white is dropped.
Line fit_line(const std::vector<Level> &lv, const std::vector<char> &use, const Line *prior,
              double white) {
  double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < lv.size(); i++) {
    if (!use[i]) continue;
    const double m =
        prior != nullptr ? std::max(prior->at(lv[i].x), 1e-12) : std::max(lv[i].v, 1e-12);
    const double w = lv[i].n / (m * m);
    sw += w;
    sx += w * lv[i].x;
    sy += w * lv[i].v;
    sxx += w * lv[i].x * lv[i].x;
    sxy += w * lv[i].x * lv[i].v;
  }
  Line l;
  if (sw <= 0) return l;
  const double det = sw * sxx - sx * sx;
  if (det > 1e-12 * sw * sxx) {
    l.a = (sw * sxy - sx * sy) / det;
    l.b = (sy - l.a * sx) / sw;
  } else {
    l.b = sy / sw;
  }
  if (l.a < 0) {
    l.a = 0;
    l.b = sy / sw;
  }
  if (l.b < 0) {
    l.b = 0;
    l.a = sxx > 0 ? std::max(0.0, sxy / sxx) : 0.0;
  }
  if (l.a * white < kWhiteSlope * l.b) {
    l.a = 0;
    l.b = sy / sw;
  }
  return l;
}

// The fit with the levels that read far above the line (texture) dropped,
// the worst first, while any does.
Line robust_fit(const std::vector<Level> &lv, double df, const Line *prior, double white,
                std::vector<char> &use) {
  use.assign(lv.size(), 1);
  Line l = fit_line(lv, use, prior, white);
  for (std::size_t round = 0; round + 2 < lv.size(); round++) {
    std::size_t worst = lv.size();
    double worst_r = 1.0;
    std::size_t left = 0;
    for (std::size_t i = 0; i < lv.size(); i++) {
      if (!use[i]) continue;
      left++;
      const double f = std::max(l.at(lv[i].x), 1e-12);
      const double tol = 3.0 * std::sqrt(2.0 / (df * lv[i].n)) + 0.05;
      const double r = (lv[i].v - f) / f / tol;
      if (r > worst_r) {
        worst_r = r;
        worst = i;
      }
    }
    if (worst == lv.size() || left <= 2) break;
    use[worst] = 0;
    l = fit_line(lv, use, &l, white);
  }
  return l;
}

struct ChannelFit {
  Line line;
  std::size_t patches = 0;
  std::size_t flat_patches = 0;  // those of levels where few patches are textured
  std::size_t levels = 0;
  double span = 0;  // share of the scale between the lowest and highest level used
  std::vector<LevelPoint> points;
};

// df, dfine: the degrees of freedom of a patch's rest and of its centre.
ChannelFit fit_channel(const std::vector<Patch> &patches, double white, double df, double dfine,
                       double lo_end, double hi_end) {
  ChannelFit out;
  const double q = chi2_quantile(kSelect, df);
  const double bin_w = white / static_cast<double>(kBins);
  auto bin_of = [&](float m) {
    const double b = std::floor(static_cast<double>(m) / bin_w);
    return static_cast<std::size_t>(std::clamp(b, 0.0, static_cast<double>(kBins - 1)));
  };
  // The start: each level's low quantile of energies, read as noise alone.
  std::vector<std::vector<float>> by_bin(kBins);
  for (const Patch &p : patches) by_bin[bin_of(p.mean)].push_back(p.rest);
  std::vector<Level> lv;
  const double q0 = chi2_quantile(kStart, df);
  for (std::size_t k = 0; k < kBins; k++) {
    std::vector<float> &e = by_bin[k];
    if (e.size() < kMinBin) continue;
    const auto at = e.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(e.size()) * kStart);
    std::nth_element(e.begin(), at, e.end());
    lv.push_back({(static_cast<double>(k) + 0.5) * bin_w, *at / q0, static_cast<double>(e.size())});
  }
  std::vector<char> use;
  if (lv.empty()) {
    // Nothing in any level: the flattest patch stands in.
    double e = INFINITY;
    for (const Patch &p : patches) e = std::min(e, static_cast<double>(p.rest));
    out.line.b = std::isfinite(e) ? e / q0 : 0.0;
    return out;
  }
  Line line = robust_fit(lv, df, nullptr, white, use);
  const double floor_var = 1e-8 * white * white;
  std::vector<double> se(kBins), sn(kBins), sx(kBins), st(kBins);
  // The truncation is made again only when the line has moved by more than
  // 3 % at either end of the scale since it was last made.
  Line made = line;
  std::unique_ptr<Truncation> trunc_ptr(new Truncation(line, lo_end, hi_end, white));
  auto moved = [&](const Line &x, const Line &y) {
    const double lo = 0.1 * white, hi = 0.9 * white;
    return std::max(std::fabs(x.at(lo) - y.at(lo)) / std::max(y.at(lo), floor_var),
                    std::fabs(x.at(hi) - y.at(hi)) / std::max(y.at(hi), floor_var));
  };
  for (int iter = 0; iter < 20; iter++) {
    if (moved(line, made) > 0.03) {
      trunc_ptr.reset(new Truncation(line, lo_end, hi_end, white));
      made = line;
    }
    const Truncation &trunc = *trunc_ptr;
    std::fill(se.begin(), se.end(), 0.0);
    std::fill(sn.begin(), sn.end(), 0.0);
    std::fill(sx.begin(), sx.end(), 0.0);
    std::fill(st.begin(), st.end(), 0.0);
    for (const Patch &p : patches) {
      const double var = std::max(line.at(p.mean), floor_var);
      if (p.rest >= q * var) continue;
      const std::size_t k = bin_of(p.mean);
      se[k] += p.centre;
      sn[k] += 1;
      sx[k] += p.mean;
      st[k] += trunc.factor(p.mean);
    }
    lv.clear();
    for (std::size_t k = 0; k < kBins; k++) {
      if (sn[k] < kMinBin) continue;
      // Levels whose noise reaches a clipped end often are measured only
      // on the patches it happened to spare there: left to the others.
      const double mu = sx[k] / sn[k], sd = std::sqrt(std::max(line.at(mu), floor_var));
      if (mu - lo_end < kClipReach * sd || hi_end - mu < kClipReach * sd) continue;
      const double v = se[k] / (dfine * st[k]);
      lv.push_back(
          {sx[k] / sn[k], v, sn[k], sn[k] >= kMinFlat * static_cast<double>(by_bin[k].size())});
    }
    if (lv.empty()) break;
    const Line next = robust_fit(lv, df, &line, white, use);
    const double lo = 0.1 * white, hi = 0.9 * white;
    const double change =
        std::max(std::fabs(next.at(lo) - line.at(lo)) / std::max(line.at(lo), floor_var),
                 std::fabs(next.at(hi) - line.at(hi)) / std::max(line.at(hi), floor_var));
    line = next;
    if (change < 1e-3) break;
  }
  // The levels of the final fit: their patches, the points and the span.
  double xmin = INFINITY, xmax = -INFINITY;
  for (std::size_t i = 0; i < lv.size(); i++) {
    if (!use[i]) continue;
    out.patches += static_cast<std::size_t>(lv[i].n);
    if (lv[i].flat) out.flat_patches += static_cast<std::size_t>(lv[i].n);
    out.levels++;
    xmin = std::min(xmin, lv[i].x);
    xmax = std::max(xmax, lv[i].x);
  }
  out.span = out.levels > 0 ? (xmax - xmin) / white : 0.0;
  std::vector<char> level_used(kBins, 0);
  for (std::size_t i = 0; i < lv.size(); i++)
    if (use[i]) level_used[bin_of(static_cast<float>(lv[i].x))] = 1;
  const Truncation trunc(line, lo_end, hi_end, white);
  std::vector<LevelPoint> pts;
  for (const Patch &p : patches) {
    const double var = std::max(line.at(p.mean), floor_var);
    if (p.rest >= q * var || !level_used[bin_of(p.mean)]) continue;
    const double t = trunc.factor(p.mean);
    // The whole energy: the centre alone, of a few degrees of freedom, would
    // scatter the points too widely to read the line among them.
    pts.push_back({p.mean, static_cast<float>((p.rest + p.centre) / ((df + dfine) * t))});
  }
  const std::size_t every = pts.size() / NoiseModelEstimate::kMaxPoints + 1;
  for (std::size_t i = 0; i < pts.size(); i += every) out.points.push_back(pts[i]);
  out.line = line;
  return out;
}

}  // namespace

NoiseModelEstimate estimate_noise_model(const float *image, std::size_t width, std::size_t height,
                                        std::size_t channels, const NoiseModelOptions &options) {
  if (image == nullptr) throw std::invalid_argument("estimate_noise_model: no image");
  if (width == 0 || height == 0) throw std::invalid_argument("estimate_noise_model: empty image");
  if (channels != 1 && channels != 3)
    throw std::invalid_argument("estimate_noise_model: the image must have 1 or 3 channels");
  const std::size_t p = options.patch;
  if (p < 6 || p > 16)
    throw std::invalid_argument("estimate_noise_model: patch side must be 6 to 16");
  if (!(options.white > 0) || !std::isfinite(options.white))
    throw std::invalid_argument("estimate_noise_model: white must be a positive number");
  if (width < p || height < p)
    throw std::invalid_argument("estimate_noise_model: image smaller than one patch");
  const std::size_t total = width * height * channels;
  bool below = false, above = false, whole = true;
  for (std::size_t i = 0; i < total; i++) {
    const float v = image[i];
    if (!std::isfinite(v)) throw std::invalid_argument("estimate_noise_model: non-finite sample");
    below |= v < 0.0f;
    above |= v > options.white;
    // Adding and taking off 2^23 rounds a float below 2^23 to a whole number.
    whole &= std::fabs(v) >= 8388608.0f || (std::fabs(v) + 8388608.0f) - 8388608.0f == std::fabs(v);
  }
  // A whole-number sample was clipped when the noisy value fell below 0.5 or
  // reached white - 0.5; it reads as the end itself.
  const double lo_end = options.clipping && !below ? 0.0 : -INFINITY;
  const double hi_end = options.clipping && !above ? options.white : INFINITY;
  const double lo_cut = whole ? lo_end + 0.5 : lo_end, hi_cut = whole ? hi_end - 0.5 : hi_end;

  // The grid's step: the smallest power of two that keeps about kTarget
  // positions per channel.
  std::size_t step = 1;
  while (((width - p) / step + 1) * ((height - p) / step + 1) > kTarget && step < p / 2) step *= 2;

  const std::size_t blocks = centre_blocks(p) * centre_blocks(p);
  const double dfine = static_cast<double>(blocks);
  const double df = static_cast<double>(p * p - 3) - dfine;
  NoiseModelEstimate est;
  est.model.channels = channels;
  est.model.white = options.white;
  bool trusted = true;
  for (std::size_t c = 0; c < channels; c++) {
    const std::vector<Patch> patches =
        plane_patches(image + c * width * height, width, height, p, step, lo_end, hi_end);
    ChannelFit f = fit_channel(patches, options.white, df, dfine, lo_cut, hi_cut);
    est.model.a[c] = f.line.a;
    est.model.b[c] =
        whole && options.quantisation ? std::max(0.0, f.line.b - 1.0 / 12.0) : f.line.b;
    est.channel_patches[c] = f.patches;
    est.patches += f.patches;
    est.points[c] = std::move(f.points);
    est.level_span = c == 0 ? f.span : std::min(est.level_span, f.span);
    // Too few flat patches, counting only the levels that are not mostly
    // texture (where few pass, those are the least textured, not flat).
    const std::size_t positions = patches.size();
    trusted &= f.flat_patches >= 300 &&
               static_cast<double>(f.flat_patches) >= 0.02 * static_cast<double>(positions);
  }
  est.trusted = trusted;
  return est;
}

}  // namespace dctsuite
