// txtool bson: binary documents (BSON) laid back to back, as files and dumps hold them,
// to JSON and back.
//
//   txtool bson decode [--shell] [--pretty] [FILE|-]   each document as one line of JSON
//                                                    (the pretty form across several)
//   txtool bson encode [FILE|-]                      JSON documents (white space between
//                                                    them) to their BSON bytes
//
// Decode writes each document as soon as it is read: a damaged document ends the run with
// its offset in the message (exit code 1) after the good ones before it were written.
// Documents are read one at a time, each with no more memory than its bytes, and a size
// field is believed only as far as the bytes that follow it.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "foundation/Tarnix.Endian.h"
#include "foundation/Tarnix.TextDecoding.h"
#include "platform/Exceptions.h"
#include "tools/txtool.h"

namespace txtool {

namespace {

// The bytes read at a time while a document comes in: its size field does not decide how
// much memory is taken before its bytes are there.
constexpr size_t kReadChunk = 1 << 20;

// The next document's bytes as they come: its size field and as many of the bytes it
// announces as the input holds (fewer when the input ends early, which the reader then
// refuses). False at the end of the input.
bool ReadDocumentBytes(std::istream& AIn, tx::TBytes& ABytes) {
  ABytes.resize(4);
  AIn.read(reinterpret_cast<char*>(ABytes.data()), 4);
  const auto Got = static_cast<size_t>(AIn.gcount());
  if (Got < 4) {
    ABytes.resize(Got);
    return Got > 0;
  }
  const auto Size = static_cast<std::int32_t>(tx::txLoadLittleEndian32(ABytes.data()));
  size_t Want = Size > 4 ? static_cast<size_t>(Size) - 4 : 0;
  while (Want > 0 && AIn) {
    const size_t Chunk = std::min(Want, kReadChunk);
    const size_t Old = ABytes.size();
    ABytes.resize(Old + Chunk);
    AIn.read(reinterpret_cast<char*>(ABytes.data() + Old), static_cast<std::streamsize>(Chunk));
    const auto Read = static_cast<size_t>(AIn.gcount());
    ABytes.resize(Old + Read);
    Want -= Read;
  }
  return true;
}

// The input of decode: the file, or standard input.
class TInput {
 public:
  // False (its message written) when the file cannot be opened.
  bool Open(const std::optional<std::string>& AFile) {
    if (IsStandardInput(AFile)) return true;
    FFile.open(*AFile, std::ios::binary);
    if (FFile) return true;
    tcli::WriteErr("Cannot open file \"" + *AFile + "\"\n");
    return false;
  }
  std::istream& Stream() { return FFile.is_open() ? FFile : std::cin; }

 private:
  std::ifstream FFile;
};

// The JSON text of one document and a line feed; raises what the reader raises.
void WriteDocumentJson(tx::TtxJsonWriter& AJson, const tx::TBytes& ABytes) {
  AJson.ReserveText(ABytes.size() + ABytes.size() / 4);  // about as long, numbers longer
  AJson.WriteValue(tx::TtxBsonDocument::Load(ABytes));
  AJson.WriteRaw("\n");
}

int Decode(TArgs AArgs) {
  TJsonFileOptions Options;
  if (const auto Done = ParseCommand("bson", AArgs, kJsonFileCommandLine, Options)) return *Done;
  const tx::TtxJsonWriterSettings Settings = JsonSettings(Options);
  TInput Input;
  if (!Input.Open(Options.File)) return kExitInputError;
  tx::TBytes Bytes;
  size_t Offset = 0, Documents = 0;
  while (ReadDocumentBytes(Input.Stream(), Bytes)) {
    // The whole text of a document before any of it is written, so that one that cannot be
    // written leaves nothing behind; written from the writer's own buffer, not a copy.
    tx::TtxJsonWriter Json(Settings);
    try {
      WriteDocumentJson(Json, Bytes);
    } catch (const std::exception&) {
      const plat::TErrorDescription E = plat::DescribeError(std::current_exception());
      tcli::WriteErr(E.Message + " (the document at offset " + std::to_string(Offset) + ")\n");
      return kExitInputError;
    }
    if (!tcli::WriteOut(Json.Text())) return kExitInputError;
    Offset += Bytes.size();
    ++Documents;
  }
  if (Input.Stream().bad()) {
    tcli::WriteErr("Cannot read file \"" + Options.File.value_or("-") + "\"\n");
    return kExitInputError;
  }
  if (Documents == 0) {
    tcli::WriteErr("No BSON document in the input\n");
    return kExitInputError;
  }
  return kExitOk;
}

// The one optional operand of encode.
struct TEncodeOptions {
  std::optional<std::string> File;
};
constexpr tcli::TCommandLine<TEncodeOptions> kEncodeCommandLine{{}, TakeFileOperand<TEncodeOptions>};

int Encode(TArgs AArgs) {
  TEncodeOptions Options;
  if (const auto Done = ParseCommand("bson", AArgs, kEncodeCommandLine, Options)) return *Done;
  // Written from the writer's own buffer, not a copy of it.
  tx::TtxBsonWriter Writer;
  try {
    // In whole pages, as `txtool json` reads.
    const tx::TtxFileText Text =
        IsStandardInput(Options.File) ? tx::TtxFileText::StandardInput() : tx::TtxFileText(*Options.File);
    Writer.ReserveBytes(Text.Text().size());  // BSON of plain JSON is about as long as the text
    tx::txJsonToBson(Text.Text(), Writer);
  } catch (const std::exception&) {
    return InputError();
  }
  const std::span<const std::uint8_t> Bytes = Writer.Bytes();
  if (Bytes.empty()) {
    tcli::WriteErr("No JSON document in the input\n");
    return kExitInputError;
  }
  return WriteOutput(std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()));
}

constexpr tcli::TSubcommand kSubcommands[] = {{"decode", Decode}, {"encode", Encode}};

}  // namespace

int CmdBson(TArgs AArgs) {
  return RunSubcommand("bson", AArgs, kSubcommands);
}

}  // namespace txtool
