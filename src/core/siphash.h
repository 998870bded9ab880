// SipHash with any number of compression rounds (C) and finalisation rounds (D), in its 64-bit and 128-bit
// output forms. SipHash-2-4 is the standard keyed hash; the embedded asset table uses SipHash-1-3 in the 128-bit
// form to place its keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovik::core {

struct SipHash128 {
  std::uint64_t h1 = 0;  // the first output word
  std::uint64_t h2 = 0;  // the second output word

  friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

namespace detail {

inline constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  constexpr void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  template <int Rounds>
  constexpr void rounds() {
    for (int i = 0; i < Rounds; ++i) round();
  }
};

inline constexpr std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Absorbs the message (with the length byte in the last block) into a state set up from the key.
template <int C>
constexpr SipState sip_absorb(std::uint64_t k0, std::uint64_t k1, std::string_view message, bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t n = message.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(bytes + i);
    s.v3 ^= m;
    s.template rounds<C>();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < n % 8; ++i) last |= static_cast<std::uint64_t>(bytes[whole + i]) << (8 * i);
  s.v3 ^= last;
  s.template rounds<C>();
  s.v0 ^= last;
  return s;
}

}  // namespace detail

// SipHash-C-D with the 64-bit output, keyed by (k0, k1): the key's first and second eight bytes, little-endian.
template <int C, int D>
constexpr std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  auto s = detail::sip_absorb<C>(k0, k1, message, false);
  s.v2 ^= 0xff;
  s.template rounds<D>();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// SipHash-C-D with the 128-bit output. Its 16 bytes are h1 then h2, each little-endian.
template <int C, int D>
constexpr SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  auto s = detail::sip_absorb<C>(k0, k1, message, true);
  s.v2 ^= 0xee;
  s.template rounds<D>();
  SipHash128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.template rounds<D>();
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

}  // namespace tovik::core
