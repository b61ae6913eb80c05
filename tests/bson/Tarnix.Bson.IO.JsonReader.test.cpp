#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "bson/internal/Tarnix.Bson.IO.JsonFastPath.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"
#include "tests/bson/BsonTestSupport.h"
#include "tests/support/TextShape.h"

namespace {

using namespace tx;
using bsontest::SameValue;

// The error class name and message of parsing AText as any value ("" when it parses).
std::string ParseError(std::string_view AText) {
  try {
    (void)TtxBsonValue::Parse(AText);
    return "";
  } catch (const plat::Exception& E) {
    return std::string(E.ClassName()) + ": " + E.Message();
  }
}

// Values as their shell-mode text, which names every kind apart.
std::string Shell(std::string_view AText) {
  const TtxBsonValue V = TtxBsonValue::Parse(AText);
  return V.IsNil() ? "nil" : V.ToJson(TtxJsonWriterSettings::Shell());
}

TEST(JsonReader, Numbers) {
  struct {
    const char* Text;
    TtxBsonType Type;
    const char* Shell;
  } Cases[] = {
      {"0", TtxBsonType::Int32, "0"},
      {"-0", TtxBsonType::Int32, "0"},
      {"1.5e3", TtxBsonType::Double, "1500.0"},
      {"2147483647", TtxBsonType::Int32, "2147483647"},
      {"2147483648", TtxBsonType::Int64, "NumberLong(\"2147483648\")"},
      {"-2147483648", TtxBsonType::Int32, "-2147483648"},
      {"-2147483649", TtxBsonType::Int64, "NumberLong(\"-2147483649\")"},
      {"9223372036854775807", TtxBsonType::Int64, "NumberLong(\"9223372036854775807\")"},
      {"-9223372036854775808", TtxBsonType::Int64, "NumberLong(\"-9223372036854775808\")"},
      // Beyond 64 bits an integer is a Double instead of a wrapped integer.
      {"9223372036854775808", TtxBsonType::Double, "9.223372036854776E18"},
      {"18446744073709551616", TtxBsonType::Double, "1.8446744073709552E19"},
      {"-123456789012345678901234567890", TtxBsonType::Double, "-1.2345678901234568E29"},
      {"0.1", TtxBsonType::Double, "0.1"},
      // More digits than a 64-bit mantissa holds still round correctly.
      {"0.30000000000000004441", TtxBsonType::Double, "0.30000000000000004"},
      {"1E400", TtxBsonType::Double, "Infinity"},
      {"-1e-400", TtxBsonType::Double, "0.0"},
      {"-Infinity", TtxBsonType::Double, "-Infinity"},
      {"Infinity", TtxBsonType::Double, "Infinity"},
      {"NaN", TtxBsonType::Double, "NaN"},
      {"-", TtxBsonType::Int32, "0"},
  };
  for (const auto& C : Cases) {
    const TtxBsonValue V = TtxBsonValue::Parse(C.Text);
    EXPECT_EQ(V.BsonType(), C.Type) << C.Text;
    EXPECT_EQ(V.ToJson(TtxJsonWriterSettings::Shell()), C.Shell) << C.Text;
  }
  // Small integers come out shared.
  EXPECT_EQ(TtxBsonValue::Parse("7").Impl(), TtxBsonValue(7).Impl());
}

TEST(JsonReader, Strings) {
  struct {
    const char* Text;
    std::string Value;
  } Cases[] = {
      {R"J("plain")J", "plain"},
      {R"J('single "quotes"')J", "single \"quotes\""},
      {R"J("\u0041\"\\\/\b\f\n\r\t'")J", "A\"\\/\b\f\n\r\t'"},
      {R"J('\'')J", "'"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
      // A surrogate pair of escapes is the one character it stands for.
      {R"J("\ud83d\ude00")J", "\xF0\x9F\x98\x80"},
      {R"J("\uD83D\uDE00x")J", "\xF0\x9F\x98\x80x"},
      // A surrogate without its other half is U+FFFD: texts are valid UTF-8.
      {R"J("\ud800")J", "\xEF\xBF\xBD"},
      {R"J("\ud800\u0041")J",
       "\xEF\xBF\xBD"
       "A"},
      {R"J("\udc00\ud800")J", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"J("\ud800\ud800\udc00")J", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      // Bytes that are not UTF-8 become U+FFFD.
      {"\"a\xFF\"", "a\xEF\xBF\xBD"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},
      {"\"tab\there\"", "tab\there"},
  };
  for (const auto& C : Cases) {
    const TtxBsonValue V = TtxBsonValue::Parse(C.Text);
    ASSERT_EQ(V.BsonType(), TtxBsonType::String) << C.Text;
    EXPECT_EQ(V.AsString(), C.Value) << C.Text;
  }
  EXPECT_EQ(TtxBsonValue::Parse(R"J("\ud800")J").ToJson(), R"J("\ufffd")J");
  // An encoded surrogate is not UTF-8 either: each of its bytes reads as U+FFFD.
  EXPECT_EQ(TtxBsonValue::Parse("\"\xED\xA0\x80\"").ToJson(), R"J("\ufffd\ufffd\ufffd")J");
  EXPECT_EQ(TtxBsonValue::Parse("\"\"").Impl(), TtxBsonValue("").Impl());
}

TEST(JsonReader, KeywordsConstructorsAndExtendedJson) {
  struct {
    const char* Text;
    const char* Shell;
  } Cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"undefined", "undefined"},
      {"MaxKey", "MaxKey"},
      {"MinKey", "MinKey"},
      {"/ab\\/c/i", "/ab\\/c/i"},
      {"RegExp(\"a/b\", \"m\")", "/a\\/b/m"},
      {"RegExp('x')", "/x/"},
      {R"J({ "$regex" : "a\u0001b", "$options" : "i" })J",
       "/a\x01"
       "b/i"},
      {R"J(ObjectId("000000010000020304000005"))J", R"J(ObjectId("000000010000020304000005"))J"},
      {R"J({ "$oid" : "000000010000020304000005" })J", R"J(ObjectId("000000010000020304000005"))J"},
      {R"J({ "$date" : 0 })J", R"J(ISODate("1970-01-01T00:00:00Z"))J"},
      {R"J({ "$date" : "1970-01-01T00:00:00.001Z" })J", R"J(ISODate("1970-01-01T00:00:00.001Z"))J"},
      {R"J({ "$date" : { "$numberLong" : "-1" } })J", R"J(ISODate("1969-12-31T23:59:59.999Z"))J"},
      {R"J(ISODate("1970-01-01T00:00:00Z"))J", R"J(ISODate("1970-01-01T00:00:00Z"))J"},
      {R"J(ISODate("1970-01-02T01:00:00+01:00"))J", R"J(ISODate("1970-01-02T00:00:00Z"))J"},
      {R"J(ISODate("2024-02-29"))J", R"J(ISODate("2024-02-29T00:00:00Z"))J"},
      {"new Date(0)", R"J(ISODate("1970-01-01T00:00:00Z"))J"},
      {"new Date(1970, 0, 1, 0, 5)", R"J(ISODate("1970-01-01T00:05:00Z"))J"},
      {"new Date(2000, 11, 31)", R"J(ISODate("2000-12-31T00:00:00Z"))J"},
      {"NumberLong(5)", "NumberLong(5)"},
      {R"J(NumberLong("5000000000"))J", R"J(NumberLong("5000000000"))J"},
      {R"J({ "$numberLong" : "5" })J", "NumberLong(5)"},
      {R"J(NumberInt("-7"))J", "-7"},
      {"Number(7)", "7"},
      {"new NumberInt(8)", "8"},
      {"Timestamp(1, 2)", "Timestamp(1, 2)"},
      {R"J({ "$timestamp" : { "t" : 5, "i" : -2147483648 } })J", "Timestamp(5, -2147483648)"},
      {R"J({ "$timestamp" : NumberLong(4294967298) })J", "Timestamp(1, 2)"},
      {R"J(BinData(0, "AQID"))J", R"J(new BinData(0, "AQID"))J"},
      {R"J(new BinData(128, "/w=="))J", R"J(new BinData(128, "/w=="))J"},
      {R"J(HexData(5, "123"))J", R"J(new BinData(5, "ASM="))J"},
      {R"J({ "$binary" : "AQID", "$type" : "00" })J", R"J(new BinData(0, "AQID"))J"},
      {R"J({ "$binary" : "AQID", "$type" : 128 })J", R"J(new BinData(128, "AQID"))J"},
      {R"J(UUID("01234567-89ab-cdef-0123-456789abcdef"))J",
       R"J(UUID("01234567-89ab-cdef-0123-456789abcdef"))J"},
      {R"J(new UUID("01234567-89ab-cdef-0123-456789abcdef"))J",
       R"J(UUID("01234567-89ab-cdef-0123-456789abcdef"))J"},
      {R"J(GUID("{01234567-89ab-cdef-0123-456789abcdef}"))J",
       R"J(UUID("01234567-89ab-cdef-0123-456789abcdef"))J"},
      {R"J(CSUUID("01234567-89ab-cdef-0123-456789abcdef"))J",
       R"J(CSUUID("01234567-89ab-cdef-0123-456789abcdef"))J"},
      {R"J(PYUUID("01234567-89ab-cdef-0123-456789abcdef"))J",
       R"J(CSUUID("67452301-ab89-efcd-0123-456789abcdef"))J"},
      {R"J(JUUID("01234567-89ab-cdef-0123-456789abcdef"))J",
       R"J(CSUUID("89abcdef-4567-0123-efcd-ab8967452301"))J"},
      {R"J({ "$regex" : "a\"b", "$options" : "i" })J", "/a\"b/i"},
      {R"J({ "$regex" : "x" })J", "/x/"},
      {R"J({ "$symbol" : "s" })J", R"J({ "$symbol" : "s" })J"},
      {R"J({ "$undefined" : true })J", "undefined"},
      {R"J({ "$maxKey" : 1 })J", "MaxKey"},
      {R"J({ "$minkey" : 1 })J", "MinKey"},
      {R"J({ "$code" : "f()" })J", R"J({ "$code" : "f()" })J"},
      {R"J({ "$code" : "f()", "$scope" : { "x" : 1 } })J",
       R"J({ "$code" : "f()", "$scope" : { "x" : 1 } })J"},
      {R"J([{ "$code" : "f()", "$scope" : { } }, 2])J", R"J([{ "$code" : "f()", "$scope" : { } }, 2])J"},
      {R"J({ "$other" : 1, "$oid" : 2 })J", R"J({ "$other" : 1, "$oid" : 2 })J"},
      {R"J({ "$" : 1 })J", R"J({ "$" : 1 })J"},
  };
  for (const auto& C : Cases) EXPECT_EQ(Shell(C.Text), C.Shell) << C.Text;

  const TtxBsonValue Now = TtxBsonValue::Parse("Date()");
  EXPECT_TRUE(ptest::HasShape(Now.AsString(), "Aaa Aaa 99 9999 99:99:99 GMT~9999 (*)")) << Now.AsString();
  EXPECT_NEAR(
      static_cast<double>(TtxBsonDateTime(TtxBsonValue::Parse("new Date()")).MillisecondsSinceEpoch()),
      static_cast<double>(std::time(nullptr)) * 1000, 60000);
  EXPECT_EQ(TtxBsonValue::Parse("true").Impl(), TtxBsonValue(true).Impl());
}

