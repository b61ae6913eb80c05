// Runs the txtool program as a user would: arguments, standard input, standard output,
// standard error and exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "bson/Tarnix.Bson.h"
#include "tests/protobuf/LogRecordSamples.h"
#include "tests/support/ShellRun.h"
#include "tests/support/TempFolder.h"

namespace {

using ptest::ReadFile;
using TRun = ptest::TShellRun;

// Runs txtool with AArgs (shell words, already quoted) and AInput on standard input.
TRun RunTool(const std::string& AArgs, const std::string& AInput = "") {
  // The command goes through a shell, so AArgs is split and unquoted there: "json a b" becomes
  // three words, and a path with a space in it needs quotes. Empty AArgs runs the program with no
  // arguments. TXTOOL_PATH is a macro that has to be defined when this file is compiled.
  return ptest::RunShell(std::string(TXTOOL_PATH) + " " + AArgs, AInput);
}

// A run whose input cannot be read: exit code 1, nothing on standard output, Err on
// standard error.
struct TReadFailure {
  // The three pointers are borrowed. Text built at run time has to stay in a named string until
  // the checks are done, as CertShowOfAFileWithoutAPublicKeyFails does with its paths and
  // messages.
  const char* Args;
  const char* Input;
  const char* Err;
};

// The checks are EXPECT, so one failing row does not hide the rows after it; each message carries
// the row's arguments and input to identify it. Err is compared whole, so the final newline and
// any extra output count.
void ExpectReadFailures(std::span<const TReadFailure> ACases) {
  for (const TReadFailure& C : ACases) {
    const TRun R = RunTool(C.Args, C.Input);
    EXPECT_EQ(R.ExitCode, 1) << C.Args << " " << C.Input;
    EXPECT_EQ(R.Out, "") << C.Args << " " << C.Input;
    EXPECT_EQ(R.Err, C.Err) << C.Args << " " << C.Input;
  }
}

// The rows pair loose input with the normal form written back: bare and single-quoted names, a
// missing comma in [1 2], a leading byte order mark, and text after the value, which is ignored.
// NumberLong(5) becomes plain 5 unless --shell is given. With --pretty, lines inside the value end
// in CR LF, while the newline after the value is a bare LF.
TEST(Txtool, JsonWritesTheValueBack) {
  struct {
    const char* Args;
    const char* Input;
    const char* Out;
  } Cases[] = {
      {"json", "{a:1, 'b':[1 2], c:NumberLong(5)}", "{ \"a\" : 1, \"b\" : [1, 2], \"c\" : 5 }\n"},
      {"json -", "[ObjectId(\"000000010000020304000005\")]",
       "[{ \"$oid\" : \"000000010000020304000005\" }]\n"},
      {"json --shell", "{ \"$date\" : 1 }", "ISODate(\"1970-01-01T00:00:00.001Z\")\n"},
      {"json --pretty", "{\"k\":{\"v\":\"\xC3\xA9\"}}",
       "{\r\n  \"k\" : {\r\n    \"v\" : \"\\u00e9\"\r\n  }\r\n}\n"},
      {"json --shell --pretty", "{n:NumberLong(1)}", "{\r\n  \"n\" : NumberLong(1)\r\n}\n"},
      {"json", "\xEF\xBB\xBF[1.0] trailing", "[1.0]\n"},
  };
  for (const auto& C : Cases) {
    const TRun R = RunTool(C.Args, C.Input);
    EXPECT_EQ(R.ExitCode, 0) << C.Args << " " << R.Err;
    EXPECT_EQ(R.Out, C.Out) << C.Args;
    EXPECT_EQ(R.Err, "") << C.Args;
  }
  // The process id in the name keeps test processes that run at the same time from writing to each
  // other's file.
  const std::string File = ::testing::TempDir() + std::to_string(::getpid()) + "_txtool_file.json";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the tool opens it.
  std::ofstream(File, std::ios::binary) << "[true]";
  EXPECT_EQ(RunTool("json " + File).Out, "[true]\n");
}

TEST(Txtool, ReadErrorsExitWithOneAndPrintNothingOnStandardOutput) {
  // Positions are line and column, both from 1. In the first row the digit 1 stands in column 7,
  // where the colon should be. For "[1" the input ends too early and the position is that of its
  // last character, 2. Duplicate names and blank input are reported without a position.
  const TReadFailure Cases[] = {
      {"json", "{ \"a\" 1 }", "(1:7) Colon (\":\") expected\n"},
      {"json", "[1", "(1:2) Close bracket (\"]\") expected\n"},
      {"json", "{\"a\":1,\"a\":2}", "Duplicates not allowed\n"},
      {"json", "   ", "No JSON value in the input\n"},
      {"json /nonexistent/file.json", "", "Cannot open file \"/nonexistent/file.json\"\n"},
  };
  ExpectReadFailures(Cases);
}

TEST(Txtool, UsageAndHelp) {
  // Wrong usage exits with 2, which keeps it apart from input that cannot be read, which exits
  // with 1. The list covers missing and unknown subcommands, surplus operands, and options given
  // to a form that does not take them: --pretty belongs to bson decode, not to bson encode.
  for (const char* Args : {"", "json --bogus", "json a b", "unknown", "record", "record frob",
                           "record encode a b", "record decode 00 11", "bson", "bson frob", "bson encode a b",
                           "bson encode --pretty", "bson decode --bogus", "bson decode a b", "cert",
                           "cert new", "cert show", "cert frob x", "cert new a b"}) {
    const TRun R = RunTool(Args);
    EXPECT_EQ(R.ExitCode, 2) << Args;
    EXPECT_EQ(R.Out, "") << Args;
    EXPECT_NE(R.Err.find("usage: txtool"), std::string::npos) << Args;
  }
  // A usage error names the forms of its own command.
  EXPECT_EQ(RunTool("record frob").Err, "usage: txtool record encode [FILE|-] | record decode [HEX|-]\n");
  EXPECT_EQ(RunTool("json a b").Err, "usage: txtool json [--shell] [--pretty] [FILE|-]\n");

  // --help lists every command form and option, and is what "help" and a bare txtool show.
  const TRun Help = RunTool("--help");
  EXPECT_EQ(Help.ExitCode, 0);
  EXPECT_EQ(Help.Err, "");
  EXPECT_TRUE(Help.Out.starts_with("usage: txtool COMMAND [ARGUMENT]...\n")) << Help.Out;
  // Each entry begins with a newline and two spaces, so it matches only at the start of an
  // indented line of the listing and not where the same words occur in running text.
  for (const char* Entry :
       {"\n  json [--shell] [--pretty] [FILE|-]", "\n  record encode [FILE|-] ", "\n  record decode [HEX|-] ",
        "\n  bson decode [--shell] [--pretty] [FILE|-]", "\n  bson encode [FILE|-]", "\n  cert new PATH",
        "\n  cert show PATH", "\n  log [--endpoint URL]", "\n  tail [--endpoint URL]",
        "\n  store [--endpoint URL]", "\n  query --db TARGET", "\n  --help ", "\n  --version "})
    EXPECT_NE(Help.Out.find(Entry), std::string::npos) << Entry << "\n" << Help.Out;
  EXPECT_EQ(RunTool("help").Out, Help.Out);
  // A bare call gives the same text as --help, but on standard error and, as the loop above
  // checks, with exit code 2.
  EXPECT_EQ(RunTool("").Err, Help.Out);
  for (const char* Command : {"log --help", "tail -h"}) {
    const TRun R = RunTool(Command);
    EXPECT_EQ(R.ExitCode, 0) << Command;
    // The count of 4 takes the first four characters of the command: "log " with its space from
    // "log --help", and "tail" from "tail -h". Another command added to the loop has to suit that
    // length.
    EXPECT_TRUE(R.Out.starts_with("usage: txtool " + std::string(Command, 4))) << R.Out;
  }
}

TEST(Txtool, VersionPrintsTheProjectVersion) {
  const TRun R = RunTool("--version");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Out, std::string("txtool (tidal) ") + TX_VERSION + "\n");
  EXPECT_EQ(R.Err, "");
}

