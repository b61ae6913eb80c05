/*
 * Base64 in the standard alphabet with padding; the span and text overloads check the size and go
 * through the same two loops. Encoding turns three bytes into four characters. Decoding looks each
 * character up in a table built at compile time, skips those outside the alphabet and ends at
 * padding or a zero byte, so malformed text raises nothing.
 */
#include "foundation/Tarnix.BinaryCoding.h"

#include <array>
#include <limits>

#include "platform/Exceptions.h"

namespace tx {

namespace {

constexpr char BASE64_ENCODE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr std::uint8_t kStop = 254;
constexpr std::uint8_t kSkip = 255;

// Every entry starts as a skip, then the 64 digits and the two stops overwrite theirs. Both marks
// lie above 63, so no digit's value can equal one.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> Table{};
  for (auto& Entry : Table) Entry = kSkip;
  for (int I = 0; I < 64; ++I) Table[static_cast<std::uint8_t>(BASE64_ENCODE[I])] = static_cast<std::uint8_t>(I);
  Table[0] = kStop;
  Table['='] = kStop;
  return Table;
}

constexpr std::array<std::uint8_t, 256> BASE64_DECODE = MakeDecodeTable();

// The coders count in signed 32-bit sizes; a larger size raises here instead of wrapping in the
// cast.
std::int32_t CheckedSize(size_t ASize) {
  if (ASize > static_cast<size_t>(std::numeric_limits<std::int32_t>::max()))
    throw plat::EArgumentOutOfRangeException("Argument out of range");
  return static_cast<std::int32_t>(ASize);
}

}  // namespace

TBytes txBase64Encode(const void* AData, std::int32_t ASize) {
  if (AData == nullptr || ASize <= 0) return {};
  auto* In = static_cast<const std::uint8_t*>(AData);
  // Each started group of three takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  TBytes Result((static_cast<size_t>(ASize) + 2) / 3 * 4);
  std::uint8_t* Out = Result.data();
  std::int32_t I = 0;
  for (; I + 3 <= ASize; I += 3) {
    const std::uint32_t B0 = In[I], B1 = In[I + 1], B2 = In[I + 2];
    Out[0] = BASE64_ENCODE[B0 >> 2];
    Out[1] = BASE64_ENCODE[((B0 & 3) << 4) | (B1 >> 4)];
    Out[2] = BASE64_ENCODE[((B1 & 15) << 2) | (B2 >> 6)];
    Out[3] = BASE64_ENCODE[B2 & 63];
    Out += 4;
  }
  const std::int32_t Rest = ASize - I;
  if (Rest > 0) {
    const std::uint32_t B0 = In[I];
    const std::uint32_t B1 = Rest == 2 ? In[I + 1] : 0;
    Out[0] = BASE64_ENCODE[B0 >> 2];
    Out[1] = BASE64_ENCODE[((B0 & 3) << 4) | (B1 >> 4)];
    Out[2] = Rest == 2 ? BASE64_ENCODE[(B1 & 15) << 2] : '=';
    Out[3] = '=';
  }
  return Result;
}

TBytes txBase64Decode(const void* AData, std::int32_t ASize) {
  if (AData == nullptr || ASize <= 0) return {};
  auto* In = static_cast<const std::uint8_t*>(AData);
  // An upper bound, cut to the bytes written at the end: 7 characters reserve 7 / 4 * 3 + 4 = 7
  // bytes and yield at most 5.
  TBytes Result(static_cast<size_t>(ASize) / 4 * 3 + 4);
  std::uint8_t* Out = Result.data();
  std::uint32_t Group = 0;
  int Pending = 0;
  for (std::int32_t I = 0; I < ASize; ++I) {
    const std::uint8_t V = BASE64_DECODE[In[I]];
    if (V == kStop) break;
    if (V == kSkip) continue;
    Group = (Group << 6) | V;
    if (++Pending == 4) {
      Out[0] = static_cast<std::uint8_t>(Group >> 16);
      Out[1] = static_cast<std::uint8_t>(Group >> 8);
      Out[2] = static_cast<std::uint8_t>(Group);
      Out += 3;
      Group = 0;
      Pending = 0;
    }
  }
  // Three digits left hold 18 bits: two bytes, the low 2 bits dropped. Two hold 12: one byte, the
  // low 4 dropped. A single digit makes no byte and is ignored.
  if (Pending == 3) {
    Out[0] = static_cast<std::uint8_t>(Group >> 10);
    Out[1] = static_cast<std::uint8_t>(Group >> 2);
    Out += 2;
  } else if (Pending == 2) {
    Out[0] = static_cast<std::uint8_t>(Group >> 4);
    Out += 1;
  }
  Result.resize(static_cast<size_t>(Out - Result.data()));
  return Result;
}

std::string txBase64EncodeToString(std::span<const std::uint8_t> ABytes) {
  TBytes Chars = txBase64Encode(ABytes.data(), CheckedSize(ABytes.size()));
  return std::string(Chars.begin(), Chars.end());
}

TBytes txBase64Decode(std::string_view AText) { return txBase64Decode(AText.data(), CheckedSize(AText.size())); }

}  // namespace tx
