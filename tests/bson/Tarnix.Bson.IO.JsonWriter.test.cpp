#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "platform/Exceptions.h"
#include "tests/bson/ExpectError.h"

namespace {

using namespace tx;
using bsontest::ExpectError;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(JsonWriter, TextOfEachKindInStrictAndShellMode) {
  struct {
    TtxBsonValue Value;
    const char* Strict;
    const char* Shell;
  } Cases[] = {
      {true, "true", "true"},
      {false, "false", "false"},
      {TtxBsonValue(-5), "-5", "-5"},
      {TtxBsonValue(std::int64_t{5}), "5", "NumberLong(5)"},
      {TtxBsonValue(std::int64_t{-2147483648LL}), "-2147483648", "NumberLong(-2147483648)"},
      {TtxBsonValue(std::int64_t{5000000000}), "5000000000", R"(NumberLong("5000000000"))"},
      {TtxBsonValue(3.0), "3.0", "3.0"},
      {TtxBsonValue(0.1), "0.1", "0.1"},
      {TtxBsonValue(1.5), "1.5", "1.5"},
      {TtxBsonValue(-2.0), "-2.0", "-2.0"},
      {TtxBsonValue(0.0), "0.0", "0.0"},
      {TtxBsonValue(kNaN), "NaN", "NaN"},
      {TtxBsonValue(kInf), "Infinity", "Infinity"},
      {TtxBsonValue(-kInf), "-Infinity", "-Infinity"},
      {TtxBsonValue(1e20), "1E20", "1E20"},
      {TtxBsonValue(1e15), "1E15", "1E15"},
      {TtxBsonValue(123456789012345.0), "123456789012345.0", "123456789012345.0"},
      {TtxBsonValue(1.5e-7), "1.5E-7", "1.5E-7"},
      {TtxBsonValue(0.00001), "0.00001", "0.00001"},
      {TtxBsonValue(0.1 + 0.2), "0.30000000000000004", "0.30000000000000004"},
      {TtxBsonValue("\xC3\xA9\t/"), R"("\u00e9\t/")", R"("\u00e9\t/")"},
      {TtxBsonValue("q\"b\\\b\f\n\r\x01\x7F"),
       R"("q\"b\\\b\f\n\r\u0001)"
       "\x7F\"",
       R"("q\"b\\\b\f\n\r\u0001)"
       "\x7F\""},
      {TtxBsonValue("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {TtxBsonValue("a\xFF"
                    "b"),
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {TtxBsonValue("\xE2\x82\xAC"), R"("\u20ac")", R"("\u20ac")"},
      {TtxBsonDateTime::Create(std::int64_t{0}), R"({ "$date" : 0 })", R"(ISODate("1970-01-01T00:00:00Z"))"},
      {TtxBsonDateTime::Create(std::int64_t{1}), R"({ "$date" : 1 })",
       R"(ISODate("1970-01-01T00:00:00.001Z"))"},
      {TtxBsonDateTime::Create(std::int64_t{-1}), R"({ "$date" : -1 })",
       R"(ISODate("1969-12-31T23:59:59.999Z"))"},
      {TtxBsonDateTime::Create(std::int64_t{253402300799999}), R"({ "$date" : 253402300799999 })",
       R"(ISODate("9999-12-31T23:59:59.999Z"))"},
      {TtxBsonDateTime::Create(std::int64_t{253402300800000}), R"({ "$date" : 253402300800000 })",
       "new Date(253402300800000)"},
      {TtxBsonDateTime::Create(std::int64_t{-62135596800000}), R"({ "$date" : -62135596800000 })",
       R"(ISODate("0001-01-01T00:00:00Z"))"},
      {TtxBsonDateTime::Create(std::int64_t{-62135596800001}), R"({ "$date" : -62135596800001 })",
       "new Date(-62135596800001)"},
      {TtxBsonTimestamp::Create(5, static_cast<std::int32_t>(0x80000000)),
       R"({ "$timestamp" : { "t" : 5, "i" : -2147483648 } })", "Timestamp(5, -2147483648)"},
      {TtxObjectId(1, 2, 0x0304, 5), R"({ "$oid" : "000000010000020304000005" })",
       R"(ObjectId("000000010000020304000005"))"},
      {TtxBsonJavaScript::Create("f(\"x\")"), R"J({ "$code" : "f(\"x\")" })J",
       R"J({ "$code" : "f(\"x\")" })J"},
      {TtxBsonSymbolTable::Lookup("s\xC3\xA9"), R"({ "$symbol" : "s\u00e9" })",
       R"({ "$symbol" : "s\u00e9" })"},
      {TtxBsonNull::Value(), "null", "null"},
      {TtxBsonUndefined::Value(), R"({ "$undefined" : true })", "undefined"},
      {TtxBsonMaxKey::Value(), R"({ "$maxKey" : 1 })", "MaxKey"},
      {TtxBsonMinKey::Value(), R"({ "$minKey" : 1 })", "MinKey"},
      {TtxBsonValue(TBytes{1, 2, 3}), R"({ "$binary" : "AQID", "$type" : "00" })",
       R"(new BinData(0, "AQID"))"},
      {TtxBsonBinaryData::Create({0xFF}, TtxBsonBinarySubType::UserDefined),
       R"({ "$binary" : "/w==", "$type" : "80" })", R"(new BinData(128, "/w=="))"},
      {TtxBsonBinaryData::Create(txParseHexString("0123456789abcdef0123456789abcdef"),
                                 TtxBsonBinarySubType::UuidStandard),
       R"({ "$binary" : "ASNFZ4mrze8BI0VniavN7w==", "$type" : "04" })",
       R"(UUID("01234567-89ab-cdef-0123-456789abcdef"))"},
      {TtxBsonBinaryData::Create(txParseHexString("67452301ab89efcd0123456789abcdef"),
                                 TtxBsonBinarySubType::UuidLegacy),
       R"({ "$binary" : "Z0UjAauJ780BI0VniavN7w==", "$type" : "03" })",
       R"(CSUUID("01234567-89ab-cdef-0123-456789abcdef"))"},
      {TtxBsonRegularExpression::Create("a/b\"", "i"), R"({ "$regex" : "a/b\"", "$options" : "i" })",
       R"(/a\/b"/i)"},
      {TtxBsonRegularExpression::Create("", ""), R"({ "$regex" : "", "$options" : "" })", "/(?:)/"},
      // The slash form where it reads back (an even run of backslashes before a slash),
      // RegExp(...) where it would not.
      {TtxBsonRegularExpression::Create("a\\\\/b\\\\", "imsx"),
       R"({ "$regex" : "a\\\\/b\\\\", "$options" : "imsx" })", R"(/a\\\/b\\/imsx)"},
      {TtxBsonRegularExpression::Create("a\\/b", "i"), R"({ "$regex" : "a\\/b", "$options" : "i" })",
       R"(RegExp("a\\/b", "i"))"},
      {TtxBsonRegularExpression::Create("ab\\", ""), R"({ "$regex" : "ab\\", "$options" : "" })",
       R"(RegExp("ab\\", ""))"},
      {TtxBsonRegularExpression::Create("a", "gu"), R"({ "$regex" : "a", "$options" : "gu" })",
       R"(RegExp("a", "gu"))"},
      {TtxBsonRegularExpression::Create("(?:)", ""), R"J({ "$regex" : "(?:)", "$options" : "" })J",
       R"J(RegExp("(?:)", ""))J"},
      {TtxBsonRegularExpression::Create(std::string("a\0b", 3), "i"),
       R"({ "$regex" : "a\u0000b", "$options" : "i" })", R"(RegExp("a\u0000b", "i"))"},
      {TtxBsonJavaScriptWithScope::Create("f()", TtxBsonDocument::Create("x", 1)),
       R"J({ "$code" : "f()", "$scope" : { "x" : 1 } })J",
       R"J({ "$code" : "f()", "$scope" : { "x" : 1 } })J"},
      {TtxBsonDocument::Create(), "{ }", "{ }"},
      {TtxBsonArray::Create(), "[]", "[]"},
      {TtxBsonDocument::Create().Add("a", 1).Add("b", TtxBsonArray::Create().Add(1).Add(2)),
       R"({ "a" : 1, "b" : [1, 2] })", R"({ "a" : 1, "b" : [1, 2] })"},
      {TtxBsonDocument::Create("\xC3\xA9\"", std::int64_t{1}), R"({ "\u00e9\"" : 1 })",
       R"({ "\u00e9\"" : NumberLong(1) })"},
      {TtxBsonArray::Create().Add(TtxBsonDocument::Create()).Add(TtxBsonArray::Create()), "[{ }, []]",
       "[{ }, []]"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(C.Value.ToJson(), C.Strict);
    EXPECT_EQ(C.Value.ToJson(TtxJsonWriterSettings::Shell()), C.Shell);
  }
  // Every kind reads the same inside documents, arrays and scopes, nested, as alone.
  auto Doc = TtxBsonDocument::Create();
  auto Arr = TtxBsonArray::Create();
  std::string DocStrict = "{", DocShell = "{", ArrStrict = "[", ArrShell = "[";
  for (const auto& C : Cases) {
    std::string Name = "k";
    Name.append(std::to_string(Doc.Count()));
    for (std::string* Text : {&DocStrict, &DocShell}) {
      Text->append(Doc.Count() ? ", \"" : " \"");
      Text->append(Name);
      Text->append("\" : ");
    }
    if (Arr.Count()) {
      ArrStrict.append(", ");
      ArrShell.append(", ");
    }
    DocStrict.append(C.Strict);
    DocShell.append(C.Shell);
    ArrStrict.append(C.Strict);
    ArrShell.append(C.Shell);
    Doc.Add(Name, C.Value);
    Arr.Add(C.Value);
  }
  DocStrict.append(" }");
  DocShell.append(" }");
  ArrStrict.append("]");
  ArrShell.append("]");
  const auto Outer = TtxBsonDocument::Create()
                         .Add("d", Doc)
                         .Add("a", TtxBsonArray::Create().Add(Arr).Add(Doc))
                         .Add("s", TtxBsonJavaScriptWithScope::Create("g()", Doc))
                         .Add("z", 0);
  const auto Expected = [](const std::string& ADoc, const std::string& AArr) {
    std::string E = R"({ "d" : )";
    E.append(ADoc).append(R"(, "a" : [)").append(AArr).append(", ").append(ADoc);
    E.append(R"J(], "s" : { "$code" : "g()", "$scope" : )J").append(ADoc).append(R"( }, "z" : 0 })");
    return E;
  };
  EXPECT_EQ(Outer.ToJson(), Expected(DocStrict, ArrStrict));
  EXPECT_EQ(Outer.ToJson(TtxJsonWriterSettings::Shell()), Expected(DocShell, ArrShell));
  // A whole value written inside a document leaves the writer ready for the next name.
  TtxJsonWriter Writer;
  Writer.WriteStartDocument();
  Writer.WriteName("x");
  Writer.WriteValue(Arr);
  Writer.WriteName("y");
  Writer.WriteValue(Doc);
  Writer.WriteInt32("z", 1);
  Writer.WriteEndDocument();
  std::string Written = R"({ "x" : )";
  Written.append(ArrStrict).append(R"(, "y" : )").append(DocStrict).append(R"(, "z" : 1 })");
  EXPECT_EQ(Writer.ToJson(), Written);
}