TEST(JsonReader, Dialect) {
  struct {
    const char* Text;
    const char* Strict;
  } Cases[] = {
      {R"J({ a : 1, 'b' : "x", })J", R"J({ "a" : 1, "b" : "x" })J"},
      {"[1 2 3]", "[1, 2, 3]"},
      {"[1, [2,] {a:3} ,]", R"J([1, [2], { "a" : 3 }])J"},
      {"{ \"a\" : 1 } trailing", R"J({ "a" : 1 })J"},
      {"{ $key_1 : 1, _x\xC3\xA9 : 2 }", R"J({ "$key_1" : 1, "_x\u00e9" : 2 })J"},
      // Unquoted names go on with Unicode letters and decimal digits (Greek alpha,
      // Arabic-Indic three, a CJK ideograph) and with nothing else: a euro sign, a
      // not-equal sign, a superscript two, an emoji or a no-break space ends the word, and
      // then starts no token.
      {"{ a\xCE\xB1\xD9\xA3\xE4\xB8\xAD : 1 }", R"J({ "a\u03b1\u0663\u4e2d" : 1 })J"},
      {"{ a\xE2\x82\xAC : 1 }", nullptr},
      {"{ a\xE2\x89\xA0 : 1 }", nullptr},
      {"{ a\xC2\xB2 : 1 }", nullptr},
      {"{ a\xF0\x9F\x98\x80 : 1 }", nullptr},
      {"{ a\xC2\xA0 : 1 }", nullptr},
      {"\t\r\n\f\v [] ", "[]"},
      {"\xEF\xBB\xBF{}", nullptr},  // a byte-order mark inside text is not white space
  };
  for (const auto& C : Cases) {
    if (C.Strict)
      EXPECT_EQ(TtxBsonValue::Parse(C.Text).ToJson(), C.Strict) << C.Text;
    else
      EXPECT_NE(ParseError(C.Text), "") << C.Text;
  }
}

