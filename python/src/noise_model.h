// The noise-model functions of dctsuite._core (noise_model.cpp).
#ifndef DCTSUITE_PY_NOISE_MODEL_H
#define DCTSUITE_PY_NOISE_MODEL_H

#include <pybind11/pybind11.h>

void register_noise_model(pybind11::module_ &m);

#endif  // DCTSUITE_PY_NOISE_MODEL_H
