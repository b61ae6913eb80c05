// Readers and writers of the document model.
//
// TtxBsonBaseReader is the reader base shared by every input format; TtxJsonReader reads
// JSON text and TtxBsonReader binary documents (below, each with its own contract).
//
// TtxBsonBaseWriter is the writer base shared by every output format: it keeps the
// writer's state and pending name and walks whole values (documents, arrays, scalars)
// through the format's primitive write operations, without native recursion. TtxJsonWriter
// writes JSON text in strict or shell mode, compact or pretty; TtxBsonWriter binary
// documents. Everything it writes in either mode reads back to an equal value (text that
// is not valid UTF-8 comes back with U+FFFD in place of the bad bytes); to that end shell
// mode writes a regular expression as /pattern/options where that reads back, and as
// RegExp("pattern", "options") where it would not (options other than i, m, s, x; a
// pattern ending in a backslash or holding a backslash-escaped "/", a NUL, or "(?:)"
// itself).
//
// Writers belong to one thread at a time and hold no lock.
//
// Errors: a write in a state that does not allow it raises plat::EInvalidOperation
// "Cannot write Bson/Json element in current state" and writes nothing; WriteValue of a
// nil value raises plat::EArgumentNilException "Argument must not be nil"; a shell-mode
// GUID text from binary data that does not hold 16 bytes raises
// plat::EArgumentOutOfRangeException "Argument out of range". A failed write leaves the
// text written before it; the writer is not meant to be used further after a failure.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/Tarnix.Bson.h"
#include "platform/Exceptions.h"

namespace tx {

namespace bson_detail {
class TJsonReaderCore;
class TJsonToBsonEmitter;
struct TBsonCursor;
}  // namespace bson_detail

enum class TtxBsonWriterState : std::uint8_t {
  Initial = 0,
  Name = 1,           // a name or the end of the document is expected
  Value = 2,          // a value is expected
  ScopeDocument = 3,  // the scope document of a JavaScript-with-scope value is expected
  Done = 4,
  Closed = 5,
};

enum class TtxBsonContextType : std::uint8_t {
  TopLevel = 0,
  Document = 1,
  Array = 2,
  JavaScriptWithScope = 3,
  ScopeDocument = 4,
};

// --- Writers -------------------------------------------------------------------------

// The operations every writer offers. A format implements the primitive writes (the
// virtual ones); the base supplies WriteName, the named forms and the walks over values.
class TtxBsonBaseWriter {
 public:
  TtxBsonBaseWriter() = default;
  TtxBsonBaseWriter(const TtxBsonBaseWriter&) = delete;
  TtxBsonBaseWriter& operator=(const TtxBsonBaseWriter&) = delete;
  virtual ~TtxBsonBaseWriter() = default;

  TtxBsonWriterState State() const noexcept { return FState; }

  // Writes a whole value: scalars by their write operation, documents and arrays
  // element by element (iteratively, so any depth is safe). A nil value raises
  // EArgumentNilException "Argument must not be nil".
  void WriteValue(const TtxBsonValue& AValue);

  // Only in state Name: keeps (a copy of) the name for the next value and moves to state
  // Value.
  void WriteName(std::string_view AName);

  virtual void WriteBoolean(bool AValue) = 0;
  virtual void WriteInt32(std::int32_t AValue) = 0;
  virtual void WriteInt64(std::int64_t AValue) = 0;
  virtual void WriteDouble(double AValue) = 0;
  virtual void WriteString(std::string_view AValue) = 0;
  virtual void WriteDateTime(std::int64_t AMillisecondsSinceEpoch) = 0;
  virtual void WriteTimestamp(std::int64_t AValue) = 0;
  virtual void WriteObjectId(const TtxObjectId& AValue) = 0;
  virtual void WriteJavaScript(std::string_view ACode) = 0;
  // Starts a JavaScript-with-scope value; the scope follows as a document
  // (WriteStartDocument ... WriteEndDocument), whose end closes the whole value.
  virtual void WriteJavaScriptWithScope(std::string_view ACode) = 0;
  virtual void WriteNull() = 0;
  virtual void WriteUndefined() = 0;
  virtual void WriteMaxKey() = 0;
  virtual void WriteMinKey() = 0;
  virtual void WriteSymbol(std::string_view AName) = 0;
  virtual void WriteStartArray() = 0;
  virtual void WriteEndArray() = 0;
  virtual void WriteStartDocument() = 0;
  virtual void WriteEndDocument() = 0;
  virtual void WriteBinaryData(const TtxBsonBinaryData& AValue) = 0;
  virtual void WriteRegularExpression(const TtxBsonRegularExpression& AValue) = 0;

  // Binary data of sub-type Binary holding the bytes.
  void WriteBytes(const TBytes& ABytes);

