// Undoing the bias that clipping to the byte range leaves in an estimate.
//
// A noisy image saved as bytes holds clip(x + n) rather than x + n: near 0
// and 255 its local mean, which the denoisers estimate, is pushed inwards
// (by 0.4 sigma at x = 0). Mapping an estimate v back through the inverse of
// m(x) = E[clip(x + n)], n normal of deviation sigma, gives an estimate of x.
#ifndef TARNEL_CLIPPING_H
#define TARNEL_CLIPPING_H

#include <cstddef>
#include <vector>

namespace tarnel {

// The ends of the 0..255 scale at which the samples were clipped: an end
// counts when some sample lies on it and none beyond it (float noise that
// was never clipped passes the ends). Looked for in ranges on `threads`
// threads.
struct ClipEnds {
  bool lo = false, hi = false;
};
ClipEnds clipped_ends(const float *samples, std::size_t count, unsigned threads = 1);

// m(x) = E[clip(x + n)] for the clipped ends (an end not clipped is left
// open), x on the 0..255 scale.
double clipped_mean(double x, double sigma, ClipEnds ends);

// The inverse of m for one sigma and ends, as a table with linear
// interpolation (m rises strictly, so it is one to one). Values below m(0)
// or above m(255) go to the end when it was clipped, else are shifted by
// m's offset there.
class ClipInverse {
 public:
  ClipInverse(float sigma, ClipEnds ends);
  float operator()(float v) const;
  // The same value from a search of the whole table: the reference.
  float plain(float v) const;

 private:
  // Values past m's range: true with their image in x.
  bool outside(float v, float &x) const;
  float from_index(float v, std::size_t k) const;
  std::vector<double> m_;  // m at x = k / kPerLevel
  // v in [edge_[j], edge_[j + 1]) has its table index in [first_[j],
  // first_[j + 1]]: two or three entries instead of the whole table.
  std::vector<double> edge_;
  std::vector<std::size_t> first_;
  ClipEnds ends_;
};

// Replaces each of `count` estimates v by x with m(x) = v; nothing changes
// for sigma 0 or when no end was clipped.
void undo_clipping(float sigma, ClipEnds ends, float *estimate, std::size_t count);

}  // namespace tarnel

#endif  // TARNEL_CLIPPING_H
