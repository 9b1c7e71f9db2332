// The embedded web assets: the page's files, each Brotli-compressed by itself at build
// time, keyed by their path with a leading "/", with the hash sources kept for the
// content security policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::core {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html"
  std::string_view compressed;  // Brotli stream of the file's bytes
  std::size_t plain_size = 0;
};

struct AssetTable {
  std::span<const EmbeddedAsset> entries;  // sorted by path
  std::string_view entry_path;             // "/index.html"
  // "'sha256-<base64>'" for the script bundle; kept for every page.
  std::span<const std::string_view> script_hashes;
  // True for the built-in stand-in page of builds made without the page.
  bool placeholder = false;
  // The default window icon, made from the application icon at build time: rows of RGBA,
  // default_icon_size pixels square.
  std::string_view default_icon_rgba;
  std::uint32_t default_icon_size = 0;
};

// The table generated from the page's build (or from the built-in placeholder page).
const AssetTable& embedded_assets();

// An answer to a request of the private scheme.
struct AssetResponse {
  std::string path;          // the entry answered (the entry page for unknown paths)
  std::string body;          // decompressed bytes
  std::string content_type;  // "text/html", "text/javascript", ...
  // For HTML answers: the production policy with the kept hash sources in script-src.
  std::optional<std::string> content_security_policy;
};

// Exact lookup; nullptr when the table holds no such path.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The path part of a request (no query, no fragment) as the table keys it: "/" and
// anything the table does not hold answer the entry page. An error only when an entry
// does not decompress to its plain size (a broken build).
std::expected<AssetResponse, std::string> answer_asset_request(const AssetTable& table, std::string_view path,
                                                               std::string_view content_security_policy);

// The content type for a path, by extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view path);

// `policy` with the hash sources appended to its script-src directive.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes);

// Decompresses one Brotli stream; refuses a result of another size than `plain_size`.
std::expected<std::string, std::string> brotli_decompress(std::string_view compressed, std::size_t plain_size);

}  // namespace velmo::core