// The value of "secret-key" in a certificate file's text; empty when it has none.
std::string SecretKeyIn(const std::string& AText) {
  const std::string Member = "\"secret-key\" : \"";
  const std::size_t At = AText.find(Member);
  // The npos test comes first because adding to npos would wrap around to a wrong position. At
  // most 40 characters are taken, the length of a key in its text form, so callers check the size
  // before they rely on the result.
  return At == std::string::npos ? std::string() : AText.substr(At + Member.size(), 40);
}

TEST(Txtool, CertNewWritesAPairAndShowPrintsOnlyThePublicKey) {
  ptest::TTempFolder Folder;
  const std::string Path = Folder / "peer";
  const TRun New = RunTool("cert new " + Path);
  EXPECT_EQ(New.ExitCode, 0) << New.Err;
  EXPECT_EQ(New.Err, "");
  // 40 characters of key and a newline make 41. This is an ASSERT because the checks that follow
  // are built on Key.
  ASSERT_EQ(New.Out.size(), 41u);
  const std::string Key = New.Out.substr(0, 40);
  const std::string Secret = SecretKeyIn(Folder.Read("peer_secret"));
  // The size has to be settled before the secret is searched for in the output of cert show: an
  // empty string is found in every text, so that later check would fail without telling anything.
  ASSERT_EQ(Secret.size(), 40u);
  EXPECT_NE(Folder.Read("peer").find("\"public-key\" : \"" + Key + "\""), std::string::npos);
  EXPECT_EQ(SecretKeyIn(Folder.Read("peer")), "");
  // The mode is octal: read and write for the owner, nothing for group and others.
  EXPECT_EQ(Folder.Mode("peer_secret"), 0600);

  // Shown from the pair, and from the public file alone; never the secret key.
  const TRun Show = RunTool("cert show " + Path);
  EXPECT_EQ(Show.ExitCode, 0);
  EXPECT_EQ(Show.Out, Key + "\n");
  EXPECT_EQ(Show.Out.find(Secret), std::string::npos);
  // The secret file's text is kept before the file is removed. It serves to put the file back, and
  // later to show that the refused cert new left it unchanged.
  const std::string SecretFile = Folder.Read("peer_secret");
  std::filesystem::remove(Folder / "peer_secret");
  EXPECT_EQ(RunTool("cert show " + Path).Out, Key + "\n");

  // An existing certificate is never replaced, whichever of its files is there.
  Folder.Write("peer_secret", SecretFile);
  // Now only the secret half exists, the reverse of the state tested just before. cert new has to
  // refuse, name the secret file in its message, and leave no new public file behind.
  std::filesystem::remove(Path);
  const TRun Again = RunTool("cert new " + Path);
  EXPECT_EQ(Again.ExitCode, 1);
  EXPECT_EQ(Again.Out, "");
  EXPECT_EQ(Again.Err, Path + "_secret exists already; remove it first to replace the certificate\n");
  EXPECT_EQ(Folder.Read("peer_secret"), SecretFile);
  EXPECT_FALSE(Folder.Exists("peer"));
}

