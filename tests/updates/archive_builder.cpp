/*
 * Builds a tar archive in memory with libarchive, gzipped on request, and returns its bytes.
 * Entries are written in the order given, each as a header, followed by data only for a file with
 * content. Links and devices exist only as headers, so no such object is made on disk and no
 * special rights are needed.
 */
#include "updates/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>

namespace velmo::updates_test {

std::string make_tarball(const std::vector<TarEntry>& entries, bool gzip) {
  // Holds the finished archive, compressed or not, so its output is bounded by 16 MiB.
  std::vector<char> buffer(16 * 1024 * 1024);
  std::size_t used = 0;
  archive* out = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  if (archive_write_open_memory(out, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open_memory");
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header records the size, so it must be set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        // Device 1, 3 is /dev/null on Linux.
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(out, entry);
    if (e.kind == TarEntry::Kind::File && !e.content.empty())
      archive_write_data(out, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the remaining output, so `used` is final only afterwards.
  archive_write_close(out);
  archive_write_free(out);
  return std::string(buffer.data(), used);
}

}  // namespace velmo::updates_test
