#include "estimate/eigenvalues.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace dctsuite {

namespace {

// The symmetric tridiagonal matrix that a's reduction leaves: its diagonal
// and its off-diagonal (off[i] joins rows i and i + 1; off[n - 1] is 0).
struct Tridiagonal {
  std::vector<double> diag, off;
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
    // p = A v as a sum of A's rows (A is symmetric), so that the lanes of
    // the inner loop are independent sums, not one chain of additions.
    for (std::size_t i = k + 1; i < n; i++) p[i] = 0;
    for (std::size_t j = k + 1; j < n; j++) {
      const double vj = v[j], *row = &a[j * n];
      for (std::size_t i = k + 1; i < n; i++) p[i] += row[i] * vj;
    }
    double kk = 0;
    for (std::size_t i = k + 1; i < n; i++) kk += v[i] * p[i];
    for (std::size_t i = k + 1; i < n; i++) p[i] -= kk * v[i];
    for (std::size_t i = k + 1; i < n; i++)
      for (std::size_t j = k + 1; j < n; j++) a[i * n + j] -= 2 * (v[i] * p[j] + p[i] * v[j]);
    a[(k + 1) * n + k] = a[k * n + k + 1] = alpha;
    for (std::size_t i = k + 2; i < n; i++) a[i * n + k] = a[k * n + i] = 0;
  }
  Tridiagonal t;
  t.diag.assign(n, 0.0);
  t.off.assign(n, 0.0);
  for (std::size_t i = 0; i < n; i++) {
    t.diag[i] = a[i * n + i];
    if (i + 1 < n) t.off[i] = a[(i + 1) * n + i];
  }
  return t;
}

// Eigenvalues of the tridiagonal matrix by implicit QL steps with Wilkinson
// shifts, without eigenvectors: a few steps per eigenvalue, each a pass of
// plane rotations over the unreduced block, O(n^2) in all, where bisection
// on Sturm counts spent O(n^2) on each bit of the whole spectrum (a 49x49
// solve: about 0.3 M instructions instead of 3 M).
std::vector<double> ql_eigenvalues(const Tridiagonal &t) {
  const std::size_t n = t.diag.size();
  std::vector<double> d = t.diag, e = t.off;
  for (std::size_t l = 0; l < n; l++) {
    for (int iter = 0; iter < 60; iter++) {
      // The first negligible off-diagonal element at or after l splits the
      // matrix; d[l] is an eigenvalue once it is e[l].
      std::size_t m = l;
      while (m + 1 < n) {
        const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        if (std::fabs(e[m]) + dd == dd) break;
        m++;
      }
      if (m == l) break;
      // The shift: the eigenvalue of the leading 2x2 block nearer d[l].
      double g = (d[l + 1] - d[l]) / (2 * e[l]);
      double r = std::sqrt(g * g + 1);
      g = d[m] - d[l] + e[l] / (g + (g >= 0 ? r : -r));
      double s = 1, c = 1, p = 0;
      bool underflow = false;
      for (std::size_t i = m; i-- > l;) {
        const double f = s * e[i], b = c * e[i];
        r = std::sqrt(f * f + g * g);
        e[i + 1] = r;
        if (r == 0) {  // the rotation vanished: deflate and start again
          d[i + 1] -= p;
          e[m] = 0;
          underflow = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
      }
      if (underflow) continue;
      d[l] -= p;
      e[l] = g;
      e[m] = 0;
    }
  }
  std::sort(d.begin(), d.end());
  return d;
}

}  // namespace

std::vector<double> symmetric_eigenvalues(std::vector<double> a, std::size_t n) {
  return ql_eigenvalues(tridiagonalise(std::move(a), n));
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
