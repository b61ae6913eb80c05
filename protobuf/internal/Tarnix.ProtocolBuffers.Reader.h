// Internal to the protobuf library; callers name this class TtxProtocolBuffer::TReader.
#pragma once

#include <cstdint>

namespace tx::protobuf_detail {

struct TFieldProcs;

// A bounds-checked cursor over bytes that someone else owns; the bytes must outlive the
// reader. Reads past the end raise EtxSerializationError "Unexpected end of protocol
// buffer" and leave the position where the failed read stopped. One thread at a time.
class TReader {
 public:
  TReader(const void* ABuffer, std::int32_t ASize) noexcept
      : FBuffer(static_cast<const std::uint8_t*>(ABuffer)), FSize(ASize < 0 ? 0 : ASize) {}

  bool HasData() const noexcept { return FIndex < FSize; }
  std::int32_t Index() const noexcept { return FIndex; }
  std::int32_t Size() const noexcept { return FSize; }
  std::int32_t Remaining() const noexcept { return FSize - FIndex; }
  // Records entered so far (0 at the top level).
  std::int32_t Depth() const noexcept { return FDepth; }

  std::uint8_t ReadByte();
  // Copies ACount bytes (nothing when ACount <= 0).
  void ReadBytes(void* ADest, std::int32_t ACount);
  // A fifth byte with bit 7 set (a varint longer than 5 bytes) raises EAssertionFailed;
  // bits of the fifth byte above bit 31 are dropped.
  std::uint32_t ReadVarUInt() {
    if (FIndex < FSize) [[likely]] {
      const std::uint32_t Byte = FBuffer[FIndex];
      if (Byte < 0x80) {
        ++FIndex;
        return Byte;
      }
    }
    return ReadVarUIntSlow();
  }
  std::int32_t ReadVarInt();
  // At most 10 bytes; the tenth always ends the varint and gives bit 63 only.
  std::uint64_t ReadVarUInt64();
  std::int64_t ReadVarInt64();
  // The next varint's value and, in ASize, its length; the position does not move.
  std::uint32_t PeekVarUInt(std::int32_t& ASize);
  // Advances by ACount; a count past the end leaves the reader at its end.
  void Skip(std::uint32_t ACount) noexcept {
    FIndex = ACount > static_cast<std::uint32_t>(FSize - FIndex) ? FSize
                                                                 : FIndex + static_cast<std::int32_t>(ACount);
  }

 private:
  // The field readers read values in place and open nested readers.
  friend struct TFieldProcs;
  std::uint32_t ReadVarUIntSlow();
  std::uint32_t ReadVarUIntNearEnd();

  const std::uint8_t* FBuffer;
  std::int32_t FSize;
  std::int32_t FIndex = 0;
  std::int32_t FDepth = 0;
};

}  // namespace tx::protobuf_detail
