// Runs the txtool program as a user would: arguments, standard input, standard output,
// standard error and exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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
  struct {
    const char* Args;
    const char* Input;
    const char* Err;
  } Cases[] = {
      {"json", "{ \"a\" 1 }", "(1:8) Colon (\":\") expected\n"},
      {"json", "[1", "(1:3) Close bracket (\"]\") expected\n"},
      {"json", "{\"a\":1,\"a\":2}", "Duplicates not allowed\n"},
      {"json", "   ", "No JSON value in the input\n"},
      {"json /nonexistent/file.json", "", "Cannot open file \"/nonexistent/file.json\"\n"},
  };
  for (const auto& C : Cases) {
    const TRun R = RunTool(C.Args, C.Input);
    EXPECT_EQ(R.ExitCode, 1) << C.Input;
    EXPECT_EQ(R.Out, "") << C.Input;
    EXPECT_EQ(R.Err, C.Err) << C.Input;
  }
}

TEST(Txtool, UsageAndHelp) {
  for (const char* Args : {"", "json --bogus", "json a b", "unknown"}) {
    const TRun R = RunTool(Args);
    EXPECT_EQ(R.ExitCode, 2) << Args;
    EXPECT_EQ(R.Out, "") << Args;
    EXPECT_NE(R.Err.find("usage: txtool"), std::string::npos) << Args;
  }
  const TRun Help = RunTool("--help");
  EXPECT_EQ(Help.ExitCode, 0);
  EXPECT_NE(Help.Out.find("json [--shell] [--pretty] [FILE|-]"), std::string::npos) << Help.Out;
}

}  // namespace
