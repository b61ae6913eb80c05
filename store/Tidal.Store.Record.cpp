#include "store/Tidal.Store.Record.h"

#include <exception>

#include "platform/Exceptions.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"

namespace tstore {

namespace {

// Strict UTF-8 without NUL: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsStorableText(const std::string& AText) {
  const auto* P = reinterpret_cast<const unsigned char*>(AText.data());
  const auto* End = P + AText.size();
  while (P < End) {
    const unsigned char C = *P;
    if (C == 0) return false;
    if (C < 0x80) {
      ++P;
      continue;
    }
    int Length;
    std::uint32_t Min, Code;
    if ((C & 0xE0) == 0xC0) {
      Length = 2, Min = 0x80, Code = C & 0x1F;
    } else if ((C & 0xF0) == 0xE0) {
      Length = 3, Min = 0x800, Code = C & 0x0F;
    } else if ((C & 0xF8) == 0xF0) {
      Length = 4, Min = 0x10000, Code = C & 0x07;
    } else {
      return false;
    }
    if (End - P < Length) return false;
    for (int I = 1; I < Length; ++I) {
      if ((P[I] & 0xC0) != 0x80) return false;
      Code = (Code << 6) | (P[I] & 0x3F);
    }
    if (Code < Min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return false;
    P += Length;
  }
  return true;
}

}  // namespace

TStoredRecord DecodeStoredRecord(std::span<const std::uint8_t> APayload,
                                 std::span<const std::uint8_t> ARoutingId, std::int64_t AReceivedMs) {
  TStoredRecord Result;
  Result.ReceivedMs = AReceivedMs;
  Result.RoutingId.assign(ARoutingId.begin(), ARoutingId.end());
  try {
    tx::TtxProtocolBuffer::Deserialize(Result.Record, APayload.data(), APayload.size());
    const tx::TtxLogMessageProtocol& R = Result.Record;
    if (!IsStorableText(R.MessageText) || !IsStorableText(R.AppName) || !IsStorableText(R.LogClass))
      Result.DecodeError = "A text field is not valid UTF-8 or holds a NUL character";
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    Result.DecodeError = plat::DescribeError(std::current_exception()).Message;
  }
  if (Result.DecodeError) {
    Result.Record = {};
    Result.Raw.assign(APayload.begin(), APayload.end());
  }
  return Result;
}

std::size_t ApproximateSize(const TStoredRecord& ARecord) {
  const tx::TtxLogMessageProtocol& R = ARecord.Record;
  return sizeof(TStoredRecord) + ARecord.RoutingId.size() + ARecord.Raw.size() + R.MessageText.size() +
         R.AppName.size() + R.LogClass.size() + R.Data.size() + R.MessageData.size();
}

}  // namespace tstore
