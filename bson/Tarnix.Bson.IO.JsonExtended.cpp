// The JSON reader's extended-JSON objects ({ "$oid" : ... }) and shell keywords
// (true, NaN, ObjectId(...), new Date(...), ...): one table of names and handlers for
// each, one short handler per form.
//
// A handler reads the rest of its form through the reader's tokens, stores the value in
// the reader's current value and answers its kind. The "$" handlers start after the
// colon that follows the name; the keyword handlers after the word.
#include <limits>

#include "bson/internal/Tarnix.Bson.Guid.h"
#include "bson/internal/Tarnix.Bson.IO.JsonReader.h"
#include "foundation/Tarnix.BinaryCoding.h"
#include "foundation/Tarnix.DateUtils.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"

namespace tx::bson_detail {

namespace {

using THandler = TtxBsonType (*)(TJsonReaderCore&);

bool IsInteger(const TToken& AToken) {
  return AToken.Type == TTokenType::Int32 || AToken.Type == TTokenType::Int64;
}

// Seconds in the high 32 bits, the increment as unsigned 32 bits in the low half.
std::int64_t TimestampValue(std::int32_t ASeconds, std::int32_t AIncrement) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(ASeconds)) << 32) |
                                   static_cast<std::uint32_t>(AIncrement));
}

// (String): the one text argument of ISODate(...) and the GUID forms.
std::string ParseStringArgument(TJsonReaderCore& R) {
  R.VerifyToken('(');
  std::string Text = R.PopString();
  R.VerifyToken(')');
  return Text;
}

// A regular expression after the opening of its form: the pattern, then either the end
// of the form or a comma and the options. AClose ends the form: '}' for the extended-JSON
// object, whose options are named "$options", ')' for RegExp(...).
template <char AClose>
TtxBsonType ParseRegularExpression(TJsonReaderCore& R) {
  constexpr bool ANamedOptions = AClose == '}';
  constexpr TTokenType ACloseType = ANamedOptions ? TTokenType::EndObject : TTokenType::RightParen;
  auto& V = R.FValue;
  std::string Pattern = R.PopString();
  V.Options.clear();
  const TToken& T = R.PopToken();
  if (T.Type == TTokenType::Comma) {
    if constexpr (ANamedOptions) {
      R.VerifyString("$options");
      R.VerifyToken(':');
    }
    V.Options = R.PopString();
    R.VerifyToken(AClose);
  } else if (T.Type != ACloseType) {
    R.ParseError(std::string("Expected token with value \"") + AClose + "\" but got \"" +
                 std::string(T.Lexeme()) + "\"");
  }
  V.SetText(std::move(Pattern));
  V.Byte = 1;
  return TtxBsonType::RegularExpression;
}

// (Int64 or decimal text), as NumberLong(...) takes it.
std::int64_t ParseNumberLongArguments(TJsonReaderCore& R) {
  R.VerifyToken('(');
  const std::int64_t V = R.PopInt64OrString(false);
  R.VerifyToken(')');
  return V;
}

// --- Extended-JSON objects -----------------------------------------------------------

TtxBsonType ExtendedBinary(TJsonReaderCore& R) {
  auto& V = R.FValue;
  V.Bytes = txBase64Decode(R.PopString());
  R.VerifyToken(',');
  R.VerifyString("$type");
  R.VerifyToken(':');
  const TToken& T = R.PopToken();
  if (T.Type == TTokenType::String) {
    const TBytes Type = txParseHexString(T.Str);
    V.Byte = Type.empty() ? 0 : Type.back();
  } else if (IsInteger(T)) {
    V.Byte = static_cast<std::uint8_t>(T.Int);
  } else {
    R.ParseError("Integer or string value expected");
  }
  R.VerifyToken('}');
  return TtxBsonType::Binary;
}

TtxBsonType ExtendedCode(TJsonReaderCore& R) {
  R.FValue.SetText(R.PopString());
  const TToken& T = R.PopToken();
  if (T.Type == TTokenType::EndObject) return TtxBsonType::JavaScript;
  if (T.Type != TTokenType::Comma) R.ParseError("Comma (\",\") or curly close brace (\"}\") expected");
  R.VerifyString("$scope");
  R.VerifyToken(':');
  return TtxBsonType::JavaScriptWithScope;
}

