// One PNG image encoded and written while the caller goes on working.
//
// The image is encoded on a thread of its own from the moment the writer is
// made; finish() waits for it and puts the file in place, so that the caller
// decides when the output appears and in which order several do. A regular
// file (or a new one) is encoded straight into its temporary; standard
// output, devices and FIFOs receive bytes encoded in memory only at finish(),
// when nothing else is written to them. The null device gets no encoding at
// all. The bytes are those of io_png_write_f32. A file's bytes are also
// flushed to the disk on that thread, so that finish() only renames it.
#ifndef IO_PNG_BACKGROUND_H
#define IO_PNG_BACKGROUND_H

#include <cstdint>
#include "io/io_png.h"
#include "io/safe_output.h"
#include "parallel/parallel.h"

class PngBackgroundWrite {
 public:
  // data must stay alive and unchanged until finish() or destruction.
  // threads: 1 starts no thread (finish() does the encoding); more start the
  // encoding thread, with helpers that prepare its rows
  // (io_png_write_options::threads).
  PngBackgroundWrite(const char *path, const float *data, uint32_t nx, uint32_t ny, uint8_t nc,
                     unsigned threads = 2);
  // The same for byte samples (io_png_write_u8's bytes).
  PngBackgroundWrite(const char *path, const unsigned char *data, uint32_t nx, uint32_t ny,
                     uint8_t nc, unsigned threads = 2);
  PngBackgroundWrite(const PngBackgroundWrite &) = delete;
  PngBackgroundWrite &operator=(const PngBackgroundWrite &) = delete;
  // Without finish(), the output is abandoned: an older file stays as it was.
  ~PngBackgroundWrite();

  // Waits for the encoding and writes the output: 0, or -1 when it failed.
  int finish();

 private:
  PngBackgroundWrite(const char *path, const float *f32, const unsigned char *u8, uint32_t nx,
                     uint32_t ny, uint8_t nc, unsigned threads);
  void encode();
  void wait();

  const char *path_;
  const float *f32_;
  const unsigned char *u8_;
  uint32_t nx_, ny_;
  uint8_t nc_;
  unsigned threads_;
  enum class Mode { kNothing, kFile, kMemory } mode_ = Mode::kNothing;
  bool open_ok_ = false;
  bool done_ = false;
  int encoded_ = -1;  // result of the encoding
  safe_output out_{};
  io_png_buffer mem_{};
  dctsuite::BackgroundJob worker_;
};

#endif  // IO_PNG_BACKGROUND_H
