#include "common/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "common/failure.h"
#include "common/text.h"
#include "common/url.h"

extern const unsigned char velmo_trusted_roots_pem[];
extern const std::size_t velmo_trusted_roots_pem_size;

namespace velmo::http {

struct FileBody::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<FileBody, std::string> FileBody::open(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure(std::strerror(errno));
  FileBody body;
  body.handle_ = std::make_shared<Handle>();
  body.handle_->fd = fd;
  body.size_ = size;
  return body;
}

FileBody FileBody::adopt(int fd, std::uint64_t size) {
  FileBody body;
  body.handle_ = std::make_shared<Handle>();
  body.handle_->fd = fd;
  body.size_ = size;
  return body;
}

int FileBody::descriptor() const { return handle_ ? handle_->fd : -1; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      return value;
    }
  }
  return std::nullopt;
}

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::TooLarge:
      return "too large";
    case ErrorKind::Aborted:
      return "aborted";
    case ErrorKind::Other:
      break;
  }
  return "other";
}

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_loopback_literal(const Url& url) {
  if (url.host == "[::1]") return true;
  return url.host.starts_with("127.") &&
         std::all_of(url.host.begin(), url.host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

Error error(ErrorKind kind, std::string message, std::optional<std::uint16_t> status = std::nullopt) {
  return Error{kind, std::move(message), status};
}

struct Target {
  std::string url;     // as it goes to libcurl
  std::string origin;  // the key of its kept connections
};

// The URL as it goes to libcurl: our own parse, so that both sides agree on what it
// means, without the fragment (never sent).
std::expected<Target, Error> request_url(const Request& request, const Settings& settings) {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(error(ErrorKind::Other, "invalid URL"));
  const bool plain_allowed = settings.allow_http_loopback && url->scheme == "http" && is_loopback_literal(*url);
  if (url->scheme != "https" && !plain_allowed) {
    return std::unexpected(error(ErrorKind::Other, "scheme not allowed: " + url->scheme));
  }
  url->fragment.reset();
  std::string origin = url->scheme + "://" + ascii_lowercase(url->host);
  if (url->port) origin += ":" + std::to_string(*url->port);
  return Target{url->serialize(), std::move(origin)};
}

struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  std::uint64_t cap = 0;
  bool follow_redirects = false;
  bool head_request = false;

  Response response;
  bool head_done = false;
  std::uint64_t received = 0;
  bool too_large = false;
  bool aborted = false;
  bool deadline_hit = false;
  bool stopped_after_head = false;

  // Request body.
  const std::string* memory = nullptr;
  int fd = -1;
  std::uint64_t body_size = 0;
  std::uint64_t body_offset = 0;
  std::string body_error;

  // What a caller's callback (or an allocation in ours) threw. Nothing may unwind through
  // libcurl's C frames: the callback ends the transfer instead, and send() rethrows once
  // the handles are in a state to be released.
  std::exception_ptr thrown;
};

// The built-in roots as one certificate store, read on first use and kept for the life
// of the process. Handing libcurl the bundle itself would have it parse every root again
// for each connection: some 20 ms of processor time, far more than a loopback answer
// takes, and counted in every measured latency. The flags are those libcurl sets on a
// store of its own: trusted certificates first, and a root may be an intermediate.
X509_STORE* built_in_roots() {
  static X509_STORE* const store = [] {
    X509_STORE* made = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(velmo_trusted_roots_pem, static_cast<int>(velmo_trusted_roots_pem_size));
    STACK_OF(X509_INFO)* infos = bio != nullptr ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    int added = 0;
    for (int i = 0; made != nullptr && infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr && X509_STORE_add_cert(made, info->x509) == 1) ++added;
    }
    if (infos != nullptr) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(bio);
    if (made != nullptr && added == 0) {
      X509_STORE_free(made);
      made = nullptr;
    }
    if (made != nullptr) X509_STORE_set_flags(made, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return made;
  }();
  return store;
}

// libcurl calls this for each TLS connection once its own settings are in place. Without
// a store no connection is tried at all.
CURLcode use_built_in_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = built_in_roots();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes its own reference
  return CURLE_OK;
}