// Long text, escapes and characters of every length at every offset (the writer takes
// long text in slices).
TEST(JsonWriter, LongTextIsEscapedWhole) {
  const std::string Unit = "ab\"\xC3\xA9\xF0\x9F\x98\x80\x01\\plain text\xFF";
  const std::string Escaped = R"(ab\"\u00e9\ud83d\ude00\u0001\\plain text\ufffd)";
  std::string Text, Expected = "\"";
  for (int I = 0; I < 3000; ++I) {
    Text += Unit;
    Expected += Escaped;
    Text += std::string(static_cast<size_t>(I % 7), 'x');
    Expected += std::string(static_cast<size_t>(I % 7), 'x');
  }
  Expected += '"';
  EXPECT_EQ(TtxBsonValue(Text).ToJson(), Expected);
}

TEST(JsonWriter, PrettyPrinting) {
  const TtxJsonWriterSettings Pretty = TtxJsonWriterSettings::Pretty();
  struct {
    TtxBsonValue Value;
    const char* Text;
  } Cases[] = {
      {TtxBsonDocument::Create(), "{ }"},
      {TtxBsonDocument::Create("a", TtxBsonArray::Create()), "{\r\n  \"a\" : []\r\n}"},
      {TtxBsonDocument::Create("curve",
                               TtxBsonDocument::Create().Add("public-key", "P").Add("secret-key", "S")),
       "{\r\n  \"curve\" : {\r\n    \"public-key\" : \"P\",\r\n    \"secret-key\" : \"S\"\r\n  }\r\n}"},
      {TtxBsonArray::Create().Add(TtxBsonDocument::Create("a", 1)).Add(2), "[{\r\n    \"a\" : 1\r\n  }, 2]"},
      {TtxBsonDocument::Create("e", TtxBsonDocument::Create()), "{\r\n  \"e\" : { }\r\n}"},
      {TtxBsonJavaScriptWithScope::Create("c", TtxBsonDocument::Create("x", 1)),
       "{\r\n  \"$code\" : \"c\",\r\n  \"$scope\" : {\r\n    \"x\" : 1\r\n  }\r\n}"},
  };
  for (const auto& C : Cases) EXPECT_EQ(C.Value.ToJson(Pretty), C.Text);
  TtxJsonWriter W(Pretty);  // a scope begun by hand and written whole
  W.WriteStartDocument();
  W.WriteJavaScriptWithScope("js", "f()");
  W.WriteValue(TtxBsonDocument::Create("b", true));
  W.WriteEndDocument();
  EXPECT_EQ(W.ToJson(),
            "{\r\n"
            "  \"js\" : {\r\n"
            "    \"$code\" : \"f()\",\r\n"
            "    \"$scope\" : {\r\n"
            "      \"b\" : true\r\n"
            "    }\r\n"
            "  }\r\n"
            "}");
  const TtxJsonWriterSettings Tabs("\t", "\n", TtxJsonOutputMode::Shell);
  EXPECT_EQ(TtxBsonDocument::Create("n", std::int64_t{2}).ToJson(Tabs), "{\n\t\"n\" : NumberLong(2)\n}");
}

