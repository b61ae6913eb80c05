#include "foundation/Tarnix.Endian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace {

// Eight bytes whose order is visible in every width: the value read little-endian is
// 0x8877665544332211, and a wrong byte order or width shows in the result.
constexpr std::array<std::uint8_t, 8> kBytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// The routines must not care about alignment: every case runs at each offset of a buffer.
constexpr std::size_t kOffsets = 8;

// Every fixed-width load, with what it reads from kBytes: the little-endian ones take the
// least significant byte first, the big-endian ones the most significant.
struct TLoadCase {
  const char* Name;
  std::uint64_t (*Load)(const std::uint8_t*);
  std::uint64_t Expected;
};
constexpr TLoadCase kLoads[] = {
    {"LE16", [](const std::uint8_t* P) -> std::uint64_t { return tx::txLoadLittleEndian16(P); }, 0x2211},
    {"LE32", [](const std::uint8_t* P) -> std::uint64_t { return tx::txLoadLittleEndian32(P); }, 0x44332211},
    {"LE64", [](const std::uint8_t* P) -> std::uint64_t { return tx::txLoadLittleEndian64(P); },
     0x8877665544332211ull},
    {"BE16", [](const std::uint8_t* P) -> std::uint64_t { return tx::txLoadBigEndian16(P); }, 0x1122},
    {"BE32", [](const std::uint8_t* P) -> std::uint64_t { return tx::txLoadBigEndian32(P); }, 0x11223344},
    {"BE64", [](const std::uint8_t* P) -> std::uint64_t { return tx::txLoadBigEndian64(P); },
     0x1122334455667788ull},
};

TEST(Endian, FixedWidthLoadsReadTheirByteOrderAtAnyAddress) {
  for (const TLoadCase& C : kLoads) {
    for (std::size_t Offset = 0; Offset < kOffsets; ++Offset) {
      std::vector<std::uint8_t> Buffer(Offset + kBytes.size(), 0xEE);
      std::copy(kBytes.begin(), kBytes.end(), Buffer.begin() + static_cast<std::ptrdiff_t>(Offset));
      EXPECT_EQ(C.Load(Buffer.data() + Offset), C.Expected) << C.Name << " offset " << Offset;
    }
  }
}

// Every fixed-width store, with a value that it must write as the first Width bytes of kBytes.
struct TStoreCase {
  const char* Name;
  std::size_t Width;
  void (*Store)(std::uint8_t*);
};
constexpr TStoreCase kStores[] = {
    {"LE16", 2, [](std::uint8_t* P) { tx::txStoreLittleEndian16(P, 0x2211); }},
    {"LE32", 4, [](std::uint8_t* P) { tx::txStoreLittleEndian32(P, 0x44332211u); }},
    {"LE64", 8, [](std::uint8_t* P) { tx::txStoreLittleEndian64(P, 0x8877665544332211ull); }},
    {"BE16", 2, [](std::uint8_t* P) { tx::txStoreBigEndian16(P, 0x1122); }},
    {"BE32", 4, [](std::uint8_t* P) { tx::txStoreBigEndian32(P, 0x11223344u); }},
    {"BE64", 8, [](std::uint8_t* P) { tx::txStoreBigEndian64(P, 0x1122334455667788ull); }},
};

// What a store case must leave in a buffer of 0xEE bytes at AOffset: its bytes, and the
// bytes around them untouched.
std::vector<std::uint8_t> StoredBytes(const TStoreCase& ACase, std::size_t AOffset, std::size_t ASize) {
  std::vector<std::uint8_t> Expected(ASize, 0xEE);
  std::copy_n(kBytes.begin(), ACase.Width, Expected.begin() + static_cast<std::ptrdiff_t>(AOffset));
  return Expected;
}

TEST(Endian, FixedWidthStoresWriteExactlyTheirBytesAtAnyAddress) {
  for (const TStoreCase& C : kStores) {
    for (std::size_t Offset = 0; Offset < kOffsets; ++Offset) {
      std::vector<std::uint8_t> Buffer(Offset + 8 + 1, 0xEE);
      C.Store(Buffer.data() + Offset);
      EXPECT_EQ(Buffer, StoredBytes(C, Offset, Buffer.size())) << C.Name << " offset " << Offset;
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

// Every load and store case of the tables above, run in constant evaluation.
template <std::size_t... I>
constexpr std::array<std::uint64_t, sizeof...(I)> LoadsAtCompileTime(std::index_sequence<I...>) {
  return {kLoads[I].Load(kBytes.data())...};
}
constexpr std::array<std::uint8_t, 9> StoreAtCompileTime(const TStoreCase& ACase) {
  std::array<std::uint8_t, 9> Buffer;
  Buffer.fill(0xEE);
  ACase.Store(Buffer.data());
  return Buffer;
}
template <std::size_t... I>
constexpr std::array<std::array<std::uint8_t, 9>, sizeof...(I)> StoresAtCompileTime(
    std::index_sequence<I...>) {
  return {StoreAtCompileTime(kStores[I])...};
}

TEST(Endian, EveryLoadAndStoreGivesTheSameInConstantEvaluation) {
  constexpr auto Loaded = LoadsAtCompileTime(std::make_index_sequence<std::size(kLoads)>());
  constexpr auto Stored = StoresAtCompileTime(std::make_index_sequence<std::size(kStores)>());
  for (std::size_t I = 0; I < Loaded.size(); ++I) EXPECT_EQ(Loaded[I], kLoads[I].Expected) << kLoads[I].Name;
  for (std::size_t I = 0; I < Stored.size(); ++I) {
    const std::vector<std::uint8_t> Bytes(Stored[I].begin(), Stored[I].end());
    EXPECT_EQ(Bytes, StoredBytes(kStores[I], 0, Bytes.size())) << kStores[I].Name;
  }
}

}  // namespace
