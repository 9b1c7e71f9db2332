/*
 * Answers requests for the embedded page files: the request path becomes a table key, the key
 * picks an entry, and the entry is decompressed and given a content type. answer_asset_request
 * drives these steps and falls back to the table's entry page when the key has no match. HTML
 * answers also carry the caller's policy, extended with the table's script hashes. The table is
 * only read, and its entries must be sorted by path for the lookup to work.
 */
#include "core/assets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <brotli/decode.h>

#include "common/failure.h"

namespace velmo::core {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kContentTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
}};

// Gives -1 for a character that is no hex digit; table_key tests for that before it combines two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request path as the table keys it: no query or fragment, percent-escapes decoded.
// A malformed escape is kept as written (it then matches no entry).
std::string table_key(std::string_view path) {
  // Cutting comes before decoding, so an escaped "%3F" ends up as a "?" inside the key instead of
  // starting a query. "index.html?v=2" becomes "/index.html".
  const std::size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  std::string key;
  key.reserve(path.size() + 1);
  if (!path.starts_with('/')) key.push_back('/');
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so "/a%2" keeps its percent sign. "%20" gives 2 * 16 +
    // 0 = 32, a space.
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      key.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
      continue;
    }
    key.push_back(path[i]);
  }
  return key;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_directive(std::string_view directive, std::string_view name) {
  const std::string_view body = trim(directive);
  // The name must end the directive or be followed by a space, so "script-src-elem" is not taken
  // for "script-src".
  return body.starts_with(name) && (body.size() == name.size() || body[name.size()] == ' ');
}

}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  // The binary search stops at the first entry not below the path, which may be a different one,
  // so equality is tested afterwards.
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                                   [](const EmbeddedAsset& entry, std::string_view key) { return entry.path < key; });
  if (it == table.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view path) {
  // Only the last path segment is searched for a dot: "/v1.2/readme" has no extension,
  // "/app.min.js" has ".js".
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot));
  // The table's suffixes are lower case, so ".PNG" has to be lowered to match.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& [suffix, type] : kContentTypes) {
    if (suffix == extension) return type;
  }
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  if (hashes.empty()) return std::string(policy);
  std::string sources;
  for (const auto hash : hashes) {
    sources += ' ';
    sources += hash;
  }
  std::string out;
  bool added = false;
  std::size_t start = 0;
  // Copies the policy directive by directive, semicolons included. With the hash 'sha256-x',
  // "script-src 'self'; img-src *" becomes "script-src 'self' 'sha256-x'; img-src *". The first
  // script-src is extended; a later duplicate is copied unchanged.
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    std::string_view directive = policy.substr(start, end - start);
    if (!added && is_directive(directive, "script-src")) {
      // The sources go right after the directive's own, before any trailing blanks.
      const std::string_view kept = directive.substr(0, directive.find_last_not_of(" \t") + 1);
      out += kept;
      out += sources;
      out += directive.substr(kept.size());
      added = true;
    } else {
      out += directive;
    }
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  // Without a script-src, one holding just the hashes is appended; `sources` begins with a space,
  // which separates it from the name.
  if (!added) out += "; script-src" + sources;
  return out;
}

std::expected<std::string, std::string> brotli_decompress(std::string_view compressed, std::size_t plain_size) {
  std::string plain(plain_size, '\0');
  std::size_t decoded = plain_size;
  // A buffer of exactly the plain size: a longer stream fails for want of room.
  const auto result =
      BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &decoded,
                              reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("brotli stream does not decode");
  // A stream shorter than the buffer still decodes successfully, so the length needs its own
  // check; otherwise the result would end in leftover zero bytes.
  if (decoded != plain_size) return std::unexpected("brotli stream has the wrong size");
  return plain;
}

std::expected<AssetResponse, std::string> answer_asset_request(const AssetTable& table, std::string_view path,
                                                               std::string_view content_security_policy) {
  const std::string key = table_key(path);
  const EmbeddedAsset* asset = find_asset(table, key);
  if (asset == nullptr) asset = find_asset(table, table.entry_path);
  if (asset == nullptr) return std::unexpected("the asset table has no entry page");
  auto body = brotli_decompress(asset->compressed, asset->plain_size);
  if (!body) return Failure(std::string(asset->path) + ": " + body.error());
  AssetResponse response;
  response.path = std::string(asset->path);
  response.body = std::move(*body);
  // The type follows the entry answered, not the request: an unknown "/settings" that falls back
  // to "/index.html" is text/html and so gets the policy.
  response.content_type = std::string(content_type_for(asset->path));
  if (response.content_type == "text/html") {
    response.content_security_policy = policy_with_hashes(content_security_policy, table.script_hashes);
  }
  return response;
}

}  // namespace velmo::core
