// A preload library for the web engine's tests: it writes each host name a process asks
// getaddrinfo for to the file named by VELMO_NAME_LOOKUP_LOG, one a line, and answers the
// names under ".velmo-test" itself (as unknown), so no query for them leaves the machine.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void record(const char* name) {
  const char* log = std::getenv("VELMO_NAME_LOOKUP_LOG");
  if (log == nullptr) return;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string_view line(name);
  // One write per line: lines from the process's threads never interleave.
  char buffer[512];
  const std::size_t size = line.size() < sizeof buffer - 1 ? line.size() : sizeof buffer - 1;
  std::memcpy(buffer, line.data(), size);
  buffer[size] = '\n';
  (void)!::write(fd, buffer, size + 1);
  ::close(fd);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (node != nullptr) {
    record(node);
    if (std::string_view(node).ends_with(".velmo-test")) return EAI_NONAME;
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr) return EAI_SYSTEM;
  return real(node, service, hints, result);
}
