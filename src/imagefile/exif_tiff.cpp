// EXIF into and out of TIFF files through exiv2.
#include "imagefile/exif_tiff.h"

// exiv2 0.27 still hands out std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "imagefile/file_io.h"

namespace imagefile {

namespace {

// exiv2's log goes to stderr unless muted, and its XMP parser must be set
// up before threads use it: both once, before any use.
void prepare_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

// IFD0 tags of the file's own structure (sizes, samples, strips, tiles,
// compression), which belong to the file that holds them and not to the
// image's description.
bool structure_tag(std::uint16_t tag) {
  static const std::uint16_t tags[] = {
      0x00fe, 0x00ff, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x010a, 0x0111, 0x0115,
      0x0116, 0x0117, 0x0118, 0x0119, 0x011c, 0x0122, 0x0123, 0x0124, 0x0125, 0x013d, 0x0140,
      0x0142, 0x0143, 0x0144, 0x0145, 0x014a, 0x0152, 0x0153, 0x0154, 0x0155, 0x015b, 0x0200,
      0x0201, 0x0202, 0x0203, 0x0205, 0x0206, 0x0207, 0x0208, 0x0209, 0x0211, 0x0212};
  for (std::uint16_t t : tags)
    if (t == tag) return true;
  return false;
}

// Tags that travel separately (the profile, the XMP packet), describe the
// file rather than the image, or the thumbnail of another format's file.
void drop_carried_elsewhere(Exiv2::ExifData &d) {
  for (auto it = d.begin(); it != d.end();) {
    const std::string key = it->key();
    if (key == "Exif.Image.XMLPacket" || key == "Exif.Image.InterColorProfile" ||
        key.compare(0, 15, "Exif.Thumbnail.") == 0 ||
        (it->groupName() == "Image" && structure_tag(it->tag())))
      it = d.erase(it);
    else
      ++it;
  }
}

std::vector<unsigned char> encode(Exiv2::Image &image) {
  image.readMetadata();
  Exiv2::ExifData d = image.exifData();
  drop_carried_elsewhere(d);
  // The text tags come as text; a TIFF with nothing else has no EXIF.
  static const char *const text_tags[] = {
      "ImageDescription", "DocumentName", "PageName", "Make",         "Model",
      "Software",         "DateTime",     "Artist",   "HostComputer", "Copyright"};
  bool more = false;
  for (const auto &datum : d) {
    bool text = false;
    if (datum.groupName() == "Image")
      for (const char *t : text_tags) text = text || datum.tagName() == t;
    more = more || !text;
  }
  if (!more) return {};
  Exiv2::Blob blob;
  // Leaves out IFD0's structure tags (sizes, strips, compression).
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, d);
  return blob;
}

Exiv2::ExifData decode(const std::vector<unsigned char> &exif) {
  Exiv2::ExifData d;
  Exiv2::ExifParser::decode(d, exif.data(), static_cast<uint32_t>(exif.size()));
  drop_carried_elsewhere(d);
  return d;
}

// One exiv2 datum as the libtiff field of its tag in the current directory
// wants it: by value, or as an array with or without its count, in the
// field's storage type.
void set_field(TIFF *tif, const Exiv2::Exifdatum &datum) {
  const std::uint32_t tag = datum.tag();
  const TIFFField *f = TIFFFieldWithTag(tif, tag);
  if (!f || TIFFFieldIsAnonymous(f)) return;
  const TIFFDataType type = TIFFFieldDataType(f);
  if (type == TIFF_ASCII) {
    const std::string text = datum.toString();
    TIFFSetField(tif, tag, text.c_str());
    return;
  }
  const int size = TIFFFieldSetGetSize(f);
  const bool pass_count = TIFFFieldPassCount(f) != 0;
  const int fixed = TIFFFieldWriteCount(f);
  const long have = datum.count();
  const long n = pass_count ? have : fixed > 0 ? fixed : 1;
  if (n <= 0 || have < n || (size != 1 && size != 2 && size != 4 && size != 8)) return;
  const bool real =
      type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT || type == TIFF_DOUBLE;
  // Rationals through double, so that libtiff finds the same fraction again.
  auto real_value = [&](long i) {
    const Exiv2::TypeId t = datum.typeId();
    if (t == Exiv2::unsignedRational || t == Exiv2::signedRational) {
      const Exiv2::Rational r = datum.toRational(i);
      return r.second ? double(r.first) / double(r.second) : 0.0;
    }
    return double(datum.toFloat(i));
  };
  std::vector<unsigned char> buf(static_cast<std::size_t>(n) * size);
  for (long i = 0; i < n; ++i) {
    unsigned char *at = buf.data() + static_cast<std::size_t>(i) * size;
    if (real && size == 4) {
      const float v = static_cast<float>(real_value(i));
      std::memcpy(at, &v, 4);
    } else if (real) {
      const double v = real_value(i);
      std::memcpy(at, &v, 8);
    } else {
      const std::int64_t v = datum.toLong(i);
      if (size == 1) *at = static_cast<std::uint8_t>(v);
      if (size == 2) {
        const auto w = static_cast<std::uint16_t>(v);
        std::memcpy(at, &w, 2);
      }
      if (size == 4) {
        const auto w = static_cast<std::uint32_t>(v);
        std::memcpy(at, &w, 4);
      }
      if (size == 8) std::memcpy(at, &v, 8);
    }
  }
  if (pass_count) {
    if (TIFFFieldSetGetCountSize(f) == 2)
      TIFFSetField(tif, tag, static_cast<int>(n > 65535 ? 65535 : n), buf.data());
    else
      TIFFSetField(tif, tag, static_cast<std::uint32_t>(n), buf.data());
  } else if (fixed > 1) {
    TIFFSetField(tif, tag, buf.data());
  } else if (real) {
    // Single values travel through varargs: floats as doubles, small
    // integers as ints.
    TIFFSetField(tif, tag, real_value(0));
  } else if (size == 8) {
    TIFFSetField(tif, tag, static_cast<std::uint64_t>(datum.toLong(0)));
  } else if (size == 4) {
    TIFFSetField(tif, tag, static_cast<std::uint32_t>(datum.toLong(0)));
  } else {
    TIFFSetField(tif, tag, static_cast<int>(datum.toLong(0)));
  }
}

}  // namespace

