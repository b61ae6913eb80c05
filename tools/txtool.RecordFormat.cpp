// The shared printing of log records (txtool.RecordFormat.h).
#include "tools/txtool.RecordFormat.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "bson/Tarnix.Bson.IO.h"
#include "foundation/Tarnix.DateUtils.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"

namespace txtool {

namespace {

using tx::TtxBsonDocument;
using tx::TtxBsonType;
using tx::TtxBsonValue;
using tx::TtxLogMessageProtocol;

// Width of the level column: the longest name ("warning").
constexpr size_t kLevelWidth = 7;

// Raises the one exception type that RecordFromDocument and its helpers report. Being noreturn, it
// lets the code after a failed check rely on that check having passed.
[[noreturn]] void Fail(const std::string& AMessage) {
  throw plat::EConvertError(AMessage);
}

// Works for integers and doubles alike: to_chars ignores the locale and writes a double in the
// shortest form that reads back to the same value. The result's error code can go unread because
// 32 characters hold the longest 64-bit integer (20) and the longest shortest-form double (24).
// R.ptr marks the end, as no terminator is written.
void AppendNumber(std::string& AOut, auto AValue) {
  char Buffer[32];
  const auto R = std::to_chars(Buffer, Buffer + sizeof(Buffer), AValue);
  AOut.append(Buffer, R.ptr);
}

// Pads with leading zeros to at least AWidth: 5 at width 3 gives "005". A longer number is written
// whole, never cut. The zeros go in front of the digits and of any minus sign, so it suits
// non-negative values only.
void AppendPadded(std::string& AOut, int AValue, int AWidth) {
  const std::string Digits = std::to_string(AValue);
  for (int I = static_cast<int>(Digits.size()); I < AWidth; ++I) AOut.push_back('0');
  AOut += Digits;
}

// One field of the record: its JSON name and where it lives. The table is in tag order,
// which is the order of the documents written. The sender's fields are written only when
// the record has them.
using TField =
    std::variant<std::string TtxLogMessageProtocol::*, std::int32_t TtxLogMessageProtocol::*,
                 tx::FixedUInt32 TtxLogMessageProtocol::*, double TtxLogMessageProtocol::*,
                 tx::TBytes TtxLogMessageProtocol::*, std::optional<std::string> TtxLogMessageProtocol::*,
                 std::optional<std::uint64_t> TtxLogMessageProtocol::*>;
// A member pointer names a field without a record; each user binds it to its own record with .*
// inside std::visit, where the member's type selects the handling.
struct TFieldEntry {
  const char* Name;
  TField Member;
};
// RecordToDocument, RecordFromDocument and FormatRecordJson all walk this table, so a row added
// here reaches all three. A row with a type new to TField also needs a branch in each type switch
// below, since their last else takes whatever is left over.
const TFieldEntry kFields[] = {
    {"MessageText", &TtxLogMessageProtocol::MessageText}, {"Level", &TtxLogMessageProtocol::Level},
    {"ProcessId", &TtxLogMessageProtocol::ProcessId},     {"ThreadId", &TtxLogMessageProtocol::ThreadId},
    {"AppName", &TtxLogMessageProtocol::AppName},         {"TimeStamp", &TtxLogMessageProtocol::TimeStamp},
    {"DataFormat", &TtxLogMessageProtocol::DataFormat},   {"Data", &TtxLogMessageProtocol::Data},
    {"LogClass", &TtxLogMessageProtocol::LogClass},       {"ClientID", &TtxLogMessageProtocol::ClientID},
    {"MessageData", &TtxLogMessageProtocol::MessageData}, {"SenderId", &TtxLogMessageProtocol::SenderId},
    {"Sequence", &TtxLogMessageProtocol::Sequence},       {"HostName", &TtxLogMessageProtocol::HostName},
};

// Matches the bare type only: a const or reference type falls to this false default, so callers
// strip those with remove_cvref_t first.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The value of a field for the document form: numbers of 32 unsigned bits and the sequence
// as 64-bit numbers, so that values above 2^31 read as what they are.
template <class T>
TtxBsonValue DocumentValue(const T& AValue) {
  // The step through uint32_t keeps the widening free of a sign: all 32 bits set gives 4294967295,
  // not -1.
  if constexpr (std::is_same_v<T, tx::FixedUInt32>)
    return TtxBsonValue(static_cast<std::int64_t>(static_cast<std::uint32_t>(AValue)));
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return TtxBsonValue(static_cast<std::int64_t>(AValue));
  else
    return TtxBsonValue(AValue);
}

// Goes by the stored kind, so a string of digits such as "5" does not count as a number.
bool IsNumber(TtxBsonType AType) {
  return AType == TtxBsonType::Int32 || AType == TtxBsonType::Int64 || AType == TtxBsonType::Double;
}

// A whole number within [AMin, AMax] from an Int32, an Int64 or a Double without fraction.
std::int64_t WholeNumber(const char* AName, const TtxBsonValue& AValue, std::int64_t AMin,
                         std::int64_t AMax) {
  const TtxBsonType Type = AValue.BsonType();
  if (!IsNumber(Type)) Fail(std::string("Field \"") + AName + "\" must be a number");
  std::int64_t N = 0;
  // JSON input may carry a whole number as a double, so 3.0 is accepted and 3.5 is refused. NaN
  // fails because it never equals itself, and an infinity fails the bounds.
  if (Type == TtxBsonType::Double) {
    const double D = AValue.AsDouble();
    // 2^63 is exactly representable; anything at or beyond it cannot be in range.
    if (!(std::trunc(D) == D && D >= -9223372036854775808.0 && D < 9223372036854775808.0))
      Fail(std::string("Field \"") + AName + "\" must be a whole number");
    // Converting a double outside the int64 range is undefined behaviour, so this cast must stay
    // behind the check above.
    N = static_cast<std::int64_t>(D);
  } else {
    N = Type == TtxBsonType::Int32 ? AValue.AsInteger() : AValue.AsInt64();
  }
  // Both ends are allowed. Comparing in 64 bits, before the caller narrows, is what makes the
  // caller's cast lossless: with an unsigned 32-bit maximum, 4294967295 passes and 4294967296 is
  // refused instead of wrapping to 0.
  if (N < AMin || N > AMax) Fail(std::string("Field \"") + AName + "\" is out of range");
  return N;
}

}  // namespace

std::string LevelName(std::int32_t ALevel) {
  for (const TLevelName& L : kLevelNames)
    if (L.Value == ALevel) return std::string(L.Name);
  return std::to_string(ALevel);
}

// Names are tried before numbers, so "Warning" and "2" give the same level. A number needs no name
// to be accepted; "7" yields 7, which LevelRank then places above error.
std::optional<std::int32_t> ParseLevel(std::string_view AText) {
  for (const TLevelName& L : kLevelNames)
    if (tx::txSameTextIgnoringAsciiCase(AText, L.Name)) return L.Value;
  std::int32_t Value = 0;
  if (!tx::txTryParseNumber(AText, Value)) return std::nullopt;
  return Value;
}

// The raw values are not in order of severity: enter is 4 and exit is 5 in kLevelNames, above
// error at 3. Filters must therefore compare ranks, as LevelAtLeast does, or method traces would
// pass a filter for errors.
int LevelRank(std::int32_t ALevel) {
  switch (ALevel) {
    case tx::LOG_LEVEL_ENTER_METHOD:
    case tx::LOG_LEVEL_EXIT_METHOD:
      return 0;
    case tx::txLogLevelValue(tx::TtxLogLevel::Info):
      return 1;
    case tx::txLogLevelValue(tx::TtxLogLevel::FYI):
      return 2;
    case tx::txLogLevelValue(tx::TtxLogLevel::Warning):
      return 3;
    case tx::txLogLevelValue(tx::TtxLogLevel::Error):
      return 4;
    default:
      return 5;
  }
}

std::string FormatTimeStamp(tx::TDateTime AStamp) {
  tx::TtxDateTimeParts P;
  try {
    P = tx::txDecodeDateTime(AStamp);
  } catch (const plat::Exception&) {
    // A stamp that cannot be decoded still yields text, so one odd record does not stop the
    // output; the raw number keeps its value visible.
    std::string Out = "TimeStamp=";
    AppendNumber(Out, AStamp);
    return Out;
  }
  // Decoding can succeed for a year that does not fit the four-digit column, so the range is
  // checked separately.
  if (P.Year < 1 || P.Year > 9999) {
    std::string Out = "TimeStamp=";
    AppendNumber(Out, AStamp);
    return Out;
  }
  std::string Out;
  // 23 is the exact length of the form: 10 for the date, 1 for the space and 12 for the time with
  // milliseconds.
  Out.reserve(23);
  AppendPadded(Out, P.Year, 4);
  Out.push_back('-');
  AppendPadded(Out, P.Month, 2);
  Out.push_back('-');
  AppendPadded(Out, P.Day, 2);
  Out.push_back(' ');
  AppendPadded(Out, P.Hour, 2);
  Out.push_back(':');
  AppendPadded(Out, P.Minute, 2);
  Out.push_back(':');
  AppendPadded(Out, P.Second, 2);
  Out.push_back('.');
  AppendPadded(Out, P.Millisecond, 3);
  return Out;
}

std::string FormatRecordLine(const TtxLogMessageProtocol& ARecord) {
  std::string Out = FormatTimeStamp(ARecord.TimeStamp);
  Out.push_back(' ');
  const std::string Level = LevelName(ARecord.Level);
  Out += Level;
  // "info" gets three spaces. A level without a name can print longer than the column, such as
  // "-2147483648"; the loop then adds nothing and the rest of the line shifts right.
  for (size_t I = Level.size(); I < kLevelWidth; ++I) Out.push_back(' ');
  Out.push_back(' ');
  if (ARecord.AppName.empty())
    Out.push_back('-');
  else
    tx::txAppendPrintable(Out, ARecord.AppName);
  Out.push_back('[');
  // Ids print as unsigned, so one above 2^31 does not appear negative.
  AppendNumber(Out, static_cast<std::uint32_t>(ARecord.ProcessId));
  Out.push_back(':');
  AppendNumber(Out, static_cast<std::uint32_t>(ARecord.ThreadId));
  Out += "] ";
  if (!ARecord.LogClass.empty()) {
    tx::txAppendPrintable(Out, ARecord.LogClass);
    Out += ": ";
  }
  tx::txAppendPrintable(Out, ARecord.MessageText);
  return Out;
}

TtxBsonDocument RecordToDocument(const TtxLogMessageProtocol& ARecord) {
  TtxBsonDocument Document = TtxBsonDocument::Create();
  for (const TFieldEntry& F : kFields) {
    // The lambda is compiled once for each alternative of TField, and visit runs the one that fits
    // this row.
    std::visit(
        [&](auto AMember) {
          const auto& Value = ARecord.*AMember;
          if constexpr (kIsOptional<std::remove_cvref_t<decltype(Value)>>) {
            // Only an absent value is skipped. A sender field that is present but empty or 0 is
            // written, so the document keeps the two cases apart.
            if (Value) Document.Add(F.Name, DocumentValue(*Value));
          } else {
            Document.Add(F.Name, DocumentValue(Value));
          }
        },
        F.Member);
  }
  return Document;
}

TtxLogMessageProtocol RecordFromDocument(const TtxBsonDocument& ADocument) {
  TtxLogMessageProtocol Record;
  for (const tx::TtxBsonElement& E : ADocument) {
    // Names match exactly, including case. Elements are applied in the order of the document,
    // which need not be tag order, and fields not mentioned keep the state of a new record.
    const TFieldEntry* Entry = nullptr;
    for (const TFieldEntry& F : kFields)
      if (E.Name == F.Name) Entry = &F;
    if (!Entry) Fail("Unknown field \"" + E.Name + "\" in a log record");
    const char* Name = Entry->Name;
    const TtxBsonValue& V = E.Value;
    // T, the type of the target member, decides which kinds of value are accepted. A failure
    // leaves by exception, so the caller never sees a half-filled record.
    std::visit(
        [&](auto AMember) {
          using T = std::remove_reference_t<decltype(Record.*AMember)>;
          if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
            if (V.BsonType() != TtxBsonType::String)
              Fail(std::string("Field \"") + Name + "\" must be a string");
            Record.*AMember = V.AsString();
          } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
            // The upper limit is that of int64, not uint64, because the document's integers are
            // signed 64-bit. Assigning also marks the optional as present, even for 0.
            Record.*AMember =
                static_cast<std::uint64_t>(WholeNumber(Name, V, 0, std::numeric_limits<std::int64_t>::max()));
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            Record.*AMember = static_cast<std::int32_t>(WholeNumber(
                Name, V, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
          } else if constexpr (std::is_same_v<T, tx::FixedUInt32>) {
            Record.*AMember = static_cast<std::uint32_t>(
                WholeNumber(Name, V, 0, std::numeric_limits<std::uint32_t>::max()));
          } else if constexpr (std::is_same_v<T, double>) {
            if (!IsNumber(V.BsonType())) Fail(std::string("Field \"") + Name + "\" must be a number");
            Record.*AMember = V.ToDouble();  // any of the three numeric kinds
          } else {
            // Byte arrays are the one alternative of TField left here. A hex string is not
            // accepted in place of a binary value.
            if (V.BsonType() != TtxBsonType::Binary)
              Fail(std::string("Field \"") + Name + "\" must be binary data");
            Record.*AMember = V.AsByteArray();
          }
        },
        Entry->Member);
  }
  return Record;
}

std::string FormatRecordJson(const TtxLogMessageProtocol& ARecord, std::span<const std::uint8_t> ARoutingId) {
  // Straight into the writer, in the order and with the kinds of RecordToDocument: a tail
  // prints every record the broker forwards, and a document per record would cost more
  // than the rest of its work.
  tx::TtxJsonWriter Writer;
  // These branches must stay in step with DocumentValue: a kind changed in one place only would
  // make the tail and query output differ from that of record decode.
  Writer.WriteStartDocument();
  for (const TFieldEntry& F : kFields) {
    std::visit(
        [&](auto AMember) {
          using T = std::remove_cvref_t<decltype(ARecord.*AMember)>;
          const T& Value = ARecord.*AMember;
          if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (Value) Writer.WriteString(F.Name, *Value);
          } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
            if (Value) Writer.WriteInt64(F.Name, static_cast<std::int64_t>(*Value));
          } else if constexpr (std::is_same_v<T, std::string>) {
            Writer.WriteString(F.Name, Value);
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            Writer.WriteInt32(F.Name, Value);
          } else if constexpr (std::is_same_v<T, tx::FixedUInt32>) {
            // The conversion to uint32_t comes first, so the widening to 64 bits adds zeros and
            // the number stays positive.
            Writer.WriteInt64(F.Name, static_cast<std::uint32_t>(Value));
          } else if constexpr (std::is_same_v<T, double>) {
            Writer.WriteDouble(F.Name, Value);
          } else {
            Writer.WriteBytes(F.Name, Value);
          }
        },
        F.Member);
  }
  // Written for every record and after the table's fields; it is not part of the record, and
  // RecordFromDocument would refuse it as an unknown name.
  Writer.WriteString(kRoutingIdName, tx::txToHexString(ARoutingId));
  Writer.WriteEndDocument();
  return Writer.ToJson();
}

