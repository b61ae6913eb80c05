// JSON text to BSON bytes without a document model (txJsonToBson).
//
// Each document goes through the JSON fast path with the BSON emitter as its builder
// (Tarnix.Bson.IO.JsonFastPath.cpp). The first document that the fast path gives up on,
// and every one after it, is copied element by element from the full JSON reader to the
// BSON writer (CopyDocument); the reader reads the whole text, so the line and column of
// its errors count from the start of the text. Either way the bytes are those of
// TtxBsonDocument::Parse followed by ToBson, and so are the errors.
#include <memory>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.IO.BsonFormat.h"
#include "bson/internal/Tarnix.Bson.IO.JsonFastPath.h"
#include "bson/internal/Tarnix.Bson.IO.JsonToBson.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"

namespace tx {

using namespace bson_detail;

// --- TNameSet ------------------------------------------------------------------------

namespace bson_detail {

// Few names are compared as they are; a hash is made for each name once the document has
// kLinearNames of them.
bool TNameSet::Add(std::string_view AName) {
  TFrame& F = FFrames.back();
  const size_t Count = FEntries.size() - F.FirstEntry;
  std::uint32_t Hash = 0;
  if (Count < kLinearNames) {
    for (size_t I = F.FirstEntry; I < FEntries.size(); ++I)
      if (Equal(FEntries[I], AName)) return false;
  } else {
    Hash = HashOf(AName);
    if (F.TableSize < 2 * (Count + 1)) Rebuild(F, Count + 1);
    size_t Slot;
    if (!FreeSlot(F, AName, Hash, Slot)) return false;
    FTable[F.TableStart + Slot] = static_cast<std::uint32_t>(Count);
  }
  FEntries.push_back({FText.size(), static_cast<std::uint32_t>(AName.size()), Hash});
  FText.append(AName);
  return true;
}

std::uint32_t TNameSet::HashOf(std::string_view AName) const {
  return NameHash(AName, FSeed);
}

bool TNameSet::FreeSlot(const TFrame& AFrame, std::string_view AName, std::uint32_t AHash,
                        size_t& ASlot) const {
  const size_t Mask = AFrame.TableSize - 1;
  for (size_t Slot = AHash & Mask;; Slot = (Slot + 1) & Mask) {
    const std::uint32_t Index = FTable[AFrame.TableStart + Slot];
    if (Index == kEmpty) {
      ASlot = Slot;
      return true;
    }
    const TEntry& E = FEntries[AFrame.FirstEntry + Index];
    if (E.Hash == AHash && Equal(E, AName)) return false;
  }
}

// Four slots per name: the table stays at most half full until the next rebuild.
void TNameSet::Rebuild(TFrame& AFrame, size_t ACount) {
  size_t Size = 64;
  while (Size < 4 * ACount) Size *= 2;
  AFrame.TableSize = Size;
  FTable.resize(AFrame.TableStart);
  FTable.resize(AFrame.TableStart + Size, kEmpty);
  const size_t Mask = Size - 1;
  for (size_t I = AFrame.FirstEntry; I < FEntries.size(); ++I) {
    TEntry& E = FEntries[I];
    if (I - AFrame.FirstEntry < kLinearNames)
      E.Hash = HashOf(std::string_view(FText).substr(E.Offset, E.Length));
    size_t Slot = E.Hash & Mask;
    while (FTable[AFrame.TableStart + Slot] != kEmpty) Slot = (Slot + 1) & Mask;
    FTable[AFrame.TableStart + Slot] = static_cast<std::uint32_t>(I - AFrame.FirstEntry);
  }
}

}  // namespace bson_detail

// --- The copy from reader to writer --------------------------------------------------

namespace {

[[noreturn]] void RaiseDuplicate() {
  throw plat::EInvalidOperation("Duplicates not allowed");
}

// One scalar of kind AType from the reader to the writer, whose name is written.
void CopyScalar(TtxBsonType AType, TtxBsonBaseReader& R, TtxBsonBaseWriter& W) {
  switch (AType) {
    case TtxBsonType::Double: {
      const double D = R.ReadDouble();
      return W.WriteDouble(D == 0 ? 0.0 : D);  // -0.0 as 0.0, as the document model keeps it
    }
    case TtxBsonType::String:
      return W.WriteString(R.ReadString());
    case TtxBsonType::Binary:
      return W.WriteBinaryData(R.ReadBinaryData());
    case TtxBsonType::Undefined:
      R.ReadUndefined();
      return W.WriteUndefined();
    case TtxBsonType::ObjectId:
      return W.WriteObjectId(R.ReadObjectId());
    case TtxBsonType::Boolean:
      return W.WriteBoolean(R.ReadBoolean());
    case TtxBsonType::DateTime:
      return W.WriteDateTime(R.ReadDateTime());
    case TtxBsonType::Null:
      R.ReadNull();
      return W.WriteNull();
    case TtxBsonType::RegularExpression:
      return W.WriteRegularExpression(R.ReadRegularExpression());
    case TtxBsonType::JavaScript:
      return W.WriteJavaScript(R.ReadJavaScript());
    case TtxBsonType::Symbol:
      return W.WriteSymbol(R.ReadSymbol());
    case TtxBsonType::Int32:
      return W.WriteInt32(R.ReadInt32());
    case TtxBsonType::Timestamp:
      return W.WriteTimestamp(R.ReadTimestamp());
    case TtxBsonType::Int64:
      return W.WriteInt64(R.ReadInt64());
    case TtxBsonType::MaxKey:
      R.ReadMaxKey();
      return W.WriteMaxKey();
    case TtxBsonType::MinKey:
      R.ReadMinKey();
      return W.WriteMinKey();
    default:
      plat::AssertionFailed("Tarnix.Bson.IO");
  }
}

// The next top-level document of the reader, element by element to the writer. The open
// containers are kept on a stack here, not on the native one; the reader bounds their
// depth.
void CopyDocument(TtxBsonBaseReader& R, TtxBsonBaseWriter& W, TNameSet& ANames) {
  if (R.CurrentBsonType() != TtxBsonType::Document) RaiseInvalidBson();
  R.ReadStartDocument();
  W.WriteStartDocument();
  ANames.Push();
  std::vector<bool> Documents{true};  // for each open container, whether it is a document
  while (!Documents.empty()) {
    const TtxBsonType Type = R.ReadBsonType();
    if (Type == TtxBsonType::EndOfDocument) {
      // A scope's end ends its code with scope, in the reader and in the writer.
      if (Documents.back()) {
        R.ReadEndDocument();
        W.WriteEndDocument();
        ANames.Pop();
      } else {
        R.ReadEndArray();
        W.WriteEndArray();
      }
      Documents.pop_back();
      continue;
    }
    if (Documents.back()) {
      const std::string Name = R.ReadName();
      if (!ANames.Add(Name)) RaiseDuplicate();
      W.WriteName(Name);
    }
    switch (Type) {
      case TtxBsonType::Document:
        R.ReadStartDocument();
        W.WriteStartDocument();
        break;
      case TtxBsonType::Array:
        R.ReadStartArray();
        W.WriteStartArray();
        Documents.push_back(false);
        continue;
      case TtxBsonType::JavaScriptWithScope:
        W.WriteJavaScriptWithScope(R.ReadJavaScriptWithScope());
        R.ReadStartDocument();
        W.WriteStartDocument();
        break;
      default:
        CopyScalar(Type, R, W);
        continue;
    }
    ANames.Push();
    Documents.push_back(true);
  }
}

// The white space the JSON reader skips between values: every unit from 1 to 32.
const char* SkipJsonSpace(const char* P, const char* AEnd) {
  while (P < AEnd && static_cast<unsigned char>(*P) - 1u < 32u) ++P;
  return P;
}

}  // namespace

// --- Entry point ---------------------------------------------------------------------

TBytes txJsonToBson(std::string_view AJson) {
  TtxBsonWriter Writer;
  txJsonToBson(AJson, Writer);
  return Writer.ToBson();
}

void txJsonToBson(std::string_view AJson, TtxBsonWriter& AWriter) {
  TNameSet Names;
  const char* P = AJson.data();
  const char* const End = P + AJson.size();
  size_t Documents = 0;
  for (;;) {
    P = SkipJsonSpace(P, End);
    if (P == End || *P == 0) return;
    TJsonToBsonEmitter Emitter(AWriter, Names);
    const char* Next = ParsePlainJsonDocument(std::string_view(P, static_cast<size_t>(End - P)), Emitter);
    if (!Next) {
      Emitter.Rollback();
      break;
    }
    Emitter.Finish();
    P = Next;
    ++Documents;
  }
  // The rest with the full reader over the whole text, past the documents done.
  TtxJsonReader Reader(AJson);
  for (size_t I = 0; I < Documents; ++I) {
    Reader.ReadBsonType();
    Reader.SkipValue();
  }
  while (!Reader.EndOfStream()) {
    Names.Clear();
    CopyDocument(Reader, AWriter, Names);
  }
}

}  // namespace tx