// Each operation writes the text WriteValue writes for the value it stands for, in every
// layout and mode: alone, as an element of a document and as an item of an array.
TEST(JsonWriter, OperationsWriteWhatWholeValuesWrite) {
  using TWrite = std::function<void(TtxJsonWriter&)>;
  const TBytes Uuid = txParseHexString("0123456789abcdef0123456789abcdef");
  const TtxObjectId Oid(1, 2, 0x0304, 5);
  const struct {
    TtxBsonValue Value;
    TWrite Write;
  } Cases[] = {
      {true, [](TtxJsonWriter& W) { W.WriteBoolean(true); }},
      {TtxBsonValue(-5), [](TtxJsonWriter& W) { W.WriteInt32(-5); }},
      {TtxBsonValue(std::int64_t{5}), [](TtxJsonWriter& W) { W.WriteInt64(5); }},
      {TtxBsonValue(std::int64_t{5000000000}), [](TtxJsonWriter& W) { W.WriteInt64(5000000000); }},
      {TtxBsonValue(3.0), [](TtxJsonWriter& W) { W.WriteDouble(3.0); }},
      {TtxBsonValue(kNaN), [](TtxJsonWriter& W) { W.WriteDouble(kNaN); }},
      {TtxBsonValue("\xC3\xA9\t/\"q"), [](TtxJsonWriter& W) { W.WriteString("\xC3\xA9\t/\"q"); }},
      {TtxBsonDateTime::Create(std::int64_t{1}), [](TtxJsonWriter& W) { W.WriteDateTime(1); }},
      {TtxBsonDateTime::Create(std::int64_t{253402300800000}),
       [](TtxJsonWriter& W) { W.WriteDateTime(253402300800000); }},
      {TtxBsonTimestamp::Create(5, static_cast<std::int32_t>(0x80000000)),
       [](TtxJsonWriter& W) { W.WriteTimestamp((std::int64_t{5} << 32) | 0x80000000); }},
      {Oid, [&Oid](TtxJsonWriter& W) { W.WriteObjectId(Oid); }},
      {TtxBsonJavaScript::Create("f(\"x\")"), [](TtxJsonWriter& W) { W.WriteJavaScript("f(\"x\")"); }},
      {TtxBsonSymbolTable::Lookup("s\xC3\xA9"), [](TtxJsonWriter& W) { W.WriteSymbol("s\xC3\xA9"); }},
      {TtxBsonNull::Value(), [](TtxJsonWriter& W) { W.WriteNull(); }},
      {TtxBsonUndefined::Value(), [](TtxJsonWriter& W) { W.WriteUndefined(); }},
      {TtxBsonMaxKey::Value(), [](TtxJsonWriter& W) { W.WriteMaxKey(); }},
      {TtxBsonMinKey::Value(), [](TtxJsonWriter& W) { W.WriteMinKey(); }},
      {TtxBsonValue(TBytes{1, 2, 3}),
       [](TtxJsonWriter& W) {
         W.WriteBytes(TBytes{1, 2, 3});
       }},
      {TtxBsonBinaryData::Create(Uuid, TtxBsonBinarySubType::UuidLegacy),
       [&Uuid](TtxJsonWriter& W) {
         W.WriteBinaryData(TtxBsonBinaryData::Create(Uuid, TtxBsonBinarySubType::UuidLegacy));
       }},
      {TtxBsonRegularExpression::Create("a/b", "i"),
       [](TtxJsonWriter& W) { W.WriteRegularExpression(TtxBsonRegularExpression::Create("a/b", "i")); }},
      {TtxBsonJavaScriptWithScope::Create("f()", TtxBsonDocument::Create("x", 1)),
       [](TtxJsonWriter& W) {
         W.WriteJavaScriptWithScope("f()");
         W.WriteStartDocument();
         W.WriteInt32("x", 1);
         W.WriteEndDocument();
       }},
      {TtxBsonDocument::Create(),
       [](TtxJsonWriter& W) {
         W.WriteStartDocument();
         W.WriteEndDocument();
       }},
      {TtxBsonArray::Create(),
       [](TtxJsonWriter& W) {
         W.WriteStartArray();
         W.WriteEndArray();
       }},
      {TtxBsonDocument::Create("a", TtxBsonArray::Create().Add(1).Add(TtxBsonDocument::Create("b", "c"))),
       [](TtxJsonWriter& W) {
         W.WriteStartDocument();
         W.WriteStartArray("a");
         W.WriteInt32(1);
         W.WriteStartDocument();
         W.WriteString("b", "c");
         W.WriteEndDocument();
         W.WriteEndArray();
         W.WriteEndDocument();
       }},
  };
  const TtxJsonWriterSettings Settings[] = {TtxJsonWriterSettings::Default(), TtxJsonWriterSettings::Shell(),
                                            TtxJsonWriterSettings::Pretty(),
                                            TtxJsonWriterSettings("\t", "\n", TtxJsonOutputMode::Shell)};
  for (const auto& S : Settings) {
    for (const auto& C : Cases) {
      SCOPED_TRACE(C.Value.ToJson(S));
      TtxJsonWriter Alone(S);
      C.Write(Alone);
      EXPECT_EQ(Alone.ToJson(), C.Value.ToJson(S));
      TtxJsonWriter Inside(S);
      Inside.WriteStartDocument();
      Inside.WriteInt32("first", 0);
      Inside.WriteName("k");
      C.Write(Inside);
      Inside.WriteStartArray("list");
      Inside.WriteInt32(0);
      C.Write(Inside);
      Inside.WriteEndArray();
      Inside.WriteEndDocument();
      const auto Whole = TtxBsonDocument::Create()
                             .Add("first", 0)
                             .Add("k", C.Value)
                             .Add("list", TtxBsonArray::Create().Add(0).Add(C.Value));
      EXPECT_EQ(Inside.ToJson(), Whole.ToJson(S));
    }
  }
}

TEST(JsonWriter, StateChecks) {
  const std::string kState = "Cannot write Bson/Json element in current state";
  {
    TtxJsonWriter W;
    ExpectError<plat::EInvalidOperation>([&] { W.WriteName("a"); }, kState);
    ExpectError<plat::EInvalidOperation>([&] { W.WriteEndDocument(); }, kState);
    ExpectError<plat::EInvalidOperation>([&] { W.WriteEndArray(); }, kState);
    EXPECT_EQ(W.ToJson(), "");
  }
  {
    TtxJsonWriter W;
    W.WriteStartDocument();
    ExpectError<plat::EInvalidOperation>([&] { W.WriteInt32(1); }, kState);  // a name comes first
    W.WriteName("a");
    ExpectError<plat::EInvalidOperation>([&] { W.WriteEndDocument(); }, kState);
    ExpectError<plat::EInvalidOperation>([&] { W.WriteName("b"); }, kState);
    W.WriteInt32(1);
    W.WriteEndDocument();
    EXPECT_EQ(W.ToJson(), R"({ "a" : 1 })");
    // Another top-level value is appended without a separator.
    W.WriteStartArray();
    W.WriteString("x");
    W.WriteEndArray();
    W.WriteRaw("!");
    EXPECT_EQ(W.ToJson(), R"({ "a" : 1 }["x"]!)");
    EXPECT_EQ(W.State(), TtxBsonWriterState::Value);
  }
  {
    TtxJsonWriter W;
    W.WriteStartArray();
    ExpectError<plat::EInvalidOperation>([&] { W.WriteEndDocument(); }, kState);
    W.WriteInt32(1);
    W.WriteEndArray();
    ExpectError<plat::EInvalidOperation>([&] { W.WriteEndArray(); },
                                         kState);  // the top level is not an array
    EXPECT_EQ(W.ToJson(), "[1]");
  }
  {
    TtxJsonWriter W;  // named forms and a hand-written scope
    W.WriteStartDocument();
    W.WriteJavaScriptWithScope("js", "f()");
    W.WriteStartDocument();
    W.WriteBoolean("b", true);
    W.WriteEndDocument();
    W.WriteBytes("bin", TBytes{1});
    W.WriteEndDocument();
    EXPECT_EQ(
        W.ToJson(),
        R"J({ "js" : { "$code" : "f()", "$scope" : { "b" : true } }, "bin" : { "$binary" : "AQ==", "$type" : "00" } })J");
  }
  {
    TtxJsonWriter W;  // a whole value takes the state rules of its own operation
    W.WriteStartDocument();
    ExpectError<plat::EInvalidOperation>([&] { W.WriteValue(TtxBsonDocument::Create()); },
                                         kState);  // a name comes first
    W.WriteJavaScriptWithScope("js", "f()");
    ExpectError<plat::EInvalidOperation>([&] { W.WriteValue(TtxBsonValue(1)); },
                                         kState);  // the scope is a document
    ExpectError<plat::EInvalidOperation>([&] { W.WriteValue(TtxBsonArray::Create()); }, kState);
    W.WriteValue(TtxBsonDocument::Create("b", true));  // the scope, whose end closes the whole value
    W.WriteEndDocument();
    EXPECT_EQ(W.ToJson(), R"J({ "js" : { "$code" : "f()", "$scope" : { "b" : true } } })J");
    EXPECT_EQ(W.State(), TtxBsonWriterState::Value);
  }
  TtxJsonWriter W;
  ExpectError<plat::EArgumentNilException>([&] { W.WriteValue(TtxBsonValue()); }, "Argument must not be nil");
  ExpectError<plat::EArgumentOutOfRangeException>(
      [] {
        (void)TtxBsonBinaryData::Create({1, 2}, TtxBsonBinarySubType::UuidStandard)
            .ToJson(TtxJsonWriterSettings::Shell());
      },
      "Argument out of range");
}

