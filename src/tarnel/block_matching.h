// Block matching: the blocks of a plane most similar to a reference block.
#ifndef TARNEL_BLOCK_MATCHING_H
#define TARNEL_BLOCK_MATCHING_H

#include <vector>

namespace tarnel {

struct Match {
  float dist;    // mean squared difference to the reference block
  unsigned pos;  // index of the block's top-left sample in the plane
};

// Largest power of two not above n (0 for n = 0).
unsigned power_of_two_floor(unsigned n);

// Mean squared difference of the 8x8 blocks at a and b (row stride `stride`).
float block_distance(const float *a, const float *b, unsigned stride);

// block_distance when it is at most `bound`; otherwise some value above
// `bound` (a partial sum, cheaper to reach).
float block_distance_bounded(const float *a, const float *b, unsigned stride, float bound);

// The 8x8 blocks of `plane` (width w, height h, both >= 8) whose top-left
// corner lies within `radius` of (x, y) and whose distance to the block at
// (x, y) is at most tau, closest first (ties by position, the reference
// itself always first), cut to a power of two not above max_group.
void match_blocks(const std::vector<float> &plane, unsigned w, unsigned h, unsigned x, unsigned y,
                  unsigned radius, float tau, unsigned max_group, std::vector<Match> &group);

// match_blocks for the references of a row, their distances made together:
// references a few samples apart share the column sums of their blocks'
// distances, which are made once per column and candidate offset, and
// folded per reference as match_blocks folds them (the same bits).
class RowMatcher {
 public:
  RowMatcher(const std::vector<float> &plane, unsigned w, unsigned h, unsigned radius, float tau,
             unsigned max_group);
  // match_blocks' group of reference (xs[i], y), xs[0, nx) increasing. The
  // distances are made for a chunk of the row from i on, which serves the
  // next calls for its references.
  void match(const unsigned *xs, unsigned nx, unsigned y, unsigned i, std::vector<Match> &group);

 private:
  void distances(const unsigned *xs, unsigned n, unsigned y);

  const std::vector<float> &plane_;
  unsigned w_, h_, radius_, max_group_;
  float tau_;
  // The chunk made last: references [first_, first_ + count_) of row y_.
  const unsigned *xs_ = nullptr;
  unsigned y_ = 0, first_ = 0, count_ = 0;
  // Its references' distances at every offset; the column sums of one
  // offset; rows of candidates cut at the plane's sides.
  std::vector<float> table_, sums_, edge_;
  std::vector<unsigned> offsets_;
};

}  // namespace tarnel

#endif  // TARNEL_BLOCK_MATCHING_H
