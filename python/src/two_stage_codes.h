// The keyword options of two_stage_denoise as the Python layer codes them,
// shared by every binding that takes them.
#ifndef DCTSUITE_PY_TWO_STAGE_CODES_H
#define DCTSUITE_PY_TWO_STAGE_CODES_H

#include <tuple>

namespace dctsuite_py {

// (tau_hard, tau_wien, color_space, sd_hard, sd_wien, blend).
using TwoStageCodes = std::tuple<unsigned, unsigned, unsigned, bool, bool, bool>;

// The transforms, colour space and weights of the codes, into any options
// value that has those fields; the blend (code 5) is each caller's to apply.
template <typename Options>
void set_two_stage_codes(Options &o, const TwoStageCodes &codes) {
  o.tau_hard = std::get<0>(codes);
  o.tau_wien = std::get<1>(codes);
  o.color_space = std::get<2>(codes);
  o.sd_hard = std::get<3>(codes);
  o.sd_wien = std::get<4>(codes);
}

}  // namespace dctsuite_py

#endif  // DCTSUITE_PY_TWO_STAGE_CODES_H
