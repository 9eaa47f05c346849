// The image-file unit: round trips of every format, sample type and layout
// with their metadata, reading in bands, the conformance PNGs, and the files
// it must refuse.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <unistd.h>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "imagefile/image_file.h"
#include "parallel/parallel.h"
#include "testutil.h"

using namespace imagefile;

namespace {

// A fresh scratch directory per test program run (ctest runs each test in a
// process of its own, so they do not share it).
std::string tmp(const std::string &name) {
  // The directory is made at the first call and kept for the life of the process, under the name
  // of the test then running. A call outside a running test would have no current test to ask.
  static const std::string dir = testutil::scratch_dir(
      std::string("imagefile_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  return dir + "/" + name;
}

// A small but valid ICC profile header (padded past one JPEG marker's
// capacity, so that its segments are exercised).
std::vector<unsigned char> icc_profile(bool rgb) {
  // A JPEG marker holds fewer than 65536 bytes, so 70000 bytes need at least two segments.
  std::vector<unsigned char> p(70000, 0);
  // ICC numbers are stored with the high byte first: the size 70000 is written as 00 01 11 70.
  auto be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  auto tag = [&](std::size_t at, const char *s) { std::memcpy(&p[at], s, 4); };
  be32(0, static_cast<std::uint32_t>(p.size()));
  be32(8, 0x02100000);
  tag(12, "mntr");
  // The colour space in the header has to suit the image, because libpng rejects an RGB profile in
  // a grey file and a grey one in an RGB file.
  tag(16, rgb ? "RGB " : "GRAY");
  tag(20, "XYZ ");
  tag(36, "acsp");
  be32(68, 0x0000F6D6);
  be32(72, 0x00010000);
  be32(76, 0x0000D32D);
  // Starting at 132 leaves bytes 128 to 131, the number of tags, at zero. The changing fill lets
  // lost or swapped segments show in the comparison.
  for (std::size_t i = 132; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 31);
  return p;
}

// EXIF as a TIFF structure: IFD0 with Orientation = 6 and the pointers to
// an EXIF directory (ExposureTime 1/250, ISO 400) and a GPS one (version
// 2.3.0.0).
std::vector<unsigned char> exif_block() {
  // The offsets are written by hand. IFD0 at 8 takes 2 + 3 * 12 + 4 = 42 bytes, so the EXIF
  // directory starts at 50; that one takes 30, which puts the exposure fraction at 80 and the GPS
  // directory at 88. Adding an entry moves everything behind it.
  const unsigned char b[] = {
      'I',  'I',  42, 0, 8,   0, 0, 0,                    // header
      3,    0,                                            // IFD0 at 8
      0x12, 0x01, 3,  0, 1,   0, 0, 0, 6,    0,    0, 0,  // Orientation
      0x69, 0x87, 4,  0, 1,   0, 0, 0, 50,   0,    0, 0,  // EXIF IFD at 50
      0x25, 0x88, 4,  0, 1,   0, 0, 0, 88,   0,    0, 0,  // GPS IFD at 88
      0,    0,    0,  0,                                  //
      2,    0,                                            // EXIF IFD
      0x9a, 0x82, 5,  0, 1,   0, 0, 0, 80,   0,    0, 0,  // ExposureTime at 80
      0x27, 0x88, 3,  0, 1,   0, 0, 0, 0x90, 0x01, 0, 0,  // ISO 400
      0,    0,    0,  0,                                  //
      1,    0,    0,  0, 250, 0, 0, 0,                    // 1/250
      1,    0,                                            // GPS IFD
      0,    0,    1,  0, 4,   0, 0, 0, 2,    3,    0, 0,  // GPSVersionID
      0,    0,    0,  0};
  return std::vector<unsigned char>(b, b + sizeof b);
}

// Every tag of an EXIF block, by directory (0: IFD0, 1: EXIF, 2: GPS),
// as its type, count and value bytes (rationals as their value), the
// pointers to directories left out.
std::map<std::pair<int, int>, std::vector<unsigned>> exif_tags(
    const std::vector<unsigned char> &b) {
  std::map<std::pair<int, int>, std::vector<unsigned>> tags;
  // A block too short for the 8-byte header yields an empty map, so a comparison against expected
  // tags fails instead of reading past the end.
  if (b.size() < 8) return tags;
  const bool le = b[0] == 'I';
  auto u16 = [&](std::size_t at) -> unsigned {
    // Reads beyond the block give 0, so a directory offset pointing outside it is seen as a
    // directory without entries.
    return at + 2 > b.size() ? 0 : le ? b[at] | b[at + 1] << 8 : b[at] << 8 | b[at + 1];
  };
  auto u32 = [&](std::size_t at) {
    return le ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  // Bytes per value, indexed by the TIFF type code: code 3 is a 2-byte short, code 4 a 4-byte long
  // and code 5 a rational of two longs.
  const unsigned sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  // A work list that grows while it is walked: the pointers found in IFD0 append the EXIF and GPS
  // directories. The loop goes by index because appending may move the elements.
  std::vector<std::pair<int, std::size_t>> dirs = {{0, u32(4)}};
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    const std::size_t at = dirs[d].second;
    // Entry i ends at at + 2 + 12 * (i + 1), so the second condition stops before an entry that
    // would run past the end of the block.
    for (unsigned i = 0, n = u16(at); i < n && at + 14 + 12 * i <= b.size(); ++i) {
      const std::size_t e = at + 2 + 12 * i;
      const unsigned tag = u16(e), type = u16(e + 2), count = u32(e + 4);
      if (tag == 0x8769 || tag == 0x8825) {
        dirs.emplace_back(tag == 0x8769 ? 1 : 2, u32(e + 8));
        continue;
      }
      const std::size_t bytes = std::size_t(type < 13 ? sizes[type] : 1) * count;
      // TIFF keeps a value of up to four bytes inside the entry and otherwise stores its offset
      // there. The ISO value of two bytes is read in place, the exposure time of eight bytes from
      // offset 80.
      const std::size_t from = bytes <= 4 ? e + 8 : u32(e + 8);
      std::vector<unsigned> v = {type, count};
      // The fraction 1/250 is recorded as 4000 millionths, so a rebuilt block may use another
      // numerator and denominator for the same value. A zero denominator is replaced by 1 to avoid
      // the division.
      if (type == 5) {
        // libtiff stores rationals through floats: the value, to a millionth.
        for (std::size_t k = 0; k < count; ++k)
          v.push_back(unsigned(
              std::llround(1e6 * u32(from + 8 * k) / std::max(1u, u32(from + 8 * k + 4)))));
        tags[{dirs[d].first, int(tag)}] = v;
        continue;
      }
      for (std::size_t k = 0; k < bytes && from + k < b.size(); ++k) v.push_back(b[from + k]);
      tags[{dirs[d].first, int(tag)}] = v;
    }
  }
  return tags;
}

const char xmp_packet[] =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>"
    "<?xpacket end='w'?>";

Metadata sample_metadata(unsigned channels) {
  Metadata m;
  // The count excludes alpha, so three channels take the RGB profile and a single one the grey
  // profile.
  m.icc = icc_profile(channels == 3);
  m.exif = exif_block();
  m.xmp = xmp_packet;
  // The second text holds a non-ASCII letter in UTF-8, so a conversion that loses or doubles it is
  // noticed.
  m.text = {{"Comment", "taken at dawn"}, {"Software", "f\xc3\xbcr tests"}};
  return m;
}

// The text a format gives back of sample_metadata's: PNG all of it, JPEG
// its comments (other keys written into comments), TIFF its tags (a comment
// as the image description), WebP none.
std::vector<std::pair<std::string, std::string>> kept_text(Format f, const Metadata &m) {
  // For sample_metadata, JPEG gives two comments, "taken at dawn" and one starting with "Software:
  // ". TIFF turns Comment into ImageDescription and keeps Software under its own key. WebP matches
  // neither test in the loop and gives an empty list. The order of the input is kept.
  if (f == Format::png) return m.text;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto &kv : m.text) {
    if (f == Format::jpeg)
      kept.emplace_back("Comment", kv.first == "Comment" ? kv.second : kv.first + ": " + kv.second);
    if (f == Format::tiff)
      kept.emplace_back(kv.first == "Comment" ? "ImageDescription" : kv.first, kv.second);
  }
  return kept;
}

// A test image: smooth enough for lossy codecs, with low bits that differ
// from sample to sample for the lossless ones.
Image make_image(std::uint32_t w, std::uint32_t h, unsigned channels, bool alpha, SampleType type,
                 unsigned bits = 0) {
  Image im;
  im.header.width = w;
  im.header.height = h;
  im.header.channels = channels;
  im.header.alpha = alpha;
  im.header.type = type;
  // With bits left at 0 the full width of the type is used. A smaller number makes samples that
  // have fewer significant bits but still span the type's scale.
  im.header.bits = bits ? bits : type == SampleType::u8 ? 8 : type == SampleType::u16 ? 16 : 32;
  const double top = type == SampleType::f32 ? 1.0 : std::ldexp(1.0, int(im.header.bits)) - 1;
  // Stretches values of few bits to the full scale: with 5 bits in u8, top is 31 and the unit 255
  // / 31, so 31 would become 255. Such samples can be stored in 5 bits and restored without loss.
  const double unit = type == SampleType::f32 ? 1.0 : scale_max(type) / top;
  auto value = [&](std::uint32_t x, std::uint32_t y, unsigned c) {
    // The wave stays between 0.15 and 0.85 of the scale, so the 1 added below to every third
    // sample cannot pass the top and no sample needs clamping.
    double s = 0.5 + 0.35 * std::sin(x / 5.0 + c) * std::cos(y / 7.0 - c);
    double v = std::floor(s * top) + ((x * 7 + y * 3 + c) % 3 == 0 ? 1 : 0);
    // The float term is at most 4e-7, close to the precision of a float at this size, so a detour
    // through 16 bits would not return the same values.
    if (type == SampleType::f32) return static_cast<float>(s + 1e-7 * ((x * 13 + y) % 5));
    return static_cast<float>(std::round(v * unit));
  };
  im.colour.resize(std::size_t(w) * h * channels);
  for (unsigned c = 0; c < channels; ++c)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) im.colour[(c * h + y) * w + x] = value(x, y, c);
  if (alpha) {
    // Alpha runs through 17 levels from 0 to the full scale, or 11 for floats; level 8 in u8 is
    // 127.5, rounded to 128. Some pixels are fully transparent, so an exact round trip also proves
    // that the colour beneath them is kept.
    im.alpha.resize(std::size_t(w) * h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        im.alpha[y * w + x] = type == SampleType::f32
                                  ? float((x + y) % 11) / 10
                                  : std::round(((x * 5 + y * 3) % 17) * (scale_max(type) / 16));
  }
  return im;
}

// Writes im to path in bands of `band` rows.
void write_in_bands(const std::string &path, const Image &im, std::uint32_t band,
                    const WriteOptions &options = WriteOptions()) {
  auto w = Writer::create(path, format_for_output(path), im.header, im.metadata, options);
  const std::uint32_t width = im.header.width, height = im.header.height;
  std::vector<float> colour, alpha;
  for (std::uint32_t y = 0; y < height; y += band) {
    // The last band may be shorter: 23 rows in bands of 5 are written as 5, 5, 5, 5 and 3.
    std::uint32_t n = std::min(band, height - y);
    colour.assign(std::size_t(width) * n * im.header.channels, 0);
    alpha.assign(std::size_t(width) * n, 0);
    // A band is planar with its own height n, so row r of plane c is at (c * n + r) * width in the
    // band but at (c * height + y + r) * width in the image. The planes have to be copied row by
    // row for that reason.
    for (unsigned c = 0; c < im.header.channels; ++c)
      for (std::uint32_t r = 0; r < n; ++r)
        std::memcpy(&colour[(c * n + r) * width],
                    &im.colour[(std::size_t(c) * height + y + r) * width], width * sizeof(float));
    if (im.header.alpha)
      std::memcpy(alpha.data(), &im.alpha[std::size_t(y) * width], alpha.size() * sizeof(float));
    w->write_rows(n, colour.data(), im.header.alpha ? alpha.data() : nullptr);
  }
  // The file takes its final place at this call. A writer destroyed without it leaves an earlier
  // file of that name unchanged, as RefusesWhatItCannotDo checks.
  w->finish();
}

// Reads path in bands of `band` rows, joined into one image.
Image read_in_bands(const std::string &path, std::uint32_t band) {
  auto r = Reader::open(path);
  Image im;
  im.header = r->header();
  const std::uint32_t width = im.header.width, height = im.header.height;
  im.colour.resize(std::size_t(width) * height * im.header.channels);
  im.alpha.resize(im.header.alpha ? std::size_t(width) * height : 0);
  std::vector<float> colour, alpha;
  for (std::uint32_t y = 0; y < height; y += band) {
    std::uint32_t n = std::min(band, height - y);
    // The reader counts the rows it has handed out, and must stand at the start of the band before
    // it is read.
    EXPECT_EQ(r->row(), y);
    // Filled with -1, which no expected sample has, so a part of the band that the reader skips is
    // seen in the comparison.
    colour.assign(std::size_t(width) * n * im.header.channels, -1);
    alpha.assign(std::size_t(width) * n, -1);
    // The alpha buffer is passed for images without alpha too; its content is copied just when the
    // header announces alpha.
    r->read_rows(n, colour.data(), alpha.data());
    for (unsigned c = 0; c < im.header.channels; ++c)
      for (std::uint32_t r2 = 0; r2 < n; ++r2)
        std::memcpy(&im.colour[(std::size_t(c) * height + y + r2) * width],
                    &colour[(c * n + r2) * width], width * sizeof(float));
    if (im.header.alpha)
      std::memcpy(&im.alpha[std::size_t(y) * width], alpha.data(), alpha.size() * sizeof(float));
  }
  im.metadata = r->metadata();
  return im;
}

// Largest difference between two sample arrays of the same size.
double max_difference(const std::vector<float> &a, const std::vector<float> &b) {
  // Walks the length of a and indexes b with it, so callers must make sure that the sizes agree
  // first. Taking the difference in double keeps small float deviations visible.
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(double(a[i]) - b[i]));
  return d;
}
double mean_difference(const std::vector<float> &a, const std::vector<float> &b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d += std::fabs(double(a[i]) - b[i]);
  // An empty pair has a mean of 0, which avoids dividing zero by zero for images without alpha.
  return a.empty() ? 0 : d / a.size();
}

struct RoundTrip {
  const char *ext;
  SampleType type;
  unsigned channels;
  bool alpha;
  bool metadata;
  // What comes back: the sample type (a reduction), and whether exactly.
  SampleType back;
  bool exact;
  // This member and the next have defaults, so the rows of the table name them only when they
  // differ.
  unsigned bits = 0;  // significant bits written (0: the type's)
  bool lossless = false;
};

std::string describe(const RoundTrip &c) {
  std::ostringstream s;
  // Indexed by the value of SampleType, so the names must stay in the order of that enumeration.
  const char *types[] = {"u8", "u16", "f32"};
  s << c.ext << " " << types[int(c.type)] << " channels " << c.channels << (c.alpha ? "+alpha" : "")
    << (c.metadata ? " with metadata" : "") << (c.bits ? " bits " + std::to_string(c.bits) : "")
    << (c.lossless ? " lossless" : "");
  return s.str();
}

// PNG reduces floats to 16 bits, JPEG and WebP reduce everything to 8, and TIFF keeps what it is
// given. Lossless WebP is exact from u8 but not from u16, where the reduction comes first.
const RoundTrip round_trips[] = {
    {"png", SampleType::u8, 1, false, true, SampleType::u8, true},
    {"png", SampleType::u8, 3, true, true, SampleType::u8, true},
    {"png", SampleType::u8, 1, true, false, SampleType::u8, true},
    {"png", SampleType::u16, 3, false, true, SampleType::u16, true},
    {"png", SampleType::u16, 1, true, true, SampleType::u16, true},
    {"png", SampleType::u16, 1, false, false, SampleType::u16, true, 12},
    {"png", SampleType::u8, 3, false, false, SampleType::u8, true, 5},
    {"png", SampleType::f32, 3, true, true, SampleType::u16, false},
    {"jpg", SampleType::u8, 1, false, true, SampleType::u8, false},
    {"jpg", SampleType::u8, 3, false, true, SampleType::u8, false},
    {"jpg", SampleType::u16, 3, false, false, SampleType::u8, false},
    {"tif", SampleType::u8, 1, false, true, SampleType::u8, true},
    {"tif", SampleType::u8, 3, true, true, SampleType::u8, true},
    {"tif", SampleType::u16, 1, true, false, SampleType::u16, true},
    {"tif", SampleType::u16, 3, false, true, SampleType::u16, true},
    {"tif", SampleType::f32, 1, false, true, SampleType::f32, true},
    {"tif", SampleType::f32, 3, true, false, SampleType::f32, true},
    {"webp", SampleType::u8, 3, false, true, SampleType::u8, false},
    {"webp", SampleType::u8, 3, true, true, SampleType::u8, true, 0, true},
    {"webp", SampleType::u8, 3, false, false, SampleType::u8, true, 0, true},
    {"webp", SampleType::u16, 3, true, false, SampleType::u8, false, 0, true},
};

TEST(ImageFile, RoundTripsKeepLayoutSamplesAndMetadata) {
  for (const RoundTrip &c : round_trips) {
    SCOPED_TRACE(describe(c));
    // Neither side is a multiple of 8 or 16, so codecs that work in blocks have partial ones at
    // the right and bottom. Writing in bands of 5 ends with a band of 3.
    Image im = make_image(37, 23, c.channels, c.alpha, c.type, c.bits);
    if (c.metadata) im.metadata = sample_metadata(c.channels);
    const std::string path = tmp(std::string("round.") + c.ext);
    WriteOptions options;
    options.lossless = c.lossless;
    write_in_bands(path, im, 5, options);
    Image back = read_image(path);
    const Header &h = back.header;
    EXPECT_EQ(h.width, 37u);
    EXPECT_EQ(h.height, 23u);
    EXPECT_EQ(h.channels, c.channels);
    EXPECT_EQ(h.alpha, c.alpha);
    EXPECT_EQ(h.type, c.back);
    EXPECT_EQ(h.format, format_for_output(path));
    // A reduction changes the number of significant bits, so they are compared only when the
    // sample type survived.
    if (c.type == c.back) {
      EXPECT_EQ(h.bits, im.header.bits);
    }
    // Equal sizes are asserted before max_difference and mean_difference index both arrays.
    ASSERT_EQ(back.colour.size(), im.colour.size());
    ASSERT_EQ(back.alpha.size(), im.alpha.size());
    // Compare on the scale of the original.
    const float to_original = scale_max(c.type) / scale_max(c.back);
    // A u16 image that came back as u8 is multiplied by 65535 / 255 = 257, which puts both on the
    // scale of the original.
    for (float &v : back.colour) v *= to_original;
    for (float &v : back.alpha) v *= to_original;
    if (c.exact) {
      EXPECT_EQ(max_difference(back.colour, im.colour), 0);
      EXPECT_EQ(max_difference(back.alpha, im.alpha), 0);
    } else {
      // Within the reduction's rounding (lossless) or a lossy codec's error.
      const double step = scale_max(c.type) / scale_max(c.back);
      // From u16 to u8 one step is 257. Rounding to the nearest level moves a colour by at most
      // half a step, 128.5, and the factor 1.0001 leaves room for float rounding. The lossy codecs
      // are held to a mean error of 2 percent of the scale, since single samples may be further
      // off.
      EXPECT_LE(max_difference(back.alpha, im.alpha), step);
      if (c.back == SampleType::u16 || c.lossless)
        EXPECT_LE(max_difference(back.colour, im.colour), step / 2 * 1.0001);
      else
        EXPECT_LE(mean_difference(back.colour, im.colour), 0.02 * scale_max(c.type));
    }
    const Format f = format_for_output(path);
    if (c.metadata) {
      EXPECT_EQ(back.metadata.icc, im.metadata.icc);
      // TIFF holds EXIF as tags of its own, so the block comes back rebuilt:
      // its tags are compared there.
      if (f == Format::tiff) {
        // Looking up a missing tag in the map creates an empty list, which differs from the
        // expected one and fails. Tags found in addition to the expected ones are not looked at.
        auto got = exif_tags(back.metadata.exif);
        for (const auto &tag : exif_tags(im.metadata.exif))
          EXPECT_EQ(got[tag.first], tag.second)
              << "directory " << tag.first.first << " tag " << tag.first.second;
      } else {
        EXPECT_EQ(back.metadata.exif, im.metadata.exif);
      }
      EXPECT_EQ(back.metadata.xmp, im.metadata.xmp);
      EXPECT_EQ(back.metadata.text, kept_text(f, im.metadata));
    } else {
      // An image written without metadata must come back without any, so nothing that a library
      // adds by itself may be reported as the user's.
      EXPECT_TRUE(back.metadata.empty());
    }
  }
}

// The header a writer reports is the one the file holds.
// The pixel density as each format holds it: PNG in whole pixels per metre
// (read back per centimetre), JPEG in whole pixels per inch or centimetre
// up to 65535, TIFF as it is (single precision).
TEST(ImageFile, DensityAsEachFormatHoldsIt) {
  using U = Metadata::DensityUnit;
  struct Case {
    const char *ext;
    Metadata::Density in, out;  // out.x == 0: none comes back
  };
  const double micron_per_px = 0.65, per_cm = 1e4 / micron_per_px;  // a microscope's pixel
  // 300 per inch is 11811.02 per metre, stored as 11811 and read as 118.11 per centimetre. For
  // JPEG, 1e5 per inch exceeds 65535 and is turned into 1e5 / 2.54, about 39370 per centimetre,
  // while 1e6 per centimetre fits in neither unit. Without a unit the pair is a pixel shape of 1
  // to 2.
  const Case cases[] = {
      {".png", {300, 300, U::inch}, {118.11, 118.11, U::centimetre}},
      {".png", {per_cm, per_cm, U::centimetre}, {15384.62, 15384.62, U::centimetre}},
      {".png", {1, 2, U::none}, {1, 2, U::none}},
      {".jpg", {300, 72, U::inch}, {300, 72, U::inch}},
      {".jpg", {37.8, 37.8, U::centimetre}, {38, 38, U::centimetre}},
      {".jpg", {1, 2, U::none}, {1, 2, U::none}},
      {".jpg", {per_cm * 2.54, per_cm * 2.54, U::inch}, {39077, 39077, U::inch}},
      {".jpg", {1e5, 1e5, U::inch}, {39370, 39370, U::centimetre}},  // too fine per inch
      {".jpg", {1e6, 1e6, U::centimetre}, {0, 0, U::none}},          // beyond JFIF
      {".tif", {300, 300, U::inch}, {300, 300, U::inch}},
      {".tif", {per_cm, per_cm, U::centimetre}, {float(per_cm), float(per_cm), U::centimetre}},
      {".tif", {1, 2, U::none}, {1, 2, U::none}},
  };
  const std::string dir = testutil::scratch_dir("imagefile_density");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.in.x));
    Image im = make_image(16, 12, 1, false, SampleType::u8);
    im.metadata.density = c.in;
    const std::string path = dir + "/d" + c.ext;
    write_image(path, im);
    const Metadata::Density back = read_image(path).metadata.density;
    EXPECT_NEAR(back.x, c.out.x, 0.01);
    EXPECT_NEAR(back.y, c.out.y, 0.01);
    // When no density comes back there is nothing for a unit to describe, so it is compared only
    // for a positive expected value.
    if (c.out.x > 0) {
      EXPECT_EQ(back.unit, c.out.unit);
    }
  }
  // A JPEG's default JFIF header (1:1, no unit) says nothing.
  Image plain = make_image(16, 12, 1, false, SampleType::u8);
  // The image has no density set, so a value read back here could come only from the default
  // header.
  write_image(dir + "/plain.jpg", plain);
  EXPECT_EQ(read_image(dir + "/plain.jpg").metadata.density.x, 0);
}