bool past_deadline(const Transfer& t) {
  return t.request->deadline && std::chrono::steady_clock::now() >= *t.request->deadline;
}

// The end of a header block: decides whether this is the final answer and applies the
// length cap and the caller's head callback before any byte of the body is taken.
bool finish_head(Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return true;  // an interim answer; the real one follows
  if (t.follow_redirects && code >= 300 && code < 400) {
    char* next = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &next);
    if (next != nullptr) return true;  // libcurl goes on to the next location
  }
  t.response.status = static_cast<std::uint16_t>(code);
  t.head_done = true;
  if (!t.head_request) {
    if (const auto length = t.response.header("content-length")) {
      std::uint64_t announced = 0;
      const auto* end = length->data() + length->size();
      const auto [ptr, ec] = std::from_chars(length->data(), end, announced);
      if ((ec == std::errc() && ptr == end && announced > t.cap) || ec == std::errc::result_out_of_range) {
        t.too_large = true;
        return false;
      }
    }
  }
  if (t.request->on_head && !t.request->on_head(t.response)) {
    t.stopped_after_head = true;
    return false;
  }
  return true;
}

std::size_t header_line(Transfer& t, char* data, std::size_t n) {
  const std::string_view line(data, n);
  if (line.empty()) return n;
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();
    t.head_done = false;
    return n;
  }
  if (t.head_done) return n;  // trailers
  if (line == "\r\n" || line == "\n") return finish_head(t) ? n : 0;
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    auto& value = t.response.headers.back().second;
    value += " ";
    value += trim_blanks(line);
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response.headers.emplace_back(ascii_lowercase(trim_blanks(line.substr(0, colon))),
                                  std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return header_line(t, data, size * count);
  } catch (...) {
    t.thrown = std::current_exception();
    return 0;
  }
}

std::size_t body_bytes(Transfer& t, char* data, std::size_t n) {
  if (n > t.cap - std::min(t.cap, t.received)) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  if (t.request->on_body) {
    if (!t.request->on_body(std::string_view(data, n))) {
      t.aborted = true;
      return 0;
    }
    return n;
  }
  t.response.body.append(data, n);
  return n;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return body_bytes(t, data, size * count);
  } catch (...) {
    t.thrown = std::current_exception();
    return 0;
  }
}

std::size_t on_read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::uint64_t remaining = t.body_size - t.body_offset;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, remaining));
  if (want == 0) return 0;
  if (t.memory != nullptr) {
    std::memcpy(buffer, t.memory->data() + t.body_offset, want);
    t.body_offset += want;
    return want;
  }
  // As much as libcurl's upload buffer takes at once: each read is one send, and a small
  // one would cut the stream into small TLS records, each with its own system calls.
  while (true) {
    const ssize_t got = ::pread(t.fd, buffer, want, static_cast<off_t>(t.body_offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      t.body_error = std::string("cannot read the body file: ") + std::strerror(errno);
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      t.body_error = "the body file is shorter than announced";
      return CURL_READFUNC_ABORT;
    }
    t.body_offset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.body_size) {
    return CURL_SEEKFUNC_FAIL;
  }
  t.body_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->stop.stop_requested()) {
    t.aborted = true;
    return 1;
  }
  if (past_deadline(t)) {
    t.deadline_hit = true;
    return 1;
  }
  if (!t.request->on_progress) return 0;
  Progress progress;
  progress.downloaded = static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0));
  if (dltotal > 0) progress.download_total = static_cast<std::uint64_t>(dltotal);
  progress.uploaded = static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0));
  progress.upload_total = static_cast<std::uint64_t>(std::max<curl_off_t>(ultotal, 0));
  try {
    if (!t.request->on_progress(progress)) {
      t.aborted = true;
      return 1;
    }
  } catch (...) {
    t.thrown = std::current_exception();
    return 1;
  }
  return 0;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::Tls;
    default:
      return ErrorKind::Other;
  }
}

