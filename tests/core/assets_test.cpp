// The asset table and its lookup: exact paths, the entry page for the rest, content
// types, the policy with the bundle's hash, and every entry decompressing whole.
#include <array>
#include <string>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "core/app_config.h"
#include "core/assets.h"

namespace velmo::core {
namespace {

// Tests the lookup of embedded assets on a small hand-made table and then on the table built into
// the program. This helper makes Brotli streams for the small table, so that lookup, content types
// and the security policy can be checked with known contents. The last test walks the real table,
// decompresses its entries, recomputes the hash of the script bundle and compares it with the one
// the table carries. It then asks for pages through the same answer function as the small table
// does.
std::string compress(const std::string& plain) {
  // Brotli's own upper bound for this input, with 16 spare bytes, so the one-shot encoder has room
  // for its whole output.
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  // Cuts the unused tail, which would otherwise follow the stream as zero bytes.
  out.resize(size);
  return out;
}

// A small table of our own, so the lookup rules are tested apart from the page's build.
struct SmallTable {
  // Members are initialised in the order they are declared. The plain texts must therefore come
  // before their compressed forms, those before the entries, and the table last.
  const std::string page = "<!doctype html><title>Entrée</title>";
  const std::string code = "console.log(1)";
  const std::string text = "SIL OPEN FONT LICENSE Version 1.1";
  std::string index = compress(page);
  std::string script = compress(code);
  std::string licence = compress(text);
  std::string odd = compress("x");
  // Paths stand in ascending order, as the last test also demands of the embedded table. The final
  // entry reuses the script's stream but records one byte too many, 15 for a text of 14, to
  // provoke a size mismatch.
  std::array<EmbeddedAsset, 5> entries{{
      {"/assets/app.js", script, code.size()},
      {"/fonts/OFL.txt", licence, text.size()},
      {"/index.html", index, page.size()},
      {"/odd name.BIN", odd, 1},
      {"/wrong-size.css", script, code.size() + 1},
  }};
  std::array<std::string_view, 1> hashes{{"'sha256-abc='"}};
  AssetTable table{entries, "/index.html", hashes};
};

// Follows a request from its raw text to the entry that answers it, checking the path, the content
// type and whether a policy is attached.
TEST(Assets, LookupAnswersExactPathsAndTheEntryPageForTheRest) {
  SmallTable small;
  struct Case {
    const char* request;
    const char* answered;
    const char* type;
  };
  // The query and fragment are dropped and %20 is decoded before the path is compared. What
  // matches no entry, including a directory, a dotted path or a bad escape such as %zz, gets the
  // entry page rather than an error, so the page's own routes can be loaded directly.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/app.js?v=2#x", "/assets/app.js", "text/javascript"},
      {"/fonts/OFL.txt", "/fonts/OFL.txt", "text/plain"},
      {"/odd%20name.BIN", "/odd name.BIN", "application/octet-stream"},
      {"/ASSETS/APP.JS", "/index.html", "text/html"},  // keys are case-sensitive
      {"/assets/", "/index.html", "text/html"},
      {"/mon-velmo/aide?overlay=guide", "/index.html", "text/html"},
      {"/../index.html", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto answer = answer_asset_request(small.table, c.request, "script-src 'self'");
    // The answer is dereferenced below, so a failed lookup has to stop here.
    ASSERT_TRUE(answer) << c.request << ": " << answer.error();
    EXPECT_EQ(answer->path, c.answered) << c.request;
    EXPECT_EQ(answer->content_type, c.type) << c.request;
    // The two sides must agree in both directions: an HTML answer carries a policy, and the other
    // types in the table carry none.
    EXPECT_EQ(answer->content_security_policy.has_value(), answer->content_type == "text/html") << c.request;
  }
  // The body is the decompressed text, not the stored stream.
  EXPECT_EQ(answer_asset_request(small.table, "/fonts/OFL.txt", "")->body, "SIL OPEN FONT LICENSE Version 1.1");
  // An entry whose stream does not give its recorded size is a broken build, not a page.
  EXPECT_FALSE(answer_asset_request(small.table, "/wrong-size.css", ""));
}

TEST(Assets, ContentTypesByExtension) {
  // The extension is compared without regard to case, as "/i.SVG" shows. It is taken from the last
  // path segment only: the dot in "/dir.d/file" belongs to a directory, so that file has none and
  // gets the general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/a/b.js", "text/javascript"},
      {"/x.mjs", "text/javascript"},
      {"/s.css", "text/css"},
      {"/i.png", "image/png"},
      {"/i.SVG", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/f.woff", "font/woff"},
      {"/l.txt", "text/plain"},
      {"/d.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(Assets, HashSourcesGoIntoScriptSrcOnly) {
  // Two sources, so that their order and the spaces between them are checked as well.
  const std::array<std::string_view, 2> two{{"'sha256-A='", "'sha256-B='"}};
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'; style-src 'self'", two),
            "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='; style-src 'self'");
  // Without a closing semicolon the sources go at the very end of the text.
  EXPECT_EQ(policy_with_hashes("script-src 'self'", two), "script-src 'self' 'sha256-A=' 'sha256-B='");
  // A policy that has no script-src gets one appended. It holds the hashes alone; 'self' is not
  // copied from default-src.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", two), "default-src 'self'; script-src 'sha256-A=' 'sha256-B='");
  // A directive whose name only begins like script-src is another directive.
  EXPECT_EQ(policy_with_hashes("script-src-elem 'self'; script-src 'none'", two),
            "script-src-elem 'self'; script-src 'none' 'sha256-A=' 'sha256-B='");
  // With no hashes the policy comes back unchanged.
  EXPECT_EQ(policy_with_hashes("script-src 'self'", {}), "script-src 'self'");
}

// Checks the table that ships in the program. Order, sizes and the bundle hash are tested for a
// placeholder build too; the checks on named files need the real page.
TEST(Assets, TheEmbeddedTableIsWholeAndItsPolicyCarriesTheBundleHash) {
  const AssetTable& table = embedded_assets();
  ASSERT_NE(find_asset(table, "/index.html"), nullptr);
  EXPECT_EQ(table.entry_path, "/index.html");
  std::string bundle;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const EmbeddedAsset& entry = table.entries[i];
    if (i > 0) {
      // Strictly less, so a path that appears twice fails as well as one out of order.
      EXPECT_LT(table.entries[i - 1].path, entry.path) << "the table must be sorted";
    }
    // The recorded size is handed to the decompressor, and the result is compared with it again
    // below.
    auto plain = brotli_decompress(entry.compressed, entry.plain_size);
    ASSERT_TRUE(plain) << entry.path << ": " << plain.error();
    EXPECT_EQ(plain->size(), entry.plain_size) << entry.path;
    if (entry.path.starts_with("/assets/") && entry.path.ends_with(".js")) {
      // An empty string stands for "no bundle seen yet". A second script under /assets/ would
      // overwrite the first, and the single hash could then match only one of them.
      EXPECT_TRUE(bundle.empty()) << "one script bundle";
      bundle = *plain;
    }
  }
  ASSERT_FALSE(bundle.empty());
  // A policy hash source is the base64 form of the SHA-256 of the script as the browser sees it,
  // so the decompressed text is hashed and not the stored stream.
  const std::string hash = "'sha256-" + base64_encode(crypto::sha256(bundle)) + "'";
  // Must hold before the first element is read on the next line.
  ASSERT_EQ(table.script_hashes.size(), 1u);
  EXPECT_EQ(table.script_hashes[0], hash);

  auto entry = answer_asset_request(table, "/", kContentSecurityPolicy);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, "/index.html");
  const std::string policy = *entry->content_security_policy;
  // "script-src 'self'" is 17 characters long, so the hash is inserted right after it. The
  // position found in the answered policy also fits the constant, because both texts are the same
  // up to that point. The rest must be untouched.
  EXPECT_EQ(policy, std::string(kContentSecurityPolicy).replace(policy.find("script-src 'self'") + 17, 0, " " + hash));
  EXPECT_NE(entry->body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(entry->body.find("<script>"), std::string::npos) << "the entry page holds no inline script";

  // Skipping ends the test here, so the checks below do not run against a page that lacks these
  // files.
  if (table.placeholder) GTEST_SKIP() << "built with the placeholder page";
  for (const char* path : {"/fonts/OFL.txt", "/fonts/geist-latin.woff2", "/velmo-logo.png", "/velmo-dudadu-icon.png"}) {
    // Looks in the table itself, because a request for a missing path would still succeed with the
    // entry page.
    EXPECT_NE(find_asset(table, path), nullptr) << path;
  }
  auto licence = answer_asset_request(table, "/fonts/OFL.txt", kContentSecurityPolicy);
  ASSERT_TRUE(licence);
  // Rules out the entry page, which is what a missing licence would have been answered with.
  EXPECT_EQ(licence->path, "/fonts/OFL.txt");
  EXPECT_EQ(licence->content_type, "text/plain");
  EXPECT_NE(licence->body.find("SIL OPEN FONT LICENSE"), std::string::npos);
  EXPECT_FALSE(licence->content_security_policy);
  // The entry page names the bundle and the style sheet of the table.
  for (const auto& asset : table.entries) {
    if (asset.path.starts_with("/assets/")) {
      // A file under /assets/ that the page does not mention would be left over from another build
      // of the page.
      EXPECT_NE(entry->body.find(std::string(asset.path)), std::string::npos) << asset.path;
    }
  }
}

}  // namespace
}  // namespace velmo::core