TEST(ImageFile, WriterReportsTheReductions) {
  struct Case {
    const char *ext;
    SampleType in;
    bool alpha;
    SampleType out;
    unsigned bits;
  } cases[] = {
      {"png", SampleType::f32, false, SampleType::u16, 16},
      {"png", SampleType::u16, true, SampleType::u16, 16},
      {"jpg", SampleType::u16, false, SampleType::u8, 8},
      {"jpg", SampleType::f32, false, SampleType::u8, 8},
      {"webp", SampleType::u16, true, SampleType::u8, 8},
      {"tif", SampleType::f32, true, SampleType::f32, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ext);
    Image im = make_image(8, 8, 3, c.alpha, c.in);
    const std::string path = tmp(std::string("reduce.") + c.ext);
    auto w = Writer::create(path, format_for_output(path), im.header, im.metadata);
    // The reduced type is known as soon as the writer exists, before any row is written, so a
    // caller can tell the user about it in time. Reopening the file below confirms that it holds
    // what was announced.
    EXPECT_EQ(w->header().type, c.out);
    EXPECT_EQ(w->header().bits, c.bits);
    // A null pointer stands for no alpha and has to agree with the header the writer was created
    // with.
    w->write_rows(8, im.colour.data(), im.alpha.empty() ? nullptr : im.alpha.data());
    w->finish();
    Header back = Reader::open(path)->header();
    EXPECT_EQ(back.type, w->header().type);
    EXPECT_EQ(back.alpha, w->header().alpha);
    EXPECT_EQ(back.channels, w->header().channels);
  }
}

