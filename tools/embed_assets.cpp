// Build tool: turns the page's built files into a C++ source holding the asset table.
// Every file is Brotli-compressed by itself; the SHA-256 of each plain script bundle is
// kept, in base64, as a hash source for the content security policy.
//
//   velmo_embed_assets <output.cpp> <dist folder>
//   velmo_embed_assets <output.cpp> --placeholder
//
// The placeholder is a tiny built-in page, so builds without the page (no npm) still link.
// Beside the table it writes the default window icon: the application icon scaled to
// 32 by 32 pixels of RGBA (4,096 bytes), or a plain square for the placeholder.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

// One file on its way into the table: main gathers these from the folder or the placeholder, sorts
// them by path, then writes each one compressed. The bytes stay uncompressed here because the
// script hash and the recorded size are taken from them.
struct File {
  std::string path;  // "/assets/index-abc.js"
  std::string bytes;
};

// The script and style addresses in this page must match the paths main gives the other two
// placeholder files, or the page would ask for entries the table lacks.
const char* const kPlaceholderHtml =
    "<!doctype html>\n<html lang=\"fr\">\n  <head>\n    <meta charset=\"UTF-8\" />\n"
    "    <title>Mon Velmo</title>\n"
    "    <script type=\"module\" crossorigin src=\"/assets/index-placeholder.js\"></script>\n"
    "    <link rel=\"stylesheet\" crossorigin href=\"/assets/index-placeholder.css\">\n"
    "  </head>\n  <body>\n    <div id=\"root\"></div>\n  </body>\n</html>\n";
const char* const kPlaceholderJs =
    "const root = document.getElementById(\"root\");\n"
    "if (root) root.textContent = \"Mon Velmo\";\n"
    "document.documentElement.dataset.placeholder = \"true\";\n";
const char* const kPlaceholderCss = "body { font-family: sans-serif; margin: 0; }\n";

// Returns an empty string on failure. Even empty input compresses to at least one byte, so an
// empty result cannot be mistaken for a success.
std::string compress(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  // The bound is 0 when it would not fit in a size_t, so the buffer then gets the plain size and
  // some room to spare.
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  // On entry size holds the room in out, on return the bytes written; the resize below cuts the
  // rest off.
  const bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) return {};
  out.resize(size);
  return out;
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns each started group of 3 bytes into 4 characters, plus a closing zero byte that
  // the returned count leaves out. A SHA-256 digest of 32 bytes gives 4 * 11 = 44 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
}

// A C++ string literal; octal escapes are always three digits, so a following digit can
// never be read into them.
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  char buf[8];
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // The question mark is escaped as well, since two of them in a row can begin a trigraph. A
    // newline, for example, becomes \012.
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(c);
      ++column;
    } else {
      std::snprintf(buf, sizeof buf, "\\%03o", byte);
      out += buf;
      column += 4;
    }
    // Long data is split into adjacent literals, which the compiler joins again. The check follows
    // a whole character or escape, so an escape is not cut in two.
    if (column >= 96) {
      out += "\"\n\"";
      column = 0;
    }
  }
  out += "\"";
  return out;
}

bool read_dist(const fs::path& dist, std::vector<File>& files) {
  std::error_code error;
  if (!fs::is_directory(dist, error)) {
    std::fprintf(stderr, "velmo_embed_assets: %s is not a folder\n", dist.c_str());
    return false;
  }
  // If the folder cannot be opened, the loop has no rounds and the error is reported after it.
  for (const auto& entry : fs::recursive_directory_iterator(dist, error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "velmo_embed_assets: cannot read %s\n", entry.path().c_str());
      return false;
    }
    File file;
    file.path = "/" + fs::relative(entry.path(), dist).generic_string();
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    files.push_back(std::move(file));
  }
  if (error) {
    std::fprintf(stderr, "velmo_embed_assets: cannot list %s\n", dist.c_str());
    return false;
  }
  return true;
}

constexpr int kIconSize = 32;

// The icon as rows of RGBA, or empty when the image cannot be read.
std::string window_icon(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // The loader is closed even after a failed write, because it must be closed before its last
  // reference is dropped.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  // This image belongs to the loader, so it is not released here, and the loader must outlive the
  // scaling below.
  GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::string rgba;
  if (image != nullptr) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, kIconSize, kIconSize, GDK_INTERP_HYPER);
    // FALSE means no colour is made transparent; an image without alpha becomes fully opaque. The
    // result is a new image with its own reference to release.
    GdkPixbuf* with_alpha = scaled != nullptr ? gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0) : nullptr;
    if (with_alpha != nullptr) {
      const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
      const int stride = gdk_pixbuf_get_rowstride(with_alpha);
      for (int row = 0; row < kIconSize; ++row) {
        // Rows in memory may be padded, so each starts at a multiple of the stride while only its
        // 32 * 4 = 128 pixel bytes are copied.
        rgba.append(reinterpret_cast<const char*>(pixels + row * stride), kIconSize * 4);
      }
      g_object_unref(with_alpha);
    }
    if (scaled != nullptr) g_object_unref(scaled);
  }
  g_object_unref(loader);
  return rgba;
}

