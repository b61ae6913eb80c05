#include "foundation/Tarnix.TextDecoding.h"

#include <cstdint>
#include <fstream>
#include <istream>
#include <sstream>

#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"

namespace tx {

std::string txDecodeText(std::string&& ABytes) {
  const auto* B = reinterpret_cast<const std::uint8_t*>(ABytes.data());
  const size_t N = ABytes.size();
  if (N >= 3 && B[0] == 0xEF && B[1] == 0xBB && B[2] == 0xBF) return ABytes.substr(3);
  if (N >= 2 && B[0] == 0xFF && B[1] == 0xFE) return txUtf16BytesToUtf8(B + 2, (N - 2) / 2, false);
  if (N >= 2 && B[0] == 0xFE && B[1] == 0xFF) return txUtf16BytesToUtf8(B + 2, (N - 2) / 2, true);
  return std::move(ABytes);
}

namespace {

std::string ReadAll(std::istream& AStream) {
  std::ostringstream Out;
  Out << AStream.rdbuf();
  return std::move(Out).str();
}

}  // namespace

std::string txReadStreamText(std::istream& AStream) {
  return txDecodeText(ReadAll(AStream));
}

namespace {

std::string ReadAllOfFile(const std::string& AFileName) {
  std::ifstream File(AFileName, std::ios::binary);
  if (!File) throw plat::EInOutError("Cannot open file \"" + AFileName + "\"");
  std::string Bytes = ReadAll(File);
  if (File.bad()) throw plat::EInOutError("Cannot read file \"" + AFileName + "\"");
  return Bytes;
}

std::vector<std::uint8_t> AsBytes(const std::string& AText) {
  return std::vector<std::uint8_t>(AText.begin(), AText.end());
}

}  // namespace

std::string txReadFileText(const std::string& AFileName) {
  return txDecodeText(ReadAllOfFile(AFileName));
}

std::vector<std::uint8_t> txReadStreamBytes(std::istream& AStream) {
  return AsBytes(ReadAll(AStream));
}

std::vector<std::uint8_t> txReadFileBytes(const std::string& AFileName) {
  return AsBytes(ReadAllOfFile(AFileName));
}

void txWriteFileBytes(const std::string& AFileName, std::span<const std::uint8_t> ABytes) {
  std::ofstream File(AFileName, std::ios::binary | std::ios::trunc);
  if (!File) throw plat::EInOutError("Cannot create file \"" + AFileName + "\"");
  File.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
  File.close();
  if (!File) throw plat::EInOutError("Cannot write file \"" + AFileName + "\"");
}

}  // namespace tx