// Samples are rounded half up and clamped to the file's scale.
TEST(ImageFile, WritesRoundHalfUpAndClamp) {
  Image im = make_image(6, 1, 1, false, SampleType::u8);
  // The cases in order: below range, just under a half, exactly a half, a half at the top, above
  // range and NaN. 254.5 must become 255, where rounding to even would give 254, and NaN must
  // become 0.
  im.colour = {-3.0f, 0.49f, 0.5f, 254.5f, 300.0f, NAN};
  const std::string path = tmp("round_half.png");
  write_image(path, im);
  EXPECT_EQ(read_image(path).colour, (std::vector<float>{0, 0, 1, 255, 255, 0}));
}

// A PNG written with libpng directly, interlaced or not.
void write_png_with_libpng(const std::string &path, std::uint32_t w, std::uint32_t h,
                           bool interlace, int depth, int colour_type) {
  // Calls libpng itself, so that the reader is tested on files which the unit's own writer did not
  // make.
  FILE *fp = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(fp);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, fp);
  png_set_IHDR(png, info, w, h, depth, colour_type,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int channels = colour_type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  // The arithmetic handles depths of 8 and 16 and colour types with one or three channels. A lower
  // depth would make depth / 8 zero.
  std::vector<unsigned char> pixels(std::size_t(w) * h * channels * (depth / 8));
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<unsigned char>(i * 37 + i / 7);
  // png_write_image needs pointers to all rows at once because an interlaced file passes over the
  // image several times.
  std::vector<png_bytep> rows(h);
  for (std::uint32_t y = 0; y < h; ++y)
    rows[y] = &pixels[std::size_t(y) * w * channels * (depth / 8)];
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(fp);
}