  // The named forms: WriteName(AName) followed by the write.
  void WriteBinaryData(std::string_view AName, const TtxBsonBinaryData& AValue);
  void WriteRegularExpression(std::string_view AName, const TtxBsonRegularExpression& AValue);
  void WriteBoolean(std::string_view AName, bool AValue);
  void WriteInt32(std::string_view AName, std::int32_t AValue);
  void WriteInt64(std::string_view AName, std::int64_t AValue);
  void WriteDouble(std::string_view AName, double AValue);
  void WriteString(std::string_view AName, std::string_view AValue);
  void WriteDateTime(std::string_view AName, std::int64_t AMillisecondsSinceEpoch);
  void WriteBytes(std::string_view AName, const TBytes& ABytes);
  void WriteTimestamp(std::string_view AName, std::int64_t AValue);
  void WriteObjectId(std::string_view AName, const TtxObjectId& AValue);
  void WriteJavaScript(std::string_view AName, std::string_view ACode);
  void WriteJavaScriptWithScope(std::string_view AName, std::string_view ACode);
  void WriteNull(std::string_view AName);
  void WriteUndefined(std::string_view AName);
  void WriteMaxKey(std::string_view AName);
  void WriteMinKey(std::string_view AName);
  void WriteSymbol(std::string_view AName, std::string_view AValue);
  void WriteStartArray(std::string_view AName);
  void WriteStartDocument(std::string_view AName);

 protected:
  [[noreturn]] static void RaiseStateError();

  // WriteName without the copy, for names that outlive the next write (the walk).
  void WriteNameView(std::string_view AName);

  // WriteValue of a non-nil value: the walk with this writer as its sink. A format
  // overrides it only to run the same walk with a sink of its own.
  virtual void DoWriteValue(const bson_detail::TValue* AValue);

  // The one walk over values: depth first, with the open containers on a stack of its
  // own, so any depth is safe. It drives ASink, which offers
  //   BeginElement(Name, Value)  before each element of a document (the name lives as
  //                           long as the tree, past the write of the value);
  //   BeginItem(Value)        before each item of an array;
  //   the writes of this class's scalars, WriteStartDocument, WriteEndDocument,
  //   WriteStartArray and WriteEndArray, by the same names;
  //   StartJavaScriptWithScope(Code)  opens such a value up to the start of its scope,
  //                           whose WriteEndDocument then closes the whole value.
  //   WriteDoubleArray(Array), optional: writes an array whose items are all doubles
  //                           whole and answers true, or writes nothing and answers false
  //                           (the walk then opens the array as any other).
  // A writer is such a sink itself, through its checked operations (the members below),
  // and passes itself by reference (Walk<TtxBsonBaseWriter&>). A format may pass a sink
  // of its own that leaves out the checks a walk makes needless: a small handle onto the
  // writer, taken by value, so that the walk keeps it in registers across the calls it
  // makes for each value (such a sink's steps that are not inlined take the writer, not
  // the sink). Defined in bson/internal/Tarnix.Bson.IO.WriterWalk.h.
  template <class TSink>
  static void Walk(TSink ASink, const bson_detail::TValue* AValue);

  // The writer as the walk's sink.
  void BeginElement(std::string_view AName, const bson_detail::TValue*) { WriteNameView(AName); }
  void BeginItem(const bson_detail::TValue*) noexcept {}
  void StartJavaScriptWithScope(std::string_view ACode) {
    WriteJavaScriptWithScope(ACode);
    WriteStartDocument();
  }

  TtxBsonWriterState FState = TtxBsonWriterState::Initial;
  std::string_view FName;  // the name given by the last WriteName, used by the next value

 private:
  // The walk's steps (bson/internal/Tarnix.Bson.IO.WriterWalk.h).
  struct TWalkFrame;
  template <class TSink>
  static const bson_detail::TValue* WalkValue(TSink& ASink, const bson_detail::TValue* AValue);
  template <class TSink>
  static void WalkOtherScalar(TSink ASink, const bson_detail::TValue* AValue);
  template <class TSink>
  static void WalkNumbers(TSink& ASink, const bson_detail::TValueArray& AArray);
  template <class TSink>
  static const bson_detail::TValue* WalkNext(TSink& ASink, std::vector<TWalkFrame>& AStack);

  std::string FNameStore;  // the copy behind FName after a public WriteName
};

// Writes JSON text. Text is kept in one growing buffer; ToJson answers everything written
// so far, and writing may go on afterwards. A writer given an output stream instead passes
// its text on to the stream in pieces of about 64 KiB as it is produced (so a large
// document is never held twice), and ToJson/Text answer only what it has not passed on
// yet; Flush passes that on too. Errors of the stream are the stream's state: the writer
// neither raises nor checks them. Output is pure ASCII: every character above
// 127 is written as \uXXXX per UTF-16 code unit (two escapes beyond the basic plane);
// a byte that is not part of valid UTF-8 is written as \ufffd.
//
// Pretty printing puts each document element on its own line; arrays stay on one line.
// The indentation of a line is proportional to its depth, so pretty text of very deep
// documents grows with the square of the depth.
class TtxJsonWriter final : public TtxBsonBaseWriter {
 public:
  TtxJsonWriter() : TtxJsonWriter(TtxJsonWriterSettings::Default()) {}
  explicit TtxJsonWriter(const TtxJsonWriterSettings& ASettings);
  // AOutput must outlive the writer; the writer does not flush it at the end: call Flush.
  TtxJsonWriter(const TtxJsonWriterSettings& ASettings, std::ostream& AOutput);
  ~TtxJsonWriter() override;

