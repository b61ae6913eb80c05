// Command lines of the programs (server, txtool): one parser over a table of options per
// command, one outcome for every way a command line can end other than running, and tables
// of subcommands.
//
// An option is "--name" (a flag), or "--name VALUE" / "--name=VALUE" (a value option);
// every other argument is an operand. "--help" or "-h" anywhere among the options asks for
// the help, and "--version" for the version where the command line offers one; these are
// looked for before anything else is judged, so that they answer whatever else is wrong.
// Where the command line says so, "--" ends the options: what follows is operands.
//
// Plain functions over values: any thread. Nothing raises but std::bad_alloc and what the
// options' own setters raise.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tcli {

using TArgs = std::span<const std::string_view>;

// What follows an option's name.
enum class TValue {
  None,      // a flag
  Required,  // a value; without one, a usage error
  Optional,  // a value; without one (the last argument), the empty value
};

template <class TOptions>
struct TOption {
  std::string_view Name;  // "--db"
  TValue Value;
  // Stores AValue (empty for a flag) in AOptions; false when it is not a value the option
  // takes, which is a usage error.
  bool (*Set)(TOptions& AOptions, std::string_view AValue);
};

template <class TOptions>
struct TCommandLine {
  std::span<const TOption<TOptions>> Options;
  // Takes an operand; false when it is not one the command takes (a usage error). Null: the
  // command takes no operands.
  bool (*Operand)(TOptions& AOptions, std::string_view AOperand) = nullptr;
  bool DoubleDashEndsOptions = false;
  // An argument that looks like an option but is none of Options is an operand, not a
  // usage error (the server's port argument takes whatever is left).
  bool UnknownOptionsAreOperands = false;
  bool HasVersion = false;  // "--version" asks for the version
};

// How a command line came out.
struct TParseResult {
  enum class TKind { Run, Help, Version, UsageError };
  TKind Kind = TKind::Run;
  std::string Reason;  // for a usage error: what is wrong ("--db needs a value")

  bool ShouldRun() const { return Kind == TKind::Run; }
  static TParseResult UsageError(std::string AReason) { return {TKind::UsageError, std::move(AReason)}; }
};

namespace cli_detail {

// Help or Version when an argument before the end of the options asks for it, else Run.
TParseResult::TKind FindHelpOrVersion(TArgs AArgs, bool ADoubleDashEndsOptions, bool AHasVersion);

// AArg as an option: its name and, for "--name=VALUE", the value.
struct TOptionArg {
  std::string_view Name;
  std::optional<std::string_view> Value;
};
TOptionArg SplitOption(std::string_view AArg);

// Whether AArg has the form of an option ("-x", "--x"; "-" alone is an operand).
bool LooksLikeOption(std::string_view AArg);

template <class TOptions>
const TOption<TOptions>* FindOption(std::span<const TOption<TOptions>> AOptions, const TOptionArg& AArg) {
  for (const TOption<TOptions>& O : AOptions)
    if (O.Name == AArg.Name && (O.Value != TValue::None || !AArg.Value)) return &O;
  return nullptr;
}

// Applies option AOption given as AArgs[AIndex] (AArg split), taking its value from the next
// argument when it needs one; AIndex is left on the last argument used.
template <class TOptions>
std::optional<TParseResult> ApplyOption(const TOption<TOptions>& AOption, const TOptionArg& AArg, TArgs AArgs,
                                        std::size_t& AIndex, TOptions& AOptions) {
  std::string_view Value;
  if (AArg.Value)
    Value = *AArg.Value;
  else if (AOption.Value != TValue::None && AIndex + 1 < AArgs.size())
    Value = AArgs[++AIndex];
  else if (AOption.Value == TValue::Required)
    return TParseResult::UsageError(std::string(AOption.Name) + " needs a value");
  if (!AOption.Set(AOptions, Value))
    return TParseResult::UsageError("invalid value for " + std::string(AOption.Name) + ": " +
                                    std::string(Value));
  return std::nullopt;
}

}  // namespace cli_detail

// Reads AArgs into AOptions by ALine. Options may repeat; the last value counts unless the
// option's setter says otherwise.
template <class TOptions>
TParseResult Parse(TArgs AArgs, const TCommandLine<TOptions>& ALine, TOptions& AOptions) {
  using namespace cli_detail;
  if (const auto Kind = FindHelpOrVersion(AArgs, ALine.DoubleDashEndsOptions, ALine.HasVersion);
      Kind != TParseResult::TKind::Run)
    return {Kind, {}};
  bool OptionsEnded = false;
  for (std::size_t I = 0; I < AArgs.size(); ++I) {
    const std::string_view Arg = AArgs[I];
    if (!OptionsEnded && ALine.DoubleDashEndsOptions && Arg == "--") {
      OptionsEnded = true;
      continue;
    }
    const TOptionArg Split = SplitOption(Arg);
    if (const TOption<TOptions>* O = OptionsEnded ? nullptr : FindOption(ALine.Options, Split)) {
      if (auto Failed = ApplyOption(*O, Split, AArgs, I, AOptions)) return *Failed;
      continue;
    }
    if (!OptionsEnded && !ALine.UnknownOptionsAreOperands && LooksLikeOption(Arg))
      return TParseResult::UsageError("unknown option " + std::string(Arg));
    if (!ALine.Operand || !ALine.Operand(AOptions, Arg))
      return TParseResult::UsageError("unexpected argument " + std::string(Arg));
  }
  return {};
}

// One table of options made of several (shared rows and a command's own).
template <class T, std::size_t N, std::size_t M>
constexpr std::array<T, N + M> Join(const std::array<T, N>& A, const std::array<T, M>& B) {
  std::array<T, N + M> Result{};
  for (std::size_t I = 0; I < N; ++I) Result[I] = A[I];
  for (std::size_t I = 0; I < M; ++I) Result[N + I] = B[I];
  return Result;
}

// --- Setters for the common kinds of option ---------------------------------------------

// TSet<&TOptions::Member>::Flag, ::Text, ...: setters of one member of the options, for
// the Set column of a table.
template <auto AMember>
struct TSet;

template <class TOptions, class TField, TField TOptions::*AMember>
struct TSet<AMember> {
  // A flag: the member becomes true.
  static bool Flag(TOptions& AOptions, std::string_view) {
    AOptions.*AMember = true;
    return true;
  }
  // A text that must not be empty.
  static bool Text(TOptions& AOptions, std::string_view AValue) {
    if (AValue.empty()) return false;
    AOptions.*AMember = TField(AValue);
    return true;
  }
  // Any text, the empty one included.
  static bool AnyText(TOptions& AOptions, std::string_view AValue) {
    AOptions.*AMember = TField(AValue);
    return true;
  }
};

// --- Subcommands -------------------------------------------------------------------------

// A word that selects what a program (txtool) or a command (txtool record) does, and the
// function that does it with the arguments after the word, answering the exit code.
struct TSubcommand {
  std::string_view Name;
  int (*Run)(TArgs AArgs);
};

// The row of ATable named AName, or null.
const TSubcommand* FindSubcommand(std::span<const TSubcommand> ATable, std::string_view AName);

}  // namespace tcli