// The milliseconds of { "$numberLong" : ... } after its "{".
std::int64_t ParseNumberLongObject(TJsonReaderCore& R) {
  R.VerifyString("$numberLong");
  R.VerifyToken(':');
  const TToken& N = R.PopToken();
  std::int64_t Ms = 0;
  if (IsInteger(N))
    Ms = N.Int;
  else if (N.Type != TTokenType::String || !txTryParseNumber(N.Str, Ms))
    R.ParseError("Integer value expected");
  R.VerifyToken('}');
  return Ms;
}

TtxBsonType ExtendedDate(TJsonReaderCore& R) {
  auto& V = R.FValue;
  const TToken& T = R.PopToken();
  if (IsInteger(T)) {
    V.Int = T.Int;
  } else if (T.Type == TTokenType::String) {
    if (!txTryParseIso8601(T.Str, V.Int)) R.ParseError("Invalid date value");
  } else if (T.Type == TTokenType::BeginObject) {
    V.Int = ParseNumberLongObject(R);
  } else {
    R.ParseError("Invalid date value");
  }
  R.VerifyToken('}');
  return TtxBsonType::DateTime;
}

// { "$maxKey" : 1 } and { "$minKey" : 1 }.
template <TtxBsonType AKind>
TtxBsonType ExtendedKey(TJsonReaderCore& R) {
  R.VerifyToken('1');
  R.VerifyToken('}');
  return AKind;
}

TtxBsonType ExtendedNumberLong(TJsonReaderCore& R) {
  R.FValue.Int = R.PopInt64OrString(false);
  R.VerifyToken('}');
  return TtxBsonType::Int64;
}

TtxBsonType ExtendedOid(TJsonReaderCore& R) {
  R.FValue.Oid = TtxObjectId(R.PopString());
  R.VerifyToken('}');
  return TtxBsonType::ObjectId;
}

TtxBsonType ExtendedRegex(TJsonReaderCore& R) {
  return ParseRegularExpression<'}'>(R);
}

TtxBsonType ExtendedSymbol(TJsonReaderCore& R) {
  R.FValue.SetText(R.PopString());
  R.VerifyToken('}');
  return TtxBsonType::Symbol;
}

// The timestamp of { "t" : seconds, "i" : increment } after its "{".
std::int64_t ParseTimestampObject(TJsonReaderCore& R) {
  R.VerifyString("t");
  R.VerifyToken(':');
  const std::int32_t Seconds = R.PopInt32();
  R.VerifyToken(',');
  R.VerifyString("i");
  R.VerifyToken(':');
  const std::int32_t Increment = R.PopInt32();
  R.VerifyToken('}');
  return TimestampValue(Seconds, Increment);
}

TtxBsonType ExtendedTimestamp(TJsonReaderCore& R) {
  auto& V = R.FValue;
  const TToken& T = R.PopToken();
  if (T.Type == TTokenType::BeginObject)
    V.Int = ParseTimestampObject(R);
  else if (IsInteger(T))
    V.Int = T.Int;
  else if (T.Type == TTokenType::UnquotedString && T.Str == "NumberLong")
    V.Int = ParseNumberLongArguments(R);
  else
    R.ParseError("Integer value expected");
  R.VerifyToken('}');
  return TtxBsonType::Timestamp;
}

TtxBsonType ExtendedUndefined(TJsonReaderCore& R) {
  R.VerifyString("true");
  R.VerifyToken('}');
  return TtxBsonType::Undefined;
}

struct TExtendedForm {
  std::string_view Name;
  THandler Handler;
};

constexpr TExtendedForm kExtendedForms[] = {
    {"$binary", ExtendedBinary},
    {"$code", ExtendedCode},
    {"$date", ExtendedDate},
    {"$maxKey", ExtendedKey<TtxBsonType::MaxKey>},
    {"$maxkey", ExtendedKey<TtxBsonType::MaxKey>},
    {"$minKey", ExtendedKey<TtxBsonType::MinKey>},
    {"$minkey", ExtendedKey<TtxBsonType::MinKey>},
    {"$numberLong", ExtendedNumberLong},
    {"$oid", ExtendedOid},
    {"$regex", ExtendedRegex},
    {"$symbol", ExtendedSymbol},
    {"$timestamp", ExtendedTimestamp},
    {"$undefined", ExtendedUndefined},
};

