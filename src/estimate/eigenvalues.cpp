#include "estimate/eigenvalues.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace dctsuite {

namespace {

// The symmetric tridiagonal matrix that a's reduction leaves: its diagonal,
// the squares of its off-diagonal, and a bracket of the whole spectrum.
struct Tridiagonal {
  std::vector<double> diag, off2;
  double lo, hi, tiny, tol;
};

Tridiagonal tridiagonalise(std::vector<double> a, std::size_t n) {
  // Work on the lower triangle made whole.
  for (std::size_t i = 0; i < n; i++)
    for (std::size_t j = i + 1; j < n; j++) a[i * n + j] = a[j * n + i];
  std::vector<double> v(n), p(n);
  for (std::size_t k = 0; k + 2 < n; k++) {
    double norm = 0;
    for (std::size_t i = k + 1; i < n; i++) norm += a[i * n + k] * a[i * n + k];
    norm = std::sqrt(norm);
    if (norm == 0) continue;
    const double alpha = a[(k + 1) * n + k] > 0 ? -norm : norm;
    double vn = 0;
    for (std::size_t i = k + 1; i < n; i++) {
      v[i] = a[i * n + k] - (i == k + 1 ? alpha : 0.0);
      vn += v[i] * v[i];
    }
    if (vn == 0) continue;
    vn = std::sqrt(vn);
    for (std::size_t i = k + 1; i < n; i++) v[i] /= vn;
    // A <- H A H with H = I - 2 v v' on the trailing block.
    double kk = 0;
    for (std::size_t i = k + 1; i < n; i++) {
      double s = 0;
      for (std::size_t j = k + 1; j < n; j++) s += a[i * n + j] * v[j];
      p[i] = s;
      kk += v[i] * s;
    }
    for (std::size_t i = k + 1; i < n; i++) p[i] -= kk * v[i];
    for (std::size_t i = k + 1; i < n; i++)
      for (std::size_t j = k + 1; j < n; j++) a[i * n + j] -= 2 * (v[i] * p[j] + p[i] * v[j]);
    a[(k + 1) * n + k] = a[k * n + k + 1] = alpha;
    for (std::size_t i = k + 2; i < n; i++) a[i * n + k] = a[k * n + i] = 0;
  }
  Tridiagonal t;
  t.diag.assign(n, 0.0);
  t.off2.assign(n, 0.0);
  double lo = 0, hi = 0;
  for (std::size_t i = 0; i < n; i++) {
    t.diag[i] = a[i * n + i];
    const double left = i > 0 ? std::fabs(a[i * n + i - 1]) : 0.0;
    const double right = i + 1 < n ? std::fabs(a[(i + 1) * n + i]) : 0.0;
    if (i + 1 < n) t.off2[i] = a[(i + 1) * n + i] * a[(i + 1) * n + i];
    lo = i == 0 ? t.diag[i] - left - right : std::min(lo, t.diag[i] - left - right);
    hi = i == 0 ? t.diag[i] + left + right : std::max(hi, t.diag[i] + left + right);
  }
  t.lo = lo;
  t.hi = hi;
  t.tiny = 1e-300 + 1e-15 * std::max(std::fabs(lo), std::fabs(hi));
  // Each eigenvalue to 1e-11 of the spectrum's width.
  t.tol = 1e-11 * std::max(hi - lo, 1e-300);
  return t;
}

// Number of eigenvalues below each of the N points x (Sturm sequence of the
// leading minors). The N recurrences are independent, so their divisions
// overlap instead of waiting on one another.
template <std::size_t N>
void count_below(const Tridiagonal &t, const double (&x)[N], std::size_t (&count)[N]) {
  const std::size_t n = t.diag.size();
  double q[N];
  for (std::size_t j = 0; j < N; j++) {
    count[j] = 0;
    q[j] = 1;
  }
  for (std::size_t i = 0; i < n; i++) {
    const double o = i > 0 ? t.off2[i - 1] : 0.0;
    for (std::size_t j = 0; j < N; j++) {
      double v = t.diag[i] - x[j] - (i > 0 ? o / q[j] : 0.0);
      if (v == 0) v = -t.tiny;
      count[j] += v < 0 ? 1 : 0;
      q[j] = v;
    }
  }
}

// Bisection for each eigenvalue in turn; the bracket of the next starts at
// the one just found. The plain form: one point per step.
std::vector<double> bisect_plain(const Tridiagonal &t) {
  const std::size_t n = t.diag.size();
  std::vector<double> ev(n);
  double start = t.lo;
  for (std::size_t k = 0; k < n; k++) {
    double l = start, h = t.hi;
    for (int it = 0; it < 200 && h - l > t.tol; it++) {
      const double mid[1] = {0.5 * (l + h)};
      std::size_t c[1];
      count_below(t, mid, c);
      (c[0] > k ? h : l) = mid[0];
    }
    ev[k] = 0.5 * (l + h);
    start = l;
  }
  return ev;
}

// The same steps, kLevels at a time: the midpoint and every midpoint the
// next steps may take (a tree of 2^kLevels - 1 points, in heap order) are
// counted together, and the steps then walk down the tree as their brackets
// ask. The points are the plain form's, so are the bits.
constexpr std::size_t kLevels = 3, kPoints = (std::size_t{1} << kLevels) - 1;
std::vector<double> bisect(const Tridiagonal &t) {
  const std::size_t n = t.diag.size();
  std::vector<double> ev(n);
  double start = t.lo;
  for (std::size_t k = 0; k < n; k++) {
    double l = start, h = t.hi;
    int it = 0;
    while (it < 200 && h - l > t.tol) {
      double x[kPoints], lo_of[kPoints], hi_of[kPoints];
      lo_of[0] = l;
      hi_of[0] = h;
      for (std::size_t i = 0; i < kPoints; i++) {
        x[i] = 0.5 * (lo_of[i] + hi_of[i]);
        if (2 * i + 2 < kPoints) {
          lo_of[2 * i + 1] = lo_of[i];
          hi_of[2 * i + 1] = lo_of[2 * i + 2] = x[i];
          hi_of[2 * i + 2] = hi_of[i];
        }
      }
      std::size_t c[kPoints];
      count_below(t, x, c);
      for (std::size_t node = 0; node < kPoints && it < 200 && h - l > t.tol; it++) {
        const bool down = c[node] > k;
        (down ? h : l) = x[node];
        node = 2 * node + (down ? 1 : 2);
      }
    }
    ev[k] = 0.5 * (l + h);
    start = l;
  }
  return ev;
}

}  // namespace

