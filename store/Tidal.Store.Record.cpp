#include "store/Tidal.Store.Record.h"

#include <exception>

#include "platform/Exceptions.h"
#include "foundation/Tarnix.SysUtils.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"

namespace tstore {

namespace {

// Valid UTF-8 without NUL, which not every database keeps in text.
bool IsStorableText(const std::string& AText) {
  return tx::txIsValidUtf8(AText) && AText.find('\0') == std::string::npos;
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
