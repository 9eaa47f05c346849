/*
 * Encodes one PNG apart from its caller and holds the result until finish() puts it in place. The
 * constructor picks file, memory or nothing from the path and may start encode() on the worker;
 * wait() joins it, or encodes on the calling thread if no encoding ran. encoded_, done_, out_ and
 * mem_ are shared without a lock, so the caller's side touches them only before the start or after
 * worker_.wait().
 */
#include "io/png_background.h"

PngBackgroundWrite::PngBackgroundWrite(const char *path, const float *data, uint32_t nx,
                                       uint32_t ny, uint8_t nc, unsigned threads)
    : PngBackgroundWrite(path, data, nullptr, nx, ny, nc, threads) {}

PngBackgroundWrite::PngBackgroundWrite(const char *path, const unsigned char *data, uint32_t nx,
                                       uint32_t ny, uint8_t nc, unsigned threads)
    : PngBackgroundWrite(path, nullptr, data, nx, ny, nc, threads) {}

// The path and the samples are kept as bare pointers, so both must stay valid until finish(); a
// null f32 selects the byte samples.
PngBackgroundWrite::PngBackgroundWrite(const char *path, const float *f32, const unsigned char *u8,
                                       uint32_t nx, uint32_t ny, uint8_t nc, unsigned threads)
    : path_(path), f32_(f32), u8_(u8), nx_(nx), ny_(ny), nc_(nc), threads_(threads) {
  if (safe_output_is_null_device(path)) return;  // nobody reads it: skip the work
  if (safe_output_replaces_file(path)) {
    mode_ = Mode::kFile;
    open_ok_ = safe_output_open(&out_, path) == 0;
    if (!open_ok_) return;  // finish() reports it, in the caller's order
  } else {
    mode_ = Mode::kMemory;
    open_ok_ = true;
  }
  // Without a thread (1 asked for, or none to be had) finish() encodes.
  if (threads > 1) worker_.start([this] { encode(); });
}

void PngBackgroundWrite::encode() {
  io_png_write_options options = io_png_default_write_options();
  options.threads = threads_;
  if (mode_ == Mode::kFile) {
    const int status = f32_ != nullptr
                           ? io_png_encode_f32_to(out_.fp, f32_, nx_, ny_, nc_, &options)
                           : io_png_encode_u8_to(out_.fp, u8_, nx_, ny_, nc_, &options);
    encoded_ = status == 0 && safe_output_sync(&out_) == 0 ? 0 : -1;
  } else {
    encoded_ = f32_ != nullptr ? io_png_encode_f32(&mem_, f32_, nx_, ny_, nc_, &options)
                               : io_png_encode_u8(&mem_, u8_, nx_, ny_, nc_, &options);
  }
  // Set after a failure too, so that wait() does not encode a second time into the same output.
  done_ = true;
}

void PngBackgroundWrite::wait() {
  worker_.wait();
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
  // Keeps the destructor from discarding an output that is already settled.
  mode_ = Mode::kNothing;
  return status;
}

PngBackgroundWrite::~PngBackgroundWrite() {
  // Not wait(), which could encode an image about to be dropped; the join comes first because the
  // worker uses out_ and mem_.
  worker_.wait();
  if (mode_ == Mode::kFile && open_ok_) safe_output_discard(&out_);
  io_png_buffer_free(&mem_);
}
