// The binary document reader and the entry points that read values: what the bytes of each
// kind read to, the damaged and hostile inputs that must fail cleanly, the reader's
// operations one by one, and random documents read back to what was written.
//
// The entry points build values with a builder of their own; every case here reads the
// bytes both ways, through Load and through TtxBsonReader::ReadDocument, and expects the
// same outcome.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "platform/Exceptions.h"
#include "tests/bson/BsonBytes.h"
#include "tests/bson/BsonTestSupport.h"
#include "tests/bson/ExpectError.h"
#include "tests/bson/RandomDocuments.h"

namespace {

using namespace tx;
using bsontest::Doc;
using bsontest::ExpectError;
using bsontest::Hex;
using bsontest::Nested;
using bsontest::SameValue;
using bsontest::ToHex;

constexpr const char* kInvalid = "Bson/Json data is invalid";

// The document of the bytes, read both ways; the two must be the same value.
TtxBsonDocument LoadBothWays(const TBytes& ABytes) {
  const TtxBsonDocument ByLoad = TtxBsonDocument::Load(ABytes);
  TtxBsonReader Reader(ABytes);
  const TtxBsonDocument ByReader = Reader.ReadDocument();
  EXPECT_TRUE(SameValue(ByLoad, ByReader)) << ByLoad.ToJson() << " / " << ByReader.ToJson();
  return ByLoad;
}

// Both ways fail with EInvalidOperation AMessage, and TryLoad gives false and nil.
void ExpectRefusedBothWays(const TBytes& ABytes, const std::string& AMessage) {
  SCOPED_TRACE(ToHex(ABytes).substr(0, 200));
  ExpectError<plat::EInvalidOperation>([&] { TtxBsonDocument::Load(ABytes); }, AMessage);
  ExpectError<plat::EInvalidOperation>(
      [&] {
        TtxBsonReader Reader(ABytes);
        Reader.ReadDocument();
      },
      AMessage);
  TtxBsonDocument D = TtxBsonDocument::Create();
  EXPECT_FALSE(TtxBsonDocument::TryLoad(ABytes, D));
  EXPECT_TRUE(D.IsNil());
}

TEST(BsonReader, DamagedDataIsRefusedBeforeAnythingPastItsEndIsRead) {
  const struct {
    const char* What;
    TBytes Bytes;
  } Cases[] = {
      {"no bytes", {}},
      {"a size cut short", Hex("050000")},
      {"a document without its final zero", Hex("05000000")},
      {"a size one larger than the bytes", Hex("06000000 00")},
      {"a size one larger than the document's content", Hex("06000000 00 00")},
      {"a size below the smallest document", Hex("04000000 00")},
      {"a negative size", Hex("FFFFFFFF 00")},
      {"a final byte that is not zero", Hex("05000000 01")},
      {"type 12", Doc("0C 6100")},
      {"type 19", Doc("13 6100")},
      {"type 126", Doc("7E 6100")},
      {"type 128", Doc("80 6100")},
      {"a name without its zero", Hex("07000000 10 6161")},
      {"an element cut short", Doc("10 6100 0100")},
      {"a double cut short", Doc("01 6100 0000")},
      {"an object id cut short", Doc("07 6100 0102030405")},
      {"a string of length 0", Doc("02 6100 00000000 00")},
      {"a string of negative length", Doc("02 6100 FFFFFFFF 00")},
      {"a string longer than its document", Doc("02 6100 10000000 6100")},
      {"a string without its final zero", Doc("02 6100 02000000 6161")},
      {"a document larger than its parent", Doc("03 6100 10000000 00")},
      {"a document smaller than its elements", Doc("03 6100 05000000 10 6200 01000000 00")},
      {"an array larger than its parent", Doc("04 6100 0A000000 00")},
      {"an array element without its name", Doc("04 6100 07000000 10 3031 00")},
      {"binary data of negative count", Doc("05 6100 FFFFFFFF 00")},
      {"binary data longer than its document", Doc("05 6100 05000000 00 0102")},
      {"binary data without its sub-type", Hex("0B000000 05 6100 00000000")},
      {"old binary data with a wrong inner length", Doc("05 6100 06000000 02 03000000 0102")},
      {"old binary data without room for its inner length", Doc("05 6100 02000000 02 0102")},
      {"a regular expression without its options", Doc("0B 6100 6100 62")},
      {"code with scope smaller than its parts", Doc("0F 6100 0D000000 02000000 6600 05000000 00")},
      {"code with scope larger than its code and scope",
       Doc("0F 6100 17000000 02000000 6600 0C000000 10 7800 01000000 00 00")},
      {"code longer than its code with scope", Doc("0F 6100 0E000000 09000000 6600 05000000 00")},
      {"a scope larger than its code with scope", Doc("0F 6100 0E000000 02000000 6600 06000000 00")},
      {"a boolean cut short", Hex("08000000 08 6100")},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    ExpectRefusedBothWays(C.Bytes, kInvalid);
  }
}

TEST(BsonReader, RepeatedNamesAreRefusedAsByTheJsonReader) {
  ExpectRefusedBothWays(Doc("10 6100 01000000 10 6100 02000000"), "Duplicates not allowed");
  // Larger documents are checked another way; one read just before with the same names but
  // the repeated one must not let the repeat through.
  auto Unique = TtxBsonDocument::Create(), Repeated = TtxBsonDocument::Create(true);
  for (int I = 0; I < 20; ++I) {
    Unique.Add("name" + std::to_string(I), I);
    Repeated.Add(I == 19 ? "name3" : "name" + std::to_string(I), I);
  }
  EXPECT_EQ(LoadBothWays(Unique.ToBson()).IndexOfName("name19"), 19);
  ExpectRefusedBothWays(Repeated.ToBson(), "Duplicates not allowed");
  // Names repeated in an array are no names at all.
  EXPECT_EQ(LoadBothWays(Doc("04 6100 13000000 10 3000 01000000 10 3000 02000000 00"))["a"].ToJson(),
            "[1, 2]");
}

TEST(BsonReader, NestingStopsAtTheJsonReadersDepthWithoutExhaustingTheStack) {
  EXPECT_EQ(LoadBothWays(Nested(999, Hex("05000000 00"))).Count(), 1);  // 1000 levels
  ExpectRefusedBothWays(Nested(1000, Hex("05000000 00")), "Nesting deeper than 1000 levels");
  // Far deeper data: refused at the limit, not read to its end.
  ExpectRefusedBothWays(Nested(500000, Hex("05000000 00")), "Nesting deeper than 1000 levels");
  // Arrays and code with scope count as levels too (the latter two: itself and its scope).
  TBytes Arrays = Nested(998, Doc("04 6100 05000000 00"));
  EXPECT_EQ(LoadBothWays(Arrays).Count(), 1);
  ExpectRefusedBothWays(Nested(999, Doc("04 6100 05000000 00")), "Nesting deeper than 1000 levels");
  EXPECT_EQ(LoadBothWays(Nested(997, Doc("0F 6100 0E000000 01000000 00 05000000 00"))).Count(), 1);
  ExpectRefusedBothWays(Nested(998, Doc("0F 6100 0E000000 01000000 00 05000000 00")),
                        "Nesting deeper than 1000 levels");
}

// Names and texts that are not valid UTF-8 read as the JSON reader reads the same bytes.
TEST(BsonReader, TextThatIsNotUtf8ReadsAsTheJsonReaderReadsIt) {
  const char* const Samples[] = {
      "\xFF",              // never valid
      "a\xC3",             // cut short at the end
      "\xC3(",             // cut short by a byte that does not continue it
      "\xC0\x80",          // overlong zero
      "\xE0\x80\xAF",      // overlong slash
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xED\xA0\x80",      // an encoded surrogate
      "ok \xC3\xA9 \xF0\x9F\x98\x80",
  };
  for (const char* S : Samples) {
    SCOPED_TRACE(S);
    const std::string Raw(S);
    const TtxBsonDocument FromJson = TtxBsonDocument::Parse("{\"" + Raw + "\" : \"" + Raw + "\"}");
    TBytes Element{0x02};  // the raw bytes as they stand, in the name and in the text
    Element.insert(Element.end(), Raw.begin(), Raw.end());
    Element.push_back(0);
    const auto Length = static_cast<std::uint32_t>(Raw.size() + 1);
    for (int K = 0; K < 4; ++K) Element.push_back(static_cast<std::uint8_t>(Length >> (8 * K)));
    Element.insert(Element.end(), Raw.begin(), Raw.end());
    Element.push_back(0);
    const TtxBsonDocument FromBson = LoadBothWays(Doc(ToHex(Element)));
    EXPECT_TRUE(SameValue(FromBson, FromJson)) << FromBson.ToJson() << " / " << FromJson.ToJson();
  }
}

TEST(BsonReader, OldBinaryReadsAsBinaryAndAnyNonZeroByteIsTrue) {
  const TtxBsonDocument D = LoadBothWays(Doc("05 6100 06000000 02 02000000 0102  08 6200 02  08 6300 00"));
  const TtxBsonBinaryData B(D["a"]);
  ASSERT_FALSE(B.IsNil());
  EXPECT_EQ(B.SubType(), TtxBsonBinarySubType::Binary);
  EXPECT_EQ(B.AsBytes(), (TBytes{1, 2}));
  EXPECT_EQ(D["b"], TtxBsonValue(true));
  EXPECT_EQ(D["c"], TtxBsonValue(false));
  // Small numbers, booleans and the empty string come out as the shared instances.
  const TtxBsonDocument S =
      LoadBothWays(Doc("10 6100 05000000  02 6200 01000000 00  12 6300 0000000000000000"));
  EXPECT_EQ(S["a"].Impl(), TtxBsonValue(5).Impl());
  EXPECT_EQ(S["b"].Impl(), TtxBsonValue("").Impl());
  EXPECT_EQ(S["c"].Impl(), TtxBsonValue(std::int64_t{0}).Impl());
}

TEST(BsonReader, LoadReadsTheFirstDocumentAndTheReaderReadsThemBackToBack) {
  const TBytes Two = Hex("0C000000 10 6100 01000000 00  05000000 00  FF");
  EXPECT_EQ(TtxBsonDocument::Load(Two), TtxBsonDocument::Create("a", 1));
  TtxBsonReader Reader(Two);
  EXPECT_EQ(Reader.ReadDocument(), TtxBsonDocument::Create("a", 1));
  EXPECT_EQ(Reader.State(), TtxBsonReaderState::Initial);
  EXPECT_EQ(Reader.Position(), 12u);
  EXPECT_EQ(Reader.ReadDocument().Count(), 0);
  EXPECT_FALSE(Reader.EndOfStream());
  ExpectError<plat::EInvalidOperation>([&] { Reader.ReadDocument(); }, kInvalid);

  TtxBsonValue V;
  EXPECT_TRUE(TtxBsonValue::TryLoad(Two, V));
  EXPECT_EQ(V, TtxBsonValue(TtxBsonDocument::Create("a", 1)));
  EXPECT_FALSE(TtxBsonValue::TryLoad(Hex("0500"), V));
  EXPECT_TRUE(V.IsNil());

  std::istringstream In(std::string(Two.begin(), Two.end()));
  EXPECT_EQ(TtxBsonDocument::LoadFromBsonStream(In), TtxBsonDocument::Create("a", 1));
  ExpectError<EInOutError>([] { TtxBsonDocument::LoadFromBsonFile("/nonexistent/x.bson"); },
                           "Cannot open file \"/nonexistent/x.bson\"");
}

TEST(BsonReader, AnArrayLoadsFromTheDocumentOfItsItemsWhateverTheirNames) {
  const TtxBsonArray A = TtxBsonArray::Create().Add(1).Add("two").Add(TtxBsonArray::Create());
  EXPECT_EQ(TtxBsonArray::Load(A.ToBson()), A);
  EXPECT_EQ(TtxBsonArray::Load(Doc("10 7A00 01000000 10 7A00 02000000")),
            TtxBsonArray::Create().Add(1).Add(2));
  TtxBsonArray Out = TtxBsonArray::Create();
  EXPECT_FALSE(TtxBsonArray::TryLoad(Hex("06000000 00"), Out));
  EXPECT_TRUE(Out.IsNil());
  ExpectError<plat::EInvalidOperation>([] { TtxBsonArray::Load(Hex("06000000 00")); }, kInvalid);
}

// The reader's operations one at a time, as a caller that picks what it reads would use them.
TEST(BsonReader, ElementByElementWithSkipsAndABookmark) {
  const TtxBsonDocument Source =
      TtxBsonDocument::Create()
          .Add("i", 7)
          .Add("s", "skipped")
          .Add("d", TtxBsonDocument::Create("b", 1))
          .Add("a", TtxBsonArray::Create().Add(std::int64_t{8}).Add(9.5))
          .Add("bin", TtxBsonBinaryData::Create({1}, TtxBsonBinarySubType::Binary))
          .Add("md5", TtxBsonBinaryData::Create({2}, TtxBsonBinarySubType::MD5))
          .Add("re", TtxBsonRegularExpression::Create("p", "i"))
          .Add("c", TtxBsonJavaScriptWithScope::Create("code", TtxBsonDocument::Create("x", 1)));
  const TBytes Bytes = Source.ToBson();
  TtxBsonReader R(Bytes);
  R.ReadStartDocument();
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::Int32);
  EXPECT_EQ(R.ReadName(), "i");
  ExpectError<plat::EInvalidOperation>([&] { R.ReadString(); }, kInvalid);  // another kind
  EXPECT_EQ(R.ReadInt32(), 7);
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::String);
  R.SkipName();
  R.SkipValue();
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::Document);
  EXPECT_EQ(R.ReadName(), "d");
  const auto Mark = R.GetBookmark();
  R.SkipValue();
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::Array);
  R.ReturnToBookmark(*Mark);
  EXPECT_EQ(R.ReadDocument(), TtxBsonDocument::Create("b", 1));
  R.ReadStartArray();  // reads the kind and skips the name first
  EXPECT_EQ(R.ReadInt64(), 8);
  EXPECT_EQ(R.ReadDouble(), 9.5);
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::EndOfDocument);
  R.ReadEndArray();
  EXPECT_EQ(R.ReadBytes(), (TBytes{1}));
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::Binary);
  ExpectError<plat::EInvalidOperation>([&] { R.ReadBytes(); }, kInvalid);  // sub-type MD5
}

