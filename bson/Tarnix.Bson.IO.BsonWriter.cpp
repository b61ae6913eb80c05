// The binary document writer, and the BSON entry points that write values.
//
// The byte layout is described in bson/internal/Tarnix.Bson.IO.BsonFormat.h. A container's
// size is not known when it opens: its int32 size is written as 0 and filled in when it
// closes. Whole values are written by the writer base's walk with a sink of this file
// (TSink) that leaves out the state checks a walk makes needless; the checked operations
// run the same appends after their checks.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <new>
#include <ostream>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.IO.BsonFormat.h"
#include "bson/internal/Tarnix.Bson.IO.WriterBuffer.h"
#include "bson/internal/Tarnix.Bson.IO.WriterWalk.h"
#include "foundation/Tarnix.Endian.h"
#include "foundation/Tarnix.TextDecoding.h"
#include "platform/Exceptions.h"

namespace tx {

using namespace bson_detail;

namespace {

// The format counts sizes in signed 32 bits; the output as a whole stays within them.
constexpr size_t kMaxOutput = static_cast<size_t>(std::numeric_limits<std::int32_t>::max());

// The names of array indexes 0 to 999: their digits, without a terminator.
struct TIndexName {
  char Digits[3];
  std::uint8_t Length;
};
// Evaluated at compile time. T{} zeroes each entry, and the code needs that because Length is used
// as the write position from the first digit on. For 305 the steps store '3', '0' and '5' and
// leave Length at 3; for 47 the hundreds step is skipped and Length ends at 2.
constexpr auto kIndexNames = [] {
  std::array<TIndexName, 1000> T{};
  for (int I = 0; I < 1000; ++I) {
    TIndexName& N = T[static_cast<size_t>(I)];
    if (I >= 100) N.Digits[N.Length++] = static_cast<char>('0' + I / 100);
    // Tests the whole number and not the digit, so the middle zero of 305 is kept while 5 gets no
    // leading zero.
    if (I >= 10) N.Digits[N.Length++] = static_cast<char>('0' + I / 10 % 10);
    N.Digits[N.Length++] = static_cast<char>('0' + I % 10);
  }
  return T;
}();

// Copies AText to AOut; an empty text may have no address at all.
void CopyText(std::uint8_t* AOut, std::string_view AText) noexcept {
  // memcpy must not be given a null address, even for a count of 0.
  if (!AText.empty()) std::memcpy(AOut, AText.data(), AText.size());
}

// The text to write zero-terminated: valid UTF-8 (AText, or its repair in AScratch). A zero
// character cannot be represented: EArgumentException naming AWhat.
std::string_view CStringText(std::string_view AText, const char* AWhat, std::string& AScratch) {
  // Text accepted here skips the zero check below, so this path relies on the plain prefix ending
  // at a zero character.
  if (PlainAsciiPrefix(AText.data(), AText.size()) == AText.size()) return AText;
  if (AText.find('\0') != std::string_view::npos)
    throw plat::EArgumentException(std::string("BSON ") + AWhat + " cannot contain a zero character");
  // The result may point into AScratch, so the scratch must stay alive and unchanged for as long
  // as the view is used.
  return ValidUtf8(AText, AScratch);
}

}  // namespace

// --- Output --------------------------------------------------------------------------

TtxBsonWriter::TtxBsonWriter() {
  FBuffer = static_cast<std::uint8_t*>(std::malloc(256));
  if (!FBuffer) throw std::bad_alloc();
  // Must not be 0: Grow doubles this value, and doubling 0 would never end.
  FCapacity = 256;
  FContextStack.reserve(8);
}

TtxBsonWriter::~TtxBsonWriter() {
  bson_detail::FreeWriterBuffer(FBuffer, FCapacity, FPages);
}

// Doubles the capacity until ANeeded more bytes fit, never beyond kMaxOutput, so that every
// append past it comes here and fails.
void TtxBsonWriter::Grow(size_t ANeeded) {
  // Subtracting from the limit avoids the overflow that FSize + ANeeded could have. Once this
  // passes, the loop below must end, since a capacity of kMaxOutput is enough. With 250 of 256
  // bytes used and 20 needed, one doubling to 512 leaves 262 free.
  if (ANeeded > kMaxOutput - FSize) throw plat::EInvalidOperation("Bson data larger than 2 GiB");
  size_t Capacity = FCapacity;
  while (Capacity - FSize < ANeeded) Capacity = std::min(Capacity * 2, kMaxOutput);
  Resize(Capacity, false);
}

// Makes room in one step for output whose size is known ahead. It asks for exactly the bytes
// needed instead of doubling, and does nothing when they already fit.
void TtxBsonWriter::ReserveBytes(size_t ABytes) {
  if (FCapacity - FSize >= ABytes) return;
  if (ABytes > kMaxOutput - FSize) throw plat::EInvalidOperation("Bson data larger than 2 GiB");
  Resize(FSize + ABytes, true);
}

// Pages are whole: their capacity is kept at kMaxOutput at most, which the pages of a
// capacity up to kMaxOutput still cover.
void TtxBsonWriter::Resize(size_t ACapacity, bool APages) {
  // The buffer may move here, so a pointer taken from Reserve must not be used after a later
  // append. Positions that have to last are kept as offsets.
  FBuffer = static_cast<std::uint8_t*>(
      bson_detail::ResizeWriterBuffer(FBuffer, FSize, ACapacity, FCapacity, FPages, APages));
  FCapacity = std::min(FCapacity, kMaxOutput);
}

void TtxBsonWriter::AppendInt32(std::int32_t AValue) {
  // Reserve only makes room and gives the address of the next free byte; FSize moves once the
  // bytes are stored. The other appends work the same way.
  txStoreLittleEndian32(Reserve(4), static_cast<std::uint32_t>(AValue));
  FSize += 4;
}

void TtxBsonWriter::AppendInt64(std::int64_t AValue) {
  txStoreLittleEndian64(Reserve(8), static_cast<std::uint64_t>(AValue));
  FSize += 8;
}

void TtxBsonWriter::AppendBytes(const void* AData, size_t ACount) {
  // An empty source may have a null address, which memcpy does not accept.
  if (ACount == 0) return;
  std::memcpy(Reserve(ACount), AData, ACount);
  FSize += ACount;
}

void TtxBsonWriter::AppendCString(std::string_view AText, const char* AWhat) {
  // Runs before anything is reserved or stored, so rejected text leaves the output unchanged.
  const std::string_view Text = CStringText(AText, AWhat, FScratch);
  std::uint8_t* P = Reserve(Text.size() + 1);
  CopyText(P, Text);
  P[Text.size()] = 0;
  FSize += Text.size() + 1;
}

void TtxBsonWriter::AppendString(std::string_view AText) {
  // Zero characters are allowed here, unlike in AppendCString, because the length is written in
  // front of the text.
  if (PlainAsciiPrefix(AText.data(), AText.size()) != AText.size()) AText = ValidUtf8(AText, FScratch);
  AppendValidString(AText);
}

void TtxBsonWriter::AppendValidString(std::string_view AText) {
  // Keeps the size plus 1 within a signed 32-bit count, and is made before the additions and the
  // narrowing below.
  if (AText.size() >= kMaxOutput) throw plat::EInvalidOperation("Bson data larger than 2 GiB");
  std::uint8_t* P = Reserve(AText.size() + 5);
  // The stored length counts the terminator but not itself: "abc" stores 4 and takes 8 bytes in
  // all.
  txStoreLittleEndian32(P, static_cast<std::uint32_t>(AText.size() + 1));
  CopyText(P + 4, AText);
  P[4 + AText.size()] = 0;
  FSize += AText.size() + 5;
}

void TtxBsonWriter::AppendIndexName(std::int32_t AIndex) {
  // AIndex must not be negative, as it is used directly as a table position. Container counters
  // start at 0 and only go up.
  if (AIndex < 1000) {
    const TIndexName& N = kIndexNames[static_cast<size_t>(AIndex)];
    std::uint8_t* P = Reserve(4);
    // Copies three bytes whatever the length, which avoids a variable-size copy; the terminator
    // then cuts the name off. Index 47 stores '4', '7', 0 and advances FSize by 3, so a later
    // append overwrites the spare byte. The reservation of 4 covers three digits and the
    // terminator.
    std::memcpy(P, N.Digits, 3);
    P[N.Length] = 0;
    FSize += N.Length + 1u;
    return;
  }
  // Ten digits are the most a positive Int32 needs, so there is room for the terminator. Index
  // 1234 goes out as 5 bytes.
  char Digits[12];
  const auto R = std::to_chars(Digits, Digits + sizeof Digits, AIndex);
  *R.ptr = 0;
  AppendBytes(Digits, static_cast<size_t>(R.ptr - Digits) + 1);
}

// Sub-type OldBinary goes out as Binary, with the same bytes and no inner length.
void TtxBsonWriter::AppendBinary(const TValueBinaryData& AValue) {
  const TBytes& Bytes = AValue.FBytes;
  if (Bytes.size() >= kMaxOutput) throw plat::EInvalidOperation("Bson data larger than 2 GiB");
  const TtxBsonBinarySubType SubType =
      AValue.FSubType == TtxBsonBinarySubType::OldBinary ? TtxBsonBinarySubType::Binary : AValue.FSubType;
  // The size counts the data alone, not the sub-type byte after it: 3 bytes of data take 4 + 1 + 3
  // = 8 bytes.
  AppendInt32(static_cast<std::int32_t>(Bytes.size()));
  AppendByte(static_cast<std::uint8_t>(SubType));
  AppendBytes(Bytes.data(), Bytes.size());
}

void TtxBsonWriter::AppendRegularExpression(const TtxBsonRegularExpression& AValue) {
  // Both views are in use at once and either may be a repaired copy, so each needs its own
  // scratch; sharing FScratch would let the options overwrite the pattern.
  std::string PatternScratch;
  const std::string_view Pattern = CStringText(AValue.Pattern(), "regular expressions", PatternScratch);
  const std::string_view Options = CStringText(AValue.Options(), "regular expressions", FScratch);
  // One reservation covers both texts and their terminators. Pattern "ab" with options "i" becomes
  // 'a', 'b', 0, 'i', 0, which is 5 bytes.
  std::uint8_t* P = Reserve(Pattern.size() + Options.size() + 2);
  CopyText(P, Pattern);
  P[Pattern.size()] = 0;
  CopyText(P + Pattern.size() + 1, Options);
  P[Pattern.size() + 1 + Options.size()] = 0;
  FSize += Pattern.size() + Options.size() + 2;
}

// --- Structure -----------------------------------------------------------------------

void TtxBsonWriter::WriteElementHeader(TtxBsonType AType) {
  // The single state check for most of the checked operations. State Value also implies an open
  // container, which back() below depends on.
  if (FState != TtxBsonWriterState::Value) RaiseStateError();
  TContext& C = FContextStack.back();
  if (C.FContextType == TtxBsonContextType::Array) {
    AppendByte(static_cast<std::uint8_t>(AType));
    // Array elements are named by their position: the counter lives in the array's own context, so
    // nested arrays count separately, each from "0".
    AppendIndexName(C.FIndex++);
    return;
  }
  // The name is checked before the type byte is stored, so a bad name does not leave half an
  // element behind.
  const std::string_view Name = CStringText(FName, "names", FScratch);
  std::uint8_t* P = Reserve(Name.size() + 2);
  P[0] = static_cast<std::uint8_t>(AType);
  CopyText(P + 1, Name);
  P[Name.size() + 1] = 0;
  FSize += Name.size() + 2;
}

// Needs an open container; callers handle the empty stack themselves. An array takes its next
// value at once, while a document needs a name first.
void TtxBsonWriter::SetNextState() noexcept {
  FState = FContextStack.back().FContextType == TtxBsonContextType::Array ? TtxBsonWriterState::Value
                                                                          : TtxBsonWriterState::Name;
}

void TtxBsonWriter::OpenContainer(TtxBsonContextType AType) {
  // The position is taken before the size field is appended, so the final size includes those four
  // bytes. The cast fits because FSize never exceeds kMaxOutput.
  FContextStack.push_back({static_cast<std::int32_t>(FSize), 0, AType});
  AppendInt32(0);
}

void TtxBsonWriter::CloseContainer(bool AZero) {
  // Documents and arrays end in a zero byte that their size includes; the JavaScript-with-scope
  // wrapper has none. An empty document opened at offset 10 has its size at 10 to 13 and the zero
  // at 14, so FSize is 15 and the stored size is 5.
  if (AZero) AppendByte(0);
  const std::int32_t Start = FContextStack.back().FStartPosition;
  // FBuffer is read only now, after the last append, because that append may have moved the
  // buffer.
  txStoreLittleEndian32(FBuffer + Start,
                        static_cast<std::uint32_t>(static_cast<std::int32_t>(FSize) - Start));
  FContextStack.pop_back();
}

// Runs after a document is complete and no longer on the stack. A wrapper then on top has received
// its scope, so it is closed before the state is chosen from the container around it.
void TtxBsonWriter::AfterDocument() {
  if (!FContextStack.empty() && FContextStack.back().FContextType == TtxBsonContextType::JavaScriptWithScope)
    CloseContainer(false);
  if (FContextStack.empty())
    FState = TtxBsonWriterState::Done;
  else
    SetNextState();
}

// --- The walk's sink -----------------------------------------------------------------

class TtxBsonWriter::TSink {
 public:
  explicit TSink(TtxBsonWriter& AWriter) noexcept : W(AWriter) {}