THandler FindExtendedForm(std::string_view AName) {
  for (const TExtendedForm& Form : kExtendedForms)
    if (Form.Name == AName) return Form.Handler;
  return nullptr;
}

// --- Literals ------------------------------------------------------------------------

template <bool AValue>
TtxBsonType KeywordBoolean(TJsonReaderCore& R) {
  R.FValue.Byte = AValue;
  return TtxBsonType::Boolean;
}

// null, undefined, MaxKey and MinKey.
template <TtxBsonType AKind>
TtxBsonType KeywordLiteral(TJsonReaderCore&) {
  return AKind;
}

TtxBsonType KeywordNaN(TJsonReaderCore& R) {
  R.FValue.Dbl = std::numeric_limits<double>::quiet_NaN();
  return TtxBsonType::Double;
}

TtxBsonType KeywordInfinity(TJsonReaderCore& R) {
  R.FValue.Dbl = std::numeric_limits<double>::infinity();
  return TtxBsonType::Double;
}

// --- Binary data and GUIDs -----------------------------------------------------------

// (Int32 sub-type, String text): the sub-type's low byte becomes the current sub-type.
std::string ParseBinaryArguments(TJsonReaderCore& R) {
  R.VerifyToken('(');
  R.FValue.Byte = static_cast<std::uint8_t>(R.PopInt32());
  R.VerifyToken(',');
  std::string Text = R.PopString();
  R.VerifyToken(')');
  return Text;
}

TtxBsonType KeywordBinData(TJsonReaderCore& R) {
  R.FValue.Bytes = txBase64Decode(ParseBinaryArguments(R));
  return TtxBsonType::Binary;
}

TtxBsonType KeywordHexData(TJsonReaderCore& R) {
  R.FValue.Bytes = txParseHexString(ParseBinaryArguments(R));
  return TtxBsonType::Binary;
}

// (String GUID text) as 16 bytes in text order: "{", "}" and "-" are left out.
TBytes ParseGuidArguments(TJsonReaderCore& R) {
  const std::string Text = ParseStringArgument(R);
  std::string Hex;
  for (char C : Text)
    if (C != '{' && C != '}' && C != '-') Hex += C;
  TBytes B = txParseHexString(Hex);
  if (B.size() != 16) R.ParseError("Invalid GUID value");
  return B;
}

// UUID and GUID: the bytes in text order.
TtxBsonType KeywordUuid(TJsonReaderCore& R) {
  R.FValue.Bytes = ParseGuidArguments(R);
  R.FValue.Byte = static_cast<std::uint8_t>(TtxBsonBinarySubType::UuidStandard);
  return TtxBsonType::Binary;
}

// The legacy GUIDs of the three byte orders: CSUUID reverses the first three fields of
// the text, JUUID each half, PYUUID keeps the text order.
enum class TGuidOrder { CSharp, Java, Python };

template <TGuidOrder AOrder>
TtxBsonType KeywordLegacyUuid(TJsonReaderCore& R) {
  TBytes B = ParseGuidArguments(R);
  if constexpr (AOrder == TGuidOrder::CSharp) {
    SwapLegacyGuidFields(std::span<std::uint8_t, 16>(B.data(), 16));
  } else if constexpr (AOrder == TGuidOrder::Java) {
    txReverseBytes(B, 0, 8);
    txReverseBytes(B, 8, 8);
  }
  R.FValue.Bytes = std::move(B);
  R.FValue.Byte = static_cast<std::uint8_t>(TtxBsonBinarySubType::UuidLegacy);
  return TtxBsonType::Binary;
}

// --- Dates ---------------------------------------------------------------------------

TtxBsonType KeywordIsoDate(TJsonReaderCore& R) {
  if (!txTryParseIso8601(ParseStringArgument(R), R.FValue.Int)) R.ParseError("Invalid date value");
  return TtxBsonType::DateTime;
}

