#include "estimate/eigenvalues.h"

#include <algorithm>
#include <cmath>

namespace dctsuite {

std::vector<double> symmetric_eigenvalues(std::vector<double> a, std::size_t n) {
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
  std::vector<double> diag(n), off2(n, 0.0);
  double lo = 0, hi = 0;
  for (std::size_t i = 0; i < n; i++) {
    diag[i] = a[i * n + i];
    const double left = i > 0 ? std::fabs(a[i * n + i - 1]) : 0.0;
    const double right = i + 1 < n ? std::fabs(a[(i + 1) * n + i]) : 0.0;
    if (i + 1 < n) off2[i] = a[(i + 1) * n + i] * a[(i + 1) * n + i];
    lo = i == 0 ? diag[i] - left - right : std::min(lo, diag[i] - left - right);
    hi = i == 0 ? diag[i] + left + right : std::max(hi, diag[i] + left + right);
  }
  // Number of eigenvalues below x (Sturm sequence of the leading minors).
  const double tiny = 1e-300 + 1e-15 * std::max(std::fabs(lo), std::fabs(hi));
  auto below = [&](double x) {
    std::size_t count = 0;
    double q = 1;
    for (std::size_t i = 0; i < n; i++) {
      q = diag[i] - x - (i > 0 ? off2[i - 1] / q : 0.0);
      if (q == 0) q = -tiny;
      if (q < 0) count++;
    }
    return count;
  };
  // Each eigenvalue to 1e-11 of the spectrum's width; the bracket of the
  // next starts at the one just found.
  const double tol = 1e-11 * std::max(hi - lo, 1e-300);
  std::vector<double> ev(n);
  double start = lo;
  for (std::size_t k = 0; k < n; k++) {
    double l = start, h = hi;
    for (int it = 0; it < 200 && h - l > tol; it++) {
      const double mid = 0.5 * (l + h);
      (below(mid) > k ? h : l) = mid;
    }
    ev[k] = 0.5 * (l + h);
    start = l;
  }
  return ev;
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
