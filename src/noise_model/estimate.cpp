// How the model is estimated, and why (the measurements are in
// docs/noise.md).
//
// - Patches, not pixels: each patch gives its mean (the level) and the
//   energy left after taking off its best plane (mean and gradient), which
//   for a flat patch is noise alone with p^2 - 3 degrees of freedom. Smooth
//   shading does not count as noise; texture does, so it is kept out by the
//   selection and by the fit.
// - Selection against the model itself: a patch enters when its energy lies
//   below the 99 % point of what the model's noise at its level alone gives;
//   the cut shortens the noise's own tail, which is corrected exactly (as a
//   chi-square law). The model and the selection are iterated to a fixed
//   point, from a start that reads each level's lowest tenth of energies.
// - Levels: patches are binned by mean; each bin's mean noise variance is
//   one point of the line. The fit is weighted by each bin's precision, and
//   bins that still read well above the line (texture that passed the cut)
//   are dropped one by one.
// - Constraints: a < 0 is not physical (a = 0, b refitted), nor is b < 0
//   (b = 0, a refitted); an a that changes the noise across the whole scale
//   by less than 5 % in standard deviation is set to 0, so that white noise
//   reads as white.
#include "noise_model/estimate.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "noise/normal_law.h"

namespace dctsuite {
namespace {

constexpr double kSelect = 0.99;        // energy cut, as a quantile of noise alone
constexpr double kStart = 0.1;          // quantile of each bin's energies that starts it
constexpr std::size_t kBins = 32;       // levels over 0..white
constexpr std::size_t kMinBin = 12;     // fewest patches for a level to count
constexpr double kWhiteSlope = 0.1;     // a * white below this share of b: a = 0
constexpr double kClipReach = 2.33;     // levels within this many deviations of a clipped end: out
constexpr std::size_t kTarget = 40000;  // patch positions per channel, about

struct Patch {
  float mean, energy, fine;  // fine: the energy of the finest diagonal band
};

// Every patch of one plane on a grid of `step`, less those touching a clipped
// end: mean and energy after the best plane is taken off.
std::vector<Patch> plane_patches(const float *im, std::size_t w, std::size_t h, std::size_t p,
                                 std::size_t step, double lo_end, double hi_end) {
  std::vector<Patch> out;
  const double n = static_cast<double>(p * p), c = 0.5 * static_cast<double>(p - 1);
  // Sum of squared centred coordinates over the patch, for either axis.
  double s2 = 0;
  for (std::size_t i = 0; i < p; i++)
    s2 += (static_cast<double>(i) - c) * (static_cast<double>(i) - c);
  const double axis = s2 * static_cast<double>(p);
  for (std::size_t y0 = 0; y0 + p <= h; y0 += step)
    for (std::size_t x0 = 0; x0 + p <= w; x0 += step) {
      double s = 0, sxx = 0, su = 0, sv = 0;
      bool clipped = false;
      for (std::size_t y = 0; y < p; y++) {
        const float *row = im + (y0 + y) * w + x0;
        double rs = 0, ru = 0;
        for (std::size_t x = 0; x < p; x++) {
          const double v = row[x];
          clipped |= v <= lo_end || v >= hi_end;
          rs += v;
          sxx += v * v;
          ru += v * (static_cast<double>(x) - c);
        }
        s += rs;
        su += ru;
        sv += rs * (static_cast<double>(y) - c);
      }
      if (clipped) continue;
      const double e = sxx - s * s / n - (su * su + sv * sv) / axis;
      double fine = 0;
      for (std::size_t y = 0; y + 1 < p; y += 2) {
        const float *r0 = im + (y0 + y) * w + x0, *r1 = r0 + w;
        for (std::size_t x = 0; x + 1 < p; x += 2) {
          const double d = 0.5 * ((static_cast<double>(r0[x]) - r0[x + 1]) -
                                  (static_cast<double>(r1[x]) - r1[x + 1]));
          fine += d * d;
        }
      }
      out.push_back({static_cast<float>(s / n), static_cast<float>(std::max(0.0, e)),
                     static_cast<float>(fine)});
    }
  return out;
}

// One level of the fit: mean level x, noise variance v, patches n.
struct Level {
  double x, v, n;
};

struct Line {
  double a = 0, b = 0;
  double at(double x) const { return a * x + b; }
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
  std::size_t levels = 0;
  double span = 0;  // share of the scale between the lowest and highest level used
  std::vector<LevelPoint> points;
};

ChannelFit fit_channel(const std::vector<Patch> &patches, double white, double df, double dfine,
                       double lo_end, double hi_end) {
  ChannelFit out;
  const double q = chi2_quantile(kSelect, df);
  const double f_sel = chi2_cdf(q, df + 2) / chi2_cdf(q, df);
  const double bin_w = white / static_cast<double>(kBins);
  auto bin_of = [&](float m) {
    const double b = std::floor(static_cast<double>(m) / bin_w);
    return static_cast<std::size_t>(std::clamp(b, 0.0, static_cast<double>(kBins - 1)));
  };
  // The start: each level's low quantile of energies, read as noise alone.
  std::vector<std::vector<float>> by_bin(kBins);
  for (const Patch &p : patches) by_bin[bin_of(p.mean)].push_back(p.energy);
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
    for (const Patch &p : patches) e = std::min(e, static_cast<double>(p.energy));
    out.line.b = std::isfinite(e) ? e / q0 : 0.0;
    return out;
  }
  Line line = robust_fit(lv, df, nullptr, white, use);
  const double floor_var = 1e-8 * white * white;
  std::vector<double> se(kBins), sn(kBins), sx(kBins), st(kBins);
  for (int iter = 0; iter < 20; iter++) {
    std::fill(se.begin(), se.end(), 0.0);
    std::fill(sn.begin(), sn.end(), 0.0);
    std::fill(sx.begin(), sx.end(), 0.0);
    std::fill(st.begin(), st.end(), 0.0);
    for (const Patch &p : patches) {
      const double var = std::max(line.at(p.mean), floor_var);
      if (p.energy >= q * var) continue;
      const std::size_t k = bin_of(p.mean);
      se[k] += p.fine;
      sn[k] += 1;
      sx[k] += p.mean;
      st[k] += clipped_variance_factor(p.mean, std::sqrt(var), lo_end, hi_end);
    }
    lv.clear();
    for (std::size_t k = 0; k < kBins; k++) {
      if (sn[k] < kMinBin) continue;
      // Levels whose noise reaches a clipped end often are measured only
      // on the patches it happened to spare there: left to the others.
      const double mu = sx[k] / sn[k], sd = std::sqrt(std::max(line.at(mu), floor_var));
      if (mu - lo_end < kClipReach * sd || hi_end - mu < kClipReach * sd) continue;
      const double v = se[k] / sn[k] / (dfine * f_sel * st[k] / sn[k]);
      lv.push_back({sx[k] / sn[k], v, sn[k]});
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
    out.levels++;
    xmin = std::min(xmin, lv[i].x);
    xmax = std::max(xmax, lv[i].x);
  }
  out.span = out.levels > 0 ? (xmax - xmin) / white : 0.0;
  std::vector<char> level_used(kBins, 0);
  for (std::size_t i = 0; i < lv.size(); i++)
    if (use[i]) level_used[bin_of(static_cast<float>(lv[i].x))] = 1;
  std::vector<LevelPoint> pts;
  for (const Patch &p : patches) {
    const double var = std::max(line.at(p.mean), floor_var);
    if (p.energy >= q * var || !level_used[bin_of(p.mean)]) continue;
    const double t = clipped_variance_factor(p.mean, std::sqrt(var), lo_end, hi_end);
    pts.push_back({p.mean, static_cast<float>(p.energy / (df * t))});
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
    whole &= v == std::nearbyint(v);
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

  const double df = static_cast<double>(p * p - 3);
  const std::size_t blocks = (p / 2) * (p / 2);  // 2 x 2 blocks of the finest band
  const double dfine = static_cast<double>(blocks);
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
    // Too few flat patches, or all of them at nearly one level.
    const std::size_t positions = patches.size();
    trusted &=
        f.patches >= 300 && static_cast<double>(f.patches) >= 0.02 * static_cast<double>(positions);
  }
  est.trusted = trusted;
  return est;
}

}  // namespace dctsuite