  // Passes the text not yet passed on to the output stream (nothing without one).
  void Flush();

  // The text written so far.
  std::string ToJson() const { return std::string(FBuffer, FSize); }
  std::string_view Text() const noexcept { return std::string_view(FBuffer, FSize); }
  // Appends AJson as it is: no state check, no separator.
  void WriteRaw(std::string_view AJson) { Append(AJson.data(), AJson.size()); }
  // Room for ABytes more text at once. Room above 256 KiB is taken in whole pages
  // (platform/Pages.h), and the text stays in pages from then on: for a large text that a
  // fresh process writes once, where a heap block growing in small pages costs a fault
  // per page.
  void ReserveText(size_t ABytes);
  // The value of the whole JSON text AJson, written as WriteValue(TtxBsonValue::Parse(AJson))
  // writes it: the same text, the same errors. Answers false, having written nothing, when
  // the text holds no value (Parse answers nil). Plain JSON goes from the text to the
  // writer without a document model, so a large text costs no tree of values; whatever
  // else the text holds (an extension of the reader, a repeated name, an error) is read
  // with the full reader. The value's text is held in the writer until it is whole, also
  // with an output stream (so that a text that fails leaves nothing behind): a large
  // text takes memory of its own size, in whole pages (platform/Pages.h).
  bool WriteJson(std::string_view AJson);

  using TtxBsonBaseWriter::WriteBinaryData;
  using TtxBsonBaseWriter::WriteBoolean;
  using TtxBsonBaseWriter::WriteDateTime;
  using TtxBsonBaseWriter::WriteDouble;
  using TtxBsonBaseWriter::WriteInt32;
  using TtxBsonBaseWriter::WriteInt64;
  using TtxBsonBaseWriter::WriteJavaScript;
  using TtxBsonBaseWriter::WriteJavaScriptWithScope;
  using TtxBsonBaseWriter::WriteMaxKey;
  using TtxBsonBaseWriter::WriteMinKey;
  using TtxBsonBaseWriter::WriteNull;
  using TtxBsonBaseWriter::WriteObjectId;
  using TtxBsonBaseWriter::WriteRegularExpression;
  using TtxBsonBaseWriter::WriteStartArray;
  using TtxBsonBaseWriter::WriteStartDocument;
  using TtxBsonBaseWriter::WriteString;
  using TtxBsonBaseWriter::WriteSymbol;
  using TtxBsonBaseWriter::WriteTimestamp;
  using TtxBsonBaseWriter::WriteUndefined;

  void WriteBoolean(bool AValue) override;
  void WriteInt32(std::int32_t AValue) override;
  void WriteInt64(std::int64_t AValue) override;
  void WriteDouble(double AValue) override;
  void WriteString(std::string_view AValue) override;
  void WriteDateTime(std::int64_t AMillisecondsSinceEpoch) override;
  void WriteTimestamp(std::int64_t AValue) override;
  void WriteObjectId(const TtxObjectId& AValue) override;
  void WriteJavaScript(std::string_view ACode) override;
  void WriteJavaScriptWithScope(std::string_view ACode) override;
  void WriteNull() override;
  void WriteUndefined() override;
  void WriteMaxKey() override;
  void WriteMinKey() override;
  void WriteSymbol(std::string_view AName) override;
  void WriteStartArray() override;
  void WriteEndArray() override;
  void WriteStartDocument() override;
  void WriteEndDocument() override;
  void WriteBinaryData(const TtxBsonBinaryData& AValue) override;
  void WriteRegularExpression(const TtxBsonRegularExpression& AValue) override;

 protected:
  void DoWriteValue(const bson_detail::TValue* AValue) override;

 private:
  // The operations without the state checks: those that are the same in every layout,
  // and with them the separators and the closing of documents in compact (APretty false)
  // or pretty layout. A layout is the sink of the walk; each checked operation runs one
  // after its check.
  class TText;
  template <bool APretty>
  class TLayout;
  // The plain parser's builder that writes what it reads (WriteJson).
  template <bool APretty>
  class TPlainText;
  // WriteJson's direct path: false, with the writer as it was, when the plain parser
  // gives up.
  bool WritePlainJson(std::string_view AJson);

  struct TContext {
    TtxBsonContextType FContextType;
    bool FHasElements;
    std::int32_t FDepth;  // indentation in units of the settings' Indent
  };

