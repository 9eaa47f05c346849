// The bytes under the codecs: an input file (or standard input, held in
// memory) and an output written through safe_output.
#ifndef IMAGEFILE_FILE_IO_H
#define IMAGEFILE_FILE_IO_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "imagefile/image_file.h"
#include "io/safe_output.h"

namespace imagefile {

// Error("NAME: what").
[[noreturn]] void fail(const std::string &name, const std::string &what);

// An input: a regular file read through a FILE *, or standard input copied
// into memory first (so that a second pass, and formats that need to seek,
// work on it too).
class Input {
 public:
  explicit Input(const std::string &path);  // throws Error
  // Bytes already in memory, under a name for messages.
  Input(std::vector<unsigned char> bytes, std::string name)
      : name_(std::move(name)), bytes_(std::move(bytes)) {}
  ~Input();
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;

  // "standard input" or the path, for messages.
  const std::string &name() const { return name_; }
  // The file, or null when the input is in memory.
  FILE *file() const { return fp_; }
  // The bytes in memory (standard input), or empty.
  const std::vector<unsigned char> &bytes() const { return bytes_; }
  bool in_memory() const { return fp_ == nullptr; }

  // Reads up to n bytes at the current position; the count read.
  std::size_t read(void *to, std::size_t n);
  void seek(std::size_t offset);
  std::size_t size();
  // The first n bytes (fewer when the input is shorter), position unchanged.
  std::vector<unsigned char> head(std::size_t n);
  // Every byte (files are read whole for the formats read whole).
  std::vector<unsigned char> all();

 private:
  std::string name_;
  FILE *fp_ = nullptr;
  std::vector<unsigned char> bytes_;
  std::size_t pos_ = 0;
};

// An output file, the old one intact until commit(); discarded when
// destroyed uncommitted.
class Output {
 public:
  Output(const std::string &path, const std::string &input);  // throws Error
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  const std::string &name() const { return name_; }
  FILE *file() const { return out_.fp; }
  // True when the output is a regular file that may be seeked in.
  bool seekable() const { return seekable_; }
  void write(const void *bytes, std::size_t n);  // throws Error
  void commit();                                 // throws Error

 private:
  std::string name_;
  safe_output out_{};
  bool open_ = false;
  bool seekable_ = false;
};

}  // namespace imagefile

#endif  // IMAGEFILE_FILE_IO_H
