// UTF-8 checks of the readers: the JSON fast path and the BSON reader take text as it
// stands when it is valid UTF-8. Internal to bson/; reentrant, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Tarnix.Endian.h"

namespace tx::bson_detail {

// The length of the valid UTF-8 character at P (*P >= 0x80), or 0: the rules of
// txDecodeUtf8Char (encoded surrogates count as characters). Kept beside it for speed:
// inline, and checking the bytes without building the code point, on every run of text
// beyond ASCII that the JSON fast path and the BSON reader meet.
inline size_t Utf8Length(const char* P, const char* AEnd) noexcept {
  const std::ptrdiff_t Room = AEnd - P;
  // The common three-byte character (lead E1..EF and two continuation bytes: the text of
  // most scripts but Latin, Greek, Cyrillic, Hebrew and Arabic) in one test; E0 has a
  // further rule, below.
  if (Room >= 4) {
    const std::uint32_t W = txLoadLittleEndian32(reinterpret_cast<const std::uint8_t*>(P));
    if ((W & 0xC0C0F0) == 0x8080E0 && (W & 0xFF) != 0xE0) return 3;
  }
  const auto B = [P](int I) { return static_cast<unsigned char>(P[I]); };
  const auto Cont = [&B](int I) { return (B(I) & 0xC0) == 0x80; };
  const unsigned char C = B(0);
  if (C >= 0xC2 && C <= 0xDF) return Room >= 2 && Cont(1) ? 2 : 0;
  if (C >= 0xE0 && C <= 0xEF) return Room >= 3 && Cont(1) && Cont(2) && (C != 0xE0 || B(1) >= 0xA0) ? 3 : 0;
  if (C >= 0xF0 && C <= 0xF4)
    return Room >= 4 && Cont(1) && Cont(2) && Cont(3) && (C != 0xF0 || B(1) >= 0x90) &&
                   (C != 0xF4 || B(1) < 0x90)
               ? 4
               : 0;
  return 0;
}

// AText as valid UTF-8: AText itself when it is, else a copy in AScratch in which every byte
// that does not start a valid character stands as U+FFFD, as the JSON reader decodes such
// bytes. Zero bytes are kept.
std::string_view ValidUtf8(std::string_view AText, std::string& AScratch);

}  // namespace tx::bson_detail
