// Bytes as standard base64 text (RFC 4648, with padding): how the bridge carries binary data in
// JSON both ways, since a JSON array of numbers costs several times the bytes and a slow rebuild.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kindrell::shell {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of padded base64 text; nothing when the text is not that (wrong length, a character
// outside the alphabet, padding anywhere but the end, or stray bits in the last character).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace kindrell::shell