// A transfer's pair of handles. libcurl keeps a finished transfer's connection in the
// multi handle's cache, so a pair given back to the pool keeps that connection open for
// the next request to the same origin.
struct Kept {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  void release() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

// Idle pairs by origin ("scheme://host:port"). A pair is used by one request at a time, so
// no libcurl handle is ever shared between threads; concurrent requests to one origin each
// take (or make) a pair of their own, and the pool keeps a few of them for the next ones.
// Every new connection still goes through the built-in roots: a kept one was verified when
// it was made, and libcurl reuses it only for a request with the same TLS settings.
class ConnectionPool {
 public:
  Kept take(const std::string& origin) {
    {
      std::lock_guard lock(mutex_);
      auto found = idle_.find(origin);
      if (found != idle_.end() && !found->second.empty()) {
        Kept kept = found->second.back();
        found->second.pop_back();
        return kept;
      }
    }
    return Kept{curl_easy_init(), curl_multi_init()};
  }

  void give_back(const std::string& origin, Kept kept) {
    curl_easy_reset(kept.easy);  // keeps the connections, drops every option
    std::lock_guard lock(mutex_);
    auto& pairs = idle_[origin];
    if (pairs.size() >= kIdlePerOrigin) {
      kept.release();
      return;
    }
    pairs.push_back(kept);
  }

  void close_idle() {
    std::map<std::string, std::vector<Kept>> closing;
    {
      std::lock_guard lock(mutex_);
      closing.swap(idle_);
    }
    for (auto& [origin, pairs] : closing) {
      for (Kept& kept : pairs) kept.release();
    }
  }

 private:
  static constexpr std::size_t kIdlePerOrigin = 8;
  std::mutex mutex_;
  std::map<std::string, std::vector<Kept>> idle_;
};

// Never destroyed: a request still ending on another thread at exit must find it whole.
ConnectionPool& connection_pool() {
  static ConnectionPool* const pool = new ConnectionPool();
  return *pool;
}

std::atomic<std::uint64_t> connections_made{0};

struct Handles {
  std::string origin;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool attached = false;
  bool reusable = false;  // set once the transfer ended without a callback throwing
  ~Handles() {
    if (attached) curl_multi_remove_handle(multi, easy);
    curl_slist_free_all(headers);
    Kept kept{easy, multi};
    if (reusable && easy != nullptr && multi != nullptr) {
      connection_pool().give_back(origin, kept);
      return;
    }
    kept.release();
  }
};

bool append_header(curl_slist*& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ascii_lowercase(h.first) == name; });
}

// Method and body: POST and PUT send their body with a content length (a file body
// streamed, never loaded); other methods with a body go as POST under their own name.
void set_method_and_body(CURL* easy, Transfer& t, const Request& request) {
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (const auto* text = std::get_if<std::string>(&request.body)) {
    t.memory = text;
    t.body_size = text->size();
  } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
    t.fd = file->descriptor();
    t.body_size = file->size();
  }
  const auto size = static_cast<curl_off_t>(t.body_size);
  if (has_body) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read_body);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek_body);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
  }
  const std::string& method = request.method;
  if (method == "PUT") {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
    if (!has_body) curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read_body);
    if (!has_body) curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    return;
  }
  if (method == "POST" || has_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (!has_body) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    return;
  }
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    t.head_request = true;
    return;
  }
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
}

std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

}  // namespace

void close_idle_connections() { connection_pool().close_idle(); }

std::uint64_t connections_opened() { return connections_made.load(std::memory_order_relaxed); }

std::expected<Client, std::string> Client::create(const Settings& settings) {
  std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_init_result != CURLE_OK) return Failure(curl_easy_strerror(global_init_result));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return Failure("libcurl has no TLS support");
  }
  return Client(settings);
}

