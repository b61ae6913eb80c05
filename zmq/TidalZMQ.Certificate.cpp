// TZCertificate: CurveZMQ key pairs, made by the library, kept in two JSON files.
//
// File layout (pretty settings: two-space indent, CR LF, no byte-order mark):
//   {\r\n  "curve" : {\r\n    "public-key" : "<40>"\r\n  }\r\n}
// and, in the "_secret" file, "public-key" followed by "secret-key".
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "bson/Tarnix.Bson.h"
#include "zmq/TidalZMQ.h"
#include "zmq/internal/TidalZMQ.AtomicFile.h"

namespace tz {

namespace {

constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kPublicFileMode = 0644;

// AText with a terminating NUL, as the library's Z85 functions read it.
std::array<char, TZCertificate::kKeyTextLength + 1> KeyBuffer(std::string_view AText) {
  std::array<char, TZCertificate::kKeyTextLength + 1> Buffer{};
  std::memcpy(Buffer.data(), AText.data(), std::min(AText.size(), TZCertificate::kKeyTextLength));
  return Buffer;
}

bool FileExists(const std::string& AFileName) {
  std::error_code Ignored;
  return std::filesystem::exists(AFileName, Ignored);
}

// The "curve" document of the file AFileName; nil when the file is too long, not JSON or
// has none. File errors pass through.
tx::TtxBsonDocument CurveDocument(const std::string& AFileName) {
  std::error_code Error;
  const std::uintmax_t Size = std::filesystem::file_size(AFileName, Error);
  if (Error || Size > TZCertificate::kMaxFileSize) return {};
  const tx::TtxBsonDocument Document = tx::TtxBsonDocument::LoadFromJsonFile(AFileName);
  tx::TtxBsonValue Curve;
  if (Document.IsNil() || !Document.TryGetValue("curve", Curve) || Curve.IsNil() ||
      Curve.BsonType() != tx::TtxBsonType::Document)
    return {};
  return Curve.AsBsonDocument();
}

std::string TextOf(const tx::TtxBsonDocument& ACurve, std::string_view AName) {
  tx::TtxBsonValue Value;
  if (!ACurve.TryGetValue(AName, Value) || Value.IsNil()) return {};
  return Value.ToString();
}

}  // namespace

TZCertificate::TZCertificate() {
  char Public[kKeyTextLength + 1] = {};
  char Secret[kKeyTextLength + 1] = {};
  if (zmq_curve_keypair(Public, Secret) != 0) {
    FLibraryFailed = true;
    SetKeys(std::string(kNoKeyText), std::string(kNoKeyText));
    return;
  }
  SetKeys(std::string(Public, kKeyTextLength), std::string(Secret, kKeyTextLength));
  std::memset(Secret, 0, sizeof(Secret));
}

TZCertificate::TZCertificate(const std::string& AFilename) {
  try {
    Load(AFilename);
  } catch (...) {
    // Unreadable file, invalid JSON, a value of the wrong kind: all the same failure.
    FPublicTxt.clear();
  }
  if (FPublicTxt.empty()) {
    const std::string_view Format = SUnableToLoadCertificate;
    const std::size_t At = Format.find("%s");
    std::string Message(Format.substr(0, At));
    Message.append(AFilename).append(Format.substr(At + 2));
    throw EZMQError(Message);
  }
}

void TZCertificate::Load(const std::string& AFilename) {
  const std::string SecretName = AFilename + std::string(kSecretSuffix);
  std::string FileName;
  if (FileExists(SecretName))
    FileName = SecretName;
  else if (FileExists(AFilename))
    FileName = AFilename;
  else
    return;
  const tx::TtxBsonDocument Curve = CurveDocument(FileName);
  if (Curve.IsNil()) return;
  std::string Public = TextOf(Curve, "public-key");
  if (Public.size() != kKeyTextLength) return;
  std::string Secret = TextOf(Curve, "secret-key");
  if (Secret.size() != kKeyTextLength) Secret = kNoKeyText;
  SetKeys(std::move(Public), std::move(Secret));
}

void TZCertificate::SetKeys(std::string APublicTxt, std::string ASecretTxt) {
  FPublicTxt = std::move(APublicTxt);
  FSecretTxt = std::move(ASecretTxt);
  FHasPublicKey = DecodeKey(FPublicTxt, FPublicKey);
  FHasSecretKey = DecodeKey(FSecretTxt, FSecretKey) && !(FHasPublicKey && !SecretMatchesPublic());
  FKeysMismatch = FHasPublicKey && FSecretTxt != kNoKeyText && !FHasSecretKey && FSecretKey != TZCurveKey{};
  if (!FHasSecretKey) {
    // No usable secret key is kept at all: the certificate is then public-only.
    FSecretTxt = kNoKeyText;
    FSecretKey.fill(0);
  }
}

bool TZCertificate::SecretMatchesPublic() const {
  // A secret key of another pair would make every handshake fail; the library can tell.
  if (!zmq_curve_public) return true;
  char Derived[kKeyTextLength + 1] = {};
  if (zmq_curve_public(Derived, KeyBuffer(FSecretTxt).data()) != 0) return true;
  return std::string_view(Derived, kKeyTextLength) == FPublicTxt;
}

bool TZCertificate::DecodeKey(std::string_view AText, TZCurveKey& AKey) {
  AKey.fill(0);
  if (AText.size() != kKeyTextLength || AText.find('\0') != std::string_view::npos) return false;
  TZCurveKey Key{};
  if (!zmq_z85_decode(Key.data(), KeyBuffer(AText).data())) return false;
  if (std::all_of(Key.begin(), Key.end(), [](std::uint8_t B) { return B == 0; })) return false;
  AKey = Key;
  return true;
}

std::string TZCertificate::EncodeKey(const TZCurveKey& AKey) {
  if (!zmq_z85_encode) return {};
  char Text[kKeyTextLength + 1] = {};
  if (!zmq_z85_encode(Text, AKey.data(), AKey.size())) return {};
  return std::string(Text, kKeyTextLength);
}

std::string TZCertificate::Problem() const {
  if (FLibraryFailed) return "the ZeroMQ library cannot make CurveZMQ key pairs";
  if (!FHasPublicKey) return "the public key is not 40 characters of Z85";
  if (FKeysMismatch) return "the secret key does not belong to the public key";
  if (!FHasSecretKey) return "there is no usable secret key (public-only certificate)";
  return {};
}

void TZCertificate::Save(const std::string& AFilename) const {
  tx::TtxBsonDocument Curve = tx::TtxBsonDocument::Create();
  Curve.Add("public-key", FPublicTxt);
  const tx::TtxBsonDocument PublicDocument = tx::TtxBsonDocument::Create("curve", Curve.AsValue());
  const std::string PublicJson = PublicDocument.ToJson(tx::TtxJsonWriterSettings::Pretty());
  Curve.Add("secret-key", FSecretTxt);
  const tx::TtxBsonDocument SecretDocument = tx::TtxBsonDocument::Create("curve", Curve.AsValue());
  // The secret file first: a crash in between leaves a complete pair for the next load,
  // never a public key alone.
  zmq_detail::ReplaceFile(AFilename + std::string(kSecretSuffix),
                          SecretDocument.ToJson(tx::TtxJsonWriterSettings::Pretty()), kSecretFileMode);
  zmq_detail::ReplaceFile(AFilename, PublicJson, kPublicFileMode);
}

void TZCertificate::Apply(TZSocket& ASocket) const {
  ASocket.SetCurveSecretKey(FSecretKey);
  ASocket.SetCurvePublicKey(FPublicKey);
}

}  // namespace tz