// A value whose text cannot be made (a shell GUID from data that does not hold 16 bytes)
// fails before its separator: the text before it stays, nothing of it, and the state is
// the one a value is written in.
TEST(JsonWriter, AFailedValueLeavesTheTextBeforeIt) {
  const std::string kRange = "Argument out of range";
  const auto Bad = TtxBsonBinaryData::Create({1, 2}, TtxBsonBinarySubType::UuidStandard);
  const TtxJsonWriterSettings Shell = TtxJsonWriterSettings::Shell();
  const TtxJsonWriterSettings PrettyShell("  ", "\n", TtxJsonOutputMode::Shell);
  const struct {
    const TtxJsonWriterSettings& Settings;
    TtxBsonDocument Tree;
    const char* Before;
  } Cases[] = {
      {Shell, TtxBsonDocument::Create().Add("a", 1).Add("b", TtxBsonArray::Create().Add(2).Add(Bad)),
       R"({ "a" : 1, "b" : [2)"},
      {Shell, TtxBsonDocument::Create().Add("a", 1).Add("g", Bad), R"({ "a" : 1)"},
      {PrettyShell, TtxBsonDocument::Create().Add("a", 1).Add("g", Bad), "{\n  \"a\" : 1"},
      {PrettyShell, TtxBsonDocument::Create("b", TtxBsonArray::Create().Add(Bad)), "{\n  \"b\" : ["},
  };
  for (const auto& C : Cases) {
    TtxJsonWriter W(C.Settings);
    ExpectError<plat::EArgumentOutOfRangeException>([&] { W.WriteValue(C.Tree); }, kRange);
    EXPECT_EQ(W.ToJson(), C.Before);
    EXPECT_EQ(W.State(), TtxBsonWriterState::Value);
  }
  TtxJsonWriter ByHand(Shell);
  ByHand.WriteStartDocument();
  ByHand.WriteInt32("a", 1);
  ExpectError<plat::EArgumentOutOfRangeException>([&] { ByHand.WriteBinaryData("g", Bad); }, kRange);
  EXPECT_EQ(ByHand.ToJson(), R"({ "a" : 1)");
  EXPECT_EQ(ByHand.State(), TtxBsonWriterState::Value);
  TtxJsonWriter Alone(Shell);
  ExpectError<plat::EArgumentOutOfRangeException>([&] { Alone.WriteValue(Bad); }, kRange);
  EXPECT_EQ(Alone.ToJson(), "");
  EXPECT_EQ(Alone.State(), TtxBsonWriterState::Initial);
}

TEST(JsonWriter, FilesAndStreamsAreUtf8WithoutByteOrderMark) {
  const auto D = TtxBsonDocument::Create("k", "\xC3\xA9");
  const std::string Path = ::testing::TempDir() + "/writer_test.json";
  D.SaveToJsonFile(Path, TtxJsonWriterSettings::Pretty());
  std::ifstream In(Path, std::ios::binary);
  const std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Bytes, "{\r\n  \"k\" : \"\\u00e9\"\r\n}");
  std::ostringstream Out;
  Out << "prefix:";
  D.SaveToJsonStream(Out);
  EXPECT_EQ(Out.str(), R"(prefix:{ "k" : "\u00e9" })");
  ExpectError<EInOutError>([&] { D.SaveToJsonFile("/nonexistent-dir/x.json"); },
                           "Cannot create file \"/nonexistent-dir/x.json\"");
}

// A writer with an output stream passes its text on in pieces as it goes; the text is the
// one a writer with its own buffer writes, whatever falls on the boundaries of the pieces:
// many small values, and strings larger than a piece.
TEST(JsonWriter, AWriterWithAnOutputStreamWritesTheSameTextInPieces) {
  auto Rows = TtxBsonArray::Create();
  for (int I = 0; I < 20000; ++I)
    Rows.Add(TtxBsonDocument::Create("i", I)
                 .Add("d", I / 7.0)
                 .Add("s", std::string(I % 13, 'x') + "\x01\xC3\xA9"));
  Rows.Add(std::string(200 * 1024, 'y'));
  Rows.Add(TtxBsonDocument::Create("big", std::string(100 * 1024, '"')));
  for (const TtxJsonWriterSettings& Settings : {TtxJsonWriterSettings(), TtxJsonWriterSettings::Pretty(),
                                                TtxJsonWriterSettings(TtxJsonOutputMode::Shell)}) {
    const std::string Whole = Rows.AsValue().ToJson(Settings);
    ASSERT_GT(Whole.size(), 600u * 1024);
    std::ostringstream Out;
    TtxJsonWriter Writer(Settings, Out);
    Writer.WriteValue(Rows.AsValue());
    EXPECT_LT(Writer.Text().size(), Whole.size());  // most of it has gone to the stream already
    Writer.Flush();
    EXPECT_EQ(Writer.Text(), "");
    EXPECT_EQ(Out.str(), Whole);
  }
}

// An array whose items are all doubles is written as one piece, other arrays item by item:
// the text is the one the writer's operations give item by item, in every layout, at the
// top, in a document and in an array, at every length around the runs the writer makes
// room for at once, and through an output stream.
TEST(JsonWriter, ArraysOfDoublesWriteTheSameTextAsItemByItem) {
  const double kSome[] = {-65.613616999999977, 1.5, -0.0, 1e300, 5e-324, kNaN, -kInf, 0.1, 123456789012345.0};
  const auto DoublesOfLength = [&](size_t ACount) {
    auto A = TtxBsonArray::Create();
    for (size_t I = 0; I < ACount; ++I) A.Add(kSome[I % std::size(kSome)] * static_cast<double>(I % 5 + 1));
    return A;
  };
  const auto ItemByItem = [](const TtxBsonArray& AArray, const TtxJsonWriterSettings& ASettings) {
    TtxJsonWriter W(ASettings);
    W.WriteStartArray();
    for (std::int32_t I = 0; I < AArray.Count(); ++I) W.WriteDouble(AArray[I].AsDouble());
    W.WriteEndArray();
    return W.ToJson();
  };
  for (const TtxJsonWriterSettings& Settings : {TtxJsonWriterSettings(), TtxJsonWriterSettings::Pretty(),
                                                TtxJsonWriterSettings(TtxJsonOutputMode::Shell)}) {
    for (size_t Count : {0, 1, 2, 9, 63, 64, 65, 128, 129, 1000}) {
      SCOPED_TRACE(Count);
      const TtxBsonArray A = DoublesOfLength(Count);
      const std::string Text = ItemByItem(A, Settings);
      EXPECT_EQ(A.ToJson(Settings), Text);
      TtxJsonWriter InArray(Settings);
      InArray.WriteStartArray();
      InArray.WriteInt32(1);
      InArray.WriteValue(A.AsValue());
      InArray.WriteValue(A.AsValue());
      InArray.WriteEndArray();
      EXPECT_EQ(InArray.ToJson(), "[1, " + Text + ", " + Text + "]");
      TtxJsonWriter InDocument(TtxJsonWriterSettings{});
      InDocument.WriteStartDocument();
      InDocument.WriteName("a");
      InDocument.WriteValue(A.AsValue());
      InDocument.WriteEndDocument();
      EXPECT_EQ(InDocument.ToJson(), "{ \"a\" : " + ItemByItem(A, TtxJsonWriterSettings{}) + " }");
    }
  }
  // Arrays with an item of another kind anywhere, and arrays of doubles within them.
  const struct {
    TtxBsonValue Value;
    const char* Text;
  } Mixed[] = {
      {TtxBsonArray::Create().Add(1.5).Add(2).Add(-0.5), "[1.5, 2, -0.5]"},
      {TtxBsonArray::Create().Add(2).Add(1.5), "[2, 1.5]"},
      {TtxBsonArray::Create().Add(1.5).Add("x"), "[1.5, \"x\"]"},
      {TtxBsonArray::Create().Add(1.5).Add(TtxBsonArray::Create().Add(2.5).Add(kInf)),
       "[1.5, [2.5, Infinity]]"},
      {TtxBsonArray::Create().Add(TtxBsonArray::Create().Add(1.0)).Add(TtxBsonArray::Create()),
       "[[1.0], []]"},
      {TtxBsonDocument::Create("p", TtxBsonArray::Create().Add(1e-7).Add(1e21)).Add("q", 1.0),
       "{ \"p\" : [1E-7, 1E21], \"q\" : 1.0 }"},
  };
  for (const auto& C : Mixed) EXPECT_EQ(C.Value.ToJson(), C.Text);

  // Long arrays of doubles through a stream, passed on in pieces.
  auto Rings = TtxBsonArray::Create();
  for (int I = 0; I < 300; ++I) Rings.Add(DoublesOfLength(static_cast<size_t>(I) * 7));
  const std::string Whole = Rings.AsValue().ToJson();
  ASSERT_GT(Whole.size(), 300u * 1024);
  std::ostringstream Out;
  TtxJsonWriter Writer(TtxJsonWriterSettings{}, Out);
  Writer.WriteValue(Rings.AsValue());
  Writer.Flush();
  EXPECT_EQ(Out.str(), Whole);
}

