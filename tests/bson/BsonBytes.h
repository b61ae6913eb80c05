// Byte fixtures of the binary document tests: hex text with spaces for readability, and
// the bytes of a few hand-made documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Tarnix.SysUtils.h"

namespace bsontest {

// The bytes of hex digits; spaces between them are ignored.
inline tx::TBytes Hex(std::string_view AText) {
  std::string Digits;
  for (char C : AText)
    if (C != ' ') Digits += C;
  return tx::txParseHexString(Digits);
}

// Upper-case hex of the bytes, a space after every byte, for readable failure messages.
inline std::string ToHex(const tx::TBytes& ABytes) {
  std::string Out;
  for (std::uint8_t B : ABytes) {
    Out += tx::kHexCharsUpper[B >> 4];
    Out += tx::kHexCharsUpper[B & 15];
    Out += ' ';
  }
  if (!Out.empty()) Out.pop_back();
  return Out;
}

// The document holding the elements whose bytes (type, name, value) are given in hex.
inline tx::TBytes Doc(std::string_view AElements) {
  const tx::TBytes Elements = Hex(AElements);
  const auto Size = static_cast<std::uint32_t>(Elements.size() + 5);
  tx::TBytes Out;
  Out.reserve(Size);
  for (int K = 0; K < 4; ++K) Out.push_back(static_cast<std::uint8_t>(Size >> (8 * K)));
  Out.insert(Out.end(), Elements.begin(), Elements.end());
  Out.push_back(0);
  return Out;
}

// AInner, the bytes of a document, wrapped ADepth times as the single element "d" of another
// document: each level adds its size, 03 "d" 00 before and a zero byte after.
inline tx::TBytes Nested(int ADepth, const tx::TBytes& AInner) {
  tx::TBytes Out;
  Out.reserve(AInner.size() + 8 * static_cast<size_t>(ADepth));
  for (int Level = ADepth; Level >= 1; --Level) {
    const auto Size = static_cast<std::uint32_t>(AInner.size() + 8 * static_cast<size_t>(Level));
    for (int K = 0; K < 4; ++K) Out.push_back(static_cast<std::uint8_t>(Size >> (8 * K)));
    Out.insert(Out.end(), {0x03, 'd', 0x00});
  }
  Out.insert(Out.end(), AInner.begin(), AInner.end());
  Out.insert(Out.end(), static_cast<size_t>(ADepth), 0);
  return Out;
}

}  // namespace bsontest
