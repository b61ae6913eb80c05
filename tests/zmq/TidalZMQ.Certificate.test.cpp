// CurveZMQ certificates: fresh pairs, the two JSON files, loading, saving, applying.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "zmq/TidalZMQ.h"
#include "zmq/ZMQ.API.h"

namespace {

using tz::TZCertificate;

// Forty "0" digits are the text reported for a key the certificate does not have. The tests use
// them both as an expected value and, in one case, as the content of a file.
const std::string kZeros(40, '0');

class Certificate : public ::testing::Test {
 protected:
  // Runs before each test, so loading has to tolerate being repeated within one process. Tests
  // that need another library must not use this fixture.
  void SetUp() override { tz::LoadZeroMQ(); }
  // Tests compare the complete list of names in here, so a helper file left behind by a test would
  // make those comparisons fail.
  ptest::TTempFolder Folder;
};

// The text a certificate file holds, laid out as the writer's pretty settings do.
std::string CertificateFile(const std::string& APublic, const std::string* ASecret) {
  // Save's output is compared with this text byte for byte, so the CRLF line ends, the two-space
  // steps and the missing line end after the last brace all matter. Keys go in unescaped, which
  // works because the Z85 alphabet has neither quotes nor backslashes.
  std::string Text = "{\r\n  \"curve\" : {\r\n    \"public-key\" : \"" + APublic + "\"";
  // The comma belongs to the optional part, so that the public form stays valid JSON.
  if (ASecret) Text += ",\r\n    \"secret-key\" : \"" + *ASecret + "\"";
  return Text + "\r\n  }\r\n}";
}

TEST_F(Certificate, AFreshPairIsUsableAndEveryPairIsNew) {
  const TZCertificate A, B;
  EXPECT_EQ(A.Problem(), "");
  EXPECT_TRUE(A.HasPublicKey());
  EXPECT_TRUE(A.HasSecretKey());
  EXPECT_EQ(A.PublicTxt().size(), 40u);
  EXPECT_EQ(A.SecretTxt().size(), 40u);
  EXPECT_NE(A.PublicTxt(), B.PublicTxt());
  EXPECT_NE(A.SecretTxt(), B.SecretTxt());
  // The raw forms are the decoded texts.
  tz::TZCurveKey Raw{};
  // Z85 turns every 5 characters into 4 bytes, so 40 characters fill the 32 bytes of a raw key.
  ASSERT_TRUE(TZCertificate::DecodeKey(A.PublicTxt(), Raw));
  EXPECT_EQ(Raw, A.PublicKey());
  ASSERT_TRUE(TZCertificate::DecodeKey(A.SecretTxt(), Raw));
  EXPECT_EQ(Raw, A.SecretKey());
  EXPECT_EQ(TZCertificate::EncodeKey(A.PublicKey()), A.PublicTxt());
}

TEST_F(Certificate, SaveWritesTheTwoFilesByteForByteAndLoadPrefersTheSecretOne) {
  const TZCertificate Fresh;
  const std::string Name = Folder / "cert";
  Fresh.Save(Name);
  EXPECT_EQ(Folder.Read("cert"), CertificateFile(Fresh.PublicTxt(), nullptr));
  EXPECT_EQ(Folder.Read("cert_secret"), CertificateFile(Fresh.PublicTxt(), &Fresh.SecretTxt()));
  EXPECT_EQ(Folder.Read("cert").find("secret-key"), std::string::npos);
  EXPECT_EQ(Folder.Names(), (std::vector<std::string>{"cert", "cert_secret"}));  // no temporary file left

  // The name is given without "_secret". As "cert" holds no secret key, getting one back proves
  // that "cert_secret" was read.
  const TZCertificate Loaded(Name);
  EXPECT_EQ(Loaded.PublicTxt(), Fresh.PublicTxt());
  EXPECT_EQ(Loaded.SecretTxt(), Fresh.SecretTxt());
  EXPECT_EQ(Loaded.PublicKey(), Fresh.PublicKey());
  EXPECT_EQ(Loaded.SecretKey(), Fresh.SecretKey());
  EXPECT_EQ(Loaded.Problem(), "");
}

TEST_F(Certificate, TheSecretFileIsForItsOwnerOnlyAlsoWhenItReplacesAnOpenOne) {
  // The mask is fixed so that the modes expected below do not depend on the environment: a file
  // created with 0666 ends up as 0644. It belongs to the whole process and is therefore put back
  // after the save.
  const mode_t Old = ::umask(022);
  // An older secret file readable by everyone is replaced, not rewritten in place.
  Folder.Write("cert_secret", "{}");
  ::chmod((Folder / "cert_secret").c_str(), 0644);
  TZCertificate().Save(Folder / "cert");
  ::umask(Old);
  // Writing into the old file would have kept its 0644, and the mask alone would not give 0600
  // either.
  EXPECT_EQ(Folder.Mode("cert_secret"), 0600);
  EXPECT_EQ(Folder.Mode("cert"), 0644);
}

TEST_F(Certificate, TheSecretFileIsWrittenFirstSoAFailureNeverLeavesAPublicKeyAlone) {
  // The secret file cannot be written (its name is taken by a folder): nothing appears.
  ASSERT_TRUE(std::filesystem::create_directory(Folder / "a_secret"));
  // Had the public file been written first, "a" would exist by the time the secret one fails.
  EXPECT_THROW(TZCertificate().Save(Folder / "a"), plat::EInOutError);
  EXPECT_FALSE(Folder.Exists("a"));
  // The public file cannot be written: the secret one is complete and loads on its own.
  ASSERT_TRUE(std::filesystem::create_directory(Folder / "b"));
  const TZCertificate Fresh;
  EXPECT_THROW(Fresh.Save(Folder / "b"), plat::EInOutError);
  ASSERT_TRUE(Folder.Exists("b_secret"));
  // Loading works although "b" is a folder, because the secret file carries the public key as
  // well.
  EXPECT_EQ(TZCertificate(Folder / "b").SecretTxt(), Fresh.SecretTxt());
  EXPECT_EQ(Folder.Names(), (std::vector<std::string>{"a_secret", "b", "b_secret"}));  // no temporary files
}

TEST_F(Certificate, APublicFileAloneLoadsAsAPublicOnlyCertificate) {
  const TZCertificate Fresh;
  Fresh.Save(Folder / "cert");
  std::filesystem::remove(Folder / "cert_secret");
  const TZCertificate Loaded(Folder / "cert");
  EXPECT_EQ(Loaded.PublicTxt(), Fresh.PublicTxt());
  EXPECT_EQ(Loaded.PublicKey(), Fresh.PublicKey());
  EXPECT_EQ(Loaded.SecretTxt(), kZeros);
  EXPECT_EQ(Loaded.SecretKey(), tz::TZCurveKey{});
  EXPECT_TRUE(Loaded.HasPublicKey());
  EXPECT_FALSE(Loaded.HasSecretKey());
  // Loading succeeds with a public key alone, but the missing secret key is still reported as a
  // problem.
  EXPECT_NE(Loaded.Problem(), "");
}

TEST_F(Certificate, FilesWithoutAUsablePublicKeyFailToLoadNamingTheFileAsGiven) {
  const std::string Good(40, 'a');
  // Well-formed JSON with a public key of the right length. The padding alone is as long as the
  // limit, so the rest of the text takes the file over it and only its size can be the reason for
  // refusal.
  const std::string Big = "{ \"curve\" : { \"public-key\" : \"" + Good + "\" }, \"pad\" : \"" +
                          std::string(TZCertificate::kMaxFileSize, 'x') + "\" }";
  const struct {
    const char* What;
    // Only tells whether a file is written; what goes into it comes from Text.
    const char* Content;  // null: no file at all
    std::string Text;
  } Cases[] = {
      {"no file", nullptr, ""},
      {"not JSON", "", "public-key = abc"},
      {"empty file", "", ""},
      {"39 characters", "", CertificateFile(std::string(39, 'a'), nullptr)},
      {"41 characters", "", CertificateFile(std::string(41, 'a'), nullptr)},
      {"no curve member", "", "{ \"public-key\" : \"" + Good + "\" }"},
      {"curve not a document", "", "{ \"curve\" : \"" + Good + "\" }"},
      {"public key a number", "", "{ \"curve\" : { \"public-key\" : 12 } }"},
      {"a JSON array", "", "[1, 2]"},
      {"too long", "", Big},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    const std::string Name = Folder / "c";
    // Clears the previous case's file, so that a case without one does not load a leftover.
    // Removing a name that does not exist is no error.
    std::filesystem::remove(Name);
    if (C.Content) Folder.Write("c", C.Text);
    try {
      TZCertificate Loaded(Name);
      ADD_FAILURE() << "loaded";
    } catch (const tz::EZMQError& E) {
      // No "c_secret" exists here, so the loader gets as far as the plain name, and the message
      // has to quote that name.
      EXPECT_EQ(std::string(E.what()), "Unable to load certificate from file " + Name + ".");
    }
  }
}

TEST_F(Certificate, KeysTheLibraryCannotUseAreFlaggedNotSilentlyZero) {
  const TZCertificate A, B;
  // Replacing one character keeps the length at 40, so the file passes the length check and only
  // decoding fails.
  const std::string OutsideZ85 = "~" + A.PublicTxt().substr(1);  // '~' is not a Z85 character
  const struct {
    const char* What;
    std::string Public, Secret;
    // The flags are judged separately: a bad public key leaves the secret one usable, while a
    // secret key that decodes but belongs to another pair is refused.
    bool HasPublic, HasSecret;
  } Cases[] = {
      {"a good pair", A.PublicTxt(), A.SecretTxt(), true, true},
      {"public key outside the alphabet", OutsideZ85, A.SecretTxt(), false, true},
      {"secret key outside the alphabet", A.PublicTxt(), "~" + A.SecretTxt().substr(1), true, false},
      {"secret key of another pair", A.PublicTxt(), B.SecretTxt(), true, false},
      {"all-zero public key", kZeros, A.SecretTxt(), false, true},
      {"extra members are ignored", A.PublicTxt(), A.SecretTxt(), true, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Folder.Write("c_secret", CertificateFile(C.Public, &C.Secret));
    const TZCertificate Loaded(Folder / "c");
    // An unusable public key keeps its text as read from the file, unlike a refused secret key,
    // whose text becomes zeros below.
    EXPECT_EQ(Loaded.PublicTxt(), C.Public);
    EXPECT_EQ(Loaded.HasPublicKey(), C.HasPublic);
    EXPECT_EQ(Loaded.HasSecretKey(), C.HasSecret);
    EXPECT_EQ(Loaded.Problem().empty(), C.HasPublic && C.HasSecret);
    if (!C.HasSecret) {
      EXPECT_EQ(Loaded.SecretTxt(), kZeros);
      EXPECT_EQ(Loaded.SecretKey(), tz::TZCurveKey{});
    }
    // Never a secret key in the explanation.
    EXPECT_EQ(Loaded.Problem().find(A.SecretTxt()), std::string::npos);
  }
}

TEST_F(Certificate, OtherMembersAndAnyValidLayoutAreAccepted) {
  const TZCertificate A;
  // Everything is on one line, with the secret key ahead of the public one and unknown members
  // around them, so neither order nor spacing may matter to the loader.
  Folder.Write("c_secret", "{\"x\":1,\"curve\":{\"note\":[1,2],\"secret-key\":\"" + A.SecretTxt() +
                               "\",\"public-key\":\"" + A.PublicTxt() + "\"}}");
  const TZCertificate Loaded(Folder / "c");
  EXPECT_EQ(Loaded.PublicTxt(), A.PublicTxt());
  EXPECT_EQ(Loaded.SecretTxt(), A.SecretTxt());
  EXPECT_EQ(Loaded.Problem(), "");
}

// Raw socket options as the library reports them back.
tz::TZCurveKey KeyOption(void* ASocket, int AOption) {
  tz::TZCurveKey Key{};
  // Goes in as the buffer's size and comes back as the length written. Asking with 32 bytes
  // selects the raw form of the key instead of its Z85 text.
  std::size_t Size = Key.size();
  EXPECT_EQ(tz::zmq_getsockopt(ASocket, AOption, Key.data(), &Size), 0);
  EXPECT_EQ(Size, 32u);
  return Key;
}

TEST_F(Certificate, ApplySetsBothKeysAndNothingElse) {
  tz::TZContext Context;
  tz::TZSocket Socket;
  Socket.Create(&Context, tz::TZSocketType::Dealer);
  const TZCertificate A;
  A.Apply(Socket);
  EXPECT_EQ(KeyOption(Socket.Handle(), tz::ZMQ_CURVE_SECRETKEY), A.SecretKey());
  EXPECT_EQ(KeyOption(Socket.Handle(), tz::ZMQ_CURVE_PUBLICKEY), A.PublicKey());
  // The server key and the server role stay untouched, so a caller has to set them separately.
  EXPECT_EQ(KeyOption(Socket.Handle(), tz::ZMQ_CURVE_SERVERKEY), tz::TZCurveKey{});
  EXPECT_FALSE(Socket.GetIsCurveServer());
}

// In a child process: a library that cannot make key pairs gives forty "0" digits, zero
// keys and a stated problem, and raises nothing; one without the optional entry points
// loads all the same.
void CheckLibraryWithoutCurveAndExit() {
  // Must come before the load, which reads the variable to choose the library.
  setenv(tz::ZMQ_LIB_ENVIRONMENT_VARIABLE, FAKE_ZMQ_NO_CURVE, 1);
  tz::LoadZeroMQ();
  const TZCertificate C;
  // Gathered into one value because a failed expectation in the child process would not reach the
  // parent; only the exit code and the error output do.
  const bool Ok = C.PublicTxt() == kZeros && C.SecretTxt() == kZeros && C.PublicKey() == tz::TZCurveKey{} &&
                  C.SecretKey() == tz::TZCurveKey{} && !C.HasPublicKey() && !C.HasSecretKey() &&
                  C.Problem() == "the ZeroMQ library cannot make CurveZMQ key pairs" &&
                  // The stand-in lacks the optional entry points: no error, null pointers.
                  tz::zmq_z85_encode == nullptr && tz::zmq_curve_public == nullptr &&
                  TZCertificate::EncodeKey(C.PublicKey()).empty();
  fprintf(stderr, "%s", Ok ? "checked" : ("problem [" + C.Problem() + "]").c_str());
  exit(Ok ? 0 : 1);
}

TEST(CertificateWithoutCurve, ALibraryThatCannotMakePairsGivesZeroKeysAndSaysSo) {
  // In this style the child starts the test program afresh and runs just this test, so no library
  // loaded by an earlier test is inherited. For the same reason this is a plain TEST, without the
  // fixture's SetUp.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckLibraryWithoutCurveAndExit(), testing::ExitedWithCode(0), "checked");
}

}  // namespace
