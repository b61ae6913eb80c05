// txtool cert: CurveZMQ certificates for the broker and its peers.
//
//   txtool cert new PATH    makes a key pair and writes PATH_secret (owner only) and PATH;
//                           prints the public key. Existing files are not replaced.
//   txtool cert show PATH   prints the public key of the certificate PATH (never the
//                           secret one).
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "tools/txtool.h"
#include "zmq/TidalZMQ.h"
#include "zmq/ZMQ.API.h"

namespace {

bool Exists(const std::string& APath) {
  std::error_code Ignored;
  return std::filesystem::exists(APath, Ignored);
}

int CertNew(const std::string& APath) {
  const std::string SecretPath = APath + std::string(tz::TZCertificate::kSecretSuffix);
  for (const std::string& Name : {APath, SecretPath})
    if (Exists(Name)) {
      std::cerr << Name << " exists already; remove it first to replace the certificate\n";
      return txtool::kExitInputError;
    }
  const tz::TZCertificate Certificate;
  if (const std::string Problem = Certificate.Problem(); !Problem.empty()) {
    std::cerr << "No certificate made: " << Problem << "\n";
    return txtool::kExitInputError;
  }
  Certificate.Save(APath);
  return txtool::WriteResult(Certificate.PublicTxt());
}

int CertShow(const std::string& APath) {
  const tz::TZCertificate Certificate(APath);
  if (!Certificate.HasPublicKey()) {
    std::cerr << APath << ": the public key is not 40 characters of Z85\n";
    return txtool::kExitInputError;
  }
  return txtool::WriteResult(Certificate.PublicTxt());
}

}  // namespace

int txtool::CmdCert(TArgs AArgs) {
  if (AArgs.size() != 2 || (AArgs[0] != "new" && AArgs[0] != "show")) return UsageError(UsageOf("cert"));
  try {
    tz::LoadZeroMQ();
    const std::string Path(AArgs[1]);
    return AArgs[0] == "new" ? CertNew(Path) : CertShow(Path);
  } catch (const std::exception&) {
    return InputError();
  }
}