TEST(JsonReader, Errors) {
  struct {
    const char* Text;
    const char* Error;
  } Cases[] = {
      {"0123", "EtxJsonParserError: (1:1) Invalid number"},
      {"1.", "EtxJsonParserError: (1:2) Invalid number"},
      {"1e+", "EtxJsonParserError: (1:3) Invalid number"},
      {"12a", "EtxJsonParserError: (1:2) Invalid number"},
      {"-e5", "EtxJsonParserError: (1:3) Invalid number"},
      {"-Inf", "EtxJsonParserError: (1:1) Invalid number"},
      {R"J({ "a" 1 })J", "EtxJsonParserError: (1:7) Colon (\":\") expected"},
      {"{ 1 : 2 }", "EtxJsonParserError: (1:3) String or curly close brace (\"}\") expected"},
      {"/abc", "EtxJsonParserError: (1:4) Invalid regular expression"},
      {"/abc/q", "EtxJsonParserError: (1:6) Invalid regular expression"},
      {"\xC3\xA9", "EtxJsonParserError: (1:1) Unexpected token"},
      {"#", "EtxJsonParserError: (1:1) Unexpected token"},
      {R"J("\u00)J", "EtxJsonParserError: (1:5) Invalid character string"},
      {R"J("\u00zz")J", "EtxJsonParserError: (1:5) Invalid Unicode codepoint"},
      {R"J("\x")J", "EtxJsonParserError: (1:2) Invalid character string"},
      {R"J("open)J", "EtxJsonParserError: (1:5) Invalid character string"},
      {"[\n1,\n x]", "EtxJsonParserError: (3:2) Invalid extended JSON"},
      {"[,1]", "EtxJsonParserError: (1:2) Invalid extended JSON"},
      {"[1", "EtxJsonParserError: (1:2) Close bracket (\"]\") expected"},
      {"{\"a\":1", "EtxJsonParserError: (1:6) String or curly close brace (\"}\") expected"},
      {"{\"a\":", "EtxJsonParserError: (1:5) Curly close brace (\"}\") expected"},
      {"foo", "EtxJsonParserError: (1:3) Invalid extended JSON"},
      {"new Foo()", "EtxJsonParserError: (1:7) Invalid \"new\" statement"},
      {"new 5", "EtxJsonParserError: (1:5) String value expected"},
      {R"J(new Date("2020"))J", "EtxJsonParserError: (1:15) JavaScript date/time strings are not supported"},
      {"new Date(1, 2)", "EtxJsonParserError: (1:14) Invalid date value"},
      {"new Date(1, 2, 3, 4, 5, 6, 7, 8)", "EtxJsonParserError: (1:31) Invalid date value"},
      {"new Date(1 2)", "EtxJsonParserError: (1:12) Comma (\",\") expected"},
      {"new Date(1, 'x')", "EtxJsonParserError: (1:15) Integer value expected"},
      {"new Date(1970, 12, 1)", "EArgumentOutOfRangeException: Argument out of range"},
      {R"J(ISODate("2023-02-29"))J", "EtxJsonParserError: (1:21) Invalid date value"},
      {R"J(ISODate("1900-02-29"))J", "EtxJsonParserError: (1:21) Invalid date value"},
      {"new Date(1900, 1, 29)", "EArgumentOutOfRangeException: Argument out of range"},
      {R"J(UUID("0011"))J", "EtxJsonParserError: (1:12) Invalid GUID value"},
      {R"J(BinData("x", "y"))J", "EtxJsonParserError: (1:11) Integer value expected"},
      {"ObjectId(5)", "EtxJsonParserError: (1:10) String value expected"},
      {R"J(ObjectId("00"))J", "EArgumentOutOfRangeException: Argument out of range"},
      {"NumberLong(true)", "EtxJsonParserError: (1:15) Integer or string value expected"},
      {R"J(NumberInt("5000000000"))J", "EConvertError: '5000000000' is not a valid integer value"},
      {"Timestamp(1 2)", "EtxJsonParserError: (1:13) Expected token with value \",\" but got \"2\""},
      {R"J({ "$code" : "x" 1 })J",
       "EtxJsonParserError: (1:17) Comma (\",\") or curly close brace (\"}\") expected"},
      {R"J({ "$binary" : "AQ==", "$tipe" : "00" })J",
       "EtxJsonParserError: (1:29) Expected string with value \"$type\" but got \"\"$tipe\"\""},
      {R"J({ "$date" : true })J", "EtxJsonParserError: (1:16) Invalid date value"},
      {R"J({ "$undefined" : false })J",
       "EtxJsonParserError: (1:22) Expected string with value \"true\" but got \"false\""},
      {R"J({ "a" : 1, "a" : 2 })J", "EInvalidOperation: Duplicates not allowed"},
  };
  for (const auto& C : Cases) EXPECT_EQ(ParseError(C.Text), C.Error) << C.Text;

  // Line, column (characters from the start of the line) and position (characters from
  // the start of the text) of an error, which is placed after the unexpected character.
  struct {
    const char* Text;
    std::int32_t Line, Column, Position;
  } const Places[] = {
      {"[1, \xC3\xA9]", 1, 5, 5},     // on the first line column and position agree
      {"[\n\n  \xC3\xA9]", 3, 3, 6},  // characters, not bytes
      {"[1,\r\n #]", 2, 2, 7},
  };
  for (const auto& C : Places) {
    try {
      (void)TtxBsonValue::Parse(C.Text);
      ADD_FAILURE() << C.Text;
    } catch (const EtxJsonParserError& E) {
      EXPECT_EQ(E.LineNumber(), C.Line) << C.Text;
      EXPECT_EQ(E.ColumnNumber(), C.Column) << C.Text;
      EXPECT_EQ(E.Position(), C.Position) << C.Text;
    }
  }
}

TEST(JsonReader, NestingIsLimited) {
  const auto Nested = [](int ADepth) { return std::string(ADepth, '[') + std::string(ADepth, ']'); };
  EXPECT_EQ(ParseError(Nested(TtxJsonReader::kMaxDepth)), "");
  EXPECT_EQ(ParseError(Nested(TtxJsonReader::kMaxDepth + 1)),
            "EtxJsonParserError: (1:1001) Nesting deeper than 1000 levels");
  std::string Docs;
  for (int I = 0; I < 100000; ++I) Docs += "{\"a\":";
  EXPECT_EQ(ParseError(Docs), "EtxJsonParserError: (1:5004) Nesting deeper than 1000 levels");
}

TEST(JsonReader, TopLevelKindsAndEmptyText) {
  TtxBsonDocument Doc = TtxBsonDocument::Create();
  EXPECT_FALSE(TtxBsonDocument::TryParse("[1]", Doc));
  EXPECT_TRUE(Doc.IsNil());
  EXPECT_EQ(TtxBsonValue::Parse("[1]").BsonType(), TtxBsonType::Array);
  EXPECT_TRUE(TtxBsonValue::Parse(" \n ").IsNil());
  EXPECT_EQ(ParseError(""), "");
  try {
    (void)TtxBsonDocument::Parse("  ");
    ADD_FAILURE();
  } catch (const plat::EInvalidOperation& E) {
    EXPECT_EQ(E.Message(), "Bson/Json data is invalid");
  }
  TtxBsonValue V = 1;
  EXPECT_FALSE(TtxBsonValue::TryParse("{", V));
  EXPECT_TRUE(V.IsNil());
  EXPECT_TRUE(TtxBsonDocument::TryParse(R"J({"a":[1]})J", Doc));
  EXPECT_EQ(Doc["a"].AsBsonArray().Count(), 1);
  // The text ends at its first NUL character.
  EXPECT_EQ(TtxBsonValue::Parse(std::string_view("[1]\0garbage", 11)).ToJson(), "[1]");
  EXPECT_EQ(ParseError(std::string_view("[1\0]", 4)),
            "EtxJsonParserError: (1:2) Close bracket (\"]\") expected");
}

TEST(JsonReader, FilesHonourByteOrderMarks) {
  const std::string Dir = ::testing::TempDir();
  const std::string Utf8 = "{ \"k\" : \"\xC3\xA9\xF0\x9F\x98\x80\" }";
  std::u16string Utf16 = u"{ \"k\" : \"\u00e9\U0001F600\" }";
  auto Write = [&](const std::string& AName, const std::string& ABytes) {
    std::ofstream(Dir + AName, std::ios::binary) << ABytes;
    return Dir + AName;
  };
  std::string Le = "\xFF\xFE", Be = "\xFE\xFF";
  for (char16_t U : Utf16) {
    Le += static_cast<char>(U & 0xFF);
    Le += static_cast<char>(U >> 8);
    Be += static_cast<char>(U >> 8);
    Be += static_cast<char>(U & 0xFF);
  }
  const TtxBsonDocument Expected = TtxBsonDocument::Parse(Utf8);
  for (const std::string& Path : {Write("plain.json", Utf8), Write("bom8.json", "\xEF\xBB\xBF" + Utf8),
                                  Write("le.json", Le), Write("be.json", Be)}) {
    EXPECT_TRUE(TtxBsonDocument::LoadFromJsonFile(Path) == Expected) << Path;
    EXPECT_TRUE(TtxBsonValue::LoadFromJsonFile(Path) == Expected) << Path;
    std::ifstream In(Path, std::ios::binary);
    EXPECT_TRUE(TtxBsonDocument::LoadFromJsonStream(In) == Expected) << Path;
  }
  // An unpaired surrogate in UTF-16 text is U+FFFD instead of a failure.
  const std::string Lone("\xFF\xFE\x22\x00\x00\xD8\x41\x00\x22\x00", 10);
  EXPECT_EQ(TtxBsonValue::LoadFromJsonFile(Write("lone.json", Lone)).AsString(),
            "\xEF\xBF\xBD"
            "A");
  std::istringstream Rest("ignored [1, 2]");
  Rest.seekg(8);
  EXPECT_EQ(TtxBsonValue::LoadFromJsonStream(Rest).ToJson(), "[1, 2]");
  try {
    (void)TtxBsonValue::LoadFromJsonFile(Dir + "missing.json");
    ADD_FAILURE();
  } catch (const EInOutError& E) {
    EXPECT_EQ(E.Message(), "Cannot open file \"" + Dir + "missing.json\"");
  }
}

