#pragma once

// The embedded front end: every file of the front end's build output, brotli-compressed at build
// time into a read-only table keyed by its path ("/index.html"), decompressed on each request.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tq::assets {

struct CompressedAsset {
  std::string_view path;
  std::span<const unsigned char> bytes;
};

// The uncompressed file, or nothing when the path is not in the table.
std::optional<std::string> get(std::string_view path);
// Every entry with its bytes still compressed, sorted by path.
std::span<const CompressedAsset> entries();
// "'sha256-<base64>'" per script file, in the order of the table (identical files repeat).
std::span<const std::string_view> script_hashes();
// Hashes of a page's inline scripts: our pages have none.
std::span<const std::string_view> page_script_hashes(std::string_view page);

// Decompresses one brotli stream; a damaged stream yields the bytes produced before the fault.
std::string decompress(std::span<const unsigned char> compressed);

struct Served {
  std::string path;  // the table key that was served
  std::string bytes;
  std::string_view content_type;
};
// The serving rules: one trailing "/" dropped, percent-decoded, then the path, the path +
// ".html", the path + "/index.html", and finally the start page.
Served serve(std::string_view request_path);

std::string_view content_type_for(std::string_view path);

// The policy every page is served with: our own origin only, no inline script.
std::string_view content_security_policy();

namespace detail {
// Written by the build step (tools/embed_assets.cpp).
std::span<const CompressedAsset> table();
std::span<const std::string_view> hash_list();
}  // namespace detail

}  // namespace tq::assets
