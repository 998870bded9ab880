/*
 * Turns a request path into a served file. The path is reduced to a base, the base is expanded
 * into at most four candidate keys, and the first key whose stream is found and decodes is
 * answered with its content type and, for HTML, its hashes. request_keys and EmbeddedAssets::get
 * walk the candidates through the same helper, so the listed keys and the tried keys stay the
 * same. A failed decode comes back as an empty optional, just as a missing key does, and so moves
 * get on to the next candidate.
 */
#include "context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "core/text.h"
#include "core/url.h"

namespace tovik::context {
namespace {

// The least free space the growing decoder offers the library on each round.
constexpr std::size_t kChunk = 4096;

// Replaces every ill-formed UTF-8 sequence (each maximal ill-formed part) with U+FFFD.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The range allowed for the second byte. It is narrowed below where the full range would admit
    // overlong forms (E0, F0), surrogates (ED) or values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // No valid lead byte: a stray continuation byte, C0 or C1 (which could only start overlong
    // forms), or F5 and above. Each such byte becomes one replacement.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Counts the bytes that fit so far, the lead byte included, so the loop moves on by at least
    // one.
    std::size_t good = 1;
    while (good < len && i + good < n) {
      const unsigned char c = s[i + good];
      const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == len) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Skips only the bytes that fitted; the one that broke the sequence is examined afresh. E2 82
    // 41 gives one U+FFFD and then "A".
    i += good;
  }
  return out;
}

std::string_view extension_of(std::string_view key) {
  // Only the last component is searched, so a dot in a folder name does not count: "/a.b/c" has no
  // extension.
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<std::string> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string out;
  out.resize(std::max(stream.size(), kChunk));
  std::size_t used = 0;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t avail_in = stream.size();
  for (;;) {
    // Growing may move the buffer, so next_out is derived again from used on every round instead
    // of being kept across rounds.
    if (out.size() - used < kChunk) out.resize(std::max(out.size() * 2, used + kChunk));
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    std::size_t avail_out = out.size() - used;
    const std::size_t offered = avail_out;
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder lowers avail_out by what it wrote, so the difference is this round's byte count.
    used += offered - avail_out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0) break;
    // Damaged, truncated (more input needed but none left) or followed by stray bytes.
    return std::nullopt;
  }
  out.resize(used);
  return out;
}

std::optional<std::string> brotli_decode(std::string_view stream, std::size_t size) {
  if (size == kUnknownAssetSize) return brotli_decode(stream);
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t avail_in = stream.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_ERROR;
  std::string out;
  // The decoder writes every byte of the buffer; its old contents are never read.
  out.resize_and_overwrite(size, [&](char* data, std::size_t n) {
    auto* next_out = reinterpret_cast<std::uint8_t*>(data);
    std::size_t avail_out = n;
    // One call is enough, as the whole input and the full recorded size are offered at once. A
    // stream that would decode to more ends asking for more output and is rejected below.
    result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // This count becomes the string's length, so a stream that decodes to less shows up as
    // out.size() != size.
    return n - avail_out;
  });
  // Anything but a stream that ends exactly at the buffer's end with no input left over: damaged, truncated,
  // followed by stray bytes, or longer or shorter than recorded.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || out.size() != size) return std::nullopt;
  return out;
}