// Everything the writer writes, in either mode, compact or pretty, reads back equal.
TEST(JsonReader, RoundTripsWhatTheWriterWrites) {
  auto Scope = TtxBsonDocument::Create().Add("n", std::int64_t{1} << 40);
  auto Doc = TtxBsonDocument::Create()
                 .Add("int", -5)
                 .Add("int64", std::int64_t{5000000000})
                 .Add("small64", std::int64_t{-3})
                 .Add("double", 0.1 + 0.2)
                 .Add("whole", 3.0)
                 .Add("tiny", 5e-324)
                 .Add("big", 1.7976931348623157e308)
                 .Add("inf", -std::numeric_limits<double>::infinity())
                 .Add("text", "quote\" back\\ slash/ \x01 tab\t \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD")
                 .Add("empty", "")
                 .Add("true", true)
                 .Add("null", TtxBsonNull::Value())
                 .Add("undefined", TtxBsonUndefined::Value())
                 .Add("max", TtxBsonMaxKey::Value())
                 .Add("min", TtxBsonMinKey::Value())
                 .Add("date", TtxBsonDateTime::Create(std::int64_t{1700000000123}))
                 .Add("oldDate", TtxBsonDateTime::Create(std::int64_t{-62135596800001}))
                 .Add("stamp", TtxBsonTimestamp::Create(-1, -2))
                 .Add("oid", TtxObjectId::GenerateNewId())
                 .Add("bin", TtxBsonBinaryData::Create({0, 1, 254, 255}, TtxBsonBinarySubType::UserDefined))
                 .Add("uuid", TtxBsonBinaryData::Create(TBytes(16, 7), TtxBsonBinarySubType::UuidStandard))
                 .Add("legacy",
                      TtxBsonBinaryData::Create(TBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                                TtxBsonBinarySubType::UuidLegacy))
                 .Add("md5", TtxBsonBinaryData::Create({}, TtxBsonBinarySubType::MD5))
                 .Add("regex", TtxBsonRegularExpression::Create("a/b[c]\"", "imx"))
                 .Add("noRegex", TtxBsonRegularExpression::Create("", ""))
                 .Add("code", TtxBsonJavaScript::Create("function() { return \"x\"; }"))
                 .Add("scoped", TtxBsonJavaScriptWithScope::Create("f()", Scope))
                 .Add("symbol", TtxBsonSymbolTable::Lookup("sym"))
                 .Add("nested", TtxBsonArray::Create()
                                    .Add(TtxBsonDocument::Create())
                                    .Add(TtxBsonArray::Create())
                                    .Add(TtxBsonDocument::Create("\xC3\xA9 name \"q\"",
                                                                 TtxBsonArray::Create().Add(1).Add("x"))))
                 .Add("$notExtended", 1);
  const TtxJsonWriterSettings Modes[] = {TtxJsonWriterSettings::Default(), TtxJsonWriterSettings::Shell(),
                                         TtxJsonWriterSettings::Pretty(),
                                         TtxJsonWriterSettings("\t", "\n", TtxJsonOutputMode::Shell)};
  for (const auto& Settings : Modes) {
    const std::string Json = Doc.ToJson(Settings);
    const TtxBsonDocument Back = TtxBsonDocument::Parse(Json);
    EXPECT_TRUE(Back == Doc) << Json;
    EXPECT_EQ(Back.ToJson(Settings), Json);
  }
}

// Bytes that are not UTF-8 become U+FFFD alike in a string and in the pattern of a
// slash-delimited regular expression.
TEST(JsonReader, BytesThatAreNotUtf8AreReplacedAlikeInStringsAndRegularExpressions) {
  const char* const Texts[] = {
      "a\xFF",
      "\xC3z",
      "\xE2\x82",
      "\xC0\xAF",  // an overlong "/"
      "\xF4\x90\x80\x80",
      "x\xED\xA0\x80y",
      "\xC3\xA9\xFE",
  };
  for (const char* Text : Texts) {
    const auto Around = [Text](std::string_view ABefore, std::string_view AAfter) {
      std::string Json(ABefore);
      Json += Text;
      Json += AAfter;
      return Json;
    };
    const std::string Expected = TtxBsonValue::Parse(Around("\"", "\"")).AsString();
    const TtxBsonValue V = TtxBsonValue::Parse(Around("/", "/i"));
    ASSERT_EQ(V.BsonType(), TtxBsonType::RegularExpression) << Text;
    EXPECT_EQ(TtxBsonRegularExpression(V).Pattern(), Expected) << Text;
    EXPECT_EQ(TtxBsonRegularExpression(V).Options(), "i") << Text;
    // The same inside a document, after an escaped slash.
    const auto Doc = TtxBsonDocument::Parse(Around("{ r : /\\/", "/, s : 1 }"));
    std::string SlashThenExpected = "/";
    SlashThenExpected += Expected;
    EXPECT_EQ(TtxBsonRegularExpression(Doc["r"]).Pattern(), SlashThenExpected) << Text;
  }
  EXPECT_EQ(TtxBsonValue::Parse("/a\xFF/").ToJson(TtxJsonWriterSettings::Shell()), "/a\xEF\xBF\xBD/");
}

// A regular expression of any pattern and options, written in either mode, alone or in a
// document, reads back equal: random patterns over the characters that matter to the
// slash form (slash, backslash, the empty-pattern text, NUL, quotes, a line feed,
// non-ASCII) and options in and outside i, m, s, x.
TEST(JsonReader, EveryRegularExpressionTheWriterWritesReadsBack) {
  const std::string Pieces[] = {"a",  "/", "\\", "(?:)", "(",        ")",    "?", ":", std::string(1, '\0'),
                                "\"", "'", "\n", " ",    "\xC3\xA9", "\x01", "]", "}"};
  const std::string OptionPieces[] = {"i", "m", "s", "x", "g", "u", "/", "\\", " ", "\""};
  const std::string ReadableOptions[] = {"i", "m", "s", "x"};
  std::mt19937 Random(13);
  const auto Pick = [&Random](const auto& APieces, int AMax) {
    std::string Text;
    const int Count = std::uniform_int_distribution<int>(0, AMax)(Random);
    for (int I = 0; I < Count; ++I)
      Text += APieces[std::uniform_int_distribution<size_t>(0, std::size(APieces) - 1)(Random)];
    return Text;
  };
  const TtxJsonWriterSettings Modes[] = {TtxJsonWriterSettings::Default(), TtxJsonWriterSettings::Shell()};
  for (int Round = 0; Round < 5000; ++Round) {
    const std::string Options = Round % 2 == 0 ? Pick(OptionPieces, 3) : Pick(ReadableOptions, 4);
    const auto Regex = TtxBsonRegularExpression::Create(Pick(Pieces, 8), Options);
    const auto Doc = TtxBsonDocument::Create().Add("r", Regex).Add("after", 1);
    for (const auto& Settings : Modes) {
      const std::string Json = Regex.ToJson(Settings);
      TtxBsonValue Back;
      ASSERT_TRUE(TtxBsonValue::TryParse(Json, Back)) << Json;
      ASSERT_TRUE(Back == Regex.AsValue()) << Json;
      const std::string DocJson = Doc.ToJson(Settings);
      TtxBsonDocument DocBack;
      ASSERT_TRUE(TtxBsonDocument::TryParse(DocJson, DocBack)) << DocJson;
      ASSERT_TRUE(DocBack == Doc) << DocJson;
    }
  }
}

