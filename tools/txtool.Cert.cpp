// txtool cert: CurveZMQ certificates for the broker and its peers.
//
//   txtool cert new PATH    makes a key pair and writes PATH_secret (owner only) and PATH;
//                           prints the public key. Existing files are not replaced.
//   txtool cert show PATH   prints the public key of the certificate PATH (never the
//                           secret one).
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tools/txtool.h"
#include "zmq/TidalZMQ.h"

namespace txtool {

namespace {

// The one operand of both subcommands.
struct TCertOptions {
  std::optional<std::string> File;
};
constexpr tcli::TCommandLine<TCertOptions> kCertCommandLine{{}, TakeFileOperand<TCertOptions>};

bool Exists(const std::string& APath) {
  std::error_code Ignored;
  return std::filesystem::exists(APath, Ignored);
}

int MakeCertificate(const std::string& APath) {
  const std::string SecretPath = APath + std::string(tz::TZCertificate::kSecretSuffix);
  for (const std::string& Name : {APath, SecretPath})
    if (Exists(Name)) {
      tcli::WriteErr(Name + " exists already; remove it first to replace the certificate\n");
      return kExitInputError;
    }
  const tz::TZCertificate Certificate;
  if (const std::string Problem = Certificate.Problem(); !Problem.empty()) {
    tcli::WriteErr("No certificate made: " + Problem + "\n");
    return kExitInputError;
  }
  Certificate.Save(APath);
  return WriteResult(Certificate.PublicTxt());
}

int ShowCertificate(const std::string& APath) {
  const tz::TZCertificate Certificate(APath);
  if (!Certificate.HasPublicKey()) {
    tcli::WriteErr(APath + ": the public key is not 40 characters of Z85\n");
    return kExitInputError;
  }
  return WriteResult(Certificate.PublicTxt());
}

// Runs AAction on the PATH operand of AArgs, with the ZeroMQ library loaded.
template <int (*AAction)(const std::string&)>
int WithPath(TArgs AArgs) {
  TCertOptions Options;
  if (const auto Done = ParseCommand("cert", AArgs, kCertCommandLine, Options)) return *Done;
  if (!Options.File) return UsageError("cert");
  if (!LoadZeroMQForCommand()) return kExitInputError;
  try {
    return AAction(*Options.File);
  } catch (const std::exception&) {
    return InputError();
  }
}

constexpr tcli::TSubcommand kSubcommands[] = {{"new", WithPath<MakeCertificate>},
                                              {"show", WithPath<ShowCertificate>}};

}  // namespace

int CmdCert(TArgs AArgs) {
  return RunSubcommand("cert", AArgs, kSubcommands);
}

}  // namespace txtool