TEST(BsonReader, CodeWithScopeAndRegularExpressionsElementByElement) {
  const TBytes Bytes =
      TtxBsonDocument::Create()
          .Add("re", TtxBsonRegularExpression::Create("p", "i"))
          .Add("c", TtxBsonJavaScriptWithScope::Create("code", TtxBsonDocument::Create("x", 1)))
          .Add("n", TtxBsonNull::Value())
          .ToBson();
  TtxBsonReader R(Bytes);
  R.ReadStartDocument();
  const TtxBsonRegularExpression Re = R.ReadRegularExpression();
  EXPECT_EQ(Re.Pattern(), "p");
  EXPECT_EQ(Re.Options(), "i");
  EXPECT_EQ(R.ReadJavaScriptWithScope(), "code");
  EXPECT_EQ(R.State(), TtxBsonReaderState::ScopeDocument);
  R.ReadStartDocument();
  EXPECT_EQ(R.ReadInt32(), 1);
  R.ReadEndDocument();  // the scope's end ends the code with scope
  EXPECT_EQ(R.State(), TtxBsonReaderState::Type);
  EXPECT_EQ(R.ReadName(), "n");
  R.ReadNull();
  R.ReadEndDocument();
  EXPECT_EQ(R.State(), TtxBsonReaderState::Initial);
  EXPECT_TRUE(R.EndOfStream());
}