// Date(): the current local time as text.
TtxBsonType KeywordDate(TJsonReaderCore& R) {
  R.VerifyToken('(');
  R.VerifyToken(')');
  R.FValue.SetText(txFormatJavaScriptDate(txNowMillisecondsSinceEpoch()));
  return TtxBsonType::String;
}

// The arguments of new Date(...) after the first one, AFirst, into AArgs; answers their
// count (1 to 7).
int ParseNewDateArguments(TJsonReaderCore& R, std::int64_t AFirst, std::int64_t (&AArgs)[7]) {
  AArgs[0] = AFirst;
  int Count = 1;
  for (;;) {
    const TToken& T = R.PopToken();
    if (T.Type == TTokenType::RightParen) return Count;
    if (T.Type != TTokenType::Comma) R.ParseError("Comma (\",\") expected");
    const TToken& A = R.PopToken();
    if (!IsInteger(A)) R.ParseError("Integer value expected");
    if (Count == 7) R.ParseError("Invalid date value");
    AArgs[Count++] = A.Int;
  }
}

// Year, month (from 0), day, hour, minute, second and millisecond as a UTC instant.
std::int64_t DateFromFields(const std::int64_t (&AArgs)[7]) {
  auto Field = [&](int AIndex, std::int64_t AAdd) {
    const std::int64_t V = AArgs[AIndex] + AAdd;
    if (V < std::numeric_limits<int>::min() || V > std::numeric_limits<int>::max()) RaiseOutOfRange();
    return static_cast<int>(V);
  };
  const TDateTime D = txEncodeDateTime(Field(0, 0), Field(1, 1), Field(2, 0), Field(3, 0), Field(4, 0),
                                       Field(5, 0), Field(6, 0));
  return txDateTimeToMillisecondsSinceEpoch(D, true);
}

// new Date(...): none (now), milliseconds, or 3 to 7 calendar fields.
TtxBsonType KeywordNewDate(TJsonReaderCore& R) {
  R.VerifyToken('(');
  const TToken& First = R.PopToken();
  if (First.Type == TTokenType::RightParen) {
    R.FValue.Int = txNowMillisecondsSinceEpoch();
    return TtxBsonType::DateTime;
  }
  if (First.Type == TTokenType::String) R.ParseError("JavaScript date/time strings are not supported");
  if (!IsInteger(First)) R.ParseError("Invalid date value");
  std::int64_t Args[7] = {};
  const int Count = ParseNewDateArguments(R, First.Int, Args);
  if (Count == 2) R.ParseError("Invalid date value");
  R.FValue.Int = Count == 1 ? Args[0] : DateFromFields(Args);
  return TtxBsonType::DateTime;
}

// --- Numbers, ids, expressions, timestamps -------------------------------------------

// Number(...) and NumberInt(...): an Int32 or a decimal text within 32 bits.
TtxBsonType KeywordNumberInt(TJsonReaderCore& R) {
  R.VerifyToken('(');
  R.FValue.Int = R.PopInt64OrString(true);
  R.VerifyToken(')');
  return TtxBsonType::Int32;
}

TtxBsonType KeywordNumberLong(TJsonReaderCore& R) {
  R.FValue.Int = ParseNumberLongArguments(R);
  return TtxBsonType::Int64;
}

TtxBsonType KeywordObjectId(TJsonReaderCore& R) {
  R.VerifyToken('(');
  R.FValue.Oid = TtxObjectId(R.PopString());  // a wrong id is reported before a missing ")"
  R.VerifyToken(')');
  return TtxBsonType::ObjectId;
}

TtxBsonType KeywordRegExp(TJsonReaderCore& R) {
  R.VerifyToken('(');
  return ParseRegularExpression<')'>(R);
}

TtxBsonType KeywordTimestamp(TJsonReaderCore& R) {
  R.VerifyToken('(');
  const std::int32_t Seconds = R.PopInt32();
  R.VerifyToken(',');
  const std::int32_t Increment = R.PopInt32();
  R.VerifyToken(')');
  R.FValue.Int = TimestampValue(Seconds, Increment);
  return TtxBsonType::Timestamp;
}

