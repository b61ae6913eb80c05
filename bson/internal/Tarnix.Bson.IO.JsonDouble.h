// Decimal to double for the JSON readers, by fast_float's Eisel-Lemire conversion. Internal
// to bson/ (the library's own include path has fast_float; its users do not need it).
#pragma once

#include <fast_float/fast_float.h>

#include <cstdint>

namespace tx::bson_detail {

// AMantissa * 10^AExp10 (negated when ANegative), correctly rounded, for a mantissa that is
// the exact value of its decimal digits (so at most 19 of them). False, leaving AValue
// alone, in the cases it leaves to a conversion of the whole text: the rare products the
// 128-bit approximation cannot settle, and results out of range (infinite, or zero from
// digits that are not all zeros), for which the full reader has its own rule. Subnormal
// results are converted here. Reentrant; independent of the floating-point rounding mode.
[[gnu::always_inline]] inline bool DecimalToDouble(std::uint64_t AMantissa, std::int64_t AExp10,
                                                   bool ANegative, double& AValue) noexcept {
  using TFormat = fast_float::binary_format<double>;
  const fast_float::adjusted_mantissa Am = fast_float::compute_float<TFormat>(AExp10, AMantissa);
  if (Am.power2 < 0 || Am.power2 == TFormat::infinite_power()) return false;
  if (Am.power2 == 0 && Am.mantissa == 0 && AMantissa != 0) return false;
  fast_float::to_float(ANegative, Am, AValue);
  return true;
}

}  // namespace tx::bson_detail
