/*
 * Checks a protocol buffer encoder and decoder byte by byte, first through the raw varint and byte
 * reader and writer, then through record types that list their fields in a macro. The helpers turn
 * hex text into bytes and back, so an expected encoding can be read straight from the test, and
 * they turn exceptions into values that can be compared. Later tests feed damaged input and badly
 * declared records and compare the resulting error texts. Registering a record type yields one
 * description shared by the whole process, so the tests must hold whether or not a type has
 * already been registered by another test.
 */
#include "protobuf/Tarnix.ProtocolBuffers.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <cstdint>
#include <limits>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"

namespace {

using tx::FixedInt32;
using tx::FixedInt64;
using tx::FixedUInt32;
using tx::FixedUInt64;
using tx::TBytes;
using PB = tx::TtxProtocolBuffer;

// Drops spaces before parsing, so that inputs can be grouped visibly into key, length and content.
// Other whitespace is passed on to the parser as it stands.
TBytes Hex(std::string_view AHex) {
  std::string Compact;
  for (char C : AHex)
    if (C != ' ') Compact += C;
  return tx::txParseHexString(Compact);
}

std::string ToHex(const TBytes& ABytes) {
  return tx::txToHexString(ABytes);
}

// Yields the message of the serialization error that the action raises. An action that raises
// nothing gives the fixed text at the end, which matches no expected message, so a missing error
// shows up as a failed comparison. Other exception types, assertion failures included, are not
// caught here and fail the test.
template <class F>
std::string SerializationError(F&& AAction) {
  try {
    AAction();
  } catch (const tx::EtxSerializationError& E) {
    return E.Message();
  }
  return "(no EtxSerializationError)";
}

// True only for an assertion failure carrying exactly this message. An assertion with another text
// gives false, and a serialization error passes through uncaught, so a test cannot confuse the two
// kinds of failure.
template <class F>
bool RaisesAssertion(F&& AAction) {
  try {
    AAction();
  } catch (const plat::EAssertionFailed& E) {
    return E.Message() == "Assertion failure (Tarnix.ProtocolBuffers)";
  }
  return false;
}

// --- Wire primitives -------------------------------------------------------------------------

template <class F>
std::string Written(F&& AWrite) {
  // A new writer for each call means that the hex holds nothing but the bytes of this one action.
  PB::TWriter Writer;
  AWrite(Writer);
  return ToHex(Writer.ToBytes());
}

// A varint holds seven bits per byte, lowest group first, with the high bit set on each byte
// except the last. For 300 the low seven bits are 0x2C, written as AC with the high bit set, and
// the remaining 2 follows as 02. The table sits on both sides of the points where another byte is
// needed, such as 127 and 128.
TEST(ProtocolBufferWriter, VarintsHaveThePublishedEncoding) {
  struct TCase {
    std::uint64_t Value;
    const char* Hex;
  };
  for (const TCase& C : std::vector<TCase>{{0, "00"},
                                           {127, "7f"},
                                           {128, "8001"},
                                           {300, "ac02"},
                                           {16383, "ff7f"},
                                           {16384, "808001"},
                                           {2097151, "ffff7f"},
                                           {2097152, "80808001"},
                                           {268435455, "ffffff7f"},
                                           {268435456, "8080808001"},
                                           {4294967295u, "ffffffff0f"}}) {
    // Values in this first list fit into 32 bits, so the cast loses nothing and both writers must
    // produce the same bytes.
    EXPECT_EQ(Written([&](PB::TWriter& W) { W.WriteVarUInt(static_cast<std::uint32_t>(C.Value)); }), C.Hex)
        << C.Value;
    EXPECT_EQ(Written([&](PB::TWriter& W) { W.WriteVarUInt64(C.Value); }), C.Hex) << C.Value;
  }
  // These values need more than 32 bits and go through the 64-bit writer alone. For 2^32, four
  // groups of zeros cover bits 0 to 27, and bit 32 is then bit 4 of the fifth group, hence the
  // final 10. Bit 63 lands alone in a tenth byte.
  for (const TCase& C :
       std::vector<TCase>{{1ull << 32, "8080808010"},
                          {(1ull << 56) - 1, "ffffffffffffff7f"},
                          {1ull << 56, "808080808080808001"},
                          {1ull << 63, "80808080808080808001"},
                          {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffffff01"}})
    EXPECT_EQ(Written([&](PB::TWriter& W) { W.WriteVarUInt64(C.Value); }), C.Hex) << C.Value;

  // Signed values are zigzag coded before the varint step: n becomes 2n when it is not negative
  // and -2n - 1 otherwise. Small negative numbers thus stay short, while the minimum maps to the
  // largest unsigned value and the maximum to one below it.
  EXPECT_EQ(Written([](PB::TWriter& W) { W.WriteVarInt(0); }), "00");
  EXPECT_EQ(Written([](PB::TWriter& W) { W.WriteVarInt(-1); }), "01");
  EXPECT_EQ(Written([](PB::TWriter& W) { W.WriteVarInt(1); }), "02");
  EXPECT_EQ(Written([](PB::TWriter& W) { W.WriteVarInt(-2); }), "03");
  EXPECT_EQ(Written([](PB::TWriter& W) { W.WriteVarInt(std::numeric_limits<std::int32_t>::min()); }),
            "ffffffff0f");
  EXPECT_EQ(Written([](PB::TWriter& W) { W.WriteVarInt(std::numeric_limits<std::int32_t>::max()); }),
            "feffffff0f");
  EXPECT_EQ(Written([](PB::TWriter& W) { W.WriteVarInt64(-1); }), "01");
  EXPECT_EQ(Written([](PB::TWriter& W) { W.WriteVarInt64(std::numeric_limits<std::int64_t>::min()); }),
            "ffffffffffffffffff01");
}

// Each round adds a two-byte varint and one byte that changes with the round, 15000 bytes in
// total. The changing byte exposes a block that is lost, repeated or shifted while the buffer
// grows, which a constant pattern could hide.
TEST(ProtocolBufferWriter, GrowsPastItsInlineBufferKeepingEveryByte) {
  PB::TWriter Writer;
  TBytes Expected;
  for (int I = 0; I < 5000; ++I) {
    Writer.WriteVarUInt(300);
    Expected.insert(Expected.end(), {0xAC, 0x02});
    Writer.Append(static_cast<std::uint8_t>(I));
    Expected.push_back(static_cast<std::uint8_t>(I));
  }
  EXPECT_EQ(Writer.Size(), 15000);
  EXPECT_EQ(Writer.ToBytes(), Expected);
}

// Each case runs twice: alone, and followed by padding, since the reader takes a different
// path when fewer than five bytes remain.
TEST(ProtocolBufferReader, ReadsVarintsWithOrWithoutBytesAfterThem) {
  // Value32 is compared only in rows of at most five bytes. The zeros in the ten-byte rows are
  // fillers, not results expected from the 32-bit read.
  struct TCase {
    const char* Hex;
    std::uint64_t Value32;  // what ReadVarUInt answers
    std::uint64_t Value64;  // what ReadVarUInt64 answers
    std::int32_t Consumed64;
  };
  // Nine bytes supply 63 bits, so just the lowest bit of a tenth byte still fits into 64. That is
  // why a tenth byte of 7f or ff gives the same maximum, and why the read ends there even when the
  // continuation bit is set. In ffffffff7f the five groups give 35 set bits, which is 0x7FFFFFFFF
  // for the 64-bit read.
  const std::vector<TCase> Cases{
      {"00", 0, 0, 1},
      {"7f", 127, 127, 1},
      {"8001", 128, 128, 2},
      {"ac02", 300, 300, 2},
      {"ffffffff0f", 4294967295u, 4294967295u, 5},
      {"ffffffff7f", 4294967295u, 0x7FFFFFFFFull, 5},  // 32-bit: the high bits of byte five are dropped
      {"ffffffffffffffffff7f", 0, std::numeric_limits<std::uint64_t>::max(), 10},
      {"ffffffffffffffffffff", 0, std::numeric_limits<std::uint64_t>::max(), 10},
      {"80808080808080808001", 0, 1ull << 63, 10},
  };
  for (const TCase& C : Cases) {
    for (const char* Padding : {"", "0000000000000000"}) {
      const TBytes Data = Hex(std::string(C.Hex) + Padding);
      const std::int32_t Size = static_cast<std::int32_t>(Data.size());
      PB::TReader R64(Data.data(), Size);
      EXPECT_EQ(R64.ReadVarUInt64(), C.Value64) << C.Hex << Padding;
      // The position shows that the read stopped at the end of the varint and took none of the
      // padding.
      EXPECT_EQ(R64.Index(), C.Consumed64) << C.Hex << Padding;
      if (C.Consumed64 <= 5) {
        PB::TReader R32(Data.data(), Size);
        EXPECT_EQ(R32.ReadVarUInt(), C.Value32) << C.Hex << Padding;
        EXPECT_EQ(R32.Index(), C.Consumed64) << C.Hex << Padding;
      }
    }
  }
}

// The values are read one after another from a single buffer, so a wrong length for one of them
// also spoils those after it. The input is used up exactly when the last value, ten bytes long and
// read as 64-bit, is done.
TEST(ProtocolBufferReader, ZigZagDecodesSignedValues) {
  const TBytes Data = Hex("00 01 02 03 04 ffffffff0f feffffff0f ffffffffffffffffff01");
  PB::TReader R(Data.data(), static_cast<std::int32_t>(Data.size()));
  for (std::int32_t Expected :
       {0, -1, 1, -2, 2, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()})
    EXPECT_EQ(R.ReadVarInt(), Expected);
  EXPECT_EQ(R.ReadVarInt64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(R.HasData());
}

// The fifth byte still has its continuation bit set, which the 32-bit read refuses. The 64-bit
// read accepts up to ten bytes, so the limit belongs to the method and not to the data. The two
// paddings cover the read with one byte after the fifth and with several.
TEST(ProtocolBufferReader, AVarintLongerThanFiveBytesIsAnAssertionFailureNotACrash) {
  for (const char* Padding : {"", "0000000000"}) {
    const TBytes Data = Hex(std::string("ffffffffff01") + Padding);
    PB::TReader R(Data.data(), static_cast<std::int32_t>(Data.size()));
    EXPECT_TRUE(RaisesAssertion([&] { R.ReadVarUInt(); })) << Padding;
  }
}

TEST(ProtocolBufferReader, ReadsPastTheEndFailWithUnexpectedEnd) {
  const char* Message = "Unexpected end of protocol buffer";
  for (const char* Truncated : {"80", "ff", "8080", "ffffffff", "ffffffffffffffffff"}) {
    const TBytes Data = Hex(Truncated);
    const auto Size = static_cast<std::int32_t>(Data.size());
    PB::TReader R64(Data.data(), Size);
    EXPECT_EQ(SerializationError([&] { R64.ReadVarUInt64(); }), Message) << Truncated;
    // The nine-byte input is kept from the 32-bit reader: its fifth byte has the continuation bit
    // set, so that read would meet its five-byte limit before the end of the data and fail in
    // another way.
    if (Data.size() < 5) {
      PB::TReader R32(Data.data(), Size);
      EXPECT_EQ(SerializationError([&] { R32.ReadVarUInt(); }), Message) << Truncated;
    }
  }
  const TBytes Three = Hex("010203");
  PB::TReader R(Three.data(), 3);
  std::uint8_t Out[4] = {};
  R.ReadBytes(Out, 2);
  // Two of the three bytes are consumed, so asking for two more must fail as a whole. The next
  // read still returns 3, which shows that a failed block read leaves the position where it was.
  EXPECT_EQ(SerializationError([&] { R.ReadBytes(Out, 2); }), Message);
  EXPECT_EQ(R.ReadByte(), 3);
  EXPECT_EQ(SerializationError([&] { R.ReadByte(); }), Message);

  // A null pointer is valid input when the size is zero; the reader must report the end without
  // touching the pointer.
  PB::TReader Empty(nullptr, 0);
  EXPECT_FALSE(Empty.HasData());
  EXPECT_EQ(SerializationError([&] { Empty.ReadVarUInt(); }), Message);
}

TEST(ProtocolBufferReader, PeekLeavesThePositionAndSkipStopsAtTheEnd) {
  const TBytes Data = Hex("8001 05");
  PB::TReader R(Data.data(), 3);
  std::int32_t Size = 0;
  // Peeking returns the value and, through the argument, the number of bytes it occupies. The
  // caller can then move past it with Skip, as happens below with the 2.
  EXPECT_EQ(R.PeekVarUInt(Size), 128u);
  EXPECT_EQ(Size, 2);
  EXPECT_EQ(R.Index(), 0);
  R.Skip(2);
  EXPECT_EQ(R.ReadByte(), 5);
  // The position is already 3 here. Adding 2^32 - 1 in 32 bits would wrap round to 2 and move
  // backwards, so Skip has to stop at the end and not simply add.
  R.Skip(std::numeric_limits<std::uint32_t>::max());
  EXPECT_FALSE(R.HasData());
  EXPECT_EQ(R.Index(), 3);
}

// --- Records ---------------------------------------------------------------------------------

struct TIntAndText {
  std::int32_t Value = 0;
  std::string Text;
  TX_PROTOBUF_RECORD(TIntAndText, TX_SERIALIZE(1, Value), TX_SERIALIZE(2, Text))
};

// Unsigned integers are written as plain varints without zigzag: 150 gives 96 01, where a signed
// field would first double it to 300.
struct TOneUInt32 {
  std::uint32_t Value = 0;
  TX_PROTOBUF_RECORD(TOneUInt32, TX_SERIALIZE(1, Value))
};

// The fixed types take a constant four or eight bytes, low byte first, whatever the value. The
// key's wire type is 5 for four bytes, hence 0d for tag 1.
struct TOneFixed {
  FixedUInt32 Value;
  TX_PROTOBUF_RECORD(TOneFixed, TX_SERIALIZE(1, Value))
};

struct TOneDouble {
  double Value = 0;
  TX_PROTOBUF_RECORD(TOneDouble, TX_SERIALIZE(2, Value))
};

// Numeric elements are packed: one key, one length in bytes, then the elements without keys of
// their own.
struct TIntArray {
  std::vector<std::int32_t> Values;
  TX_PROTOBUF_RECORD(TIntArray, TX_SERIALIZE(4, Values))
};

// Strings are not packed. Each element repeats the key and carries its own length, so an empty
// string in the array still leaves a trace (2a00).
struct TTextArray {
  std::vector<std::string> Values;
  TX_PROTOBUF_RECORD(TTextArray, TX_SERIALIZE(5, Values))
};

template <class T>
std::string Encoded(const T& ARecord) {
  return ToHex(PB::Serialize(ARecord));
}

template <class T>
T Decoded(std::string_view AHex) {
  // The starting content of the record does not matter, because decoding resets it before reading
  // fields.
  T Record;
  const TBytes Data = Hex(AHex);
  PB::Deserialize(Record, Data.data(), Data.size());
  return Record;
}

// A key is the tag times 8 plus the wire type: 0 for varints, 1 for eight bytes, 2 for
// length-delimited content, 5 for four bytes. Tag 1 as a varint gives 08 and tag 2 as text gives
// 12. So {-1, "abc"} becomes 08 01 for the zigzag value, then 12 03 and the three letters.
TEST(ProtocolBufferSerializer, WritesEveryFieldInDeclarationOrderDefaultsIncluded) {
  EXPECT_EQ(Encoded(TIntAndText{-1, "abc"}),
            "0801120361626"
            "3");
  EXPECT_EQ(Encoded(TIntAndText{}), "08001200");
  EXPECT_EQ(Encoded(TOneUInt32{150}), "089601");
  EXPECT_EQ(Encoded(TOneFixed{1}), "0d01000000");
  EXPECT_EQ(Encoded(TOneDouble{1.0}), "11000000000000f03f");
  EXPECT_EQ(Encoded(TIntArray{{1, 2, 3}}), "2203020406");
  // An empty array writes no key at all, unlike a zero number or an empty string, so on the wire
  // it cannot be told from an absent one.
  EXPECT_EQ(Encoded(TIntArray{}), "");
  EXPECT_EQ(Encoded(TTextArray{{"a", ""}}), "2a01612a00");

  EXPECT_EQ(Decoded<TTextArray>("2a01612a00").Values, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(Decoded<TIntArray>("2203020406").Values, (std::vector<std::int32_t>{1, 2, 3}));
  const auto Back = Decoded<TIntAndText>(
      "0801120361626"
      "3");
  EXPECT_EQ(Back.Value, -1);
  EXPECT_EQ(Back.Text, "abc");
}

TEST(ProtocolBufferSerializer, SkipsUnknownFieldsOfEveryWireTypeAndRejectsGroups) {
  // Tag 15 is unknown to the record; tag 1 follows.
  // The 10-byte varint is a 64-bit value from a newer sender.
  for (const char* Unknown :
       {"7896ff01", "78ffffffffffffffffff01", "790102030405060708", "7a03616263", "7d01020304"}) {
    const auto Record = Decoded<TIntAndText>(std::string(Unknown) + "0804");
    EXPECT_EQ(Record.Value, 2) << Unknown;
  }
  // Low three bits of 3 and 4 mark groups, while 6 and 7 have no meaning. None of them tells the
  // reader how many bytes to pass over, so decoding has to stop even though tag 15 is unknown to
  // the record anyway.
  for (const char* Group : {"7b", "7c", "7e", "7f"})
    EXPECT_EQ(SerializationError([&] { Decoded<TIntAndText>(std::string(Group) + "0804"); }),
              "Unsupported wire type in protocol buffer")
        << Group;
}

TEST(ProtocolBufferSerializer, ToleratesTruncatedUnknownFieldsAtTheEnd) {
  // A length of 2^32 - 1 must not wrap the position around.
  for (const char* Tail : {"7a05ab", "7affffffff0f", "7a8080808008", "790102", "7d01"}) {
    // Skipping an unknown field stops at the end of the input, so a cut tail does no harm and the
    // value read before it survives. A cut field that the record does know is an error, as the
    // tests on malformed input require.
    const auto Record = Decoded<TIntAndText>(std::string("0804") + Tail);
    EXPECT_EQ(Record.Value, 2) << Tail;
  }
}

TEST(ProtocolBufferSerializer, ReadsFieldsInAnyOrderAndTheLastOccurrenceWins) {
  const auto Reversed = Decoded<TIntAndText>("1203616263 0801");
  EXPECT_EQ(Reversed.Value, -1);
  EXPECT_EQ(Reversed.Text, "abc");
  // Tag 1 arrives as 01 and later as 02, zigzag for -1 and 1, and the text as "a" and later "b".
  // Each later value overwrites the earlier one; the strings are not joined.
  const auto Repeated = Decoded<TIntAndText>("0801 1201 61 0802 1201 62");
  EXPECT_EQ(Repeated.Value, 1);
  EXPECT_EQ(Repeated.Text, "b");
}

// The marker lies between two arrays so that an input can interrupt a run of Names elements with
// another field.
struct TArrayAndMarker {
  std::vector<std::string> Names;
  std::int32_t Marker = 0;
  std::vector<std::int32_t> Numbers;
  TX_PROTOBUF_RECORD(TArrayAndMarker, TX_SERIALIZE(1, Names), TX_SERIALIZE(2, Marker),
                     TX_SERIALIZE(3, Numbers))
};

// Neighbouring elements with the same key form one run: a and b are collected together. The marker
// ends that run, so the next 0a starts a new array holding just c. For packed arrays each block is
// a run of its own: the first gives -1 and 1, and the second replaces them with -2, although
// nothing stands between them. Usual protobuf readers append in both cases.
TEST(ProtocolBufferSerializer, ALaterRunOfAnArrayReplacesTheEarlierOne) {
  const auto Record = Decoded<TArrayAndMarker>("0a0161 0a0162 1002 0a0163 1a020102 1a0103");
  EXPECT_EQ(Record.Names, (std::vector<std::string>{"c"}));
  EXPECT_EQ(Record.Marker, 1);
  EXPECT_EQ(Record.Numbers, (std::vector<std::int32_t>{-2}));
}

// Every kind of field, with an Initialize that the decoder calls after its reset.
enum class TSmallEnum : std::uint8_t { A, B, C = 200 };
enum class TWordEnum : std::uint16_t { X = 1, Y = 60000 };
// The value of Q is above the largest signed 32-bit number, so it survives only if the enumeration
// is handled as unsigned throughout.
enum class TLongEnum : std::uint32_t { P = 1, Q = 4000000000u };

struct TInner {
  std::int32_t Id = 0;
  std::string Name;
  std::vector<std::uint8_t> Blob;
  bool operator==(const TInner&) const = default;
  TX_PROTOBUF_RECORD(TInner, TX_SERIALIZE(1, Id), TX_SERIALIZE(2, Name), TX_SERIALIZE(3, Blob))
};

// Holds a field for each kind that the tests encode, so that a single round trip covers them
// together. Tags up to 15 have one-byte keys and those from 16 on need two or more, since 16 times
// 8 is already 128. The last tag, 0x1FFFFFFF, is the largest allowed: shifted left by three bits
// it just fills a 32-bit key.
struct TEverything {
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int16_t I16 = 0;
  std::uint16_t U16 = 0;
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  bool Flag = false;
  TSmallEnum Small = TSmallEnum::A;
  TWordEnum Word = TWordEnum::X;
  TLongEnum Long = TLongEnum::P;
  float F32 = 0;
  double F64 = 0;
  FixedInt32 FI32;
  FixedUInt32 FU32;
  FixedInt64 FI64;
  FixedUInt64 FU64;
  std::string Text;
  TBytes Blob;
  TInner Inner;
  std::vector<std::int8_t> AI8;
  std::vector<std::uint16_t> AU16;
  std::vector<std::int64_t> AI64;
  std::vector<std::uint64_t> AU64;
  std::vector<double> AF64;
  std::vector<float> AF32;
  std::vector<FixedInt32> AFI32;
  std::vector<FixedUInt64> AFU64;
  std::vector<TSmallEnum> AEnum;
  std::vector<std::string> ATexts;
  std::vector<TInner> AInner;
  std::vector<TBytes> ABlobs;
  std::vector<std::vector<std::int32_t>> AArrays;
  // Left out of the field list on purpose, yet still part of the comparison operator, so a decode
  // that fails to reset it makes two records unequal.
  std::int32_t NotSerialized = 0;

  bool operator==(const TEverything&) const = default;

  TX_PROTOBUF_RECORD(TEverything, TX_SERIALIZE(1, I8), TX_SERIALIZE(2, U8), TX_SERIALIZE(3, I16),
                     TX_SERIALIZE(4, U16), TX_SERIALIZE(5, I32), TX_SERIALIZE(6, U32), TX_SERIALIZE(7, I64),
                     TX_SERIALIZE(8, U64), TX_SERIALIZE(9, Flag), TX_SERIALIZE(10, Small),
                     TX_SERIALIZE(11, Word), TX_SERIALIZE(12, Long), TX_SERIALIZE(13, F32),
                     TX_SERIALIZE(14, F64), TX_SERIALIZE(15, FI32), TX_SERIALIZE(16, FU32),
                     TX_SERIALIZE(17, FI64), TX_SERIALIZE(18, FU64), TX_SERIALIZE(19, Text),
                     TX_SERIALIZE(20, Blob), TX_SERIALIZE(21, Inner), TX_SERIALIZE(22, AI8),
                     TX_SERIALIZE(23, AU16), TX_SERIALIZE(24, AI64), TX_SERIALIZE(25, AU64),
                     TX_SERIALIZE(26, AF64), TX_SERIALIZE(27, AF32), TX_SERIALIZE(28, AFI32),
                     TX_SERIALIZE(29, AFU64), TX_SERIALIZE(30, AEnum), TX_SERIALIZE(31, ATexts),
                     TX_SERIALIZE(32, AInner), TX_SERIALIZE(33, ABlobs), TX_SERIALIZE(0x1FFFFFFF, AArrays))
};

// Fills the fields mainly with extreme values, where a wrong width or sign would show.
// NotSerialized must keep its default of 0: it is never written, so any other value here would
// make the decoded record differ from this one.
TEverything FullRecord() {
  TEverything R;
  R.I8 = -128;
  R.U8 = 255;
  R.I16 = -32768;
  R.U16 = 65535;
  R.I32 = std::numeric_limits<std::int32_t>::min();
  R.U32 = 4294967295u;
  R.I64 = std::numeric_limits<std::int64_t>::min();
  R.U64 = std::numeric_limits<std::uint64_t>::max();
  R.Flag = true;
  R.Small = TSmallEnum::C;
  R.Word = TWordEnum::Y;
  R.Long = TLongEnum::Q;
  R.F32 = -1.5f;
  R.F64 = 6.02214076e23;
  R.FI32 = -7;
  R.FU32 = 0xDEADBEEF;
  R.FI64 = -9;
  R.FU64 = 0xFEEDFACECAFEBEEFull;
  R.Text = "gr\xC3\xBC\xC3\x9F dich";
  R.Blob = {0, 1, 2, 255};
  R.Inner = {42, "inner", {9, 8}};
  R.AI8 = {-1, 0, 127};
  R.AU16 = {0, 65535};
  R.AI64 = {std::numeric_limits<std::int64_t>::max(), -1};
  R.AU64 = {1, std::numeric_limits<std::uint64_t>::max()};
  R.AF64 = {0.5, -0.0};
  R.AF32 = {3.25f};
  R.AFI32 = {FixedInt32(-1), FixedInt32(2)};
  R.AFU64 = {FixedUInt64(3)};
  R.AEnum = {TSmallEnum::B, TSmallEnum::C};
  // The 300-character string needs a two-byte length, and the empty first element checks that an
  // element without content is not dropped.
  R.ATexts = {"", "x", std::string(300, 'y')};
  // The default record in the middle must come back as an element of its own. It is still written,
  // with its zero number and empty string, so the array keeps three entries.
  R.AInner = {{1, "a", {}}, {}, {3, std::string(200, 'z'), {1}}};
  R.ABlobs = {{1}, {2, 3}};
  R.AArrays = {{1, 2}, {3}};
  return R;
}

TEST(ProtocolBufferSerializer, EveryFieldKindRoundTrips) {
  const TEverything Original = FullRecord();
  const TBytes Bytes = PB::Serialize(Original);
  TEverything Back;
  Back.NotSerialized = 5;
  PB::Deserialize(Back, Bytes.data(), Bytes.size());
  EXPECT_EQ(Back.NotSerialized, 0);  // the reset covers the whole record
  EXPECT_EQ(Back, Original);
  // Decoding again into the same record (storage kept by the reset) gives the same value.
  PB::Deserialize(Back, Bytes);
  EXPECT_EQ(Back, Original);
  // The identity-based entry points give the same bytes and value, and the field-by-field
  // writers of the description the same bytes as the record's compiled writer.
  const PB::TRecordTypeInfo& Info = PB::RegisterRecordTypeInfo<TEverything>();
  // These entry points get the type from the description and the record as an untyped pointer. The
  // pointer must therefore refer to a record of exactly the type described, which the compiler
  // cannot check here.
  EXPECT_EQ(PB::Serialize(Info, &Original), Bytes);
  PB::TWriter Writer;
  Info.SerializeFields(Writer, &Original);
  EXPECT_EQ(Writer.ToBytes(), Bytes);
  TEverything Third;
  PB::Deserialize(Info, &Third, Bytes.data(), Bytes.size());
  EXPECT_EQ(Third, Original);
}

// Has the same first field as the record with optionals and nothing else, so its encoding is what
// that record must produce when no optional is set.
struct TPlainOnly {
  std::int32_t Plain = 0;
  TX_PROTOBUF_RECORD(TPlainOnly, TX_SERIALIZE(1, Plain))
};

struct TWithOptionals {
  std::int32_t Plain = 0;
  std::optional<std::int32_t> OI32;
  std::optional<std::uint64_t> OU64;
  std::optional<std::string> OText;
  std::optional<double> ODouble;
  std::optional<FixedUInt32> OFixed;
  std::optional<bool> OFlag;
  bool operator==(const TWithOptionals&) const = default;
  TX_PROTOBUF_RECORD(TWithOptionals, TX_SERIALIZE(1, Plain), TX_SERIALIZE(2, OI32), TX_SERIALIZE(3, OU64),
                     TX_SERIALIZE(4, OText), TX_SERIALIZE(5, ODouble), TX_SERIALIZE(6, OFixed),
                     TX_SERIALIZE(7, OFlag))
};

// An optional field is written only when it holds a value, zero and empty values included,
// with its value's own encoding; absent in the input, it decodes as absent.
TEST(ProtocolBufferSerializer, OptionalFieldsAreWrittenOnlyWhenTheyHoldAValue) {
  TWithOptionals None;
  None.Plain = -3;
  EXPECT_EQ(PB::Serialize(None), PB::Serialize(TPlainOnly{-3}));

  TWithOptionals Zeros;
  // Each optional holds its type's zero value and must still appear. The expected bytes open with
  // 0800 for the plain field, then show key and zero for each optional: 2200 is an empty string,
  // 29 a double followed by eight zero bytes, and 35 a fixed number followed by four.
  Zeros.OI32 = 0, Zeros.OU64 = 0, Zeros.OText = "", Zeros.ODouble = 0.0, Zeros.OFixed = 0u, Zeros.OFlag = false;
  EXPECT_EQ(tx::txToHexString(PB::Serialize(Zeros)), "0800" "1000" "1800" "2200" "290000000000000000"
                                                      "3500000000" "3800");
  TWithOptionals Full;
  Full.OI32 = -1, Full.OU64 = std::numeric_limits<std::uint64_t>::max(), Full.OText = "t", Full.ODouble = 0.5;
  Full.OFixed = 7u, Full.OFlag = true;
  const PB::TRecordTypeInfo& Info = PB::RegisterRecordTypeInfo<TWithOptionals>();
  for (const TWithOptionals& Original : {None, Zeros, Full}) {
    const TBytes Bytes = PB::Serialize(Original);
    TWithOptionals Back = Full;  // every optional set before: the decode must clear them
    PB::Deserialize(Back, Bytes.data(), Bytes.size());
    EXPECT_EQ(Back, Original);
    PB::TWriter Writer;
    Info.SerializeFields(Writer, &Original);
    EXPECT_EQ(Writer.ToBytes(), Bytes);  // the field table writes what the compiled writer writes
  }
}

// Each case changes one field of a default record and looks for that field's bytes anywhere in the
// whole encoding. For I16, -300 becomes 599 in zigzag, which is written as d7 04 after the key 18.
// U8 is unsigned, so 200 goes out as c8 01 without zigzag.
TEST(ProtocolBufferSerializer, ScalarKindsUseTheirOwnEncodings) {
  struct TCase {
    std::function<void(TEverything&)> Set;
    const char* Hex;  // the field's bytes within the encoding
  };
  const std::vector<TCase> Cases{
      {[](TEverything& R) { R.I8 = -1; }, "0801"},
      {[](TEverything& R) { R.U8 = 200; }, "10c801"},
      {[](TEverything& R) { R.I16 = -300; }, "18d704"},
      {[](TEverything& R) { R.U32 = 4294967295u; }, "30ffffffff0f"},
      {[](TEverything& R) { R.I64 = -2; }, "3803"},
      {[](TEverything& R) { R.U64 = 1ull << 63; }, "4080808080808080808001"},
      {[](TEverything& R) { R.Flag = true; }, "4801"},
      {[](TEverything& R) { R.Long = TLongEnum::Q; }, "6080d0acf30e"},
      {[](TEverything& R) { R.F32 = 1.0f; }, "6d0000803f"},
      {[](TEverything& R) { R.FI32 = -1; }, "7dffffffff"},
      {[](TEverything& R) { R.FI64 = -1; }, "8901ffffffffffffffff"},
      {[](TEverything& R) {
         R.AI8 = {-1, 1};
       },
       "b2010201"
       "02"},
      {[](TEverything& R) { R.AFI32 = {FixedInt32(1)}; }, "e2010401000000"},
      {[](TEverything& R) {
         // Each inner array is one length-delimited block under the same five-byte key. The empty
         // one in the middle leaves no bytes, so the blocks for 1 and 2 are adjacent and a decoder
         // sees two elements where there were three.
         R.AArrays = {{1}, {}, {2}};
       },
       "faffffff0f0102faffffff0f0104"},
  };
  for (const TCase& C : Cases) {
    TEverything R;
    C.Set(R);
    EXPECT_NE(Encoded(R).find(C.Hex), std::string::npos) << C.Hex << " in " << Encoded(R);
  }
}

// Excess high bits are dropped without an error. 300 is 0x12C and leaves 0x2C, or 44, in a byte;
// 70000 leaves 4464 in 16 bits. The five-byte value is 0x1F0000000, of which the low 32 bits are
// 0xF0000000.
TEST(ProtocolBufferSerializer, VarintsWiderThanTheFieldAreCutAndBooleansStayValid) {
  // 300 into a byte, 70000 into 16 bits, a 64-bit value into 32 bits; 2 into a Boolean.
  const auto R = Decoded<TEverything>("10ac02 20f0a204 30808080801f 4802");
  EXPECT_EQ(R.U8, 300 & 0xFF);
  EXPECT_EQ(R.U16, 70000 & 0xFFFF);
  EXPECT_EQ(R.U32, 0xF0000000u);
  EXPECT_TRUE(R.Flag);
  // Had the decoder stored the raw 2 in the Boolean, 4802 could come out here; the value has to be
  // reduced to true when it is read.
  EXPECT_NE(Encoded(R).find("4801"), std::string::npos);  // re-encodes as true
}

struct TNested {
  TInner First;
  std::vector<TInner> More;
  TX_PROTOBUF_RECORD(TNested, TX_SERIALIZE(1, First), TX_SERIALIZE(2, More))
};

TEST(ProtocolBufferSerializer, NestedRecordsAreAlwaysWrittenAndLongOnesGetLongLengths) {
  // The nested record is written although it holds only defaults: 0a, a length of 4, then 0800 and
  // 1200. Its empty byte array and the empty array of records add nothing.
  EXPECT_EQ(Encoded(TNested{}), "0a0408001200");
  // Content of 127, 128, 16383 and 16384 bytes: the length prefix takes one, two, two and
  // three bytes.
  for (std::size_t TextSize : {123u, 124u, 16378u, 16379u, 20000u}) {
    // The content is two bytes for the number, one for the text key, the text's own length prefix
    // and the text. With 123 characters that is 2 + 1 + 1 + 123 = 127. From 128 characters on, the
    // inner prefix takes two bytes, so 16378 gives 2 + 1 + 2 + 16378 = 16383, and one character
    // more reaches 16384.
    TNested R;
    R.First.Name.assign(TextSize, 'q');
    // The default record after the long one would be misread if the long one's length were off by
    // even a byte.
    R.More = {R.First, {}};
    const TBytes Bytes = PB::Serialize(R);
    TNested Back;
    PB::Deserialize(Back, Bytes);
    EXPECT_EQ(Back.First, R.First) << TextSize;
    EXPECT_EQ(Back.More, R.More) << TextSize;
  }
  EXPECT_EQ(ToHex(PB::Serialize(TNested{{1, std::string(123, 'q'), {}}, {}})).substr(0, 6), "0a7f08");
  EXPECT_EQ(ToHex(PB::Serialize(TNested{{1, std::string(124, 'q'), {}}, {}})).substr(0, 8), "0a800108");
  EXPECT_EQ(ToHex(PB::Serialize(TNested{{1, std::string(16378, 'q'), {}}, {}})).substr(0, 8), "0aff7f08");
  EXPECT_EQ(ToHex(PB::Serialize(TNested{{1, std::string(16379, 'q'), {}}, {}})).substr(0, 10), "0a80800108");
}

// Members outside the field list: one where the listed fields alone would leave padding,
// one after them.
struct THiddenInPadding {
  std::int8_t A = 0;
  // B is aligned to four bytes, so this member sits in a gap that would exist without it. The
  // record's size is the same either way, and size alone cannot reveal that a member is missing
  // from the list.
  std::int8_t Hidden = 3;
  std::int32_t B = 0;
  TX_PROTOBUF_RECORD(THiddenInPadding, TX_SERIALIZE(1, A), TX_SERIALIZE(2, B))
};
struct THiddenAtEnd {
  std::int8_t A = 0;
  std::int32_t B = 0;
  std::string Hidden = "initial";
  TX_PROTOBUF_RECORD(THiddenAtEnd, TX_SERIALIZE(1, A), TX_SERIALIZE(2, B))
};

// Members outside the list go back to their own default initializers, here 3 and "initial", and
// not to zero. Leaving the old values in place would let data from one message leak into the next
// when a record is reused.
TEST(ProtocolBufferSerializer, DecodingResetsMembersOutsideTheFieldListToo) {
  const TBytes Data = Hex("0802");
  THiddenInPadding InPadding;
  InPadding.Hidden = 9;
  PB::Deserialize(InPadding, Data);
  EXPECT_EQ(InPadding.A, 1);
  EXPECT_EQ(InPadding.Hidden, 3);
  THiddenAtEnd AtEnd;
  AtEnd.Hidden = "changed";
  PB::Deserialize(AtEnd, Data);
  EXPECT_EQ(AtEnd.A, 1);
  EXPECT_EQ(AtEnd.Hidden, "initial");
}

// The decoder recognises a non-static Initialize without parameters and calls it between the reset
// and the reading of fields, so a value set there acts as the default for an absent field.
struct TWithInitialize {
  std::int32_t A = 0;
  std::int32_t B = 0;
  void Initialize() { A = 7; }
  TX_PROTOBUF_RECORD(TWithInitialize, TX_SERIALIZE(1, A), TX_SERIALIZE(2, B))
};

// Neither function has the form the decoder looks for: one is static and the other takes an
// argument. The flag would record a call of the static one.
struct TWithOtherInitializes {
  std::int32_t A = 0;
  static void Initialize() { Called = true; }
  void Initialize(int AValue) { A = AValue; }
  static inline bool Called = false;
  TX_PROTOBUF_RECORD(TWithOtherInitializes, TX_SERIALIZE(1, A))
};

// Empty input, with a null pointer, still resets the record: A becomes 0 and then 7 through
// Initialize, and B stays 0. With 0802 the field is read after Initialize has run, so A ends up as
// 1.
TEST(ProtocolBufferSerializer, InitializeRunsAfterTheResetOnlyWhenItIsAPlainProcedure) {
  TWithInitialize R{1, 2};
  PB::Deserialize(R, nullptr, 0);
  EXPECT_EQ(R.A, 7);
  EXPECT_EQ(R.B, 0);
  R = Decoded<TWithInitialize>("0802");
  EXPECT_EQ(R.A, 1);

  TWithOtherInitializes Other{3};
  PB::Deserialize(Other, nullptr, 0);
  EXPECT_EQ(Other.A, 0);
  EXPECT_FALSE(TWithOtherInitializes::Called);
}

// Listed fields with default member initializers: whether some member is left out of the
// list must not change what a decode of absent fields gives them.
struct TInnerWithDefaults {
  std::int32_t X = 7;
  std::string Text = "default";
  TX_PROTOBUF_RECORD(TInnerWithDefaults, TX_SERIALIZE(1, X), TX_SERIALIZE(2, Text))
};
struct TAllListedWithDefaults {
  std::int32_t X = 7;
  std::string Text = "default";
  std::vector<std::int32_t> Numbers = {1, 2};
  TInnerWithDefaults Inner;
  TX_PROTOBUF_RECORD(TAllListedWithDefaults, TX_SERIALIZE(1, X), TX_SERIALIZE(2, Text),
                     TX_SERIALIZE(3, Numbers), TX_SERIALIZE(4, Inner))
};
// Differs from the record above by a single unlisted member, so any difference in how the listed
// fields are reset would come from that member.
struct TOneUnlistedWithDefaults {
  std::int32_t X = 7;
  std::string Text = "default";
  std::vector<std::int32_t> Numbers = {1, 2};
  TInnerWithDefaults Inner;
  std::int32_t Unlisted = 5;
  TX_PROTOBUF_RECORD(TOneUnlistedWithDefaults, TX_SERIALIZE(1, X), TX_SERIALIZE(2, Text),
                     TX_SERIALIZE(3, Numbers), TX_SERIALIZE(4, Inner))
};

// Expects zero, empty text and an empty array in place of the initializers 7, "default" and {1,
// 2}. The nested record follows the same rule, whether its key was absent or present with a length
// of zero.
template <class T>
void ExpectListedFieldsZero(const T& ARecord, const char* AInput) {
  EXPECT_EQ(ARecord.X, 0) << AInput;
  EXPECT_EQ(ARecord.Text, "") << AInput;
  EXPECT_TRUE(ARecord.Numbers.empty()) << AInput;
  EXPECT_EQ(ARecord.Inner.X, 0) << AInput;
  EXPECT_EQ(ARecord.Inner.Text, "") << AInput;
}

TEST(ProtocolBufferSerializer, AbsentListedFieldsDecodeAsZeroWhetherOrNotEveryMemberIsListed) {
  // Nothing at all, an unknown field only, and the nested record present but empty.
  for (const char* Input : {"", "7801", "2200"}) {
    TAllListedWithDefaults All;
    All.X = 3;
    All.Inner.X = 3;
    PB::Deserialize(All, Hex(Input));
    ExpectListedFieldsZero(All, Input);

    TOneUnlistedWithDefaults OneUnlisted;
    OneUnlisted.X = 3;
    OneUnlisted.Inner.X = 3;
    OneUnlisted.Unlisted = 9;
    PB::Deserialize(OneUnlisted, Hex(Input));
    ExpectListedFieldsZero(OneUnlisted, Input);
    // Here the initializer does count: the unlisted member returns from 9 to 5 while the listed
    // fields next to it become zero.
    EXPECT_EQ(OneUnlisted.Unlisted, 5) << Input;
  }
}

// --- Malformed input -------------------------------------------------------------------------

TEST(ProtocolBufferSerializer, ALengthPastTheEndIsUnexpectedEndWhateverItsSize) {
  // Each known length-delimited kind, with lengths one past the end, huge, and "negative".
  for (const char* Key : {"9a01", "a201", "aa01", "b201", "fa01", "8202", "8a02"}) {
    // Two bytes follow each length. So 03 is one too many, ffffffff0f is 2^32 - 1, or -1 if taken
    // as signed, 8080808008 is 2^31 and ffffffff07 is the largest signed 32-bit value. A check
    // that adds the length to the position in 32 bits could overflow on the large ones and let
    // them pass.
    for (const char* Length : {"03", "ffffffff0f", "8080808008", "ffffffff07"}) {
      const std::string Input = std::string(Key) + Length + "0102";
      EXPECT_EQ(SerializationError([&] { Decoded<TEverything>(Input); }), "Unexpected end of protocol buffer")
          << Input;
    }
  }
  // A nested record whose inner field runs past the nested block's own end.
  EXPECT_EQ(SerializationError([] { Decoded<TNested>("0a02 1205 6162636465"); }),
            "Unexpected end of protocol buffer");
}

// Covers a key without a value, varints that never finish, a float and a double with two bytes
// each, and a text key without a length. The record knows these tags, so the decoder must report
// the lack of data and not skip the rest, as it does for unknown fields.
TEST(ProtocolBufferSerializer, TruncatedKnownFieldsFail) {
  for (const char* Input : {"08", "0880", "6d0000", "710000", "9a01", "4080808080808080"})
    EXPECT_EQ(SerializationError([&] { Decoded<TEverything>(Input); }), "Unexpected end of protocol buffer")
        << Input;
}

TEST(ProtocolBufferSerializer, APackedArrayEndingInsideAnElementIsAnAssertionFailure) {
  // AI64 (tag 24): the block says 1 byte, but its varint goes on into the next byte.
  EXPECT_TRUE(RaisesAssertion([] { Decoded<TEverything>("c20101 8001 0801"); }));
  // AF32 (tag 27): 3 bytes of a 4-byte float, more bytes after the block.
  EXPECT_TRUE(RaisesAssertion([] { Decoded<TEverything>("da0103 000080 3f00"); }));
  // The same at the very end of the input is a plain truncation.
  EXPECT_EQ(SerializationError([] { Decoded<TEverything>("da0103 000080"); }),
            "Unexpected end of protocol buffer");
  // A key whose varint is longer than five bytes.
  EXPECT_TRUE(RaisesAssertion([] { Decoded<TEverything>("ffffffffff01"); }));
}

// Builds records nested N levels deep below the outermost one, at compile time. It is the way to
// get deep nesting here, since a record type that contains itself is refused at registration.
template <int N>
struct TChain {
  TChain<N - 1> Inner;
  TX_PROTOBUF_RECORD(TChain, TX_SERIALIZE(1, Inner))
};
// Ends the template recursion with an ordinary number, so that the innermost record has a field to
// list.
template <>
struct TChain<0> {
  std::int32_t Value = 0;
  TX_PROTOBUF_RECORD(TChain, TX_SERIALIZE(1, Value))
};

TEST(ProtocolBufferSerializer, NestingDeeperThanTheLimitIsRejected) {
  // Ties the constant to the chain lengths 100 and 101 used below. When the limit changes,
  // compilation stops here and both chains must be changed with it.
  static_assert(PB::kMaxNestingDepth == 100);
  TChain<100> Deepest;
  TBytes Bytes = PB::Serialize(Deepest);
  EXPECT_NO_THROW(PB::Deserialize(Deepest, Bytes));
  TChain<101> TooDeep;
  // Writing the deeper chain has to succeed, because the limit is checked on decoding; only the
  // read below may raise the error.
  Bytes = PB::Serialize(TooDeep);
  EXPECT_EQ(SerializationError([&] { PB::Deserialize(TooDeep, Bytes); }),
            "Protocol buffer nested too deeply");
}

// --- Registration ----------------------------------------------------------------------------

struct TNoFieldList {
  std::int32_t A = 0;
};
// Uses the macro but lists nothing, which gives a different error from a type that has no macro at
// all.
struct TNoFields {
  std::int32_t A = 0;
  TX_PROTOBUF_RECORD(TNoFields)
};
struct TTagZero {
  std::int32_t A = 0;
  TX_PROTOBUF_RECORD(TTagZero, TX_SERIALIZE(0, A))
};
// One above the largest tag: 0x20000000 shifted left by three bits for the wire type no longer
// fits into 32 bits.
struct TTagTooLarge {
  std::int32_t A = 0;
  TX_PROTOBUF_RECORD(TTagTooLarge, TX_SERIALIZE(0x20000000, A))
};
struct TTagNegative {
  std::int32_t A = 0;
  TX_PROTOBUF_RECORD(TTagNegative, TX_SERIALIZE(-1, A))
};
// The two equal tags are separated by another field, so comparing neighbours would not find them.
// The error names the later field, C.
struct TDuplicateTag {
  std::int32_t A = 0;
  std::int32_t B = 0;
  std::int32_t C = 0;
  TX_PROTOBUF_RECORD(TDuplicateTag, TX_SERIALIZE(3, A), TX_SERIALIZE(1, B), TX_SERIALIZE(3, C))
};
struct TLongDouble {
  long double A = 0;
  TX_PROTOBUF_RECORD(TLongDouble, TX_SERIALIZE(1, A))
};
// In C++ char is a type of its own, distinct from both signed and unsigned 8-bit integers. It is
// refused although those two are supported.
struct TCharacter {
  char A = 0;
  TX_PROTOBUF_RECORD(TCharacter, TX_SERIALIZE(1, A))
};
struct TPointer {
  int* A = nullptr;
  TX_PROTOBUF_RECORD(TPointer, TX_SERIALIZE(1, A))
};
struct TStaticArray {
  std::array<int, 2> A{};
  TX_PROTOBUF_RECORD(TStaticArray, TX_SERIALIZE(1, A))
};
struct TMap {
  std::map<int, int> A;
  TX_PROTOBUF_RECORD(TMap, TX_SERIALIZE(1, A))
};
struct TCharArray {
  std::vector<char> A;
  TX_PROTOBUF_RECORD(TCharArray, TX_SERIALIZE(1, A))
};
// The standard library stores this vector as packed bits, so its elements cannot be addressed like
// those of other vectors.
struct TBoolArray {
  std::vector<bool> A;
  TX_PROTOBUF_RECORD(TBoolArray, TX_SERIALIZE(1, A))
};
// An array of number arrays works because each inner array is one packed block. Strings are
// written one key at a time, so no single block could mark where an inner array ends.
struct TArrayOfTextArrays {
  std::vector<std::vector<std::string>> A;
  TX_PROTOBUF_RECORD(TArrayOfTextArrays, TX_SERIALIZE(1, A))
};
// The fault lies in the type of the second field, and the message names that inner type and not
// the record being registered.
struct TNestedWithoutList {
  std::int32_t A = 0;
  TNoFieldList B;
  TX_PROTOBUF_RECORD(TNestedWithoutList, TX_SERIALIZE(1, A), TX_SERIALIZE(2, B))
};
enum class TSignedEnum : std::int32_t { A, B };
struct TSignedEnumField {
  TSignedEnum A = TSignedEnum::A;
  TX_PROTOBUF_RECORD(TSignedEnumField, TX_SERIALIZE(1, A))
};
struct TOptionalArray {
  std::optional<std::vector<std::int32_t>> A;
  TX_PROTOBUF_RECORD(TOptionalArray, TX_SERIALIZE(1, A))
};
struct TOptionalBytes {
  std::optional<TBytes> A;
  TX_PROTOBUF_RECORD(TOptionalBytes, TX_SERIALIZE(1, A))
};
// A vector of the enclosing type is legal C++, but describing the record would need its own
// unfinished description first. Registration has to notice the cycle and raise an error instead of
// recursing without end.
struct TSelfContaining {
  std::int32_t A = 0;
  std::vector<TSelfContaining> Children;
  TX_PROTOBUF_RECORD(TSelfContaining, TX_SERIALIZE(1, A), TX_SERIALIZE(2, Children))
};

// A type that registers without trouble gives the fixed "no error" text, so a check that has
// stopped working is reported as a mismatch.
template <class T>
std::string RegistrationError() {
  return SerializationError([] { PB::RegisterRecordTypeInfo<T>(); });
}

// Some messages use the bare name given to the macro, others the full C++ type name with its
// namespace. Expected texts such as the one with 2ul depend on how the compiler and the standard
// library spell a type, so a different toolchain can change them without any change in behaviour.
TEST(ProtocolBufferRegistry, RaisesEveryRegistrationErrorWithItsMessage) {
  EXPECT_EQ(RegistrationError<TNoFieldList>(),
            "Unable to get data type for type (anonymous namespace)::TNoFieldList");
  EXPECT_EQ(RegistrationError<TNoFields>(),
            "Unable register record type TNoFields. It does not contain any [Serialize] fields");
  EXPECT_EQ(RegistrationError<TTagZero>(), "Invalid serialization tag value for TTagZero.A");
  EXPECT_EQ(RegistrationError<TTagTooLarge>(), "Invalid serialization tag value for TTagTooLarge.A");
  EXPECT_EQ(RegistrationError<TTagNegative>(), "Invalid serialization tag value for TTagNegative.A");
  EXPECT_EQ(RegistrationError<TDuplicateTag>(), "Duplicate tag 3 for TDuplicateTag.C");
  EXPECT_EQ(RegistrationError<TLongDouble>(), "Unsupported data type \"long double\" for TLongDouble.A");
  EXPECT_EQ(RegistrationError<TCharacter>(), "Unsupported data type \"char\" for TCharacter.A");
  EXPECT_EQ(RegistrationError<TPointer>(), "Unsupported data type \"int*\" for TPointer.A");
  EXPECT_EQ(RegistrationError<TStaticArray>(),
            "Unsupported data type \"std::array<int, 2ul>\" for TStaticArray.A");
  // Just the first 32 characters are compared, up to and including the opening bracket, because
  // the rest spells out the map's template arguments in full.
  EXPECT_EQ(RegistrationError<TMap>().substr(0, 32), "Unsupported data type \"std::map<");
  EXPECT_EQ(RegistrationError<TCharArray>(),
            "Unsupported element type for array type std::vector<char, std::allocator<char> >");
  EXPECT_EQ(RegistrationError<TBoolArray>(),
            "Cannot get type information for array type std::vector<bool, std::allocator<bool> >");
  EXPECT_EQ(RegistrationError<TArrayOfTextArrays>().find(
                "Unsupported element type for array type std::vector<std::vector<std::__cxx11::basic_string"),
            0u);
  // An optional holds a scalar or a string; byte arrays and arrays are absent when empty.
  EXPECT_EQ(RegistrationError<TOptionalArray>().substr(0, 38), "Unsupported data type \"std::optional<s");
  EXPECT_EQ(RegistrationError<TOptionalBytes>().substr(0, 38), "Unsupported data type \"std::optional<s");
  EXPECT_EQ(RegistrationError<TNestedWithoutList>(),
            "Unable to get data type for type (anonymous namespace)::TNoFieldList");
  EXPECT_EQ(
      RegistrationError<TSelfContaining>(),
      "Record type (anonymous namespace)::TSelfContaining contains itself; recursive record types are not "
      "supported");
  // An enumeration with a signed base ends in an assertion failure and not in a serialization
  // error, so it needs the other helper.
  EXPECT_TRUE(RaisesAssertion([] { PB::RegisterRecordTypeInfo<TSignedEnumField>(); }));
}

// A failed attempt must leave nothing behind that a second one could mistake for a finished
// description. Serialize and Deserialize register the type themselves and so raise the same error,
// even when the input is empty.
TEST(ProtocolBufferRegistry, AFailedRegistrationFailsAgainTheSameWayAndThroughSerialize) {
  EXPECT_EQ(RegistrationError<TDuplicateTag>(), "Duplicate tag 3 for TDuplicateTag.C");
  EXPECT_EQ(SerializationError([] { PB::Serialize(TDuplicateTag{}); }),
            "Duplicate tag 3 for TDuplicateTag.C");
  TDuplicateTag R;
  EXPECT_EQ(SerializationError([&] { PB::Deserialize(R, nullptr, 0); }),
            "Duplicate tag 3 for TDuplicateTag.C");
}

TEST(ProtocolBufferRegistry, DescribesFieldsInDeclarationOrderWithTheirOffsets) {
  const PB::TRecordTypeInfo& Info = PB::RegisterRecordTypeInfo<TArrayAndMarker>();
  // Comparing addresses shows that a repeated registration returns the existing description and
  // does not build a second one.
  EXPECT_EQ(&Info, &PB::RegisterRecordTypeInfo<TArrayAndMarker>());
  EXPECT_EQ(Info.FName, "TArrayAndMarker");
  EXPECT_EQ(Info.FTypeInfo, std::type_index(typeid(TArrayAndMarker)));
  EXPECT_EQ(Info.FSize, static_cast<std::int32_t>(sizeof(TArrayAndMarker)));
  ASSERT_EQ(Info.FFields.size(), 3u);
  EXPECT_EQ(Info.FFields[1].FTag, 2);
  EXPECT_EQ(Info.FFields[1].FOffset, static_cast<std::int32_t>(offsetof(TArrayAndMarker, Marker)));
  EXPECT_EQ(Info.FFields[1].FParam, nullptr);
  // The cast below is unchecked, so a missing parameter has to end the test here. Reading the
  // parameter as an array description is valid because field 0 is an array; the plain number in
  // field 1 has none.
  ASSERT_NE(Info.FFields[0].FParam, nullptr);
  const auto& Names = static_cast<const PB::TArrayTypeInfo&>(*Info.FFields[0].FParam);
  EXPECT_EQ(Names.FElementType, std::type_index(typeid(std::string)));
  EXPECT_FALSE(Names.FPacked);
  EXPECT_EQ(Info.FFields[2].FSerializeProc, &PB::SerializeDynArrayPacked);
}

// Used by the thread test alone, so that its first registration takes place while the threads
// compete for it.
struct TConcurrent {
  std::int32_t A = 0;
  std::vector<TInner> B;
  TX_PROTOBUF_RECORD(TConcurrent, TX_SERIALIZE(1, A), TX_SERIALIZE(2, B))
};

TEST(ProtocolBufferRegistry, ThreadsRegisteringTheSameTypeAtOnceShareOneDescription) {
  constexpr int kThreads = 8;
  std::vector<const PB::TRecordTypeInfo*> Seen(kThreads);
  std::vector<TBytes> Bytes(kThreads);
  // Works as a starting gate: each thread counts itself in and waits until all eight have arrived.
  // Without it the first thread could finish registering before the others start, and nothing
  // would be tested.
  std::atomic<int> Ready{0};
  std::vector<std::thread> Threads;
  for (int I = 0; I < kThreads; ++I)
    Threads.emplace_back([&, I] {
      ++Ready;
      while (Ready.load() < kThreads) std::this_thread::yield();
      // Each thread writes only to its own element of vectors sized beforehand, so no lock is
      // needed. The results are read after the joins.
      Seen[static_cast<size_t>(I)] = &PB::RegisterRecordTypeInfo<TConcurrent>();
      Bytes[static_cast<size_t>(I)] = PB::Serialize(TConcurrent{I, {{I, "x", {}}}});
    });
  for (std::thread& T : Threads) T.join();
  for (int I = 0; I < kThreads; ++I) {
    EXPECT_EQ(Seen[static_cast<size_t>(I)], Seen[0]);
    TConcurrent Back;
    PB::Deserialize(Back, Bytes[static_cast<size_t>(I)]);
    EXPECT_EQ(Back.A, I);
    // Stops the test before the element access below if the array came back empty.
    ASSERT_EQ(Back.B.size(), 1u);
    EXPECT_EQ(Back.B[0].Id, I);
  }
}

}  // namespace
