// The parameter table of the core (params_for, declared in core.h) and the
// parameters a call runs with.
#ifndef TARNEL_PARAMS_H
#define TARNEL_PARAMS_H

#include "tarnel/core.h"

namespace tarnel {

// opt.params when opt.use_params, else params_for(opt.sigma, true).
Params params_of(const Options &opt);

}  // namespace tarnel

#endif  // TARNEL_PARAMS_H