TtxBsonType KeywordNew(TJsonReaderCore& R);

struct TKeyword {
  std::string_view Name;
  THandler Handler;     // the keyword alone
  THandler NewHandler;  // after "new"; nullptr where "new" does not take the keyword
};

// The literals first: they are the common words.
constexpr TKeyword kKeywords[] = {
    {"true", KeywordBoolean<true>, nullptr},
    {"false", KeywordBoolean<false>, nullptr},
    {"null", KeywordLiteral<TtxBsonType::Null>, nullptr},
    {"undefined", KeywordLiteral<TtxBsonType::Undefined>, nullptr},
    {"MaxKey", KeywordLiteral<TtxBsonType::MaxKey>, nullptr},
    {"MinKey", KeywordLiteral<TtxBsonType::MinKey>, nullptr},
    {"NaN", KeywordNaN, nullptr},
    {"Infinity", KeywordInfinity, nullptr},
    {"new", KeywordNew, nullptr},
    {"BinData", KeywordBinData, KeywordBinData},
    {"HexData", KeywordHexData, KeywordHexData},
    {"UUID", KeywordUuid, KeywordUuid},
    {"GUID", KeywordUuid, KeywordUuid},
    {"CSUUID", KeywordLegacyUuid<TGuidOrder::CSharp>, KeywordLegacyUuid<TGuidOrder::CSharp>},
    {"CSGUID", KeywordLegacyUuid<TGuidOrder::CSharp>, KeywordLegacyUuid<TGuidOrder::CSharp>},
    {"JUUID", KeywordLegacyUuid<TGuidOrder::Java>, KeywordLegacyUuid<TGuidOrder::Java>},
    {"JGUID", KeywordLegacyUuid<TGuidOrder::Java>, KeywordLegacyUuid<TGuidOrder::Java>},
    {"PYUUID", KeywordLegacyUuid<TGuidOrder::Python>, KeywordLegacyUuid<TGuidOrder::Python>},
    {"PYGUID", KeywordLegacyUuid<TGuidOrder::Python>, KeywordLegacyUuid<TGuidOrder::Python>},
    {"ISODate", KeywordIsoDate, KeywordIsoDate},
    {"Date", KeywordDate, KeywordNewDate},
    {"Number", KeywordNumberInt, nullptr},
    {"NumberInt", KeywordNumberInt, KeywordNumberInt},
    {"NumberLong", KeywordNumberLong, KeywordNumberLong},
    {"ObjectId", KeywordObjectId, KeywordObjectId},
    {"RegExp", KeywordRegExp, nullptr},
    {"Timestamp", KeywordTimestamp, KeywordTimestamp},
};

const TKeyword* FindKeyword(std::string_view AWord) {
  for (const TKeyword& Keyword : kKeywords)
    if (Keyword.Name == AWord) return &Keyword;
  return nullptr;
}

// new and the constructor after it.
TtxBsonType KeywordNew(TJsonReaderCore& R) {
  const TToken& T = R.PopToken();
  if (T.Type != TTokenType::UnquotedString) R.ParseError("String value expected");
  const TKeyword* Keyword = FindKeyword(T.Str);  // the word refers to the text itself
  if (Keyword == nullptr || Keyword->NewHandler == nullptr) R.ParseError("Invalid \"new\" statement");
  return Keyword->NewHandler(R);
}

}  // namespace

TtxBsonType ParseObjectStart(TJsonReaderCore& AReader) {
  const TToken& First = AReader.PopToken();
  const THandler Handler =
      (First.IsText() && First.Str.size() > 1 && First.Str[0] == '$') ? FindExtendedForm(First.Str) : nullptr;
  if (Handler == nullptr) {
    AReader.PushToken(First);
    return TtxBsonType::Document;
  }
  AReader.VerifyToken(':');
  return Handler(AReader);
}

TtxBsonType ParseKeyword(TJsonReaderCore& AReader, std::string_view AWord) {
  const TKeyword* Keyword = FindKeyword(AWord);
  if (Keyword == nullptr) AReader.ParseError("Invalid extended JSON");
  return Keyword->Handler(AReader);
}

}  // namespace tx::bson_detail
