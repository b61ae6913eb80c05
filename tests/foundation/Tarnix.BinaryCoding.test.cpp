#include "foundation/Tarnix.BinaryCoding.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using tx::TBytes;

std::string Encode(const std::string& AData) {
  TBytes Out = tx::txBase64Encode(AData.data(), static_cast<std::int32_t>(AData.size()));
  return std::string(Out.begin(), Out.end());
}

std::string Decode(const std::string& AText) {
  TBytes Out = tx::txBase64Decode(AText);
  return std::string(Out.begin(), Out.end());
}

TEST(Base64, EncodeTable) {
  struct {
    std::string Data, Text;
  } Cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\0", 1), "AA=="},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(Encode(C.Data), C.Text);
    EXPECT_EQ(Decode(C.Text), C.Data);
  }
  EXPECT_TRUE(tx::txBase64Encode(nullptr, 5).empty());
  EXPECT_TRUE(tx::txBase64Decode(nullptr, 5).empty());
}

TEST(Base64, DecodeSkipsForeignBytesAndStopsAtPadding) {
  struct {
    std::string Text, Data;
  } Cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {" Z m 9 v ", "foo"},
      {"Zg==Zm9v", "f"},                        // everything after the first pad is ignored
      {std::string("Zm9v\0Zm9v", 9), "foo"},    // a zero byte stops too
      {"Zm9vY", "foo"},                         // a lone leftover value is dropped
      {"Zm9vYm", "foob"},                       // two leftover values give one byte
      {"Zm9vYmE", "fooba"},                     // three give two
      {"!!!!", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(Decode(C.Text), C.Data) << C.Text;
}

TEST(Base64, RandomRoundTripsAndGarbageNeverCrash) {
  std::mt19937 Rng(99);
  for (int I = 0; I < 1000; ++I) {
    std::string Data(Rng() % 70, '\0');
    for (auto& C : Data) C = static_cast<char>(Rng());
    ASSERT_EQ(Decode(Encode(Data)), Data);
    // Arbitrary bytes decode to something no longer than the bound, without failing.
    EXPECT_LE(Decode(Data).size(), Data.size() / 4 * 3 + 4);
  }
}

}  // namespace
