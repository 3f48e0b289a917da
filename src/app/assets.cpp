/*
 * Serves the window's files from a table of Brotli-compressed entries built into the program. A
 * request path goes through serve, which decodes it, tries a few table keys with get and falls
 * back to the index page; get finds the entry and decompress unpacks it on each call, as no
 * unpacked copy is kept. The decoder library is bound at run time, and without it the bodies come
 * back empty.
 */
#include "app/assets.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <brotli/decode.h>

#include "core/shared_library.h"
#include "core/text.h"

namespace tq::assets {

std::span<const CompressedAsset> entries() { return detail::table(); }
std::span<const std::string_view> script_hashes() { return detail::hash_list(); }
std::span<const std::string_view> page_script_hashes(std::string_view) { return {}; }

// The binary search needs the table sorted by path in ascending order; an entry out of place may
// not be found. No value means no such path, while a found entry that cannot be unpacked gives an
// empty string.
std::optional<std::string> get(std::string_view path) {
  auto table = detail::table();
  auto it = std::ranges::lower_bound(table, path, {}, &CompressedAsset::path);
  if (it == table.end() || it->path != path) return std::nullopt;
  return decompress(it->bytes);
}

namespace {

// The decoder is loaded at the first asset served, not at start: a headless start serves none.
struct Brotli {
  // decltype takes the signatures from the Brotli header without calling the functions, so the
  // types follow the header while the addresses are bound at run time.
  decltype(&::BrotliDecoderCreateInstance) create;
  decltype(&::BrotliDecoderDecompressStream) decompress_stream;
  decltype(&::BrotliDecoderDestroyInstance) destroy;
};

shared_library::Table<Brotli> load_brotli() {
  shared_library::Table<Brotli> out;
  shared_library::Binder bind("libbrotlidec.so.1");
  bind(out.api.create, "BrotliDecoderCreateInstance");
  bind(out.api.decompress_stream, "BrotliDecoderDecompressStream");
  bind(out.api.destroy, "BrotliDecoderDestroyInstance");
  out.error = bind.error();
  // Said once: every asset comes back empty from here on.
  if (!out.error.empty()) std::fprintf(stderr, "tarnquiver assets: %s\n", out.error.c_str());
  return out;
}

}  // namespace

std::string decompress(std::span<const unsigned char> compressed) {
  std::string out;
  const auto& brotli = shared_library::table<Brotli, load_brotli>();
  if (!brotli.error.empty()) return out;
  BrotliDecoderState* state = brotli.api.create(nullptr, nullptr, nullptr);
  if (!state) return out;
  std::array<std::uint8_t, 4096> buffer;
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = 0, offset = 0;
  // Starting in this state makes the first pass load input. Pieces hold at most 4096 bytes, so
  // 10000 bytes go in as 4096, 4096 and 1808.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (offset == compressed.size()) break;  // truncated: keep what was produced
      next_in = compressed.data() + offset;
      avail_in = std::min<std::size_t>(buffer.size(), compressed.size() - offset);
      offset += avail_in;
    }
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    r = brotli.api.decompress_stream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is collected on every pass. If the decoder wants more room, the next pass offers the
    // emptied buffer again and leaves the unread input alone.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  brotli.api.destroy(state);
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a percent sign only with two hex digits after it: "%41" becomes "A", while "%4" and
// "%zz" stay as written.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace

Served serve(std::string_view request_path) {
  std::string_view p = request_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  // Decoding can yield bytes that are not UTF-8, hence the lossy conversion afterwards. The
  // trailing slash was cut before it, so an encoded one at the end stays.
  std::string path = text::from_utf8_lossy(percent_decode(p));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;
  // For "/about/" the keys tried are "/about", "/about.html" and "/about/index.html", in this
  // order.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (auto bytes = get(candidate)) return {candidate, std::move(*bytes), content_type_for(candidate)};
  }
  // An unknown path gets the index page and not an error, so a missing file shows up as HTML.
  return {"/index.html", get("/index.html").value_or(std::string()), content_type_for(".html")};
}

// Matches the end of the path with case taken into account: "app.js.map" is JSON, and "LOGO.PNG"
// falls through to the general binary type.
std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".map", "application/json"},
      {".txt", "text/plain"},       {".png", "image/png"},       {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".webp", "image/webp"},      {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".wasm", "application/wasm"},
  };
  for (auto [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// Scripts and styles load only from the page's own origin, so inline ones are blocked; images may
// also come from data: and blob: addresses. A new outside source has to be added to its directive
// here.
std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; "
         "form-action 'self'; frame-ancestors 'none'";
}

}  // namespace tq::assets
