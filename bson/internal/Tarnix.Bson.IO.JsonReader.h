// The working parts of the JSON reader, shared by its state machine
// (Tarnix.Bson.IO.JsonReader.cpp) and its readers of extended-JSON objects and shell
// keywords (Tarnix.Bson.IO.JsonExtended.cpp). Internal to bson/.
//
// One reader, and so one TJsonReaderCore, belongs to one thread at a time. Syntax errors
// raise EtxJsonParserError at the scanner's position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "bson/internal/Tarnix.Bson.IO.JsonScanner.h"

namespace tx::bson_detail {

// The decoded current value of a reader.
struct TValueStore {
  std::string Text;      // owned text when the token's text was decoded
  std::string_view Str;  // strings, code, symbols, regular expressions
  std::int64_t Int = 0;  // Int32, Int64, date-time, timestamp
  double Dbl = 0;
  TtxObjectId Oid;
  TBytes Bytes;
  // A boolean, a binary sub-type, or 1 for a regular expression given as pattern and
  // options (0 for the slash-delimited text form).
  std::uint8_t Byte = 0;
  std::string Options;  // of a regular expression given as pattern and options

  void SetText(const TToken& AToken) {
    if (AToken.Decoded) {
      Text.assign(AToken.Str.data(), AToken.Str.size());
      Str = Text;
    } else {
      Str = AToken.Str;
    }
  }
  void SetText(std::string&& AText) {
    Text = std::move(AText);
    Str = Text;
  }
  void Assign(const TValueStore& A) {
    const bool Owned = A.Str.data() == A.Text.data() && !A.Text.empty();
    Text = A.Text;
    Str = Owned ? std::string_view(Text) : A.Str;
    Int = A.Int;
    Dbl = A.Dbl;
    Oid = A.Oid;
    Bytes = A.Bytes;
    Byte = A.Byte;
    Options = A.Options;
  }
};

// The token side of a JSON reader: the scanner over its text, at most one pushed-back
// token, the stack of open contexts (one per open container, at most kMaxDepth) and the
// decoded current value.
class TJsonReaderCore {
 public:
  explicit TJsonReaderCore(std::string&& AJson) : FScanner(std::move(AJson)) {
    FContexts.reserve(8);
    FContexts.push_back(TtxBsonContextType::TopLevel);
  }

  // The pushed-back token if there is one, else the next token of the text. The token
  // stays valid until the next PopToken.
  TToken& PopToken() {
    if (FPushedToken) {
      TToken* T = FPushedToken;
      FPushedToken = nullptr;
      return *T;
    }
    FScanner.GetNextToken(FTokenBase);
    return FTokenBase;
  }
  // Keeps a copy of AToken for the next PopToken. A second push before that raises
  // plat::EInvalidOperation "Cannot read Bson/Json element in current state".
  void PushToken(const TToken& AToken) {
    if (FPushedToken) throw plat::EInvalidOperation("Cannot read Bson/Json element in current state");
    if (&AToken != &FTokenToPush) FTokenToPush.Assign(AToken);
    FPushedToken = &FTokenToPush;
  }

  // The next token must be the one character AChar, or a String or UnquotedString of
  // value AText; else "Expected token with value ..." / "Expected string with value ...".
  void VerifyToken(char AChar);
  void VerifyString(std::string_view AText);
  // The next token as an Int32 ("Integer value expected"), a String ("String value
  // expected"), or an Int32 or Int64 or a String holding a decimal integer ("Integer or
  // string value expected"; a string that is no such integer raises plat::EConvertError).
  std::int32_t PopInt32();
  std::string PopString();
  std::int64_t PopInt64OrString(bool AInt32Only);

  [[noreturn]] void ParseError(const std::string& AText) { FScanner.ParseError(AText); }

  // Opens a container; past kMaxDepth raises "Nesting deeper than 1000 levels".
  void PushContext(TtxBsonContextType AType) {
    if (FContexts.size() > static_cast<size_t>(TtxJsonReader::kMaxDepth))
      ParseError("Nesting deeper than 1000 levels");
    FContexts.push_back(AType);
  }
  TtxBsonContextType Context() const { return FContexts.back(); }

  TScanner FScanner;
  TToken FTokenBase;    // the token the scanner fills
  TToken FTokenToPush;  // the pushed-back token's storage
  TToken* FPushedToken = nullptr;
  std::vector<TtxBsonContextType> FContexts;
  TValueStore FValue;
};

// After "{": when the object's first name is one of the extended-JSON "$" names, reads
// the object as that form up to its "}" (for "$code" with "$scope" up to the scope
// object, which is still to be read), sets the current value and answers its kind;
// otherwise pushes the first token back and answers Document.
TtxBsonType ParseObjectStart(TJsonReaderCore& AReader);

// An unquoted word: a literal (true, null, NaN, ...) or a shell constructor read with
// its arguments (ObjectId(...), new Date(...), ...); sets the current value and answers
// its kind. Any other word raises "Invalid extended JSON".
TtxBsonType ParseKeyword(TJsonReaderCore& AReader, std::string_view AWord);

}  // namespace tx::bson_detail