  void CheckScalarState() const {
    if (FState != TtxBsonWriterState::Initial && FState != TtxBsonWriterState::Value) [[unlikely]]
      RaiseStateError();
  }
  // Runs AWrite(TLayout&) in the layout of the settings.
  template <class TWrite>
  void InLayout(const TWrite& AWrite);
  // The separator before a value, in the layout of the settings.
  void WriteSeparator();
  // A value's operation: the state check, the separator, AWrite(TText&), the next state.
  template <class TWrite>
  void WriteChecked(const TWrite& AWrite);
  void SetNextState() noexcept;
  void PushContext(TtxBsonContextType AType);
  // '[' or '{' and the context pushed for it.
  void OpenContainer(char ABracket, TtxBsonContextType AType);
  void EndArray();
  void WriteIndentation(std::int32_t ADepth);

  // The text of each kind, without separator.
  void AppendBoolean(bool AValue);
  template <class TInt>
  void AppendDecimal(TInt AValue);
  void AppendInt64(std::int64_t AValue);
  void AppendNumberLong(std::int64_t AValue);
  void AppendDouble(double AValue);
  [[gnu::noinline]] void AppendDoubleAfterGrow(double AValue);
  // '[', the doubles separated by ", ", ']' when every item of AArray is a double;
  // answers false, having written nothing, when one is not.
  bool AppendDoubleArray(const bson_detail::TValueArray* AArray);
  void AppendDateTime(std::int64_t AMillisecondsSinceEpoch);
  void AppendTimestamp(std::int64_t AValue);
  void AppendObjectId(const TtxObjectId& AValue);
  // AShell in shell mode, AStrict in strict mode.
  template <size_t NShell, size_t NStrict>
  void AppendKeyword(const char (&AShell)[NShell], const char (&AStrict)[NStrict]);
  // APrefix, AText quoted, " }": code and symbols.
  template <size_t N>
  void AppendTagged(const char (&APrefix)[N], std::string_view AText);
  void AppendBinaryData(const TtxBsonBinaryData& AValue);
  void AppendRegularExpression(const TtxBsonRegularExpression& AValue);
  // Raises what AppendBinaryData would raise for AValue (EArgumentOutOfRangeException for
  // a shell GUID from data that does not hold 16 bytes), before anything is written.
  void CheckBinaryText(const bson_detail::TValueBinaryData& AValue) const;

  // A double quote, AText escaped, a double quote.
  void WriteQuoted(std::string_view AText);
  // The same at AOut, followed by ASuffix instead of the closing quote alone; AOut has room
  // for the whole text when it needs no escape (1 + size + ASuffix's length).
  template <size_t N>
  void WriteQuotedAt(char* AOut, std::string_view AText, const char (&ASuffix)[N]);
  void WriteEscaped(std::string_view AText);

  void Grow(size_t ANeeded);
  // Moves the text to a buffer of ACapacity bytes (in pages when APages and it is large).
  void Resize(size_t ACapacity, bool APages);
  char* Reserve(size_t ACount) {
    if (FCapacity - FSize < ACount) [[unlikely]]
      Grow(ACount);
    return FBuffer + FSize;
  }
  void Append(const char* AText, size_t ACount) {
    char* P = Reserve(ACount);
    std::memcpy(P, AText, ACount);
    FSize += ACount;
  }
  void Append(std::string_view AText) { Append(AText.data(), AText.size()); }
  // The pieces one after the other.
  template <class... TPieces>
  void AppendAll(const TPieces&... APieces) {
    (Append(std::string_view(APieces)), ...);
  }
  template <size_t N>
  void AppendLiteral(const char (&AText)[N]) {
    Append(AText, N - 1);
  }
  void Append(char AChar) {
    *Reserve(1) = AChar;
    ++FSize;
  }

  TtxJsonWriterSettings FSettings;
  char* FBuffer = nullptr;  // malloc'ed, or pages (FPages); FSize bytes of text, FCapacity allocated
  size_t FSize = 0;
  size_t FCapacity = 0;
  bool FPages = false;                  // FBuffer is plat::AllocatePages(FCapacity)
  bool FHold = false;                   // growing keeps the text (WriteJson's direct path)
  std::ostream* FOutput = nullptr;      // not owned; where full buffers go, if set
  std::vector<TContext> FContextStack;  // the top is the current context
};

// Writes binary documents (BSON): little-endian numbers, length-prefixed documents, arrays
// whose element names are their indexes. Bytes go to one growing buffer; ToBson answers
// everything written so far. Documents may follow each other back to back; nothing else
// stands at the top level (a scalar there raises the state error, as does every write in a
// state that does not allow it, before anything is written).
//
// Text is written as valid UTF-8: a byte of a name or text that does not start a valid
// character is written as U+FFFD. Names, regular-expression patterns and options are
// zero-terminated in the format, so one that holds a zero character raises
// plat::EArgumentException and writes nothing of its element; so does output beyond the
// format's 2 GiB (plat::EInvalidOperation "Bson data larger than 2 GiB"). Binary data of
// sub-type OldBinary is written as sub-type Binary.
class TtxBsonWriter final : public TtxBsonBaseWriter {
 public:
  TtxBsonWriter();
  ~TtxBsonWriter() override;