std::string placeholder_icon() {
  std::string rgba;
  // One opaque pixel, repeated 32 * 32 = 1,024 times to give the 4,096 bytes main expects.
  for (int i = 0; i < kIconSize * kIconSize; ++i) rgba += std::string("\x1d\x4e\xd8\xff", 4);
  return rgba;
}

bool is_script_bundle(const std::string& path) { return path.starts_with("/assets/") && path.ends_with(".js"); }

}  // namespace

// Exits with 2 for wrong arguments and 1 when reading, compressing or writing fails. The output is
// built whole in memory, so those failures up to the write leave an existing output file
// untouched.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velmo_embed_assets <output.cpp> <dist folder | --placeholder>\n");
    return 2;
  }
  const std::string source = argv[2];
  const bool placeholder = source == "--placeholder";
  std::vector<File> files;
  if (placeholder) {
    files = {{"/index.html", kPlaceholderHtml},
             {"/assets/index-placeholder.js", kPlaceholderJs},
             {"/assets/index-placeholder.css", kPlaceholderCss}};
  } else if (!read_dist(source, files)) {
    return 1;
  }
  // Folder listings come in no fixed order; sorting makes the same input give the same source,
  // with the same kData numbers.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.path == "/index.html"; })) {
    std::fprintf(stderr, "velmo_embed_assets: no /index.html in %s\n", source.c_str());
    return 1;
  }

  std::string out =
      "// Generated by velmo_embed_assets: the page's files, Brotli-compressed one by one.\n"
      "#include \"core/assets.h\"\n\nnamespace velmo::core {\nnamespace {\n\n";
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string compressed = compress(files[i].bytes);
    if (compressed.empty() && !files[i].bytes.empty()) {
      std::fprintf(stderr, "velmo_embed_assets: cannot compress %s\n", files[i].path.c_str());
      return 1;
    }
    // The number in the name is the file's position, and the kEntries loop below builds the same
    // names, so files must not change between the two loops.
    out +=
        "// " + files[i].path + "\nconstexpr char kData" + std::to_string(i) + "[] =\n" + literal(compressed) + ";\n\n";
    // The hash covers the plain bytes, because a browser checks the script after decompressing it.
    // The single quotes are part of the policy's syntax.
    if (is_script_bundle(files[i].path)) hashes.push_back("'sha256-" + sha256_base64(files[i].bytes) + "'");
  }
  out += "constexpr EmbeddedAsset kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = "kData" + std::to_string(i);
    // Subtracting 1 drops the literal's closing zero byte. The explicit length matters because
    // compressed data may hold zero bytes, at which a plain C string would end.
    out += "    {" + literal(files[i].path) + ", std::string_view(" + name + ", sizeof " + name + " - 1), " +
           std::to_string(files[i].bytes.size()) + "},\n";
  }
  out += "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& hash : hashes) out += "    " + literal(hash) + ",\n";
  // An array cannot have zero elements, so an empty one fills the place. The span written below
  // has length hashes.size(), here 0, and does not show it.
  if (hashes.empty()) out += "    \"\",\n";
  std::string icon;
  for (const auto& file : files) {
    if (file.path == "/velmo-dudadu-icon.png") icon = window_icon(file.bytes);
  }
  // One check covers a missing icon and one that could not be decoded, since both leave fewer than
  // 4,096 bytes.
  if (icon.size() != kIconSize * kIconSize * 4) icon = placeholder_icon();
  out += "};\n\nconstexpr char kWindowIcon[] =\n" + literal(icon) + ";\n";
  out += "\n}  // namespace\n\nconst AssetTable& embedded_assets() {\n";
  out +=
      "  static const AssetTable table{kEntries, \"/index.html\", std::span<const std::string_view>(kScriptHashes, " +
      std::to_string(hashes.size()) + "), " + (placeholder ? "true" : "false") +
      ", std::string_view(kWindowIcon, sizeof kWindowIcon - 1), " + std::to_string(kIconSize) + "};\n";
  out += "  return table;\n}\n\n}  // namespace velmo::core\n";

  // Written beside and renamed, so an interrupted run never leaves half a table.
  const std::string pending = std::string(argv[1]) + ".pending";
  {
    std::ofstream file(pending, std::ios::binary | std::ios::trunc);
    file << out;
    // Flushing before the test brings out write errors still held in the buffer, such as a full
    // disk. The stream then closes at the end of the block, before the rename.
    if (!file.flush()) {
      std::fprintf(stderr, "velmo_embed_assets: cannot write %s\n", pending.c_str());
      return 1;
    }
  }
  std::error_code error;
  // The pending file is in the output's own folder, so the rename stays on one file system and
  // replaces an earlier output.
  fs::rename(pending, argv[1], error);
  if (error) {
    std::fprintf(stderr, "velmo_embed_assets: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
