/*
 * Turns received payload bytes into the record that is queued and stored. Bytes that fail to
 * decode, or that decode to values the database could not hold, stay whole in Raw beside the
 * reason. DecodeStoredRecord fills either Record or Raw, while KeptRaw later moves an already
 * decoded record to the raw form and keeps its sender's fields. Numbered records also carry a
 * payload hash, so that a resend can be told from another record under the same number.
 */
#include "store/Tidal.Store.Record.h"

#include <algorithm>
#include <exception>

#include "foundation/Tarnix.Hash.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"

namespace tstore {

namespace {

// Valid UTF-8 without NUL, which not every database keeps in text.
bool IsStorableText(const std::string& AText) {
  return tx::txIsValidUtf8(AText) && AText.find('\0') == std::string::npos;
}

bool IsStorableText(const std::optional<std::string>& AText) {
  return !AText || IsStorableText(*AText);
}

// Why a decoded record cannot be stored as one, or nothing.
std::optional<std::string> Unstorable(const tx::TtxLogMessageProtocol& R) {
  if (!IsStorableText(R.MessageText) || !IsStorableText(R.AppName) || !IsStorableText(R.LogClass) ||
      !IsStorableText(R.SenderId) || !IsStorableText(R.HostName))
    return "A text field is not valid UTF-8 or holds a NUL character";
  if (R.Sequence && (*R.Sequence == 0 || *R.Sequence > kMaxSequence))
    return "The sequence number " + std::to_string(*R.Sequence) + " is out of range (1 to " +
           std::to_string(kMaxSequence) + ")";
  return std::nullopt;
}

std::uint32_t Murmur(std::span<const std::uint8_t> ABytes, std::uint32_t ASeed) {
  tx::TtxHashMurmur2 H = tx::TtxHashMurmur2::Create(ASeed);
  // The hash takes lengths of 32 bits: a longer payload goes in parts.
  constexpr std::size_t kPart = 1u << 30;
  // A payload of 2.5 * 2^30 bytes takes three updates, of 2^30, 2^30 and 2^29 bytes, each length
  // within std::int32_t; an empty one takes none and hashes from the seed alone.
  for (std::size_t At = 0; At < ABytes.size(); At += kPart)
    H.Update(ABytes.data() + At, static_cast<std::int32_t>(std::min(kPart, ABytes.size() - At)));
  return H.Finish();
}

}  // namespace

TStoredRecord DecodeStoredRecord(std::span<const std::uint8_t> APayload,
                                 std::span<const std::uint8_t> ARoutingId, std::int64_t AReceivedMs) {
  TStoredRecord Result;
  Result.ReceivedMs = AReceivedMs;
  Result.RoutingId.assign(ARoutingId.begin(), ARoutingId.end());
  try {
    tx::TtxProtocolBuffer::Deserialize(Result.Record, APayload.data(), APayload.size());
    Result.DecodeError = Unstorable(Result.Record);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the payload, so it must not mark a good record as
    // undecodable.
    throw;
  } catch (const std::exception&) {
    Result.DecodeError = plat::DescribeError(std::current_exception()).Message;
  }
  if (Result.DecodeError) {
    // Decoding may have filled some fields before it failed. Clearing them leaves no SenderId or
    // Sequence, so the record is not Numbered() and BuildAcks skips it.
    Result.Record = {};
    Result.Raw.assign(APayload.begin(), APayload.end());
  } else if (Result.Numbered()) {
    Result.PayloadHash = PayloadHash(APayload);
  }
  return Result;
}

std::uint64_t PayloadHash(std::span<const std::uint8_t> APayload) {
  return static_cast<std::uint64_t>(Murmur(APayload, 0)) << 32 | Murmur(APayload, 0x5bd1e995u);
}

TStoredRecord KeptRaw(const TStoredRecord& ARecord, std::string AReason) {
  TStoredRecord Result;
  Result.ReceivedMs = ARecord.ReceivedMs;
  Result.RoutingId = ARecord.RoutingId;
  Result.Raw = ARecord.Undecodable() ? ARecord.Raw : tx::TtxProtocolBuffer::Serialize(ARecord.Record);
  Result.DecodeError = std::move(AReason);
  Result.Record.SenderId = ARecord.Record.SenderId;
  Result.Record.Sequence = ARecord.Record.Sequence;
  Result.Record.HostName = ARecord.Record.HostName;
  // Copied rather than computed from Raw: the hash is of the payload as received, and re-encoded
  // bytes may differ from it.
  Result.PayloadHash = ARecord.PayloadHash;
  return Result;
}

std::size_t ApproximateSize(const TStoredRecord& ARecord) {
  const tx::TtxLogMessageProtocol& R = ARecord.Record;
  return sizeof(TStoredRecord) + ARecord.RoutingId.size() + ARecord.Raw.size() + R.MessageText.size() +
         R.AppName.size() + R.LogClass.size() + R.Data.size() + R.MessageData.size() +
         (R.SenderId ? R.SenderId->size() : 0) + (R.HostName ? R.HostName->size() : 0);
}

}  // namespace tstore