// The text the writer's operations give for AValue, one call per scalar and per bracket:
// the reference for arrays that the writer writes in one piece.
void WriteByOperations(TtxJsonWriter& AWriter, const TtxBsonValue& AValue) {
  switch (AValue.BsonType()) {
    case TtxBsonType::Array:
      AWriter.WriteStartArray();
      for (const TtxBsonValue& V : TtxBsonArray(AValue)) WriteByOperations(AWriter, V);
      AWriter.WriteEndArray();
      return;
    case TtxBsonType::Double:
      return AWriter.WriteDouble(AValue.AsDouble());
    case TtxBsonType::Int32:
      return AWriter.WriteInt32(AValue.AsInteger());
    case TtxBsonType::Int64:
      return AWriter.WriteInt64(AValue.AsInt64());
    case TtxBsonType::String:
      return AWriter.WriteString(AValue.AsString());
    default:
      return AWriter.WriteValue(AValue);
  }
}

// Arrays of arrays of numbers (rings of coordinate pairs, whole numbers among them) are
// written in one piece, and any other item in them makes the writer go item by item (as
// an item other than a double does in an array of doubles):
// either way the text is the one the operations give item by item, whether the item
// that does not fit comes first, in the middle or last, after the buffer has grown on the
// way or not, in memory and through an output stream, in every layout.
TEST(JsonWriter, ArraysOfNumberArraysWriteTheSameTextAsItemByItem) {
  const auto Array = [](std::initializer_list<TtxBsonValue> AItems) {
    return TtxBsonArray::Create().AddRange(AItems).AsValue();
  };
  // ACount pairs of coordinates; AOdd(I) the item that takes the place of pair I's
  // second number, or nil for none.
  const auto Ring = [](int ACount, const std::function<TtxBsonValue(int)>& AOdd) {
    auto R = TtxBsonArray::Create();
    for (int I = 0; I < ACount; ++I) {
      const TtxBsonValue Odd = AOdd(I);
      R.Add(TtxBsonArray::Create()
                .Add(-65.613616999999977 + I * 1e-6)
                .Add(Odd.IsNil() ? 43.42 - I * 1e-7 : Odd));
    }
    return R.AsValue();
  };
  const auto None = [](int) { return TtxBsonValue(); };
  const auto At = [](int AWhere, TtxBsonValue AValue) {
    return [AWhere, AValue](int I) { return I == AWhere ? AValue : TtxBsonValue(); };
  };
  const TtxBsonValue kCases[] = {
      Ring(1, None),
      Ring(3, None),
      Ring(5000, None),  // its text is many times the room a writer starts with
      Ring(4, [](int I) { return TtxBsonValue(I % 2 ? INT32_MIN : INT32_MAX); }),
      Array({Array({0, 1.5}), Array({-1}), Array({}), Array({2.5, 7, kNaN})}),
      Array({Array({1.5, 2.5, 3.5}), Array({kInf, -0.0, 1e300, 5e-324, 1e-7})}),
      Ring(3, At(0, "x")),
      Ring(3, At(1, TtxBsonValue(std::int64_t{5000000000}))),
      Ring(5000, At(4999, "last")),
      Ring(5000, At(2500, TtxBsonValue(std::int64_t{7}))),
      Array({Array({1.5, 2.5, 3.5}), Array({1.5, 2.5, "odd last"})}),
      Array({Array({1.5}), 2.5}),
      Array({Array({1.5}), Array({Array({2.5})})}),
      Array({Array({1.5}), TtxBsonDocument::Create("a", 1.5).AsValue()}),
  };
  std::vector<TtxBsonValue> Cases(std::begin(kCases), std::end(kCases));
  // Arrays of doubles long enough to make the buffer grow before an item of another kind
  // turns up, last or in the middle.
  for (const TtxBsonValue& Odd : {TtxBsonValue("x"), TtxBsonValue(7)}) {
    for (int Where : {999, 500}) {
      auto Flat = TtxBsonArray::Create();
      for (int I = 0; I < 1000; ++I) Flat.Add(I == Where ? Odd : TtxBsonValue(I * -0.37));
      Cases.push_back(Flat.AsValue());
    }
  }
  // Inner arrays around the runs the writer makes room for at once.
  for (int Length : {63, 64, 65, 129}) {
    auto Long = TtxBsonArray::Create();
    for (int I = 0; I < Length; ++I) Long.Add(I % 7 == 3 ? TtxBsonValue(I) : TtxBsonValue(I * 0.37));
    Cases.push_back(Array({Long.AsValue(), Long.AsValue()}));
    Cases.push_back(Array({Long.AsValue(), Array({1.5, Long.AsValue()})}));
  }
  for (const TtxJsonWriterSettings& Settings : {TtxJsonWriterSettings(), TtxJsonWriterSettings::Pretty(),
                                                TtxJsonWriterSettings(TtxJsonOutputMode::Shell)}) {
    for (size_t C = 0; C < Cases.size(); ++C) {
      SCOPED_TRACE(C);
      const TtxBsonValue& Value = Cases[C];
      // At the top, and after other text in an array.
      TtxJsonWriter Expected(Settings);
      WriteByOperations(Expected, Value);
      TtxJsonWriter ExpectedInArray(Settings);
      WriteByOperations(ExpectedInArray, Array({"before", Value, Value}));
      EXPECT_EQ(Value.ToJson(Settings), Expected.ToJson());
      TtxJsonWriter InArray(Settings);
      InArray.WriteStartArray();
      InArray.WriteString("before");
      InArray.WriteValue(Value);
      InArray.WriteValue(Value);
      InArray.WriteEndArray();
      EXPECT_EQ(InArray.ToJson(), ExpectedInArray.ToJson());
      std::ostringstream Out;
      TtxJsonWriter Streamed(Settings, Out);
      Streamed.WriteValue(Array({"before", Value, Value}));
      Streamed.Flush();
      EXPECT_EQ(Out.str(), ExpectedInArray.ToJson());
    }
  }
}

