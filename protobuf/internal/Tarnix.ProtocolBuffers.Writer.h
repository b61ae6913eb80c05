// Internal to the protobuf library; callers name this class TtxProtocolBuffer::TWriter.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "foundation/Tarnix.SysUtils.h"
#include "protobuf/internal/Tarnix.ProtocolBuffers.WireCoding.h"

namespace tx::protobuf_detail {

// Appends wire primitives to a growing byte buffer. The first 256 bytes live inside the
// writer; beyond that it grows on the heap. Raises EArgumentOutOfRangeException "Argument out
// of range" past 2 GiB. One thread at a time; not copyable.
class TWriter {
 public:
  TWriter() noexcept : FBuffer(FInline), FCapacity(kInlineCapacity) {}
  TWriter(const TWriter&) = delete;
  TWriter& operator=(const TWriter&) = delete;

  std::int32_t Size() const noexcept { return FSize; }
  const std::uint8_t* Buffer() const noexcept { return FBuffer; }
  std::span<const std::uint8_t> Bytes() const noexcept { return {FBuffer, static_cast<size_t>(FSize)}; }
  void Clear() noexcept { FSize = 0; }
  // A copy of the bytes written so far.
  TBytes ToBytes() const { return TBytes(FBuffer, FBuffer + FSize); }

  void Append(std::uint8_t AByte) {
    if (FSize == FCapacity) [[unlikely]]
      Grow(1);
    FBuffer[FSize++] = AByte;
  }
  // Appends ASize bytes (nothing when ASize <= 0).
  void AppendBuffer(const void* ABuffer, std::int32_t ASize) {
    if (ASize <= 0) return;
    std::memcpy(Reserve(ASize), ABuffer, static_cast<size_t>(ASize));
    FSize += ASize;
  }
  void Append(std::span<const std::uint8_t> ABytes);

  // 1 to 5 bytes.
  void WriteVarUInt(std::uint32_t AValue) {
    if (AValue < 0x80 && FSize < FCapacity) [[likely]] {
      FBuffer[FSize++] = static_cast<std::uint8_t>(AValue);
      return;
    }
    Commit(PutVarUInt(Reserve(kMaxVarUIntSize), AValue));
  }
  void WriteVarInt(std::int32_t AValue);      // ZigZag, then WriteVarUInt
  void WriteVarUInt64(std::uint64_t AValue);  // 1 to 10 bytes
  void WriteVarInt64(std::int64_t AValue);    // ZigZag, then WriteVarUInt64

  // --- Low-level writing, for the field writers ---

  // Free bytes before the writer has to grow.
  std::int32_t Room() const noexcept { return FCapacity - FSize; }
  // Room for ACount more bytes (growing when needed); answers where they go. Write at most
  // ACount bytes there, then Commit where they end.
  std::uint8_t* Reserve(std::int32_t ACount) {
    if (FCapacity - FSize < ACount) [[unlikely]]
      Grow(ACount);
    return FBuffer + FSize;
  }
  // Where the next byte goes; as Reserve, but the caller has checked Room.
  std::uint8_t* End() noexcept { return FBuffer + FSize; }
  // Takes the bytes written from End() up to AEnd into the content.
  void Commit(std::uint8_t* AEnd) noexcept { FSize = static_cast<std::int32_t>(AEnd - FBuffer); }

  // One field with a single capacity check: its key (when ATag > 0), then what APut
  // writes, at most AMaxValueSize bytes; APut answers where its bytes end.
  template <class TPut>
  void PutField(std::int32_t ATag, std::uint32_t AWireType, std::int32_t AMaxValueSize, TPut&& APut) {
    std::uint8_t* Dest = Reserve(kMaxVarUIntSize + AMaxValueSize);
    if (ATag > 0) Dest = PutVarUInt(Dest, MakeKey(ATag, AWireType));
    Commit(APut(Dest));
  }

  // A length-delimited block: BeginBlock leaves room for a one-byte length and answers
  // where the content starts; EndBlock writes the length, moving the content when the
  // length needs more than one byte.
  std::int32_t BeginBlock() {
    Append(0);
    return FSize;
  }
  void EndBlock(std::int32_t AStart);

 private:
  static constexpr std::int32_t kInlineCapacity = 256;

  void Grow(std::int32_t AExtra);

  std::uint8_t* FBuffer;
  std::int32_t FSize = 0;
  std::int32_t FCapacity;
  std::unique_ptr<std::uint8_t[]> FHeap;
  std::uint8_t FInline[kInlineCapacity];
};

}  // namespace tx::protobuf_detail
