// Our log record as Google's generated message for the same .proto, for the tests and the
// benchmark that hold our encoding against Google's (both link protobuf_interop_proto).
#pragma once

#include <string>

#include "protobuf/x.Vesper.Protocol.h"
#include "x_vesper_protocol.pb.h"

namespace pbtest {

// Google's message with every field of ours set, the byte fields only when not empty and the
// sender's fields only when present (ours leaves those out).
inline tidal::interop::LogMessage ToGoogle(const tx::TtxLogMessageProtocol& A) {
  tidal::interop::LogMessage G;
  G.set_messagetext(A.MessageText);
  G.set_level(A.Level);
  G.set_processid(A.ProcessId);
  G.set_threadid(A.ThreadId);
  G.set_appname(A.AppName);
  G.set_timestamp(A.TimeStamp);
  G.set_dataformat(A.DataFormat);
  if (!A.Data.empty()) G.set_data(std::string(A.Data.begin(), A.Data.end()));
  G.set_logclass(A.LogClass);
  G.set_clientid(A.ClientID);
  if (!A.MessageData.empty()) G.set_messagedata(std::string(A.MessageData.begin(), A.MessageData.end()));
  if (A.SenderId) G.set_senderid(*A.SenderId);
  if (A.Sequence) G.set_sequence(*A.Sequence);
  if (A.HostName) G.set_hostname(*A.HostName);
  return G;
}

}  // namespace pbtest
