// Inputs and outputs of the image files.
#include "imagefile/file_io.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace imagefile {

// Serves input bytes either from a FILE * or from a vector filled up front, with a null fp_
// selecting the vector. Output bytes go to the stream that safe_output opened, and an Output ends
// in a commit or, failing that, in a discard by its destructor. System errors are reported by
// throwing, with the text of errno after the input's or output's name.
void fail(const std::string &name, const std::string &what) { throw Error(name + ": " + what); }

Input::Input(const std::string &path) {
  if (path == "-") {
    name_ = "standard input";
    unsigned char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
      bytes_.insert(bytes_.end(), chunk, chunk + n);
    if (std::ferror(stdin)) fail(name_, std::strerror(errno));
    return;
  }
  name_ = path;
  fp_ = std::fopen(path.c_str(), "rb");
  if (!fp_) fail(name_, std::strerror(errno));
}

Input::~Input() {
  if (fp_) std::fclose(fp_);
}

std::size_t Input::read(void *to, std::size_t n) {
  if (fp_) return std::fread(to, 1, n, fp_);
  // pos_ stays within the vector because seek clamps it, so this subtraction cannot wrap. With 10
  // bytes held and pos_ at 8, a request for 5 copies 2, and the next one returns 0.
  std::size_t left = bytes_.size() - pos_;
  if (n > left) n = left;
  if (n) std::memcpy(to, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

void Input::seek(std::size_t offset) {
  if (fp_) {
    if (fseeko(fp_, static_cast<off_t>(offset), SEEK_SET) != 0) fail(name_, std::strerror(errno));
    return;
  }
  pos_ = offset < bytes_.size() ? offset : bytes_.size();
}

std::size_t Input::size() {
  if (!fp_) return bytes_.size();
  struct stat st;
  if (fstat(fileno(fp_), &st) != 0) fail(name_, std::strerror(errno));
  return static_cast<std::size_t>(st.st_size);
}

std::vector<unsigned char> Input::head(std::size_t n) {
  if (!fp_) {
    if (n > bytes_.size()) n = bytes_.size();
    return std::vector<unsigned char>(bytes_.begin(), bytes_.begin() + n);
  }
  off_t at = ftello(fp_);
  std::vector<unsigned char> h(n);
  h.resize(std::fread(h.data(), 1, n, fp_));
  if (at >= 0) fseeko(fp_, at, SEEK_SET);
  return h;
}

std::vector<unsigned char> Input::all() {
  if (!fp_) return bytes_;
  // Earlier reads may have moved the file position, so it goes back to the start first. Afterwards
  // the file stands at its end, while an input in memory keeps its position.
  seek(0);
  std::vector<unsigned char> v;
  unsigned char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, fp_)) > 0) v.insert(v.end(), chunk, chunk + n);
  if (std::ferror(fp_)) fail(name_, std::strerror(errno));
  return v;
}

Output::Output(const std::string &path, const std::string &input) {
  name_ = path == "-" ? std::string("standard output") : path;
  if (!input.empty() && safe_output_same_file(path.c_str(), input.c_str()))
    fail(name_, "is the input file; write to another file");
  seekable_ = path != "-" && safe_output_replaces_file(path.c_str());
  if (safe_output_open(&out_, path.c_str()) != 0) fail(name_, std::strerror(errno));
  open_ = true;
}

Output::~Output() {
  if (open_) safe_output_discard(&out_);
}

void Output::write(const void *bytes, std::size_t n) {
  if (n && std::fwrite(bytes, 1, n, out_.fp) != n) fail(name_, std::strerror(errno));
}

void Output::commit() {
  // Cleared before the attempt, so that the destructor does not also discard out_ when the commit
  // fails and throws.
  open_ = false;
  if (safe_output_commit(&out_) != 0) fail(name_, std::strerror(errno));
}

}  // namespace imagefile
