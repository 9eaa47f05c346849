#include "io/png_background.h"

#include <system_error>

PngBackgroundWrite::PngBackgroundWrite(const char *path, const float *data, uint32_t nx,
                                       uint32_t ny, uint8_t nc, bool background)
    : path_(path), data_(data), nx_(nx), ny_(ny), nc_(nc) {
  if (safe_output_is_null_device(path)) return;  // nobody reads it: skip the work
  if (safe_output_replaces_file(path)) {
    mode_ = Mode::kFile;
    open_ok_ = safe_output_open(&out_, path) == 0;
    if (!open_ok_) return;  // finish() reports it, in the caller's order
  } else {
    mode_ = Mode::kMemory;
    open_ok_ = true;
  }
  if (!background) return;
  try {
    worker_ = std::thread(&PngBackgroundWrite::encode, this);
  } catch (const std::system_error &) {
    // No thread to be had: the encoding happens in finish().
  }
}

void PngBackgroundWrite::encode() {
  if (mode_ == Mode::kFile)
    encoded_ = io_png_encode_f32_to(out_.fp, data_, nx_, ny_, nc_);
  else
    encoded_ = io_png_encode_f32(&mem_, data_, nx_, ny_, nc_);
  done_ = true;
}

void PngBackgroundWrite::wait() {
  if (worker_.joinable()) worker_.join();
  if (open_ok_ && !done_ && mode_ != Mode::kNothing) encode();
}

int PngBackgroundWrite::finish() {
  wait();
  int status = -1;
  switch (mode_) {
    case Mode::kNothing:
      status = 0;
      break;
    case Mode::kFile:
      if (!open_ok_) break;
      if (encoded_ == 0)
        status = safe_output_commit(&out_);
      else
        safe_output_discard(&out_);
      break;
    case Mode::kMemory:
      if (encoded_ == 0) status = safe_output_write(path_, mem_.data, mem_.size);
      io_png_buffer_free(&mem_);
      break;
  }
  mode_ = Mode::kNothing;
  return status;
}

PngBackgroundWrite::~PngBackgroundWrite() {
  if (worker_.joinable()) worker_.join();
  if (mode_ == Mode::kFile && open_ok_) safe_output_discard(&out_);
  io_png_buffer_free(&mem_);
}