// Only the reason needs escaping, as the payload appears as hex digits. An empty payload is valid
// input: the tail's request without frames gives "!invalid record (0 bytes, no payload): " with
// nothing after it.
std::string FormatInvalidPayloadLine(std::span<const std::uint8_t> APayload, std::string_view AReason) {
  std::string Out(kInvalidMarker);
  Out += " record (";
  AppendNumber(Out, APayload.size());
  Out += " bytes, ";
  tx::txAppendPrintable(Out, AReason);
  Out += "): ";
  Out += tx::txToHexString(APayload);
  return Out;
}

std::string FormatInvalidPayloadJson(std::span<const std::uint8_t> APayload, std::string_view AReason,
                                     std::span<const std::uint8_t> ARoutingId) {
  TtxBsonDocument Document = TtxBsonDocument::Create();
  Document.Add("InvalidPayload", TtxBsonValue(tx::txToHexString(APayload)));
  // The reason goes in as it is, unlike in the line form, because ToJson does the quoting JSON
  // needs; escaping it here too would double the backslashes.
  Document.Add("Error", TtxBsonValue(std::string(AReason)));
  Document.Add(std::string(kRoutingIdName), TtxBsonValue(tx::txToHexString(ARoutingId)));
  return Document.ToJson();
}

}  // namespace txtool
