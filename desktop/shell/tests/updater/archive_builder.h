/*
 * Tests describe an archive as a list of ArchiveItem values, usually through the small helper
 * functions, and build_tar_gz turns the list into gzip-packed tar bytes with libarchive. Paths,
 * types and link targets are handed over without checks here, so a list can hold device nodes or
 * paths such as "../x".
 */
#pragma once

// Builds .tar.gz archives in memory, including entries no well-behaved packer would write.
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace tolkaris::shell::testing {

struct ArchiveItem {
  std::string path;
  std::string content;  // regular files
  int mode = 0644;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR...
  std::string link;          // symbolic link target
};

inline ArchiveItem file_item(std::string path, std::string content, int mode = 0644) {
  return ArchiveItem{std::move(path), std::move(content), mode, AE_IFREG, ""};
}
inline ArchiveItem dir_item(std::string path) { return ArchiveItem{std::move(path), "", 0755, AE_IFDIR, ""}; }
inline ArchiveItem link_item(std::string path, std::string target) {
  return ArchiveItem{std::move(path), "", 0777, AE_IFLNK, std::move(target)};
}
inline ArchiveItem device_item(std::string path) { return ArchiveItem{std::move(path), "", 0644, AE_IFCHR, ""}; }

inline std::string build_tar_gz(const std::vector<ArchiveItem>& items) {
  // 1 << 22 bytes is 4 MiB, the room for the packed result. libarchive counts what it has written
  // in used, and the string is cut to that at the end.
  std::string out(1 << 22, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const ArchiveItem& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.path.c_str());
    archive_entry_set_filetype(e, item.type);
    archive_entry_set_perm(e, static_cast<mode_t>(item.mode));
    if (item.type == AE_IFLNK) archive_entry_set_symlink(e, item.link.c_str());
    // The size goes into the header ahead of the data and must match it; folders, links and
    // devices carry no data and so get 0.
    archive_entry_set_size(e, item.type == AE_IFREG ? static_cast<la_int64_t>(item.content.size()) : 0);
    archive_write_header(a, e);
    if (item.type == AE_IFREG) archive_write_data(a, item.content.data(), item.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and the remaining gzip data, so used is final only after
  // it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A minimal installed tree: the two programs (scripts that print `version`) and a resource file.
inline std::vector<ArchiveItem> application_tree(const std::string& version) {
  // The programs get mode 0755 so they can be run once unpacked. For version "1.2.0", tolkaris-ui
  // prints "ui 1.2.0".
  return {dir_item("bin/"), file_item("bin/tolkaris-ui", "#!/bin/sh\necho ui " + version + "\n", 0755),
          file_item("bin/tolkaris-api-brain", "#!/bin/sh\necho backend " + version + "\n", 0755),
          file_item("resources/VERSION", version + "\n")};
}

}  // namespace tolkaris::shell::testing