TEST(JsonReader, PrimitiveReadsBookmarksAndSkipping) {
  TtxJsonReader R(R"J({ "a" : 1, "b" : { "c" : [1, 2] }, "d" : "x", "e" : BinData(3, "AQ==") } tail)J");
  R.ReadStartDocument();
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::Int32);
  EXPECT_EQ(R.ReadName(), "a");
  const auto Mark = R.GetBookmark();
  EXPECT_EQ(R.ReadInt32(), 1);
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::Document);
  R.ReturnToBookmark(*Mark);
  EXPECT_EQ(R.State(), TtxBsonReaderState::Value);
  EXPECT_EQ(R.ReadInt32(), 1);
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::Document);
  R.SkipName();
  R.SkipValue();
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::String);
  EXPECT_EQ(R.ReadName(), "d");
  try {
    (void)R.ReadInt32();
    ADD_FAILURE();
  } catch (const plat::EInvalidOperation& E) {
    EXPECT_EQ(E.Message(), "Bson/Json data is invalid");
  }
  EXPECT_EQ(R.ReadString(), "x");
  EXPECT_EQ(R.ReadBsonType(), TtxBsonType::Binary);
  R.SkipName();
  try {
    (void)R.ReadBytes();
    ADD_FAILURE();
  } catch (const EtxJsonParserError& E) {
    EXPECT_EQ(E.Message(), "(1:72) Invalid binary type");
  }
  EXPECT_EQ(R.ReadBinaryData().SubType(), TtxBsonBinarySubType::UuidLegacy);
  R.ReadEndDocument();
  EXPECT_EQ(R.State(), TtxBsonReaderState::Initial);
  EXPECT_FALSE(R.EndOfStream());

  TtxJsonReader Two("[1] [2]  ");
  EXPECT_EQ(Two.ReadValue().ToJson(), "[1]");
  EXPECT_EQ(Two.ReadValue().ToJson(), "[2]");
  EXPECT_TRUE(Two.EndOfStream());

  TtxJsonReader Wrong("{}");
  try {
    Wrong.ReadEndArray();
    ADD_FAILURE();
  } catch (const EtxJsonParserError& E) {
    EXPECT_EQ(E.Message(), "(1:0) Close bracket (\"]\") expected");
  }
}

// --- The JSONTestSuite parsing files -------------------------------------------------

// The "n_" files (texts a strict parser rejects) that this reader accepts, and the
// extension that accepts each.
const std::map<std::string, std::string> kAcceptedByExtension = {
    {"n_array_1_true_without_comma.json", "optional commas"},
    {"n_array_comma_after_close.json", "text after the value is not read"},
    {"n_array_extra_close.json", "text after the value is not read"},
    {"n_array_extra_comma.json", "trailing comma"},
    {"n_array_just_minus.json", "a lone \"-\" is the integer 0"},
    {"n_array_number_and_comma.json", "trailing comma"},
    {"n_multidigit_number_then_00.json", "the text ends at its first NUL"},
    {"n_number_1_000.json", "optional commas; leading zeros in a number with a fraction"},
    {"n_number_NaN.json", "the NaN keyword"},
    {"n_number_infinity.json", "the Infinity keyword"},
    {"n_number_minus_infinity.json", "-Infinity"},
    {"n_number_minus_space_1.json", "a lone \"-\" is the integer 0; optional commas"},
    {"n_number_neg_real_without_int_part.json", "a fraction without integer digits after \"-\""},
    {"n_object_key_with_single_quotes.json", "single-quoted strings"},
    {"n_object_lone_continuation_byte_in_key_and_trailing_comma.json",
     "invalid UTF-8 becomes U+FFFD; trailing comma"},
    {"n_object_single_quote.json", "single-quoted strings"},
    {"n_object_trailing_comma.json", "trailing comma"},
    {"n_object_trailing_comment.json", "text after the value is not read"},
    {"n_object_trailing_comment_open.json", "text after the value is not read"},
    {"n_object_trailing_comment_slash_open.json", "text after the value is not read"},
    {"n_object_trailing_comment_slash_open_incomplete.json", "text after the value is not read"},
    {"n_object_unquoted_key.json", "unquoted names"},
    {"n_object_with_trailing_garbage.json", "text after the value is not read"},
    {"n_single_space.json", "white space only: no value"},
    {"n_string_single_quote.json", "single-quoted strings"},
    {"n_string_unescaped_newline.json", "raw control characters in strings"},
    {"n_string_unescaped_tab.json", "raw control characters in strings"},
    {"n_string_with_trailing_garbage.json", "text after the value is not read"},
    {"n_structure_UTF8_BOM_no_data.json", "white space only: no value"},
    {"n_structure_array_trailing_garbage.json", "text after the value is not read"},
    {"n_structure_array_with_extra_array_close.json", "text after the value is not read"},
    {"n_structure_close_unopened_array.json", "text after the value is not read"},
    {"n_structure_double_array.json", "text after the value is not read"},
    {"n_structure_no_data.json", "white space only: no value"},
    {"n_structure_object_followed_by_closing_object.json", "text after the value is not read"},
    {"n_structure_object_with_trailing_garbage.json", "text after the value is not read"},
    {"n_structure_trailing_#.json", "text after the value is not read"},
    {"n_structure_whitespace_formfeed.json", "every control character is white space"},
};

