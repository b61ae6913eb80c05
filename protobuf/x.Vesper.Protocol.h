// The log message record that clients send as the payload of their messages, encoded with
// TtxProtocolBuffer, and the codes of its DataFormat field.
//
// Wire contract (field, tag, encoding):
//   MessageText   1  string
//   Level         2  ZigZag varint
//   ProcessId     3  fixed 32-bit
//   ThreadId      4  fixed 32-bit
//   AppName       5  string
//   TimeStamp     6  double
//   DataFormat    7  ZigZag varint
//   Data          8  bytes, left out when empty
//   LogClass      9  string
//   ClientID     10  double
//   MessageData  11  bytes, left out when empty
//   SenderId     12  string, left out when absent
//   Sequence     13  varint (unsigned 64-bit), left out when absent
//   HostName     14  string, left out when absent
// Every other field is always written, in tag order. Fields missing from the input decode as
// zero or empty, and the last three as absent. A record without the last three has the bytes
// it had before they were added, and a reader that knows only the first eleven skips them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Tarnix.DateUtils.h"
#include "foundation/Tarnix.SysUtils.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"
#include "protobuf/x.Vesper.h"

namespace tx {

// Codes of DataFormat: the layout of Data.
inline constexpr std::int32_t LOG_FORMAT_NONE = 0;
inline constexpr std::int32_t LOG_FORMAT_TSTRINGS = 1;
inline constexpr std::int32_t LOG_FORMAT_MEMORY = 2;
inline constexpr std::int32_t LOG_FORMAT_OBJECT = 3;
inline constexpr std::int32_t LOG_FORMAT_CONNECTED = -1;
inline constexpr std::int32_t LOG_FORMAT_MEMORY_USAGE = -2;
inline constexpr std::int32_t LOG_FORMAT_LIVE_WATCHES = -3;
inline constexpr std::int32_t LOG_FORMAT_AM1 = -4;
inline constexpr std::int32_t LOG_FORMAT_REQINIT = -5;
inline constexpr std::int32_t LOG_FORMAT_ALIVE = -6;

// Alignment of a live watch column. No field of the log record uses it.
enum class TtxWatchAlign : std::uint8_t {
  Left = 0,
  Center = 1,
  Right = 2,
};

// One log entry.
struct TtxLogMessageProtocol {
  std::string MessageText;  // the text of the entry
  std::int32_t Level = 0;   // a TtxLogLevel ordinal, LOG_LEVEL_ENTER_METHOD or LOG_LEVEL_EXIT_METHOD
  FixedUInt32 ProcessId;    // of the sender
  FixedUInt32 ThreadId;     // of the sender
  std::string AppName;      // name of the sending application
  TDateTime TimeStamp = 0;  // when the entry was made
  std::int32_t DataFormat = LOG_FORMAT_NONE;  // a LOG_FORMAT_ code: the layout of Data
  TBytes Data;                                // payload whose layout DataFormat names
  std::string LogClass;                       // class (category) of the entry
  double ClientID = 0;                        // identifier of the sending client
  TBytes MessageData;                         // further bytes accompanying the entry
  // Set by senders that number their records (TZMQLogSender): who sent it, its place in that
  // sender's sequence (1, 2, 3, ... without holes), and the sending machine. Records of other
  // senders have none of them.
  std::optional<std::string> SenderId;
  std::optional<std::uint64_t> Sequence;
  std::optional<std::string> HostName;

  bool operator==(const TtxLogMessageProtocol&) const = default;

  TX_PROTOBUF_RECORD(TtxLogMessageProtocol, TX_SERIALIZE(1, MessageText), TX_SERIALIZE(2, Level),
                     TX_SERIALIZE(3, ProcessId), TX_SERIALIZE(4, ThreadId), TX_SERIALIZE(5, AppName),
                     TX_SERIALIZE(6, TimeStamp), TX_SERIALIZE(7, DataFormat), TX_SERIALIZE(8, Data),
                     TX_SERIALIZE(9, LogClass), TX_SERIALIZE(10, ClientID), TX_SERIALIZE(11, MessageData),
                     TX_SERIALIZE(12, SenderId), TX_SERIALIZE(13, Sequence), TX_SERIALIZE(14, HostName))
};

}  // namespace tx
