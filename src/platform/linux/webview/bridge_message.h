// The checks a page's call message passes before anything of it is parsed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <jsc/jsc.h>

namespace velmo::platform::webview {

// The message's text, or the refusal of a message that is not one the top frame's bridge
// of the view holding `token` sent: not a string, one past the size limit (its length read
// before it is converted), one without the token at its start, one holding a raw NUL
// (which would end a C string early). The size is that of the converted bytes.
std::expected<std::string, std::string> call_text(JSCValue* message, std::string_view token);

}  // namespace velmo::platform::webview