std::vector<std::filesystem::path> SuiteFiles() {
  const std::filesystem::path Dir = std::filesystem::path(TX_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  std::vector<std::filesystem::path> Files;
  if (std::filesystem::is_directory(Dir))
    for (const auto& E : std::filesystem::directory_iterator(Dir)) Files.push_back(E.path());
  std::sort(Files.begin(), Files.end());
  return Files;
}

TEST(JsonTestSuite, EveryFileReadsAsItsPrefixSays) {
  const auto Files = SuiteFiles();
  ASSERT_GE(Files.size(), 300u) << "the suite is missing under " << TX_TESTDATA_DIR;
  std::map<std::string, std::string> Accepted;
  for (const auto& Path : Files) {
    const std::string Name = Path.filename().string();
    std::string Error;
    try {
      (void)TtxBsonValue::LoadFromJsonFile(Path.string());
    } catch (const plat::Exception& E) {
      Error = E.Message();
    }
    if (Name.starts_with("y_")) {
      if (Name == "y_object_duplicated_key.json" || Name == "y_object_duplicated_key_and_value.json")
        EXPECT_EQ(Error, "Duplicates not allowed") << Name;
      else
        EXPECT_EQ(Error, "") << Name;
    } else if (Name.starts_with("n_") && Error.empty()) {
      Accepted[Name] = kAcceptedByExtension.count(Name) ? kAcceptedByExtension.at(Name) : "not in the table";
    }
  }
  EXPECT_EQ(Accepted, kAcceptedByExtension);
}

// Whatever a suite file reads as, the writer's text of it reads back to the same text.
TEST(JsonTestSuite, AcceptedFilesRoundTrip) {
  for (const auto& Path : SuiteFiles()) {
    TtxBsonValue V;
    try {
      V = TtxBsonValue::LoadFromJsonFile(Path.string());
    } catch (const plat::Exception&) {
      continue;
    }
    if (V.IsNil()) continue;
    for (const auto& Settings : {TtxJsonWriterSettings::Default(), TtxJsonWriterSettings::Shell()}) {
      const std::string Json = V.ToJson(Settings);
      EXPECT_EQ(TtxBsonValue::Parse(Json).ToJson(Settings), Json) << Path.filename();
    }
  }
}

// --- The fast path of the entry points ------------------------------------------------

// Whether the fast path of the entry points takes AText; where it does, the full reader
// must read the very same value from it.
bool FastPathTakesAndAgrees(std::string_view AText, bool ADocumentOnly = false) {
  const TtxBsonValue Fast = TtxBsonValue::Adopt(bson_detail::ParsePlainJson(AText, ADocumentOnly));
  if (Fast.IsNil()) return false;
  TtxBsonValue Full;
  try {
    TtxJsonReader Reader(AText);
    Full = ADocumentOnly ? TtxBsonValue(Reader.ReadDocument()) : Reader.ReadValue();
  } catch (const plat::Exception& E) {
    ADD_FAILURE() << "the full reader fails with \"" << E.Message() << "\" on " << AText;
    return true;
  }
  EXPECT_TRUE(!Full.IsNil() && SameValue(Fast, Full)) << AText;
  return true;
}

TEST(JsonFastPath, TakesPlainJsonAndReadsItAsTheFullReaderDoes) {
  const auto Nested = [](int ADepth) { return std::string(ADepth, '[') + std::string(ADepth, ']'); };
  std::string Twelve = "{";
  for (int I = 0; I < 12; ++I) Twelve += (I ? ",\"k" : "\"k") + std::to_string(I) + "\":" + std::to_string(I);
  struct {
    std::string Text;
    bool Taken;
  } Cases[] = {
      {R"J({"a":1,"b":[true,false,null],"c":{"d":"e"},"e":{},"f":[]})J", true},
      {" \t\r\n[ 1 ,\n-2 ] ", true},
      {"0", true},
      {"-0", true},
      {"2147483647", true},
      {"2147483648", true},
      {"-2147483648", true},
      {"-2147483649", true},
      {"9223372036854775807", true},
      {"9223372036854775808", true},
      {"-9223372036854775808", true},
      {"-9223372036854775809", true},
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"123456789012345678901234567890", true},
      {"[0.1,-0.0,1e308,4.9e-324,2.2250738585072011e-308,1.5E+10,0.30000000000000004441,12345678901234567]",
       true},
      {R"J("plain text, long enough for whole words")J", true},
      {R"J(["\" \\ \/ \b \f \n \r \t \u00e9 \' end"])J", true},
      {R"J(["\uD83D\uDE00", "\uD83D x", "\uDE00", "\uD83D\u0041", "\uD83D\uD83D"])J", true},
      {"[\"\xC3\xA9\xF0\x9F\x98\x80\", \"a\x01"
       "b\"]",
       true},
      {R"J({"x":1,"$oid":2})J", true},
      {Twelve + "}", true},
      {Nested(TtxJsonReader::kMaxDepth), true},
      // At the top level the full reader stops after the value.
      {"true]", true},
      {"1 2", true},
      {"\"a\"x", true},
      {"{} garbage", true},
      // Left to the full reader.
      {"", false},
      {"  ", false},
      {R"J({"$oid":"0123456789abcdef01234567"})J", false},
      {R"J({"\u0024numberLong":"5"})J", false},
      {R"J({"a":1,"a":2})J", false},
      {Twelve + ",\"k3\":0}", false},
      {Nested(TtxJsonReader::kMaxDepth + 1), false},
      {"[1,]", false},
      {"[1 2]", false},
      {"{'a':1}", false},
      {"{a:1}", false},
      {"[NaN]", false},
      {"-Infinity", false},
      {"[01]", false},
      {"[1.]", false},
      {"[-]", false},
      {"1E400", false},
      {"truex", false},
      {R"J(["\x"])J", false},
      {"[\"\xFF\"]", false},
      {"[\"\xC3\"]", false},
      {"// comment\n1", false},
      {"\xEF\xBB\xBF[1]", false},
      {"[1\f]", false},
      {"[/a/]", false},
      {R"J([ObjectId("0123456789abcdef01234567")])J", false},
      {std::string("[1\0]", 4), false},
      {std::string("[\"a\0\"]", 6), false},
      {"[\"unterminated", false},
      {"{\"a\":1", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(FastPathTakesAndAgrees(C.Text), C.Taken) << C.Text;
  EXPECT_FALSE(FastPathTakesAndAgrees("[1]", true));
  EXPECT_TRUE(FastPathTakesAndAgrees(R"J({"a":[1]})J", true));
}

// A reader remembers the names of documents it found free of repeats, and checks the next
// document of the same names by comparing them. A document that differs from such a one in
// a single name (any name, of any length, a byte at its start, middle or end) must still
// have that name checked: a repeat is refused, a near miss is read, and either way the
// full reader agrees. The documents read are then looked up by every name.
TEST(JsonFastPath, RepeatedNamesAreFoundAfterDocumentsOfTheSameNames) {
  const std::vector<std::string> Names = {"a",
                                          "bb",
                                          "seven_7",
                                          "eight__8",
                                          "nine___9",
                                          "fifteen______15",
                                          "sixteen_______16",
                                          "seventeen_____17",
                                          "z",
                                          "twenty-four____________24",
                                          "k10",
                                          "k11",
                                          "k12",
                                          "thirty-one_____________________31"};
  const auto Object = [](const std::vector<std::string>& ANames) {
    std::string Text = "{";
    for (size_t I = 0; I < ANames.size(); ++I)
      Text += (I ? ",\"" : "\"") + ANames[I] + "\":" + std::to_string(I);
    return Text + "}";
  };
  const auto ExpectFoundByName = [](const TtxBsonDocument& ADocument,
                                    const std::vector<std::string>& ANames) {
    for (size_t I = 0; I < ANames.size(); ++I)
      EXPECT_EQ(ADocument.IndexOfName(ANames[I]), static_cast<std::int32_t>(I)) << ANames[I];
    EXPECT_EQ(ADocument.IndexOfName("absent"), -1);
  };
  const std::string Base = Object(Names);
  for (size_t K = 0; K < Names.size(); ++K) {
    std::vector<std::string> Repeat = Names;
    Repeat[K] = Names[(K + 1) % Names.size()];
    for (const std::string& Text :
         {"[" + Base + "," + Object(Repeat) + "]", "{\"x\":" + Base + ",\"y\":" + Object(Repeat) + "}"}) {
      EXPECT_EQ(ParseError(Text), "EInvalidOperation: Duplicates not allowed") << Text;
      EXPECT_FALSE(FastPathTakesAndAgrees(Text)) << Text;
    }
    for (const size_t At : {size_t{0}, Names[K].size() / 2, Names[K].size() - 1}) {
      std::vector<std::string> NearMiss = Names;
      NearMiss[K][At] = '#';  // in none of the names
      const std::string Text = "[" + Base + "," + Object(NearMiss) + "," + Base + "]";
      ASSERT_TRUE(FastPathTakesAndAgrees(Text)) << Text;
      const TtxBsonArray Read = TtxBsonValue::Parse(Text).AsBsonArray();
      ExpectFoundByName(Read[0].AsBsonDocument(), Names);
      ExpectFoundByName(Read[1].AsBsonDocument(), NearMiss);
      ExpectFoundByName(Read[2].AsBsonDocument(), Names);
    }
  }
}

// Strings and runs of spaces are scanned many bytes at a time: a byte that ends the plain
// run (quote, escape, character beyond ASCII, invalid UTF-8, NUL) or a space run's end at
// every offset within and across those blocks.
TEST(JsonFastPath, StringsAndSpacesAgreeAtEveryOffset) {
  const struct {
    const char* Stop;  // the JSON text of the byte or escape
    const char* Read;  // what it reads to
    bool Taken;        // whether the fast path takes the string
  } Stops[] = {{"\\\"", "\"", true},
               {"\\n", "\n", true},
               {"\\u00e9", "\xC3\xA9", true},
               {"\xC3\xA9", "\xC3\xA9", true},
               {"\xE3\x81\x82", "\xE3\x81\x82", true},
               {"\xFF", "\xEF\xBF\xBD", false}};
  for (size_t Before = 0; Before <= 40; ++Before) {
    const std::string Pad(Before, 'a');
    for (const auto& S : Stops) {
      const std::string Json = "\"" + Pad + S.Stop + Pad + "\"";
      EXPECT_EQ(FastPathTakesAndAgrees(Json), S.Taken) << Json;
      EXPECT_EQ(TtxBsonValue::Parse(Json).AsString(), Pad + S.Read + Pad) << Json;
    }
    // A NUL inside the quotes is an error of the full reader.
    const std::string WithNul = "\"" + Pad + std::string(1, '\0') + "\"";
    EXPECT_FALSE(FastPathTakesAndAgrees(WithNul)) << Before;
    EXPECT_NE(ParseError(WithNul), "") << Before;
    // The text ends inside the string, after plain bytes.
    EXPECT_FALSE(FastPathTakesAndAgrees("\"" + Pad)) << Before;
    // Spaces before and after values and names, and a line break after them.
    const std::string Spaces(Before, ' ');
    const std::string Doc = "{" + Spaces + "\"k\"" + Spaces + ":" + Spaces + "[" + Spaces + "1" + Spaces +
                            "]" + Spaces + "\n" + Spaces + "}";
    EXPECT_TRUE(FastPathTakesAndAgrees(Doc)) << Before;
    EXPECT_EQ(TtxBsonValue::Parse(Doc).ToJson(), "{ \"k\" : [1] }") << Before;
  }
}

// Numbers of every shape: integer, fraction and exponent digits of many lengths, leading
// zeros after the point, values near the ends of the double range.
TEST(JsonFastPath, NumbersAgreeWithTheFullReader) {
  std::mt19937_64 Random(20240607);
  const auto Digits = [&](int ACount, bool ALeadingZeroAllowed) {
    std::string S;
    for (int I = 0; I < ACount; ++I)
      S += static_cast<char>('0' + (I == 0 && !ALeadingZeroAllowed ? 1 + Random() % 9 : Random() % 10));
    return S;
  };
  for (int Batch = 0; Batch < 200; ++Batch) {
    std::string InRange = "[", Wild = "[";
    for (int I = 0; I < 100; ++I) {
      const char* Sep = I ? "," : "";
      // In range: up to 21 significant digits, magnitudes 1e-300..1e300.
      InRange += Sep;
      if (Random() % 2) InRange += '-';
      const int IntDigits = static_cast<int>(Random() % 12);
      InRange += IntDigits == 0 ? "0" : Digits(IntDigits, false);
      if (Random() % 4 != 0) {
        InRange += '.';
        InRange.append(Random() % 3 == 0 ? Random() % 12 : 0, '0');
        InRange += Digits(1 + static_cast<int>(Random() % 10), true);
      }
      if (Random() % 2) {
        InRange += Random() % 2 ? "e" : "E";
        InRange += Random() % 2 ? "-" : "+";
        InRange += std::to_string(Random() % 280);
      }
      // Anything: long digit runs, exponents far out of range.
      Wild += Sep;
      if (Random() % 2) Wild += '-';
      Wild += Random() % 5 == 0 ? "0" : Digits(1 + static_cast<int>(Random() % 25), false);
      if (Random() % 2) {
        Wild += '.';
        Wild += Digits(1 + static_cast<int>(Random() % 25), true);
      }
      if (Random() % 2) {
        Wild += 'e';
        Wild += std::to_string(static_cast<int>(Random() % 800) - 400);
      }
    }
    EXPECT_TRUE(FastPathTakesAndAgrees(InRange + "]")) << InRange;
    (void)FastPathTakesAndAgrees(Wild + "]");
  }
  for (const char* Text :
       {"[9007199254740993, 9007199254740993.0, 9007199254740995e0, 1e23, 8.98846567431158e307]",
        "[1.7976931348623157e308, 1.7976931348623158e308, 2.2250738585072014e-308]",
        "[4.9406564584124654e-324, 2.2250738585072011e-308, 0.000000000000000000000000001]",
        "[123456789012345678.5, 1234567890123456789.5, 0.1234567890123456789, 00.5]"})
    (void)FastPathTakesAndAgrees(Text);
  // Mantissas whose 64-bit accumulator wraps to zero (10^k for k >= 64 is 0 modulo 2^64):
  // they are still long numbers, not zero.
  for (int Zeros : {64, 73, 100}) {
    const std::string One = "1" + std::string(Zeros, '0');
    for (const std::string& Text : {One + "e8", One + ".0", "0." + One + "e-5", "-" + One + "E+2"}) {
      EXPECT_TRUE(FastPathTakesAndAgrees(Text)) << Text;
      EXPECT_NE(TtxBsonValue::Parse(Text).AsDouble(), 0.0) << Text;
    }
  }
}

// What a number text must read to: the correctly rounded double of the standard
// conversion, and out of its range the infinity or the zero of the number's sign.
double ExpectedDouble(const std::string& AText) {
  double D = 0;
  const auto R = std::from_chars(AText.data(), AText.data() + AText.size(), D);
  if (R.ec == std::errc::result_out_of_range) {
    const bool Negative = AText.front() == '-';
    const size_t E = AText.find_first_of("eE");
    const bool Huge = E != std::string::npos && AText[E + 1] != '-';
    D = Huge ? std::numeric_limits<double>::infinity() : 0.0;
    return Negative ? -D : D;
  }
  EXPECT_TRUE(R.ec == std::errc() && R.ptr == AText.data() + AText.size()) << AText;
  return D;
}

// The JSON array of the texts.
std::string ArrayOf(const std::vector<std::string>& ATexts) {
  std::string Json = "[";
  for (const std::string& T : ATexts) Json += (Json.size() > 1 ? "," : "") + T;
  return Json + "]";
}

// Every item of the array AArray is the double of its text in ATexts, bit for bit.
void ExpectDoublesOf(const TtxBsonValue& AArray, const std::vector<std::string>& ATexts, const char* AHow) {
  ASSERT_EQ(AArray.BsonType(), TtxBsonType::Array) << AHow;
  const TtxBsonArray A = AArray.AsBsonArray();
  ASSERT_EQ(A.Count(), static_cast<std::int32_t>(ATexts.size())) << AHow;
  for (std::int32_t I = 0; I < A.Count(); ++I) {
    const std::string& Text = ATexts[static_cast<size_t>(I)];
    ASSERT_EQ(A[I].BsonType(), TtxBsonType::Double) << AHow << ": " << Text;
    // The model has one zero double, which -0.0 becomes too.
    const double Expected = ExpectedDouble(Text);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(A[I].AsDouble()),
              std::bit_cast<std::uint64_t>(Expected == 0 ? 0.0 : Expected))
        << AHow << ": " << Text;
  }
}

