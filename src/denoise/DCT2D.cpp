#include "denoise/DCT2D.h"

#include "denoise/dct_block.h"
// Last of the includes: the length checks hold in every build.
#include "denoise/dct_assert.h"

namespace {

const int PATCHSIZE = 8;

// DCTbasis[k][n]: the float nearest to c(k) cos((2n + 1) k pi / 16), with
// c(0) = sqrt(1/8) and c(k) = 1/2 otherwise.
// clang-format off
constexpr float DCTbasis[PATCHSIZE][PATCHSIZE] = {
    {0.353553385f, 0.353553385f, 0.353553385f, 0.353553385f, 0.353553385f, 0.353553385f,
     0.353553385f, 0.353553385f},
    {0.490392625f, 0.415734798f, 0.277785122f, 0.0975451618f, -0.0975451618f, -0.277785122f,
     -0.415734798f, -0.490392625f},
    {0.461939752f, 0.191341713f, -0.191341713f, -0.461939752f, -0.461939752f, -0.191341713f,
     0.191341713f, 0.461939752f},
    {0.415734798f, -0.0975451618f, -0.490392625f, -0.277785122f, 0.277785122f, 0.490392625f,
     0.0975451618f, -0.415734798f},
    {0.353553385f, -0.353553385f, -0.353553385f, 0.353553385f, 0.353553385f, -0.353553385f,
     -0.353553385f, 0.353553385f},
    {0.277785122f, -0.490392625f, 0.0975451618f, 0.415734798f, -0.415734798f, -0.0975451618f,
     0.490392625f, -0.277785122f},
    {0.191341713f, -0.461939752f, 0.461939752f, -0.191341713f, -0.191341713f, 0.461939752f,
     -0.461939752f, 0.191341713f},
    {0.0975451618f, -0.277785122f, 0.415734798f, -0.490392625f, 0.490392625f, -0.415734798f,
     0.277785122f, -0.0975451618f},
};
// clang-format on

constexpr DctTables<PATCHSIZE> tables(DCTbasis);

}  // namespace

void DCT1D(const std::vector<float> &in, std::vector<float> &out, int flag) {
  assert((int)in.size() == PATCHSIZE);
  assert((int)out.size() == PATCHSIZE);
  dct1d<PATCHSIZE>(tables.v, in.data(), out.data(), flag);
}

// The row count and every row are checked before anything is written.
void DCT2D(std::vector<std::vector<float>> &patch, int flag) {
  assert((int)patch.size() == PATCHSIZE);
  for (int r = 0; r < PATCHSIZE; ++r) {
    const std::vector<float> &in = patch[r];
    assert((int)in.size() == PATCHSIZE);
  }
  dct2d<PATCHSIZE>(tables.v, patch, flag);
}

const DctKernels *dct8_kernels(DctIsa isa) { return select_kernels<PATCHSIZE>(isa, tables.v); }
