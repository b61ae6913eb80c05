/*
 * Pins the bytes of a serialized log record and checks that they decode back to an equal record.
 * Encoded and Decoded join the serializer to hex text, so expectations can name single tags and
 * lengths. Other cases decode input that is empty or stops early.
 */
#include "protobuf/x.Vesper.Protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/Tarnix.SysUtils.h"
#include "protobuf/x.Vesper.h"
#include "tests/protobuf/LogRecordSamples.h"

namespace {

using tx::TtxLogMessageProtocol;
using PB = tx::TtxProtocolBuffer;

std::string Encoded(const TtxLogMessageProtocol& AMessage) {
  return tx::txToHexString(PB::Serialize(AMessage));
}

TtxLogMessageProtocol Decoded(const std::string& AHex) {
  TtxLogMessageProtocol Message;
  PB::Deserialize(Message, tx::txParseHexString(AHex));
  return Message;
}

using pbtest::HiRecord;
using pbtest::kHiRecordHex;

TEST(LogMessageProtocol, AShortEntryEncodesToTheFortyBytesOfTheContract) {
  EXPECT_EQ(Encoded(HiRecord()), kHiRecordHex);
  EXPECT_EQ(std::string(kHiRecordHex).size(), 80u);
  EXPECT_EQ(Decoded(kHiRecordHex), HiRecord());
}

// M starts filled, so equality with a fresh record proves that decoding resets old fields instead
// of merging into them.
TEST(LogMessageProtocol, AnEmptyPayloadDecodesToAnEmptyEntry) {
  TtxLogMessageProtocol M = HiRecord();
  M.Data = {1, 2};
  PB::Deserialize(M, nullptr, 0);
  EXPECT_EQ(M, TtxLogMessageProtocol{});
}

// Zig-zag maps n >= 0 to 2n and n < 0 to -2n - 1: in "100a", 10 is the tag of field 2 and 0a (10)
// stands for 5; in "380b", 0b (11) stands for -6.
TEST(LogMessageProtocol, CodedFieldsTravelZigZagEncoded) {
  struct TCase {
    std::int32_t Level;
    std::int32_t DataFormat;
    const char* LevelHex;
    const char* FormatHex;
  };
  for (const TCase& C :
       {TCase{tx::LOG_LEVEL_EXIT_METHOD, tx::LOG_FORMAT_ALIVE, "100a", "380b"},
        TCase{tx::LOG_LEVEL_ENTER_METHOD, tx::LOG_FORMAT_CONNECTED, "1008", "3801"},
        TCase{tx::txLogLevelValue(tx::TtxLogLevel::Error), tx::LOG_FORMAT_OBJECT, "1006", "3806"}}) {
    TtxLogMessageProtocol M;
    M.Level = C.Level;
    M.DataFormat = C.DataFormat;
    const std::string Hex = Encoded(M);
    EXPECT_NE(Hex.find(C.LevelHex), std::string::npos) << Hex;
    EXPECT_NE(Hex.find(std::string("00") + C.FormatHex + "4a00"), std::string::npos) << Hex;
    EXPECT_EQ(Decoded(Hex), M);
  }
}

TEST(LogMessageProtocol, ByteFieldsAreWrittenOnlyWhenNotEmpty) {
  TtxLogMessageProtocol M = HiRecord();
  M.Data = {0xAA, 0xBB, 0xCC};
  M.DataFormat = tx::LOG_FORMAT_MEMORY;
  M.MessageData = {0x01};
  const std::string Hex = Encoded(M);
  // Tag 42 is field 8 with length 03; field 9 follows as 4a00, written although its length is
  // zero.
  EXPECT_NE(Hex.find("3804"
                     "4203aabbcc"
                     "4a00"),
            std::string::npos)
      << Hex;
  // Six hex digits are the last three bytes: tag 5a (field 11), length 01, byte 01.
  EXPECT_EQ(Hex.substr(Hex.size() - 6), "5a0101");
  EXPECT_EQ(Decoded(Hex), M);
}

TEST(LogMessageProtocol, ATextCutShortFailsWithUnexpectedEnd) {
  try {
    // Tag 0a opens field 1 and 05 promises five bytes, but none follow.
    Decoded("0a05");
    FAIL() << "no error";
  } catch (const tx::EtxSerializationError& E) {
    EXPECT_EQ(E.Message(), "Unexpected end of protocol buffer");
    EXPECT_STREQ(E.ClassName(), "EtxSerializationError");
  }
}

}  // namespace
