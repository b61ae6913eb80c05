// Which peers a CurveZMQ server admits: an allow list of public keys, and the handler
// that answers the library's authentication requests (ZAP 1.0) with it.
//
// The library asks the handler bound at "inproc://zeromq.zap.01" in the context of a
// CurveZMQ server socket about every peer that completes the key exchange, and admits the
// peer only on the answer "200". Without a handler bound, the library admits every peer
// that knows the server's public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "zmq/TidalZMQ.h"

namespace tz {

// A set of CurveZMQ public keys. A plain value.
//
// Text form (an allow file): one key per line, 40 characters of Z85; a '#' at the start of
// a line or after a blank starts a comment that runs to the end of the line ('#' is a Z85
// character too); blanks around a key and empty lines are ignored; CR LF line ends are
// accepted.
class TZMQAllowList {
 public:
  // Files longer than this are not read.
  static constexpr std::uintmax_t kMaxFileSize = 16 * 1024 * 1024;

  // The keys of AText. Raises EZMQError "<AName> line <n>: not a public key (40 characters
  // of Z85)" for the first line that holds anything else.
  static TZMQAllowList Parse(std::string_view AText, const std::string& AName);
  // The keys of the file AFileName. Raises plat::EInOutError when it cannot be read (or is
  // longer than kMaxFileSize), EZMQError as Parse.
  static TZMQAllowList LoadFromFile(const std::string& AFileName);

  void Add(const TZCurveKey& AKey) { FKeys.insert(AKey); }
  bool Contains(const TZCurveKey& AKey) const { return FKeys.count(AKey) != 0; }
  std::size_t Count() const { return FKeys.size(); }

 private:
  std::set<TZCurveKey> FKeys;
};

// Answers the authentication requests of one library context on its own thread: a peer
// whose public key is in the allow list is admitted ("200"), any other is refused ("400")
// and reported once, with its public key, as the log line
//   "Refused peer <Z85 public key>: not in the allow list"
// (a peer refused again is not reported again, up to kMaxReported keys remembered).
//
// Life cycle: construct (binds the handler's socket in AContext), Start(), and destroy it
// before AContext: the destructor stops the thread and closes the socket. AContext must
// be the context of the server sockets it guards.
//
// Threads: SetAllowList and Refused may be called from any thread.
class TZMQAuthenticator : public plat::TThread {
 public:
  static constexpr const char* kEndpoint = "inproc://zeromq.zap.01";
  static constexpr std::size_t kMaxReported = 4096;
  // How long the thread waits for a request before it looks at its stop flag.
  static constexpr int kPollTimeout = 50;

  // Raises EZMQError when the socket cannot be made or bound (another handler holds the
  // endpoint in AContext).
  TZMQAuthenticator(TZContext& AContext, TZMQAllowList AAllowList);
  ~TZMQAuthenticator() override;

  // Replaces the allow list; peers that connect afterwards are judged by the new one.
  void SetAllowList(TZMQAllowList AAllowList);
  // Peers refused so far.
  std::uint64_t Refused() const;

 protected:
  void Execute() override;

 private:
  // Answers one request whose frames are in AFrames (the envelope already removed).
  void Answer(std::vector<PZFrame>& AFrames);
  bool Admits(std::string_view AMechanism, const TZFrame* ACredentials);
  void ReportRefused(const TZCurveKey& AKey);

  TZContext& FContext;
  TZSocket FSocket;            // the handler thread's, once started
  mutable plat::TMutex FLock;  // guards FAllowList, FReported and FRefused
  TZMQAllowList FAllowList GUARDED_BY(FLock);
  std::set<TZCurveKey> FReported GUARDED_BY(FLock);
  std::uint64_t FRefused GUARDED_BY(FLock) = 0;
};

}  // namespace tz
