// txtool json: reads one JSON value and writes it back, strict and compact unless --shell
// or --pretty say otherwise.
//
//   txtool json [--shell] [--pretty] [FILE|-]
//
// Plain JSON goes from the text to the output without a tree of values. The writer holds
// the text until the value is whole, so that input that fails writes nothing.
#include <exception>
#include <string>

#include "bson/Tarnix.Bson.IO.h"
#include "foundation/Tarnix.TextDecoding.h"
#include "tools/txtool.h"

namespace txtool {

int CmdJson(TArgs AArgs) {
  TJsonFileOptions Options;
  if (const auto Done = ParseCommand("json", AArgs, kJsonFileCommandLine, Options)) return *Done;
  tx::TtxJsonWriter Writer(JsonSettings(Options));
  try {
    const tx::TtxFileText Text =
        IsStandardInput(Options.File) ? tx::TtxFileText::StandardInput() : tx::TtxFileText(*Options.File);
    if (!Writer.WriteJson(Text.Text())) {
      tcli::WriteErr("No JSON value in the input\n");
      return kExitInputError;
    }
    Writer.WriteRaw("\n");
  } catch (const std::exception&) {
    return InputError();
  }
  return WriteOutput(Writer.Text());
}

}  // namespace txtool