  // The bytes written so far.
  TBytes ToBson() const { return TBytes(FBuffer, FBuffer + FSize); }
  std::span<const std::uint8_t> Bytes() const noexcept { return {FBuffer, FSize}; }
  // Room for ABytes more at once. Room above 256 KiB is taken in whole pages
  // (platform/Pages.h), and the bytes stay in pages from then on: for a large output that
  // a fresh process writes once, where a heap block growing in small pages costs a fault
  // per page. Beyond the format's 2 GiB it raises as an append would.
  void ReserveBytes(size_t ABytes);
  // Appends ADocument, the bytes of one whole document, as the next value: at the top level
  // (states Initial, Done), as an element (state Value) or as the scope of a JavaScript with
  // scope. Bytes that do not frame one document (size field, length, final zero) raise
  // plat::EArgumentException "Invalid argument".
  void WriteRawBsonDocument(std::span<const std::uint8_t> ADocument);

  using TtxBsonBaseWriter::WriteBinaryData;
  using TtxBsonBaseWriter::WriteBoolean;
  using TtxBsonBaseWriter::WriteDateTime;
  using TtxBsonBaseWriter::WriteDouble;
  using TtxBsonBaseWriter::WriteInt32;
  using TtxBsonBaseWriter::WriteInt64;
  using TtxBsonBaseWriter::WriteJavaScript;
  using TtxBsonBaseWriter::WriteJavaScriptWithScope;
  using TtxBsonBaseWriter::WriteMaxKey;
  using TtxBsonBaseWriter::WriteMinKey;
  using TtxBsonBaseWriter::WriteNull;
  using TtxBsonBaseWriter::WriteObjectId;
  using TtxBsonBaseWriter::WriteRegularExpression;
  using TtxBsonBaseWriter::WriteStartArray;
  using TtxBsonBaseWriter::WriteStartDocument;
  using TtxBsonBaseWriter::WriteString;
  using TtxBsonBaseWriter::WriteSymbol;
  using TtxBsonBaseWriter::WriteTimestamp;
  using TtxBsonBaseWriter::WriteUndefined;

  void WriteBoolean(bool AValue) override;
  void WriteInt32(std::int32_t AValue) override;
  void WriteInt64(std::int64_t AValue) override;
  void WriteDouble(double AValue) override;
  void WriteString(std::string_view AValue) override;
  void WriteDateTime(std::int64_t AMillisecondsSinceEpoch) override;
  void WriteTimestamp(std::int64_t AValue) override;
  void WriteObjectId(const TtxObjectId& AValue) override;
  void WriteJavaScript(std::string_view ACode) override;
  void WriteJavaScriptWithScope(std::string_view ACode) override;
  void WriteNull() override;
  void WriteUndefined() override;
  void WriteMaxKey() override;
  void WriteMinKey() override;
  void WriteSymbol(std::string_view AName) override;
  void WriteStartArray() override;
  void WriteEndArray() override;
  void WriteStartDocument() override;
  void WriteEndDocument() override;
  void WriteBinaryData(const TtxBsonBinaryData& AValue) override;
  void WriteRegularExpression(const TtxBsonRegularExpression& AValue) override;

 protected:
  void DoWriteValue(const bson_detail::TValue* AValue) override;

 private:
  // The writes without state checks, for the walk of whole values (a walk makes only
  // valid calls); each checked operation runs one after its check.
  class TSink;
  // The direct path from JSON text (txJsonToBson) writes with the same appends.
  friend class bson_detail::TJsonToBsonEmitter;

  struct TContext {
    std::int32_t FStartPosition;  // where the container's int32 size stands
    std::int32_t FIndex;          // the next array element's index
    TtxBsonContextType FContextType;
  };

  // The element's type byte and name (the pending name, or the next index in an array),
  // after the state check of a value; raises before anything is written.
  void WriteElementHeader(TtxBsonType AType);
  void SetNextState() noexcept;
  // Opens a container of AType at the end of the output: its context and a size to fill in.
  void OpenContainer(TtxBsonContextType AType);
  // Closes the container on top with its final zero, or (AZero false) without one: a
  // JavaScript with scope, which ends with its scope.
  void CloseContainer(bool AZero);
  // After a document or a raw document: closes a JavaScript with scope that it was the
  // scope of, then sets the next state (Done at the top level).
  void AfterDocument();

  std::uint8_t* Reserve(size_t ACount) {
    if (FCapacity - FSize < ACount) [[unlikely]]
      Grow(ACount);
    return FBuffer + FSize;
  }
  void Grow(size_t ANeeded);
  // Moves the bytes to a buffer of ACapacity bytes (in pages when APages and it is large).
  void Resize(size_t ACapacity, bool APages);
  void AppendByte(std::uint8_t AByte) {
    *Reserve(1) = AByte;
    ++FSize;
  }
  void AppendInt32(std::int32_t AValue);
  void AppendInt64(std::int64_t AValue);
  void AppendBytes(const void* AData, size_t ACount);
  // The pieces of the format: a name or other zero-terminated text (AWhat names it in the
  // error for a zero character), a length-prefixed text, binary data, a regular expression.
  void AppendCString(std::string_view AText, const char* AWhat);
  void AppendString(std::string_view AText);
  void AppendValidString(std::string_view AText);  // AText known to be valid UTF-8
  void AppendIndexName(std::int32_t AIndex);
  void AppendBinary(const bson_detail::TValueBinaryData& AValue);
  void AppendRegularExpression(const TtxBsonRegularExpression& AValue);

