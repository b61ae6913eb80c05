// Decimal to double for the JSON readers (Tarnix.Bson.IO.JsonDouble.cpp). Internal to
// bson/.
#pragma once

#include <cstdint>

namespace tx::bson_detail {

// AMantissa * 10^AExp10 (negated when ANegative), correctly rounded; false, leaving
// AValue alone, in the cases it leaves to a full conversion (rare half-way cases,
// subnormal results, overflow, exponents beyond -348..347). Reentrant.
bool DecimalToDouble(std::uint64_t AMantissa, int AExp10, bool ANegative, double& AValue) noexcept;

}  // namespace tx::bson_detail
