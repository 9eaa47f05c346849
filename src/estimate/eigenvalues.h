// Eigenvalues of small dense symmetric matrices (tens of rows), in double.
#ifndef ESTIMATE_EIGENVALUES_H
#define ESTIMATE_EIGENVALUES_H

#include <cstddef>
#include <vector>

namespace dctsuite {

// Eigenvalues of the symmetric n x n matrix a (row-major; only its lower
// triangle is read), in increasing order, each to within a few rounding
// errors of the largest magnitude: Householder reduction to tridiagonal
// form, then implicit QL steps.
std::vector<double> symmetric_eigenvalues(std::vector<double> a, std::size_t n);

// The same by cyclic Jacobi rotations: slower and plainer, the reference of
// the one above.
std::vector<double> symmetric_eigenvalues_jacobi(std::vector<double> a, std::size_t n);

}  // namespace dctsuite

#endif  // ESTIMATE_EIGENVALUES_H
