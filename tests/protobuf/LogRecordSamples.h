// The short log record that the record's own tests, the tests against Google's
// implementation and the txtool tests all hold to one encoding: "hi", Level 2 (Warning),
// ProcessId 1, ThreadId 2, the rest zero or empty.
#pragma once

#include "protobuf/x.Vesper.Protocol.h"
#include "protobuf/x.Vesper.h"

namespace pbtest {

inline tx::TtxLogMessageProtocol HiRecord() {
  tx::TtxLogMessageProtocol M;
  M.MessageText = "hi";
  M.Level = tx::txLogLevelValue(tx::TtxLogLevel::Warning);
  M.ProcessId = 1;
  M.ThreadId = 2;
  return M;
}

// Its 40 bytes as lowercase hex: every field in tag order except the empty byte fields.
inline constexpr const char* kHiRecordHex =
    "0a026869"
    "1004"
    "1d01000000"
    "2502000000"
    "2a00"
    "310000000000000000"
    "3800"
    "4a00"
    "510000000000000000";

}  // namespace pbtest
