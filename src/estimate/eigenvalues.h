// Eigenvalues of small dense symmetric matrices (tens of rows), in double.
#ifndef ESTIMATE_EIGENVALUES_H
#define ESTIMATE_EIGENVALUES_H

#include <cstddef>
#include <vector>

namespace dctsuite {

// Eigenvalues of the symmetric n x n matrix a (row-major; only its lower
// triangle is read), in increasing order, each to within 1e-11 of the
// width of the spectrum: Householder reduction to tridiagonal form, then
// bisection on Sturm counts.
std::vector<double> symmetric_eigenvalues(std::vector<double> a, std::size_t n);

// The same with one bisection point counted at a time: the plain form of the
// one above, which gives its bits.
std::vector<double> symmetric_eigenvalues_plain(std::vector<double> a, std::size_t n);

// The same by cyclic Jacobi rotations: slower and plainer, the reference of
// the one above.
std::vector<double> symmetric_eigenvalues_jacobi(std::vector<double> a, std::size_t n);

}  // namespace dctsuite

#endif  // ESTIMATE_EIGENVALUES_H
