// The image-file functions of dctsuite._core (image_files.cpp).
#ifndef DCTSUITE_PY_IMAGE_FILES_H
#define DCTSUITE_PY_IMAGE_FILES_H

#include <pybind11/pybind11.h>

void register_image_files(pybind11::module_ &m);

#endif  // DCTSUITE_PY_IMAGE_FILES_H
