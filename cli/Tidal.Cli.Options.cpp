/*
 * The untemplated steps behind Parse: a scan of the line for help or version, then, for each
 * argument, the split at the equals sign and the test for an option's form.
 */
#include "cli/Tidal.Cli.Options.h"

namespace tcli {

namespace cli_detail {

TParseResult::TKind FindHelpOrVersion(TArgs AArgs, bool ADoubleDashEndsOptions, bool AHasVersion) {
  for (const std::string_view Arg : AArgs) {
    if (ADoubleDashEndsOptions && Arg == "--") break;
    if (Arg == "--help" || Arg == "-h") return TParseResult::TKind::Help;
    if (AHasVersion && Arg == "--version") return TParseResult::TKind::Version;
  }
  return TParseResult::TKind::Run;
}

TOptionArg SplitOption(std::string_view AArg) {
  if (!AArg.starts_with("--")) return {AArg, std::nullopt};
  // The first equals sign splits: "--db=a=b" gives "--db" and "a=b", while "--db=" gives an empty
  // value, not a missing one.
  const std::size_t Equals = AArg.find('=');
  if (Equals == std::string_view::npos) return {AArg, std::nullopt};
  return {AArg.substr(0, Equals), AArg.substr(Equals + 1)};
}

bool LooksLikeOption(std::string_view AArg) {
  return AArg.size() > 1 && AArg[0] == '-';
}

}  // namespace cli_detail

const TSubcommand* FindSubcommand(std::span<const TSubcommand> ATable, std::string_view AName) {
  for (const TSubcommand& S : ATable)
    if (S.Name == AName) return &S;
  return nullptr;
}

}  // namespace tcli
