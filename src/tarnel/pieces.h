// Denoising an image in pieces (the Python package's Dask arrays) with the
// bits of one denoise call. With the blend and the unclipping off (a piece
// does not see the whole image's ends; see tarnel/clipping.h for the whole
// image's step after the mix), a sample's final estimate reads the image
// within geometry.reach samples of it; a piece that starts on a multiple of
// row_step rows and col_step columns (the reference grid, and the bands of
// reference rows) and reaches that far beyond the samples kept, or to the
// image border, gives them the whole call's bits. The blend mixes in the
// 16x16 window estimate by a factor of the whole image, made of the terms
// that each of its sample tiles gives from its own samples (tarnel/mix.h:
// blend_tiles, blend_terms, blend_choice, with_choice, blend_mix).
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