// A tree 100,000 levels deep (documents in arrays in documents ...) is written without
// native recursion.
TEST(JsonWriter, DeepNestingDoesNotExhaustTheStack) {
  constexpr int kDepth = 100000;
  auto Root = TtxBsonDocument::Create();
  TtxBsonDocument Cur = Root;
  for (int I = 0; I < kDepth; ++I) {
    auto Next = TtxBsonDocument::Create();
    Cur.Add("a", TtxBsonArray::Create().Add(Next));
    Cur = Next;
  }
  const std::string Json = Root.ToJson();
  std::string Expected;
  for (int I = 0; I < kDepth; ++I) Expected += "{ \"a\" : [";
  Expected += "{ }";
  for (int I = 0; I < kDepth; ++I) Expected += "] }";
  EXPECT_EQ(Json, Expected);

  auto Arrays = TtxBsonArray::Create();
  TtxBsonArray A = Arrays;
  for (int I = 0; I < kDepth; ++I) {
    auto Next = TtxBsonArray::Create();
    A.Add(Next);
    A = Next;
  }
  EXPECT_EQ(Arrays.ToJson(TtxJsonWriterSettings::Pretty()),
            std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'));
}

// A writer that lists the operations the writer base's walk calls on it, each document
// element's with the element's name: what the walk gives any format.
class TRecordingWriter final : public TtxBsonBaseWriter {
 public:
  std::vector<std::string> Calls;

  void WriteBoolean(bool AValue) override { Scalar(AValue ? "true" : "false"); }
  void WriteInt32(std::int32_t AValue) override { Scalar(std::to_string(AValue)); }
  void WriteInt64(std::int64_t AValue) override { Scalar(std::to_string(AValue) + "L"); }
  void WriteDouble(double AValue) override { Scalar(std::to_string(AValue)); }
  void WriteString(std::string_view AValue) override { Scalar("string " + std::string(AValue)); }
  void WriteDateTime(std::int64_t AMs) override { Scalar("date " + std::to_string(AMs)); }
  void WriteTimestamp(std::int64_t AValue) override { Scalar("timestamp " + std::to_string(AValue)); }
  void WriteObjectId(const TtxObjectId& AValue) override { Scalar("oid " + AValue.ToString()); }
  void WriteJavaScript(std::string_view ACode) override { Scalar("code " + std::string(ACode)); }
  void WriteJavaScriptWithScope(std::string_view ACode) override {
    Record("code " + std::string(ACode) + " with scope");
    FState = TtxBsonWriterState::ScopeDocument;
  }
  void WriteNull() override { Scalar("null"); }
  void WriteUndefined() override { Scalar("undefined"); }
  void WriteMaxKey() override { Scalar("max"); }
  void WriteMinKey() override { Scalar("min"); }
  void WriteSymbol(std::string_view AName) override { Scalar("symbol " + std::string(AName)); }
  void WriteStartArray() override { Open("[", false); }
  void WriteEndArray() override { Close("]"); }
  void WriteStartDocument() override { Open("{", true); }
  void WriteEndDocument() override { Close("}"); }
  void WriteBinaryData(const TtxBsonBinaryData& AValue) override {
    Scalar("binary " + txToHexString(AValue.AsBytes()));
  }
  void WriteRegularExpression(const TtxBsonRegularExpression& AValue) override {
    Scalar("/" + AValue.Pattern() + "/" + AValue.Options());
  }

 private:
  void Record(const std::string& ACall) {
    const bool Named = FState == TtxBsonWriterState::Value && !FOpen.empty() && FOpen.back();
    Calls.push_back(Named ? std::string(FName) + ": " + ACall : ACall);
  }
  void Scalar(const std::string& ACall) {
    Record(ACall);
    SetNextState();
  }
  void Open(const char* ACall, bool ADocument) {
    Record(ACall);
    FOpen.push_back(ADocument);
    SetNextState();
  }
  void Close(const char* ACall) {
    FOpen.pop_back();
    Calls.push_back(ACall);
    SetNextState();
  }
  void SetNextState() {
    FState = !FOpen.empty() && FOpen.back() ? TtxBsonWriterState::Name : TtxBsonWriterState::Value;
  }

  std::vector<bool> FOpen;  // the open containers: true for a document
};

TEST(BsonBaseWriter, TheWalkDrivesAnyWriterThroughItsOperations) {
  const auto Tree = TtxBsonDocument::Create()
                        .Add("a", 1)
                        .Add("b", TtxBsonArray::Create()
                                      .Add(true)
                                      .Add(TtxBsonDocument::Create("c", TtxBsonNull::Value()))
                                      .Add(TtxBsonArray::Create()))
                        .Add("s", TtxBsonJavaScriptWithScope::Create("f()", TtxBsonDocument::Create("x", 2)))
                        .Add("e", TtxBsonDocument::Create())
                        .Add("l", std::int64_t{7})
                        .Add("d", 1.5)
                        .Add("t", "text")
                        .Add("dt", TtxBsonDateTime::Create(std::int64_t{5}))
                        .Add("ts", TtxBsonTimestamp::Create(std::int64_t{6}))
                        .Add("o", TtxObjectId(1, 2, 0x0304, 5))
                        .Add("j", TtxBsonJavaScript::Create("g()"))
                        .Add("y", TtxBsonSymbolTable::Lookup("sym"))
                        .Add("u", TtxBsonUndefined::Value())
                        .Add("mx", TtxBsonMaxKey::Value())
                        .Add("mn", TtxBsonMinKey::Value())
                        .Add("bin", TBytes{0xAB})
                        .Add("r", TtxBsonRegularExpression::Create("p", "i"));
  TRecordingWriter W;
  W.WriteValue(Tree);
  const std::vector<std::string> Expected = {"{",
                                             "a: 1",
                                             "b: [",
                                             "true",
                                             "{",
                                             "c: null",
                                             "}",
                                             "[",
                                             "]",
                                             "]",
                                             "s: code f() with scope",
                                             "{",
                                             "x: 2",
                                             "}",
                                             "e: {",
                                             "}",
                                             "l: 7L",
                                             "d: 1.500000",
                                             "t: string text",
                                             "dt: date 5",
                                             "ts: timestamp 6",
                                             "o: oid 000000010000020304000005",
                                             "j: code g()",
                                             "y: symbol sym",
                                             "u: undefined",
                                             "mx: max",
                                             "mn: min",
                                             "bin: binary ab",
                                             "r: /p/i",
                                             "}"};
  EXPECT_EQ(W.Calls, Expected);
  EXPECT_EQ(W.State(), TtxBsonWriterState::Value);
  W.WriteValue(TtxBsonArray::Create().Add(3));  // another top-level value
  EXPECT_EQ(std::vector<std::string>(W.Calls.end() - 3, W.Calls.end()),
            (std::vector<std::string>{"[", "3", "]"}));
}

TEST(JsonWriter, DoubleTextReadsBackToTheSameDouble) {
  const double Values[] = {0.1,
                           1.0 / 3,
                           2.0 / 3 * 1e300,
                           5e-324,
                           1.7976931348623157e308,
                           1e-5,
                           123456.789e-30,
                           9007199254740993.0,
                           -0.5,
                           4.35,
                           1e14,
                           99999999999999.9,
                           1e-4};
  for (double V : Values) {
    char Buf[40];
    const std::string Text(Buf, txFormatJsonDouble(V, Buf));
    double Back = 0;
    std::from_chars(Text.data(), Text.data() + Text.size(), Back);
    EXPECT_EQ(Back, V) << Text;
  }
}

// The text of a double as the general shortest-digits algorithm gives it, laid out by
// the writer's rules: the reference for the writer's own quicker ways to it.
std::string GeneralDoubleText(double AValue) {
  char Sci[40];
  const std::string S(Sci, std::to_chars(Sci, Sci + sizeof(Sci), AValue, std::chars_format::scientific).ptr);
  const bool Negative = S[0] == '-';
  const size_t E = S.find('e');
  std::string Digits;
  for (size_t I = Negative ? 1 : 0; I < E; ++I)
    if (S[I] != '.') Digits += S[I];
  const int Exp = std::stoi(S.substr(E + 1));
  std::string Out = Negative ? "-" : "";
  if (Exp >= -5 && Exp < 15) {
    if (Exp < 0) {
      Out += "0.";
      Out.append(static_cast<size_t>(-Exp - 1), '0');
      Out += Digits;
    } else {
      const size_t IntDigits = static_cast<size_t>(Exp) + 1;
      std::string Int = Digits.substr(0, std::min(IntDigits, Digits.size()));
      Int.resize(IntDigits, '0');
      Out += Int;
      Out += '.';
      Out += Digits.size() > IntDigits ? Digits.substr(IntDigits) : "0";
    }
  } else {
    Out += Digits[0];
    if (Digits.size() > 1) {
      Out += '.';
      Out += Digits.substr(1);
    }
    Out += 'E';
    Out += std::to_string(Exp);
  }
  return Out;
}

// Doubles that try the edges of the shortest-digits search and of the layout: powers of
// two (the uneven gap below them), subnormals, the largest and smallest magnitudes, the
// steps where the plain form gives way to an exponent, each with its neighbours.
std::vector<double> EdgeDoubles() {
  std::vector<double> Values = {0.0,
                                1.0,
                                0.1,
                                0.2,
                                0.3,
                                1e-5,
                                9.99e-6,
                                1e-6,
                                0.00012,
                                123.456,
                                1e13,
                                17592186044415.0,
                                17592186044416.0,
                                17592186044417.0,
                                99999999999999.9,
                                1e14,
                                999999999999999.0,
                                999999999999999.9,
                                1e15,
                                4503599627370497.0,
                                9007199254740993.0,
                                0.1 + 0.2,
                                1.0 / 3,
                                2.5e-5,
                                -65.613616999999977,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                std::nextafter(std::numeric_limits<double>::min(), 0.0)};
  for (int E = -1074; E <= 1023; ++E) Values.push_back(std::ldexp(1.0, E));
  for (int E = -30; E <= 30; ++E) Values.push_back(std::pow(10.0, E));
  const size_t Count = Values.size();
  for (size_t I = 0; I < Count; ++I) {
    Values.push_back(std::nextafter(Values[I], 0.0));
    Values.push_back(std::nextafter(Values[I], std::numeric_limits<double>::infinity()));
  }
  std::erase_if(Values, [](double V) { return !std::isfinite(V); });  // past the largest
  return Values;
}

// Many doubles of every kind: decimals of up to 16 digits with 0..12 places, prices,
// decimals of 17 digits around the plain range (as computed coordinates are), and any bit
// pattern.
std::vector<double> RandomDoubles() {
  std::mt19937_64 Random(7);
  std::vector<double> Values;
  for (int I = 0; I < 200000; ++I) {
    const double N = static_cast<double>(Random() % 10000000000000000ull);
    const int Places = static_cast<int>(Random() % 13);
    Values.push_back((Random() % 2 ? -N : N) / std::pow(10.0, Places));
    Values.push_back(static_cast<double>(Random() % 100000) / 100);
    const double Digits17 = static_cast<double>(10000000000000000ull + Random() % 90000000000000000ull);
    Values.push_back(Digits17 * std::pow(10.0, static_cast<int>(Random() % 40) - 36));
    const double Any = std::bit_cast<double>(Random());
    if (std::isfinite(Any)) Values.push_back(Any);
  }
  return Values;
}

// Every double, of either sign: the text is the shortest digits laid out by the writer's
// rules, it reads back to the very same bits, and nothing is written past the room the
// contract asks for.
TEST(JsonWriter, DoubleTextIsTheShortestDigitsLaidOut) {
  std::vector<double> Values = EdgeDoubles();
  const std::vector<double> Random = RandomDoubles();
  Values.insert(Values.end(), Random.begin(), Random.end());
  constexpr size_t kRoom = 32;
  int Failures = 0;
  const auto Fail = [&Failures](double AValue, const std::string& AWhat) {
    if (++Failures <= 10)
      ADD_FAILURE() << AWhat << " for the double with bits " << std::hex
                    << std::bit_cast<std::uint64_t>(AValue);
  };
  for (double Magnitude : Values)
    for (double V : {Magnitude, -Magnitude}) {
      char Buf[kRoom + 16];
      std::memset(Buf, 0x7F, sizeof(Buf));
      const std::string Text(Buf, txFormatJsonDouble(V, Buf));
      if (std::any_of(Buf + kRoom, Buf + sizeof(Buf), [](char C) { return C != 0x7F; }))
        Fail(V, "written past the room: " + Text);
      const std::string Expected = GeneralDoubleText(V);
      if (Text != Expected) Fail(V, Text + " instead of " + Expected);
      double Back = 0;
      const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Back);
      if (Error != std::errc() || End != Text.data() + Text.size() ||
          std::bit_cast<std::uint64_t>(Back) != std::bit_cast<std::uint64_t>(V))
        Fail(V, Text + " reads back to another double");
    }
  EXPECT_EQ(Failures, 0);
}