  std::uint8_t* FBuffer = nullptr;  // malloc'ed, or pages (FPages); FSize bytes written, FCapacity allocated
  size_t FSize = 0;
  size_t FCapacity = 0;
  bool FPages = false;                  // FBuffer is plat::AllocatePages(FCapacity)
  std::vector<TContext> FContextStack;  // the open containers, innermost last
  std::string FScratch;                 // text made valid UTF-8
};

// --- Readers -------------------------------------------------------------------------

enum class TtxBsonReaderState : std::uint8_t {
  Initial = 0,
  Type = 1,   // the kind of the next element is to be read
  Name = 2,   // its name is pending
  Value = 3,  // its value is pending
  ScopeDocument = 4,
  EndOfDocument = 5,
  EndOfArray = 6,
  Done = 7,
  Closed = 8,
};

// A syntax error in JSON text, with the line (from 1), the column (characters from the
// start of that line, so 0 at its start) and the position (characters from the start of
// the text) where it was found; on the first line column and position are equal. The
// message is "(line:column) text".
class EtxJsonParserError : public plat::Exception {
 public:
  EtxJsonParserError(const std::string& AText, std::int32_t ALineNumber, std::int32_t AColumnNumber,
                     std::int32_t APosition);
  const char* ClassName() const noexcept override { return "EtxJsonParserError"; }
  std::int32_t LineNumber() const noexcept { return FLineNumber; }
  std::int32_t ColumnNumber() const noexcept { return FColumnNumber; }
  std::int32_t Position() const noexcept { return FPosition; }

 private:
  std::int32_t FLineNumber, FColumnNumber, FPosition;
};

// The reader base shared by every input format: the reader's state, the kind and name
// of the current element, and the building of whole documents, arrays and values from
// the format's primitive reads.
//
// Errors: a read in a state or context that does not allow it raises
// plat::EInvalidOperation "Cannot read Bson/Json element in current state"; a read of
// another kind than the current one raises plat::EInvalidOperation "Bson/Json data is
// invalid"; a repeated name in a document raises plat::EInvalidOperation "Duplicates not
// allowed". The formats add their own syntax errors. A reader is not used further after
// an error. One thread at a time.
class TtxBsonBaseReader {
 public:
  // A saved reading position (GetBookmark); each format derives its own.
  struct TBookmark {
    virtual ~TBookmark() = default;
    TtxBsonReaderState FState{};
    TtxBsonType FCurrentBsonType{};
    std::string FCurrentName;
  };

  TtxBsonBaseReader() = default;
  TtxBsonBaseReader(const TtxBsonBaseReader&) = delete;
  TtxBsonBaseReader& operator=(const TtxBsonBaseReader&) = delete;
  virtual ~TtxBsonBaseReader() = default;

  TtxBsonReaderState State() const noexcept { return FState; }
  // The kind of the current element, reading it first when it is still to be read.
  TtxBsonType CurrentBsonType();

  // A whole document, array or value from the current position. ReadValue gives a nil
  // value at the end of the input or of the enclosing container.
  TtxBsonDocument ReadDocument();
  TtxBsonArray ReadArray();
  TtxBsonValue ReadValue();

  virtual std::unique_ptr<TBookmark> GetBookmark() = 0;
  // Only with a bookmark of the same reader class (else EAssertionFailed).
  virtual void ReturnToBookmark(const TBookmark& ABookmark) = 0;
  virtual bool EndOfStream() = 0;
  virtual TtxBsonType ReadBsonType() = 0;
  virtual std::string ReadName() = 0;
  virtual void SkipName() = 0;
  virtual void SkipValue() = 0;
  virtual bool ReadBoolean() = 0;
  virtual std::int32_t ReadInt32() = 0;
  virtual std::int64_t ReadInt64() = 0;
  virtual double ReadDouble() = 0;
  virtual std::string ReadString() = 0;
  virtual std::int64_t ReadDateTime() = 0;
  virtual std::int64_t ReadTimestamp() = 0;
  virtual TtxObjectId ReadObjectId() = 0;
  // The bytes of binary data of sub-type Binary or OldBinary.
  virtual TBytes ReadBytes() = 0;
  virtual std::string ReadJavaScript() = 0;
  // The code; the scope document follows (ReadDocument or ReadStartDocument ...).
  virtual std::string ReadJavaScriptWithScope() = 0;
  virtual void ReadNull() = 0;
  virtual void ReadUndefined() = 0;
  virtual void ReadMaxKey() = 0;
  virtual void ReadMinKey() = 0;
  virtual std::string ReadSymbol() = 0;
  virtual void ReadStartArray() = 0;
  virtual void ReadEndArray() = 0;
  virtual void ReadStartDocument() = 0;
  virtual void ReadEndDocument() = 0;
  virtual TtxBsonBinaryData ReadBinaryData() = 0;
  virtual TtxBsonRegularExpression ReadRegularExpression() = 0;

