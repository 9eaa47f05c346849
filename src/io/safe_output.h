// Outputs that never lose the file they replace.
//
// A regular file (or a path that does not exist yet) is written to a fresh
// temporary file in the same directory, which is flushed to the disk and then
// renamed over the target: readers and concurrent writers only ever see the
// old file or one complete new one, and a failed or interrupted write leaves
// the old file as it was. A symbolic link is followed, so the file it names is
// replaced and the link stays. The replacement keeps the target's permission
// bits, and its owner and group where the process may set them.
//
// Where renaming cannot keep the file what it is (it has other hard links,
// its directory may not be written, or the rename is refused, as in a sticky
// directory or for a file mounted on its own), the bytes are gathered in
// memory and written over the file in place at the commit, only once they
// are complete: not atomic, but the old file stays whole until then.
// Standard output ("-"), devices, FIFOs and sockets are written directly. A
// target that exists but that this process may not write, or a new file in a
// directory it may not write, is refused at the open.
#ifndef IO_SAFE_OUTPUT_H
#define IO_SAFE_OUTPUT_H

#include <cstddef>
#include <cstdio>

struct safe_output {
  FILE *fp;      // where to write; null when closed
  char *target;  // the file the temporary replaces or that is written in place; else null
  char *temp;    // the temporary file, or null when there is none
  int slot;      // index of the temporary in the cleanup table, or -1
  int synced;    // safe_output_sync: 0 not called, 1 done, -1 failed
  int fd;        // the target held open for a write in place, or -1
  void *memory;  // the bytes gathered for a write in place, or null
};

// How safe_output_open would write a path, decided without writing anything.
enum safe_output_kind {
  SAFE_OUTPUT_REPLACE,   // a temporary renamed over the target
  SAFE_OUTPUT_IN_PLACE,  // complete bytes written over the existing file
  SAFE_OUTPUT_DIRECT,    // standard output, a device, a FIFO: written as it comes
  SAFE_OUTPUT_REFUSED,   // not writable; errno says why
};
safe_output_kind safe_output_plan(const char *path);

// Opens path for writing ("-" is standard output). 0 on success, -1 with
// errno set on failure (nothing was created then). An existing file is never
// truncated here.
int safe_output_open(safe_output *out, const char *path);

// Flushes everything to the disk and puts the new file in place. 0 on
// success; -1 when any byte may have been lost, no temporary left behind
// (the old file unchanged, except after a write in place that failed
// partway). The output is closed either way.
int safe_output_commit(safe_output *out);

// The slow half of a commit, for a thread of its own: flushes the bytes
// written so far to the disk. 0 or -1 (the commit then fails as well).
// Nothing may be written after it.
int safe_output_sync(safe_output *out);

// Closes the output and removes its temporary: the target stays as it was.
// For a direct output, only closes it (standard output stays open).
void safe_output_discard(safe_output *out);

// path receives exactly these bytes, safely as above. 0 or -1.
int safe_output_write(const char *path, const void *bytes, size_t size);

// Programs call this once. Every signal whose default action ends the
// process removes the temporaries of unfinished outputs before it takes that
// effect; SIGPIPE and SIGXFSZ are ignored instead, so that a reader that
// quits or the file size limit make the write fail (EPIPE, EFBIG) like any
// other failure. Signals that the process ignores or handles stay as they are.
void safe_output_remove_temporaries_on_signals(void);

// Programs call this first: a standard stream that is closed is given a
// stand-in that fails every write (and reads as empty), so that output meant
// for it cannot land in the first file the program opens.
void safe_output_guard_standard_streams(void);

// True when path is a regular file or does not exist yet (after links),
// that is, when safe_output_open would write a file rather than a stream.
bool safe_output_replaces_file(const char *path);

// True when writing the output path would replace the file that the input
// path names ("-" as input: standard input). An output "-" is standard
// output, which may itself be that file.
bool safe_output_same_file(const char *output, const char *input);

// True when two output paths land in the same file, whether or not it exists
// yet (links followed, "." and ".." resolved).
bool safe_output_same_target(const char *a, const char *b);

// True when path is the null device (the character device itself, whatever
// its name); "-" asks about standard output.
bool safe_output_is_null_device(const char *path);

#endif  // IO_SAFE_OUTPUT_H
