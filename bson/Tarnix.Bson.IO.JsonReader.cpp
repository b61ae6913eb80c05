// The reader base and the JSON reader's state machine, and the JSON entry points that
// read values and documents.
//
// The reader keeps at most one token pushed back and a stack of contexts (top level,
// document, array, JavaScript with scope), one entry per open container, capped at
// kMaxDepth. Its scanner is in Tarnix.Bson.IO.JsonScanner.cpp, its extended-JSON objects
// and shell keywords in Tarnix.Bson.IO.JsonExtended.cpp. The entry points try the fast
// path of Tarnix.Bson.IO.JsonFastPath.cpp first and read with this reader when it gives
// up.
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.IO.JsonFastPath.h"
#include "bson/internal/Tarnix.Bson.IO.JsonReader.h"
#include "foundation/Tarnix.TextDecoding.h"
#include "platform/Exceptions.h"

namespace tx {

using namespace bson_detail;

namespace {
// Names this module in the assertion failures of ReadValue and ReturnToBookmark.
constexpr const char* kModule = "Tarnix.Bson.IO";
}  // namespace

// --- TtxBsonBaseReader ---------------------------------------------------------------

void TtxBsonBaseReader::RaiseStateError() {
  throw plat::EInvalidOperation("Cannot read Bson/Json element in current state");
}

void TtxBsonBaseReader::RaiseInvalidData() {
  throw plat::EInvalidOperation("Bson/Json data is invalid");
}

// Tells the kind of the next value without consuming it: a second call in state Value gives the
// same answer. Inside a document the JSON reader stops in state Name after ReadBsonType, so this
// raises until the name has been read or skipped.
TtxBsonType TtxBsonBaseReader::CurrentBsonType() {
  if (FState == TtxBsonReaderState::Initial || FState == TtxBsonReaderState::Type ||
      FState == TtxBsonReaderState::ScopeDocument)
    ReadBsonType();
  if (FState != TtxBsonReaderState::Value) RaiseStateError();
  return FCurrentBsonType;
}

// Precondition check of the typed reads. Unlike CurrentBsonType it passes over a name not yet
// read, so a caller may go from ReadBsonType straight to, say, ReadInt32. On a wrong kind it
// raises with the state left at Value, so the value can still be read as what it is.
void TtxBsonBaseReader::VerifyBsonType(TtxBsonType AExpected) {
  if (FState == TtxBsonReaderState::Initial || FState == TtxBsonReaderState::Type ||
      FState == TtxBsonReaderState::ScopeDocument)
    ReadBsonType();
  if (FState == TtxBsonReaderState::Name) SkipName();
  if (FState != TtxBsonReaderState::Value) RaiseStateError();
  if (FCurrentBsonType != AExpected) RaiseInvalidData();
}

// Reads the name for a caller that will keep it. A reader that can give up its own copy overrides
// this, as the JSON reader does.
std::string TtxBsonBaseReader::TakeName() {
  return ReadName();
}

// The text is kept in a member so that the view outlives this call; the next call replaces it. The
// JSON reader overrides this and builds its ReadString on the view instead, so the two must not
// both be left calling each other.
std::string_view TtxBsonBaseReader::ReadStringView() {
  FStringViewStore = ReadString();
  return FStringViewStore;
}

TtxBsonDocument TtxBsonBaseReader::ReadDocument() {
  if (CurrentBsonType() != TtxBsonType::Document) RaiseInvalidData();
  ReadStartDocument();
  TtxBsonDocument Doc = TtxBsonDocument::Create();
  TValueDocument* D = Doc.Impl();
  // The order inside the loop is fixed: the name has to be taken before ReadValue, because a
  // nested document reads its own names into the same FCurrentName. For {"a":{"b":1}} the name "a"
  // is already in the local when "b" is read.
  while (ReadBsonType() != TtxBsonType::EndOfDocument) {
    std::string Name = TakeName();
    TtxBsonValue Value = ReadValue();
    D->Add(std::move(Name), std::move(Value));
  }
  ReadEndDocument();
  return Doc;
}

// The end of an array is reported as EndOfDocument too, so that kind ends the loop here;
// ReadEndArray then checks by the state that it really was the closing bracket.
TtxBsonArray TtxBsonBaseReader::ReadArray() {
  if (CurrentBsonType() != TtxBsonType::Array) RaiseInvalidData();
  ReadStartArray();
  TtxBsonArray Arr = TtxBsonArray::Create();
  TValueArray* A = Arr.Impl();
  while (ReadBsonType() != TtxBsonType::EndOfDocument) A->Add(ReadValue());
  ReadEndArray();
  return Arr;
}

// Builds the value object for whatever comes next, calling itself through ReadDocument and
// ReadArray for nested containers. CurrentBsonType only looks, so each case must also call the
// matching read, which moves the state past the value.
TtxBsonValue TtxBsonBaseReader::ReadValue() {
  switch (CurrentBsonType()) {
    case TtxBsonType::Double:
      return TtxBsonValue::Adopt(NewDouble(ReadDouble()));
    case TtxBsonType::String:
      return TtxBsonValue::Adopt(NewString(ReadStringView()));
    case TtxBsonType::Int32:
      return TtxBsonValue::Adopt(NewInt32(ReadInt32()));
    case TtxBsonType::Int64:
      return TtxBsonValue::Adopt(NewInt64(ReadInt64()));
    case TtxBsonType::Boolean:
      return TtxBsonValue(ReadBoolean());
    case TtxBsonType::DateTime:
      return TtxBsonValue::Adopt(NewDateTime(ReadDateTime()));
    case TtxBsonType::Timestamp:
      return TtxBsonTimestamp::Create(ReadTimestamp());
    case TtxBsonType::ObjectId:
      return TtxBsonValue::Adopt(NewObjectId(ReadObjectId()));
    case TtxBsonType::Null:
      // The read returns nothing, but without it the state would stay at Value and the next
      // ReadBsonType would raise.
      ReadNull();
      return TtxBsonNull::Value();
    case TtxBsonType::Undefined:
      ReadUndefined();
      return TtxBsonUndefined::Value();
    case TtxBsonType::MaxKey:
      ReadMaxKey();
      return TtxBsonMaxKey::Value();
    case TtxBsonType::MinKey:
      ReadMinKey();
      return TtxBsonMinKey::Value();
    case TtxBsonType::Document:
      return ReadDocument();
    case TtxBsonType::Array:
      return ReadArray();
    case TtxBsonType::Binary:
      return ReadBinaryData();
    case TtxBsonType::RegularExpression:
      return ReadRegularExpression();
    case TtxBsonType::JavaScript:
      return TtxBsonJavaScript::Create(ReadJavaScript());
    case TtxBsonType::Symbol:
      return TtxBsonSymbolTable::Lookup(ReadSymbol());
    // The code is copied out before the scope is read, since the scope's values are decoded into
    // the same current value. ReadJavaScriptWithScope leaves the state at ScopeDocument, from
    // which ReadDocument can start.
    case TtxBsonType::JavaScriptWithScope: {
      std::string Code = ReadJavaScriptWithScope();
      TtxBsonDocument Scope = ReadDocument();
      return TtxBsonJavaScriptWithScope::Create(std::move(Code), std::move(Scope));
    }
    // At top level this is the end of the input: the JSON reader reports it in state Value, so an
    // empty text gives a default-constructed handle here and no exception.
    case TtxBsonType::EndOfDocument:
      return TtxBsonValue();
  }
  plat::AssertionFailed(kModule);
}

// --- TJsonReaderCore ----------------------------------------------------------------

namespace bson_detail {

// The token is consumed whether or not it matches.
void TJsonReaderCore::VerifyToken(char AChar) {
  const TToken& T = PopToken();
  if (!T.IsLexeme(AChar))
    ParseError("Expected token with value \"" + std::string(1, AChar) + "\" but got \"" +
               std::string(T.Lexeme()) + "\"");
}

void TJsonReaderCore::VerifyString(std::string_view AText) {
  const TToken& T = PopToken();
  if (!T.IsText() || T.Str != AText)
    ParseError("Expected string with value \"" + std::string(AText) + "\" but got \"" +
               std::string(T.Lexeme()) + "\"");
}

// Only a token the scanner classed as Int32 is accepted, so narrowing its wider Int field loses
// nothing.
std::int32_t TJsonReaderCore::PopInt32() {
  const TToken& T = PopToken();
  if (T.Type != TTokenType::Int32) ParseError("Integer value expected");
  return static_cast<std::int32_t>(T.Int);
}

std::string TJsonReaderCore::PopString() {
  const TToken& T = PopToken();
  if (T.Type != TTokenType::String) ParseError("String value expected");
  return std::string(T.Str);
}

// Accepts an integer written bare or in quotes. With AInt32Only, 3000000000 fails either way but
// differently: bare, it is an Int64 token and a parse error; quoted, it converts to V, exceeds
// 2147483647 and raises EConvertError. Without AInt32Only both forms return it.
std::int64_t TJsonReaderCore::PopInt64OrString(bool AInt32Only) {
  const TToken& T = PopToken();
  if (T.Type == TTokenType::Int32 || (!AInt32Only && T.Type == TTokenType::Int64)) return T.Int;
  if (T.Type != TTokenType::String) ParseError("Integer or string value expected");
  std::int64_t V;
  if (!txTryParseNumber(T.Str, V) || (AInt32Only && (V < std::numeric_limits<std::int32_t>::min() ||
                                                     V > std::numeric_limits<std::int32_t>::max())))
    throw plat::EConvertError("'" + std::string(T.Str) + "' is not a valid integer value");
  return V;
}

}  // namespace bson_detail

// --- TtxJsonReader -------------------------------------------------------------------

TtxJsonReader::TtxJsonReader(std::string_view AJson) : TtxJsonReader(std::string(AJson)) {}
// The core takes over the text, and the scanner's position is a pointer into it, so the text must
// stay in place as long as the reader lives.
TtxJsonReader::TtxJsonReader(std::string&& AJson)
    : FImpl(std::make_unique<TJsonReaderCore>(std::move(AJson))) {}
// Defined here because deleting FImpl needs the complete TJsonReaderCore.
TtxJsonReader::~TtxJsonReader() = default;

std::unique_ptr<TtxJsonReader> TtxJsonReader::Load(const std::string& AFileName) {
  return std::make_unique<TtxJsonReader>(txReadFileText(AFileName));
}

// The stream is read out before the reader is made and isn't needed afterwards.
std::unique_ptr<TtxJsonReader> TtxJsonReader::Load(std::istream& AStream) {
  return std::make_unique<TtxJsonReader>(txReadStreamText(AStream));
}

namespace {

// A snapshot of all that ReadBsonType and the reads change: the base state, the contexts, the
// pushed-back token, the decoded value and the scanner's position. State added to the reader that
// reading alters has to be added here and in both bookmark methods.
struct TJsonBookmark final : TtxBsonBaseReader::TBookmark {
  std::vector<TtxBsonContextType> FContexts;
  TToken FPushed;
  bool FHasPushed = false;
  TValueStore FValue;
  // Points into the text of the reader that made the bookmark, so it means something only to that
  // reader and while it lives.
  const char* FPosition = nullptr;
};

}  // namespace

std::unique_ptr<TtxBsonBaseReader::TBookmark> TtxJsonReader::GetBookmark() {
  auto B = std::make_unique<TJsonBookmark>();
  B->FState = FState;
  B->FCurrentBsonType = FCurrentBsonType;
  B->FCurrentName = FCurrentName;
  B->FContexts = FImpl->FContexts;
  B->FHasPushed = FImpl->FPushedToken != nullptr;
  // The token itself is copied, since FPushedToken is only a pointer to a token that later reads
  // may change.
  if (B->FHasPushed) B->FPushed.Assign(*FImpl->FPushedToken);
  B->FValue.Assign(FImpl->FValue);
  B->FPosition = FImpl->FScanner.Position();
  return B;
}

// The bookmark is copied from, not used up, so one bookmark can be returned to several times. The
// cast checks the bookmark's class only; the caller must pass one made by this same reader.
void TtxJsonReader::ReturnToBookmark(const TBookmark& ABookmark) {
  const auto* B = dynamic_cast<const TJsonBookmark*>(&ABookmark);
  plat::Assert(B != nullptr, kModule);
  FState = B->FState;
  FCurrentBsonType = B->FCurrentBsonType;
  FCurrentName = B->FCurrentName;
  FImpl->FContexts = B->FContexts;
  // Cleared first, so that a token pushed back after the bookmark was taken does not survive the
  // return. A saved one is copied into the core's own FTokenToPush, because the pointer must not
  // depend on the bookmark's lifetime.
  FImpl->FPushedToken = nullptr;
  if (B->FHasPushed) {
    FImpl->FTokenToPush.Assign(B->FPushed);
    FImpl->FPushedToken = &FImpl->FTokenToPush;
  }
  FImpl->FValue.Assign(B->FValue);
  FImpl->FScanner.SetPosition(B->FPosition);
}

bool TtxJsonReader::EndOfStream() {
  // The pushed-back token comes before the scanner's position. In [1], reading the 1 also pops the
  // "]" in search of a comma and pushes it back: the scanner is then at the end of the text, yet
  // the bracket is still to be read.
  if (FImpl->FPushedToken) return FImpl->FPushedToken->Type == TTokenType::EndOfFile;
  return FImpl->FScanner.AtEndOfText();
}

namespace {

// The kind of the value that token T starts, its value decoded into the current value.
TtxBsonType StartValue(TJsonReaderCore& I, const TToken& T) {
  // Decoding happens here, when the kind is read, and not in the typed reads, which just hand out
  // FValue. A token that cannot start a value, such as a comma or a stray closing bracket, ends in
  // the default case.
  switch (T.Type) {
    case TTokenType::BeginArray:
      return TtxBsonType::Array;
    case TTokenType::BeginObject:
      // A brace need not mean a document: an extended-JSON object yields the kind of the value it
      // stands for.
      return ParseObjectStart(I);
    case TTokenType::Double:
      I.FValue.Dbl = T.Dbl;
      return TtxBsonType::Double;
    case TTokenType::Int32:
      I.FValue.Int = T.Int;
      return TtxBsonType::Int32;
    case TTokenType::Int64:
      I.FValue.Int = T.Int;
      return TtxBsonType::Int64;
    case TTokenType::RegularExpression:
      // Byte also holds booleans and binary subtypes, so it has to be reset: a 1 left by an
      // earlier value would make ReadRegularExpression take this text as a bare pattern with
      // separate options.
      I.FValue.SetText(T);
      I.FValue.Byte = 0;  // the slash-delimited text form
      return TtxBsonType::RegularExpression;
    case TTokenType::String:
      I.FValue.SetText(T);
      return TtxBsonType::String;
    // Inside an array or document this ends the caller's loop as a closing token would, but the
    // state is then Value or Name, so ReadEndArray or ReadEndDocument raises for the missing
    // close.
    case TTokenType::EndOfFile:
      return TtxBsonType::EndOfDocument;
    case TTokenType::UnquotedString:
      return ParseKeyword(I, T.Str);
    default:
      I.ParseError("Invalid extended JSON");
  }
}

// Whether a value of kind AKind opens a container (Document, Array, JavaScriptWithScope),
// whose end operation consumes the comma after it, or ends the input (EndOfDocument). A
// mask over the kinds' codes: this test runs for every value.
bool OpensContainer(TtxBsonType AKind) {
  constexpr auto Bit = [](TtxBsonType AType) { return 1u << static_cast<unsigned>(AType); };
  constexpr unsigned kMask = Bit(TtxBsonType::EndOfDocument) | Bit(TtxBsonType::Document) |
                             Bit(TtxBsonType::Array) | Bit(TtxBsonType::JavaScriptWithScope);
  const auto K = static_cast<unsigned>(AKind);
  // The bound comes first because shifting a 32-bit mask by 32 or more is undefined; kinds with
  // such codes are simply not containers.
  return K < 32 && ((kMask >> K) & 1) != 0;
}

// In a document: the element's name and its colon into AName, or false at the "}".
bool ReadElementName(TJsonReaderCore& I, std::string& AName) {
  // A "}" is accepted wherever a name could stand, which is what lets a comma trail the last
  // element.
  const TToken& NameToken = I.PopToken();
  if (NameToken.Type == TTokenType::EndObject) return false;
  if (!NameToken.IsText()) I.ParseError("String or curly close brace (\"}\") expected");
  // Copied before the colon is popped, since NameToken refers to a token of the reader that the
  // next PopToken may overwrite.
  AName.assign(NameToken.Str.data(), NameToken.Str.size());
  if (I.PopToken().Type != TTokenType::Colon) I.ParseError("Colon (\":\") expected");
  return true;
}

}  // namespace

// Moves on to the next value and decodes it. For {"a":1,} the calls go: the first pops "{" and
// gives Document in state Value; after ReadStartDocument the second takes "a", the colon, 1 and
// the comma and gives Int32 in state Name; once the name and value are read, the third meets "}"
// and gives EndOfDocument.
TtxBsonType TtxJsonReader::ReadBsonType() {
  TJsonReaderCore& I = *FImpl;
  // FinishValue and AfterContainer return to Initial at top level, so a further value in the same
  // text can be read the same way.
  if (FState == TtxBsonReaderState::Initial || FState == TtxBsonReaderState::ScopeDocument)
    FState = TtxBsonReaderState::Type;
  if (FState != TtxBsonReaderState::Type) RaiseStateError();
  const TtxBsonContextType Ctx = I.Context();
  if (Ctx == TtxBsonContextType::Document && !ReadElementName(I, FCurrentName)) {
    FState = TtxBsonReaderState::EndOfDocument;
    FCurrentBsonType = TtxBsonType::EndOfDocument;
    return FCurrentBsonType;
  }
  const TToken& T = I.PopToken();
  // Tested before StartValue, which would reject the bracket. The kind is the same as for a
  // document's end; only the state tells the two apart.
  if (Ctx == TtxBsonContextType::Array && T.Type == TTokenType::EndArray) {
    FState = TtxBsonReaderState::EndOfArray;
    FCurrentBsonType = TtxBsonType::EndOfDocument;
    return FCurrentBsonType;
  }
  FCurrentBsonType = StartValue(I, T);
  // Commas between values are optional, and one may trail the last value. After a
  // container the end operations consume the comma.
  if ((Ctx == TtxBsonContextType::Document || Ctx == TtxBsonContextType::Array) &&
      !OpensContainer(FCurrentBsonType)) {
    // Looking ahead is harmless to the value, which is already decoded in FValue. Whatever is not
    // a comma goes back for the next ReadBsonType, so [1 2] reads as two items.
    const TToken& Next = I.PopToken();
    if (Next.Type != TTokenType::Comma) I.PushToken(Next);
  }
  // Within a document the name is held in FCurrentName and must be read or skipped before the
  // value; elsewhere the value is ready at once.
  FState = (Ctx == TtxBsonContextType::Document || Ctx == TtxBsonContextType::ScopeDocument)
               ? TtxBsonReaderState::Name
               : TtxBsonReaderState::Value;
  return FCurrentBsonType;
}

// May be called without ReadBsonType, which it then runs itself. At the end of a document there is
// no name and it raises. FCurrentName keeps its text.
std::string TtxJsonReader::ReadName() {
  if (FState == TtxBsonReaderState::Type) ReadBsonType();
  if (FState != TtxBsonReaderState::Name) FImpl->ParseError("Double quotes (\") expected");
  FState = TtxBsonReaderState::Value;
  return FCurrentName;
}

std::string TtxJsonReader::TakeName() {
  if (FState == TtxBsonReaderState::Type) ReadBsonType();
  if (FState != TtxBsonReaderState::Name) FImpl->ParseError("Double quotes (\") expected");
  FState = TtxBsonReaderState::Value;
  // Moved out to spare a copy; FCurrentName has no dependable content until the next element's
  // name is assigned to it.
  return std::move(FCurrentName);
}

// Does not fetch the next element by itself, unlike ReadName: ReadBsonType must have run.
void TtxJsonReader::SkipName() {
  if (FState != TtxBsonReaderState::Name) FImpl->ParseError("Double quotes (\") expected");
  FState = TtxBsonReaderState::Value;
}

// Sets the state that follows a value without children. It reads no token and leaves FValue alone,
// which is why the typed reads can call it first and return from FValue afterwards. Directly
// inside a JavaScriptWithScope context it raises, as only a document may stand there.
void TtxJsonReader::FinishValue() {
  switch (FImpl->Context()) {
    case TtxBsonContextType::TopLevel:
      FState = TtxBsonReaderState::Initial;
      break;
    case TtxBsonContextType::Document:
    case TtxBsonContextType::Array:
      FState = TtxBsonReaderState::Type;
      break;
    default:
      RaiseStateError();
  }
}

// Walks over the value with the same calls as reading it, so the skipped text is still parsed in
// full and malformed text raises. The state must be Value, hence SkipName before each nested call
// in a document.
void TtxJsonReader::SkipValue() {
  if (FState != TtxBsonReaderState::Value)
    FImpl->ParseError("Cannot read Bson/Json element in current state");
  switch (FCurrentBsonType) {
    case TtxBsonType::Document:
      ReadStartDocument();
      while (ReadBsonType() != TtxBsonType::EndOfDocument) {
        SkipName();
        SkipValue();
      }
      ReadEndDocument();
      break;
    case TtxBsonType::Array:
      ReadStartArray();
      while (ReadBsonType() != TtxBsonType::EndOfDocument) SkipValue();
      ReadEndArray();
      break;
    case TtxBsonType::JavaScriptWithScope:
      ReadJavaScriptWithScope();
      // Takes the state from ScopeDocument to Value, which SkipValue requires. Skipping the scope
      // document also closes the surrounding object, in ReadEndDocument.
      ReadBsonType();
      SkipValue();
      break;
    case TtxBsonType::EndOfDocument:
      break;
    default:
      FinishValue();
      break;
  }
}

bool TtxJsonReader::ReadBoolean() {
  VerifyBsonType(TtxBsonType::Boolean);
  FinishValue();
  return FImpl->FValue.Byte != 0;
}

std::int32_t TtxJsonReader::ReadInt32() {
  VerifyBsonType(TtxBsonType::Int32);
  FinishValue();
  return static_cast<std::int32_t>(FImpl->FValue.Int);
}

std::int64_t TtxJsonReader::ReadInt64() {
  VerifyBsonType(TtxBsonType::Int64);
  FinishValue();
  return FImpl->FValue.Int;
}

double TtxJsonReader::ReadDouble() {
  VerifyBsonType(TtxBsonType::Double);
  FinishValue();
  return FImpl->FValue.Dbl;
}

std::string TtxJsonReader::ReadString() {
  return std::string(ReadStringView());
}

// The view shows the reader's current value, so it must be used or copied before the next value is
// read.
std::string_view TtxJsonReader::ReadStringView() {
  VerifyBsonType(TtxBsonType::String);
  FinishValue();
  return FImpl->FValue.Str;
}

std::int64_t TtxJsonReader::ReadDateTime() {
  VerifyBsonType(TtxBsonType::DateTime);
  FinishValue();
  return FImpl->FValue.Int;
}

std::int64_t TtxJsonReader::ReadTimestamp() {
  VerifyBsonType(TtxBsonType::Timestamp);
  FinishValue();
  return FImpl->FValue.Int;
}

TtxObjectId TtxJsonReader::ReadObjectId() {
  VerifyBsonType(TtxBsonType::ObjectId);
  FinishValue();
  return FImpl->FValue.Oid;
}

TtxBsonBinaryData TtxJsonReader::ReadBinaryData() {
  VerifyBsonType(TtxBsonType::Binary);
  FinishValue();
  return TtxBsonBinaryData::Create(FImpl->FValue.Bytes,
                                   static_cast<TtxBsonBinarySubType>(FImpl->FValue.Byte));
}

TBytes TtxJsonReader::ReadBytes() {
  VerifyBsonType(TtxBsonType::Binary);
  // Checked before FinishValue, so after the error the value is still current and ReadBinaryData,
  // which takes every subtype, can read it.
  const auto SubType = static_cast<TtxBsonBinarySubType>(FImpl->FValue.Byte);
  if (SubType != TtxBsonBinarySubType::Binary && SubType != TtxBsonBinarySubType::OldBinary)
    FImpl->ParseError("Invalid binary type");
  FinishValue();
  return FImpl->FValue.Bytes;
}

std::string TtxJsonReader::ReadJavaScript() {
  VerifyBsonType(TtxBsonType::JavaScript);
  FinishValue();
  return std::string(FImpl->FValue.Str);
}

// Returns the code and opens the second half of the value: the caller must go on with the scope
// document. FinishValue is not called, since the value is complete only when ReadEndDocument has
// closed that scope.
std::string TtxJsonReader::ReadJavaScriptWithScope() {
  VerifyBsonType(TtxBsonType::JavaScriptWithScope);
  FImpl->PushContext(TtxBsonContextType::JavaScriptWithScope);
  FState = TtxBsonReaderState::ScopeDocument;
  return std::string(FImpl->FValue.Str);
}

void TtxJsonReader::ReadNull() {
  VerifyBsonType(TtxBsonType::Null);
  FinishValue();
}

void TtxJsonReader::ReadUndefined() {
  VerifyBsonType(TtxBsonType::Undefined);
  FinishValue();
}

void TtxJsonReader::ReadMaxKey() {
  VerifyBsonType(TtxBsonType::MaxKey);
  FinishValue();
}

void TtxJsonReader::ReadMinKey() {
  VerifyBsonType(TtxBsonType::MinKey);
  FinishValue();
}

std::string TtxJsonReader::ReadSymbol() {
  VerifyBsonType(TtxBsonType::Symbol);
  FinishValue();
  return std::string(FImpl->FValue.Str);
}

TtxBsonRegularExpression TtxJsonReader::ReadRegularExpression() {
  VerifyBsonType(TtxBsonType::RegularExpression);
  FinishValue();
  const auto& V = FImpl->FValue;
  // 1 means that pattern and options were decoded separately; otherwise Str is the whole
  // slash-delimited text, left to the one-argument Create to take apart.
  if (V.Byte == 1) return TtxBsonRegularExpression::Create(std::string(V.Str), V.Options);
  return TtxBsonRegularExpression::Create(V.Str);
}

// The opening bracket was consumed when ReadBsonType read the kind; what is left is to enter the
// context, which makes the next ReadBsonType accept "]".
void TtxJsonReader::ReadStartArray() {
  VerifyBsonType(TtxBsonType::Array);
  FImpl->PushContext(TtxBsonContextType::Array);
  FState = TtxBsonReaderState::Type;
}

void TtxJsonReader::ReadStartDocument() {
  VerifyBsonType(TtxBsonType::Document);
  FImpl->PushContext(TtxBsonContextType::Document);
  FState = TtxBsonReaderState::Type;
}

// After a container's end: the state by the context now on top, and a comma after the
// container consumed.
void TtxJsonReader::AfterContainer() {
  // The ended container's context must already be popped, as the choice depends on the one around
  // it. In {"a":[1],"b":2} the comma after "]" is taken here, because ReadBsonType had left it
  // when it returned Array.
  TJsonReaderCore& I = *FImpl;
  switch (I.Context()) {
    case TtxBsonContextType::TopLevel:
      FState = TtxBsonReaderState::Initial;
      break;
    case TtxBsonContextType::Document:
    case TtxBsonContextType::Array: {
      FState = TtxBsonReaderState::Type;
      const TToken& Next = I.PopToken();
      if (Next.Type != TTokenType::Comma) I.PushToken(Next);
      break;
    }
    default:
      RaiseStateError();
  }
}

void TtxJsonReader::ReadEndArray() {
  TJsonReaderCore& I = *FImpl;
  if (I.Context() != TtxBsonContextType::Array) I.ParseError("Close bracket (\"]\") expected");
  // Lets the caller end right after the last item without first asking for the next kind. If an
  // item is still there, the state becomes Value and the call raises: remaining items are not
  // skipped.
  if (FState == TtxBsonReaderState::Type) ReadBsonType();
  if (FState != TtxBsonReaderState::EndOfArray) I.ParseError("Close bracket (\"]\") expected");
  I.FContexts.pop_back();
  AfterContainer();
}

void TtxJsonReader::ReadEndDocument() {
  TJsonReaderCore& I = *FImpl;
  if (I.Context() != TtxBsonContextType::Document && I.Context() != TtxBsonContextType::ScopeDocument)
    I.ParseError("Curly close brace (\"}\") expected");
  if (FState == TtxBsonReaderState::Type) ReadBsonType();
  if (FState != TtxBsonReaderState::EndOfDocument) I.ParseError("Curly close brace (\"}\") expected");
  I.FContexts.pop_back();
  // The document just closed was the scope of a JavaScript value, whose enclosing object has its
  // own "}" still to come. Both contexts are popped before AfterContainer, so that it sees the
  // container holding the whole value.
  if (I.Context() == TtxBsonContextType::JavaScriptWithScope) {
    I.FContexts.pop_back();
    I.VerifyToken('}');
  }
  AfterContainer();
}

// --- Entry points --------------------------------------------------------------------

namespace {

// One value (THandle TtxBsonValue) or document (TtxBsonDocument) of a whole text: the fast
// path first, the full reader when it gives up. AText is a std::string_view, or a
// std::string that the full reader takes over.
template <class THandle, class TText>
THandle ReadWhole(TText&& AText) {
  constexpr bool ADocument = std::is_same_v<THandle, TtxBsonDocument>;
  // A null result means only that the fast path gave up, not that the text is wrong; errors are
  // raised by the full reader below. AText is passed as a view here and moved from only
  // afterwards, so the text is still intact for the second reading.
  if (TValue* V = ParsePlainJson(AText, ADocument)) {
    if constexpr (ADocument)
      return THandle::Adopt(static_cast<TValueDocument*>(V));
    else
      return THandle::Adopt(V);
  }
  TtxJsonReader Reader(std::forward<TText>(AText));
  if constexpr (ADocument)
    return Reader.ReadDocument();
  else
    return Reader.ReadValue();
}

// Parse without raising: false and a nil AHandle when it fails.
template <class THandle>
bool TryReadWhole(std::string_view AJson, THandle& AHandle) noexcept {
  // Everything is caught, since an exception leaving a noexcept function would end the program. On
  // failure the handle loses whatever it held before the call.
  try {
    AHandle = ReadWhole<THandle>(AJson);
    return true;
  } catch (...) {
    AHandle.SetNil();
    return false;
  }
}

}  // namespace

TtxBsonValue TtxBsonValue::Parse(std::string_view AJson) {
  return ReadWhole<TtxBsonValue>(AJson);
}

bool TtxBsonValue::TryParse(std::string_view AJson, TtxBsonValue& AValue) noexcept {
  return TryReadWhole(AJson, AValue);
}

TtxBsonValue TtxBsonValue::LoadFromJsonFile(const std::string& AFileName) {
  const TtxFileText File(AFileName);
  // File is a named local so that it lives until parsing is done.
  return ReadWhole<TtxBsonValue>(File.Text());
}

TtxBsonValue TtxBsonValue::LoadFromJsonStream(std::istream& AStream) {
  // The text is a temporary, so if the full reader is needed it takes the string over instead of
  // copying it.
  return ReadWhole<TtxBsonValue>(txReadStreamText(AStream));
}

// The root must be a document: for [1] the fast path is told to accept documents only, and
// ReadDocument then raises invalid data.
TtxBsonDocument TtxBsonDocument::Parse(std::string_view AJson) {
  return ReadWhole<TtxBsonDocument>(AJson);
}

bool TtxBsonDocument::TryParse(std::string_view AJson, TtxBsonDocument& ADocument) noexcept {
  return TryReadWhole(AJson, ADocument);
}

TtxBsonDocument TtxBsonDocument::LoadFromJsonFile(const std::string& AFileName) {
  const TtxFileText File(AFileName);
  return ReadWhole<TtxBsonDocument>(File.Text());
}

TtxBsonDocument TtxBsonDocument::LoadFromJsonStream(std::istream& AStream) {
  return ReadWhole<TtxBsonDocument>(txReadStreamText(AStream));
}

}  // namespace tx