// Three stages of failure: no file at all, a key of 3 characters, and a key of the right length
// made of '~', which is not in the Z85 alphabet. The first two give the same load error; the last
// gets past loading and is turned down with a message of its own.
TEST(Txtool, CertShowOfAFileWithoutAPublicKeyFails) {
  ptest::TTempFolder Folder;
  Folder.Write("short", "{ \"curve\" : { \"public-key\" : \"abc\" } }");
  Folder.Write("tilde", "{ \"curve\" : { \"public-key\" : \"" + std::string(40, '~') + "\" } }");
  const std::string None = Folder / "none", Short = Folder / "short", Tilde = Folder / "tilde";
  const std::string NoneErr = "Unable to load certificate from file " + None + ".\n";
  const std::string ShortErr = "Unable to load certificate from file " + Short + ".\n";
  const std::string TildeErr = Tilde + ": the public key is not 40 characters of Z85\n";
  const std::string NoneArgs = "cert show " + None, ShortArgs = "cert show " + Short,
                    TildeArgs = "cert show " + Tilde;
  const TReadFailure Cases[] = {
      {NoneArgs.c_str(), "", NoneErr.c_str()},
      {ShortArgs.c_str(), "", ShortErr.c_str()},
      {TildeArgs.c_str(), "", TildeErr.c_str()},
  };
  ExpectReadFailures(Cases);
}

// The short log record's encoding (tests/protobuf/LogRecordSamples.h) and its JSON form.
using pbtest::kHiRecordHex;
// All eleven fields appear, including those the input left out, which come back as zero or empty.
// TimeStamp and ClientID are floating point and so print as 0.0.
constexpr const char* kHiRecordJson =
    "{ \"MessageText\" : \"hi\", \"Level\" : 2, \"ProcessId\" : 1, \"ThreadId\" : 2, \"AppName\" : \"\", "
    "\"TimeStamp\" : 0.0, \"DataFormat\" : 0, \"Data\" : { \"$binary\" : \"\", \"$type\" : \"00\" }, "
    "\"LogClass\" : \"\", \"ClientID\" : 0.0, \"MessageData\" : { \"$binary\" : \"\", \"$type\" : \"00\" } "
    "}\n";