std::vector<double> symmetric_eigenvalues(std::vector<double> a, std::size_t n) {
  return bisect(tridiagonalise(std::move(a), n));
}

std::vector<double> symmetric_eigenvalues_plain(std::vector<double> a, std::size_t n) {
  return bisect_plain(tridiagonalise(std::move(a), n));
}

std::vector<double> symmetric_eigenvalues_jacobi(std::vector<double> a, std::size_t n) {
  for (std::size_t i = 0; i < n; i++)
    for (std::size_t j = i + 1; j < n; j++) a[i * n + j] = a[j * n + i];
  for (int sweep = 0; sweep < 100; sweep++) {
    double off = 0, all = 0;
    for (std::size_t i = 0; i < n; i++)
      for (std::size_t j = 0; j < n; j++) {
        all += a[i * n + j] * a[i * n + j];
        if (i != j) off += a[i * n + j] * a[i * n + j];
      }
    if (off <= 1e-28 * all) break;
    for (std::size_t p = 0; p < n; p++)
      for (std::size_t q = p + 1; q < n; q++) {
        const double apq = a[p * n + q];
        if (apq == 0) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2 * apq);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (std::size_t k = 0; k < n; k++) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; k++) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
      }
  }
  std::vector<double> ev(n);
  for (std::size_t i = 0; i < n; i++) ev[i] = a[i * n + i];
  std::sort(ev.begin(), ev.end());
  return ev;
}

}  // namespace dctsuite
