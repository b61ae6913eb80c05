#include "foundation/Tarnix.Endian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Eight bytes whose order is visible in every width: the value read little-endian is
// 0x8877665544332211, and a wrong byte order or width shows in the result.
constexpr std::array<std::uint8_t, 8> kBytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// The routines must not care about alignment: every case runs at each offset of a buffer.
constexpr std::size_t kOffsets = 8;

TEST(Endian, FixedWidthLoadsReadLeastSignificantByteFirstAtAnyAddress) {
  for (std::size_t Offset = 0; Offset < kOffsets; ++Offset) {
    std::vector<std::uint8_t> Buffer(Offset + kBytes.size(), 0xEE);
    std::copy(kBytes.begin(), kBytes.end(), Buffer.begin() + static_cast<std::ptrdiff_t>(Offset));
    const std::uint8_t* P = Buffer.data() + Offset;
    EXPECT_EQ(tx::txLoadLittleEndian16(P), 0x2211u) << Offset;
    EXPECT_EQ(tx::txLoadLittleEndian32(P), 0x44332211u) << Offset;
    EXPECT_EQ(tx::txLoadLittleEndian64(P), 0x8877665544332211ull) << Offset;
  }
}

TEST(Endian, FixedWidthStoresWriteExactlyTheirBytesAtAnyAddress) {
  struct TCase {
    std::size_t Width;
    void (*Store)(std::uint8_t*);
  };
  const TCase Cases[] = {
      {2, [](std::uint8_t* P) { tx::txStoreLittleEndian16(P, 0x2211); }},
      {4, [](std::uint8_t* P) { tx::txStoreLittleEndian32(P, 0x44332211u); }},
      {8, [](std::uint8_t* P) { tx::txStoreLittleEndian64(P, 0x8877665544332211ull); }},
  };
  for (const TCase& C : Cases) {
    for (std::size_t Offset = 0; Offset < kOffsets; ++Offset) {
      std::vector<std::uint8_t> Buffer(Offset + 8 + 1, 0xEE);
      C.Store(Buffer.data() + Offset);
      std::vector<std::uint8_t> Expected(Buffer.size(), 0xEE);  // bytes around it untouched
      std::copy_n(kBytes.begin(), C.Width, Expected.begin() + static_cast<std::ptrdiff_t>(Offset));
      EXPECT_EQ(Buffer, Expected) << "width " << C.Width << " offset " << Offset;
    }
  }
}

TEST(Endian, RunTimeWidthsLoadAndStoreOnlyTheirBytes) {
  const std::uint64_t Expected[] = {
      0x0,          0x11,           0x2211,           0x332211,          0x44332211,
      0x5544332211, 0x665544332211, 0x77665544332211, 0x8877665544332211};
  for (std::size_t Count = 0; Count <= 8; ++Count) {
    EXPECT_EQ(tx::txLoadLittleEndian(kBytes.data(), Count), Expected[Count]) << Count;
    std::array<std::uint8_t, 9> Buffer;
    Buffer.fill(0xEE);
    tx::txStoreLittleEndian(Buffer.data(), 0x8877665544332211ull, Count);
    for (std::size_t I = 0; I < Buffer.size(); ++I)
      EXPECT_EQ(Buffer[I], I < Count ? kBytes[I] : 0xEE) << "count " << Count << " byte " << I;
  }
}

// The same routines in constant evaluation, where they take the byte-by-byte path.
constexpr std::array<std::uint8_t, 8> StoredAtCompileTime() {
  std::array<std::uint8_t, 8> Bytes{};
  tx::txStoreLittleEndian16(Bytes.data(), 0x2211);
  tx::txStoreLittleEndian16(Bytes.data() + 2, 0x4433);
  tx::txStoreLittleEndian32(Bytes.data() + 4, 0x88776655u);
  return Bytes;
}

TEST(Endian, ConstantEvaluationGivesTheSameBytesAndValues) {
  constexpr std::uint64_t Loaded64 = tx::txLoadLittleEndian64(kBytes.data());
  constexpr std::uint32_t Loaded32 = tx::txLoadLittleEndian32(kBytes.data() + 4);
  constexpr std::uint16_t Loaded16 = tx::txLoadLittleEndian16(kBytes.data() + 6);
  constexpr std::array<std::uint8_t, 8> Stored = StoredAtCompileTime();
  EXPECT_EQ(Loaded64, 0x8877665544332211ull);
  EXPECT_EQ(Loaded32, 0x88776655u);
  EXPECT_EQ(Loaded16, 0x8877u);
  EXPECT_EQ(Stored, kBytes);
}

}  // namespace