// A TIFF written with libtiff directly: strips of 5 rows or 16x16 tiles,
// contiguous or planar, 16-bit RGB + alpha (or CMYK).
void write_tiff_with_libtiff(const std::string &path, std::uint32_t w, std::uint32_t h, bool tiled,
                             bool planar, bool cmyk = false, bool associated = false) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(tif);
  // Four samples per pixel, either RGB and alpha or the four inks. Alpha has to be declared as an
  // extra sample below, while CMYK has none to declare.
  const std::uint16_t spp = 4;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, cmyk ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  if (!cmyk) {
    const std::uint16_t extra[] = {associated ? std::uint16_t(EXTRASAMPLE_ASSOCALPHA)
                                              : std::uint16_t(EXTRASAMPLE_UNASSALPHA)};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  // Position and sample number are mixed so that misplaced tiles, rows or planes change the
  // values. Inside 37x23 the largest is 36 * 1021 + 22 * 77 + 3 * 9001 = 65453, just within 16
  // bits.
  auto value = [&](std::uint32_t x, std::uint32_t y, unsigned s) {
    return static_cast<std::uint16_t>(x * 1021 + y * 77 + s * 9001);
  };
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    std::vector<std::uint16_t> tile(16 * 16 * spp);
    // A planar file stores four single-sample tiles for every place, one plane after another. A
    // contiguous file makes one pass with four samples per pixel. The buffer is sized for the
    // second form, and the first uses a quarter of it.
    for (unsigned p = 0; p < (planar ? spp : 1u); ++p)
      for (std::uint32_t ty = 0; ty < h; ty += 16)
        for (std::uint32_t tx = 0; tx < w; tx += 16) {
          // The whole tile is filled, also beyond the image. A 37x23 image takes 3x2 tiles, of
          // which the last column has 5 valid columns and the last row 7 valid rows, and the
          // reader must not let the surplus through.
          for (std::uint32_t y = 0; y < 16; ++y)
            for (std::uint32_t x = 0; x < 16; ++x)
              for (unsigned s = 0; s < (planar ? 1u : spp); ++s)
                tile[(y * 16 + x) * (planar ? 1 : spp) + s] = value(tx + x, ty + y, planar ? p : s);
          TIFFWriteTile(tif, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(p));
        }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
    std::vector<std::uint16_t> row(std::size_t(w) * spp);
    // One plane is completed before the next begins, because libtiff wants the scanlines of a
    // compressed strip written in order.
    for (unsigned p = 0; p < (planar ? spp : 1u); ++p)
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x)
          for (unsigned s = 0; s < (planar ? 1u : spp); ++s)
            row[x * (planar ? 1 : spp) + s] = value(x, y, planar ? p : s);
        TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(p));
      }
  }
  TIFFClose(tif);
}

