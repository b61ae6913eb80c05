// The direct path from JSON text to BSON bytes (txJsonToBson): the names of the open
// documents (which the direct path from JSON text to text, TtxJsonWriter::WriteJson, keeps
// too), and the builder that the JSON fast path writes BSON with. Internal to bson/.
//
// Both belong to one conversion, on one thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "bson/internal/Tarnix.Bson.Words.h"

namespace tx::bson_detail {

// The names of each open document, to find a repeated one as the document model would
// (Add raises "Duplicates not allowed"). Names are compared in a short list up to
// kLinearNames and through a hash table of the document beyond, so a document of n
// elements costs O(n) whatever its names.
class TNameSet {
 public:
  void Push() { FFrames.push_back({FEntries.size(), FText.size(), FTable.size(), 0}); }
  void Pop() {
    const TFrame& F = FFrames.back();
    FEntries.resize(F.FirstEntry);
    FText.resize(F.TextStart);
    FTable.resize(F.TableStart);
    FFrames.pop_back();
  }
  void Clear() noexcept {
    FFrames.clear();
    FEntries.clear();
    FText.clear();
    FTable.clear();
  }
  // Adds AName to the innermost open document: false when it is there already.
  bool Add(std::string_view AName);

 private:
  static constexpr size_t kLinearNames = 16;
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;

  struct TEntry {
    size_t Offset;  // of the name in FText
    std::uint32_t Length;
    std::uint32_t Hash;  // made when the document's table is
  };
  struct TFrame {
    size_t FirstEntry;  // the document's first entry in FEntries
    size_t TextStart;
    size_t TableStart;  // its table is the last part of FTable, from here
    size_t TableSize;   // 0 while its names are few
  };

  bool Equal(const TEntry& AEntry, std::string_view AName) const noexcept {
    return AEntry.Length == AName.size() &&
           std::memcmp(FText.data() + AEntry.Offset, AName.data(), AName.size()) == 0;
  }
  std::uint32_t HashOf(std::string_view AName) const;
  // Builds the innermost document's table anew with room for at least ACount names.
  void Rebuild(TFrame& AFrame, size_t ACount);
  // Finds AName (hash AHash) in the innermost document's table: false when it is there,
  // else true with ASlot the free slot for it.
  bool FreeSlot(const TFrame& AFrame, std::string_view AName, std::uint32_t AHash, size_t& ASlot) const;

  std::string FText;                           // the names of the open documents, back to back
  std::vector<TEntry> FEntries;                // one per name, document after document
  std::vector<TFrame> FFrames;                 // one per open document, the innermost last
  std::vector<std::uint32_t> FTable;           // the open documents' tables: entry indexes or kEmpty
  const std::uint64_t FSeed = NameHashSeed();  // of every hash of the set's names
};

// The fast path's builder (ParsePlainJsonDocument) that writes one JSON document's BSON
// with a TtxBsonWriter's appends: a name is written with a place for its type byte, which
// its value fills in. It gives up (false) on a name that BSON cannot hold (a zero
// character) or that repeats in its document; Rollback then takes the document back.
class TJsonToBsonEmitter {
 public:
  TJsonToBsonEmitter(TtxBsonWriter& AWriter, TNameSet& ANames) noexcept
      : W(AWriter), FNames(ANames), FStart(AWriter.FSize) {}

  void StartDocument() {
    Header(TtxBsonType::Document);
    W.OpenContainer(TtxBsonContextType::Document);
    FNames.Push();
  }
  void StartArray() {
    Header(TtxBsonType::Array);
    W.OpenContainer(TtxBsonContextType::Array);
  }
  void EmptyDocument() {
    Header(TtxBsonType::Document);
    W.AppendInt32(5);
    W.AppendByte(0);
  }
  void EmptyArray() {
    Header(TtxBsonType::Array);
    W.AppendInt32(5);
    W.AppendByte(0);
  }
  // The text is valid UTF-8: the fast path takes no other.
  bool Name(std::string_view AName) {
    if (AName.find('\0') != std::string_view::npos || !FNames.Add(AName)) return false;
    FTypePosition = W.FSize;
    std::uint8_t* P = W.Reserve(AName.size() + 2);
    if (!AName.empty()) std::memcpy(P + 1, AName.data(), AName.size());
    P[AName.size() + 1] = 0;
    W.FSize += AName.size() + 2;
    return true;
  }
  bool EndDocument() {
    W.CloseContainer(true);
    FNames.Pop();
    return true;
  }
  void EndArray() { W.CloseContainer(true); }
  // Each value was written where it stands: nothing left to place.
  void Place(bool) noexcept {}
  // The text is valid UTF-8, as names are.
  void String(std::string_view AText) {
    Header(TtxBsonType::String);
    W.AppendValidString(AText);
  }
  void Int32(std::int32_t AValue) {
    Header(TtxBsonType::Int32);
    W.AppendInt32(AValue);
  }
  void Int64(std::int64_t AValue) {
    Header(TtxBsonType::Int64);
    W.AppendInt64(AValue);
  }
  // -0.0 as 0.0, as the document model keeps it.
  void Double(double AValue) {
    Header(TtxBsonType::Double);
    W.AppendInt64(AValue == 0 ? 0 : std::bit_cast<std::int64_t>(AValue));
  }
  void Boolean(bool AValue) {
    Header(TtxBsonType::Boolean);
    W.AppendByte(AValue ? 1 : 0);
  }
  void Null() { Header(TtxBsonType::Null); }

  // After a document written whole: the writer stands after a top-level document.
  void Finish() noexcept { W.FState = TtxBsonWriterState::Done; }
  // After giving up: the output and the writer as they were before the document.
  void Rollback() noexcept {
    W.FSize = FStart;
    W.FContextStack.clear();
    FNames.Clear();
  }

 private:
  // The type byte of the value that starts: after its name in a document, with its index
  // as the name in an array; nothing at the top level.
  void Header(TtxBsonType AType) {
    if (W.FContextStack.empty()) return;
    TtxBsonWriter::TContext& C = W.FContextStack.back();
    if (C.FContextType == TtxBsonContextType::Array) {
      W.AppendByte(static_cast<std::uint8_t>(AType));
      W.AppendIndexName(C.FIndex++);
    } else {
      W.FBuffer[FTypePosition] = static_cast<std::uint8_t>(AType);
    }
  }

  TtxBsonWriter& W;
  TNameSet& FNames;
  const size_t FStart;  // where the document starts in the output
  size_t FTypePosition = 0;
};

}  // namespace tx::bson_detail