 protected:
  [[noreturn]] static void RaiseStateError();
  [[noreturn]] static void RaiseInvalidData();
  // Before a typed read: reads the kind (or skips the name) when still pending, then
  // requires state Value and the kind AExpected.
  void VerifyBsonType(TtxBsonType AExpected);
  // ReadString for a value about to be stored: the text stays valid until the next read.
  virtual std::string_view ReadStringView();
  // ReadName for a name about to be stored: the reader need not keep it.
  virtual std::string TakeName();

  TtxBsonReaderState FState = TtxBsonReaderState::Initial;
  TtxBsonType FCurrentBsonType = TtxBsonType::EndOfDocument;
  std::string FCurrentName;

 private:
  std::string FStringViewStore;
};

// Reads JSON text, including the widened forms the JSON writer produces in either mode:
// single-quoted strings, unquoted names, optional and trailing commas, NaN, Infinity,
// -Infinity, extended-JSON objects ({ "$oid" : ... }), shell constructors (ObjectId(...),
// ISODate(...), NumberLong(...), new Date(...), ...) and /regular expressions/.
//
// The text is UTF-8 and ends at its end or at its first NUL character. Strings decode
// backslash-u escapes, a surrogate pair of escapes into the one character it stands for;
// bytes that are not valid UTF-8 inside strings and inside the pattern of a
// /regular expression/ become U+FFFD. An unquoted name is an ASCII letter, "$" or "_"
// followed by those, ASCII digits and Unicode letters and decimal digits. Integers that
// do not fit in 64 bits are read as Double. Syntax errors raise EtxJsonParserError with
// line and column. Reading one value stops after its last token: text after it is not read.
//
// Depth: documents and arrays nest at most kMaxDepth levels; deeper text raises
// EtxJsonParserError "Nesting deeper than 1000 levels".
class TtxJsonReader final : public TtxBsonBaseReader {
 public:
  static constexpr std::int32_t kMaxDepth = 1000;

  // A reader over a copy of AJson.
  explicit TtxJsonReader(std::string_view AJson);
  explicit TtxJsonReader(const char* AJson) : TtxJsonReader(std::string_view(AJson)) {}
  // A reader over AJson, moved in.
  explicit TtxJsonReader(std::string&& AJson);
  ~TtxJsonReader() override;

  // A reader over the whole file or the rest of the stream, decoded as UTF-8 unless it
  // starts with a UTF-8, UTF-16 LE or UTF-16 BE byte-order mark (the mark is skipped).
  // An unreadable file raises EInOutError.
  static std::unique_ptr<TtxJsonReader> Load(const std::string& AFileName);
  static std::unique_ptr<TtxJsonReader> Load(std::istream& AStream);

  std::unique_ptr<TBookmark> GetBookmark() override;
  void ReturnToBookmark(const TBookmark& ABookmark) override;
  bool EndOfStream() override;
  TtxBsonType ReadBsonType() override;
  std::string ReadName() override;
  void SkipName() override;
  void SkipValue() override;
  bool ReadBoolean() override;
  std::int32_t ReadInt32() override;
  std::int64_t ReadInt64() override;
  double ReadDouble() override;
  std::string ReadString() override;
  std::int64_t ReadDateTime() override;
  std::int64_t ReadTimestamp() override;
  TtxObjectId ReadObjectId() override;
  TBytes ReadBytes() override;
  std::string ReadJavaScript() override;
  std::string ReadJavaScriptWithScope() override;
  void ReadNull() override;
  void ReadUndefined() override;
  void ReadMaxKey() override;
  void ReadMinKey() override;
  std::string ReadSymbol() override;
  void ReadStartArray() override;
  void ReadEndArray() override;
  void ReadStartDocument() override;
  void ReadEndDocument() override;
  TtxBsonBinaryData ReadBinaryData() override;
  TtxBsonRegularExpression ReadRegularExpression() override;

 protected:
  std::string_view ReadStringView() override;
  std::string TakeName() override;

 private:
  void FinishValue();
  void AfterContainer();

  std::unique_ptr<bson_detail::TJsonReaderCore> FImpl;
};

// Reads binary documents (BSON) from bytes. The bytes are either shared with the caller,
// who keeps them alive and unchanged while the reader reads them, or moved in.
//
// Every size, count and length is checked against the bytes that remain in its container
// before anything is read or allocated; truncated or inconsistent data, an unknown type
// byte (12, 19 to 126, 128 to 254), a size that does not match what its container holds
// and the like raise plat::EInvalidOperation "Bson/Json data is invalid". Text that is not
// valid UTF-8 is decoded as the JSON reader decodes it (U+FFFD for each byte that does not
// start a valid character). Containers nest at most TtxJsonReader::kMaxDepth levels (a
// JavaScript with scope counts two); deeper data raises plat::EInvalidOperation "Nesting
// deeper than 1000 levels". The top level holds documents back to back: each ReadDocument
// reads the next one, and bytes after it are not looked at. Binary data of sub-type
// OldBinary reads as sub-type Binary holding the bytes after its inner length.
class TtxBsonReader final : public TtxBsonBaseReader {
 public:
  explicit TtxBsonReader(std::span<const std::uint8_t> ABytes);
  explicit TtxBsonReader(TBytes&& ABytes);
  ~TtxBsonReader() override;

