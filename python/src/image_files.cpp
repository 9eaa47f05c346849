// dctsuite._core.imread / imwrite: image files of every format through the
// image-file unit, as NumPy arrays of the file's own sample type. The Python
// layer (dctsuite/__init__.py) checks the arguments and shapes the metadata.
#include "image_files.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "imagefile/image_file.h"

namespace py = pybind11;

namespace {

// Text from files is UTF-8 as the unit hands it over; a stray byte becomes
// U+FFFD rather than an exception.
py::str utf8(const std::string &s) {
  // The size is passed explicitly, so embedded zero bytes are kept.
  PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  // The decoder returned a new reference; stealing it takes over that ownership, where borrowing
  // would add a second count and leak the string.
  return py::reinterpret_steal<py::str>(o);
}

py::bytes bytes_of(const std::vector<unsigned char> &v) {
  return py::bytes(reinterpret_cast<const char *>(v.data()), v.size());
}

// Joins the colour planes and the separate alpha plane into one array, alpha last. With RGB and
// alpha n is 4, so for pixel 2 green goes to out[9] and alpha to out[11]. The cast does not round
// or clamp, so the stored floats must already fit T.
template <typename T>
py::array interleaved(const imagefile::Image &im) {
  const imagefile::Header &h = im.header;
  const std::size_t n = h.channels + (h.alpha ? 1 : 0), plane = std::size_t(h.width) * h.height;
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(h.height),
                                 static_cast<py::ssize_t>(h.width)};
  // A single channel gives (H, W) without a trailing axis; imwrite accepts that shape back.
  if (n != 1) shape.push_back(static_cast<py::ssize_t>(n));
  py::array_t<T> result(shape);
  T *out = result.mutable_data();
  {
    // The array already exists and its pointer was taken, so the loops touch no Python object.
    py::gil_scoped_release nogil;
    for (std::size_t c = 0; c < h.channels; ++c)
      for (std::size_t i = 0; i < plane; ++i)
        out[i * n + c] = static_cast<T>(im.colour[c * plane + i]);
    if (h.alpha)
      for (std::size_t i = 0; i < plane; ++i) out[i * n + h.channels] = static_cast<T>(im.alpha[i]);
  }
  return std::move(result);
}

// Reads the file without the GIL, then builds the array and the metadata dictionary with it held.
// If reading throws, leaving the scope takes the GIL back before the exception reaches Python.
py::tuple imread(const std::string &path) {
  imagefile::Image im;
  {
    py::gil_scoped_release nogil;
    im = imagefile::read_image(path);
  }
  py::array array;
  // Samples are floats in memory whatever the file's type; the header decides the dtype. A float
  // holds all 16-bit integers exactly, so the casts lose nothing for integer samples.
  switch (im.header.type) {
    case imagefile::SampleType::u8:
      array = interleaved<std::uint8_t>(im);
      break;
    case imagefile::SampleType::u16:
      array = interleaved<std::uint16_t>(im);
      break;
    case imagefile::SampleType::f32:
      array = interleaved<float>(im);
      break;
  }
  py::list text;
  for (const auto &kv : im.metadata.text)
    text.append(py::make_tuple(utf8(kv.first), utf8(kv.second)));
  py::dict metadata;
  metadata["icc"] = bytes_of(im.metadata.icc);
  metadata["exif"] = bytes_of(im.metadata.exif);
  metadata["xmp"] = utf8(im.metadata.xmp);
  metadata["text"] = text;
  // A density whose x is not positive counts as absent and becomes None. Otherwise it is a triple
  // such as (300, 300, "inch"), whose last item is None when the file gives no unit. The
  // py::object wrappers give the branches of the conditional one common type.
  const imagefile::Metadata::Density &d = im.metadata.density;
  if (d.x > 0)
    metadata["density"] = py::make_tuple(
        d.x, d.y,
        d.unit == imagefile::Metadata::DensityUnit::inch         ? py::object(py::str("inch"))
        : d.unit == imagefile::Metadata::DensityUnit::centimetre ? py::object(py::str("cm"))
                                                                 : py::object(py::none()));
  else
    metadata["density"] = py::none();
  metadata["bits"] = im.header.bits;
  metadata["format"] = imagefile::format_name(im.header.format);
  return py::make_tuple(array, metadata);
}

