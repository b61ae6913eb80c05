// The programs' command-line parser and output writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/Tidal.Cli.Options.h"
#include "cli/Tidal.Cli.Output.h"

namespace {

using tcli::TParseResult;
using TKind = TParseResult::TKind;

// Target of the parser in these tests, with a field for each kind of setter in kOptions. The
// defaults matter: a test that expects Name to be empty is checking that no setter touched it.
struct TOptions {
  bool Flag = false;
  std::string Name;
  // Empty optional means the option was not given, while "--maybe=" or a final "--maybe" stores an
  // empty string.
  std::optional<std::string> Maybe;
  int Count = 0;
  std::vector<std::string> Operands;
};

// Checks that there are only digits before converting, because std::stoi throws on "x1" and would
// silently accept "12x" as 12. Returning false makes the parser report "invalid value for --count:
// x1".
bool SetCount(TOptions& AOptions, std::string_view AValue) {
  if (AValue.empty() || AValue.find_first_not_of("0123456789") != std::string_view::npos) return false;
  AOptions.Count = std::stoi(std::string(AValue));
  return true;
}

// The row order is relied on by the join test, which expects "--count" at index 3. Text refuses an
// empty value and AnyText accepts one, so "--name=" is an error but "--maybe=" is not.
constexpr std::array<tcli::TOption<TOptions>, 4> kOptions = {{
    {"--flag", tcli::TValue::None, tcli::TSet<&TOptions::Flag>::Flag},
    {"--name", tcli::TValue::Required, tcli::TSet<&TOptions::Name>::Text},
    {"--maybe", tcli::TValue::Optional, tcli::TSet<&TOptions::Maybe>::AnyText},
    {"--count", tcli::TValue::Required, SetCount},
}};

// Refuses one fixed word so that a test can reach the "unexpected argument" error through the
// handler itself.
bool TakeOperand(TOptions& AOptions, std::string_view AOperand) {
  if (AOperand == "refused") return false;
  AOptions.Operands.emplace_back(AOperand);
  return true;
}

struct TRun {
  TParseResult Result;
  TOptions Options;
};

TRun ParseArgs(std::vector<std::string_view> AArgs, tcli::TCommandLine<TOptions> ALine) {
  TRun R;
  R.Result = tcli::Parse(AArgs, ALine, R.Options);
  return R;
}

constexpr tcli::TCommandLine<TOptions> kPlain{kOptions, TakeOperand};
constexpr tcli::TCommandLine<TOptions> kWithDoubleDash{kOptions, TakeOperand, true};
// Keeps "--" without special meaning; the last two switches between them accept --version and pass
// unknown options on as operands.
constexpr tcli::TCommandLine<TOptions> kServerLike{kOptions, TakeOperand, false, true, true};
// With no operand handler, a plain "a" is a usage error.
constexpr tcli::TCommandLine<TOptions> kNoOperands{kOptions};

TEST(CliParse, OptionsTakeTheirValuesInEitherFormAnywhereAmongOperands) {
  const TRun R = ParseArgs(
      {"a", "--flag", "--name", "n1", "b", "--count=12", "--name=n2", "-", "--maybe=", "c"}, kPlain);
  ASSERT_TRUE(R.Result.ShouldRun()) << R.Result.Reason;
  EXPECT_TRUE(R.Options.Flag);
  EXPECT_EQ(R.Options.Name, "n2");  // the last value counts
  EXPECT_EQ(R.Options.Count, 12);
  EXPECT_EQ(R.Options.Maybe, "");
  EXPECT_EQ(R.Options.Operands, (std::vector<std::string>{"a", "b", "-", "c"}));  // "-" is an operand
}

TEST(CliParse, EveryUsageErrorSaysWhatIsWrong) {
  const struct {
    std::vector<std::string_view> Args;
    tcli::TCommandLine<TOptions> Line;
    const char* Reason;
  } Cases[] = {
      {{"--name"}, kPlain, "--name needs a value"},
      {{"--count", "x1"}, kPlain, "invalid value for --count: x1"},
      {{"--name="}, kPlain, "invalid value for --name: "},
      {{"--flag=yes"}, kPlain, "unknown option --flag=yes"},  // a flag takes no value
      {{"--bogus"}, kPlain, "unknown option --bogus"},
      {{"-x"}, kPlain, "unknown option -x"},
      {{"-5 degrees"}, kPlain, "unknown option -5 degrees"},
      {{"refused"}, kPlain, "unexpected argument refused"},
      {{"a"}, kNoOperands, "unexpected argument a"},
      {{"--"}, kPlain, "unknown option --"},  // "--" ends the options only where the line says so
  };
  for (const auto& C : Cases) {
    const TRun R = ParseArgs(C.Args, C.Line);
    EXPECT_EQ(R.Result.Kind, TKind::UsageError) << C.Reason;
    EXPECT_EQ(R.Result.Reason, C.Reason);
  }
}

TEST(CliParse, AValueOptionTakesTheNextArgumentWhateverItLooksLike) {
  // The word "--flag" is consumed as the name here and is not parsed again as an option.
  EXPECT_EQ(ParseArgs({"--name", "--flag"}, kPlain).Options.Name, "--flag");
  const TRun R = ParseArgs({"--maybe"}, kPlain);  // an optional value at the end is empty
  ASSERT_TRUE(R.Result.ShouldRun());
  EXPECT_EQ(R.Options.Maybe, "");
}

TEST(CliParse, DoubleDashEndsTheOptionsWhereTheLineSaysSo) {
  // Only the first "--" is dropped. The second one is an ordinary operand, and "-h" after the
  // first no longer asks for help.
  const TRun R = ParseArgs({"--flag", "--", "--name", "-h", "--", "x"}, kWithDoubleDash);
  ASSERT_TRUE(R.Result.ShouldRun()) << R.Result.Reason;
  EXPECT_TRUE(R.Options.Flag);
  EXPECT_EQ(R.Options.Name, "");
  EXPECT_EQ(R.Options.Operands, (std::vector<std::string>{"--name", "-h", "--", "x"}));
}

TEST(CliParse, HelpAndVersionAnswerBeforeAnythingElseIsJudged) {
  // Help wins even where "-h" stands in the place of the value of --name, unlike "--flag" in that
  // place. A "--" that ends the options also hides a later "--help", so the last row runs.
  const struct {
    std::vector<std::string_view> Args;
    tcli::TCommandLine<TOptions> Line;
    TKind Kind;
  } Cases[] = {
      {{"--bogus", "--help"}, kPlain, TKind::Help},
      {{"--name", "-h"}, kPlain, TKind::Help},
      {{"x", "--version"}, kServerLike, TKind::Version},
      {{"--version"}, kPlain, TKind::UsageError},  // not an option of this line
      {{"--", "--help"}, kWithDoubleDash, TKind::Run},
  };
  for (const auto& C : Cases) EXPECT_EQ(ParseArgs(C.Args, C.Line).Result.Kind, C.Kind) << C.Args.back();
}

TEST(CliParse, UnknownOptionsCanBeOperands) {
  // "--flag=x" does not match the flag, which takes no value, so it becomes an operand, while the
  // bare "--flag" is still recognised after it.
  const TRun R = ParseArgs({"--bogus", "--flag=x", "-5", "--flag"}, kServerLike);
  ASSERT_TRUE(R.Result.ShouldRun()) << R.Result.Reason;
  EXPECT_TRUE(R.Options.Flag);
  EXPECT_EQ(R.Options.Operands, (std::vector<std::string>{"--bogus", "--flag=x", "-5"}));
}

TEST(CliParse, JoinedTablesKeepTheirRowsInOrder) {
  // Four rows plus a repeated first row give five: Join keeps duplicates, and works in a constant
  // expression.
  constexpr auto Joined = tcli::Join(kOptions, std::array<tcli::TOption<TOptions>, 1>{{kOptions[0]}});
  static_assert(Joined.size() == 5);
  EXPECT_EQ(Joined[3].Name, "--count");
  EXPECT_EQ(Joined[4].Name, "--flag");
}

TEST(CliSubcommand, FindsTheRowOfAName) {
  // The two handlers return different numbers for empty arguments, 1 and 0, so the result shows
  // which row was found.
  constexpr tcli::TSubcommand Table[] = {{"new", [](tcli::TArgs) { return 1; }},
                                         {"show", [](tcli::TArgs A) { return static_cast<int>(A.size()); }}};
  ASSERT_NE(tcli::FindSubcommand(Table, "show"), nullptr);
  EXPECT_EQ(tcli::FindSubcommand(Table, "show")->Run({}), 0);
  EXPECT_EQ(tcli::FindSubcommand(Table, "new")->Run({}), 1);
  EXPECT_EQ(tcli::FindSubcommand(Table, "sho"), nullptr);
  EXPECT_EQ(tcli::FindSubcommand(Table, ""), nullptr);
}

// Standard output redirected for one test: to a pipe, or to /dev/full.
class TRedirectedStdout {
 public:
  // The original descriptor is saved in the initializer, before dup2 replaces it. AFile remains
  // the caller's to close.
  explicit TRedirectedStdout(int AFile) : FSaved(::dup(STDOUT_FILENO)) { ::dup2(AFile, STDOUT_FILENO); }
  ~TRedirectedStdout() {
    ::dup2(FSaved, STDOUT_FILENO);
    ::close(FSaved);
  }

