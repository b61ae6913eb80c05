// One log record as the store keeps it: the decoded record, when and from whom the store
// received it, or, for a payload that is not a valid record, its raw bytes and why.
//
// Plain data: any thread may use its own copies. Decoding raises nothing but
// std::bad_alloc; a payload that does not decode becomes an undecodable record.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "protobuf/x.Vesper.Protocol.h"

namespace tstore {

// The highest sequence number the store keeps: both databases hold signed 64-bit integers.
inline constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::int64_t>::max();

struct TStoredRecord {
  std::int64_t Id = 0;          // given by the database; 0 before it is stored
  std::int64_t ReceivedMs = 0;  // when the store received it: UTC, ms since 1970
  tx::TBytes RoutingId;         // the sending client's routing frame
  // Every field zero or empty when undecodable, but for the sender's fields (SenderId,
  // Sequence, HostName) of a decoded record kept raw later (KeptRaw).
  tx::TtxLogMessageProtocol Record;
  std::optional<std::string> DecodeError;  // set: the payload is not a storable record
  tx::TBytes Raw;                          // the payload of an undecodable record, else empty
  // Of a numbered record (one with SenderId and Sequence): the hash of its payload
  // (PayloadHash), which tells a resent record from another one under the same number.
  std::optional<std::uint64_t> PayloadHash;

  bool Undecodable() const { return DecodeError.has_value(); }
  // Whether the record carries its sender's id and sequence number, which the store keeps
  // unique and acknowledges.
  bool Numbered() const { return Record.SenderId.has_value() && Record.Sequence.has_value(); }
  bool operator==(const TStoredRecord&) const = default;
};

// Decodes APayload into a record received at AReceivedMs from ARoutingId. A payload that
// is not a valid encoding, whose texts are not valid UTF-8 or hold a NUL character (which
// not every database can keep as text), or whose sequence number is 0 or above
// kMaxSequence, is kept whole in Raw with the reason in DecodeError.
TStoredRecord DecodeStoredRecord(std::span<const std::uint8_t> APayload,
                                 std::span<const std::uint8_t> ARoutingId, std::int64_t AReceivedMs);

// A 64-bit hash of APayload (two MurmurHash2A of it with different seeds): the same bytes
// always give the same value, in every build.
std::uint64_t PayloadHash(std::span<const std::uint8_t> APayload);

// ARecord kept as raw bytes with AReason: its encoding (or the raw bytes it already has),
// when and from whom it came, and its sender's fields and payload hash.
TStoredRecord KeptRaw(const TStoredRecord& ARecord, std::string AReason);

// The payload size of ARecord as the memory bound counts it: texts, blobs and raw bytes.
std::size_t ApproximateSize(const TStoredRecord& ARecord);

}  // namespace tstore
