#pragma once
// Mounted drives for the source selector.

#include <string>
#include <string_view>
#include <vector>

namespace virtualfs::utils {

struct DriveInfo {
  std::string path;  // mount point, "\040" turned into a space
  std::string name;  // its last component, or the whole path when it has none
  bool online = true;
};

// Mount points under /media/, /mnt/ and /run/media/ in mount-table order; never fails.
std::vector<DriveInfo> get_drives();
// The same rule over a mount table's text (invalid UTF-8 as a whole gives no drives).
std::vector<DriveInfo> parse_mounts(std::string_view mounts);

}  // namespace virtualfs::utils