 private:
  int FSaved;
};

TEST(CliOutput, WriteOutWritesAllOfALargeTextAndReportsAFullDisk) {
  int Pipe[2];
  ASSERT_EQ(::pipe(Pipe), 0);
  const std::string Text(1 << 20, 'x');  // larger than a pipe's buffer: several writes
  std::string Read;
  {
    TRedirectedStdout Redirect(Pipe[1]);
    // The reader must run alongside WriteOut, since a write to a full pipe blocks until someone
    // drains it. It alone touches Read until the join.
    std::thread Reader([&] {
      char Buffer[65536];
      for (ssize_t N; (N = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Read.append(Buffer, N);
    });
    // A non-fatal check is needed here: leaving the test early would destroy a thread that has not
    // been joined, which terminates the program.
    EXPECT_TRUE(tcli::WriteOut(Text));
    ::close(Pipe[1]);
    ::close(STDOUT_FILENO);  // the reader sees the end once no copy of the write end is open
    Reader.join();
  }
  ::close(Pipe[0]);
  EXPECT_EQ(Read.size(), Text.size());
  const int Full = ::open("/dev/full", O_WRONLY);
  if (Full < 0) GTEST_SKIP() << "no /dev/full on this machine";
  // Each write to /dev/full fails with a no-space error, so even these five bytes must be reported
  // as lost.
  TRedirectedStdout Redirect(Full);
  EXPECT_FALSE(tcli::WriteOut("lost\n"));
  ::close(Full);
}

}  // namespace
