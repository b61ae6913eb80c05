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
#include <cstdio>
#include <fstream>
#include <iostream>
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

bool WriteBytes(const void* AData, size_t ASize) {
  return std::fwrite(AData, 1, ASize, stdout) == ASize;
}

int Decode(TArgs AArgs) {
  bool Shell = false, Pretty = false, HaveFile = false;
  std::string_view File;
  for (std::string_view A : AArgs) {
    if (A == "--shell") {
      Shell = true;
    } else if (A == "--pretty") {
      Pretty = true;
    } else if ((A.starts_with("-") && A != "-") || HaveFile) {
      return UsageError(UsageOf("bson"));
    } else {
      File = A;
      HaveFile = true;
    }
  }
  const tx::TtxJsonWriterSettings Settings = JsonSettings(Shell, Pretty);
  std::ifstream FileStream;
  std::istream* In = &std::cin;
  if (HaveFile && File != "-") {
    FileStream.open(std::string(File), std::ios::binary);
    if (!FileStream) {
      std::cerr << "Cannot open file \"" << File << "\"\n";
      return kExitInputError;
    }
    In = &FileStream;
  }
  tx::TBytes Bytes;
  size_t Offset = 0, Documents = 0;
  while (ReadDocumentBytes(*In, Bytes)) {
    // The whole text of a document before any of it is written, so that one that cannot be
    // written leaves nothing behind; written from the writer's own buffer, not a copy.
    tx::TtxJsonWriter Json(Settings);
    try {
      Json.ReserveText(Bytes.size() + Bytes.size() / 4);  // about as long, numbers longer
      Json.WriteValue(tx::TtxBsonDocument::Load(Bytes));
    } catch (const std::exception&) {
      std::fflush(stdout);
      const plat::TErrorDescription E = plat::DescribeError(std::current_exception());
      std::cerr << E.Message << " (the document at offset " << Offset << ")\n";
      return kExitInputError;
    }
    Json.WriteRaw("\n");
    if (!WriteBytes(Json.Text().data(), Json.Text().size())) return kExitInputError;
    Offset += Bytes.size();
    ++Documents;
  }
  if (In->bad()) {
    std::cerr << "Cannot read file \"" << (HaveFile ? File : "-") << "\"\n";
    return kExitInputError;
  }
  if (Documents == 0) {
    std::cerr << "No BSON document in the input\n";
    return kExitInputError;
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitInputError;
}

int Encode(TArgs AArgs) {
  if (AArgs.size() > 1 || (AArgs.size() == 1 && AArgs[0].starts_with("-") && AArgs[0] != "-"))
    return UsageError(UsageOf("bson"));
  const std::string_view File = AArgs.empty() ? "-" : AArgs[0];
  // Written from the writer's own buffer, not a copy of it.
  tx::TtxBsonWriter Writer;
  try {
    // In whole pages, as `txtool json` reads.
    const tx::TtxFileText Text =
        File == "-" ? tx::TtxFileText::StandardInput() : tx::TtxFileText(std::string(File));
    Writer.ReserveBytes(Text.Text().size());  // BSON of plain JSON is about as long as the text
    tx::txJsonToBson(Text.Text(), Writer);
  } catch (const std::exception&) {
    return InputError();
  }
  const std::span<const std::uint8_t> Bytes = Writer.Bytes();
  if (Bytes.empty()) {
    std::cerr << "No JSON document in the input\n";
    return kExitInputError;
  }
  return WriteBytes(Bytes.data(), Bytes.size()) && std::fflush(stdout) == 0 ? kExitOk : kExitInputError;
}

}  // namespace

int CmdBson(TArgs AArgs) {
  if (!AArgs.empty() && (AArgs[0] == "--help" || AArgs[0] == "-h")) {
    std::cout << "usage: txtool " << UsageOf("bson") << "\n";
    return kExitOk;
  }
  if (AArgs.empty()) return UsageError(UsageOf("bson"));
  if (AArgs[0] == "decode") return Decode(AArgs.subspan(1));
  if (AArgs[0] == "encode") return Encode(AArgs.subspan(1));
  return UsageError(UsageOf("bson"));
}

}  // namespace txtool
