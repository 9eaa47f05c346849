// Bands of an image read, worked on and written at once: while band i is
// worked on, band i + 1 is read and band i - 1 written, each stage on a
// thread of its own and each taking the bands in order.
#ifndef DCTSUITE_BAND_PIPELINE_H
#define DCTSUITE_BAND_PIPELINE_H

#include <cstddef>
#include <functional>
#include <vector>

namespace dctsuite {

struct BandStages {
  // Fills `in` with band k's input.
  std::function<void(std::size_t k, std::vector<float> &in)> read;
  // Makes band k's output from its input.
  std::function<void(std::size_t k, std::vector<float> &in, std::vector<float> &out)> work;
  std::function<void(std::size_t k, std::vector<float> &out)> write;
};

// Every band through the three stages. overlap false: one band after the
// other on the calling thread. Buffers are handed back and reused, so a
// stage sees a vector that may hold an earlier band's samples. The first
// exception of any stage stops the others and reaches the caller.
void run_bands(std::size_t bands, const BandStages &stages, bool overlap);

}  // namespace dctsuite

#endif  // DCTSUITE_BAND_PIPELINE_H