// The samples write_tiff_with_libtiff stores, as the reader gives them.
Image expected_tiff(std::uint32_t w, std::uint32_t h) {
  // make_image supplies the header and the buffers here; all of its samples are overwritten below.
  // The formula repeats the one in write_tiff_with_libtiff and must be changed together with it.
  // Sample 3 goes to the alpha plane.
  Image im = make_image(w, h, 3, true, SampleType::u16);
  for (unsigned c = 0; c < 4; ++c)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        (c < 3 ? im.colour[(c * h + y) * w + x] : im.alpha[y * w + x]) =
            static_cast<std::uint16_t>(x * 1021 + y * 77 + c * 9001);
  return im;
}

// A JPEG written with libjpeg directly, in CMYK.
void write_cmyk_jpeg(const std::string &path) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // libjpeg reports through this handler from its first call on, so it must be installed before
  // jpeg_create_compress.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE *fp = std::fopen(path.c_str(), "wb");
  jpeg_stdio_dest(&c, fp);
  c.image_width = 16;
  c.image_height = 16;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // The defaults are derived from in_color_space, so it must be set before this call.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(16 * 4, 100);
  for (int y = 0; y < 16; ++y) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(fp);
}

// TIFF strips and tiles, contiguous or planar (partial tiles at the right
// and bottom), are put together right.
TEST(ImageFile, TiffStripsAndTilesReadAsStored) {
  const Image want = expected_tiff(37, 23);
  for (bool tiled : {false, true})
    for (bool planar : {false, true}) {
      SCOPED_TRACE(std::string(tiled ? "tiles" : "strips") + (planar ? " planar" : " contiguous"));
      const std::string path = tmp("layout.tif");
      write_tiff_with_libtiff(path, 37, 23, tiled, planar);
      // Bands of 3 rows line up with neither the strips of 5 nor the tiles of 16, so the reader
      // has to keep rows over from one call to the next.
      Image im = read_in_bands(path, 3);
      EXPECT_EQ(im.header.type, SampleType::u16);
      EXPECT_TRUE(im.header.streamed);
      EXPECT_EQ(im.colour, want.colour);
      EXPECT_EQ(im.alpha, want.alpha);
    }
  // Premultiplied alpha comes undone: colour * 65535 / alpha, clamped.
  write_tiff_with_libtiff(tmp("associated.tif"), 37, 23, false, false, false, true);
  Image im = read_image(tmp("associated.tif"));
  for (std::size_t i = 0; i < im.colour.size(); ++i) {
    // The planes share one alpha plane, hence the modulo. Pixel (0, 0) stores green 9001 and alpha
    // 27003, so green comes back as 9001 * 65535 / 27003 = 21845.
    const float a = want.alpha[i % want.alpha.size()], c = want.colour[i];
    ASSERT_EQ(im.colour[i], a > 0 ? std::min(65535.0f, c * 65535.0f / a) : 0.0f) << i;
  }
  EXPECT_EQ(im.alpha, want.alpha);
}

// Text and EXIF chunks after the image data are known at open (so that a
// writer made then carries them), once, and Latin-1 text comes as UTF-8.
TEST(ImageFile, PngChunksAfterTheImageDataAreMetadataAtOpen) {
  const std::string path = tmp("trailing.png");
  FILE *fp = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(fp);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // libpng writes the chunks of the first info structure before the image data and those passed to
  // png_write_end after it. Two structures are needed to place chunks on both sides.
  png_infop info = png_create_info_struct(png), end = png_create_info_struct(png);
  png_init_io(png, fp);
  png_set_IHDR(png, info, 5, 3, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{10, 20, 30}, {200, 100, 50}};
  png_set_PLTE(png, info, palette, 2);
  png_text before{};
  before.compression = PNG_TEXT_COMPRESSION_NONE;
  before.key = const_cast<char *>("Title");
  before.text = const_cast<char *>("first");
  png_set_text(png, info, &before, 1);
  png_write_info(png, info);
  std::vector<unsigned char> row = {0, 1, 0, 1, 1};
  for (int y = 0; y < 3; ++y) png_write_row(png, row.data());
  png_text after{};
  // This text is stored compressed and the first one plain, so both kinds of text chunk are read.
  after.compression = PNG_TEXT_COMPRESSION_zTXt;
  after.key = const_cast<char *>("Comment");
  after.text = const_cast<char *>("caf\xe9");  // Latin-1
  png_set_text(png, end, &after, 1);
  std::vector<unsigned char> exif = exif_block();
  png_set_eXIf_1(png, end, static_cast<png_uint_32>(exif.size()), exif.data());
  png_write_end(png, end);
  // The second info structure has to go while its write structure still exists, and the next call
  // destroys that.
  png_destroy_info_struct(png, &end);
  png_destroy_write_struct(&png, &info);
  std::fclose(fp);

  const std::vector<std::pair<std::string, std::string>> text = {{"Title", "first"},
                                                                 {"Comment", "caf\xc3\xa9"}};
  auto r = Reader::open(path);
  // Checked before any row is read, which requires the reader to look past the image data at open.
  // The same check after the last row makes sure that reaching those chunks again does not add the
  // text twice.
  EXPECT_EQ(r->metadata().text, text);
  EXPECT_EQ(r->metadata().exif, exif);
  std::vector<float> colour(5 * 3 * 3);
  r->read_rows(3, colour.data(), nullptr);
  // The output is planar and the palette is resolved: the second pixel has index 1, and entry 1
  // has red 200.
  EXPECT_EQ(colour[1], 200.0f);  // the second pixel's red
  EXPECT_EQ(r->metadata().text, text);
}

