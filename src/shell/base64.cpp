/*
 * Encodes bytes to standard padded base64 and decodes it back strictly. Encoding turns each 3-byte
 * group into 4 alphabet characters and fills a short final group in part, leaving the preset '='
 * signs. Decoding reverses this through kValues, a 256-entry reverse table built at compile time.
 * It refuses any text that no padded encoder could have produced from a run of bytes.
 */
#include "shell/base64.h"

#include <array>

namespace kindrell::shell {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  // Every byte outside the alphabet, '=' included, stays -1, which decode treats as a bad
  // character.
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = std::int8_t(i);
  return values;
}
constexpr auto kValues = make_values();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Sized and pre-filled with '=' so the tail needs only its data characters written: the one byte
  // 0x4D leaves "TQ==".
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  std::size_t i = 0;
  char* o = out.data();
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t v = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (left == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 - padding);
  const std::size_t whole = text.size() - (padding ? 4 : 0);
  for (std::size_t i = 0; i < whole; i += 4) {
    std::int32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::int8_t d = kValues[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;
      v = v << 6 | d;
    }
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
  }
  if (padding) {
    const std::string_view last = text.substr(whole);
    std::int32_t v = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const std::int8_t d = kValues[static_cast<unsigned char>(last[k])];
      if (d < 0) return std::nullopt;
      v = v << 6 | d;
    }
    // The bits below the last whole byte must be zero: one text for one run of bytes.
    if (padding == 2) {
      // Example: "TQ==" gives v = 19<<6|16 = 1232, whose low four bits are zero, so the byte is 77
      // (0x4D); "TR==" has a stray low bit and is refused.
      if (v & 0xF) return std::nullopt;
      out.push_back(std::uint8_t(v >> 4));
    } else {
      if (v & 0x3) return std::nullopt;
      out.push_back(std::uint8_t(v >> 10));
      out.push_back(std::uint8_t(v >> 2));
    }
  }
  return out;
}

}  // namespace kindrell::shell
