// The writer base (TtxBsonBaseWriter): the name kept for the next value, the named forms
// of the writes (WriteName, then the write) and WriteValue, which walks a value with the
// writer itself as the sink. The formats run the same walk with sinks of their own
// (Tarnix.Bson.IO.JsonWriter.cpp, Tarnix.Bson.IO.BsonWriter.cpp).
#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.IO.WriterWalk.h"
#include "platform/Exceptions.h"

namespace tx {

using namespace bson_detail;

// Keeps the order between names and values: a name is accepted only in state Name and moves the
// writer to state Value, and any other order ends here in an exception. Each named write stores
// its name through WriteName and then calls the unnamed overload, which takes no name and so
// depends on that earlier step. Whole values take another path, from WriteValue through
// DoWriteValue into the shared walk.
void TtxBsonBaseWriter::RaiseStateError() {
  throw plat::EInvalidOperation("Cannot write Bson/Json element in current state");
}

// Copies the name, so the caller's buffer may go away before the value is written. The state is
// checked before anything changes, so a refused call leaves the pending name as it was.
void TtxBsonBaseWriter::WriteName(std::string_view AName) {
  if (FState != TtxBsonWriterState::Name) RaiseStateError();
  FNameStore.assign(AName.data(), AName.size());
  // Must follow the assign, which may move the string's storage and leave an earlier view
  // dangling.
  FName = FNameStore;
  FState = TtxBsonWriterState::Value;
}

// Keeps only the view, without a copy: the characters behind AName must stay alive and unchanged
// until the value's write has used FName.
void TtxBsonBaseWriter::WriteNameView(std::string_view AName) {
  if (FState != TtxBsonWriterState::Name) RaiseStateError();
  FName = AName;
  FState = TtxBsonWriterState::Value;
}

void TtxBsonBaseWriter::WriteBytes(const TBytes& ABytes) {
  WriteBinaryData(TtxBsonBinaryData::Create(ABytes, TtxBsonBinarySubType::Binary));
}

void TtxBsonBaseWriter::WriteValue(const TtxBsonValue& AValue) {
  // Checked here because DoWriteValue hands the bare pointer to the walk without a test of its
  // own.
  if (AValue.IsNil()) throw plat::EArgumentNilException("Argument must not be nil");
  DoWriteValue(AValue.Impl());
}

void TtxBsonBaseWriter::DoWriteValue(const TValue* AValue) {
  // The reference as template argument makes the walk act on this writer and its state, not on a
  // copy.
  Walk<TtxBsonBaseWriter&>(*this, AValue);
}

void TtxBsonBaseWriter::WriteBinaryData(std::string_view AName, const TtxBsonBinaryData& AValue) {
  WriteName(AName);
  WriteBinaryData(AValue);
}
void TtxBsonBaseWriter::WriteRegularExpression(std::string_view AName,
                                               const TtxBsonRegularExpression& AValue) {
  WriteName(AName);
  WriteRegularExpression(AValue);
}
void TtxBsonBaseWriter::WriteBoolean(std::string_view AName, bool AValue) {
  WriteName(AName);
  WriteBoolean(AValue);
}
// For example, WriteInt32("n", 5) in state Name stores "n", moves to Value and then passes on 5;
// in state Value it throws before 5 is passed on.
void TtxBsonBaseWriter::WriteInt32(std::string_view AName, std::int32_t AValue) {
  WriteName(AName);
  WriteInt32(AValue);
}
void TtxBsonBaseWriter::WriteInt64(std::string_view AName, std::int64_t AValue) {
  WriteName(AName);
  WriteInt64(AValue);
}
void TtxBsonBaseWriter::WriteDouble(std::string_view AName, double AValue) {
  WriteName(AName);
  WriteDouble(AValue);
}
void TtxBsonBaseWriter::WriteString(std::string_view AName, std::string_view AValue) {
  WriteName(AName);
  WriteString(AValue);
}
void TtxBsonBaseWriter::WriteDateTime(std::string_view AName, std::int64_t AMillisecondsSinceEpoch) {
  WriteName(AName);
  WriteDateTime(AMillisecondsSinceEpoch);
}
void TtxBsonBaseWriter::WriteBytes(std::string_view AName, const TBytes& ABytes) {
  WriteName(AName);
  // The unnamed WriteBytes wraps the bytes as sub-type Binary; the name is already stored, so it
  // must not be given again on the way.
  WriteBytes(ABytes);
}
void TtxBsonBaseWriter::WriteTimestamp(std::string_view AName, std::int64_t AValue) {
  WriteName(AName);
  WriteTimestamp(AValue);
}
void TtxBsonBaseWriter::WriteObjectId(std::string_view AName, const TtxObjectId& AValue) {
  WriteName(AName);
  WriteObjectId(AValue);
}
void TtxBsonBaseWriter::WriteJavaScript(std::string_view AName, std::string_view ACode) {
  WriteName(AName);
  WriteJavaScript(ACode);
}
void TtxBsonBaseWriter::WriteJavaScriptWithScope(std::string_view AName, std::string_view ACode) {
  WriteName(AName);
  WriteJavaScriptWithScope(ACode);
}
void TtxBsonBaseWriter::WriteNull(std::string_view AName) {
  WriteName(AName);
  WriteNull();
}
void TtxBsonBaseWriter::WriteUndefined(std::string_view AName) {
  WriteName(AName);
  WriteUndefined();
}
void TtxBsonBaseWriter::WriteMaxKey(std::string_view AName) {
  WriteName(AName);
  WriteMaxKey();
}
void TtxBsonBaseWriter::WriteMinKey(std::string_view AName) {
  WriteName(AName);
  WriteMinKey();
}
void TtxBsonBaseWriter::WriteSymbol(std::string_view AName, std::string_view AValue) {
  WriteName(AName);
  WriteSymbol(AValue);
}
// The name belongs to the array as a whole; its items and its end are left to later calls.
void TtxBsonBaseWriter::WriteStartArray(std::string_view AName) {
  WriteName(AName);
  WriteStartArray();
}
void TtxBsonBaseWriter::WriteStartDocument(std::string_view AName) {
  WriteName(AName);
  WriteStartDocument();
}

}  // namespace tx