  // Takes the name as an argument and leaves FName and FState alone; DoWriteValue sets the state
  // once after the whole walk.
  void BeginElement(std::string_view AName, const TValue* AValue) {
    const std::string_view Name = CStringText(AName, "names", W.FScratch);
    std::uint8_t* P = W.Reserve(Name.size() + 2);
    P[0] = static_cast<std::uint8_t>(AValue->GetBsonType());
    CopyText(P + 1, Name);
    P[Name.size() + 1] = 0;
    W.FSize += Name.size() + 2;
  }
  void BeginItem(const TValue* AValue) {
    W.AppendByte(static_cast<std::uint8_t>(AValue->GetBsonType()));
    W.AppendIndexName(W.FContextStack.back().FIndex++);
  }

  void WriteBoolean(bool AValue) { W.AppendByte(AValue ? 1 : 0); }
  void WriteInt32(std::int32_t AValue) { W.AppendInt32(AValue); }
  void WriteInt64(std::int64_t AValue) { W.AppendInt64(AValue); }
  // Stores the bit pattern, not a converted number, so negative zero and NaN bits survive.
  void WriteDouble(double AValue) { W.AppendInt64(std::bit_cast<std::int64_t>(AValue)); }
  void WriteString(std::string_view AValue) { W.AppendString(AValue); }
  void WriteDateTime(std::int64_t AMs) { W.AppendInt64(AMs); }
  void WriteTimestamp(std::int64_t AValue) { W.AppendInt64(AValue); }
  void WriteObjectId(const TtxObjectId& AValue) {
    AValue.ToByteArray(W.Reserve(12));
    W.FSize += 12;
  }
  void WriteJavaScript(std::string_view ACode) { W.AppendString(ACode); }
  void WriteSymbol(std::string_view AName) { W.AppendString(AName); }
  // Null, undefined and the two key kinds have no payload: the type byte and name already written
  // are the whole element.
  void WriteNull() noexcept {}
  void WriteUndefined() noexcept {}
  void WriteMaxKey() noexcept {}
  void WriteMinKey() noexcept {}
  void WriteBinaryData(const TtxBsonBinaryData& AValue) { W.AppendBinary(*AValue.Impl()); }
  void WriteRegularExpression(const TtxBsonRegularExpression& AValue) { W.AppendRegularExpression(AValue); }
  void WriteStartArray() { W.OpenContainer(TtxBsonContextType::Array); }
  void WriteEndArray() { W.CloseContainer(true); }
  void WriteStartDocument() { W.OpenContainer(TtxBsonContextType::Document); }
  // The end of a scope ends its JavaScript with scope too.
  void WriteEndDocument() {
    // Read before CloseContainer removes the context.
    const bool Scope = W.FContextStack.back().FContextType == TtxBsonContextType::ScopeDocument;
    W.CloseContainer(true);
    // The scope must close first, since the wrapper's size includes the scope's final zero.
    if (Scope) W.CloseContainer(false);
  }
  // Lays out the total size, the code as a string, then the scope document. Code "x" with an empty
  // scope takes 4 + 6 + 5 = 15 bytes.
  void StartJavaScriptWithScope(std::string_view ACode) {
    W.OpenContainer(TtxBsonContextType::JavaScriptWithScope);
    W.AppendString(ACode);
    W.OpenContainer(TtxBsonContextType::ScopeDocument);
  }

