// Gzip tarballs made in memory for tests, entry by entry, including the kinds of entry an
// installation must refuse.
#pragma once

#include <string>
#include <vector>

namespace velmo::updates_test {

struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string content;  // a file's bytes
  int mode = 0644;
  std::string link;  // a link's target
};

// `gzip` false: a plain tarball.
std::string make_tarball(const std::vector<TarEntry>& entries, bool gzip = true);

}  // namespace velmo::updates_test
