// Denoising an image in pieces (the Python package's Dask arrays) with the
// bits of one denoise call. With the blend and the unclipping off (a piece
// does not see the whole image's ends; see tarnel/clipping.h for the whole
// image's step after the mix), a sample's final estimate reads the image
// within geometry.reach samples of it; a piece that starts on a multiple of
// row_step rows and col_step columns (the reference grid, and the bands of
// reference rows) and reaches that far beyond the samples kept, or to the
// image border, gives them the whole call's bits. With the blend, the
// pieces of the estimates on the noisy and on the moved input give the
// mix's sums piece by piece, and their total the choice (tarnel/mix.h:
// unblended, moved_input, mix_sums, add, blend_choice, blend_mix).
#ifndef TARNEL_PIECES_H
#define TARNEL_PIECES_H

#include "tarnel/core.h"
#include "tarnel/mix.h"

namespace tarnel {

struct PieceGeometry {
  unsigned row_step, col_step, reach;
};
PieceGeometry piece_geometry(const Options &opt);

}  // namespace tarnel

#endif  // TARNEL_PIECES_H