// Reads in a state that does not allow them fail with the state error.
TEST(BsonReader, ReadsOutOfTurnFail) {
  const TBytes Bytes = Doc("10 6100 01000000");
  struct {
    const char* What;
    void (*Run)(TtxBsonReader&);
  } Cases[] = {
      {"a name at the top level", [](TtxBsonReader& R) { R.ReadName(); }},
      {"the end of a document at the top level", [](TtxBsonReader& R) { R.ReadEndDocument(); }},
      {"the end of an array in a document",
       [](TtxBsonReader& R) {
         R.ReadStartDocument();
         R.ReadEndArray();
       }},
      {"a skipped value before its kind",
       [](TtxBsonReader& R) {
         R.ReadStartDocument();
         R.SkipValue();
       }},
      {"the end of a document before its elements",
       [](TtxBsonReader& R) {
         R.ReadStartDocument();
         R.ReadEndDocument();
       }},
  };
  for (const auto& C : Cases) {
    TtxBsonReader R(Bytes);
    ExpectError<plat::EInvalidOperation>([&] { C.Run(R); }, "Cannot read Bson/Json element in current state");
  }
}

// Random documents with every kind, deep nesting, long strings, arrays past 1,000 items and
// names beyond ASCII: written and read back to the same value both ways, and written again
// to the same bytes.
TEST(BsonReader, RandomDocumentsReadBackToWhatWasWritten) {
  bsontest::TRandomDocuments Random(20240611, {});
  for (int I = 0; I < 300; ++I) {
    const TtxBsonDocument D = I % 50 == 49 ? Random.Deep(990) : Random.Document();
    const TBytes Bytes = D.ToBson();
    const TtxBsonDocument Back = LoadBothWays(Bytes);
    ASSERT_TRUE(SameValue(Back, D)) << I;
    ASSERT_EQ(Back.ToBson(), Bytes) << I;
  }
}

}  // namespace
