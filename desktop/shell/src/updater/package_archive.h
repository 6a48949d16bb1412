#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace tolkaris::shell {

// Unpacks a gzip-compressed tar archive held in memory into `destination` (which must exist and
// be empty). Entries with an absolute path or a ".." component, links that point outside the
// destination, and device or FIFO entries are refused, and nothing is written for such an archive.
// Regular files keep their permission bits (never set-id bits).
Status unpack_tar_gz(std::string_view archive, const std::filesystem::path& destination);

}  // namespace tolkaris::shell
