// The binary document reader, the builder that the entry points read bytes with, and the
// BSON entry points that read values.
//
// The byte layout is described in bson/internal/Tarnix.Bson.IO.BsonFormat.h. Every read is
// bounded by the end of the innermost open container (at first the end of the bytes): a
// size, count or length is checked against what is left there before anything is read
// or allocated, and a container's last byte must be where its size says.
//
// The entry points (Load) build values straight from the bytes with TBsonBuilder, which
// keeps its open containers on stacks of its own and makes no call per element through
// the reader's interface. It accepts exactly what TtxBsonReader's ReadDocument accepts and
// builds the same value; at the first thing it does not accept it gives up, and Load reads
// the bytes again with the reader, whose error is the one raised.
#include <istream>
#include <type_traits>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.IO.BsonFormat.h"
#include "foundation/Tarnix.SysUtils.h"
#include "foundation/Tarnix.TextDecoding.h"
#include "platform/Exceptions.h"

namespace tx {

using namespace bson_detail;

namespace bson_detail {

void RaiseInvalidBson() {
  throw plat::EInvalidOperation("Bson/Json data is invalid");
}

std::string_view ValidUtf8(std::string_view AText, std::string& AScratch) {
  const size_t Valid = txValidUtf8Prefix(AText);
  if (Valid == AText.size()) return AText;
  const char* P = AText.data() + Valid;
  const char* const End = AText.data() + AText.size();
  AScratch.assign(AText.data(), Valid);
  while (P < End) {
    const size_t Length = static_cast<unsigned char>(*P) < 0x80 ? 1 : txUtf8CharLength(P, End);
    if (Length == 0) {
      AScratch += "\xEF\xBF\xBD";
      ++P;
    } else {
      AScratch.append(P, Length);
      P += Length;
    }
  }
  return AScratch;
}

}  // namespace bson_detail

namespace {

[[noreturn]] void RaiseTooDeep() {
  throw plat::EInvalidOperation("Nesting deeper than 1000 levels");
}

// The value of binary data as it stands in the bytes: old binary (sub-type 2) becomes
// sub-type Binary holding the bytes after its inner length.
TtxBsonBinaryData BinaryValue(std::uint8_t ASubType, const std::uint8_t* AData, std::int32_t ACount) {
  auto SubType = static_cast<TtxBsonBinarySubType>(ASubType);
  if (SubType == TtxBsonBinarySubType::OldBinary) {
    SubType = TtxBsonBinarySubType::Binary;
    AData += 4;
    ACount -= 4;
  }
  return TtxBsonBinaryData::Create(TBytes(AData, AData + ACount), SubType);
}

}  // namespace

// --- TtxBsonReader -------------------------------------------------------------------

TtxBsonReader::TtxBsonReader(std::span<const std::uint8_t> ABytes)
    : FStart(ABytes.data()), FPos(ABytes.data()), FEnd(ABytes.data() + ABytes.size()) {
  FContexts.reserve(8);
  FContexts.push_back({FStart, FEnd, TtxBsonContextType::TopLevel});
}

TtxBsonReader::TtxBsonReader(TBytes&& ABytes) : TtxBsonReader(std::span<const std::uint8_t>(ABytes)) {
  FOwned = std::move(ABytes);  // the storage moves with the vector: the pointers stay valid
}

TtxBsonReader::~TtxBsonReader() = default;

std::unique_ptr<TtxBsonReader> TtxBsonReader::Load(const std::string& AFileName) {
  return std::make_unique<TtxBsonReader>(txReadFileBytes(AFileName));
}

std::unique_ptr<TtxBsonReader> TtxBsonReader::Load(std::istream& AStream) {
  return std::make_unique<TtxBsonReader>(txReadStreamBytes(AStream));
}

struct TtxBsonReader::TBsonBookmark final : TtxBsonBaseReader::TBookmark {
  std::vector<TContext> FContexts;
  const std::uint8_t* FPos = nullptr;
};

std::unique_ptr<TtxBsonBaseReader::TBookmark> TtxBsonReader::GetBookmark() {
  auto B = std::make_unique<TBsonBookmark>();
  B->FState = FState;
  B->FCurrentBsonType = FCurrentBsonType;
  B->FCurrentName = FCurrentName;
  B->FContexts = FContexts;
  B->FPos = FPos;
  return B;
}

void TtxBsonReader::ReturnToBookmark(const TBookmark& ABookmark) {
  const auto* B = dynamic_cast<const TBsonBookmark*>(&ABookmark);
  plat::Assert(B != nullptr, "Tarnix.Bson.IO");
  FState = B->FState;
  FCurrentBsonType = B->FCurrentBsonType;
  FCurrentName = B->FCurrentName;
  FContexts = B->FContexts;
  FPos = B->FPos;
}

bool TtxBsonReader::EndOfStream() {
  return FPos >= FEnd;
}

TBsonCursor TtxBsonReader::Cursor() const noexcept {
  return {FPos, FContexts.back().FEnd};
}

void TtxBsonReader::PushContext(TtxBsonContextType AType, std::int32_t ASize) {
  if (FContexts.size() > static_cast<size_t>(TtxJsonReader::kMaxDepth)) RaiseTooDeep();
  FContexts.push_back({FPos, FPos + ASize, AType});
}

void TtxBsonReader::PopContext() {
  if (FPos != FContexts.back().FEnd) RaiseInvalidBson();
  FContexts.pop_back();
}

void TtxBsonReader::FinishValue() {
  switch (Context()) {
    case TtxBsonContextType::TopLevel:
      FState = TtxBsonReaderState::Initial;
      break;
    case TtxBsonContextType::Document:
    case TtxBsonContextType::Array:
    case TtxBsonContextType::ScopeDocument:
      FState = TtxBsonReaderState::Type;
      break;
    default:
      RaiseStateError();
  }
}

// At the top level and before a scope no byte is read: what comes is a document.
TtxBsonType TtxBsonReader::ReadBsonType() {
  if (FState == TtxBsonReaderState::Initial || FState == TtxBsonReaderState::ScopeDocument) {
    FCurrentBsonType = TtxBsonType::Document;
    FState = TtxBsonReaderState::Value;
    return FCurrentBsonType;
  }
  if (FState != TtxBsonReaderState::Type) RaiseStateError();
  TBsonCursor C = Cursor();
  std::uint8_t Type;
  if (!C.Byte(Type) || !kValidBsonType[Type]) RaiseInvalidBson();
  const TtxBsonContextType Ctx = Context();
  const bool InDocument = Ctx == TtxBsonContextType::Document || Ctx == TtxBsonContextType::ScopeDocument;
  if (Type == 0) {
    if (InDocument)
      FState = TtxBsonReaderState::EndOfDocument;
    else if (Ctx == TtxBsonContextType::Array)
      FState = TtxBsonReaderState::EndOfArray;
    else
      RaiseInvalidBson();
  } else if (InDocument) {
    FState = TtxBsonReaderState::Name;
  } else if (Ctx == TtxBsonContextType::Array) {
    std::string_view Index;  // the element's name, which arrays do not keep
    if (!C.CString(Index)) RaiseInvalidBson();
    FState = TtxBsonReaderState::Value;
  } else {
    RaiseStateError();
  }
  FPos = C.FPos;
  FCurrentBsonType = static_cast<TtxBsonType>(Type);
  return FCurrentBsonType;
}

std::string TtxBsonReader::ReadName() {
  FCurrentName = TakeName();
  return FCurrentName;
}

std::string TtxBsonReader::TakeName() {
  if (FState == TtxBsonReaderState::Type) ReadBsonType();
  if (FState != TtxBsonReaderState::Name) RaiseStateError();
  TBsonCursor C = Cursor();
  std::string_view Name;
  if (!C.CString(Name)) RaiseInvalidBson();
  FPos = C.FPos;
  FState = TtxBsonReaderState::Value;
  return std::string(ValidUtf8(Name, FScratch));
}

void TtxBsonReader::SkipName() {
  if (FState != TtxBsonReaderState::Name) RaiseStateError();
  TBsonCursor C = Cursor();
  std::string_view Name;
  if (!C.CString(Name)) RaiseInvalidBson();
  FPos = C.FPos;
  FCurrentName.clear();
  FState = TtxBsonReaderState::Value;
}

void TtxBsonReader::SkipValue() {
  if (FState != TtxBsonReaderState::Value) RaiseStateError();
  TBsonCursor C = Cursor();
  std::string_view Text;
  std::int32_t Size;
  std::uint8_t SubType;
  const std::uint8_t* Data;
  bool Ok = true;
  switch (FCurrentBsonType) {
    case TtxBsonType::Double:
    case TtxBsonType::DateTime:
    case TtxBsonType::Timestamp:
    case TtxBsonType::Int64:
      Ok = C.Skip(8);
      break;
    case TtxBsonType::Int32:
      Ok = C.Skip(4);
      break;
    case TtxBsonType::Boolean:
      Ok = C.Skip(1);
      break;
    case TtxBsonType::ObjectId:
      Ok = C.Skip(12);
      break;
    case TtxBsonType::String:
    case TtxBsonType::JavaScript:
    case TtxBsonType::Symbol:
      Ok = C.String(Text);
      break;
    case TtxBsonType::Document:
    case TtxBsonType::Array:
      Ok = C.ContainerSize(kMinDocumentSize, Size) && C.Skip(static_cast<size_t>(Size));
      break;
    case TtxBsonType::JavaScriptWithScope:
      Ok = C.ContainerSize(kMinCodeWithScopeSize, Size) && C.Skip(static_cast<size_t>(Size));
      break;
    case TtxBsonType::Binary:
      Ok = C.Binary(SubType, Data, Size);
      break;
    case TtxBsonType::RegularExpression:
      Ok = C.CString(Text) && C.CString(Text);
      break;
    default:  // no payload
      break;
  }
  if (!Ok) RaiseInvalidBson();
  FPos = C.FPos;
  FinishValue();
}

template <class TRead>
void TtxBsonReader::ReadPayload(TtxBsonType AType, const TRead& AReadPayload) {
  VerifyBsonType(AType);
  TBsonCursor C = Cursor();
  if (!AReadPayload(C)) RaiseInvalidBson();
  FPos = C.FPos;
  FinishValue();
}

bool TtxBsonReader::ReadBoolean() {
  std::uint8_t B = 0;
  ReadPayload(TtxBsonType::Boolean, [&B](TBsonCursor& C) { return C.Byte(B); });
  return B != 0;
}

std::int32_t TtxBsonReader::ReadInt32() {
  std::int32_t V = 0;
  ReadPayload(TtxBsonType::Int32, [&V](TBsonCursor& C) { return C.Int32(V); });
  return V;
}

std::int64_t TtxBsonReader::ReadInt64() {
  std::int64_t V = 0;
  ReadPayload(TtxBsonType::Int64, [&V](TBsonCursor& C) { return C.Int64(V); });
  return V;
}

double TtxBsonReader::ReadDouble() {
  double V = 0;
  ReadPayload(TtxBsonType::Double, [&V](TBsonCursor& C) { return C.Double(V); });
  return V;
}

std::int64_t TtxBsonReader::ReadDateTime() {
  std::int64_t V = 0;
  ReadPayload(TtxBsonType::DateTime, [&V](TBsonCursor& C) { return C.Int64(V); });
  return V;
}

std::int64_t TtxBsonReader::ReadTimestamp() {
  std::int64_t V = 0;
  ReadPayload(TtxBsonType::Timestamp, [&V](TBsonCursor& C) { return C.Int64(V); });
  return V;
}

TtxObjectId TtxBsonReader::ReadObjectId() {
  const std::uint8_t* Bytes = nullptr;
  ReadPayload(TtxBsonType::ObjectId, [&Bytes](TBsonCursor& C) {
    Bytes = C.FPos;
    return C.Skip(12);
  });
  return TtxObjectId(std::span<const std::uint8_t>(Bytes, 12));
}

std::string_view TtxBsonReader::ReadText(TtxBsonType AType) {
  std::string_view Text;
  ReadPayload(AType, [&Text](TBsonCursor& C) { return C.String(Text); });
  FText = ValidUtf8(Text, FScratch);
  return FText;
}

std::string TtxBsonReader::ReadString() {
  return std::string(ReadText(TtxBsonType::String));
}

std::string_view TtxBsonReader::ReadStringView() {
  return ReadText(TtxBsonType::String);
}

std::string TtxBsonReader::ReadJavaScript() {
  return std::string(ReadText(TtxBsonType::JavaScript));
}

std::string TtxBsonReader::ReadSymbol() {
  return std::string(ReadText(TtxBsonType::Symbol));
}

void TtxBsonReader::ReadNull() {
  ReadPayload(TtxBsonType::Null, [](TBsonCursor&) { return true; });
}

void TtxBsonReader::ReadUndefined() {
  ReadPayload(TtxBsonType::Undefined, [](TBsonCursor&) { return true; });
}

void TtxBsonReader::ReadMaxKey() {
  ReadPayload(TtxBsonType::MaxKey, [](TBsonCursor&) { return true; });
}

void TtxBsonReader::ReadMinKey() {
  ReadPayload(TtxBsonType::MinKey, [](TBsonCursor&) { return true; });
}

TtxBsonBinaryData TtxBsonReader::ReadBinaryData() {
  std::uint8_t SubType = 0;
  const std::uint8_t* Data = nullptr;
  std::int32_t Count = 0;
  ReadPayload(TtxBsonType::Binary, [&](TBsonCursor& C) { return C.Binary(SubType, Data, Count); });
  return BinaryValue(SubType, Data, Count);
}

// Only sub-types Binary and OldBinary; the bytes as they stand (for OldBinary with the inner
// length).
TBytes TtxBsonReader::ReadBytes() {
  std::uint8_t SubType = 0;
  const std::uint8_t* Data = nullptr;
  std::int32_t Count = 0;
  ReadPayload(TtxBsonType::Binary, [&](TBsonCursor& C) {
    return C.Binary(SubType, Data, Count) &&
           (SubType == static_cast<std::uint8_t>(TtxBsonBinarySubType::Binary) ||
            SubType == static_cast<std::uint8_t>(TtxBsonBinarySubType::OldBinary));
  });
  return TBytes(Data, Data + Count);
}

TtxBsonRegularExpression TtxBsonReader::ReadRegularExpression() {
  std::string_view Pattern, Options;
  ReadPayload(TtxBsonType::RegularExpression,
              [&](TBsonCursor& C) { return C.CString(Pattern) && C.CString(Options); });
  std::string P(ValidUtf8(Pattern, FScratch));
  return TtxBsonRegularExpression::Create(std::move(P), std::string(ValidUtf8(Options, FScratch)));
}

// The code; the scope document follows, and its end ends the value.
std::string TtxBsonReader::ReadJavaScriptWithScope() {
  VerifyBsonType(TtxBsonType::JavaScriptWithScope);
  std::int32_t Size;
  if (!Cursor().ContainerSize(kMinCodeWithScopeSize, Size)) RaiseInvalidBson();
  PushContext(TtxBsonContextType::JavaScriptWithScope, Size);
  FPos += 4;
  TBsonCursor C = Cursor();
  std::string_view Code;
  if (!C.String(Code)) RaiseInvalidBson();
  FPos = C.FPos;
  FState = TtxBsonReaderState::ScopeDocument;
  return std::string(ValidUtf8(Code, FScratch));
}

void TtxBsonReader::ReadStartDocument() {
  VerifyBsonType(TtxBsonType::Document);
  std::int32_t Size;
  if (!Cursor().ContainerSize(kMinDocumentSize, Size)) RaiseInvalidBson();
  PushContext(TtxBsonContextType::Document, Size);
  FPos += 4;
  FState = TtxBsonReaderState::Type;
}

void TtxBsonReader::ReadStartArray() {
  VerifyBsonType(TtxBsonType::Array);
  std::int32_t Size;
  if (!Cursor().ContainerSize(kMinDocumentSize, Size)) RaiseInvalidBson();
  PushContext(TtxBsonContextType::Array, Size);
  FPos += 4;
  FState = TtxBsonReaderState::Type;
}

// The end of a document (AType Document) or array: the zero byte, and the container's size
// must end there; a scope's end ends its JavaScript with scope.
void TtxBsonReader::ReadEnd(TtxBsonContextType AType, TtxBsonReaderState AEndState) {
  const TtxBsonContextType Ctx = Context();
  const bool Matches = AType == TtxBsonContextType::Array
                           ? Ctx == TtxBsonContextType::Array
                           : Ctx == TtxBsonContextType::Document || Ctx == TtxBsonContextType::ScopeDocument;
  if (!Matches) RaiseStateError();
  if (FState == TtxBsonReaderState::Type) ReadBsonType();
  if (FState != AEndState) RaiseStateError();
  PopContext();
  if (Context() == TtxBsonContextType::JavaScriptWithScope) PopContext();
  FinishValue();
}

void TtxBsonReader::ReadEndDocument() {
  ReadEnd(TtxBsonContextType::Document, TtxBsonReaderState::EndOfDocument);
}

void TtxBsonReader::ReadEndArray() {
  ReadEnd(TtxBsonContextType::Array, TtxBsonReaderState::EndOfArray);
}

// --- TBsonBuilder --------------------------------------------------------------------

namespace {

// Builds the first document of the bytes straight into values, as TtxBsonReader's
// ReadDocument would read it (or, for an array, its values whatever their names).
class TBsonBuilder {
 public:
  explicit TBsonBuilder(std::span<const std::uint8_t> ABytes)
      : FPos(ABytes.data()), FEnd(ABytes.data() + ABytes.size()) {}

