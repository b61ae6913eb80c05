// Our encoder and decoder against Google's implementation, through code that protoc generates
// for the same records: each side decodes what the other wrote, field by field, and with every
// field present both write the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Tarnix.SysUtils.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"
#include "protobuf/x.Vesper.Protocol.h"
#include "tests/protobuf/InteropSupport.h"
#include "tests/protobuf/LogRecordSamples.h"
#include "x_vesper_protocol.pb.h"

namespace {

using tx::TBytes;
using tx::TtxLogMessageProtocol;
using PB = tx::TtxProtocolBuffer;

// Google's C++ classes hold byte fields in std::string. Copying by iterators keeps the length, so
// zero bytes inside the data survive.
std::string AsString(const TBytes& ABytes) {
  return std::string(ABytes.begin(), ABytes.end());
}
TBytes AsBytes(const std::string& AString) {
  return TBytes(AString.begin(), AString.end());
}

using pbtest::ToGoogle;

// Compares by value, so -0.0 and 0.0 count as equal here; the tests' comparison of encoded bytes
// is what tells them apart.
void ExpectSame(const tidal::interop::LogMessage& G, const TtxLogMessageProtocol& A) {
  EXPECT_EQ(G.messagetext(), A.MessageText);
  EXPECT_EQ(G.level(), A.Level);
  EXPECT_EQ(G.processid(), A.ProcessId);
  EXPECT_EQ(G.threadid(), A.ThreadId);
  EXPECT_EQ(G.appname(), A.AppName);
  EXPECT_EQ(G.timestamp(), A.TimeStamp);
  EXPECT_EQ(G.dataformat(), A.DataFormat);
  EXPECT_EQ(AsBytes(G.data()), A.Data);
  EXPECT_EQ(G.logclass(), A.LogClass);
  EXPECT_EQ(G.clientid(), A.ClientID);
  EXPECT_EQ(AsBytes(G.messagedata()), A.MessageData);
  // Google's getter returns an empty string for an absent field too, so has_senderid() is needed
  // to tell absent from present but empty.
  EXPECT_EQ(G.has_senderid() ? std::optional(G.senderid()) : std::nullopt, A.SenderId);
  EXPECT_EQ(G.has_sequence() ? std::optional(G.sequence()) : std::nullopt, A.Sequence);
  EXPECT_EQ(G.has_hostname() ? std::optional(G.hostname()) : std::nullopt, A.HostName);
}

// Records that both implementations must agree on. The first has to stay HiRecord(), because the
// test of the 40-byte entry takes it by index.
std::vector<TtxLogMessageProtocol> Samples() {
  std::vector<TtxLogMessageProtocol> Result;
  Result.push_back(pbtest::HiRecord());  // the 40-byte entry
  Result.push_back(TtxLogMessageProtocol{});

  TtxLogMessageProtocol Full;
  // The three escaped bytes are a single UTF-8 character, so the length in bytes differs from the
  // length in characters.
  Full.MessageText = "Connection to db01 lost after 3 retries \xE2\x80\x94 giving up";
  Full.Level = tx::txLogLevelValue(tx::TtxLogLevel::Error);
  Full.ProcessId = 4294967295u;
  // Four different bytes, so a wrong byte order would change the value; on the wire they go as 78
  // 56 34 12.
  Full.ThreadId = 0x12345678;
  Full.AppName = "OrderService";
  Full.TimeStamp = 45123.5678901234;
  Full.DataFormat = tx::LOG_FORMAT_ALIVE;
  // Includes a zero byte and values above 0x7F, which would expose text handling that stops at
  // zero or mixes up signs.
  Full.Data = {0, 1, 2, 0x7F, 0x80, 0xFF};
  Full.LogClass = "Orders.Persistence";
  Full.ClientID = -1.5e300;
  // A length above 127 needs a second length byte: 300 is written as AC 02.
  Full.MessageData = TBytes(300, 0x5A);
  Result.push_back(Full);

  TtxLogMessageProtocol Extremes;
  // Long enough for a three-byte length: 20000 is written as A0 9C 01.
  Extremes.MessageText = std::string(20000, 'x');
  // Level travels in zigzag form, as the 40-byte entry shows by writing 2 as 04. The lowest value
  // therefore becomes 4294967295, the largest that 32 bits hold.
  Extremes.Level = std::numeric_limits<std::int32_t>::min();
  Extremes.DataFormat = std::numeric_limits<std::int32_t>::max();
  Extremes.TimeStamp = -0.0;
  // The smallest positive double, which would turn to zero if a conversion on the way rounded it.
  Extremes.ClientID = std::numeric_limits<double>::denorm_min();
  Extremes.SenderId = "";  // present, though empty
  Extremes.Sequence = std::numeric_limits<std::uint64_t>::max();
  Result.push_back(Extremes);

  // The one sample with all three sender's fields present; the one before leaves HostName absent.
  TtxLogMessageProtocol Numbered = pbtest::HiRecord();
  Numbered.SenderId = "5f0c8e2a9d3b4716";
  Numbered.Sequence = 1;
  Numbered.HostName = "db01";
  Result.push_back(Numbered);
  return Result;
}

TEST(ProtocolBufferInterop, TheFortyByteEntryIsWhatGoogleWrites) {
  const TtxLogMessageProtocol Hi = Samples()[0];
  const TBytes Ours = PB::Serialize(Hi);
  EXPECT_EQ(tx::txToHexString(Ours), pbtest::kHiRecordHex);
  EXPECT_EQ(Ours.size(), 40u);
  // Ties the fixed hex text to Google's real output, so the constant cannot drift from what both
  // sides write.
  EXPECT_EQ(AsBytes(ToGoogle(Hi).SerializeAsString()), Ours);
}

TEST(ProtocolBufferInterop, GoogleDecodesOurLogRecordsFieldByField) {
  for (const TtxLogMessageProtocol& A : Samples()) {
    const TBytes Ours = PB::Serialize(A);
    tidal::interop::LogMessage G;
    ASSERT_TRUE(G.ParseFromArray(Ours.data(), static_cast<int>(Ours.size())));
    ExpectSame(G, A);
    // Equal bytes depend on ToGoogle leaving empty byte fields and absent sender's fields unset,
    // as our encoder omits them. The label is cut to 20 characters because one sample's text has
    // 20000.
    EXPECT_EQ(AsBytes(ToGoogle(A).SerializeAsString()), Ours) << A.MessageText.substr(0, 20);
  }
}

TEST(ProtocolBufferInterop, WeDecodeGooglesLogRecordsFieldByField) {
  for (const TtxLogMessageProtocol& A : Samples()) {
    const std::string Theirs = ToGoogle(A).SerializeAsString();
    TtxLogMessageProtocol Back;
    PB::Deserialize(Back, Theirs.data(), Theirs.size());
    ExpectSame(ToGoogle(A), Back);
    EXPECT_EQ(Back, A);
  }
  // Google leaves out what is not set; those fields decode as zero or empty.
  tidal::interop::LogMessage Sparse;
  Sparse.set_appname("Sparse");
  Sparse.set_dataformat(tx::LOG_FORMAT_LIVE_WATCHES);
  const std::string Theirs = Sparse.SerializeAsString();
  TtxLogMessageProtocol Back;
  // Old content that must not survive: Deserialize has to clear fields missing from the input, not
  // merge into the record.
  Back.MessageText = "previous";
  PB::Deserialize(Back, Theirs.data(), Theirs.size());
  TtxLogMessageProtocol Expected;
  Expected.AppName = "Sparse";
  Expected.DataFormat = tx::LOG_FORMAT_LIVE_WATCHES;
  EXPECT_EQ(Back, Expected);
}

// A reader built before the sender's fields existed (Google's, and ours with the eleven
// fields alone) reads every record of today, those fields skipped and the rest unchanged.
struct TLogRecordV1 {
  std::string MessageText;
  std::int32_t Level = 0;
  tx::FixedUInt32 ProcessId;
  tx::FixedUInt32 ThreadId;
  std::string AppName;
  tx::TDateTime TimeStamp = 0;
  std::int32_t DataFormat = 0;
  TBytes Data;
  std::string LogClass;
  double ClientID = 0;
  TBytes MessageData;
  // The numbers, not the member names, tie these fields to the encoded data, so they must match
  // the numbers used by today's record.
  TX_PROTOBUF_RECORD(TLogRecordV1, TX_SERIALIZE(1, MessageText), TX_SERIALIZE(2, Level),
                     TX_SERIALIZE(3, ProcessId), TX_SERIALIZE(4, ThreadId), TX_SERIALIZE(5, AppName),
                     TX_SERIALIZE(6, TimeStamp), TX_SERIALIZE(7, DataFormat), TX_SERIALIZE(8, Data),
                     TX_SERIALIZE(9, LogClass), TX_SERIALIZE(10, ClientID), TX_SERIALIZE(11, MessageData))
};

TEST(ProtocolBufferInterop, ReadersOfTheElevenFieldsReadRecordsWithTheSendersFields) {
  for (const TtxLogMessageProtocol& A : Samples()) {
    SCOPED_TRACE(A.MessageText.substr(0, 20));
    const TBytes Ours = PB::Serialize(A);
    tidal::interop::LogMessageV1 G;
    ASSERT_TRUE(G.ParseFromArray(Ours.data(), static_cast<int>(Ours.size())));
    EXPECT_EQ(G.messagetext(), A.MessageText);
    EXPECT_EQ(G.appname(), A.AppName);
    EXPECT_EQ(AsBytes(G.messagedata()), A.MessageData);
    TLogRecordV1 Old;
    PB::Deserialize(Old, Ours.data(), Ours.size());
    // The two record types cannot be compared directly, so both are encoded again. For the sample
    // with SenderId, Sequence and HostName, both sides come out as the plain "hi" record.
    EXPECT_EQ(PB::Serialize(Old), PB::Serialize([&] {
                TtxLogMessageProtocol WithoutThem = A;
                WithoutThem.SenderId.reset();
                WithoutThem.Sequence.reset();
                WithoutThem.HostName.reset();
                return WithoutThem;
              }()));
  }
}

TEST(ProtocolBufferInterop, FieldsOfANewerRecordVersionAreSkipped) {
  tidal::interop::LogMessageWithExtra G;
  // The unknown fields come in several shapes, as each has to be skipped in its own way. This one
  // has a length that takes two bytes.
  G.set_extra(std::string(200, 'e'));
  G.set_extrafixed(99);
  // The nested record has a message text of its own. It must be skipped as a whole by its length,
  // or "nested" could end up in the outer MessageText.
  G.mutable_extranested()->set_messagetext("nested");
  G.set_messagetext("known");
  G.set_level(tx::LOG_LEVEL_ENTER_METHOD);
  const std::string Theirs = G.SerializeAsString();
  TtxLogMessageProtocol Back;
  PB::Deserialize(Back, Theirs.data(), Theirs.size());
  EXPECT_EQ(Back.MessageText, "known");
  EXPECT_EQ(Back.Level, tx::LOG_LEVEL_ENTER_METHOD);
  EXPECT_EQ(Back.AppName, "");
}

// --- Nested records and arrays ---------------------------------------------------------------

struct TInner {
  std::int32_t Id = 0;
  std::string Name;
  TBytes Blob;
  bool operator==(const TInner&) const = default;
  TX_PROTOBUF_RECORD(TInner, TX_SERIALIZE(1, Id), TX_SERIALIZE(2, Name), TX_SERIALIZE(3, Blob))
};

// Combines a nested record, arrays of records, numbers, text and bytes, and single numbers of
// several widths, so that each kind of member is held against Google's encoding.
struct TNested {
  TInner First;
  std::vector<TInner> More;
  std::vector<std::int32_t> Numbers;
  std::vector<std::string> Names;
  std::vector<TBytes> Blobs;
  std::vector<double> Samples;
  std::vector<std::uint64_t> Big;
  // This type stands for a number sent as four fixed bytes, as ProcessId is in the 40-byte entry.
  std::vector<tx::FixedUInt32> Fixed;
  std::int64_t Wide = 0;
  bool Flag = false;
  float Ratio = 0;
  std::uint32_t Count = 0;
  bool operator==(const TNested&) const = default;
  TX_PROTOBUF_RECORD(TNested, TX_SERIALIZE(1, First), TX_SERIALIZE(2, More), TX_SERIALIZE(3, Numbers),
                     TX_SERIALIZE(4, Names), TX_SERIALIZE(5, Blobs), TX_SERIALIZE(6, Samples),
                     TX_SERIALIZE(7, Big), TX_SERIALIZE(8, Fixed), TX_SERIALIZE(9, Wide),
                     TX_SERIALIZE(10, Flag), TX_SERIALIZE(11, Ratio), TX_SERIALIZE(12, Count))
};

// Sets Id and Name even when zero or empty but Blob only when it has content, matching what our
// encoder writes. G stays owned by the message that handed it out.
void SetInner(tidal::interop::Inner* G, const TInner& A) {
  G->set_id(A.Id);
  G->set_name(A.Name);
  if (!A.Blob.empty()) G->set_blob(AsString(A.Blob));
}

tidal::interop::Nested ToGoogle(const TNested& A) {
  tidal::interop::Nested G;
  // mutable_first() marks the nested record as present even when all its members are zero, which
  // the comparison of bytes needs for the default sample.
  SetInner(G.mutable_first(), A.First);
  for (const TInner& I : A.More) SetInner(G.add_more(), I);
  for (std::int32_t V : A.Numbers) G.add_numbers(V);
  for (const std::string& S : A.Names) G.add_names(S);
  for (const TBytes& B : A.Blobs) G.add_blobs(AsString(B));
  for (double V : A.Samples) G.add_samples(V);
  for (std::uint64_t V : A.Big) G.add_big(V);
  for (std::uint32_t V : A.Fixed) G.add_fixed(V);
  G.set_wide(A.Wide);
  G.set_flag(A.Flag);
  G.set_ratio(A.Ratio);
  G.set_count(A.Count);
  return G;
}

TInner FromGoogle(const tidal::interop::Inner& G) {
  // The values are matched to TInner's members by position, so this order must follow their
  // declaration.
  return {G.id(), G.name(), AsBytes(G.blob())};
}

TNested FromGoogle(const tidal::interop::Nested& G) {
  TNested A;
  A.First = FromGoogle(G.first());
  for (const auto& I : G.more()) A.More.push_back(FromGoogle(I));
  A.Numbers.assign(G.numbers().begin(), G.numbers().end());
  A.Names.assign(G.names().begin(), G.names().end());
  for (const std::string& B : G.blobs()) A.Blobs.push_back(AsBytes(B));
  A.Samples.assign(G.samples().begin(), G.samples().end());
  A.Big.assign(G.big().begin(), G.big().end());
  for (std::uint32_t V : G.fixed()) A.Fixed.emplace_back(V);
  A.Wide = G.wide();
  A.Flag = G.flag();
  A.Ratio = G.ratio();
  A.Count = G.count();
  return A;
}

std::vector<TNested> NestedSamples() {
  TNested Full;
  Full.First = {-5, "first", {1, 2, 3}};
  // The empty record in the middle must keep its place in the array. The 500 and 129 byte contents
  // push lengths past the one-byte limit of 127.
  Full.More = {
      {1, "a", {}}, {}, {std::numeric_limits<std::int32_t>::min(), std::string(500, 'm'), TBytes(129, 7)}};
  Full.Numbers = {0, -1, 1, std::numeric_limits<std::int32_t>::max(),
                  std::numeric_limits<std::int32_t>::min()};
  // 16384 is the first length that needs three bytes; the empty name must still count as an
  // element.
  Full.Names = {"", "x", std::string(16384, 'n')};
  Full.Blobs = {{0}, TBytes(200, 0xEE)};
  Full.Samples = {0.25, -1e-300, 1e300};
  Full.Big = {0, 1ull << 63, std::numeric_limits<std::uint64_t>::max()};
  Full.Fixed = {tx::FixedUInt32(0), tx::FixedUInt32(0xFFFFFFFF)};
  Full.Wide = std::numeric_limits<std::int64_t>::min();
  Full.Flag = true;
  Full.Ratio = 0.1f;
  // Above the highest signed 32-bit value, so treating it as signed would make it negative.
  Full.Count = 4000000000u;
  TNested ManyNumbers;
  // Gives 858 numbers from -3000000 to 2999000, a long array whose elements differ in sign and
  // size.
  for (std::int32_t I = -3000; I < 3000; I += 7) ManyNumbers.Numbers.push_back(I * 1000);
  return {TNested{}, Full, ManyNumbers};
}

TEST(ProtocolBufferInterop, NestedRecordsAndArraysMatchGoogleBothWays) {
  for (const TNested& A : NestedSamples()) {
    const TBytes Ours = PB::Serialize(A);
    tidal::interop::Nested G;
    ASSERT_TRUE(G.ParseFromArray(Ours.data(), static_cast<int>(Ours.size())));
    EXPECT_EQ(FromGoogle(G), A);

    const std::string Theirs = ToGoogle(A).SerializeAsString();
    // Stricter than decoding: a reader accepts number arrays both packed and element by element,
    // so only the bytes show that we chose the same form as Google.
    EXPECT_EQ(AsBytes(Theirs), Ours);
    TNested Back;
    PB::Deserialize(Back, Theirs.data(), Theirs.size());
    EXPECT_EQ(Back, A);
  }
}

}  // namespace
