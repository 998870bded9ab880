// Build-time generator of the embedded asset table.
//
//   asset_table_gen <output folder of the web build> <generated .cpp> <function>
//
// Every regular file below the folder becomes one entry under the key "/" + its path inside the folder, stored as
// one Brotli stream with a 22-bit window, with the size it decodes to (lookups decode into a buffer of exactly that
// size). The keys are placed by a perfect hash (SipHash-1-3, one displacement
// pair per five entries); the hash key comes from a fixed pseudo-random sequence, so the same input always gives
// the same table. The scripts that "/index.html" loads by address get a content-security hash each (the global
// hashes); the per-page map is empty. The generated file defines `const EmbeddedAssetTable& <function>()`
// (a name qualified with its namespace) and is written atomically.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "context/asset_table.h"

namespace fs = std::filesystem;
using tovik::context::displaced_index;
using tovik::context::Displacement;
using tovik::context::displacement_count;
using tovik::context::key_hashes;
using tovik::context::KeyHashes;

namespace {

constexpr int kWindowBits = 22;

struct Fatal {
  std::string message;
};

struct InputFile {
  std::string key;
  std::string bytes;
  std::string stored;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Fatal{"cannot open " + path.string()};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Fatal{"cannot read " + path.string()};
  return bytes;
}

// The window a Brotli stream declares in its first bits (RFC 7932, section 9.1).
int declared_window_bits(std::string_view stream) {
  if (stream.empty()) return 0;
  const auto b = static_cast<unsigned char>(stream[0]);
  if ((b & 1) == 0) return 16;
  const int n = (b >> 1) & 7;
  if (n != 0) return 17 + n;
  const int m = (b >> 4) & 7;
  if (m == 1) return 0;  // large-window streams are not plain RFC 7932
  return m != 0 ? 8 + m : 17;
}

std::string compress(const std::string& bytes, const std::string& key) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!enc) throw Fatal{"cannot create a Brotli encoder"};
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, kWindowBits);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t avail_in = bytes.size();
  std::uint8_t buffer[1 << 16];
  bool ok = true;
  while (ok) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    ok = BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out,
                                     nullptr) == BROTLI_TRUE;
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (BrotliEncoderIsFinished(enc)) break;
  }
  BrotliEncoderDestroyInstance(enc);
  if (!ok) throw Fatal{"Brotli compression failed for " + key};
  if (declared_window_bits(out) != kWindowBits)
    throw Fatal{"the Brotli stream of " + key + " does not declare a 22-bit window"};
  std::string back(bytes.size(), '\0');
  std::size_t decoded = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()), &decoded,
                              reinterpret_cast<std::uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != bytes.size() || back != bytes)
    throw Fatal{"the Brotli stream of " + key + " does not decode to the file"};
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) throw Fatal{"SHA-256 failed"};
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The keys of the scripts the index page loads by address ("/x.js" or "x.js", both from the root).
std::vector<std::string> page_script_keys(const std::string& html) {
  static const std::regex script(R"(<script\b[^>]*\bsrc\s*=\s*["']([^"']+)["'])", std::regex::icase);
  std::vector<std::string> keys;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    std::string src = (*it)[1].str();
    if (src.find("://") != std::string::npos || src.starts_with("//")) continue;
    src = src.substr(0, src.find_first_of("?#"));
    if (src.starts_with("./")) src.erase(0, 1);
    if (!src.starts_with("/")) src.insert(0, "/");
    if (std::find(keys.begin(), keys.end(), src) == keys.end()) keys.push_back(src);
  }
  return keys;
}

struct Placement {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> order;  // order[entry] = index of the key placed there
};

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::optional<Placement> try_place(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  Placement p;
  p.hash_key = hash_key;
  if (n == 0) return p;
  const std::size_t buckets = displacement_count(n);
  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(key_hashes(k, hash_key));

  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[hashes[i].g % buckets].push_back(i);
  std::vector<std::size_t> by_size(buckets);
  std::iota(by_size.begin(), by_size.end(), 0);
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  p.order.assign(n, kFree);
  p.displacements.assign(buckets, Displacement{0, 0});
  std::vector<std::size_t> tried(n, 0);  // the attempt that last claimed an entry
  std::size_t attempt = 0;
  for (const std::size_t b : by_size) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++attempt;
        const Displacement d{d1, d2};
        bool fits = true;
        for (const std::size_t i : members[b]) {
          const std::size_t at = displaced_index(hashes[i], d, n);
          if (p.order[at] != kFree || tried[at] == attempt) {
            fits = false;
            break;
          }
          tried[at] = attempt;
        }
        if (!fits) continue;
        for (const std::size_t i : members[b]) p.order[displaced_index(hashes[i], d, n)] = i;
        p.displacements[b] = d;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return p;
}

Placement place(const std::vector<std::string>& keys) {
  std::uint64_t state = 0x746F76696B617373ULL;
  for (int round = 0; round < 10000; ++round) {
    if (auto p = try_place(keys, splitmix64(state))) return *p;
  }
  throw Fatal{"no perfect hash found for the asset keys"};
}

