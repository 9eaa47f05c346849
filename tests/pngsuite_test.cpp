// The PNG conformance files of the shared test data, each read through the
// PNG unit and compared with its expected planes. Skips when the data is
// absent.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/io_png.h"
#include "testutil.h"

namespace {

// The number after "key": in a flat JSON object, or -1.
long json_number(const std::string &json, const std::string &key) {
  // The search includes both quotes, so "width" cannot match inside a longer key, and the first
  // occurrence counts.
  size_t p = json.find("\"" + key + "\"");
  if (p == std::string::npos) return -1;
  // strtol skips blanks after the colon and stops at the first character that is no digit, so
  // `"width": 32,` gives 32.
  p = json.find(':', p);
  return p == std::string::npos ? -1 : std::strtol(json.c_str() + p + 1, nullptr, 10);
}

std::vector<std::string> png_files(const std::string &dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, not a failure.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // The length test comes first: it keeps the substr start from wrapping on short names and
      // drops a file named just ".png".
      if (n.size() > 4 && n.substr(n.size() - 4) == ".png") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes runs and their traces repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PngSuite, EveryFileReadsAsExpected) {
  const std::string shared = testutil::shared_dir();
  if (shared.empty() || !testutil::file_exists(shared + "/pngsuite/EXPECTED.md"))
    GTEST_SKIP() << "no PNG conformance files in the shared data";
  int checked = 0;
  for (const std::string sub : {"", "interlaced/"}) {
    const std::string dir = shared + "/pngsuite/" + sub;
    for (const std::string &name : png_files(dir)) {
      SCOPED_TRACE(sub + name);
      const std::string base =
          shared + "/pngsuite/expected/" + sub + name.substr(0, name.size() - 4);
      const std::string json = testutil::read_file(base + ".json");
      const std::string planes = testutil::read_file(base + ".u8");
      ASSERT_FALSE(json.empty());
      const long w = json_number(json, "width"), h = json_number(json, "height"),
                 c = json_number(json, "channels");
      // The planes hold one byte per sample, so a 32x32 image of 3 channels needs 3072 bytes.
      ASSERT_EQ(size_t(w * h * c), planes.size());

      size_t nx = 0, ny = 0, nc = 0;
      unsigned char *b = io_png_read_u8((dir + name).c_str(), &nx, &ny, &nc);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(long(nx), w);
      EXPECT_EQ(long(ny), h);
      EXPECT_EQ(long(nc), c);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(b), planes.size()), planes);
      std::free(b);

      float *f = io_png_read_f32((dir + name).c_str(), &nx, &ny, &nc);
      ASSERT_NE(f, nullptr);
      // The float reader must give the byte values unscaled. The cast matters where char is
      // signed: byte 200 would otherwise compare as -56.
      for (size_t i = 0; i < planes.size(); i++)
        ASSERT_EQ(f[i], float(static_cast<unsigned char>(planes[i]))) << "sample " << i;
      std::free(f);
      checked++;
    }
  }
  // Fails the test when the expectations file exists but neither directory held an image.
  EXPECT_GT(checked, 0);
}

}  // namespace