 private:
  TtxBsonWriter& W;
};

// A whole value: the check of the operation that writes its kind, its element header, the
// walk without further checks, the next state.
void TtxBsonWriter::DoWriteValue(const TValue* AValue) {
  // A scope opened by hand (WriteJavaScriptWithScope) takes a document through the checked
  // operations, which open and close it as that scope.
  if (FState == TtxBsonWriterState::ScopeDocument) return TtxBsonBaseWriter::DoWriteValue(AValue);
  const TtxBsonType Type = AValue->GetBsonType();
  const TtxBsonWriterState S = FState;
  // Inside a container any kind may follow once a value is due. At the top level only documents
  // and arrays are accepted, and after a finished top-level value only another document, which is
  // appended behind it. In state Name every kind is refused.
  const bool Allowed = S == TtxBsonWriterState::Value ||
                       (Type == TtxBsonType::Document &&
                        (S == TtxBsonWriterState::Initial || S == TtxBsonWriterState::Done)) ||
                       (Type == TtxBsonType::Array && S == TtxBsonWriterState::Initial);
  if (!Allowed) RaiseStateError();
  // A top-level value has neither type byte nor name, so it starts directly with its size.
  if (S == TtxBsonWriterState::Value) WriteElementHeader(Type);
  TSink Sink(*this);
  Walk(Sink, AValue);
  // The sink has already closed any scope wrapper, so AfterDocument is not needed here.
  if (FContextStack.empty())
    FState = TtxBsonWriterState::Done;
  else
    SetNextState();
}

// --- Checked operations --------------------------------------------------------------

void TtxBsonWriter::WriteBoolean(bool AValue) {
  // The pattern of the simple operations: the header checks the state and writes type and name,
  // the payload follows, and SetNextState makes the writer ready for the next name or array item.
  WriteElementHeader(TtxBsonType::Boolean);
  AppendByte(AValue ? 1 : 0);
  SetNextState();
}
void TtxBsonWriter::WriteInt32(std::int32_t AValue) {
  WriteElementHeader(TtxBsonType::Int32);
  AppendInt32(AValue);
  SetNextState();
}
void TtxBsonWriter::WriteInt64(std::int64_t AValue) {
  WriteElementHeader(TtxBsonType::Int64);
  AppendInt64(AValue);
  SetNextState();
}
void TtxBsonWriter::WriteDouble(double AValue) {
  WriteElementHeader(TtxBsonType::Double);
  AppendInt64(std::bit_cast<std::int64_t>(AValue));
  SetNextState();
}
void TtxBsonWriter::WriteString(std::string_view AValue) {
  WriteElementHeader(TtxBsonType::String);
  AppendString(AValue);
  SetNextState();
}
void TtxBsonWriter::WriteDateTime(std::int64_t AMillisecondsSinceEpoch) {
  WriteElementHeader(TtxBsonType::DateTime);
  AppendInt64(AMillisecondsSinceEpoch);
  SetNextState();
}
void TtxBsonWriter::WriteTimestamp(std::int64_t AValue) {
  WriteElementHeader(TtxBsonType::Timestamp);
  AppendInt64(AValue);
  SetNextState();
}
void TtxBsonWriter::WriteObjectId(const TtxObjectId& AValue) {
  WriteElementHeader(TtxBsonType::ObjectId);
  AValue.ToByteArray(Reserve(12));
  FSize += 12;
  SetNextState();
}
void TtxBsonWriter::WriteJavaScript(std::string_view ACode) {
  WriteElementHeader(TtxBsonType::JavaScript);
  AppendString(ACode);
  SetNextState();
}
void TtxBsonWriter::WriteSymbol(std::string_view AName) {
  WriteElementHeader(TtxBsonType::Symbol);
  AppendString(AName);
  SetNextState();
}
void TtxBsonWriter::WriteNull() {
  WriteElementHeader(TtxBsonType::Null);
  SetNextState();
}
void TtxBsonWriter::WriteUndefined() {
  WriteElementHeader(TtxBsonType::Undefined);
  SetNextState();
}
void TtxBsonWriter::WriteMaxKey() {
  WriteElementHeader(TtxBsonType::MaxKey);
  SetNextState();
}
void TtxBsonWriter::WriteMinKey() {
  WriteElementHeader(TtxBsonType::MinKey);
  SetNextState();
}

void TtxBsonWriter::WriteBinaryData(const TtxBsonBinaryData& AValue) {
  // Checked before the header, so a nil argument leaves the output and the state as they were.
  if (AValue.IsNil()) throw plat::EArgumentNilException("Argument must not be nil");
  WriteElementHeader(TtxBsonType::Binary);
  AppendBinary(*AValue.Impl());
  SetNextState();
}

// The pattern and options are checked before the element header is written.
void TtxBsonWriter::WriteRegularExpression(const TtxBsonRegularExpression& AValue) {
  if (AValue.IsNil()) throw plat::EArgumentNilException("Argument must not be nil");
  // Repeats the header's check so that a call in the wrong state reports that first, whatever the
  // texts hold.
  if (FState != TtxBsonWriterState::Value) RaiseStateError();
  std::string Scratch;
  // Called only for its exception; the view is dropped, so both calls can share one scratch.
  // Without this, a zero character would be found after the header, leaving an element without a
  // value.
  CStringText(AValue.Pattern(), "regular expressions", Scratch);
  CStringText(AValue.Options(), "regular expressions", Scratch);
  WriteElementHeader(TtxBsonType::RegularExpression);
  AppendRegularExpression(AValue);
  SetNextState();
}

void TtxBsonWriter::WriteStartArray() {
  const TtxBsonWriterState S = FState;
  // Done is not accepted, so a top-level array can only be the first thing written.
  if (S != TtxBsonWriterState::Initial && S != TtxBsonWriterState::Value) RaiseStateError();
  if (S == TtxBsonWriterState::Value) WriteElementHeader(TtxBsonType::Array);
  OpenContainer(TtxBsonContextType::Array);
  FState = TtxBsonWriterState::Value;
}

void TtxBsonWriter::WriteEndArray() {
  // State Value also occurs in a document after a name, so the context type must be checked too.
  // The empty test comes first because back() needs an entry.
  if (FState != TtxBsonWriterState::Value || FContextStack.empty() ||
      FContextStack.back().FContextType != TtxBsonContextType::Array)
    RaiseStateError();
  CloseContainer(true);
  if (FContextStack.empty())
    FState = TtxBsonWriterState::Done;
  else
    SetNextState();
}

// After WriteJavaScriptWithScope the document is the scope, whose end closes the wrapper.
void TtxBsonWriter::WriteStartDocument() {
  const TtxBsonWriterState S = FState;
  if (S != TtxBsonWriterState::Initial && S != TtxBsonWriterState::Value &&
      S != TtxBsonWriterState::ScopeDocument && S != TtxBsonWriterState::Done)
    RaiseStateError();
  if (S == TtxBsonWriterState::Value) WriteElementHeader(TtxBsonType::Document);
  // The context type records that this document is a scope; the state alone is lost once its first
  // name is due.
  OpenContainer(S == TtxBsonWriterState::ScopeDocument ? TtxBsonContextType::ScopeDocument
                                                       : TtxBsonContextType::Document);
  FState = TtxBsonWriterState::Name;
}

void TtxBsonWriter::WriteEndDocument() {
  // State Name means no name is waiting for its value, so a document cannot end between the two.
  if (FState != TtxBsonWriterState::Name || FContextStack.empty() ||
      (FContextStack.back().FContextType != TtxBsonContextType::Document &&
       FContextStack.back().FContextType != TtxBsonContextType::ScopeDocument))
    RaiseStateError();
  CloseContainer(true);
  AfterDocument();
}

// The scope follows as a document (WriteStartDocument ... WriteEndDocument, or
// WriteRawBsonDocument).
void TtxBsonWriter::WriteJavaScriptWithScope(std::string_view ACode) {
  WriteElementHeader(TtxBsonType::JavaScriptWithScope);
  OpenContainer(TtxBsonContextType::JavaScriptWithScope);
  AppendString(ACode);
  // The wrapper stays open on the stack. In this state WriteElementHeader and WriteStartArray
  // refuse, so only a document can come next.
  FState = TtxBsonWriterState::ScopeDocument;
}

void TtxBsonWriter::WriteRawBsonDocument(std::span<const std::uint8_t> ADocument) {
  const TtxBsonWriterState S = FState;
  if (S != TtxBsonWriterState::Initial && S != TtxBsonWriterState::Value &&
      S != TtxBsonWriterState::ScopeDocument && S != TtxBsonWriterState::Done)
    RaiseStateError();
  // The length test comes first so that reading the four size bytes and the last byte stays in
  // range. Only this outer frame is checked; the elements are copied as they stand.
  if (ADocument.size() < static_cast<size_t>(kMinDocumentSize) || ADocument.size() >= kMaxOutput ||
      txLoadLittleEndian32(ADocument.data()) != ADocument.size() || ADocument.back() != 0)
    throw plat::EArgumentException("Invalid argument");
  // A scope gets no header: it follows the code string directly, inside the element that
  // WriteJavaScriptWithScope began.
  if (S == TtxBsonWriterState::Value) WriteElementHeader(TtxBsonType::Document);
  // No context is opened, because the copied bytes already hold their size and final zero.
  AppendBytes(ADocument.data(), ADocument.size());
  AfterDocument();
}

// --- Entry points --------------------------------------------------------------------

TBytes TtxBsonValue::ToBson() const {
  Get();
  TtxBsonWriter Writer;
  Writer.WriteValue(*this);
  return Writer.ToBson();
}

void TtxBsonValue::SaveToBsonFile(const std::string& AFileName) const {
  Get();
  TtxBsonWriter Writer;
  // The value is written in memory first, so one that cannot be written raises before the file is
  // touched.
  Writer.WriteValue(*this);
  txWriteFileBytes(AFileName, Writer.Bytes());
}

void TtxBsonValue::SaveToBsonStream(std::ostream& AStream) const {
  Get();
  TtxBsonWriter Writer;
  Writer.WriteValue(*this);
  // A view of the writer's own buffer, valid only while Writer lives and nothing more is appended.
  const std::span<const std::uint8_t> Bytes = Writer.Bytes();
  AStream.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

}  // namespace tx