TEST(Txtool, RecordEncodesAndDecodesTheLogRecord) {
  // ThreadId is given before ProcessId here, yet the bytes match the sample: the order of names in
  // the JSON does not affect the encoding.
  TRun R = RunTool("record encode", "{ MessageText : 'hi', Level : 2, ThreadId : 2, ProcessId : 1 }");
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out, std::string(kHiRecordHex) + "\n");
  R = RunTool(std::string("record decode ") + kHiRecordHex);
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out, kHiRecordJson);
  // What decode writes, encode reads back to the same bytes.
  R = RunTool("record encode -", kHiRecordJson);
  EXPECT_EQ(R.Out, std::string(kHiRecordHex) + "\n");

  // Every field, both binary forms, numbers of every kind; hex from standard input with
  // white space anywhere.
  const char* Full =
      "{ \"MessageText\" : \"disk \\u00e9\", \"Level\" : NumberLong(-2), \"ProcessId\" : 4000000000, "
      "\"ThreadId\" : 7.0, \"AppName\" : \"app\", \"TimeStamp\" : 46000.25, \"DataFormat\" : -6, "
      "\"Data\" : BinData(0, \"AQID\"), \"LogClass\" : \"c\", \"ClientID\" : 3, "
      "\"MessageData\" : { \"$binary\" : \"/w==\", \"$type\" : \"00\" } }";
  R = RunTool("record encode", Full);
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  // The tag 38 is field 7 as a varint. ZigZag maps a negative n to -2n - 1, so -6 becomes 11,
  // which is 0b.
  EXPECT_NE(R.Out.find("380b"), std::string::npos) << R.Out;        // DataFormat -6, ZigZag
  // The tag 42 is field 8 with a length in front: 03, then the bytes 01 02 03 that "AQID" stands
  // for in base64.
  EXPECT_NE(R.Out.find("4203010203"), std::string::npos) << R.Out;  // Data, 3 bytes
  // The tag 1d is field 3 as a fixed 32-bit value. 4000000000 is EE6B2800 in hex and is stored
  // with the lowest byte first, 00 28 6b ee.
  EXPECT_NE(R.Out.find("1d00286bee"), std::string::npos) << R.Out;  // ProcessId 4000000000
  std::string Spaced;
  // A break follows characters 0, 7, 14 and so on. As 7 is odd, the breaks fall in turn inside a
  // byte's two digits and between two bytes, so both places are tried.
  for (size_t I = 0; I < R.Out.size(); ++I) Spaced += R.Out.substr(I, 1) + (I % 7 == 0 ? "\n " : "");
  const TRun Back = RunTool("record decode -", Spaced);
  EXPECT_EQ(Back.ExitCode, 0) << Back.Err;
  // Values come back in the type of their field, not as they were typed: 7.0 for ThreadId prints
  // as 7, and 3 for ClientID prints as 3.0.
  EXPECT_EQ(
      Back.Out,
      "{ \"MessageText\" : \"disk \\u00e9\", \"Level\" : -2, \"ProcessId\" : 4000000000, \"ThreadId\" : 7, "
      "\"AppName\" : \"app\", \"TimeStamp\" : 46000.25, \"DataFormat\" : -6, "
      "\"Data\" : { \"$binary\" : \"AQID\", \"$type\" : \"00\" }, \"LogClass\" : \"c\", \"ClientID\" : 3.0, "
      "\"MessageData\" : { \"$binary\" : \"/w==\", \"$type\" : \"00\" } }\n");
  // An empty payload is a record of zero and empty fields.
  EXPECT_EQ(RunTool("record decode", "  \n").Out, RunTool("record decode -", "").Out);
}

