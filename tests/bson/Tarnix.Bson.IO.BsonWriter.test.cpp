// The binary document writer: the bytes of every kind, the state machine, the checks that
// keep a written document readable, and the entry points that write values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "platform/Exceptions.h"
#include "tests/bson/BsonBytes.h"
#include "tests/bson/ExpectError.h"

namespace {

using namespace tx;
using bsontest::Doc;
using bsontest::ExpectError;
using bsontest::Hex;
using bsontest::ToHex;

// The state tests compare this whole text, since ExpectError matches messages exactly. A write
// refused for another reason, such as a bad argument, therefore cannot pass as a refusal by state.
constexpr const char* kStateError = "Cannot write Bson/Json element in current state";

// Sizes are little-endian and count their own four bytes and the final zero. For {"a": 1} that is
// 4 + 1 (type) + 2 (name and zero) + 4 (value) + 1 = 12, written 0C000000. For "x" the array takes
// 4 + 2 * 7 + 1 = 19 (13 hex), and the document around it 4 + 1 + 2 + 19 + 1 = 27 (1B hex).
TEST(BsonWriter, TheFourDocumentsOfTheFormatsOwnExamples) {
  struct {
    TtxBsonDocument Document;
    const char* Bytes;
  } Cases[] = {
      {TtxBsonDocument::Create(), "05000000 00"},
      {TtxBsonDocument::Create("a", 1), "0C000000 10 6100 01000000 00"},
      {TtxBsonDocument::Create("s", "hi"), "0F000000 02 7300 03000000 686900 00"},
      {TtxBsonDocument::Create("x", TtxBsonArray::Create().Add(5).Add(6)),
       "1B000000 04 7800 13000000 10 3000 05000000 10 3100 06000000 00 00"},
  };
  for (const auto& C : Cases) {
    // The expected text goes through Hex and ToHex so that its grouping spaces do not matter and a
    // failure prints both sides in the same form.
    EXPECT_EQ(ToHex(C.Document.ToBson()), ToHex(Hex(C.Bytes))) << C.Document.ToJson();
    EXPECT_EQ(TtxBsonDocument::Load(Hex(C.Bytes)), C.Document) << C.Bytes;
  }
}

// Every kind as the element "a" of a document; each reads back to an equal value, but
// binary data of sub-type OldBinary, which is written as sub-type Binary.
TEST(BsonWriter, EveryKindHasTheBytesOfTheFormatAndReadsBack) {
  // Code with scope carries a total size of its own, ahead of the code's length: 4 for itself, 4 +
  // 2 for the code "f" and 12 for this scope give 22, the 16000000 in its row.
  const TtxBsonDocument Scope = TtxBsonDocument::Create("x", 1);
  // Each row gives only the type byte, the name and the value; Doc puts the size and the final
  // zero around them. In the timestamp row the second argument of Create comes first in the bytes,
  // so Create(1, 2) gives 02000000 01000000.
  struct {
    TtxBsonValue Value;
    const char* Element;
  } Cases[] = {
      {1.5, "01 6100 000000000000F83F"},
      {"hi", "02 6100 03000000 686900"},
      {TtxBsonDocument::Create("b", 1), "03 6100 0C000000 10 6200 01000000 00"},
      {TtxBsonArray::Create().Add(true), "04 6100 09000000 08 3000 01 00"},
      {TtxBsonBinaryData::Create({1, 2}, TtxBsonBinarySubType::UserDefined), "05 6100 02000000 80 0102"},
      {TtxBsonBinaryData::Create({}, TtxBsonBinarySubType::Function), "05 6100 00000000 01"},
      {TtxBsonUndefined::Value(), "06 6100"},
      {TtxObjectId("000000010000020304000005"), "07 6100 000000010000020304000005"},
      {true, "08 6100 01"},
      {false, "08 6100 00"},
      {TtxBsonDateTime::Create(std::int64_t{-1}), "09 6100 FFFFFFFFFFFFFFFF"},
      {TtxBsonNull::Value(), "0A 6100"},
      {TtxBsonRegularExpression::Create("ab", "i"), "0B 6100 616200 6900"},
      {TtxBsonRegularExpression::Create("", ""), "0B 6100 00 00"},
      {TtxBsonJavaScript::Create("f"), "0D 6100 02000000 6600"},
      {TtxBsonSymbolTable::Lookup("s"), "0E 6100 02000000 7300"},
      {TtxBsonJavaScriptWithScope::Create("f", Scope),
       "0F 6100 16000000 02000000 6600 0C000000 10 7800 01000000 00"},
      {-1, "10 6100 FFFFFFFF"},
      {TtxBsonTimestamp::Create(1, 2), "11 6100 02000000 01000000"},
      {std::int64_t{5}, "12 6100 0500000000000000"},
      {TtxBsonMaxKey::Value(), "7F 6100"},
      {TtxBsonMinKey::Value(), "FF 6100"},
  };
  for (const auto& C : Cases) {
    const TtxBsonDocument D = TtxBsonDocument::Create("a", C.Value);
    EXPECT_EQ(ToHex(D.ToBson()), ToHex(Doc(C.Element))) << C.Element;
    EXPECT_EQ(TtxBsonDocument::Load(Doc(C.Element)), D) << C.Element;
  }
  // OldBinary goes out as Binary without an inner length.
  const TtxBsonDocument Old =
      TtxBsonDocument::Create("a", TtxBsonBinaryData::Create({1, 2}, TtxBsonBinarySubType::OldBinary));
  // The count is 2, the bytes themselves. In the old layout it would be 6, with sub-type 02 and a
  // second length of 2 before the bytes. This case stays out of the table because the value read
  // back has another sub-type than the source, so the two would not compare equal.
  EXPECT_EQ(ToHex(Old.ToBson()), ToHex(Doc("05 6100 02000000 00 0102")));
}

TEST(BsonWriter, ArrayElementsAreNamedByTheirIndexPastOneThousand) {
  TtxBsonArray A = TtxBsonArray::Create();
  // The bound is inclusive: 1001 items, so that the last index name has four digits. Each value
  // equals its index, which lets one element's bytes show that name and value belong together.
  for (int I = 0; I <= 1000; ++I) A.Add(I);
  const TBytes B = TtxBsonDocument::Create("x", A).ToBson();
  // The last element of the array, then its end and the document's end.
  const TBytes Tail = Hex("10 3130303000 E8030000 00 00");
  // This must stop the test: with fewer bytes than the tail, the subtraction below would form an
  // iterator before the start of the buffer.
  ASSERT_GT(B.size(), Tail.size());
  EXPECT_EQ(ToHex(TBytes(B.end() - static_cast<std::ptrdiff_t>(Tail.size()), B.end())), ToHex(Tail));
  const TBytes Item999 = Hex("10 39393900 E7030000");
  // The last three-digit name is searched for rather than looked up at an offset, as the widths of
  // all names before it would go into that offset.
  EXPECT_NE(std::search(B.begin(), B.end(), Item999.begin(), Item999.end()), B.end());
  EXPECT_EQ(TtxBsonDocument::Load(B)["x"], TtxBsonValue(A));
}

// The checked operations, one by one, write the same bytes as the walk of a whole value.
TEST(BsonWriter, CheckedOperationsWriteWhatTheWalkWrites) {
  // The document built here is the reference. The calls below must follow its order of elements,
  // since the results are compared byte for byte.
  const TtxBsonDocument Scope = TtxBsonDocument::Create("x", 1);
  const TtxBsonDocument D = TtxBsonDocument::Create()
                                .Add("d", 1.5)
                                .Add("s", "t")
                                .Add("arr", TtxBsonArray::Create().Add(1).Add("two"))
                                .Add("bin", TtxBsonBinaryData::Create({7}, TtxBsonBinarySubType::MD5))
                                .Add("u", TtxBsonUndefined::Value())
                                .Add("oid", TtxObjectId("000000010000020304000005"))
                                .Add("b", true)
                                .Add("dt", TtxBsonDateTime::Create(std::int64_t{7}))
                                .Add("n", TtxBsonNull::Value())
                                .Add("re", TtxBsonRegularExpression::Create("p", "o"))
                                .Add("js", TtxBsonJavaScript::Create("c"))
                                .Add("sym", TtxBsonSymbolTable::Lookup("y"))
                                .Add("jws", TtxBsonJavaScriptWithScope::Create("c", Scope))
                                .Add("i", 3)
                                .Add("ts", TtxBsonTimestamp::Create(std::int64_t{9}))
                                .Add("l", std::int64_t{1} << 40)
                                .Add("max", TtxBsonMaxKey::Value())
                                .Add("min", TtxBsonMinKey::Value());
  TtxBsonWriter W;
  W.WriteStartDocument();
  W.WriteDouble("d", 1.5);
  W.WriteString("s", "t");
  // Only the array itself is named. Its items are written without names, and the writer supplies
  // "0" and "1"; the comparison with the walk's bytes would show a wrong one.
  W.WriteStartArray("arr");
  W.WriteInt32(1);
  W.WriteString("two");
  W.WriteEndArray();
  W.WriteBinaryData("bin", TtxBsonBinaryData::Create({7}, TtxBsonBinarySubType::MD5));
  W.WriteUndefined("u");
  W.WriteObjectId("oid", TtxObjectId("000000010000020304000005"));
  W.WriteBoolean("b", true);
  W.WriteDateTime("dt", 7);
  W.WriteNull("n");
  W.WriteRegularExpression("re", TtxBsonRegularExpression::Create("p", "o"));
  W.WriteJavaScript("js", "c");
  W.WriteSymbol("sym", "y");
  // This writes the code and leaves the value open: the next thing written has to be the scope
  // document, which is why WriteStartDocument follows without a name.
  W.WriteJavaScriptWithScope("jws", "c");
  W.WriteStartDocument();
  W.WriteInt32("x", 1);
  W.WriteEndDocument();  // the scope's end closes the whole value
  // State Name means that the writer is back among the outer document's elements. Had the scope's
  // end closed only the scope, the named writes below would land in the wrong place.
  EXPECT_EQ(W.State(), TtxBsonWriterState::Name);
  W.WriteInt32("i", 3);
  W.WriteTimestamp("ts", 9);
  // The value needs more than 32 bits: its only set bit is in the sixth byte, so a write cut to
  // four bytes would show as zero.
  W.WriteInt64("l", std::int64_t{1} << 40);
  W.WriteMaxKey("max");
  W.WriteMinKey("min");
  W.WriteEndDocument();
  EXPECT_EQ(W.State(), TtxBsonWriterState::Done);
  EXPECT_EQ(ToHex(W.ToBson()), ToHex(D.ToBson()));
  EXPECT_EQ(TtxBsonDocument::Load(W.ToBson()), D);
}

// Each case brings a new writer into a state with Prepare, which must succeed, and then makes the
// one call that must fail. The lambdas capture nothing, so they convert to plain function
// pointers.
TEST(BsonWriter, WritesInAStateThatDoesNotAllowThemFailAndWriteNothing) {
  struct {
    const char* What;
    void (*Prepare)(TtxBsonWriter&);
    void (*Write)(TtxBsonWriter&);
  } Cases[] = {
      {"a scalar before any document", [](TtxBsonWriter&) {}, [](TtxBsonWriter& W) { W.WriteInt32(1); }},
      {"a name at the top level", [](TtxBsonWriter&) {}, [](TtxBsonWriter& W) { W.WriteName("a"); }},
      {"a value without its name", [](TtxBsonWriter& W) { W.WriteStartDocument(); },
       [](TtxBsonWriter& W) { W.WriteNull(); }},
      {"the end of a document where a value is due",
       [](TtxBsonWriter& W) {
         W.WriteStartDocument();
         W.WriteName("a");
       },
       [](TtxBsonWriter& W) { W.WriteEndDocument(); }},
      {"the end of an array in a document", [](TtxBsonWriter& W) { W.WriteStartDocument(); },
       [](TtxBsonWriter& W) { W.WriteEndArray(); }},
      {"a scalar after a finished document",
       [](TtxBsonWriter& W) {
         W.WriteStartDocument();
         W.WriteEndDocument();
       },
       [](TtxBsonWriter& W) { W.WriteBoolean(true); }},
      {"an array as the scope of code",
       [](TtxBsonWriter& W) {
         W.WriteStartDocument();
         W.WriteJavaScriptWithScope("c", "x");
       },
       [](TtxBsonWriter& W) { W.WriteStartArray(); }},
  };
  for (const auto& C : Cases) {
    TtxBsonWriter W;
    C.Prepare(W);
    // ToBson can be taken in the middle of a document, and here serves as a snapshot. Bytes and
    // state are both compared afterwards, because a refused call could leave the bytes alone and
    // still move the state.
    const TBytes Before = W.ToBson();
    const TtxBsonWriterState State = W.State();
    ExpectError<plat::EInvalidOperation>([&] { C.Write(W); }, kStateError);
    EXPECT_EQ(ToHex(W.ToBson()), ToHex(Before)) << C.What;
    EXPECT_EQ(W.State(), State) << C.What;
  }
}

// A finished document leaves the writer ready for another one, with nothing between them: the
// sizes 5, 12 and 5 make 22 bytes. The three documents come in by different ways, as a value, by
// single operations and as raw bytes.
TEST(BsonWriter, TopLevelDocumentsFollowEachOtherAndAnArrayStandsAsTheDocumentOfItsIndexes) {
  TtxBsonWriter W;
  W.WriteValue(TtxBsonDocument::Create());
  W.WriteStartDocument();
  W.WriteInt32("a", 1);
  W.WriteEndDocument();
  W.WriteRawBsonDocument(Hex("05000000 00"));
  EXPECT_EQ(ToHex(W.ToBson()), ToHex(Hex("05000000 00  0C000000 10 6100 01000000 00  05000000 00")));

  EXPECT_EQ(ToHex(TtxBsonArray::Create().Add("a").ToBson()), ToHex(Doc("02 3000 02000000 6100")));
  EXPECT_EQ(ToHex(TtxBsonValue(TtxBsonArray::Create()).ToBson()), "05 00 00 00 00");
  // A scalar, or a scalar's typed view, cannot stand at the top level.
  ExpectError<plat::EInvalidOperation>([] { TtxBsonValue(1).ToBson(); }, kStateError);
  ExpectError<plat::EInvalidOperation>([] { TtxBsonJavaScript::Create("c").ToBson(); }, kStateError);
  ExpectError<plat::EInvalidOperation>(
      [] { TtxBsonJavaScriptWithScope::Create("c", TtxBsonDocument::Create()).ToBson(); }, kStateError);
}

// Room reserved ahead, small or in pages, before or after bytes already written, and
// outgrown: the bytes are those of a writer that reserved nothing. Room past the format's
// 2 GiB is refused as an append past it is, before any is taken.
TEST(BsonWriter, RoomReservedAheadChangesNoByte) {
  // This local hides the helper Doc inside this test. Its 3000 elements take 408,395 bytes, so a
  // writer that starts empty outgrows a room of 300 KiB in the first document and one of 1 MiB in
  // the third, while 5 MiB holds all five.
  auto Doc = TtxBsonDocument::Create();
  for (int I = 0; I < 3000; ++I) Doc.Add(std::to_string(I).append("k"), std::string(100 + I % 50, 'x'));
  TtxBsonWriter Plain;
  for (int I = 0; I < 5; ++I) Plain.WriteValue(Doc);  // about 2 MB: past every room but the last
  for (size_t Room : {size_t(100), size_t(300) << 10, size_t(1) << 20, size_t(5) << 20}) {
    for (int Before : {0, 1}) {
      SCOPED_TRACE(std::to_string(Room) + (Before ? " after a document" : ""));
      TtxBsonWriter W;
      if (Before) W.WriteValue(Doc);
      W.ReserveBytes(Room);
      // Starting at Before keeps the total at five documents whether or not one was written ahead
      // of the reservation.
      for (int I = Before; I < 5; ++I) W.WriteValue(Doc);
      // The sizes must agree before the contents are compared: std::equal with three iterators
      // takes the second range to be as long as the first and would read past a shorter one.
      ASSERT_EQ(W.Bytes().size(), Plain.Bytes().size());
      EXPECT_TRUE(std::equal(W.Bytes().begin(), W.Bytes().end(), Plain.Bytes().begin()));
    }
  }
  TtxBsonWriter Huge;
  Huge.WriteValue(Doc);
  // The shift is done in size_t because 3 << 30 does not fit in an int. The refusal must also
  // leave the document already written as it was, hence the size check after it.
  ExpectError<plat::EInvalidOperation>([&] { Huge.ReserveBytes(size_t(3) << 30); },
                                       "Bson data larger than 2 GiB");
  EXPECT_EQ(Huge.Bytes().size(), Plain.Bytes().size() / 5);
}

TEST(BsonWriter, RawDocumentsStandAtTheTopAsElementsAndAsScopes) {
  TtxBsonWriter W;
  W.WriteStartDocument();
  W.WriteName("d");
  W.WriteRawBsonDocument(Hex("0C000000 10 6100 01000000 00"));
  W.WriteJavaScriptWithScope("c", "f");
  // The raw document takes the place of the scope and so completes the code with scope; the
  // WriteEndDocument after it closes the outer document.
  W.WriteRawBsonDocument(Hex("05000000 00"));
  W.WriteEndDocument();
  const TtxBsonDocument Expected =
      TtxBsonDocument::Create()
          .Add("d", TtxBsonDocument::Create("a", 1))
          .Add("c", TtxBsonJavaScriptWithScope::Create("f", TtxBsonDocument::Create()));
  EXPECT_EQ(ToHex(W.ToBson()), ToHex(Expected.ToBson()));

  // In order: no bytes at all, a size of 5 with only four bytes there, a size one larger than the
  // data, a last byte that is not zero, and a size below the smallest document's 5.
  for (const char* Bad : {"", "05000000", "06000000 00", "05000000 01", "04000000 00"}) {
    TtxBsonWriter R;
    ExpectError<plat::EArgumentException>([&] { R.WriteRawBsonDocument(Hex(Bad)); }, "Invalid argument");
    EXPECT_TRUE(R.ToBson().empty()) << Bad;
  }
}

// Zero-terminated texts cannot hold a zero character: the writer refuses them rather than
// write a document that reads back otherwise; length-prefixed texts may hold one.
TEST(BsonWriter, ZeroCharactersInNamesAndRegularExpressionsAreRefused) {
  // The length is given because a std::string made from the literal alone would end at the zero
  // and hold just "a".
  const std::string Zero("a\0b", 3);
  ExpectError<plat::EArgumentException>([&] { TtxBsonDocument::Create(Zero, 1).ToBson(); },
                                        "BSON names cannot contain a zero character");
  ExpectError<plat::EArgumentException>(
      [&] { TtxBsonDocument::Create("r", TtxBsonRegularExpression::Create(Zero, "")).ToBson(); },
      "BSON regular expressions cannot contain a zero character");
  ExpectError<plat::EArgumentException>(
      [&] { TtxBsonDocument::Create("r", TtxBsonRegularExpression::Create("p", Zero)).ToBson(); },
      "BSON regular expressions cannot contain a zero character");

  // Through the checked operations nothing of the element is written.
  TtxBsonWriter W;
  W.WriteStartDocument();
  const TBytes Before = W.ToBson();
  ExpectError<plat::EArgumentException>([&] { W.WriteInt32(Zero, 1); },
                                        "BSON names cannot contain a zero character");
  EXPECT_EQ(ToHex(W.ToBson()), ToHex(Before));
  TtxBsonWriter R;
  R.WriteStartDocument();
  R.WriteName("r");
  ExpectError<plat::EArgumentException>(
      [&] { R.WriteRegularExpression(TtxBsonRegularExpression::Create("p", Zero)); },
      "BSON regular expressions cannot contain a zero character");
  // Before comes from the other writer, which had also only started a document. WriteName("r")
  // succeeded here, yet no byte of the name is in the output once its value has been refused.
  EXPECT_EQ(ToHex(R.ToBson()), ToHex(Before));

  const TtxBsonDocument Text = TtxBsonDocument::Create("s", Zero).Add("c", TtxBsonJavaScript::Create(Zero));
  // The length 4 counts the three characters, the inner zero among them, and the final zero. That
  // count tells a reader where the text ends.
  EXPECT_EQ(ToHex(Text.ToBson()), ToHex(Doc("02 7300 04000000 610062 00  0D 6300 04000000 610062 00")));
  EXPECT_EQ(TtxBsonDocument::Load(Text.ToBson()), Text);
}

// Lengths count the bytes after replacement. "a" and a cut-off C3 become 61 EFBFBD, which with the
// final zero makes 5, although the source had two bytes. Valid text keeps its bytes: the three of
// E282AC and the zero give 4.
TEST(BsonWriter, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  const TtxBsonDocument D = TtxBsonDocument::Create("\xFF", "a\xC3").Add("ok\xC3\xA9", "\xE2\x82\xAC");
  EXPECT_EQ(ToHex(D.ToBson()),
            ToHex(Doc("02 EFBFBD00 05000000 61EFBFBD00  02 6F6BC3A900 04000000 E282AC00")));
}

TEST(BsonWriter, FilesAndStreamsGetTheBytesAsTheyAre) {
  const TtxBsonDocument D = TtxBsonDocument::Create("a", 1);
  // The process id keeps test processes that run at the same time from writing to each other's
  // file.
  const std::string File = ::testing::TempDir() + "bson_writer_" + std::to_string(::getpid()) + ".bson";
  D.SaveToBsonFile(File);
  EXPECT_EQ(ToHex(TtxBsonDocument::LoadFromBsonFile(File).ToBson()), ToHex(D.ToBson()));
  TtxBsonValue(D).SaveToBsonFile(File);
  EXPECT_EQ(TtxBsonValue::LoadFromBsonFile(File), TtxBsonValue(D));
  std::remove(File.c_str());

  std::ostringstream Out;
  D.SaveToBsonStream(Out);
  // The vector below is built from the string's iterators, not from a C string, since the data
  // holds zero bytes from its size field on.
  const std::string Bytes = Out.str();
  EXPECT_EQ(ToHex(TBytes(Bytes.begin(), Bytes.end())), ToHex(D.ToBson()));
  ExpectError<EInOutError>([&] { D.SaveToBsonFile("/nonexistent/dir/x.bson"); },
                           "Cannot create file \"/nonexistent/dir/x.bson\"");
}

}  // namespace
