#include "io/png_background.h"

#include <system_error>

PngBackgroundWrite::PngBackgroundWrite(const char *path, const float *data, uint32_t nx,
                                       uint32_t ny, uint8_t nc, unsigned threads)
    : path_(path), data_(data), nx_(nx), ny_(ny), nc_(nc), threads_(threads) {
  if (safe_output_is_null_device(path)) return;  // nobody reads it: skip the work
  if (safe_output_replaces_file(path)) {
    mode_ = Mode::kFile;
    open_ok_ = safe_output_open(&out_, path) == 0;
    if (!open_ok_) return;  // finish() reports it, in the caller's order
  } else {
    mode_ = Mode::kMemory;
    open_ok_ = true;
  }
  if (threads <= 1) return;
  try {
    worker_ = std::thread(&PngBackgroundWrite::encode, this);
  } catch (const std::system_error &) {
    // No thread to be had: the encoding happens in finish().
  }
}

void PngBackgroundWrite::encode() {
  io_png_write_options options = io_png_default_write_options();
  options.threads = threads_;
  if (mode_ == Mode::kFile)
    encoded_ = io_png_encode_f32_to(out_.fp, data_, nx_, ny_, nc_, &options) == 0 &&
                       safe_output_sync(&out_) == 0
                   ? 0
                   : -1;
  else
    encoded_ = io_png_encode_f32(&mem_, data_, nx_, ny_, nc_, &options);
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