// The number rows sit at the edges: 2147483648 is one above the largest signed 32-bit value, and
// ProcessId takes no negatives although it accepts 4000000000 above. In the payloads, 0a05
// announces five bytes and brings none, and the last row has a length that runs to six varint
// bytes where 32 bits need at most five.
TEST(Txtool, RecordErrorsExitWithOne) {
  const TReadFailure Cases[] = {
      {"record encode", "{ Bogus : 1 }", "Unknown field \"Bogus\" in a log record\n"},
      {"record encode", "[1]", "A log record must be a JSON document\n"},
      {"record encode", "{ Level : '1' }", "Field \"Level\" must be a number\n"},
      {"record encode", "{ Level : 1.5 }", "Field \"Level\" must be a whole number\n"},
      {"record encode", "{ Level : 2147483648 }", "Field \"Level\" is out of range\n"},
      {"record encode", "{ ProcessId : -1 }", "Field \"ProcessId\" is out of range\n"},
      {"record encode", "{ ThreadId : NaN }", "Field \"ThreadId\" must be a whole number\n"},
      {"record encode", "{ TimeStamp : 'now' }", "Field \"TimeStamp\" must be a number\n"},
      {"record encode", "{ AppName : 5 }", "Field \"AppName\" must be a string\n"},
      {"record encode", "{ Data : 'AQID' }", "Field \"Data\" must be binary data\n"},
      {"record encode", "{ Level : 1, Level : 2 }", "Duplicates not allowed\n"},
      {"record encode", "{ Level : ", "(1:10) Curly close brace (\"}\") expected\n"},
      {"record decode 0a05", "", "Unexpected end of protocol buffer\n"},
      {"record decode 0a0", "", "Odd number of hex digits\n"},
      {"record decode 0g", "", "Invalid hex digit\n"},
      {"record decode", "0a ff ff ff ff ff 01", "Assertion failure (Tarnix.ProtocolBuffers)\n"},
  };
  ExpectReadFailures(Cases);
}

// --- bson ------------------------------------------------------------------------------

std::string AsText(const tx::TBytes& ABytes) {
  // Building from the iterator range keeps the zero bytes that BSON is full of; a conversion by
  // way of a C string would stop at the first.
  return std::string(ABytes.begin(), ABytes.end());
}

// Three documents as a dump holds them, back to back.
std::string ThreeDocuments() {
  // No separator is needed because each BSON document starts with its own size. The plain 1 is
  // stored as Int32 and the braced 5 as Int64, a difference the tests below depend on.
  return AsText(tx::TtxBsonDocument::Create("a", 1).ToBson()) +
         AsText(tx::TtxBsonDocument::Create("n", std::int64_t{5}).Add("s", "\xC3\xA9").ToBson()) +
         AsText(tx::TtxBsonDocument::Create("o", tx::TtxObjectId("000000010000020304000005")).ToBson());
}

TEST(Txtool, BsonDecodeWritesEachDocumentAsOneLineOfJson) {
  const std::string Dump = ThreeDocuments();
  struct {
    const char* Args;
    const char* Out;
  } Cases[] = {
      {"bson decode",
       "{ \"a\" : 1 }\n{ \"n\" : 5, \"s\" : \"\\u00e9\" }\n{ \"o\" : { \"$oid\" : "
       "\"000000010000020304000005\" } }\n"},
      {"bson decode - --shell",
       "{ \"a\" : 1 }\n{ \"n\" : NumberLong(5), \"s\" : \"\\u00e9\" }\n{ \"o\" : "
       "ObjectId(\"000000010000020304000005\") }\n"},
      {"bson decode --pretty",
       "{\r\n  \"a\" : 1\r\n}\n{\r\n  \"n\" : 5,\r\n  \"s\" : \"\\u00e9\"\r\n}\n"
       "{\r\n  \"o\" : { \"$oid\" : \"000000010000020304000005\" }\r\n}\n"},
  };
  // The three modes read the same bytes. Only --shell shows that 5 is an Int64, and --pretty still
  // keeps the $oid object on one line.
  for (const auto& C : Cases) {
    const TRun R = RunTool(C.Args, Dump);
    EXPECT_EQ(R.ExitCode, 0) << C.Args << " " << R.Err;
    EXPECT_EQ(R.Out, C.Out) << C.Args;
    EXPECT_EQ(R.Err, "") << C.Args;
  }
  const std::string File = ::testing::TempDir() + std::to_string(::getpid()) + "_txtool_dump.bson";
  std::ofstream(File, std::ios::binary) << Dump;
  EXPECT_EQ(RunTool("bson decode " + File).Out, RunTool("bson decode", Dump).Out);
}

