// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of byte ranges, as the JSON
// reader and writer use it for binary values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/Tarnix.SysUtils.h"

namespace tx {

// The ASCII characters of the Base64 text of ASize bytes; empty for empty or null input.
TBytes txBase64Encode(const void* AData, std::int32_t ASize);
// Decodes ASize ASCII bytes. Decoding stops at the first "=" or zero byte; every byte
// outside the alphabet (line breaks, spaces, anything else) is skipped; a single value
// left over after the last full group is dropped. Never fails.
TBytes txBase64Decode(const void* AData, std::int32_t ASize);

// Conveniences over the two routines above.
std::string txBase64EncodeToString(std::span<const std::uint8_t> ABytes);
TBytes txBase64Decode(std::string_view AText);

}  // namespace tx