TEST(JsonWriter, DoubleTextOfTheSpecialValues) {
  const struct {
    double Value;
    const char* Text;
  } kCases[] = {{kNaN, "NaN"},
                {-kNaN, "NaN"},
                {kInf, "Infinity"},
                {-kInf, "-Infinity"},
                {0.0, "0.0"},
                {-0.0, "-0.0"},
                {5e-324, "5E-324"},
                {-1.7976931348623157e308, "-1.7976931348623157E308"},
                {1e15, "1E15"},
                {123456789012345.0, "123456789012345.0"},
                {1e-5, "0.00001"},
                {-1.2345678901234567e-5, "-0.000012345678901234568"},
                {9.5e-6, "9.5E-6"},
                {100.0, "100.0"},
                {-65.613616999999977, "-65.61361699999998"}};
  for (const auto& C : kCases) {
    char Buf[32];
    EXPECT_EQ(std::string(Buf, txFormatJsonDouble(C.Value, Buf)), C.Text);
  }
}

}  // namespace

// --- WriteJson: a text's value written without the document model -------------------------

// The writer of each case with something written before the value, and where the value
// then goes: alone, as the second element of a document, as the second item of an array.
enum class TPlace { Alone, InDocument, InArray };

void OpenAt(TtxJsonWriter& W, TPlace APlace) {
  if (APlace == TPlace::InDocument) {
    W.WriteStartDocument();
    W.WriteInt32("first", 1);
    W.WriteName("v");
  } else if (APlace == TPlace::InArray) {
    W.WriteStartArray();
    W.WriteInt32(1);
  }
}

void CloseAt(TtxJsonWriter& W, TPlace APlace) {
  if (APlace == TPlace::InDocument) W.WriteEndDocument();
  if (APlace == TPlace::InArray) W.WriteEndArray();
}

// The text of WriteJson(AJson) at APlace, or "error: <message>"; and the same through
// WriteValue(TtxBsonValue::Parse(AJson)), the oracle.
std::string Direct(const TtxJsonWriterSettings& ASettings, TPlace APlace, std::string_view AJson) {
  TtxJsonWriter W(ASettings);
  OpenAt(W, APlace);
  try {
    if (!W.WriteJson(AJson)) return "no value";
  } catch (const std::exception& E) {
    return std::string("error: ") + E.what();
  }
  CloseAt(W, APlace);
  return W.ToJson();
}

std::string ThroughTheModel(const TtxJsonWriterSettings& ASettings, TPlace APlace, std::string_view AJson) {
  TtxJsonWriter W(ASettings);
  OpenAt(W, APlace);
  try {
    const TtxBsonValue V = TtxBsonValue::Parse(AJson);
    if (V.IsNil()) return "no value";
    W.WriteValue(V);
  } catch (const std::exception& E) {
    return std::string("error: ") + E.what();
  }
  CloseAt(W, APlace);
  return W.ToJson();
}

