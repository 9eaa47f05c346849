#include "tarnel/pieces.h"

#include "tarnel/block_transform.h"
#include "tarnel/params.h"

namespace tarnel {

PieceGeometry piece_geometry(const Options &opt) {
  const Params params = params_of(opt);
  const auto lcm = [](unsigned a, unsigned b) {
    unsigned m = a;
    while (m % b != 0) m += a;
    return m;
  };
  // A block covering a sample joins the group of a reference within the
  // search radius, which ranks the blocks within the radius around it.
  unsigned reach = 0;
  for (const StageParams *st : {&params.hard, &params.wien})
    reach += 2 * (params.grouping ? st->radius : 0) + (unsigned)kBlock - 1;
  return {lcm(band_rows(params.hard), band_rows(params.wien)),
          lcm(params.hard.step, params.wien.step), reach};
}

}  // namespace tarnel