std::expected<Response, Error> Client::send(const Request& request) const {
  auto url = request_url(request, settings_);
  if (!url) return std::unexpected(url.error());
  if (!is_token(request.method)) return std::unexpected(error(ErrorKind::Other, "invalid method"));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      return std::unexpected(error(ErrorKind::Other, "invalid header: " + name));
    }
  }

  Handles h;
  h.origin = url->origin;
  const Kept kept = connection_pool().take(h.origin);
  h.easy = kept.easy;
  h.multi = kept.multi;
  if (h.easy == nullptr || h.multi == nullptr) return std::unexpected(error(ErrorKind::Other, "libcurl unavailable"));
  CURL* easy = h.easy;

  Transfer t;
  t.request = &request;
  t.easy = easy;
  t.cap = request.max_body_bytes.value_or(settings_.max_body_bytes);
  t.follow_redirects = settings_.follow_redirects;

  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_URL, url->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, settings_.allow_http_loopback ? "http,https" : "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");

  // Trust: the built-in roots only, handed to each connection's TLS context as one store
  // read once. Without CAINFO and CAPATH libcurl would add the system's bundle and
  // certificate folder; the callback replaces whatever store libcurl made all the same.
  curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_built_in_roots);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);

  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  if (const auto total = request.total_timeout ? request.total_timeout : settings_.total_timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Milliseconds::rep>(total->count(), 1)));
  }
  if (settings_.low_speed) {
    const auto seconds = (settings_.low_speed->duration.count() + 999) / 1000;
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings_.low_speed->bytes_per_second));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<Milliseconds::rep>(seconds, 1)));
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  set_method_and_body(easy, t, request);

  for (const auto& [name, value] : request.headers) {
    if (!append_header(h.headers, name + ": " + value))
      return std::unexpected(error(ErrorKind::Other, "out of memory"));
  }
  // No "Expect: 100-continue" round trip, and no content type but the caller's.
  bool ok = append_header(h.headers, "Expect:");
  if (!has_header(request.headers, "content-type")) ok = ok && append_header(h.headers, "Content-Type:");
  if (!ok) return std::unexpected(error(ErrorKind::Other, "out of memory"));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h.headers);

  if (curl_multi_add_handle(h.multi, easy) != CURLM_OK) {
    return std::unexpected(error(ErrorKind::Other, "libcurl unavailable"));
  }
  h.attached = true;

  // A stop request wakes the wait below at once instead of at the next progress call.
  CURLM* multi = h.multi;
  const std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });
  int running = 1;
  while (true) {
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
      return std::unexpected(error(ErrorKind::Other, "libcurl transfer failed"));
    }
    if (running == 0) break;
    if (request.stop.stop_requested()) {
      t.aborted = true;
      break;
    }
    if (past_deadline(t)) {
      t.deadline_hit = true;
      break;
    }
    long wait_ms = 1000;
    if (request.deadline) {
      const auto left = std::chrono::duration_cast<Milliseconds>(*request.deadline - std::chrono::steady_clock::now());
      wait_ms = std::clamp<long>(static_cast<long>(left.count()) + 1, 1, wait_ms);
    }
    if (curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait_ms), nullptr) != CURLM_OK) {
      return std::unexpected(error(ErrorKind::Other, "libcurl wait failed"));
    }
  }

  CURLcode result = CURLE_OK;
  if (running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }

  long connects = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    connections_made.fetch_add(static_cast<std::uint64_t>(connects), std::memory_order_relaxed);
  }
  // The transfer has ended; the handles are released as the exception leaves.
  if (t.thrown) std::rethrow_exception(t.thrown);
  h.reusable = true;
  const std::optional<std::uint16_t> status =
      t.head_done ? std::optional<std::uint16_t>(t.response.status) : std::nullopt;
  if (t.stopped_after_head) return std::move(t.response);
  if (t.too_large) return std::unexpected(error(ErrorKind::TooLarge, "the answer is larger than allowed", status));
  if (t.deadline_hit) return std::unexpected(error(ErrorKind::Timeout, "the deadline was reached", status));
  if (t.aborted) return std::unexpected(error(ErrorKind::Aborted, "the request was stopped", status));
  if (!t.body_error.empty()) return std::unexpected(error(ErrorKind::Other, t.body_error, status));
  if (result != CURLE_OK) {
    std::string message = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result));
    return std::unexpected(error(kind_of(result), std::move(message), status));
  }
  if (!t.head_done) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<std::uint16_t>(code);
  }
  return std::move(t.response);
}

}  // namespace velmo::http
