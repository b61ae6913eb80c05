// One log record as the store keeps it: the decoded record, when and from whom the store
// received it, or, for a payload that is not a valid record, its raw bytes and why.
//
// Plain data: any thread may use its own copies. Decoding raises nothing but
// std::bad_alloc; a payload that does not decode becomes an undecodable record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protobuf/x.Vesper.Protocol.h"

namespace tstore {

struct TStoredRecord {
  std::int64_t Id = 0;                     // given by the database; 0 before it is stored
  std::int64_t ReceivedMs = 0;             // when the store received it: UTC, ms since 1970
  tx::TBytes RoutingId;                    // the sending client's routing frame
  tx::TtxLogMessageProtocol Record;        // every field zero or empty when undecodable
  std::optional<std::string> DecodeError;  // set: the payload is not a storable record
  tx::TBytes Raw;                          // the payload of an undecodable record, else empty

  bool Undecodable() const { return DecodeError.has_value(); }
  bool operator==(const TStoredRecord&) const = default;
};

// Decodes APayload into a record received at AReceivedMs from ARoutingId. A payload that
// is not a valid encoding, or whose texts are not valid UTF-8 or hold a NUL character
// (which not every database can keep as text), is kept whole in Raw with the reason in
// DecodeError.
TStoredRecord DecodeStoredRecord(std::span<const std::uint8_t> APayload,
                                 std::span<const std::uint8_t> ARoutingId, std::int64_t AReceivedMs);

// The payload size of ARecord as the memory bound counts it: texts, blobs and raw bytes.
std::size_t ApproximateSize(const TStoredRecord& ARecord);

}  // namespace tstore