// Plain JSON (written as it is read), what the plain parser leaves to the full reader (an
// extension, a repeated name, text that is not valid UTF-8, an error, even deep in the
// value, after much plain text), at the top, in a document and in an array, in every
// layout: the text or the error of the value read into the model and written.
TEST(JsonWriter, WriteJsonWritesWhatTheValueReadIntoTheModelWrites) {
  const std::string Long = "[" + std::string(3000, ' ') + "[1.5, -0.0, 2], {\"a\" : [], \"b\" : {}}";
  const std::string Cases[] = {
      // plain JSON
      "{}",
      "[]",
      "0",
      "-0.0",
      "\"s\"",
      "true",
      "false",
      "null",
      " \t\r\n 7 ",
      "{\"a\":1} trailing text",
      R"({"a":{"a":{"a":1}},"b":[{"a":2},{"a":3}]})",
      R"({"i":[2147483647,-2147483648,2147483648,-2147483649,9223372036854775807,-9223372036854775808]})",
      R"([18446744073709551616, 1e300, 5e-324, 0.1, -1.25e-7, 123456789012345678901234567890, 1E2])",
      R"({"s":"\u00e9\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t \u0001", "\u00e9t\u00e9":"", "":[[[]],{}]})",
      R"({"x":[[1.5,2],[3,4.25]],"y":[[1,2],[3,[4]]],"z":[1.5,"a",null,true,false,{"k":[]}]})",
      Long + "]",
      // left to the full reader
      R"({"oid":{"$oid":"000000010000020304000005"},"d":{"$date":1}})",
      R"([1, 2, {"$numberLong":"7"}])",
      "{a:1, 'b':[1 2,], c:NumberLong(5)}",
      "[NaN, Infinity, -Infinity]",
      R"({"a":1,"b":{"c":2,"c":3}})",
      R"({"a":1,"a":1})",
      "[\"\xC3\x28\"]",
      "\"\xff\"",
      "[1e400]",
      Long + ", {\"$oid\":\"000000010000020304000005\"}]",
      Long + ", {\"k\":1,\"k\":2}]",
      Long + ", 1",
      Long + "x]",
      "{\"a\":1,}",
      "",
      "   ",
      "{\"a\" 1}",
      "[1,,2]",
      "01",
      "-",
      "{\"a\":[1,2}",
  };
  const TtxJsonWriterSettings Layouts[] = {TtxJsonWriterSettings(), TtxJsonWriterSettings::Pretty(),
                                           TtxJsonWriterSettings(TtxJsonOutputMode::Shell),
                                           TtxJsonWriterSettings("\t", "\n", TtxJsonOutputMode::Shell)};
  for (const std::string& C : Cases)
    for (const TtxJsonWriterSettings& S : Layouts)
      for (TPlace P : {TPlace::Alone, TPlace::InDocument, TPlace::InArray}) {
        SCOPED_TRACE(C.substr(0, 80) + " | place " + std::to_string(static_cast<int>(P)) +
                     (S.PrettyPrint() ? " pretty" : ""));
        EXPECT_EQ(Direct(S, P, C), ThroughTheModel(S, P, C));
      }
  EXPECT_EQ(Direct({}, TPlace::InArray, "[[1.5,2],{\"k\":-0.0}]"), "[1, [[1.5, 2], { \"k\" : 0.0 }]]");
  EXPECT_EQ(Direct({}, TPlace::Alone, "{\"k\":1,\"k\":2}"), "error: Duplicates not allowed");
}

// Text that fails leaves the writer as it was: its text, its state, and the separator that
// the next value needs, also with an output stream, to which nothing of it goes, however
// long the text that came before the failure (Growing: text longer than its input, which
// the writer does not make room for at once).
TEST(JsonWriter, WriteJsonThatFailsLeavesTheWriterAsItWas) {
  const std::string Long = "[" + std::string(300 * 1024, ' ') + "\"" + std::string(200 * 1024, 'x') + "\"";
  std::string Growing = "[1e2";
  for (int I = 0; I < 40000; ++I) Growing += ",1e2";  // each "100.0, "
  for (const std::string& Bad : {Long + ", {\"k\":1,\"k\":2}]", Long + ", tru]", Long,
                                 Growing + ", {\"k\":1,\"k\":2}]", Growing + "x]"}) {
    std::ostringstream Out;
    TtxJsonWriter W(TtxJsonWriterSettings(), Out);
    W.WriteStartArray();
    W.WriteInt32(1);
    EXPECT_THROW(W.WriteJson(Bad), std::exception);
    EXPECT_EQ(W.State(), TtxBsonWriterState::Value);
    EXPECT_EQ(Out.str(), "");
    EXPECT_EQ(W.Text(), "[1");
    W.WriteInt32(2);
    W.WriteEndArray();
    W.Flush();
    EXPECT_EQ(Out.str(), "[1, 2]");
  }
  TtxJsonWriter Empty;
  Empty.WriteStartArray();
  EXPECT_FALSE(Empty.WriteJson(" \n "));
  Empty.WriteInt32(3);
  Empty.WriteEndArray();
  EXPECT_EQ(Empty.ToJson(), "[3]");
}

// A large plain text through an output stream: held until whole, then the same text as in
// memory; and the writer's state errors, after those of the text, as WriteValue's.
TEST(JsonWriter, WriteJsonThroughAStreamAndInAWrongState) {
  std::string Big = "{\"rows\":[";
  for (int I = 0; I < 40000; ++I) Big += (I ? ",{\"i\":" : "{\"i\":") + std::to_string(I) + ",\"d\":0.5}";
  Big += "]}";
  std::ostringstream Out;
  TtxJsonWriter W(TtxJsonWriterSettings::Pretty(), Out);
  ASSERT_TRUE(W.WriteJson(Big));
  EXPECT_EQ(Out.str(), "");  // held: nothing passed on before the value was whole
  W.Flush();
  EXPECT_EQ(Out.str(), TtxBsonValue::Parse(Big).ToJson(TtxJsonWriterSettings::Pretty()));

  const std::string kState = "Cannot write Bson/Json element in current state";
  TtxJsonWriter InDocument;
  InDocument.WriteStartDocument();
  ExpectError<plat::EInvalidOperation>([&] { InDocument.WriteJson("{\"a\":1}"); }, kState);
  EXPECT_EQ(InDocument.ToJson(), "{");
  EXPECT_EQ(Direct({}, TPlace::Alone, "{\"a\" 1}"), ThroughTheModel({}, TPlace::Alone, "{\"a\" 1}"));
}

// Room reserved ahead, small or in pages, before or after text already written, outgrown,
// and with an output stream: the text is that of a writer that reserved nothing.
TEST(JsonWriter, RoomReservedAheadChangesNoText) {
  auto Rows = TtxBsonArray::Create();
  for (int I = 0; I < 20000; ++I) Rows.Add(TtxBsonDocument::Create("i", I).Add("d", I / 7.0));
  const std::string Whole = Rows.AsValue().ToJson();
  ASSERT_GT(Whole.size(), size_t(600) << 10);
  for (size_t Room : {size_t(100), size_t(300) << 10, size_t(3) << 20}) {
    for (int Before : {0, 1}) {
      SCOPED_TRACE(std::to_string(Room) + (Before ? " after a value" : ""));
      TtxJsonWriter W;
      if (Before) W.WriteInt32(7);
      W.ReserveText(Room);
      W.WriteValue(Rows.AsValue());
      EXPECT_EQ(W.ToJson(), (Before ? "7" : "") + Whole);
      std::ostringstream Out;
      TtxJsonWriter S(TtxJsonWriterSettings(), Out);
      S.ReserveText(Room);
      S.WriteValue(Rows.AsValue());
      S.Flush();
      EXPECT_EQ(Out.str(), Whole);
    }
  }
}