std::vector<unsigned char> exif_from_tiff(const std::string &path,
                                          const std::vector<unsigned char> &bytes,
                                          const std::string &name) {
  prepare_exiv2();
  try {
    auto image = path.empty()
                     ? Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()))
                     : Exiv2::ImageFactory::open(path);
    return encode(*image);
  } catch (const Exiv2::AnyError &e) {
    fail(name, std::string("its EXIF cannot be read: ") + e.what());
  }
}

void write_exif_directories(TIFF *tif, const std::vector<unsigned char> &exif,
                            const std::string &name, std::uint64_t *exif_offset,
                            std::uint64_t *gps_offset) {
  prepare_exiv2();
  *exif_offset = *gps_offset = 0;
  try {
    const Exiv2::ExifData d = decode(exif);
    for (const char *group : {"Photo", "GPSInfo"}) {
      const bool gps = std::strcmp(group, "GPSInfo") == 0;
      bool any = false;
      for (const auto &datum : d) any = any || datum.groupName() == group;
      if (!any) continue;
      if ((gps ? TIFFCreateGPSDirectory(tif) : TIFFCreateEXIFDirectory(tif)) != 0)
        fail(name, "its EXIF cannot be written");
      for (const auto &datum : d)
        if (datum.groupName() == group) set_field(tif, datum);
      const bool written = TIFFWriteCustomDirectory(tif, gps ? gps_offset : exif_offset) != 0;
      // The next directory's creation leaves this one's values behind.
      TIFFFreeDirectory(tif);
      if (!written) fail(name, "its EXIF cannot be written");
    }
    if (*exif_offset || *gps_offset) TIFFCreateDirectory(tif);
  } catch (const Exiv2::AnyError &e) {
    fail(name, std::string("its EXIF cannot be read: ") + e.what());
  }
}

void set_exif_image_tags(TIFF *tif, const std::vector<unsigned char> &exif,
                         const std::string &name) {
  prepare_exiv2();
  try {
    for (const auto &datum : decode(exif))
      if (datum.groupName() == "Image") set_field(tif, datum);
  } catch (const Exiv2::AnyError &e) {
    fail(name, std::string("its EXIF cannot be read: ") + e.what());
  }
}

}  // namespace imagefile

#pragma GCC diagnostic pop
