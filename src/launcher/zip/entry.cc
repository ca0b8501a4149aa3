#include "zip/entry.h"

namespace morvena {

bool ZipEntry::IsDirectory() const {
  if (!name.empty() && name.back() == '/') return true;
  switch (creator) {
    case 0:   // MS-DOS and OS/2
    case 11:  // Windows NTFS
    case 14:  // VFAT
      return (external_attributes & 0x10) != 0;
    case 3:   // Unix
    case 19:  // OS X
      return ((external_attributes >> 16) & 0170000) == 0040000;
    default:
      return false;
  }
}

}  // namespace morvena