  // A reader over the whole file or the rest of the stream. An unreadable file raises
  // EInOutError.
  static std::unique_ptr<TtxBsonReader> Load(const std::string& AFileName);
  static std::unique_ptr<TtxBsonReader> Load(std::istream& AStream);

  // The offset of the next byte to read.
  size_t Position() const noexcept { return static_cast<size_t>(FPos - FStart); }

  std::unique_ptr<TBookmark> GetBookmark() override;
  void ReturnToBookmark(const TBookmark& ABookmark) override;
  bool EndOfStream() override;
  TtxBsonType ReadBsonType() override;
  std::string ReadName() override;
  void SkipName() override;
  void SkipValue() override;
  bool ReadBoolean() override;
  std::int32_t ReadInt32() override;
  std::int64_t ReadInt64() override;
  double ReadDouble() override;
  std::string ReadString() override;
  std::int64_t ReadDateTime() override;
  std::int64_t ReadTimestamp() override;
  TtxObjectId ReadObjectId() override;
  TBytes ReadBytes() override;
  std::string ReadJavaScript() override;
  std::string ReadJavaScriptWithScope() override;
  void ReadNull() override;
  void ReadUndefined() override;
  void ReadMaxKey() override;
  void ReadMinKey() override;
  std::string ReadSymbol() override;
  void ReadStartArray() override;
  void ReadEndArray() override;
  void ReadStartDocument() override;
  void ReadEndDocument() override;
  TtxBsonBinaryData ReadBinaryData() override;
  TtxBsonRegularExpression ReadRegularExpression() override;

 protected:
  std::string_view ReadStringView() override;
  std::string TakeName() override;

 private:
  struct TContext {
    const std::uint8_t* FStart;  // the container's first byte (its size)
    const std::uint8_t* FEnd;    // one past its last byte
    TtxBsonContextType FContextType;
  };
  struct TBsonBookmark;

  TtxBsonContextType Context() const noexcept { return FContexts.back().FContextType; }
  // The cursor over what is left of the innermost container.
  bson_detail::TBsonCursor Cursor() const noexcept;
  void PushContext(TtxBsonContextType AType, std::int32_t ASize);
  // Pops the innermost context, whose bytes must all have been read.
  void PopContext();
  // After a value: Initial at the top level, Type in a container.
  void FinishValue();
  // The typed read's check, then AReadPayload(TBsonCursor&) -> bool over the innermost
  // container; invalid data when it answers false.
  template <class TRead>
  void ReadPayload(TtxBsonType AType, const TRead& AReadPayload);
  std::string_view ReadText(TtxBsonType AType);
  void ReadEnd(TtxBsonContextType AType, TtxBsonReaderState AEndState);

  TBytes FOwned;  // the bytes, when moved in
  const std::uint8_t* FStart;
  const std::uint8_t* FPos;
  const std::uint8_t* FEnd;
  std::vector<TContext> FContexts;  // the top level first, the innermost container last
  std::string_view FText;           // the text of the last string read (in the bytes or FScratch)
  std::string FScratch;             // text made valid UTF-8
};

// The BSON bytes of every JSON document in AJson, back to back, as the JSON reader reads
// them (white space between documents; the text ends at its end or at its first NUL
// character) and TtxBsonWriter writes them, without building a document model: plain JSON
// goes straight from the text to the bytes, and a document with extensions ($-objects,
// shell forms, ...) element by element from the reader to the writer. Errors are the
// reader's and the writer's: EtxJsonParserError for the syntax, plat::EInvalidOperation
// "Bson/Json data is invalid" for a top-level value that is not a document, "Duplicates not
// allowed" for a repeated name, plat::EArgumentException for a name holding a zero
// character. Text without a document gives no bytes. Reentrant.
TBytes txJsonToBson(std::string_view AJson);
// The same bytes appended to what AWriter holds (at its top level: no document open), for
// a caller that passes them on from the writer's own buffer (Bytes) instead of a copy.
// After an error AWriter may hold part of a document: discard it.
void txJsonToBson(std::string_view AJson, TtxBsonWriter& AWriter);

// The JSON text of a double: the shortest text that reads back to the same double;
// integral values below 1E15 get ".0" ("3.0"), large and small magnitudes an exponent
// ("1E15", "1.5E-7"); NaN, Infinity and -Infinity bare. Answers the length of the text
// written into ABuffer (at least 32 bytes; the bytes past the text within them may be
// overwritten). Any thread may call it.
size_t txFormatJsonDouble(double AValue, char* ABuffer) noexcept;

}  // namespace tx