// The documents before a damaged one are written; the message names the damaged one's
// offset. Sizes that promise more than the input holds take no more than the input.
TEST(Txtool, BsonDecodeStopsAtADamagedDocumentAfterTheGoodOnes) {
  // The 12 bytes are 4 of size, 1 of type, 2 for the name with its zero, 4 of value and 1 closing
  // zero. The offsets 12 and 24 in the cases follow from this.
  const std::string Good = AsText(tx::TtxBsonDocument::Create("a", 1).ToBson());  // 12 bytes
  // The size bytes are lowest first, 7FFFFFF0. The literal is split before "a" because a hex
  // escape takes in every hex digit after it, and a is one.
  const std::string Huge(
      "\xF0\xFF\xFF\x7F\x10"
      "a",
      6);  // promises 2 GiB
  // Input is a std::string with explicit lengths because the documents hold zero bytes. The damage
  // varies: a document cut after 7 bytes, a lone byte too short to be a size, a changed type byte,
  // and a last byte of 1 where the closing zero belongs. When the first document is the damaged
  // one, the good one behind it is not written.
  struct {
    std::string Input;
    const char* Out;
    const char* Err;
  } Cases[] = {
      {Good + Good.substr(0, 7), "{ \"a\" : 1 }\n",
       "Bson/Json data is invalid (the document at offset 12)\n"},
      {Good + Good + "\x05", "{ \"a\" : 1 }\n{ \"a\" : 1 }\n",
       "Bson/Json data is invalid (the document at offset 24)\n"},
      {Good + Huge, "{ \"a\" : 1 }\n", "Bson/Json data is invalid (the document at offset 12)\n"},
      {std::string("\x0C\0\0\0\x13"
                   "a\0\x01\0\0\0\0",
                   12) +
           Good,
       "", "Bson/Json data is invalid (the document at offset 0)\n"},
      {Good + std::string("\x0C\0\0\0\x10"
                          "a\0\x01\0\0\0\x01",
                          12),
       "{ \"a\" : 1 }\n", "Bson/Json data is invalid (the document at offset 12)\n"},
      {"", "", "No BSON document in the input\n"},
  };
  for (const auto& C : Cases) {
    const TRun R = RunTool("bson decode", C.Input);
    EXPECT_EQ(R.ExitCode, 1) << C.Err;
    EXPECT_EQ(R.Out, C.Out) << C.Err;
    EXPECT_EQ(R.Err, C.Err);
  }
  EXPECT_EQ(RunTool("bson decode /nonexistent/x.bson").Err, "Cannot open file \"/nonexistent/x.bson\"\n");
}

TEST(Txtool, BsonEncodeWritesTheBytesOfEachJsonDocument) {
  // Documents may be parted by a newline or by spaces. The output is compared as a whole, so
  // nothing may stand between the encoded documents or after them.
  const TRun R = RunTool("bson encode",
                         "{ \"a\" : 1 }\n{ n : NumberLong(5), 's' : '\xC3\xA9' }  "
                         "{\"o\":ObjectId(\"000000010000020304000005\")}");
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  EXPECT_EQ(R.Out, ThreeDocuments());
  // What decode writes in shell mode, encode reads back to the same bytes. Strict mode
  // writes small Int64 values as plain numbers, which read back as Int32: the text, not the
  // bytes, comes back the same.
  EXPECT_EQ(RunTool("bson encode -", RunTool("bson decode --shell", ThreeDocuments()).Out).Out,
            ThreeDocuments());
  for (const char* Mode : {"bson decode", "bson decode --pretty"}) {
    const TRun Json = RunTool(Mode, ThreeDocuments());
    // The text goes through encode and then through decode in the same mode. NumberLong(5) was
    // written as 5, is read back as Int32, and prints as 5 again.
    EXPECT_EQ(RunTool(Mode, RunTool("bson encode -", Json.Out).Out).Out, Json.Out) << Mode;
  }
}

TEST(Txtool, BsonEncodeErrorsExitWithOne) {
  // The column counts from the start of the whole input: the second document begins at 9, and its
  // missing colon is noticed at 14. The valid document before it is not written either, unlike in
  // bson decode. A zero character in a name is refused because BSON ends names with a zero byte.
  const TReadFailure Cases[] = {
      {"bson encode", "[1]", "Bson/Json data is invalid\n"},
      {"bson encode", "{\"a\":1} {\"a\" 1}", "(1:14) Colon (\":\") expected\n"},
      {"bson encode", "{\"a\":1,\"a\":2}", "Duplicates not allowed\n"},
      {"bson encode", "{\"a\\u0000\":1}", "BSON names cannot contain a zero character\n"},
      {"bson encode", "  \n", "No JSON document in the input\n"},
      {"bson encode /nonexistent/x.json", "", "Cannot open file \"/nonexistent/x.json\"\n"},
  };
  ExpectReadFailures(Cases);
}

}  // namespace