namespace {

// The request path as the key it names first, without the "/": percent-decoded (invalid UTF-8 replaced), a trailing
// "/" dropped, empty and "." components dropped; "index.html" for the root.
// A path with nothing to decode and no empty or "." component past its leading "/" is its own base.
bool plain_request_path(std::string_view path) {
  // Either condition means that decoding would change the text, so the path has to take the slow
  // way in request_base.
  if (path.find('%') != std::string_view::npos || !core::valid_utf8(path)) return false;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    // Also refuses a path that still ends in "/", since its last part is empty.
    if (part.empty() || part == ".") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::string request_base(std::string_view request_path) {
  std::string_view path = request_path;
  // Drops a single slash: "/a//" becomes "/a/", whose empty last part is then removed by the
  // component loop. "/" becomes empty and ends as "index.html".
  if (path.ends_with('/')) path.remove_suffix(1);
  if (!path.empty() && path != "/" && plain_request_path(path))
    return std::string(path.starts_with('/') ? path.substr(1) : path);
  std::string decoded = utf8_lossy(core::percent_decode(path));
  if (decoded.empty()) return "index.html";
  // Components joined by "/": empty and "." components drop out.
  std::string base;
  // Splitting follows decoding, so an encoded slash separates components too: "a%2F.%2Fb" gives
  // "a/b".
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (!part.empty() && part != ".") {
      if (!base.empty()) base += '/';
      base += part;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return base;
}

// Calls found with each candidate key in turn until it answers true: "/{base}", "/{base}.html",
// "/{base}/index.html", then "/index.html" unless that was the first. One buffer for all of them.
template <typename Found>
bool for_each_request_key(std::string_view request_path, Found found) {
  // For "/docs/" the tries are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  std::string key = "/" + request_base(request_path);
  // The length of "/{base}", to which the buffer is cut back before the next suffix. The views
  // given to found point into this buffer, so a caller that keeps a key must copy it.
  const std::size_t stem = key.size();
  if (found(std::string_view(key))) return true;
  key += ".html";
  if (found(std::string_view(key))) return true;
  key.resize(stem);
  key += "/index.html";
  if (found(std::string_view(key))) return true;
  key.resize(stem);
  // The index page was already the first try, so it is not looked up and decoded a second time.
  if (key == "/index.html") return false;
  return found(std::string_view("/index.html"));
}

}  // namespace

std::vector<std::string> request_keys(std::string_view request_path) {
  std::vector<std::string> keys;
  keys.reserve(4);
  for_each_request_key(request_path, [&keys](std::string_view key) {
    keys.emplace_back(key);
    // Answering false each time makes the helper go through all the candidates.
    return false;
  });
  return keys;
}

std::string_view content_type(std::string_view key, std::string_view bytes) {
  // Signatures are tested before the key, so PNG bytes under "/x.jpg" are served as image/png.
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // The length is tested first because substr throws when its start lies past the end. Bytes 4 to
  // 7 hold the RIFF length and are not compared.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp") return "video/mp4";

  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"html", "text/html"},      {"htm", "text/html"},         {"css", "text/css"},    {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"svg", "image/svg+xml"},     {"png", "image/png"},   {"gif", "image/gif"},
      {"mp4", "video/mp4"},       {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"}, {"webp", "image/webp"},
      {"ico", "image/x-icon"},    {"json", "application/json"}, {"woff", "font/woff"},  {"woff2", "font/woff2"},
      {"txt", "text/plain"},      {"wasm", "application/wasm"},
  };
  // A key without an extension gives an empty text, which matches no row and so gets the default
  // type.
  const auto ext = extension_of(key);
  for (const auto& [e, type] : kByExtension)
    if (iequals(ext, e)) return type;
  return "application/octet-stream";
}

std::optional<std::string> EmbeddedAssets::lookup_asset(std::string_view key) const {
  const AssetEntry* entry = find_entry(table_.assets, key);
  if (!entry) return std::nullopt;
  return brotli_decode(entry->stored, entry->size);
}

std::vector<std::pair<std::string_view, std::string_view>> EmbeddedAssets::list_assets() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(table_.assets.entries.size());
  // The pairs are views into the table's storage; no file contents are copied.
  for (const auto& e : table_.assets.entries) out.emplace_back(e.key, e.stored);
  return out;
}

std::vector<CspHash> EmbeddedAssets::page_csp_hashes(std::string_view page_key) const {
  // A page without an entry in the per-page map still gets the global hashes.
  std::vector<CspHash> out(table_.global_hashes.begin(), table_.global_hashes.end());
  if (const PageHashes* page = find_entry(table_.page_hashes, page_key))
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

std::optional<ServedAsset> EmbeddedAssets::get(std::string_view request_path) const {
  std::optional<ServedAsset> served;
  for_each_request_key(request_path, [&](std::string_view key) {
    auto bytes = lookup_asset(key);
    if (!bytes) return false;
    ServedAsset asset;
    asset.mime_type = std::string(content_type(key, *bytes));
    asset.body = std::move(*bytes);
    // Uses the key that matched, not the request path: a request for "/" gets the hashes recorded
    // for "/index.html".
    if (asset.mime_type == "text/html") asset.csp_hashes = page_csp_hashes(key);
    served = std::move(asset);
    return true;
  });
  return served;
}

}  // namespace tovik::context
