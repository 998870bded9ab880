// The embedded web assets: the web build's output folder, compiled into the executable as one read-only table.
//
// Every file is one Brotli stream under its key ("/" and its path inside the output folder, case-sensitive). The
// keys are placed by a perfect hash chosen at build time (tools/asset_table_gen.cpp writes the table), so a lookup
// hashes the key once and compares one entry. Nothing is cached: every lookup decodes the whole file into a new
// buffer of exactly the file's size (the table records it), written by the decoder with no zero-fill first. The
// table is immutable; lookups may run on any thread at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/assets.h"
#include "core/siphash.h"

namespace tovik::context {

// The size of a file that the table does not record: its stream is decoded into a growing buffer.
inline constexpr std::size_t kUnknownAssetSize = static_cast<std::size_t>(-1);

// One file: its key, its bytes as one complete Brotli stream, and the size they decode to.
struct AssetEntry {
  std::string_view key;
  std::string_view stored;
  std::size_t size = kUnknownAssetSize;
};

// The content-security hashes of one page, for the per-page map.
struct PageHashes {
  std::string_view key;
  std::span<const CspHash> hashes;
};

// (d1, d2)
using Displacement = std::array<std::uint32_t, 2>;

// A map fixed at build time in which every key lands on an entry of its own.
template <typename Entry>
struct PerfectHashMap {
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;
  std::uint64_t hash_key = 0;
};

struct EmbeddedAssetTable {
  PerfectHashMap<AssetEntry> assets;
  std::span<const CspHash> global_hashes;  // apply to every page
  PerfectHashMap<PageHashes> page_hashes;  // a page's own, after the global ones
};

// The numbers a key hashes to: of SipHash-1-3 (128-bit output) of the key's bytes with the keys (0, hash_key),
// g is the high half of h1, f1 the low half of h1 and f2 the low half of h2.
struct KeyHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr KeyHashes key_hashes(std::string_view key, std::uint64_t hash_key) {
  const auto h = core::siphash128<1, 3>(0, hash_key, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1), static_cast<std::uint32_t>(h.h2)};
}

// The entry that hashes h select with the displacement d in a map of `entries` entries (not zero):
// (d2 + f1 * d1 + f2) modulo 2^32, then modulo the number of entries.
constexpr std::size_t displaced_index(const KeyHashes& h, const Displacement& d, std::size_t entries) {
  const std::uint32_t v = d[1] + h.f1 * d[0] + h.f2;
  return v % entries;
}

// One displacement pair for every five entries or part thereof.
constexpr std::size_t displacement_count(std::size_t entries) { return (entries + 4) / 5; }

// The one entry a key can be at, when it holds exactly that key.
template <typename Entry>
const Entry* find_entry(const PerfectHashMap<Entry>& map, std::string_view key) {
  if (map.displacements.empty() || map.entries.empty()) return nullptr;
  const KeyHashes h = key_hashes(key, map.hash_key);
  const Displacement& d = map.displacements[h.g % map.displacements.size()];
  const Entry& e = map.entries[displaced_index(h, d, map.entries.size())];
  return e.key == key ? &e : nullptr;
}

// Decodes one complete Brotli stream into a new buffer. Nothing when the stream is damaged, truncated or followed
// by stray bytes.
std::optional<std::string> brotli_decode(std::string_view stream);

// Decodes one complete Brotli stream that is known to decode to exactly `size` bytes, into a buffer of that size
// that the decoder writes directly. Nothing when the stream is damaged, truncated, followed by stray bytes or
// decodes to any other size.
std::optional<std::string> brotli_decode(std::string_view stream, std::size_t size);

// The keys a request path is tried as, in order. The path loses one trailing "/" and is percent-decoded (invalid
// UTF-8 replaced); empty, it means "index.html". Then: the path, the path with ".html", the path with
// "/index.html", and "index.html", each as "/" followed by its components joined by "/".
std::vector<std::string> request_keys(std::string_view request_path);

// The content type of a file: by its leading bytes where they have a known signature (PNG, GIF, JPEG, WebP,
// MP4), else by the key's extension; "application/octet-stream" when neither tells.
std::string_view content_type(std::string_view key, std::string_view bytes);

class EmbeddedAssets final : public AssetSource {
 public:
  explicit EmbeddedAssets(const EmbeddedAssetTable& table) : table_(table) {}

  // The file's bytes, decoded into a new buffer; nothing when the key is not in the table or its stream is
  // damaged.
  std::optional<std::string> lookup_asset(std::string_view key) const;
  // Every (key, stored bytes) pair in table order, the bytes as stored (not decoded).
  std::vector<std::pair<std::string_view, std::string_view>> list_assets() const;
  // The global hashes, then the page's own when the per-page map has the page.
  std::vector<CspHash> page_csp_hashes(std::string_view page_key) const;

  // The first of the request path's keys that is found, with its content type; an HTML page carries its
  // content-security hashes. Nothing only when not even the index page can be served.
  std::optional<ServedAsset> get(std::string_view request_path) const override;

 private:
  EmbeddedAssetTable table_;
};

// The table of this build's web page. Defined by the code the generator writes at build time, which only the
// application itself links.
const EmbeddedAssetTable& embedded_asset_table();

}  // namespace tovik::context