  // The value (a new reference), or nullptr where the reader would raise.
  TValue* Build(bool AAsArray);

 private:
  enum class TKind : std::uint8_t { Document, Array, CodeWithScope, Scope };
  struct TFrame {
    const std::uint8_t* End;  // one past the container's last byte
    size_t Base;              // where its elements or items start on their stack
    TKind Kind;
  };

  // Opens a container of ASize bytes (already checked) at FPos, past its size.
  bool Open(TKind AKind, std::int32_t ASize) {
    if (FFrames.size() >= static_cast<size_t>(TtxJsonReader::kMaxDepth)) return false;
    const size_t Base = AKind == TKind::Array ? FItems.size() : FElements.size();
    FFrames.push_back({FPos + ASize, Base, AKind});
    FPos += 4;
    return true;
  }
  // Closes the container on top, whose final zero was just read; nil for a repeated name.
  TtxBsonValue Close();
  // A scalar of type AType whose payload starts at FPos; nil where the bytes are invalid.
  // Kept inside the element loop: called instead (the compiler's choice once the scratch
  // vectors came from the pool), it took canada 4% more instructions.
  [[gnu::always_inline]] inline TtxBsonValue ReadScalar(std::uint8_t AType);
  void Store(TtxBsonValue&& AValue) {
    if (FFrames.back().Kind == TKind::Array)
      FItems.push_back(std::move(AValue));
    else
      FElements.back().Value = std::move(AValue);
  }
  std::string_view Utf8(std::string_view AText) { return ValidUtf8(AText, FScratch); }