// The reverse of interleaved. It indexes the data directly, so the array must be C-contiguous with
// T as its sample type. It runs without the GIL and therefore only reads the buffer.
template <typename T>
void planar(const py::array &array, imagefile::Image &im) {
  const imagefile::Header &h = im.header;
  const std::size_t n = h.channels + (h.alpha ? 1 : 0), plane = std::size_t(h.width) * h.height;
  const T *in = static_cast<const T *>(array.data());
  im.colour.resize(plane * h.channels);
  // Without alpha the plane is left empty.
  im.alpha.resize(h.alpha ? plane : 0);
  for (std::size_t c = 0; c < h.channels; ++c)
    for (std::size_t i = 0; i < plane; ++i)
      im.colour[c * plane + i] = static_cast<float>(in[i * n + c]);
  if (h.alpha)
    for (std::size_t i = 0; i < plane; ++i)
      im.alpha[i] = static_cast<float>(in[i * n + h.channels]);
}

// array: C-contiguous (H, W) or (H, W, C), C = 1..4, of uint8, uint16 or
// float32 (checked by the caller).
void imwrite(const std::string &path, const py::array &array, const py::bytes &icc,
             const py::bytes &exif, const std::string &xmp,
             const std::vector<std::pair<std::string, std::string>> &text, unsigned bits,
             double density_x, double density_y, int density_unit, int quality, bool lossless) {
  imagefile::Image im;
  imagefile::Header &h = im.header;
  h.height = static_cast<std::uint32_t>(array.shape(0));
  h.width = static_cast<std::uint32_t>(array.shape(1));
  const unsigned n = array.ndim() == 3 ? static_cast<unsigned>(array.shape(2)) : 1;
  // One or two channels mean grey, three or four mean colour, and an even count carries alpha
  // last: 2 is grey plus alpha, 4 is RGB plus alpha.
  h.channels = n >= 3 ? 3 : 1;
  h.alpha = n == 2 || n == 4;
  const char kind = array.dtype().kind();
  const std::size_t size = array.dtype().itemsize();
  // Kind is tested first, so any 'f' array counts as f32; for the others the item size separates
  // u16 from u8.
  h.type = kind == 'f' ? imagefile::SampleType::f32
           : size == 2 ? imagefile::SampleType::u16
                       : imagefile::SampleType::u8;
  const unsigned depth = kind == 'f' ? 32 : size == 2 ? 16 : 8;
  // A value outside 1..depth falls back to the full depth: 10 is kept for uint16 but becomes 8 for
  // uint8, and 0 selects the depth itself.
  h.bits = bits >= 1 && bits <= depth ? bits : depth;
  // Copied out of the Python bytes objects while the GIL is still held.
  const std::string icc_bytes = icc, exif_bytes = exif;
  im.metadata.icc.assign(icc_bytes.begin(), icc_bytes.end());
  im.metadata.exif.assign(exif_bytes.begin(), exif_bytes.end());
  im.metadata.xmp = xmp;
  im.metadata.text = text;
  // density_unit: 0 none, 1 per inch, 2 per centimetre (checked by the caller).
  im.metadata.density = {density_x, density_y,
                         density_unit == 1   ? imagefile::Metadata::DensityUnit::inch
                         : density_unit == 2 ? imagefile::Metadata::DensityUnit::centimetre
                                             : imagefile::Metadata::DensityUnit::none};
  imagefile::WriteOptions options;
  options.quality = quality;
  options.lossless = lossless;
  // Everything needed from Python objects has been read by now. The GIL stays released through the
  // plane copy and the write, and returns on leaving the function, also by an exception.
  py::gil_scoped_release nogil;
  if (h.type == imagefile::SampleType::u8)
    planar<std::uint8_t>(array, im);
  else if (h.type == imagefile::SampleType::u16)
    planar<std::uint16_t>(array, im);
  else
    planar<float>(array, im);
  imagefile::write_image(path, im, options);
}

}  // namespace

// The registered exception derives from OSError, so Python code catching OSError also catches
// ImageFileError.
void register_image_files(py::module_ &m) {
  // Files that cannot be read or written are the caller's OSError.
  py::register_exception<imagefile::Error>(m, "ImageFileError", PyExc_OSError);
  m.def("imread", &imread, py::arg("path"));
  // The names allow keyword calls, and without defaults every argument must be given.
  m.def("imwrite", &imwrite, py::arg("path"), py::arg("image"), py::arg("icc"), py::arg("exif"),
        py::arg("xmp"), py::arg("text"), py::arg("bits"), py::arg("density_x"),
        py::arg("density_y"), py::arg("density_unit"), py::arg("quality"), py::arg("lossless"));
}
