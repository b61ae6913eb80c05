// Hex and Base64 decoding of arbitrary bytes: never crash, and what the encoders write
// decodes back to the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/Tarnix.BinaryCoding.h"
#include "foundation/Tarnix.SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  const std::string_view Text(reinterpret_cast<const char*>(AData), ASize);
  tx::TBytes Parsed;
  if (tx::txTryParseHexString(Text, Parsed) && tx::txToHexString(Parsed).size() != (ASize + 1) / 2 * 2) abort();
  tx::txBase64Decode(Text);
  const tx::TBytes Encoded = tx::txBase64Encode(AData, static_cast<std::int32_t>(ASize));
  const tx::TBytes Decoded = tx::txBase64Decode(Encoded.data(), static_cast<std::int32_t>(Encoded.size()));
  if (Decoded != tx::TBytes(AData, AData + ASize)) abort();
  if (tx::txParseHexString(tx::txToHexString(Decoded)) != Decoded) abort();
  return 0;
}
