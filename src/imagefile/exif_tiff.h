// EXIF in TIFF files, where it is a directory of the file's own structure
// rather than a block libtiff hands over: taken out as, and put back from,
// the EXIF block the other formats carry (through exiv2).
#ifndef IMAGEFILE_EXIF_TIFF_H
#define IMAGEFILE_EXIF_TIFF_H

#include <cstdio>
#include <string>
#include <vector>

namespace imagefile {

// The EXIF of a TIFF file given by its path, or by its bytes (path empty),
// as a block: IFD0's descriptive tags and the EXIF and GPS directories.
// Empty when there is none. Throws Error naming `name`.
std::vector<unsigned char> exif_from_tiff(const std::string &path,
                                          const std::vector<unsigned char> &bytes,
                                          const std::string &name);

// Adds the tags of an EXIF block to a TIFF file held in `tiff`, or to the
// file open for writing as `fp` (written and flushed). The image data and
// structure stay as they are. Throws Error naming `name`.
void exif_into_tiff(std::vector<unsigned char> &tiff, const std::vector<unsigned char> &exif,
                    const std::string &name);
void exif_into_tiff_file(FILE *fp, const std::vector<unsigned char> &exif, const std::string &name);

}  // namespace imagefile

#endif  // IMAGEFILE_EXIF_TIFF_H
