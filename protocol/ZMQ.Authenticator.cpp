// ZAP 1.0 as the library speaks it over the handler's REP socket (envelope removed):
//   request  "1.0", request id, domain, address, routing id, mechanism, credentials...
//   reply    "1.0", request id, status code, status text, user id, metadata
// For CURVE the one credential is the peer's 32-byte public key.
#include "protocol/ZMQ.Authenticator.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/Tarnix.SysUtils.h"
#include "foundation/Tarnix.TextDecoding.h"
#include "platform/Exceptions.h"
#include "protocol/ZMQ.Shared.h"

namespace tz {

namespace {

constexpr std::string_view kZapVersion = "1.0";

std::string_view Trim(std::string_view AText) {
  const std::size_t First = AText.find_first_not_of(" \t\r");
  if (First == std::string_view::npos) return {};
  return AText.substr(First, AText.find_last_not_of(" \t\r") - First + 1);
}

// Where the comment of ALine starts: a '#' at its beginning or after a blank ('#' is also
// a Z85 character, so one inside a key is part of the key).
std::size_t CommentStart(std::string_view ALine) {
  for (std::size_t I = 0; I < ALine.size(); ++I)
    if (ALine[I] == '#' && (I == 0 || ALine[I - 1] == ' ' || ALine[I - 1] == '\t')) return I;
  return std::string_view::npos;
}

std::string_view TextOf(const TZFrame& AFrame) {
  return {reinterpret_cast<const char*>(AFrame.Data()), static_cast<std::size_t>(AFrame.Size())};
}

PZFrame TextFrame(std::string_view AText) {
  return TZFrame::Create(AText.data(), static_cast<std::int32_t>(AText.size()));
}

}  // namespace

// --- TZMQAllowList -------------------------------------------------------------------

TZMQAllowList TZMQAllowList::Parse(std::string_view AText, const std::string& AName) {
  TZMQAllowList Result;
  std::size_t LineNumber = 0;
  while (!AText.empty()) {
    ++LineNumber;
    const std::size_t End = AText.find('\n');
    std::string_view Line = AText.substr(0, End);
    AText.remove_prefix(End == std::string_view::npos ? AText.size() : End + 1);
    Line = Trim(Line.substr(0, CommentStart(Line)));
    if (Line.empty()) continue;
    TZCurveKey Key{};
    if (!TZCertificate::DecodeKey(Line, Key))
      throw EZMQError(AName + " line " + std::to_string(LineNumber) +
                      ": not a public key (40 characters of Z85)");
    Result.Add(Key);
  }
  return Result;
}

TZMQAllowList TZMQAllowList::LoadFromFile(const std::string& AFileName) {
  std::error_code Error;
  const std::uintmax_t Size = std::filesystem::file_size(AFileName, Error);
  if (!Error && Size > kMaxFileSize)
    throw plat::EInOutError("File \"" + AFileName + "\" is too long for an allow list");
  return Parse(tx::txReadFileText(AFileName), AFileName);
}

// --- TZMQAuthenticator ---------------------------------------------------------------

TZMQAuthenticator::TZMQAuthenticator(TZContext& AContext, TZMQAllowList AAllowList)
    : FContext(AContext), FAllowList(std::move(AAllowList)) {
  FSocket.Create(&FContext, TZSocketType::Rep);
  if (FSocket.Bind(kEndpoint) == -1) {
    FSocket.Free(&FContext);
    throw EZMQError(std::string("Unable to start the authentication handler at ") + kEndpoint);
  }
}

TZMQAuthenticator::~TZMQAuthenticator() {
  Stop();
  // Closing alone frees the endpoint only once the library has reaped the socket; a
  // handler made right after (a new bind of the same engine) must find it free.
  FSocket.Unbind(kEndpoint);
  FSocket.Free(&FContext);
}

void TZMQAuthenticator::SetAllowList(TZMQAllowList AAllowList) {
  plat::TMutexLock Guard(FLock);
  FAllowList = std::move(AAllowList);
}

std::uint64_t TZMQAuthenticator::Refused() const {
  plat::TMutexLock Guard(FLock);
  return FRefused;
}

void TZMQAuthenticator::Execute() {
  NameCurrentThread("TZMQAuth");
  while (!Terminated()) {
    const TZSocketPollResult Polled = FSocket.Poll(TZSocketPoll::Input, kPollTimeout);
    if (Polled == TZSocketPollResult::Interrupted) return;  // the context is going
    if (Polled != TZSocketPollResult::Available) continue;
    std::vector<PZFrame> Request;
    if (FSocket.ReceiveParts(Request)) Answer(Request);
  }
}

void TZMQAuthenticator::Answer(std::vector<PZFrame>& AFrames) {
  // A request the handler cannot read is refused: the REP socket needs an answer to every
  // request before it takes the next.
  const bool Readable = AFrames.size() >= 6 && TextOf(*AFrames[0]) == kZapVersion;
  const bool Admitted =
      Readable && Admits(TextOf(*AFrames[5]), AFrames.size() > 6 ? AFrames[6].get() : nullptr);
  std::vector<PZFrame> Reply;
  Reply.push_back(TextFrame(kZapVersion));
  Reply.push_back(AFrames.size() >= 2 ? std::move(AFrames[1]) : TZFrame::Create());
  Reply.push_back(TextFrame(!Readable ? "500" : Admitted ? "200" : "400"));
  Reply.push_back(TextFrame(!Readable ? "Unreadable request" : Admitted ? "OK" : "Not allowed"));
  Reply.push_back(TZFrame::Create());  // user id
  Reply.push_back(TZFrame::Create());  // metadata
  FSocket.SendParts(Reply);
}

bool TZMQAuthenticator::Admits(std::string_view AMechanism, const TZFrame* ACredentials) {
  // Only CurveZMQ peers prove a key; any other mechanism is refused.
  if (AMechanism != "CURVE" || !ACredentials ||
      ACredentials->Size() != static_cast<std::int32_t>(sizeof(TZCurveKey)))
    return false;
  TZCurveKey Key{};
  std::memcpy(Key.data(), ACredentials->Data(), Key.size());
  {
    plat::TMutexLock Guard(FLock);
    if (FAllowList.Contains(Key)) return true;
  }
  ReportRefused(Key);
  return false;
}

void TZMQAuthenticator::ReportRefused(const TZCurveKey& AKey) {
  {
    plat::TMutexLock Guard(FLock);
    ++FRefused;
    // A peer that keeps trying is reported once; a flood of fresh keys cannot make the
    // memory of reported keys grow past its bound.
    if (FReported.size() >= kMaxReported) FReported.clear();
    if (!FReported.insert(AKey).second) return;
  }
  std::string Text = TZCertificate::EncodeKey(AKey);
  if (Text.empty()) Text = "(hex) " + tx::txToHexString(AKey);  // a library without the Z85 encoder
  LogMessage("Refused peer " + Text + ": not in the allow list");
}

}  // namespace tz
