#include "foundation/Tarnix.TextDecoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/Exceptions.h"

namespace {

using tx::txDecodeText;

TEST(TextDecoding, ByteOrderMarksAreHonouredAndSkipped) {
  struct {
    std::string Bytes;
    std::string Text;
  } Cases[] = {
      {"", ""},
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      // Without a mark the bytes stay as they are, even when they are not UTF-8.
      {"a\xFF"
       "b",
       "a\xFF"
       "b"},
      {"\xFF", "\xFF"},
      {"\xEF\xBB", "\xEF\xBB"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF{}", "{}"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // only the first mark is one
      {std::string("\xFF\xFE", 2), ""},
      {std::string("\xFF\xFE"
                   "A\0\xE9\0",
                   6),
       "A\xC3\xA9"},
      {std::string("\xFE\xFF\0A\0\xE9", 6), "A\xC3\xA9"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE"
                   "A\0B",
                   5),
       "A"},  // an odd last byte is dropped
      // A high surrogate that pairs with nothing is kept on its own, never a failure.
      {std::string("\xFF\xFE\x00\xD8"
                   "A\0",
                   6),
       "\xED\xA0\x80"
       "A"},
  };
  for (const auto& C : Cases) EXPECT_EQ(txDecodeText(std::string(C.Bytes)), C.Text) << C.Bytes;
}

TEST(TextDecoding, StreamsAreReadFromTheirPosition) {
  std::istringstream In(
      std::string("skip\xFF\xFE"
                  "x\0y\0",
                  10));
  In.seekg(4);
  EXPECT_EQ(tx::txReadStreamText(In), "xy");
  std::istringstream AtEnd("abc");
  AtEnd.seekg(3);
  EXPECT_EQ(tx::txReadStreamText(AtEnd), "");
}

TEST(TextDecoding, FilesAreReadWholeOrRaiseEInOutError) {
  const std::string Path = ::testing::TempDir() + "text_decoding_be.txt";
  std::ofstream(Path, std::ios::binary) << std::string("\xFE\xFF\0h\0i", 6);
  EXPECT_EQ(tx::txReadFileText(Path), "hi");

  const std::string Missing = ::testing::TempDir() + "text_decoding_missing.txt";
  try {
    (void)tx::txReadFileText(Missing);
    ADD_FAILURE() << "a missing file was read";
  } catch (const plat::EInOutError& E) {
    EXPECT_STREQ(E.ClassName(), "EInOutError");
    EXPECT_EQ(E.Message(), "Cannot open file \"" + Missing + "\"");
  }
}

}  // namespace