// Palette TIFFs come as their colours, bilevel and low-bit grey scaled to
// 0..255 (min-is-white turned round), in strips of a few rows.
TEST(ImageFile, TiffPaletteAndLowBitGrey) {
  struct Case {
    int bits;
    std::uint16_t photometric;
  } cases[] = {{4, PHOTOMETRIC_PALETTE},
               {8, PHOTOMETRIC_PALETTE},
               {1, PHOTOMETRIC_MINISWHITE},
               {2, PHOTOMETRIC_MINISBLACK}};
  // Odd sizes leave the last byte of a row partly used: 13 pixels of 1 bit take (13 + 7) / 8 = 2
  // bytes.
  const std::uint32_t w = 13, h = 7;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, photometric " + std::to_string(c.photometric));
    const std::string path = tmp("low.tif");
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
    const unsigned n = 1u << c.bits;
    std::vector<std::uint16_t> map[3];
    // TIFF colour maps hold 16-bit values, and the reader is expected to return the high byte. i *
    // 257 repeats the byte in both halves, (255 - i) << 8 leaves the low half zero, and both give
    // the 8-bit value back after the shift by 8.
    for (unsigned i = 0; i < n; ++i) {
      map[0].push_back(static_cast<std::uint16_t>(i * 257));
      map[1].push_back(static_cast<std::uint16_t>((255 - i) << 8));
      map[2].push_back(static_cast<std::uint16_t>((i * 7 % 256) * 257));
    }
    if (c.photometric == PHOTOMETRIC_PALETTE)
      TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    auto index = [&](std::uint32_t x, std::uint32_t y) { return (x * 3 + y * 5) % n; };
    for (std::uint32_t y = 0; y < h; ++y) {
      std::vector<unsigned char> row((w * c.bits + 7) / 8, 0);
      // Packs the pixels from the high bits down. With 2 bits, pixel 3 belongs to byte 0 and is
      // shifted by 8 - 2 - 6 = 0, while pixel 0 is shifted by 6.
      for (std::uint32_t x = 0; x < w; ++x)
        row[x * c.bits / 8] |=
            static_cast<unsigned char>(index(x, y) << (8 - c.bits - x * c.bits % 8));
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
    Image im = read_in_bands(path, 2);
    EXPECT_EQ(im.header.type, SampleType::u8);
    const bool palette = c.photometric == PHOTOMETRIC_PALETTE;
    ASSERT_EQ(im.header.channels, palette ? 3u : 1u);
    // Palette images report the 8 bits of their colours, grey ones the bits actually stored,
    // though their samples are scaled to 0..255.
    EXPECT_EQ(im.header.bits, palette ? 8u : unsigned(c.bits));
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const unsigned i = index(x, y);
        for (unsigned ch = 0; ch < im.header.channels; ++ch) {
          // With 2 bits the levels 0 to 3 become 0, 85, 170 and 255. For min-is-white with 1 bit,
          // index 0 becomes 255 and index 1 becomes 0.
          const float want = palette ? float(map[ch][i] >> 8)
                             : c.photometric == PHOTOMETRIC_MINISWHITE
                                 ? float(255 - i * 255 / (n - 1))
                                 : float(i * 255 / (n - 1));
          ASSERT_EQ(im.colour[(ch * h + y) * w + x], want) << x << "," << y;
        }
      }
  }
}

// Bands of odd sizes give the same samples as one read of the whole image,
// streamed or not.
TEST(ImageFile, BandsReadTheSameAsTheWhole) {
  std::vector<std::pair<std::string, bool>> files;  // path, streamed
  {
    Image im = make_image(29, 41, 3, true, SampleType::u16);
    write_image(tmp("bands.png"), im);
    files.emplace_back(tmp("bands.png"), true);
  }
  write_png_with_libpng(tmp("interlaced.png"), 29, 41, true, 16, PNG_COLOR_TYPE_RGB);
  // An interlaced PNG is not streamed, since its first rows are complete only after the last pass.
  // WebP is expected not to be streamed either.
  files.emplace_back(tmp("interlaced.png"), false);
  {
    Image im = make_image(29, 41, 3, false, SampleType::u8);
    write_image(tmp("bands.jpg"), im);
    files.emplace_back(tmp("bands.jpg"), true);
    write_image(tmp("bands.webp"), im);
    files.emplace_back(tmp("bands.webp"), false);
  }
  write_tiff_with_libtiff(tmp("bands_tiled.tif"), 29, 41, true, true);
  files.emplace_back(tmp("bands_tiled.tif"), true);
  for (const auto &file : files) {
    SCOPED_TRACE(file.first);
    Image whole = read_image(file.first);
    EXPECT_EQ(whole.header.streamed, file.second);
    // 41 rows are split into single rows, into bands that leave a shorter one, and into 40 and 1.
    for (std::uint32_t band : {1u, 3u, 7u, 40u}) {
      Image banded = read_in_bands(file.first, band);
      EXPECT_EQ(banded.colour, whole.colour) << "bands of " << band;
      EXPECT_EQ(banded.alpha, whole.alpha) << "bands of " << band;
    }
    // A second pass gives the same rows.
    auto r = Reader::open(file.first);
    std::vector<float> first(std::size_t(29) * 41 * 3), again(first.size()), a(29 * 41);
    r->read_rows(41, first.data(), a.data());
    // Rewinding must restore the row counter as well as the samples, for the streamed readers and
    // for the others.
    r->rewind();
    EXPECT_EQ(r->row(), 0u);
    r->read_rows(41, again.data(), a.data());
    EXPECT_EQ(first, again);
  }
}

// ---- Conformance PNGs -------------------------------------------------------

std::string json_field(const std::string &json, const std::string &key) {
  // A plain text search and no JSON parser: it takes the first occurrence of the key and
  // everything up to a comma, a line end or a closing brace. Strings keep their quotes, and a
  // missing key gives an empty string.
  std::size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  at = json.find(':', at) + 1;
  while (json[at] == ' ') ++at;
  std::size_t end = json.find_first_of(",\n}", at);
  return json.substr(at, end - at);
}

