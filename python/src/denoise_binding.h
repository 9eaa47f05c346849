// dctsuite.denoise's C++ half: an image on its own scale, colour and alpha,
// through the same rules as the dctsuite command (dctsuite/image_denoise.h).
#ifndef DCTSUITE_PY_DENOISE_BINDING_H
#define DCTSUITE_PY_DENOISE_BINDING_H

#include <pybind11/pybind11.h>

namespace dctsuite_py {

void register_denoise(pybind11::module_ &m);

}  // namespace dctsuite_py

#endif  // DCTSUITE_PY_DENOISE_BINDING_H
