// Runs the txtool program as a user would: arguments, standard input, standard output,
// standard error and exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "tests/protobuf/LogRecordSamples.h"

namespace {

struct TRun {
  int ExitCode;
  std::string Out, Err;
};

std::string ReadFile(const std::string& APath) {
  std::ifstream In(APath, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Runs txtool with AArgs (shell words, already quoted) and AInput on standard input.
TRun RunTool(const std::string& AArgs, const std::string& AInput = "") {
  // Test cases run in parallel processes: the file names carry the process id.
  const std::string Dir = ::testing::TempDir() + std::to_string(::getpid()) + "_";
  const std::string In = Dir + "txtool_in", Out = Dir + "txtool_out", Err = Dir + "txtool_err";
  std::ofstream(In, std::ios::binary) << AInput;
  const std::string Cmd = std::string(TXTOOL_PATH) + " " + AArgs + " <" + In + " >" + Out + " 2>" + Err;
  const int Status = std::system(Cmd.c_str());
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, ReadFile(Out), ReadFile(Err)};
}

// A run whose input cannot be read: exit code 1, nothing on standard output, Err on
// standard error.
struct TReadFailure {
  const char* Args;
  const char* Input;
  const char* Err;
};

void ExpectReadFailures(std::span<const TReadFailure> ACases) {
  for (const TReadFailure& C : ACases) {
    const TRun R = RunTool(C.Args, C.Input);
    EXPECT_EQ(R.ExitCode, 1) << C.Args << " " << C.Input;
    EXPECT_EQ(R.Out, "") << C.Args << " " << C.Input;
    EXPECT_EQ(R.Err, C.Err) << C.Args << " " << C.Input;
  }
}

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
  const std::string File = ::testing::TempDir() + std::to_string(::getpid()) + "_txtool_file.json";
  std::ofstream(File, std::ios::binary) << "[true]";
  EXPECT_EQ(RunTool("json " + File).Out, "[true]\n");
}

TEST(Txtool, ReadErrorsExitWithOneAndPrintNothingOnStandardOutput) {
  const TReadFailure Cases[] = {
      {"json", "{ \"a\" 1 }", "(1:8) Colon (\":\") expected\n"},
      {"json", "[1", "(1:3) Close bracket (\"]\") expected\n"},
      {"json", "{\"a\":1,\"a\":2}", "Duplicates not allowed\n"},
      {"json", "   ", "No JSON value in the input\n"},
      {"json /nonexistent/file.json", "", "Cannot open file \"/nonexistent/file.json\"\n"},
  };
  ExpectReadFailures(Cases);
}

TEST(Txtool, UsageAndHelp) {
  for (const char* Args : {"", "json --bogus", "json a b", "unknown", "record", "record frob",
                           "record encode a b", "record decode 00 11"}) {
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
  for (const char* Entry : {"\n  json [--shell] [--pretty] [FILE|-]", "\n  record encode [FILE|-] ",
                            "\n  record decode [HEX|-] ", "\n  --help ", "\n  --version "})
    EXPECT_NE(Help.Out.find(Entry), std::string::npos) << Entry << "\n" << Help.Out;
  EXPECT_EQ(RunTool("help").Out, Help.Out);
  EXPECT_EQ(RunTool("").Err, Help.Out);
}

TEST(Txtool, VersionPrintsTheProjectVersion) {
  const TRun R = RunTool("--version");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Out, std::string("txtool (tidal) ") + TX_VERSION + "\n");
  EXPECT_EQ(R.Err, "");
}

// The short log record's encoding (tests/protobuf/LogRecordSamples.h) and its JSON form.
using pbtest::kHiRecordHex;
constexpr const char* kHiRecordJson =
    "{ \"MessageText\" : \"hi\", \"Level\" : 2, \"ProcessId\" : 1, \"ThreadId\" : 2, \"AppName\" : \"\", "
    "\"TimeStamp\" : 0.0, \"DataFormat\" : 0, \"Data\" : { \"$binary\" : \"\", \"$type\" : \"00\" }, "
    "\"LogClass\" : \"\", \"ClientID\" : 0.0, \"MessageData\" : { \"$binary\" : \"\", \"$type\" : \"00\" } "
    "}\n";

TEST(Txtool, RecordEncodesAndDecodesTheLogRecord) {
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
  EXPECT_NE(R.Out.find("380b"), std::string::npos) << R.Out;        // DataFormat -6, ZigZag
  EXPECT_NE(R.Out.find("4203010203"), std::string::npos) << R.Out;  // Data, 3 bytes
  EXPECT_NE(R.Out.find("1d00286bee"), std::string::npos) << R.Out;  // ProcessId 4000000000
  std::string Spaced;
  for (size_t I = 0; I < R.Out.size(); ++I) Spaced += R.Out.substr(I, 1) + (I % 7 == 0 ? "\n " : "");
  const TRun Back = RunTool("record decode -", Spaced);
  EXPECT_EQ(Back.ExitCode, 0) << Back.Err;
  EXPECT_EQ(
      Back.Out,
      "{ \"MessageText\" : \"disk \\u00e9\", \"Level\" : -2, \"ProcessId\" : 4000000000, \"ThreadId\" : 7, "
      "\"AppName\" : \"app\", \"TimeStamp\" : 46000.25, \"DataFormat\" : -6, "
      "\"Data\" : { \"$binary\" : \"AQID\", \"$type\" : \"00\" }, \"LogClass\" : \"c\", \"ClientID\" : 3.0, "
      "\"MessageData\" : { \"$binary\" : \"/w==\", \"$type\" : \"00\" } }\n");
  // An empty payload is a record of zero and empty fields.
  EXPECT_EQ(RunTool("record decode", "  \n").Out, RunTool("record decode -", "").Out);
}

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
      {"record encode", "{ Level : ", "(1:11) Curly close brace (\"}\") expected\n"},
      {"record decode 0a05", "", "Unexpected end of protocol buffer\n"},
      {"record decode 0a0", "", "Odd number of hex digits\n"},
      {"record decode 0g", "", "Invalid hex digit\n"},
      {"record decode", "0a ff ff ff ff ff 01", "Assertion failure (Tarnix.ProtocolBuffers)\n"},
  };
  ExpectReadFailures(Cases);
}

}  // namespace
