// The bare side's page: the embedded page's files, decompressed into memory before any
// clock starts, served under the "bare" scheme by a handler with no policy and no checks.
#pragma once

#include <expected>
#include <map>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace velmo::bench {

using PageFiles = std::map<std::string, std::string>;  // "/index.html" -> plain bytes

// Every file of the embedded page; an error when one does not decompress or the entry
// page is missing.
std::expected<PageFiles, std::string> embedded_page_files();

// Serves bare://localhost/<path> from `files`, which must outlive the context; paths it
// does not hold answer the entry page, as the program's scheme does.
void register_bare_scheme(WebKitWebContext* context, const PageFiles& files);

}  // namespace velmo::bench