  const std::uint8_t* FPos;
  const std::uint8_t* const FEnd;
  std::vector<TFrame> FFrames;
  // Scratch storage from the block pool, like the values.
  TElementVector FElements;          // the elements read so far of the open documents
  TPoolVector<TtxBsonValue> FItems;  // the items read so far of the open arrays
  std::vector<std::string> FCodes;   // the code of each open JavaScript with scope
  std::string FScratch;
};

TtxBsonValue TBsonBuilder::Close() {
  const TFrame F = FFrames.back();
  FFrames.pop_back();
  if (F.Kind == TKind::Array) {
    auto* A = new TValueArray(static_cast<std::int32_t>(FItems.size() - F.Base));
    TtxBsonValue Result = TtxBsonValue::Adopt(A);
    A->MutableItems().append_moved(FItems.begin() + static_cast<std::ptrdiff_t>(F.Base), FItems.end());
    FItems.resize(F.Base);
    return Result;
  }
  auto* D = new TValueDocument(false);
  TtxBsonDocument Doc = TtxBsonDocument::Adopt(D);
  const bool Unique = D->AdoptElements(FElements.data() + F.Base, FElements.data() + FElements.size());
  FElements.resize(F.Base);
  if (!Unique) return {};
  if (F.Kind != TKind::Scope) return Doc;
  // The scope ends its JavaScript with scope, whose size must end here too.
  if (FPos != FFrames.back().End) return {};
  FFrames.pop_back();
  TtxBsonValue Code = TtxBsonJavaScriptWithScope::Create(std::move(FCodes.back()), std::move(Doc));
  FCodes.pop_back();
  return Code;
}

TtxBsonValue TBsonBuilder::ReadScalar(std::uint8_t AType) {
  TBsonCursor C{FPos, FFrames.back().End};
  TtxBsonValue V;
  std::string_view Text, Options;
  std::int64_t I64 = 0;
  std::int32_t I32 = 0;
  double D = 0;
  std::uint8_t B = 0;
  const std::uint8_t* Data = nullptr;
  switch (static_cast<TtxBsonType>(AType)) {
    case TtxBsonType::Double:
      if (C.Double(D)) V = TtxBsonValue::Adopt(NewDouble(D));
      break;
    case TtxBsonType::String:
      if (C.String(Text)) V = TtxBsonValue::Adopt(NewString(Utf8(Text)));
      break;
    case TtxBsonType::Binary:
      if (C.Binary(B, Data, I32)) V = BinaryValue(B, Data, I32);
      break;
    case TtxBsonType::Undefined:
      V = TtxBsonUndefined::Value();
      break;
    case TtxBsonType::ObjectId:
      Data = C.FPos;
      if (C.Skip(12)) V = TtxBsonValue::Adopt(NewObjectId(TtxObjectId(std::span(Data, 12))));
      break;
    case TtxBsonType::Boolean:
      if (C.Byte(B)) V = TtxBsonValue(B != 0);
      break;
    case TtxBsonType::DateTime:
      if (C.Int64(I64)) V = TtxBsonValue::Adopt(NewDateTime(I64));
      break;
    case TtxBsonType::Null:
      V = TtxBsonNull::Value();
      break;
    case TtxBsonType::RegularExpression:
      if (C.CString(Text) && C.CString(Options)) {
        std::string Pattern(Utf8(Text));
        V = TtxBsonRegularExpression::Create(std::move(Pattern), std::string(Utf8(Options)));
      }
      break;
    case TtxBsonType::JavaScript:
      if (C.String(Text)) V = TtxBsonJavaScript::Create(std::string(Utf8(Text)));
      break;
    case TtxBsonType::Symbol:
      if (C.String(Text)) V = TtxBsonSymbolTable::Lookup(Utf8(Text));
      break;
    case TtxBsonType::Int32:
      if (C.Int32(I32)) V = TtxBsonValue::Adopt(NewInt32(I32));
      break;
    case TtxBsonType::Timestamp:
      if (C.Int64(I64)) V = TtxBsonTimestamp::Create(I64);
      break;
    case TtxBsonType::Int64:
      if (C.Int64(I64)) V = TtxBsonValue::Adopt(NewInt64(I64));
      break;
    case TtxBsonType::MaxKey:
      V = TtxBsonMaxKey::Value();
      break;
    case TtxBsonType::MinKey:
      V = TtxBsonMinKey::Value();
      break;
    default:
      break;
  }
  FPos = C.FPos;
  return V;
}

TValue* TBsonBuilder::Build(bool AAsArray) {
  std::int32_t Size;
  if (!TBsonCursor{FPos, FEnd}.ContainerSize(kMinDocumentSize, Size)) return nullptr;
  Open(AAsArray ? TKind::Array : TKind::Document, Size);
  for (;;) {
    const TFrame& F = FFrames.back();
    TBsonCursor C{FPos, F.End};
    std::uint8_t Type;
    if (!C.Byte(Type) || !kValidBsonType[Type]) return nullptr;
    if (Type == 0) {
      FPos = C.FPos;
      if (FPos != F.End) return nullptr;
      TtxBsonValue V = Close();
      if (V.IsNil()) return nullptr;
      if (FFrames.empty()) return V.Detach();
      Store(std::move(V));
      continue;
    }
    std::string_view Name;
    if (!C.CString(Name)) return nullptr;
    if (F.Kind != TKind::Array) FElements.emplace_back().Name.assign(Utf8(Name));
    FPos = C.FPos;
    switch (static_cast<TtxBsonType>(Type)) {
      case TtxBsonType::Document:
      case TtxBsonType::Array:
        if (!C.ContainerSize(kMinDocumentSize, Size) ||
            !Open(Type == static_cast<std::uint8_t>(TtxBsonType::Array) ? TKind::Array : TKind::Document,
                  Size))
          return nullptr;
        continue;
      case TtxBsonType::JavaScriptWithScope: {
        std::string_view Code;
        if (!C.ContainerSize(kMinCodeWithScopeSize, Size) || !Open(TKind::CodeWithScope, Size))
          return nullptr;
        C = {FPos, FFrames.back().End};
        if (!C.String(Code)) return nullptr;
        FPos = C.FPos;
        FCodes.emplace_back(Utf8(Code));
        if (!C.ContainerSize(kMinDocumentSize, Size) || !Open(TKind::Scope, Size)) return nullptr;
        continue;
      }
      default: {
        TtxBsonValue V = ReadScalar(Type);
        if (V.IsNil()) return nullptr;
        Store(std::move(V));
      }
    }
  }
}

// The first document of the bytes as THandle (a document, an array, or a value holding a
// document): the builder, and the reader for the error where the builder gives up.
template <class THandle>
THandle LoadWhole(std::span<const std::uint8_t> ABytes) {
  constexpr bool AArray = std::is_same_v<THandle, TtxBsonArray>;
  if (TValue* V = TBsonBuilder(ABytes).Build(AArray)) {
    if constexpr (std::is_same_v<THandle, TtxBsonValue>)
      return THandle::Adopt(V);
    else
      return THandle::Adopt(static_cast<decltype(THandle().Impl())>(V));
  }
  TtxBsonReader Reader(ABytes);
  Reader.ReadDocument();
  RaiseInvalidBson();  // what the builder refuses, the reader refuses: not reached
}

template <class THandle>
bool TryLoadWhole(std::span<const std::uint8_t> ABytes, THandle& AHandle) noexcept {
  try {
    constexpr bool AArray = std::is_same_v<THandle, TtxBsonArray>;
    TValue* V = TBsonBuilder(ABytes).Build(AArray);
    if constexpr (std::is_same_v<THandle, TtxBsonValue>)
      AHandle = THandle::Adopt(V);
    else
      AHandle = THandle::Adopt(static_cast<decltype(THandle().Impl())>(V));
    return V != nullptr;
  } catch (...) {
    AHandle.SetNil();
    return false;
  }
}

}  // namespace

// --- Entry points --------------------------------------------------------------------

TtxBsonValue TtxBsonValue::Load(std::span<const std::uint8_t> ABson) {
  return LoadWhole<TtxBsonValue>(ABson);
}
bool TtxBsonValue::TryLoad(std::span<const std::uint8_t> ABson, TtxBsonValue& AValue) noexcept {
  return TryLoadWhole(ABson, AValue);
}
TtxBsonValue TtxBsonValue::LoadFromBsonFile(const std::string& AFileName) {
  return LoadWhole<TtxBsonValue>(txReadFileBytes(AFileName));
}
TtxBsonValue TtxBsonValue::LoadFromBsonStream(std::istream& AStream) {
  return LoadWhole<TtxBsonValue>(txReadStreamBytes(AStream));
}

TtxBsonDocument TtxBsonDocument::Load(std::span<const std::uint8_t> ABson) {
  return LoadWhole<TtxBsonDocument>(ABson);
}
bool TtxBsonDocument::TryLoad(std::span<const std::uint8_t> ABson, TtxBsonDocument& ADocument) noexcept {
  return TryLoadWhole(ABson, ADocument);
}
TtxBsonDocument TtxBsonDocument::LoadFromBsonFile(const std::string& AFileName) {
  return LoadWhole<TtxBsonDocument>(txReadFileBytes(AFileName));
}
TtxBsonDocument TtxBsonDocument::LoadFromBsonStream(std::istream& AStream) {
  return LoadWhole<TtxBsonDocument>(txReadStreamBytes(AStream));
}

TtxBsonArray TtxBsonArray::Load(std::span<const std::uint8_t> ABson) {
  return LoadWhole<TtxBsonArray>(ABson);
}
bool TtxBsonArray::TryLoad(std::span<const std::uint8_t> ABson, TtxBsonArray& AArray) noexcept {
  return TryLoadWhole(ABson, AArray);
}
TtxBsonArray TtxBsonArray::LoadFromBsonFile(const std::string& AFileName) {
  return LoadWhole<TtxBsonArray>(txReadFileBytes(AFileName));
}
TtxBsonArray TtxBsonArray::LoadFromBsonStream(std::istream& AStream) {
  return LoadWhole<TtxBsonArray>(txReadStreamBytes(AStream));
}

}  // namespace tx