// The palette of a PNG, as libpng reads it.
std::vector<png_color> png_palette(const std::string &path) {
  FILE *fp = std::fopen(path.c_str(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, fp);
  png_read_info(png, info);
  png_colorp colours = nullptr;
  int n = 0;
  png_get_PLTE(png, info, &colours, &n);
  // The array belongs to libpng and goes away with the read structure, so the entries are copied
  // before it is destroyed.
  std::vector<png_color> palette(colours, colours + n);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(fp);
  return palette;
}

// The expected planes hold what a plain decode gives (16-bit samples as
// their high byte, low-bit grey unscaled, palette indices); the reader gives
// full samples, scaled grey, palette colours and tRNS as alpha.
TEST(ImageFile, ConformancePngsReadAsTheirPlanes) {
  const std::string shared = testutil::shared_dir();
  if (shared.empty() || !testutil::file_exists(shared + "/pngsuite/EXPECTED.md"))
    GTEST_SKIP() << "no PNG conformance files in the shared data";
  int checked = 0;
  for (const std::string sub : {"", "interlaced/"}) {
    // The shell expands the pattern, and each output line is one path, whose line end has to be
    // removed before the file is opened.
    std::FILE *list = popen(("ls " + shared + "/pngsuite/expected/" + sub + "*.json").c_str(), "r");
    char line[4096];
    while (std::fgets(line, sizeof line, list)) {
      std::string json_path(line);
      json_path.erase(json_path.find_last_not_of("\n") + 1);
      const std::string json = testutil::read_file(json_path);
      std::string file = json_field(json, "file");
      // json_field returns the name with its quotes, which are cut off here.
      file = file.substr(1, file.size() - 2);
      const std::string png = shared + "/pngsuite/" + file;
      SCOPED_TRACE(png);
      const int depth = std::stoi(json_field(json, "bit_depth"));
      const int type = std::stoi(json_field(json, "colour_type"));
      const int planes = std::stoi(json_field(json, "channels"));
      const bool trns = json.find("\"tRNS\"") != std::string::npos;
      // Replaces the ending json by u8 and keeps the dot, because the planes lie beside their
      // description.
      const std::string expected =
          testutil::read_file(json_path.substr(0, json_path.size() - 4) + "u8");
      Image im = read_image(png);
      const std::size_t n = std::size_t(im.header.width) * im.header.height;
      ASSERT_EQ(expected.size(), n * planes);
      // The PNG colour type is a set of bits: 1 for a palette, 2 for colour and 4 for alpha. Type
      // 3 therefore counts as three channels.
      EXPECT_EQ(im.header.channels, (type & 2) ? 3u : 1u);
      EXPECT_EQ(im.header.alpha, (type & 4) != 0 || trns);
      EXPECT_EQ(im.header.type, depth == 16 ? SampleType::u16 : SampleType::u8);
      EXPECT_EQ(im.header.streamed, json_field(json, "interlace") == "0");
      auto plane = [&](int p, std::size_t i) {
        // The bytes were read into a string whose char may be signed, so without the cast a sample
        // above 127 could turn negative.
        return static_cast<unsigned char>(expected[p * n + i]);
      };
      std::vector<png_color> palette = type == 3 ? png_palette(png) : std::vector<png_color>();
      for (std::size_t i = 0; i < n; ++i) {
        for (unsigned c = 0; c < im.header.channels; ++c) {
          const float got = im.colour[c * n + i];
          float want;
          if (type == 3) {
            const png_color &p = palette.at(plane(0, i));
            want = c == 0 ? p.red : c == 1 ? p.green : p.blue;
          } else if (depth == 16) {
            want = plane(c, i);
            // The expected files keep just the high byte of a 16-bit sample, so the low byte
            // cannot be checked and the exact comparison below is skipped.
            ASSERT_EQ(int(got) >> 8, int(want)) << "sample " << i;
            continue;
          } else {
            // Low-bit grey is scaled in integers: at depth 2 the value 2 becomes 2 * 255 / 3 =
            // 170.
            want = depth < 8 ? plane(c, i) * 255 / ((1 << depth) - 1) : plane(c, i);
          }
          ASSERT_EQ(got, want) << "sample " << i << " channel " << c;
        }
        if (type & 4) {
          const float a = im.alpha[i];
          ASSERT_EQ(depth == 16 ? int(a) >> 8 : int(a), plane(planes - 1, i));
        } else if (trns) {
          // In grey and RGB files tRNS names one transparent colour, so a pixel is fully
          // transparent or fully opaque. In palette files it gives an alpha per entry, and values
          // in between are allowed.
          ASSERT_TRUE(type == 3 || im.alpha[i] == 0 || im.alpha[i] == scale_max(im.header.type));
        }
      }
      if (trns) {
        // At least one pixel must be less than opaque, or a reader that ignores tRNS and returns
        // full alpha would pass.
        EXPECT_LT(*std::min_element(im.alpha.begin(), im.alpha.end()), scale_max(im.header.type));
      }
      ++checked;
    }
    pclose(list);
  }
  // Guards against passing without having tested anything, for example when the listing is empty.
  EXPECT_GT(checked, 50);
}

// ---- Errors -----------------------------------------------------------------

std::string error_of(const std::function<void()> &f) {
  // An empty result means that f did not throw an Error. Exceptions of other types go through and
  // fail the test, so the callers also check which type is thrown.
  try {
    f();
  } catch (const Error &e) {
    return e.what();
  }
  return "";
}

// A file of each format cut short, or with bytes in its image data changed,
// is an Error naming the file, whether read whole or in bands.
TEST(ImageFile, TruncatedAndCorruptFilesAreErrors) {
  for (const char *ext : {"png", "jpg", "tif", "webp"}) {
    SCOPED_TRACE(ext);
    const std::string good = tmp(std::string("good.") + ext);
    write_image(good, make_image(64, 48, 3, false, SampleType::u8));
    const std::string bytes = testutil::read_file(good);
    struct Damage {
      const char *what;
      std::string bytes;
    };
    // Bytes changed in the compressed image data, where a checksum or the
    // code's structure shows it: the middle of a PNG's or JPEG's, the start
    // of a TIFF's deflated strip. A lossy WebP has no checksum, so a change
    // there may decode to other pixels; it is only cut short.
    std::string flipped = bytes;
    const std::size_t from = std::string(ext) == "tif" ? 16 : bytes.size() / 2;
    // Exclusive-or with a nonzero constant changes each of the 16 bytes, whatever it was before.
    for (std::size_t i = from; i < from + 16; ++i) flipped[i] ^= 0x5a;
    // The cuts range from an empty file to one lacking its last four bytes, so the damage may
    // appear at open or as late as the final rows.
    std::vector<Damage> damages = {{"empty", ""},
                                   {"header only", bytes.substr(0, 16)},
                                   {"cut in half", bytes.substr(0, bytes.size() / 2)},
                                   {"last bytes missing", bytes.substr(0, bytes.size() - 4)}};
    if (std::string(ext) != "webp") damages.push_back({"corrupt", flipped});
    for (const Damage &d : damages) {
      SCOPED_TRACE(d.what);
      const std::string bad = tmp(std::string("bad.") + ext);
      testutil::write_file(bad, d.bytes);
      const std::string message = error_of([&] { read_image(bad); });
      EXPECT_NE(message.find(bad), std::string::npos) << message;
      EXPECT_EQ(error_of([&] { read_in_bands(bad, 5); }).empty(), false);
      // The message must stay on one line, so text passed on from an image library may not bring
      // its own line breaks.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

TEST(ImageFile, RefusesWhatItCannotDo) {
  const std::string text_file = tmp("not_an_image.png");
  testutil::write_file(text_file, "hello, this is text\n");
  // The name ends in .png but the content is text, so the refusal has to come from the content.
  EXPECT_NE(error_of([&] { Reader::open(text_file); }).find("not an image"), std::string::npos);
  EXPECT_NE(error_of([&] { Reader::open(tmp("missing.png")); }).find("missing.png"),
            std::string::npos);
  EXPECT_NE(error_of([&] { format_for_output("out.bmp"); }).find("out.bmp"), std::string::npos);
  // The input itself is never the output.
  const std::string in = tmp("input.png");
  Image im = make_image(8, 8, 1, false, SampleType::u8);
  write_image(in, im);
  const std::string before = testutil::read_file(in);
  // The last argument names the file being read. The writer must refuse before it opens the
  // output, and the comparison of the bytes proves that nothing was cut off.
  EXPECT_NE(error_of([&] { Writer::create(in, Format::png, im.header, im.metadata, {}, in); }), "");
  EXPECT_EQ(testutil::read_file(in), before);
  // A writer destroyed unfinished leaves the old file as it was.
  {
    auto w = Writer::create(in, Format::png, im.header, im.metadata);
    // Three of eight rows are written, and then the end of the block destroys the writer without
    // finish.
    w->write_rows(3, im.colour.data(), nullptr);
  }
  EXPECT_EQ(testutil::read_file(in), before);
  // Colour models other than grey and RGB.
  write_cmyk_jpeg(tmp("cmyk.jpg"));
  EXPECT_NE(error_of([&] { Reader::open(tmp("cmyk.jpg")); }).find("CMYK"), std::string::npos);
  write_tiff_with_libtiff(tmp("cmyk.tif"), 16, 16, false, false, true);
  EXPECT_NE(error_of([&] { Reader::open(tmp("cmyk.tif")); }).find("CMYK"), std::string::npos);
  // A stack of pages is not one image; a reduced-size copy beside it is.
  for (bool reduced : {false, true}) {
    TIFF *tif = TIFFOpen(tmp("pages.tif").c_str(), "w");
    for (int page = 0; page < 2; ++page) {
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      if (page == 1 && reduced) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
      std::vector<unsigned char> row(8, 7);
      for (std::uint32_t y = 0; y < 8; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
      // Closes the current page and starts the next, so the fields have to be set again for the
      // second one.
      TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    const std::string message = error_of([&] { read_image(tmp("pages.tif")); });
    if (reduced)
      EXPECT_EQ(message, "");
    else
      EXPECT_NE(message.find("2 pages"), std::string::npos) << message;
  }
  // JPEG has no alpha: an opaque one is dropped, any other refused.
  Image rgba = make_image(8, 8, 3, true, SampleType::u16);
  const std::string jpg = tmp("alpha.jpg");
  EXPECT_NE(error_of([&] { write_image(jpg, rgba); }).find("write PNG, TIFF or WebP"),
            std::string::npos);
  // The refusal must leave no partial file behind. Once every alpha sample is 65535 the same image
  // is accepted.
  EXPECT_FALSE(testutil::file_exists(jpg));
  std::fill(rgba.alpha.begin(), rgba.alpha.end(), 65535.0f);
  write_image(jpg, rgba);
  EXPECT_FALSE(read_image(jpg).header.alpha);
  // Limits are checked on the header.
  Limits small;
  // The file in is 8x8, one more than the limit, so it is refused at open without any rows being
  // read.
  small.max_side = 7;
  EXPECT_NE(error_of([&] { Reader::open(in, small); }).find("too large"), std::string::npos);
}

// Readers and writers of every format on several threads at once (errors
// included) give what they give one at a time: nothing is shared between
// them (run under the thread sanitizer too).
TEST(ImageFile, FilesOnManyThreadsAtOnce) {
  const char *exts[] = {"png", "jpg", "tif", "webp"};
  Image im = make_image(40, 33, 3, false, SampleType::u8);
  im.metadata = sample_metadata(3);
  std::vector<Image> serial;
  for (const char *ext : exts) {
    write_image(tmp(std::string("serial.") + ext), im);
    serial.push_back(read_image(tmp(std::string("serial.") + ext)));
  }
  testutil::write_file(tmp("broken.tif"), testutil::read_file(tmp("serial.tif")).substr(0, 300));
  // Both vectors get their full size beforehand, and a job writes to its own element alone, so the
  // jobs need no lock. The checks are made after all jobs have ended.
  std::vector<Image> threaded(16);
  std::vector<std::string> errors(16);
  dctsuite::parallel_for_each(16, 8, [&](std::size_t k) {
    // The job number is part of the file name, so no two jobs write the same file. The broken TIFF
    // is shared but just read.
    const std::string path = tmp("thread" + std::to_string(k) + "." + exts[k % 4]);
    write_image(path, im);
    threaded[k] = read_image(path);
    errors[k] = error_of([&] { read_image(tmp("broken.tif")); });
  });
  for (std::size_t k = 0; k < 16; ++k) {
    // The comparison is with the serial result of the same format and not with im, since JPEG and
    // the default WebP are lossy.
    EXPECT_EQ(threaded[k].colour, serial[k % 4].colour) << k;
    EXPECT_EQ(threaded[k].metadata.exif, serial[k % 4].metadata.exif) << k;
    EXPECT_EQ(errors[k], errors[0]) << k;
    EXPECT_NE(errors[k], "");
  }
}

// "-" writes to standard output: directly, or (TIFF, which libtiff seeks
// in, and WebP) put together in memory first.
TEST(ImageFile, WritesStandardOutput) {
  Image im = make_image(11, 7, 3, true, SampleType::u16);
  im.metadata = sample_metadata(3);
  for (Format f : {Format::png, Format::tiff}) {
    SCOPED_TRACE(format_name(f));
    const std::string path = tmp("stdout.out");
    // Flushed before descriptor 1 is redirected, or test output still in the buffer would end up
    // inside the image file.
    std::fflush(stdout);
    const int saved = dup(1);
    FILE *to = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(to);
    dup2(fileno(to), 1);
    auto w = Writer::create("-", f, im.header, im.metadata);
    w->write_rows(7, im.colour.data(), im.alpha.data());
    w->finish();
    // Flushed again before the descriptor is put back, so that buffered image bytes reach the file
    // and not the terminal. The file is read back only after it has been closed.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(to);
    Image back = read_image(path);
    EXPECT_EQ(back.header.format, f);
    EXPECT_EQ(back.colour, im.colour);
    EXPECT_EQ(back.alpha, im.alpha);
    EXPECT_EQ(back.metadata.icc, im.metadata.icc);
  }
}

// Standard input is read whole, and reads like the file.
TEST(ImageFile, ReadsStandardInput) {
  const std::string path = tmp("stdin.tif");
  Image im = make_image(13, 9, 3, true, SampleType::u16);
  im.metadata = sample_metadata(3);
  write_image(path, im);
  // This replaces standard input for the rest of the process and nothing restores it, which relies
  // on each test running in its own process.
  ASSERT_TRUE(std::freopen(path.c_str(), "rb", stdin));
  auto r = Reader::open("-");
  // A TIFF reader has to jump about in its file, which a pipe cannot do, so the data is held whole
  // and the header says that it is not streamed.
  EXPECT_FALSE(r->header().streamed);
  std::vector<float> colour(13 * 9 * 3), alpha(13 * 9);
  r->read_rows(9, colour.data(), alpha.data());
  EXPECT_EQ(colour, im.colour);
  EXPECT_EQ(alpha, im.alpha);
  EXPECT_EQ(r->metadata().icc, im.metadata.icc);
  // A TIFF's EXIF block is rebuilt from its tags and need not equal the original bytes, so here it
  // just has to be present.
  EXPECT_FALSE(r->metadata().exif.empty());
  // A pipe could not be read twice, but the data held in memory can, so rewinding must work for
  // standard input as well.
  r->rewind();
  r->read_rows(9, colour.data(), alpha.data());
  EXPECT_EQ(colour, im.colour);
}

}  // namespace
