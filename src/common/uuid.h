// Random (version 4) UUIDs from the system random source.
#pragma once

#include <optional>
#include <string>

namespace velmo {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case; nullopt when the random source fails.
std::optional<std::string> uuid_v4();
// The same 32 lower-case hexadecimal digits without hyphens.
std::optional<std::string> uuid_v4_simple();

}  // namespace velmo
