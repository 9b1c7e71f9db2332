// The one server origin the program talks to and the HTTP client every backend exchange
// uses. Endpoints are formed by appending a path that begins with "/" to a validated origin.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/json.h"
#include "core/core_texts.h"

namespace velmo::core {

// Trims white space, parses the rest as an absolute URL and accepts only a bare https
// origin (no user information, path other than "/", query or fragment). Answers
// "https://" + lower-case host + (":" + port when it is not 443), without a trailing "/".
std::expected<std::string, std::string> validate_server_origin(std::string_view text);

// Whether a server's "environment" names another environment than this build's: false
// only for the JSON string "production".
bool is_foreign_environment(const Json& value);

// The built-in origin, validated.
std::expected<std::string, std::string> server_origin();

// A fresh client for one request or short exchange: 3 s to connect, 6 s in all, redirects
// handed back to the caller as they came.
std::expected<http::Client, std::string> build_http_client();

// A request of exactly that method and URL, with no header and no body; the caller adds
// its headers in the order it needs. A URL that does not parse makes `send` fail.
http::Request new_backend_request(std::string_view method, std::string_view url);

}  // namespace velmo::core
