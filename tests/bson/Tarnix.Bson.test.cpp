/*
 * Exercises the BSON value handles, object ids, writer settings, documents and arrays, mostly as
 * tables of inputs and expected outcomes that one loop walks. Two kinds of comparison run through
 * the tests: == compares content, while comparing Impl() shows whether two handles refer to the
 * same object. Where no literal result is practical, a second route supplies it: a linear scan
 * checks the name index, and trees read by TtxJsonReader check those from TtxBsonValue::Parse.
 * ExpectError is given both an exception class and its message. Tests on threads join them before
 * reading shared results, and each test builds its own containers, so the tests can run in any
 * order.
 */
#include "bson/Tarnix.Bson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.Words.h"
#include "platform/Exceptions.h"
#include "tests/bson/ExpectError.h"
#include "tests/support/HandOff.h"
#include "tests/support/TextShape.h"

namespace {

using namespace tx;
using bsontest::ExpectError;

// The limits of sharing are tested from both sides: -100 and 100 give the same object on each
// construction, while -101 and 101 give two objects that are still equal by content.
TEST(BsonValue, SmallValuesAreSharedAndLargerOnesAreNot) {
  for (std::int32_t V : {-100, 0, 100}) {
    EXPECT_EQ(TtxBsonValue(V).Impl(), TtxBsonValue(V).Impl()) << V;
    EXPECT_EQ(TtxBsonValue(std::int64_t{V}).Impl(), TtxBsonValue(std::int64_t{V}).Impl()) << V;
    // Int32 5 and Int64 5 are equal by ==, but a value must report its own BsonType, so the two
    // widths can't share one object.
    EXPECT_NE(TtxBsonValue(V).Impl(), TtxBsonValue(std::int64_t{V}).Impl()) << "one table per width";
  }
  for (std::int32_t V : {-101, 101}) {
    TtxBsonValue A(V), B(V);
    EXPECT_NE(A.Impl(), B.Impl());
    EXPECT_TRUE(A == B);
  }
  EXPECT_EQ(TtxBsonValue(true).Impl(), TtxBsonValue(true).Impl());
  // The sign of a negative zero is lost when a value is constructed from it, which is why the text
  // on the next line is "0" and not "-0".
  EXPECT_EQ(TtxBsonValue(-0.0).Impl(), TtxBsonValue(0.0).Impl()) << "-0.0 maps to the shared zero";
  EXPECT_EQ(TtxBsonValue(-0.0).ToString(), "0");
  EXPECT_EQ(TtxBsonValue("").Impl(), TtxBsonValue(std::string()).Impl());
  // A name that is absent from a document reads as the very object that TtxBsonNull::Value()
  // returns, not merely as an equal one.
  EXPECT_EQ(TtxBsonNull::Value().Impl(), TtxBsonDocument::Create().ValuesByName("x").Impl());
  // Shared objects have no count; counted ones start with the handle's reference.
  EXPECT_EQ(TtxBsonValue(7).Impl()->AddRef(), -1);
  // 1000 lies outside the shared range, so this object is counted. The handle holds one reference,
  // AddRef makes it 2 and Release brings it back to 1; without that Release the object would
  // outlive its handle.
  TtxBsonValue Big(1000);
  EXPECT_EQ(Big.Impl()->AddRef(), 2);
  EXPECT_EQ(Big.Impl()->Release(), 1);
}

TEST(BsonValue, UnsignedIntegersKeepTheirBits) {
  // The 32 bits are stored unchanged as an Int32, so 0xFFFFFFFF reads as -1 when signed and as
  // 0xFFFFFFFF again after the cast back. Nothing is widened to Int64 to keep the value positive.
  const TtxBsonValue U32(std::uint32_t{0xFFFFFFFF});
  EXPECT_EQ(U32.BsonType(), TtxBsonType::Int32);
  EXPECT_EQ(U32.AsInteger(), -1);
  EXPECT_EQ(static_cast<std::uint32_t>(U32), 0xFFFFFFFFu);
  const TtxBsonValue U64(std::uint64_t{0xFFFFFFFFFFFFFFFF});
  EXPECT_EQ(U64.BsonType(), TtxBsonType::Int64);
  EXPECT_EQ(static_cast<std::uint64_t>(U64), 0xFFFFFFFFFFFFFFFFull);
}

// Int32, Int64 and Double compare by numeric value, also inside documents; other kinds never equal
// a number, so "5" differs from 5 and true from 1. Nil equals nil but not BSON null. Documents
// need the same names in the same order, and binary data the same sub-type as well as the same
// bytes.
TEST(BsonValue, EqualityAcrossKinds) {
  // The Int64 row with 9007199254740993 is 2^53 + 1, which a double cannot hold. Converting it to
  // double would give 9007199254740992 and a false match, so the comparison has to notice the lost
  // unit.
  struct {
    TtxBsonValue A, B;
    bool Equal;
  } Cases[] = {
      {TtxBsonValue(5), TtxBsonValue(std::int64_t{5}), true},
      {TtxBsonValue(5), TtxBsonValue(5.0), true},
      {TtxBsonValue(std::int64_t{5}), TtxBsonValue(5.0), true},
      {TtxBsonValue(5), TtxBsonValue(5.5), false},
      {TtxBsonValue(std::int64_t{9007199254740993}), TtxBsonValue(9007199254740992.0), false},
      {TtxBsonValue(std::numeric_limits<double>::quiet_NaN()),
       TtxBsonValue(std::numeric_limits<double>::quiet_NaN()), false},
      {TtxBsonValue("5"), TtxBsonValue(5), false},
      {TtxBsonValue("5"), TtxBsonValue(5.0), false},
      {TtxBsonValue("abc"), TtxBsonValue("abc"), true},
      {TtxBsonValue("abc"), TtxBsonValue("ABC"), false},
      {TtxBsonValue(true), TtxBsonValue(1), false},
      {TtxBsonNull::Value(), TtxBsonUndefined::Value(), false},
      {TtxBsonMaxKey::Value(), TtxBsonMaxKey::Value(), true},
      {TtxBsonValue(TBytes{1, 2}), TtxBsonValue(TBytes{1, 2}), true},
      {TtxBsonValue(TBytes{1, 2}), TtxBsonBinaryData::Create({1, 2}, TtxBsonBinarySubType::MD5), false},
      {TtxBsonValue(), TtxBsonValue(), true},
      {TtxBsonValue(), TtxBsonNull::Value(), false},
      {TtxBsonTimestamp::Create(1, 2), TtxBsonTimestamp::Create(1, 2), true},
      {TtxBsonRegularExpression::Create("a", "i"), TtxBsonRegularExpression::Create("a", ""), false},
      {TtxBsonJavaScript::Create("x"), TtxBsonJavaScriptWithScope::Create("x", TtxBsonDocument::Create()),
       false},
      {TtxBsonDocument::Create().Add("a", 1).Add("b", 2), TtxBsonDocument::Create().Add("a", 1).Add("b", 2.0),
       true},
      {TtxBsonDocument::Create().Add("a", 1).Add("b", 2), TtxBsonDocument::Create().Add("b", 2).Add("a", 1),
       false},
      {TtxBsonDocument::Create().Add("a", 1).Add("b", 2), TtxBsonDocument::Create().Add("a", 1).Add("c", 2),
       false},
      {TtxBsonArray::Create().Add(1).Add("x"), TtxBsonArray::Create().Add(1).Add("x"), true},
      {TtxBsonArray::Create().Add(1), TtxBsonArray::Create().Add(1).Add(1), false},
  };
  int Row = 0;
  for (const auto& C : Cases) {
    EXPECT_EQ(C.A == C.B, C.Equal) << "row " << Row;
    // A comparison that goes by the kind of its left operand can be right in one order and wrong
    // in the other, so each row is tested both ways.
    EXPECT_EQ(C.B == C.A, C.Equal) << "row " << Row << " (reversed)";
    ++Row;
  }
}

// The To... conversions never throw for these rows: a kind that has no such form returns the
// default passed in. The defaults (true, -7 and "?") are chosen so that a fallback can be told
// from a converted value in most rows.
TEST(BsonValue, LenientConversions) {
  struct {
    TtxBsonValue Value;
    bool Bool;           // ToBoolean(true) for kinds without a boolean form
    std::int64_t Int64;  // ToInt64(-7) for kinds without a number
    double Double;       // ToDouble(-7)
    std::string Text;    // ToString("?")
  } Cases[] = {
      {true, true, 1, 1, "true"},
      {false, false, 0, 0, "false"},
      {TtxBsonValue(0), false, 0, 0, "0"},
      {TtxBsonValue(-42), true, -42, -42, "-42"},
      {TtxBsonValue(std::int64_t{5000000000}), true, 5000000000, 5e9, "5000000000"},
      {TtxBsonValue(2.75), true, 2, 2.75, "2.75"},
      {TtxBsonValue(-2.75), true, -2, -2.75, "-2.75"},
      {TtxBsonValue(1e20), true, std::numeric_limits<std::int64_t>::max(), 1e20, "1E20"},
      {TtxBsonValue(std::numeric_limits<double>::quiet_NaN()), false, 0,
       std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {TtxBsonValue(0.1 + 0.2), true, 0, 0.1 + 0.2, "0.3"},
      {TtxBsonValue("false"), true, -7, -7, "false"},
      {TtxBsonValue("123"), true, 123, 123, "123"},
      {TtxBsonValue("1.5"), true, -7, 1.5, "1.5"},
      {TtxBsonValue(""), false, -7, -7, ""},
      {TtxBsonNull::Value(), false, -7, -7, "null"},
      {TtxBsonUndefined::Value(), false, -7, -7, "undefined"},
      {TtxBsonMaxKey::Value(), true, -7, -7, "MaxKey"},
      {TtxBsonMinKey::Value(), true, -7, -7, "MinKey"},
      {TtxObjectId("000000010000020304000005"), true, -7, -7, "000000010000020304000005"},
      {TtxBsonSymbolTable::Lookup("sym"), true, -7, -7, "sym"},
      {TtxBsonValue(TBytes{1}), true, -7, -7, "?"},
      {TtxBsonDocument::Create(), true, -7, -7, "?"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(C.Value.ToBoolean(true), C.Bool);
    EXPECT_EQ(C.Value.ToInt64(-7), C.Int64);
    // ToInteger agrees with the low 32 bits of the Int64 result: 5000000000 - 4294967296 =
    // 705032704. The largest Int64, which 1e20 yields, has all of its low 32 bits set and so
    // becomes -1.
    EXPECT_EQ(C.Value.ToInteger(-7),
              static_cast<std::int32_t>(C.Int64 == std::numeric_limits<std::int64_t>::max() ? -1 : C.Int64));
    // NaN is not equal to itself, so EXPECT_EQ would fail on a correct result; this row has to be
    // tested with isnan.
    if (std::isnan(C.Double))
      EXPECT_TRUE(std::isnan(C.Value.ToDouble(-7)));
    else
      EXPECT_EQ(C.Value.ToDouble(-7), C.Double);
    EXPECT_EQ(C.Value.ToString("?"), C.Text);
  }
  // Int64 keeps the low 32 bits as an integer.
  EXPECT_EQ(TtxBsonValue(std::int64_t{0x100000005}).ToInteger(0), 5);
  EXPECT_EQ(static_cast<std::string>(TtxBsonValue(12)), "12");
}

// The As... accessors demand the exact kind, even where the number would fit: an Int32 5 can be
// read neither as Int64 nor as Double. Callers who want a conversion use the To... methods
// instead.
TEST(BsonValue, StrictAccessorsDoNotWiden) {
  ExpectError<plat::EIntfCastError>([] { (void)TtxBsonValue(5).AsInt64(); }, "Invalid cast");
  ExpectError<plat::EIntfCastError>([] { (void)TtxBsonValue(5).AsDouble(); }, "Invalid cast");
  ExpectError<plat::EIntfCastError>([] { (void)TtxBsonValue("x").AsBoolean(); }, "Invalid cast");
  // Sixteen bytes have the length of a GUID, but the length alone is not enough: a value made from
  // plain bytes is refused.
  ExpectError<plat::EIntfCastError>([] { (void)TtxBsonValue(TBytes(16)).AsGuid(); }, "Invalid cast (AsGuid)");
  ExpectError<plat::EIntfCastError>([] { (void)TtxBsonValue(1).AsBsonDocument(); },
                                    "Invalid cast (TtxBsonValue.AsBsonDocument)");
  EXPECT_EQ(TtxBsonValue(std::int64_t{5}).AsInt64(), 5);
  EXPECT_EQ(TtxBsonValue("x").AsString(), "x");
  EXPECT_EQ(TtxBsonArray::Create().Add(1).Add(2).AsValue().AsArray().size(), 2u);
  // Making a typed handle from a value of another kind does not throw, unlike AsBsonDocument
  // above; it gives a nil handle, so the caller has to test IsNil before using it.
  EXPECT_TRUE(TtxBsonDocument(TtxBsonValue(1)).IsNil()) << "a view of another kind is nil";
}

TEST(BsonValue, NilHandlesFailWithAnAssertion) {
  // A default-constructed handle refers to no object. Calling a method that needs one raises
  // EAssertionFailed, whether the handle is a plain value or a typed document.
  TtxBsonValue Nil;
  ExpectError<plat::EAssertionFailed>([&] { (void)Nil.ToString(); }, "Assertion failure (Tarnix.Bson)");
  ExpectError<plat::EAssertionFailed>([&] { (void)Nil.ToJson(); }, "Assertion failure (Tarnix.Bson)");
  ExpectError<plat::EAssertionFailed>([] { (void)TtxBsonDocument().Count(); },
                                      "Assertion failure (Tarnix.Bson)");
  TtxBsonValue V(1);
  V.SetNil();
  EXPECT_TRUE(V.IsNil());
}

TEST(BsonValue, GuidsAndBinaryData) {
  TGUID G;
  G.D1 = 0x01234567;
  G.D2 = 0x89ab;
  G.D3 = 0xcdef;
  const std::uint8_t D4[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::memcpy(G.D4, D4, 8);
  // The standard sub-type stores D1, D2 and D3 most significant byte first, so D1 = 0x01234567
  // becomes 01 23 45 67 and the hex of all sixteen bytes reads like the GUID's text without its
  // dashes.
  const TtxBsonBinaryData Standard{TtxBsonValue(G)};
  ASSERT_FALSE(Standard.IsNil());
  EXPECT_EQ(Standard.SubType(), TtxBsonBinarySubType::UuidStandard);
  EXPECT_EQ(txToHexString(Standard.AsBytes()), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(Standard.AsValue().AsGuid() == G);
  EXPECT_EQ(G.ToString(), "01234567-89ab-cdef-0123-456789abcdef");
  // Sub-type 3 reads its first three fields least significant byte first.
  const auto Legacy = TtxBsonBinaryData::Create(txParseHexString("67452301ab89efcd0123456789abcdef"),
                                                TtxBsonBinarySubType::UuidLegacy);
  // The bytes 67 45 23 01 give D1 = 0x01234567, ab 89 give D2 = 0x89ab and ef cd give D3 = 0xcdef.
  // The last eight bytes are single bytes and keep their order.
  EXPECT_TRUE(Legacy.AsValue().ToGuid() == G);
  // ToGuid is the lenient counterpart of AsGuid: the kind of value that AsGuid refuses above gives
  // an empty GUID here instead of an exception.
  EXPECT_TRUE(TtxBsonValue(TBytes(16)).ToGuid().IsEmpty());

  // Three bytes allow the indexes 0 to 2. Index 3 is the first one past the end and -1 the first
  // one before the start, and both reading and writing check the range.
  auto Bin = TtxBsonBinaryData::Create({1, 2, 3});
  Bin.SetBytes(1, 9);
  EXPECT_EQ(Bin.Bytes(1), 9);
  ExpectError<plat::EArgumentOutOfRangeException>([&] { (void)Bin.Bytes(3); }, "Argument out of range");
  ExpectError<plat::EArgumentOutOfRangeException>([&] { Bin.SetBytes(-1, 0); }, "Argument out of range");
  // Copies of binary data do not share the bytes.
  auto Copy = Bin.Clone();
  Copy.SetBytes(0, 7);
  EXPECT_EQ(Bin.Bytes(0), 1);
}

TEST(BsonValue, RegularExpressionTextForm) {
  // Text that starts with a slash is split at its last slash, so "/a/b/mx" has the pattern a/b and
  // the options mx. An escaped slash loses its backslash, and "/(?:)/" stands for the empty
  // pattern. Text without a leading slash is all pattern, and a lone "/" gives an empty pattern
  // without options.
  struct {
    const char* Text;
    const char* Pattern;
    const char* Options;
  } Cases[] = {
      {"/a\\/b/i", "a/b", "i"}, {"/(?:)/", "", ""}, {"abc", "abc", ""},
      {"/a/b/mx", "a/b", "mx"}, {"/", "", ""},      {"", "", ""},
  };
  for (const auto& C : Cases) {
    const auto R = TtxBsonRegularExpression::Create(std::string_view(C.Text));
    EXPECT_EQ(R.Pattern(), C.Pattern) << C.Text;
    EXPECT_EQ(R.Options(), C.Options) << C.Text;
    // The implicit conversions from text read it the same way.
    const TtxBsonRegularExpression FromString = std::string(C.Text);
    const TtxBsonRegularExpression FromLiteral = C.Text;
    EXPECT_TRUE(FromString == R) << C.Text;
    EXPECT_TRUE(FromLiteral == R) << C.Text;
  }
}

TEST(BsonValue, TimestampsAndDateTimes) {
  // The increment has its top bit set to show that it is not sign-extended when the halves are
  // joined. 7 and 0x80000000 must give 0x0000000780000000; a sign-extended lower half would
  // disturb the 7 in the upper one.
  const auto T = TtxBsonTimestamp::Create(7, static_cast<std::int32_t>(0x80000000));
  EXPECT_EQ(T.Timestamp(), 7);
  EXPECT_EQ(T.Increment(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(T.Value(), static_cast<std::int64_t>(0x0000000780000000));

  // 86400000 milliseconds are 24 * 60 * 60 * 1000, exactly one day. Universal time is counted in
  // days, so the result is one more than kUnixDateDelta; in the other direction half a day gives
  // 43200000 milliseconds.
  const auto D = TtxBsonDateTime::Create(std::int64_t{86400000});
  EXPECT_EQ(D.ToUniversalTime(), kUnixDateDelta + 1);
  EXPECT_EQ(TtxBsonDateTime::Create(kUnixDateDelta + 0.5, true).MillisecondsSinceEpoch(), 43200000);
  EXPECT_EQ(TtxBsonValue::FromDateTime(kUnixDateDelta).ToUniversalTime(), kUnixDateDelta);
  EXPECT_TRUE(ptest::HasShape(D.AsValue().ToString(), "9999-99-99T99:99:99.999~99:99")) << D.AsValue().ToString();
}

TEST(BsonValue, SymbolsAreInterned) {
  const auto A = TtxBsonSymbolTable::Lookup("name");
  // This name is put together at run time, so it does not share its characters with the literal
  // above. Getting the same object shows that the lookup goes by content and not by address.
  const auto B = TtxBsonSymbolTable::Lookup(std::string("na") + "me");
  EXPECT_EQ(A.Impl(), B.Impl());
  EXPECT_EQ(B.Name(), "name");
  EXPECT_NE(A.Impl(), TtxBsonSymbolTable::Lookup("other").Impl());
}

TEST(BsonValue, ReferenceCountsSurviveConcurrentCopies) {
  const TtxBsonValue Shared = TtxBsonDocument::Create().Add("a", 1000);
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&] {
      for (int I = 0; I < 100000; ++I) {
        // Each pass adds a reference by copying, passes it on by moving and drops it at the
        // closing brace. If updates from two threads were lost, the final count would be off, or
        // the document would be freed while Shared still refers to it.
        TtxBsonValue Copy = Shared;
        TtxBsonValue Moved = std::move(Copy);
      }
    });
  for (auto& T : Threads) T.join();
  // Only the original handle remains: one more reference brings the count to 2.
  EXPECT_EQ(Shared.Impl()->AddRef(), 2);
  EXPECT_EQ(Shared.Impl()->Release(), 1);
}

// Values of several sizes (strings of 1..300 characters, doubles, small and large
// arrays) whose content tells ASeed and their index apart.
std::vector<TtxBsonValue> MakeValues(int ASeed, int ACount) {
  std::vector<TtxBsonValue> Values;
  for (int I = 0; I < ACount; ++I) {
    auto A = TtxBsonArray::Create();
    // The length runs through 1 to 300 and the letter depends on seed and index together. With
    // ASeed 2 and I 27 the text is 28 times 'd', as (2 + 27) % 26 is 3.
    A.Add(std::string(static_cast<size_t>(1 + I % 300), static_cast<char>('a' + (ASeed + I) % 26)));
    // Indexes stay far below 1e6, so different seeds never give the same number here. These sums
    // are exact in a double, which lets HoldsValues compare them with != instead of a tolerance.
    A.Add(ASeed * 1e6 + I + 0.5);
    // Zero to 39 integers vary the size of the array. For seeds from zero up, adding 1000 keeps
    // them out of the shared range of -100 to 100, so each one is an object of its own.
    for (int K = 0; K < I % 40; ++K) A.Add(ASeed + K + 1000);
    Values.push_back(A);
  }
  return Values;
}

// Computes the content again by the formulas of MakeValues and stops at the first difference, so
// the two functions must be changed together. A block handed to two live values at once would show
// up as content from another seed or index.
bool HoldsValues(const std::vector<TtxBsonValue>& AValues, int ASeed) {
  for (int I = 0; I < static_cast<int>(AValues.size()); ++I) {
    const TtxBsonArray A = AValues[static_cast<size_t>(I)].AsBsonArray();
    if (A.Count() != 2 + I % 40) return false;
    if (A[0].AsString() !=
        std::string(static_cast<size_t>(1 + I % 300), static_cast<char>('a' + (ASeed + I) % 26)))
      return false;
    if (A[1].AsDouble() != ASeed * 1e6 + I + 0.5) return false;
    for (int K = 0; K < I % 40; ++K)
      if (A[2 + K].AsInteger() != ASeed + K + 1000) return false;
  }
  return true;
}

// Objects are made on one thread and freed on another, by threads that end while
// blocks are still cached; afterwards every block must come back to exactly one live
// value at a time.
TEST(BsonValue, ValuesMayBeFreedOnAnotherThreadThanTheirMaker) {
  constexpr int kCount = 5000;
  // The check takes its vector by value, so those handles are released on whichever thread runs
  // the check, not in the maker.
  const int Intact = ptest::HandOffAcrossThreads(
      8, [](int ASeed) { return MakeValues(ASeed, kCount); },
      [](std::vector<TtxBsonValue> AValues, int ASeed) { return HoldsValues(AValues, ASeed); });
  EXPECT_EQ(Intact, 16);
  // Many values alive at once, from blocks that went through other threads' caches.
  std::vector<std::vector<TtxBsonValue>> Live;
  // All four sets are made before the first is checked. If a block were given out twice, a later
  // set would have overwritten an earlier one by the time the loop below reads it.
  for (int Seed = 100; Seed < 104; ++Seed) Live.push_back(MakeValues(Seed, kCount));
  for (int Seed = 100; Seed < 104; ++Seed)
    EXPECT_TRUE(HoldsValues(Live[static_cast<size_t>(Seed - 100)], Seed));
}

TEST(ObjectId, PartsTextAndBytes) {
  // The text is the twelve bytes in hex, each part most significant byte first: 00000001 for the
  // timestamp, 000002 for the machine, 0304 for the process id and 000005 for the increment.
  const TtxObjectId Id(1, 2, 0x0304, 5);
  EXPECT_EQ(Id.ToString(), "000000010000020304000005");
  EXPECT_EQ(Id.Timestamp(), 1);
  EXPECT_EQ(Id.Machine(), 2);
  EXPECT_EQ(Id.Pid(), 0x0304);
  EXPECT_EQ(Id.Increment(), 5);
  EXPECT_EQ(TtxObjectId(Id.ToByteArray()), Id);
  EXPECT_EQ(TtxObjectId::Parse("000000010000020304000005"), Id);
  // One day after kUnixDateDelta is 86400 seconds, the unit in which the id stores its timestamp.
  EXPECT_EQ(TtxObjectId(TDateTime(kUnixDateDelta + 1), true, 2, 0x0304, 5).Timestamp(), 86400);
  // Fourteen bytes are exactly enough for twelve bytes at offset 2. The filler 0xEE shows that the
  // two bytes before the offset are left alone.
  TBytes Room(14, 0xEE);
  Id.ToByteArray(Room, 2);
  EXPECT_EQ(txToHexString(Room), "eeee000000010000020304000005");

  // Machine and increment have three bytes each, so 0x1000000 is the first value that does not
  // fit. It is refused rather than cut down to 0, which would give a valid-looking but different
  // id.
  ExpectError<plat::EArgumentOutOfRangeException>([] { TtxObjectId(1, 0x1000000, 0, 0); },
                                                  "Argument out of range");
  ExpectError<plat::EArgumentOutOfRangeException>([] { TtxObjectId(1, 0, 0, 0x1000000); },
                                                  "Argument out of range");
  ExpectError<plat::EArgumentException>([] { TtxObjectId(TBytes(11)); }, "Invalid argument");
  ExpectError<plat::EArgumentOutOfRangeException>([] { TtxObjectId("00"); }, "Argument out of range");
  // From offset 3 only eleven of the fourteen bytes remain, one too few for an id.
  ExpectError<plat::EArgumentException>([&] { Id.ToByteArray(Room, 3); }, "Not enough room in ADestination");
  // Implicit both ways with std::string, like the text it stands for.
  const std::string Text = Id;
  const TtxObjectId FromText = Text;
  EXPECT_EQ(FromText, Id);
  EXPECT_EQ([](const TtxObjectId& A) { return A; }(Text), Id);
  // Parsed starts out holding a real id so that the test can see a failed TryParse overwrite it
  // with the empty id. Callers can't rely on the old value surviving a failure.
  TtxObjectId Parsed = Id;
  EXPECT_FALSE(TtxObjectId::TryParse("zz0000010000020304000005", Parsed));
  EXPECT_TRUE(Parsed.IsEmpty());
}

TEST(ObjectId, OrderIsUnsignedWordByWord) {
  // Later differs from Small in its increment alone, so the comparison has to go on past the equal
  // leading parts. Negative has the timestamp bits 0xFFFFFFFF, which a signed comparison would
  // wrongly sort before 1.
  const TtxObjectId Small(1, 0, 0, 0), Negative(-1, 0, 0, 0), Later(1, 0, 0, 1);
  EXPECT_LT(Small, Negative) << "0xFFFFFFFF is the larger timestamp word";
  EXPECT_LT(Small, Later);
  EXPECT_EQ(Small.CompareTo(Small), 0);
  EXPECT_GE(Later, Small);
}

TEST(ObjectId, GeneratedIdsAreDistinctAndIncrement) {
  // Both ids get the same timestamp, and machine and process id match as well, so the increment
  // alone keeps them apart.
  const TtxObjectId A = TtxObjectId::GenerateNewId(100), B = TtxObjectId::GenerateNewId(100);
  EXPECT_NE(A, B);
  EXPECT_EQ(A.Machine(), B.Machine());
  EXPECT_EQ(A.Pid(), B.Pid());
  // The increment has 24 bits and wraps, so 0xFFFFFF is followed by 0; without the mask the test
  // would fail at that point. It also relies on no other id being generated between A and B.
  EXPECT_EQ((A.Increment() + 1) & 0xFFFFFF, B.Increment());
  // The clock is read twice, once for the id and once here, so a difference of a few seconds is
  // accepted.
  EXPECT_NEAR(TtxObjectId::GenerateNewId().Timestamp(), static_cast<double>(std::time(nullptr)), 5);
}

TEST(WriterSettings, SharedInstances) {
  // The default settings carry an indent and a line break although pretty printing is off, so a
  // non-empty Indent() does not mean that the output is indented.
  EXPECT_FALSE(TtxJsonWriterSettings::Default().PrettyPrint());
  EXPECT_EQ(TtxJsonWriterSettings::Default().Indent(), "  ");
  EXPECT_EQ(TtxJsonWriterSettings::Default().LineBreak(), "\r\n");
  EXPECT_EQ(TtxJsonWriterSettings::Shell().OutputMode(), TtxJsonOutputMode::Shell);
  EXPECT_TRUE(TtxJsonWriterSettings::Pretty().PrettyPrint());
  EXPECT_EQ(TtxJsonWriterSettings::Pretty().OutputMode(), TtxJsonOutputMode::Strict);
  // This constructor takes no flag for pretty printing; settings made from an indent and a line
  // break report it as switched on.
  EXPECT_TRUE(TtxJsonWriterSettings("\t", "\n", TtxJsonOutputMode::Shell).PrettyPrint());
}

// --- Documents and arrays ------------------------------------------------------------

TEST(BsonDocument, DuplicateNames) {
  // Without an argument Create makes a document that refuses a name it already has. The refused
  // Add must leave the document as it was, hence the count of 1 afterwards.
  auto D = TtxBsonDocument::Create();
  D.Add("a", 1);
  ExpectError<plat::EInvalidOperation>([&] { D.Add("a", 2); }, "Duplicates not allowed");
  EXPECT_EQ(D.Count(), 1);

  // With true, repeated names are kept. Lookups by name see the first occurrence (index 0, value
  // 1), while Remove takes out every occurrence: of a, b, a only b is left.
  auto Dup = TtxBsonDocument::Create(true);
  Dup.Add("a", 1).Add("b", 2).Add("a", 3);
  EXPECT_EQ(Dup.Count(), 3);
  EXPECT_EQ(Dup.IndexOfName("a"), 0);
  EXPECT_EQ(Dup["a"].AsInteger(), 1);
  Dup.Remove("a");
  EXPECT_EQ(Dup.Count(), 1);
  EXPECT_EQ(Dup.Elements(0).Name, "b");
}

TEST(BsonDocument, MissingNameReadsAsNull) {
  const auto D = TtxBsonDocument::Create("x", 1);
  // A missing name gives a BSON null, not a nil handle, so the result can be used without a nil
  // check. Null also has a boolean form of its own: ToBoolean(true) returns false and not the
  // default.
  const TtxBsonValue Missing = D["y"];
  EXPECT_EQ(Missing.BsonType(), TtxBsonType::Null);
  EXPECT_EQ(Missing.ToString(""), "null");
  EXPECT_FALSE(Missing.ToBoolean(true));
  // Out starts with a value to show that a failed TryGetValue clears it to nil. That is the way to
  // tell an absent name from one that holds null, which the [] operator can't do.
  TtxBsonValue Out = 5;
  EXPECT_FALSE(D.TryGetValue("y", Out));
  EXPECT_TRUE(Out.IsNil());
  TtxBsonElement E;
  EXPECT_TRUE(D.TryGetElement("x", E));
  EXPECT_EQ(E.Name, "x");
  EXPECT_EQ(D.Get("y", 7).AsInteger(), 7);
}

std::string NameOf(char APrefix, int AIndex) {
  // Sixteen characters hold the prefix, the longest int (eleven characters with its sign) and the
  // terminator, so the length that snprintf returns always lies within the buffer.
  char Buf[16];
  return std::string(Buf, static_cast<size_t>(std::snprintf(Buf, sizeof(Buf), "%c%d", APrefix, AIndex)));
}

// The name tables' hash reads every byte of a name at every length (the short, the
// overlapping and the long loads), keeps the top bit clear for the empty-slot mark, and
// depends on the seed; and a document finds each of such names and no near miss.
TEST(BsonDocument, NameHashReadsEveryByteAndTheIndexFindsEveryName) {
  using tx::bson_detail::NameHash;
  for (const std::uint64_t Seed : {std::uint64_t{0}, std::uint64_t{0x0123456789ABCDEF}}) {
    for (std::size_t Length = 1; Length <= 40; ++Length) {
      std::string Name(Length, 'x');
      // A step of 7 makes neighbouring letters differ, so reading the wrong byte of a name is
      // unlikely to go unnoticed. Length 3, for instance, gives "dkr", from the offsets 3, 10 and
      // 17.
      for (std::size_t I = 0; I < Length; ++I) Name[I] = static_cast<char>('a' + (I * 7 + Length) % 26);
      const std::uint32_t Hash = NameHash(Name, Seed);
      EXPECT_LT(Hash, 0x80000000u) << Length;
      // A name followed by a zero byte must hash differently from the name alone. If short names
      // were merely padded with zeros, the two would look the same, so the length has to count
      // too.
      EXPECT_NE(NameHash(Name + '\0', Seed), Hash) << Length;
      for (std::size_t I = 0; I < Length; ++I) {
        std::string Other = Name;
        // One flipped bit in one byte must change the hash, at each position in turn; a byte that
        // the loads skip would leave it the same.
        Other[I] = static_cast<char>(Other[I] ^ 1);
        EXPECT_NE(NameHash(Other, Seed), Hash) << "length " << Length << ", byte " << I;
      }
    }
  }
  EXPECT_NE(NameHash("name", 0), NameHash("name", 1));

  auto D = TtxBsonDocument::Create();
  // The empty name is a valid name too and takes position 0. With two names for each length from 1
  // to 40 the document gets 81 elements.
  std::vector<std::string> Names = {""};
  // The two names of one length differ in their last byte only, so an equal length or a common
  // start is not enough to find the right one.
  for (std::size_t Length = 1; Length <= 40; ++Length)
    for (char C : {'p', 'q'}) Names.push_back(std::string(Length - 1, 'n') + C);
  for (std::size_t I = 0; I < Names.size(); ++I) D.Add(Names[I], static_cast<std::int32_t>(I));
  for (std::size_t I = 0; I < Names.size(); ++I)
    EXPECT_EQ(D.IndexOfName(Names[I]), static_cast<std::int32_t>(I)) << Names[I].size();
  // These names have the same length and start as two existing ones and end in another letter. The
  // lookup must return -1 and not settle for a near match.
  for (std::size_t Length = 1; Length <= 40; ++Length)
    EXPECT_EQ(D.IndexOfName(std::string(Length - 1, 'n') + 'r'), -1) << Length;
}

// Every name must be found at the position a linear scan finds it, whatever the
// sequence of changes, across the 11/12-element switch to the index: with the test's
// lookups after every change, and with them at the end only (the index is made by a lookup
// and dropped by a deletion, so the changes in between find none to keep up to date).
TEST(BsonDocument, NameIndexFollowsEveryChange) {
  for (const bool LookUpEveryStep : {true, false}) {
    SCOPED_TRACE(LookUpEveryStep ? "a lookup after every change" : "lookups at the end only");
    // Duplicates are allowed, so that the steps below can test that the index keeps the first
    // position of a repeated name.
    auto D = TtxBsonDocument::Create(true);
    auto Check = [&](const char* AStep, bool ALast = false) {
      if (!LookUpEveryStep && !ALast) return;
      for (std::int32_t I = 0; I < D.Count(); ++I) {
        const std::string& Name = D.Elements(I).Name;
        std::int32_t First = 0;
        while (D.Elements(First).Name != Name) ++First;
        ASSERT_EQ(D.IndexOfName(Name), First) << AStep << " " << Name;
      }
      ASSERT_EQ(D.IndexOfName("absent"), -1) << AStep;
    };
    // Thirteen elements take the document across the switch at 11/12, one Add at a time.
    for (int I = 0; I < 13; ++I) {
      D.Add(NameOf('n', I), I);
      Check("add");
    }
    D.Add("n3", 99);  // a duplicate keeps the first occurrence
    Check("duplicate");
    // Deleting the first element moves all the others down by one, so each position held in an
    // index would be wrong after it.
    D.Delete(0);
    Check("delete 0");
    // Removes both elements named n3, the one from the loop and the duplicate with the value 99,
    // so several positions move by different amounts.
    D.Remove("n3");
    Check("remove");
    // n5 already exists, so its value is replaced: the lookup below gives 55 and no longer 5.
    D.SetValuesByName("n5", 55);
    D.SetValuesByName("new", 1);
    Check("set by name");
    EXPECT_EQ(D["n5"].AsInteger(), 55);
    while (D.Count() > 5) D.Delete(D.Count() - 1);
    Check("shrink below the index");
    // Growing from 5 elements to 105 crosses the switch a second time. An index left over from
    // before the shrinking would point at wrong or missing elements.
    for (int I = 0; I < 100; ++I) D.Add(NameOf('m', I), I);
    Check("grow", true);
    // n1 has been first since n0 was deleted; the later steps changed only what comes after it.
    EXPECT_EQ(D.IndexOfName("n1"), 0);
  }
}

// A document read from text has no name index until its first lookup, which threads may
// make at the same time: each must find every name.
TEST(BsonDocument, ThreadsMakingTheNameIndexAtOnceAllFindEveryName) {
  constexpr int kNames = 300, kThreads = 4;
  std::string Text = "{";
  for (int I = 0; I < kNames; ++I) Text += (I ? ",\"" : "\"") + NameOf('k', I) + "\":" + std::to_string(I);
  Text += "}";
  // The race exists only at the first lookup in a document, so each round parses a new one; with a
  // single document there would be one chance to hit it.
  for (int Round = 0; Round < 20; ++Round) {
    const TtxBsonDocument D = TtxBsonDocument::Parse(Text);
    // Each thread writes to its own slot and the slots are read after all joins, so the document
    // is the only thing the threads share while they run.
    std::vector<int> Misses(kThreads, 0);
    std::vector<std::thread> Threads;
    for (int T = 0; T < kThreads; ++T)
      Threads.emplace_back([&D, &Misses, T] {
        // Goes from the last name to the first, so each thread's first lookup asks for the last
        // element of the document. Each wrong position adds 1 to the thread's count.
        for (int I = kNames - 1; I >= 0; --I) Misses[T] += D.IndexOfName(NameOf('k', I)) != I;
      });
    for (auto& T : Threads) T.join();
    for (int T = 0; T < kThreads; ++T) EXPECT_EQ(Misses[T], 0) << "round " << Round << ", thread " << T;
  }
}

TEST(BsonDocument, IndexAndNilErrors) {
  // With one element the only valid index is 0, so 1 and -1 are the nearest invalid ones. A nil
  // handle is refused wherever it would be stored, while BSON null is an ordinary value. None of
  // the failing calls may change the document, which the count and the value of a confirm at the
  // end.
  auto D = TtxBsonDocument::Create("a", 1);
  ExpectError<plat::EArgumentOutOfRangeException>([&] { (void)D.Elements(1); }, "Argument out of range");
  ExpectError<plat::EArgumentOutOfRangeException>([&] { D.Delete(-1); }, "Argument out of range");
  ExpectError<plat::EArgumentOutOfRangeException>([&] { D.SetValues(1, 1); }, "Argument out of range");
  ExpectError<plat::EArgumentNilException>([&] { D.SetValues(0, TtxBsonValue()); },
                                           "Argument must not be nil");
  ExpectError<plat::EArgumentNilException>([&] { D.Add("b", TtxBsonValue()); }, "Argument must not be nil");
  ExpectError<plat::EArgumentNilException>([&] { D.SetValuesByName("a", TtxBsonValue()); },
                                           "Argument must not be nil");
  ExpectError<plat::EArgumentNilException>([&] { D.Merge(TtxBsonDocument(), true); },
                                           "Argument must not be nil");
  ExpectError<plat::EArgumentNilException>([] { TtxBsonElement("a", TtxBsonValue()); },
                                           "Argument must not be nil");
  EXPECT_EQ(D.Count(), 1);
  EXPECT_EQ(D["a"].AsInteger(), 1);

  auto A = TtxBsonArray::Create();
  A.Add(1);
  ExpectError<plat::EArgumentOutOfRangeException>([&] { (void)A.Items(1); }, "Argument out of range");
  ExpectError<plat::EArgumentNilException>([&] { A.Add(TtxBsonValue()); }, "Argument must not be nil");
  ExpectError<plat::EArgumentNilException>([&] { A.SetItems(0, TtxBsonValue()); },
                                           "Argument must not be nil");
  ExpectError<plat::EArgumentNilException>([&] { A.AddRange(TtxBsonArray()); }, "Argument must not be nil");
  EXPECT_EQ(A.Count(), 1);
}

TEST(BsonDocument, MergeAndOperations) {
  auto D = TtxBsonDocument::Create().Add("a", 1).Add("b", 2);
  // With false, a name already present keeps its value: b stays 2 and only c is added. With true,
  // as in the next call, the incoming value wins.
  D.Merge(TtxBsonDocument::Create().Add("b", 20).Add("c", 30), false);
  EXPECT_EQ(D.ToJson(), R"({ "a" : 1, "b" : 2, "c" : 30 })");
  D.Merge(TtxBsonDocument::Create().Add("b", 20), true);
  EXPECT_EQ(D["b"].AsInteger(), 20);
  D.Merge(D, true);  // into itself
  EXPECT_EQ(D.Count(), 3);
  EXPECT_TRUE(D.ContainsValue(30));
  // ContainsValue follows the equality of values, in which text never equals a number, so "30"
  // does not match 30.
  EXPECT_FALSE(D.ContainsValue("30"));
  EXPECT_FALSE(D.ContainsValue(TtxBsonValue())) << "nil is simply not contained";
  std::string Names;
  // Enumeration follows the order in which the names were added; merging over b did not move it.
  for (const auto& E : D) Names += E.Name;
  EXPECT_EQ(Names, "abc");
  D.Clear();
  EXPECT_EQ(D.Count(), 0);
  EXPECT_FALSE(D.Contains("a"));
}

TEST(BsonArray, Operations) {
  auto A = TtxBsonArray::Create();
  A.AddRange({1, "two", 3.0});
  // The three items become six. A loop that kept reading the array's current count would chase the
  // items it had just added and never end.
  A.AddRange(A);  // its own items, once
  EXPECT_EQ(A.Count(), 6);
  EXPECT_EQ(A.IndexOf(3), 2) << "Int32 3 equals Double 3.0";
  // Removes only the first equal item: the second "two" is still there in the JSON below. This
  // differs from a document's Remove, which takes out every element with the name.
  EXPECT_TRUE(A.Remove("two"));
  EXPECT_FALSE(A.Remove("absent"));
  EXPECT_EQ(A.ToJson(), R"([1, 3.0, 1, "two", 3.0])");
  A.Delete(0);
  A.SetItems(0, TtxBsonNull::Value());
  EXPECT_EQ(A.ToJson(), R"([null, 1, "two", 3.0])");
  int Sum = 0;
  for (const auto& V : A) Sum += V.ToInteger(0);
  EXPECT_EQ(Sum, 4) << "null and \"two\" count as 0";
}

// Arrays keep their first items inside the array object and the rest in storage of their
// own: every way of reading, copying and changing an array agrees with its items on both
// sides of that line, for arrays built item by item and read from text.
TEST(BsonArray, ArraysOfEverySmallSizeReadCopyAndChangeTheirItems) {
  for (int Size = 0; Size <= 5; ++Size) {
    std::vector<TtxBsonValue> Items;
    std::string Json = "[";
    for (int I = 0; I < Size; ++I) {
      Items.push_back(TtxBsonValue(I + 0.5));
      // The text is built in the exact layout that ToJson writes, so that it can serve both as
      // input for Parse and as the expected output.
      Json += (I ? ", " : "") + std::to_string(I) + ".5";
    }
    Json += "]";
    auto Built = TtxBsonArray::Create();
    for (const TtxBsonValue& V : Items) Built.Add(V);
    const TtxBsonArray Parsed = TtxBsonValue::Parse(Json).AsBsonArray();
    // The list copies the handles, not the arrays, so every check works on the built and the
    // parsed array themselves.
    for (const TtxBsonArray& A : {Built, Parsed}) {
      SCOPED_TRACE(Json);
      EXPECT_EQ(A.ToJson(), Json);
      EXPECT_EQ(A.ToArray(), Items);
      EXPECT_EQ(TtxBsonValue(A).AsArray(), Items);
      EXPECT_EQ(A.Clone().ToJson(), Json);
      EXPECT_EQ(A.DeepClone().ToJson(), Json);
      TtxBsonArray Copy = A.Clone();
      Copy.Add("more");  // grows past the room inside the object for some sizes
      EXPECT_EQ(Copy.Count(), Size + 1);
      EXPECT_EQ(Copy[Size].AsString(), "more");
      EXPECT_EQ(A.ToArray(), Items) << "a copy's change shows in the original";
      if (Size > 0) {
        Copy.Delete(0);
        // After deleting item 0 the front is the former second item. An array of one item has
        // none, so there the added "more" moves to the front.
        EXPECT_EQ(Copy.ToArray().front(), Size > 1 ? Items[1] : TtxBsonValue("more"));
      }
      // A cleared array must accept items again and start from position 0, also when its items had
      // already grown into separate storage.
      Copy.Clear();
      EXPECT_EQ(Copy.Count(), 0);
      Copy.Add(1);
      EXPECT_EQ(Copy.ToJson(), "[1]");
    }
  }
}

// The JSON reader's arrays of doubles hold the numbers themselves; TtxJsonReader, the full
// reader, makes every array of handles. The two trees of one text must answer every
// reading and every change alike.
std::string NumbersText(int ACount, const char* AAt50) {
  std::string Json = "[";
  for (int I = 0; I < ACount; ++I)
    Json += (I ? ", " : "") + (I == 50 ? std::string(AAt50) : std::to_string(I) + ".25");
  return Json + "]";
}

// Uses the reader class directly instead of TtxBsonValue::Parse. Its tree is the reference that
// the parsed one is held against.
TtxBsonValue ReadFully(const std::string& AJson) {
  TtxJsonReader Reader(AJson);
  return Reader.ReadValue();
}

// Every reading of AArray against AOracle, an array of handles.
void ExpectReadsAlike(const TtxBsonArray& AArray, const TtxBsonArray& AOracle) {
  EXPECT_TRUE(AArray == AOracle);
  EXPECT_TRUE(AOracle == AArray);
  EXPECT_EQ(AArray.ToJson(), AOracle.ToJson());
  EXPECT_EQ(AArray.ToJson(TtxJsonWriterSettings(true, TtxJsonOutputMode::Shell)),
            AOracle.ToJson(TtxJsonWriterSettings(true, TtxJsonOutputMode::Shell)));
  EXPECT_EQ(AArray.AsValue().ToBson(), AOracle.AsValue().ToBson());
  // Stops this helper when the counts differ, since the loop below indexes both arrays up to the
  // first one's count.
  ASSERT_EQ(AArray.Count(), AOracle.Count());
  std::vector<std::string> Enumerated, Expected;
  for (const TtxBsonValue& V : AArray) Enumerated.push_back(V.ToJson());
  for (const TtxBsonValue& V : AOracle) Expected.push_back(V.ToJson());
  EXPECT_EQ(Enumerated, Expected);
  std::vector<TtxBsonValue> Kept;  // copies of the items in hand keep their values
  for (const TtxBsonValue& V : AArray) Kept.push_back(V);
  EXPECT_EQ(Kept, AOracle.ToArray());
  for (std::int32_t I = 0; I < AArray.Count(); ++I) {
    // Types are compared separately because == treats 2 and 2.0 as equal and would not notice an
    // item that came back as the wrong kind of number.
    EXPECT_EQ(AArray[I].BsonType(), AOracle[I].BsonType()) << I;
    EXPECT_TRUE(AArray[I] == AOracle[I]) << I;
    // Where an item occurs more than once, as after adding an array to itself, both arrays must
    // report the same first position.
    EXPECT_EQ(AArray.IndexOf(AOracle[I]), AOracle.IndexOf(AOracle[I])) << I;
  }
  // 123456.75 occurs in none of the texts, so this covers a search that runs through all items
  // without finding one.
  EXPECT_EQ(AArray.IndexOf(TtxBsonValue(123456.75)), -1);
  EXPECT_EQ(AArray.ToArray(), AOracle.ToArray());
  EXPECT_EQ(AArray.AsValue().AsArray(), AOracle.ToArray());
  EXPECT_TRUE(AArray.Clone() == AOracle);
  EXPECT_EQ(AArray.DeepClone().ToJson(), AOracle.ToJson());
}

TEST(BsonArray, AnArrayOfDoublesReadFromJsonAnswersAsAnArrayOfHandles) {
  // The texts cover plain doubles, extreme and negative-zero values, and arrays where another kind
  // comes first, later or only after many doubles. Each one holds at least one item, because
  // SetItems(0), Delete(0) and A[A.Count() - 1] among the changes need it.
  const std::vector<std::string> Texts = {
      "[1.5]",
      "[0.5, -0.0, 2.25]",
      "[1e300, 5e-324, -1.7976931348623157e308, 0.1]",
      "[2.0, 3.0]",
      NumbersText(100, "50.25"),  // beyond the room inside the object
      NumbersText(100, "7"),      // numbers that become handles at an Int32
      NumbersText(100, "\"text\""),
      "[1.5, 2]",
      "[2, 1.5]",
      "[1.5, null, true]",
      "[1.5, [2.5, 3.5]]",
      "[[1.5, 2.5], [3, 4.5], [], [-0.0]]",
      "[1.5, {\"a\": 2.5, \"b\": [0.5]}]",
  };
  const std::vector<std::pair<const char*, std::function<void(TtxBsonArray&)>>> Changes = {
      {"SetItems", [](TtxBsonArray& A) { A.SetItems(0, "x"); }},
      {"Add", [](TtxBsonArray& A) { A.Add(7.5).Add("s"); }},
      {"Delete", [](TtxBsonArray& A) { A.Delete(0); }},
      {"Remove", [](TtxBsonArray& A) { A.Remove(A[A.Count() - 1]); }},
      {"Clear",
       [](TtxBsonArray& A) {
         // An Int32 after Clear shows that an emptied array of doubles takes items of any kind.
         A.Clear();
         A.Add(1);
       }},
      {"AddRange of itself", [](TtxBsonArray& A) { A.AddRange(A); }},
  };
  for (const std::string& Json : Texts) {
    SCOPED_TRACE(Json);
    const TtxBsonArray Read = TtxBsonValue::Parse(Json).AsBsonArray();
    const TtxBsonArray Oracle = ReadFully(Json).AsBsonArray();
    ExpectReadsAlike(Read, Oracle);
    for (std::int32_t I = 0; I < Read.Count(); ++I) {
      if (Read[I].BsonType() == TtxBsonType::Array)
        ExpectReadsAlike(Read[I].AsBsonArray(), Oracle[I].AsBsonArray());
    }
    for (const auto& [Name, Change] : Changes) {
      SCOPED_TRACE(Name);
      // Both trees are read afresh for each change, so that no change works on the result of the
      // one before.
      TtxBsonArray Changed = TtxBsonValue::Parse(Json).AsBsonArray();
      TtxBsonArray Expected = ReadFully(Json).AsBsonArray();
      // The copy is taken before the change and compared with the untouched Oracle afterwards,
      // which shows that it shares no numbers with the array it was made from.
      TtxBsonArray Copy = Changed.DeepClone();
      Change(Changed);
      Change(Expected);
      ExpectReadsAlike(Changed, Expected);
      EXPECT_EQ(Copy.ToJson(), Oracle.ToJson()) << "a deep copy changed with its original";
    }
  }
}

TEST(BsonArray, ArraysOfDoublesCompareAcrossKindsAsArraysOfHandlesDo) {
  const std::vector<std::pair<std::string, std::string>> Pairs = {
      {"[2.0, 3.0]", "[2, 3]"},     {"[2.5, 3.0]", "[2.5, 3]"}, {"[1.5, 2.5]", "[1.5, 2.5, 3.5]"},
      {"[1.5, 2.5]", "[1.5, 2.6]"}, {"[1.5]", "[\"1.5\"]"},     {"[1.5]", "[[1.5]]"},
      {"[0.0]", "[-0.0]"},          {"[1e300]", "[1e300]"},     {"[3000000000.0]", "[3000000000]"},
  };
  for (const auto& [A, B] : Pairs) {
    SCOPED_TRACE(A + " against " + B);
    // The expected answer comes from comparing two arrays of handles, so the test demands the same
    // answer from both forms instead of listing it. The three lines below put the parsed tree on
    // both sides, on the left only and on the right only.
    const bool Expected = ReadFully(A) == ReadFully(B);
    EXPECT_EQ(TtxBsonValue::Parse(A) == TtxBsonValue::Parse(B), Expected);
    EXPECT_EQ(TtxBsonValue::Parse(A) == ReadFully(B), Expected);
    EXPECT_EQ(ReadFully(A) == TtxBsonValue::Parse(B), Expected);
  }
}

// The readings and changes of whole trees go through the same walks as arrays alone.
TEST(BsonValue, TreesWithArraysOfDoublesReadFromJsonWriteAndCopyAsTheFullReadersDo) {
  for (const std::string Json : {"1.5", "-0.0", "{\"a\": [1.5, 2.5], \"b\": -0.0, \"c\": [[0.5]]}",
                                 "[[[1.5, 2.5], [3.5, 4.5]], [[5.5, 6.5, 7]]]"}) {
    SCOPED_TRACE(Json);
    const TtxBsonValue Read = TtxBsonValue::Parse(Json);
    const TtxBsonValue Oracle = ReadFully(Json);
    EXPECT_TRUE(Read == Oracle);
    EXPECT_EQ(Read.ToJson(), Oracle.ToJson());
    EXPECT_EQ(Read.ToJson(TtxJsonWriterSettings::Pretty()), Oracle.ToJson(TtxJsonWriterSettings::Pretty()));
    // Only documents and arrays are written as BSON here; the bare numbers among the texts skip
    // this step.
    if (Read.BsonType() == TtxBsonType::Document || Read.BsonType() == TtxBsonType::Array) {
      EXPECT_EQ(Read.ToBson(), Oracle.ToBson());
    }
    EXPECT_TRUE(Read.DeepClone() == Oracle);
  }
}

// Names and texts longer than the short-string buffer, so that a read of freed element
// storage is a read of freed heap memory.
std::string LongName(int AIndex) {
  return "element number " + std::to_string(AIndex) + " of the container under test";
}

// What a range-for loop yields when AChange runs once, after reading the first element:
// the texts it saw, and whether the loop ended with "Argument out of range". (The element in
// hand is a reference, valid until the container changes, like that of the accessor.)
struct TLoopOutcome {
  std::vector<std::string> Seen;
  bool OutOfRange = false;
};

template <class TContainer, class TText, class TChange>
TLoopOutcome LoopWithChange(TContainer& AContainer, TText&& ATextOf, TChange&& AChange) {
  TLoopOutcome Outcome;
  bool First = true;
  try {
    for (const auto& Item : AContainer) {
      // The text is copied before the change runs, because Item may refer to storage that the
      // change frees. Nothing may read Item after the call to AChange.
      Outcome.Seen.push_back(ATextOf(Item));
      if (First) AChange(AContainer);
      First = false;
    }
  } catch (const plat::EArgumentOutOfRangeException& E) {
    EXPECT_EQ(E.Message(), "Argument out of range");
    Outcome.OutOfRange = true;
  }
  return Outcome;
}

TEST(BsonDocument, AnEnumerationFixesItsLastIndexAndReadsEachElementThroughTheAccessor) {
  const std::vector<std::string> Names = {LongName(0), LongName(1), LongName(2)};
  struct TCase {
    const char* Name;
    std::function<void(TtxBsonDocument&)> Change;
    std::vector<std::string> Seen;
    bool OutOfRange;
  };
  // The loop settles its last index, 2, at the start, so elements added later are not seen. After
  // Delete(0) index 1 holds the former third element and index 2 is out of range, hence names 0
  // and 2 and then the exception. Giving the handle another document does not disturb the loop,
  // which goes on over the one it started with.
  const std::vector<TCase> Cases = {
      {"an Add that grows the storage",
       [](TtxBsonDocument& D) {
         for (int I = 3; I < 100; ++I) D.Add(LongName(I), I);
       },
       Names, false},
      {"Clear", [](TtxBsonDocument& D) { D.Clear(); }, {Names[0]}, true},
      {"Delete(0)", [](TtxBsonDocument& D) { D.Delete(0); }, {Names[0], Names[2]}, true},
      {"the handle given another document", [](TtxBsonDocument& D) { D = TtxBsonDocument::Create(); }, Names,
       false},
  };
  for (const TCase& C : Cases) {
    auto Doc = TtxBsonDocument::Create();
    for (const std::string& N : Names) Doc.Add(N, N);
    const TLoopOutcome Outcome = LoopWithChange(
        Doc, [](const TtxBsonElement& E) { return E.Name; }, C.Change);
    EXPECT_EQ(Outcome.Seen, C.Seen) << C.Name;
    EXPECT_EQ(Outcome.OutOfRange, C.OutOfRange) << C.Name;
  }
}

TEST(BsonArray, AnEnumerationFixesItsLastIndexAndReadsEachItemThroughTheAccessor) {
  const std::vector<std::string> Texts = {LongName(0), LongName(1), LongName(2)};
  struct TCase {
    const char* Name;
    std::function<void(TtxBsonArray&)> Change;
    std::vector<std::string> Seen;
    bool OutOfRange;
  };
  // The SetItems row shows that items are read when their turn comes and not copied at the start:
  // the loop sees "changed" at index 1.
  const std::vector<TCase> Cases = {
      {"an Add that grows the storage",
       [](TtxBsonArray& A) {
         for (int I = 3; I < 100; ++I) A.Add(LongName(I));
       },
       Texts, false},
      {"Clear", [](TtxBsonArray& A) { A.Clear(); }, {Texts[0]}, true},
      {"Delete(0)", [](TtxBsonArray& A) { A.Delete(0); }, {Texts[0], Texts[2]}, true},
      {"SetItems(1)",
       [](TtxBsonArray& A) { A.SetItems(1, "changed"); },
       {Texts[0], "changed", Texts[2]},
       false},
      {"the handle given another array", [](TtxBsonArray& A) { A = TtxBsonArray::Create(); }, Texts, false},
  };
  for (const TCase& C : Cases) {
    auto Array = TtxBsonArray::Create();
    for (const std::string& T : Texts) Array.Add(T);
    const TLoopOutcome Outcome = LoopWithChange(
        Array, [](const TtxBsonValue& V) { return V.ToString(); }, C.Change);
    EXPECT_EQ(Outcome.Seen, C.Seen) << C.Name;
    EXPECT_EQ(Outcome.OutOfRange, C.OutOfRange) << C.Name;
  }
}

TEST(BsonDocument, ContainersAreSharedThroughHandles) {
  auto Outer = TtxBsonDocument::Create();
  auto Inner = TtxBsonDocument::Create();
  // Add stores a handle to the same document and takes no copy. With a copy, the name added to
  // Inner below would be missing in Outer and read as "null".
  Outer.Add("curve", Inner);
  Inner.Add("public-key", "abc");  // filled after it was added
  EXPECT_EQ(Outer["curve"].AsBsonDocument()["public-key"].ToString(), "abc");
}

TEST(BsonDocument, CloneCopiesOneLevelAndDeepCloneEveryLevel) {
  auto Inner = TtxBsonArray::Create().Add(1);
  auto D = TtxBsonDocument::Create().Add("a", Inner).Add("b", "x");
  auto Shallow = D.Clone();
  auto Deep = D.DeepClone();
  EXPECT_TRUE(Shallow == D);
  EXPECT_TRUE(Deep == D);
  EXPECT_NE(Shallow.Impl(), D.Impl());
  EXPECT_EQ(Shallow["a"].Impl(), Inner.Impl());
  EXPECT_NE(Deep["a"].Impl(), Inner.Impl());
  // D and Shallow hold this same array, so both see the new item and stay equal, while Deep keeps
  // its own array with one item.
  Inner.Add(2);
  EXPECT_TRUE(Shallow == D);
  EXPECT_FALSE(Deep == D);
  // Scalars are their own copies; JavaScript with scope copies its scope.
  const TtxBsonValue S = "text";
  EXPECT_EQ(S.Clone().Impl(), S.Impl());
  // The scope is a document of its own that refers to Inner. A deep copy gets a new array under v,
  // while a plain Clone still refers to Inner.
  auto J = TtxBsonJavaScriptWithScope::Create("f()", TtxBsonDocument::Create("v", Inner));
  auto JDeep = J.DeepClone();
  EXPECT_TRUE(JDeep == J);
  EXPECT_NE(JDeep.Scope()["v"].Impl(), Inner.Impl());
  EXPECT_EQ(J.Clone().Scope()["v"].Impl(), Inner.Impl());
  // A copy of a document with duplicate names keeps them.
  auto Dup = TtxBsonDocument::Create(true).Add("a", 1).Add("a", 2);
  EXPECT_EQ(Dup.Clone().Count(), 2);
  EXPECT_EQ(Dup.DeepClone().Count(), 2);
}

TEST(BsonDocument, DeepTreesAreComparedCopiedAndFreedWithoutRecursion) {
  // Each level is a document holding an array, so the tree is 200000 containers deep. Code that
  // recursed once for each would need a very deep stack to compare, copy or free it.
  constexpr int kDepth = 100000;
  auto Build = [] {
    auto Root = TtxBsonDocument::Create();
    // Cur walks down as the tree grows, while Root keeps the top and through it all levels alive.
    TtxBsonDocument Cur = Root;
    for (int I = 0; I < kDepth; ++I) {
      auto Next = TtxBsonDocument::Create();
      auto Arr = TtxBsonArray::Create().Add(Next);
      Cur.Add("a", Arr);
      Cur = Next;
    }
    return Root;
  };
  // The trees have no object in common, so the comparison can't stop early at an identical one.
  // They are freed when the test ends, which is part of what it tests.
  const auto A = Build(), B = Build();
  EXPECT_TRUE(A == B);
  const auto C = A.DeepClone();
  EXPECT_TRUE(C == A);
  EXPECT_NE(C["a"].Impl(), A["a"].Impl());
}

// Half a million arrays, each the only item of the one before: freed without recursion.
TEST(BsonArray, DeepChainOfArraysIsFreedWithoutRecursion) {
  auto Root = TtxBsonArray::Create();
  TtxBsonArray Cur = Root;
  for (int I = 0; I < 500000; ++I) {
    auto Next = TtxBsonArray::Create();
    Cur.Add(Next);
    Cur = Next;
  }
  // Cur still refers to the innermost array. Letting go of it first leaves Root as the only owner,
  // so that Root.SetNil() below frees the whole chain in one call.
  Cur.SetNil();
  EXPECT_EQ(Root.Count(), 1);
  Root.SetNil();
  EXPECT_TRUE(Root.IsNil());
}

}  // namespace
