// libarchive reads the package: gzip and every tar dialect a packer may write (pax headers, GNU
// long names) are its job; this file decides which entries may be written, and where.
#include "updater/package_archive.h"

#include <memory>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace tolkaris::shell {
namespace fs = std::filesystem;
namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

ReadArchive open_reader(std::string_view data) {
  ReadArchive reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) reader.reset();
  return reader;
}

// A relative path that stays below the archive's root.
bool safe_relative(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// A link target that, resolved from `entry`'s folder, stays below the archive's root.
bool safe_link(const fs::path& entry, const fs::path& target) {
  if (target.is_absolute()) return false;
  int depth = 0;
  for (const auto& part : entry.parent_path()) {
    if (part != "." && !part.empty()) ++depth;
  }
  for (const auto& part : target) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// The refusal text for an entry, or empty when the entry may be written.
std::string check_entry(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) return "an entry has no name";
  const fs::path path(name);
  if (!safe_relative(path)) return std::string("the entry \"") + name + "\" leaves the package folder";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      break;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !safe_link(path, fs::path(target))) {
        return std::string("the link \"") + name + "\" points outside the package folder";
      }
      break;
    }
    default:
      return std::string("the entry \"") + name + "\" is not a file, folder or link";
  }
  if (const char* hard = archive_entry_hardlink(entry); hard != nullptr && !safe_relative(fs::path(hard))) {
    return std::string("the link \"") + name + "\" points outside the package folder";
  }
  return {};
}

}  // namespace

Status unpack_tar_gz(std::string_view data, const fs::path& destination) {
  // First pass: refuse the whole archive before anything is written.
  {
    ReadArchive reader = open_reader(data);
    if (!reader) return Failure{"the update package is not a gzip-compressed tar archive"};
    archive_entry* entry = nullptr;
    int entries = 0;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
      if (std::string refused = check_entry(entry); !refused.empty())
        return Failure{"The update package is unsafe: " + refused};
      ++entries;
    }
    if (rc != ARCHIVE_EOF) {
      return Failure{std::string("the update package is damaged: ") + archive_error_string(reader.get())};
    }
    if (entries == 0) return Failure{"the update package is empty"};
  }

  ReadArchive reader = open_reader(data);
  if (!reader) return Failure{"the update package is not a gzip-compressed tar archive"};
  WriteArchive writer(archive_write_disk_new(), archive_write_free);
  // libarchive's own guards stay on behind the checks above (entries are written under an
  // absolute destination, so its absolute-path guard cannot be used).
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  archive_write_disk_set_standard_lookup(writer.get());
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    const fs::path relative(archive_entry_pathname(entry));
    archive_entry_set_pathname(entry, (destination / relative).c_str());
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      archive_entry_set_hardlink(entry, (destination / fs::path(hard)).c_str());
    }
    // Never set-user or set-group id; ownership stays with the user who installs.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return Failure{std::string("cannot unpack the update package: ") + archive_error_string(writer.get())};
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int read_rc = ARCHIVE_OK;
      while ((read_rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return Failure{std::string("cannot unpack the update package: ") + archive_error_string(writer.get())};
        }
      }
      if (read_rc != ARCHIVE_EOF) {
        return Failure{std::string("the update package is damaged: ") + archive_error_string(reader.get())};
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return Failure{std::string("cannot unpack the update package: ") + archive_error_string(writer.get())};
    }
  }
  if (rc != ARCHIVE_EOF)
    return Failure{std::string("the update package is damaged: ") + archive_error_string(reader.get())};
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return Failure{std::string("cannot unpack the update package: ") + archive_error_string(writer.get())};
  }
  return done();
}

}  // namespace tolkaris::shell
