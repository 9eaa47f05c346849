// EXIF into and out of TIFF files through exiv2.
#include "imagefile/exif_tiff.h"

// exiv2 0.27 still hands out std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include <cstdint>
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

void merge(Exiv2::Image &image, const std::vector<unsigned char> &exif) {
  Exiv2::ExifData added;
  Exiv2::ExifParser::decode(added, exif.data(), static_cast<uint32_t>(exif.size()));
  drop_carried_elsewhere(added);
  image.readMetadata();
  Exiv2::ExifData &d = image.exifData();
  for (const auto &datum : added) d[datum.key()] = datum.value();
  // The XMP packet stays as libtiff wrote it, byte for byte.
  image.writeXmpFromPacket(true);
  image.writeMetadata();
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

void exif_into_tiff(std::vector<unsigned char> &tiff, const std::vector<unsigned char> &exif,
                    const std::string &name) {
  prepare_exiv2();
  try {
    auto image = Exiv2::ImageFactory::open(tiff.data(), static_cast<long>(tiff.size()));
    merge(*image, exif);
    Exiv2::BasicIo &io = image->io();
    io.open();
    const long size = io.size();
    tiff.resize(static_cast<std::size_t>(size));
    io.seek(0, Exiv2::BasicIo::beg);
    if (io.read(tiff.data(), size) != size) fail(name, "its EXIF cannot be written");
    io.close();
  } catch (const Exiv2::AnyError &e) {
    fail(name, std::string("its EXIF cannot be written: ") + e.what());
  }
}

void exif_into_tiff_file(FILE *fp, const std::vector<unsigned char> &exif,
                         const std::string &name) {
  prepare_exiv2();
  if (std::fflush(fp) != 0) fail(name, "cannot write the file");
  try {
    // The file by its descriptor: it is still a temporary, not yet at its name.
    auto image = Exiv2::ImageFactory::open("/proc/self/fd/" + std::to_string(fileno(fp)));
    merge(*image, exif);
  } catch (const Exiv2::AnyError &e) {
    fail(name, std::string("its EXIF cannot be written: ") + e.what());
  }
}

}  // namespace imagefile

#pragma GCC diagnostic pop