// Bytes as C++ string literals of at most `width` characters each, one per line.
std::string literal(std::string_view bytes, std::string_view indent, std::size_t width = 100) {
  std::string out;
  std::string line = "\"";
  auto flush = [&] {
    line += '"';
    if (!out.empty()) out += "\n";
    out += std::string(indent) + line;
    line = "\"";
  };
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      line += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      line += esc;
    }
    if (line.size() >= width) flush();
  }
  if (line.size() > 1 || out.empty()) flush();
  return out;
}

std::string generate(const std::vector<InputFile>& files, const Placement& placement,
                     const std::vector<std::string>& global_hashes, const std::string& function,
                     std::uint64_t page_hash_key) {
  std::string ns, name = function;
  if (const auto at = function.rfind("::"); at != std::string::npos) {
    ns = function.substr(0, at);
    name = function.substr(at + 2);
  }
  std::ostringstream o;
  o << "// Generated at build time by asset_table_gen from the web build's output. Do not edit.\n"
    << "#include \"context/asset_table.h\"\n\n"
    << "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
    << "namespace {\n\n"
    << "using tovik::context::AssetEntry;\n"
    << "using tovik::context::CspHash;\n"
    << "using tovik::context::Displacement;\n"
    << "using tovik::context::EmbeddedAssetTable;\n\n";
  for (std::size_t slot = 0; slot < placement.order.size(); ++slot) {
    const auto& f = files[placement.order[slot]];
    o << "// " << f.bytes.size() << " bytes, stored as " << f.stored.size() << "\n"
      << "constexpr char kStored" << slot << "[] =\n"
      << literal(f.stored, "    ") << ";\n\n";
  }
  if (!placement.displacements.empty()) {
    o << "constexpr Displacement kDisplacements[] = {\n";
    for (const auto& d : placement.displacements) o << "    {" << d[0] << "u, " << d[1] << "u},\n";
    o << "};\n\n";
  }
  if (!placement.order.empty()) {
    o << "constexpr AssetEntry kEntries[] = {\n";
    for (std::size_t slot = 0; slot < placement.order.size(); ++slot) {
      o << "    {" << literal(files[placement.order[slot]].key, "") << ", {kStored" << slot << ", sizeof kStored"
        << slot << " - 1}, " << files[placement.order[slot]].bytes.size() << "u},\n";
    }
    o << "};\n\n";
  }
  if (!global_hashes.empty()) {
    o << "constexpr CspHash kGlobalHashes[] = {\n";
    for (const auto& h : global_hashes) o << "    {CspHash::Kind::Script, " << literal(h, "") << "},\n";
    o << "};\n\n";
  }
  const bool has_entries = !placement.order.empty();
  o << "constexpr EmbeddedAssetTable kTable{\n"
    << "    {" << (has_entries ? "kDisplacements" : "{}") << ", " << (has_entries ? "kEntries" : "{}") << ", 0x"
    << std::hex << placement.hash_key << "ULL},\n"
    << "    " << (global_hashes.empty() ? "{}" : "kGlobalHashes") << ",\n"
    << "    {{}, {}, 0x" << page_hash_key << std::dec << "ULL},\n"
    << "};\n\n"
    << "}  // namespace\n\n";
  if (!ns.empty()) o << "namespace " << ns << " {\n\n";
  o << "const tovik::context::EmbeddedAssetTable& " << name << "() { return kTable; }\n";
  if (!ns.empty()) o << "\n}  // namespace " << ns << "\n";
  return o.str();
}

void write_atomically(const fs::path& target, const std::string& text) {
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Fatal{"cannot write " + tmp.string()};
    out << text;
    out.flush();
    if (!out) throw Fatal{"cannot write " + tmp.string()};
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) throw Fatal{"cannot replace " + target.string() + ": " + ec.message()};
}

int run(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <web build output folder> <generated .cpp> <function>\n", argv[0]);
    return 2;
  }
  const fs::path input = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];

  std::error_code ec;
  if (!fs::is_directory(input, ec)) throw Fatal{"not a folder: " + input.string()};
  std::vector<InputFile> files;
  for (auto it = fs::recursive_directory_iterator(input, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    InputFile f;
    f.key = "/" + fs::relative(it->path(), input).generic_string();
    files.push_back(std::move(f));
  }
  if (ec) throw Fatal{"cannot list " + input.string() + ": " + ec.message()};
  std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.key < b.key; });

  std::size_t file_bytes = 0, stored_bytes = 0;
  for (auto& f : files) {
    f.bytes = read_file(input / f.key.substr(1));
    f.stored = compress(f.bytes, f.key);
    file_bytes += f.bytes.size();
    stored_bytes += f.stored.size();
  }

  std::vector<std::string> global_hashes;
  const auto index = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.key == "/index.html"; });
  if (index != files.end()) {
    for (const auto& key : page_script_keys(index->bytes)) {
      const auto script = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.key == key; });
      if (script != files.end()) global_hashes.push_back(sha256_source(script->bytes));
    }
  }

  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.key);
  const Placement placement = place(keys);
  std::uint64_t page_state = 0x7061676568617368ULL;
  const std::uint64_t page_hash_key = splitmix64(page_state);

  write_atomically(output, generate(files, placement, global_hashes, function, page_hash_key));
  std::printf("asset table: %zu files, %zu bytes stored for %zu bytes of files\n", files.size(), stored_bytes,
              file_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Fatal& f) {
    std::fprintf(stderr, "asset_table_gen: %s\n", f.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asset_table_gen: %s\n", e.what());
    return 1;
  }
}
