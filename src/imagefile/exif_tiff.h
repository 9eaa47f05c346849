// EXIF in TIFF files, where it is a directory of the file's own structure
// rather than a block libtiff hands over: taken out as, and put back from,
// the EXIF block the other formats carry (through exiv2).
#ifndef IMAGEFILE_EXIF_TIFF_H
#define IMAGEFILE_EXIF_TIFF_H

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace imagefile {

// The EXIF of a TIFF file given by its path, or by its bytes (path empty),
// as a block: IFD0's descriptive tags and the EXIF and GPS directories.
// Empty when there is none. Throws Error naming `name`.
std::vector<unsigned char> exif_from_tiff(const std::string &path,
                                          const std::vector<unsigned char> &bytes,
                                          const std::string &name);

// Writing an EXIF block into a TIFF that libtiff is writing, its tags made
// libtiff's own fields so that the file is written in one pass:
// write_exif_directories writes the EXIF and GPS directories (before the
// image's directory is begun; offsets 0 for a directory not written) and
// leaves a fresh image directory; set_exif_image_tags then sets IFD0's
// descriptive tags (orientation, resolution, camera, ...) on it. Tags that
// libtiff does not know are left out. Throws Error naming `name`.
void write_exif_directories(TIFF *tif, const std::vector<unsigned char> &exif,
                            const std::string &name, std::uint64_t *exif_offset,
                            std::uint64_t *gps_offset);
void set_exif_image_tags(TIFF *tif, const std::vector<unsigned char> &exif,
                         const std::string &name);

}  // namespace imagefile

#endif  // IMAGEFILE_EXIF_TIFF_H
