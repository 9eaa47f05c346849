// Formats not built yet.
#include "imagefile/codecs.h"

namespace imagefile {

// Throws before anything is read, with a message that names the input. `in` is owned here and goes
// with the exception; the limits are unnamed because nothing looks at them.
std::unique_ptr<Reader> open_jpeg(std::unique_ptr<Input> in, const Limits &) {
  fail(in->name(), "JPEG files are not supported yet");
}
std::unique_ptr<Reader> open_tiff(std::unique_ptr<Input> in, const Limits &) {
  fail(in->name(), "TIFF files are not supported yet");
}
std::unique_ptr<Reader> open_webp(std::unique_ptr<Input> in, const Limits &) {
  fail(in->name(), "WebP files are not supported yet");
}
// Fails at creation, so a caller gets the error before handing over any row. `out` is owned here
// and is destroyed unfinished.
std::unique_ptr<Writer> create_jpeg(std::unique_ptr<Output> out, const Header &, const Metadata &,
                                    const WriteOptions &) {
  fail(out->name(), "JPEG files are not supported yet");
}
std::unique_ptr<Writer> create_tiff(std::unique_ptr<Output> out, const Header &, const Metadata &,
                                    const WriteOptions &) {
  fail(out->name(), "TIFF files are not supported yet");
}
std::unique_ptr<Writer> create_webp(std::unique_ptr<Output> out, const Header &, const Metadata &,
                                    const WriteOptions &) {
  fail(out->name(), "WebP files are not supported yet");
}

}  // namespace imagefile
