// The resource proxy: the one way from the page and the native features to the 18
// desktop-API resources. The key chooses the method and the path, the session gives the
// origin and the token, the enrolment record gives the device where a resource needs one.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"

namespace velmo::auth {

struct ApiRoute {
  std::string_view key;
  std::string_view method;
  std::string_view path;
};

inline constexpr std::size_t post_body_limit = 8'192;
inline constexpr std::size_t transport_body_limit = 135'000;

std::span<const ApiRoute> api_routes();
// Exact, case-sensitive lookup of the whole key.
const ApiRoute* find_api_route(std::string_view key);

// A JSON string of 1 to `max` ASCII letters, digits, "-" or "_".
bool plain_id_text(const Json& value, std::size_t max);

asio::awaitable<std::expected<Json, std::string>> desktop_api_request(const core::App& app, std::string_view key,
                                                                      std::optional<Json> body);

asio::awaitable<core::CommandAnswer> dudadu_api(const core::CommandContext& context);

}  // namespace velmo::auth