// Random decimal texts of every length of mantissa (17 to 20 significant digits and far
// more among them), exponents over the whole range, subnormal and out-of-range values,
// texts of random doubles and of the midpoints between neighbouring doubles: each reads,
// through the fast path, the entry point and the full reader, to the double the standard
// conversion gives, bit for bit.
TEST(JsonFastPath, DoublesAreCorrectlyRoundedOnEveryPath) {
  std::mt19937_64 Random(1871);
  const auto Digits = [&](int ACount) {
    std::string S(1, static_cast<char>('1' + Random() % 9));
    for (int I = 1; I < ACount; ++I) S += static_cast<char>('0' + Random() % 10);
    return S;
  };
  // One random text: a mantissa of ASignificant digits with the point somewhere in it
  // (or an exponent only) and a decimal exponent near AExp10.
  const auto Text = [&](int ASignificant, int AExp10) {
    std::string S = Random() % 2 ? "-" : "";
    const std::string M = Digits(ASignificant);
    const int Point = static_cast<int>(Random() % (M.size() + 1));
    if (Point == 0) {
      S += "0.";
      S.append(Random() % 3, '0');
      S += M;
    } else {
      S.append(M, 0, static_cast<size_t>(Point));
      if (static_cast<size_t>(Point) < M.size()) S.append(1, '.').append(M, static_cast<size_t>(Point));
    }
    return S + (Random() % 2 ? "e" : "E") + std::to_string(AExp10 - Point);
  };
  const int Lengths[] = {1, 5, 15, 16, 17, 18, 19, 20, 21, 25, 40, 80};
  for (int Batch = 0; Batch < 300; ++Batch) {
    std::vector<std::string> Texts;
    for (int I = 0; I < 60; ++I) {
      const int Length = Lengths[Random() % std::size(Lengths)];
      switch (Random() % 6) {
        case 0:  // anywhere in the normal range
          Texts.push_back(Text(Length, static_cast<int>(Random() % 600) - 300));
          break;
        case 1:  // subnormal, and across the bottom of the range into zero
          Texts.push_back(Text(Length, -300 - static_cast<int>(Random() % 30)));
          break;
        case 2:  // near the top of the range and past it
          Texts.push_back(Text(Length, 300 + static_cast<int>(Random() % 12)));
          break;
        case 3: {  // far out: exponents of many digits
          const int Exp = static_cast<int>(Random() % 200000) - 100000;
          Texts.push_back(Text(Length, Exp));
          break;
        }
        case 4: {  // the shortest and the 17-digit texts of a random double
          const double D = std::bit_cast<double>(Random() & 0x7FEFFFFFFFFFFFFFull);
          char Buffer[64];
          const auto R = Random() % 2
                             ? std::to_chars(Buffer, Buffer + 64, D)
                             : std::to_chars(Buffer, Buffer + 64, D, std::chars_format::scientific, 16);
          std::string S(Buffer, R.ptr);
          if (S.find_first_of(".eE") == std::string::npos) S += ".0";  // a double, not an integer
          Texts.push_back(S);
          break;
        }
        default: {  // half-way between two neighbouring doubles, and just either side
          const std::uint64_t Bits = Random() & 0x7FEFFFFFFFFFFFFFull;
          const long double Mid =
              (static_cast<long double>(std::bit_cast<double>(Bits)) + std::bit_cast<double>(Bits + 1)) / 2;
          char Buffer[128];
          const int Precision = 17 + static_cast<int>(Random() % 25);
          std::snprintf(Buffer, sizeof Buffer, "%.*Le", Precision, Mid);
          Texts.push_back(Buffer);
          break;
        }
      }
    }
    // A value out of range makes the fast path leave the whole text to the full reader:
    // those go in an array of their own, so that the fast path reads all the others.
    std::vector<std::string> InRange, OutOfRange;
    for (const std::string& T : Texts) {
      double D;
      const bool Fits = std::from_chars(T.data(), T.data() + T.size(), D).ec == std::errc();
      (Fits ? InRange : OutOfRange).push_back(T);
    }
    for (const auto* Part : {&InRange, &OutOfRange}) {
      const std::string Json = ArrayOf(*Part);
      const TtxBsonValue Fast = TtxBsonValue::Adopt(bson_detail::ParsePlainJson(Json, false));
      EXPECT_EQ(Fast.IsNil(), Part == &OutOfRange && !Part->empty()) << Json;
      if (!Fast.IsNil()) ExpectDoublesOf(Fast, *Part, "fast path");
      ExpectDoublesOf(TtxBsonValue::Parse(Json), *Part, "entry point");
      TtxJsonReader Reader(Json);
      ExpectDoublesOf(Reader.ReadValue(), *Part, "full reader");
      // JSON to BSON shares the fast path's number reading.
      const std::string Document = "{\"d\":" + Json + "}";
      EXPECT_EQ(txJsonToBson(Document), TtxBsonDocument::Parse(Document).ToBson()) << Document;
    }
    if (HasFailure()) return;
  }
  // Known hard cases: 2^53 + 1, round-half-even in both directions, the smallest and the
  // largest doubles and the points where they round away.
  const std::vector<std::string> Hard = {
      "9007199254740993.0",      "9007199254740995.0",      "1e23",
      "8.98846567431158e307",    "1.7976931348623157e308",  "1.7976931348623158e308",
      "1.7976931348623159e308",  "2.2250738585072011e-308", "2.2250738585072014e-308",
      "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
      "0.30000000000000004441",  "7.2057594037927933e16",   "123456789012345678901234567890.5e-10"};
  ExpectDoublesOf(TtxBsonValue::Parse(ArrayOf(Hard)), Hard, "hard cases");
  TtxJsonReader Reader(ArrayOf(Hard));
  ExpectDoublesOf(Reader.ReadValue(), Hard, "hard cases, full reader");
}

// The fast path takes every valid file but the two with a repeated name, and agrees
// with the full reader on whatever it takes.
TEST(JsonFastPath, AgreesWithTheFullReaderOnEverySuiteFileAndItsPrefixes) {
  const auto Files = SuiteFiles();
  ASSERT_GE(Files.size(), 300u);
  for (const auto& Path : Files) {
    const std::string Name = Path.filename().string();
    std::ifstream In(Path, std::ios::binary);
    const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // Every short prefix too: texts that end inside a value.
    for (size_t N = 0; N < Text.size() && N <= 64; ++N) (void)FastPathTakesAndAgrees(Text.substr(0, N));
    const bool Taken = FastPathTakesAndAgrees(Text);
    if (Name.starts_with("y_")) {
      EXPECT_EQ(Taken, Name.find("duplicated_key") == std::string::npos) << Name;
    }
    (void)FastPathTakesAndAgrees(Text, true);
  }
}

}  // namespace
