// The acknowledgement a store sends to a sender of numbered log records once records are
// durable: which sequence numbers of one sender one database now holds.
//
// It travels as the one payload frame of a worker reply, which the broker routes to the
// client that sent the records:
//
//   store -> broker -> sender   [ClientMessage], service, encoded TtxLogAck
//
// Wire contract (field, tag, encoding; TtxProtocolBuffer):
//   DatabaseId  1  string: the database's own id, kept with its schema, so that a sender can
//                  count distinct databases (the broker's reply does not say which worker
//                  sent it)
//   SenderId    2  string: the SenderId of the records acknowledged
//   Ranges      3  packed varints: first, last, first, last, ... of inclusive ranges of
//                  sequence numbers, ascending and not touching
//
// A record acknowledged again (a resent record that was stored before) is simply in a
// range again. Plain functions over values: any thread. Decoding raises what the
// protocol-buffer reader raises.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protobuf/Tarnix.ProtocolBuffers.h"

namespace tz {

struct TZMQLogAck {
  std::string DatabaseId;
  std::string SenderId;
  std::vector<std::uint64_t> Ranges;  // first, last pairs

  bool operator==(const TZMQLogAck&) const = default;

  TX_PROTOBUF_RECORD(TZMQLogAck, TX_SERIALIZE(1, DatabaseId), TX_SERIALIZE(2, SenderId),
                     TX_SERIALIZE(3, Ranges))
};

// The ranges of ASequences (any order, repeats allowed), as TZMQLogAck::Ranges holds them.
std::vector<std::uint64_t> SequenceRanges(std::vector<std::uint64_t> ASequences);

// Calls AVisit(first, last) for each range of AAck, in order. A malformed list (an odd count,
// a range that ends before it starts) visits only its well-formed pairs.
template <class TVisit>
void ForEachRange(const TZMQLogAck& AAck, TVisit&& AVisit) {
  for (std::size_t I = 0; I + 1 < AAck.Ranges.size(); I += 2)
    if (AAck.Ranges[I] <= AAck.Ranges[I + 1]) AVisit(AAck.Ranges[I], AAck.Ranges[I + 1]);
}

}  // namespace tz
