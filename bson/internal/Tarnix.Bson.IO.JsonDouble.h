// Doubles and their decimal text, both ways, for the JSON readers and writer. Internal to
// bson/ (the library's own include path has fast_float; its users need neither library).
// Everything here is inline, for the loops of the parsers and of the writer.
//
// Reading: decimal to double by fast_float's Eisel-Lemire conversion (DecimalToDouble).
//
// Writing: the shortest digits that read back to a double (ShortestDecimal), by fmt's
// Dragonbox, laid out in the writer's forms (LayOutDouble; txFormatJsonDouble in
// Tarnix.Bson.IO.h says what they are). fmt's public calls lay the digits out in fmt's
// own forms; only its internals (fmt::detail::dragonbox) answer the digits and the
// exponent alone. fmt::format_to("{}") by itself, before its text could be reshaped into
// these forms, already writes fewer doubles a second than all of LayOutDouble: about 29
// against 50 million of canada.json's coordinates, 17 against 33 million of any bits
// (bench_bson: BM_DoubleText_FmtFormat, BM_DoubleText_Tidal; docs/PERFORMANCE.md has the
// reshaped figures). Internals change between versions without notice, so this header
// compiles only with the fmt its steps were checked against.
#pragma once

#include <fast_float/fast_float.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// fmt inline, for its shortest-digits code alone: the library stays self-contained. The
// full table of powers of ten (10 KB) spares two 128-bit products per double that the
// compressed one needs to recover an entry. Every source that includes fmt in the same
// program must set the same, as the benchmarks do.
#define FMT_HEADER_ONLY
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

// Another version: compare ShortestDecimal with that fmt's steps and to_decimal, run the
// JSON writer's tests, then change the version here.
#if FMT_VERSION != 90100
#error "ShortestDecimal follows the internal Dragonbox steps of fmt 9.1.0 (Debian 12's), tested with it only"
#endif

namespace tx::bson_detail {

// --- Decimal to double ----------------------------------------------------------------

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

// --- Double to text -------------------------------------------------------------------

// Local to each source that includes it (the writer's alone uses it), so that it compiles
// as it did inside the writer's source: as shared inline functions, the formatting took
// one instruction more per double (Callgrind over bench_bson's BM_DoubleText_Tidal).
namespace {

// A finite non-negative double as decimal digits: Significand * 10^Exponent.
struct TDecimal {
  std::uint64_t Significand;
  int Exponent;
};

constexpr int kSignificandBits = 52;
constexpr std::uint64_t kExponentMask = std::uint64_t{0x7FF} << kSignificandBits;
constexpr std::uint64_t kSignMask = std::uint64_t{1} << 63;

// The shortest digits that read back to the double with bits ABits (finite, non-negative),
// trailing zeros not always removed: Dragonbox, from fmt's internals (the library has no
// public call that answers the digits and exponent without laying them out in its own
// format).
//
// The common cases are fmt's own steps, inlined, without the removal of trailing zeros
// that ends fmt's to_decimal: the layout finds them in its text for less. Every rarer
// case (a power of two, an end of the interval to check, a remainder divisible by the
// small divisor) goes to fmt's to_decimal whole. These steps are fmt 9.1.0's (checked
// above); the writer's tests compare the text of every kind of double with the shortest
// digits std::to_chars finds, and catch a change of their meaning.
[[gnu::always_inline]] inline TDecimal ShortestDecimal(std::uint64_t ABits) noexcept {
  namespace dbx = fmt::detail::dragonbox;
  using TInfo = dbx::float_info<double>;
  using TCache = dbx::cache_accessor<double>;
  const double A = std::bit_cast<double>(ABits);
  std::uint64_t Significand = ABits & ((std::uint64_t{1} << kSignificandBits) - 1);
  int Exponent = static_cast<int>(ABits >> kSignificandBits);  // A is not negative
  if (Exponent == 0 || Significand == 0) [[unlikely]] {
    const auto D = dbx::to_decimal(A);  // subnormal, zero or a power of two
    return {D.significand, D.exponent};
  }
  Exponent -= 1023 + kSignificandBits;
  Significand |= std::uint64_t{1} << kSignificandBits;
  const int MinusK = dbx::floor_log10_pow2(Exponent) - TInfo::kappa;
  const TCache::cache_entry_type Cache = TCache::get_cached_power(-MinusK);
  const int Beta = Exponent + dbx::floor_log2_pow10(-MinusK);
  const std::uint32_t Delta = TCache::compute_delta(Cache, Beta);
  const auto ZMul = TCache::compute_mul(((Significand << 1) | 1) << Beta, Cache);
  const std::uint64_t Big = dbx::divide_by_10_to_kappa_plus_1(ZMul.result);
  const auto R = static_cast<std::uint32_t>(ZMul.result - TInfo::big_divisor * Big);
  // Both endings are computed and one is picked without a branch: which one applies
  // follows the digits themselves, which a branch would often guess wrong.
  const bool BigDivisor = (R < Delta) & ((R != 0) | !ZMul.is_integer | (Significand % 2 == 0));
  // The remainder for the small divisor, 0 when it does not apply: fmt's divisibility
  // check takes nothing larger than its divisor times 10.
  std::uint32_t Dist =
      (R - (Delta / 2) + (TInfo::small_divisor / 2)) & (0u - static_cast<std::uint32_t>(R > Delta));
  const bool SmallDivisor = (R > Delta) & !dbx::check_divisibility_and_divide_by_pow10<TInfo::kappa>(Dist);
  if (BigDivisor + SmallDivisor == 0) [[unlikely]] {  // exclusive: one test, not a test of each
    const auto D = dbx::to_decimal(A);
    return {D.significand, D.exponent};
  }
  const std::uint64_t BigMask = std::uint64_t{0} - BigDivisor;
  const std::uint64_t Small = Big * 10 + Dist;
  return {(Big & BigMask) | (Small & ~BigMask), MinusK + TInfo::kappa + BigDivisor};
}

#if !defined(__SSE2__)
// Eight decimal digits of AValue (below 10^8), leading zeros included, as the bytes of a
// little-endian word: the four-digit halves, then pairs, then digits are split in lanes
// of one word at once, by multiplying with reciprocals exact in that range. Each step
// puts the quotient Q of a lane in its low half and the remainder in its high half in one
// multiply-add: (V << H) + Q * (1 - D * 2^H) is Q + ((V - Q * D) << H).
[[gnu::always_inline]] inline std::uint64_t EightDigits(std::uint32_t AValue) noexcept {
  std::uint64_t V = AValue;
  std::uint64_t Q = V / 10000;
  V = (V << 32) + Q * (1 - (10000ull << 32));
  Q = (V * 10486) >> 20 & 0x0000007F0000007F;  // / 100 in each 32-bit lane
  V = (V << 16) + Q * (1 - (100ull << 16));
  Q = (V * 103) >> 10 & 0x000F000F000F000F;  // / 10 in each 16-bit lane
  V = (V << 8) + Q * (1 - (10ull << 8));
  return V | 0x3030303030303030;
}
#endif

// Digits 2-17 of a 17-digit significand as text: Lo digits 2-9 and Hi digits 10-17, each
// as the bytes of a little-endian word, and how many of the 17 are significant (the
// leading digit always is).
struct TDigitsAfterFirst {
  std::uint64_t Lo;
  std::uint64_t Hi;
  int Significant;
};

// The digits of AFirst8 and ALast8 (each below 10^8).
[[gnu::always_inline]] inline TDigitsAfterFirst DigitsAfterFirst(std::uint32_t AFirst8,
                                                                 std::uint32_t ALast8) noexcept {
#if defined(__SSE2__)
  // Both halves at once, in the lanes of one register: the four-digit quarters, then pairs,
  // then digits, by multiplying with reciprocals exact in that range.
  const __m128i V = _mm_set_epi64x(ALast8, AFirst8);
  const __m128i Q =
      _mm_srli_epi64(_mm_mul_epu32(V, _mm_set1_epi32(static_cast<int>(0xD1B71759))), 45);  // / 10^4
  const __m128i R = _mm_sub_epi32(V, _mm_mul_epu32(Q, _mm_set1_epi32(10000)));
  const __m128i Quarters = _mm_or_si128(Q, _mm_slli_epi64(R, 32));  // a quarter in each 32-bit lane
  const __m128i Tens = _mm_srli_epi16(_mm_mulhi_epu16(Quarters, _mm_set1_epi16(5243)), 3);  // / 100
  const __m128i Units = _mm_sub_epi16(Quarters, _mm_mullo_epi16(Tens, _mm_set1_epi16(100)));
  const __m128i Pairs = _mm_or_si128(Tens, _mm_slli_epi32(Units, 16));  // a pair in each 16-bit lane
  const __m128i High = _mm_srli_epi16(_mm_mullo_epi16(Pairs, _mm_set1_epi16(103)), 10);  // / 10
  const __m128i Low = _mm_sub_epi16(Pairs, _mm_mullo_epi16(High, _mm_set1_epi16(10)));
  const __m128i Text = _mm_or_si128(_mm_or_si128(High, _mm_slli_epi16(Low, 8)), _mm_set1_epi8('0'));
  const auto Zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Text, _mm_set1_epi8('0'))));
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(Text)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(Text, Text))),
          static_cast<int>(std::bit_width((~Zeros & 0xFFFF) << 1 | 1))};
#else
  const std::uint64_t Lo = EightDigits(AFirst8);
  const std::uint64_t Hi = EightDigits(ALast8);
  // 17 less the zeros at the end, the last digit being the highest byte of Hi.
  const int ZerosInHi = std::countl_zero(Hi ^ 0x3030303030303030) >> 3;
  const int ZerosInLo = ZerosInHi == 8 ? std::countl_zero(Lo ^ 0x3030303030303030) >> 3 : 0;
  return {Lo, Hi, 17 - ZerosInHi - ZerosInLo};
#endif
}

constexpr std::uint64_t kPowersOfTen[] = {1ull,
                                          10ull,
                                          100ull,
                                          1000ull,
                                          10000ull,
                                          100000ull,
                                          1000000ull,
                                          10000000ull,
                                          100000000ull,
                                          1000000000ull,
                                          10000000000ull,
                                          100000000000ull,
                                          1000000000000ull,
                                          10000000000000ull,
                                          100000000000000ull,
                                          1000000000000000ull,
                                          10000000000000000ull,
                                          100000000000000000ull};

// Per bit width of a significand: the fewest digits a number of that width has, the least
// number with one digit more (none above 17 digits), and the factors that scale either to
// exactly 17 digits.
struct TDigitsOfWidth {
  std::uint64_t Threshold;
  std::uint64_t Scale;
  std::uint64_t ScaleMore;
  int Digits;
};
constexpr auto kDigitsOfWidth = [] {
  std::array<TDigitsOfWidth, 58> T{};
  for (int Bits = 1; Bits < 58; ++Bits) {
    const std::uint64_t Least = std::uint64_t{1} << (Bits - 1);
    int Digits = 1;
    while (Digits < 17 && Least >= kPowersOfTen[Digits]) ++Digits;
    T[static_cast<size_t>(Bits)] = {Digits < 17 ? kPowersOfTen[Digits] : ~std::uint64_t{0},
                                    kPowersOfTen[17 - Digits], Digits < 17 ? kPowersOfTen[16 - Digits] : 1,
                                    Digits};
  }
  return T;
}();

[[gnu::always_inline]] inline void Store8(char* AOut, std::uint64_t AValue) noexcept {
  std::memcpy(AOut, &AValue, 8);
}

// The text is composed in registers and stored in overlapping pieces of 8 bytes, which may
// run past its end (a scratch buffer read back just after byte stores would stall): the
// room a double's text needs, at most 25 bytes of it the text.
constexpr size_t kDecimalRoom = 32;

// The digits laid out: plain from 1E-5 up to below 1E15, whole numbers with ".0"; else one
// digit before the point and an exponent ("1.5E-7", "1E15"). Writes up to kDecimalRoom
// bytes at ABuffer and answers the length of the text.
//
// The significand is first scaled to exactly 17 digits, so that its text always has the
// same shape: the leading digit, then two 8-digit words. The zeros this appends are the
// ones a whole number needs before its ".0", and no layout has to strip leading zeros.
// Every layout is then a few overlapping stores of those words, the part after the point
// stored again one byte on.
[[gnu::always_inline]] inline size_t LayOutDecimal(bool ANegative, TDecimal ADecimal,
                                                   char* ABuffer) noexcept {
  const std::uint64_t Sig = ADecimal.Significand;  // below 10^17, not 0 unless the double is
  // The digit count and the scale from the bit width, both off one table entry, so that
  // the scaling waits on a single load and the count is found beside it.
  const TDigitsOfWidth& Width = kDigitsOfWidth[std::bit_width(Sig | 1)];
  const bool More = Sig >= Width.Threshold;
  const int Exp = ADecimal.Exponent + Width.Digits + More - 1;  // the decimal exponent of the leading digit
  const std::uint64_t Sig17 = Sig * (More ? Width.ScaleMore : Width.Scale);
  // The first digit and the first 9 apart from each other, so that the digits 2-9 wait on
  // one division only.
  const std::uint64_t High = Sig17 / 100000000;
  const std::uint64_t Leading = Sig17 / 10000000000000000;
  const char First = static_cast<char>('0' + Leading);
  const TDigitsAfterFirst Digits = DigitsAfterFirst(static_cast<std::uint32_t>(High - Leading * 100000000),
                                                    static_cast<std::uint32_t>(Sig17 - High * 100000000));
  const std::uint64_t Lo = Digits.Lo;  // digits 2-9
  const std::uint64_t Hi = Digits.Hi;  // 10-17
  const int N = Digits.Significant;
  *ABuffer = '-';
  char* Out = ABuffer + ANegative;
  if (static_cast<unsigned>(Exp) < 15) {
    // K integral digits, the point, the rest (or the zeros of a whole number, then "0").
    const int K = Exp + 1;
    *Out = First;
    Store8(Out + 1, Lo);
    if (K <= 8) {
      Store8(Out + K + 1, Lo >> (8 * (K - 1)));
      Store8(Out + 10, Hi);
    } else {
      Store8(Out + 9, Hi);
      Store8(Out + K + 1, Hi >> (8 * (K - 9)));
    }
    Out[K] = '.';
    return static_cast<size_t>(ANegative + std::max(N, K + 1) + 1);
  }
  if (Exp < 0 && Exp >= -5) {
    // "0." and -Exp-1 zeros, then the digits.
    std::memcpy(Out, "0.000000", 8);
    Out += 1 - Exp;
    *Out = First;
    Store8(Out + 1, Lo);
    Store8(Out + 9, Hi);
    return static_cast<size_t>(ANegative + 1 - Exp + N);
  }
  // One digit, the point and the others if any, then the exponent.
  *Out = First;
  Out[1] = '.';
  Store8(Out + 2, Lo);
  Store8(Out + 10, Hi);
  Out += N == 1 ? 1 : N + 1;
  *Out++ = 'E';
  return static_cast<size_t>(std::to_chars(Out, Out + 8, Exp).ptr - ABuffer);
}

// The text of a double that is not finite.
[[gnu::noinline]] inline size_t LayOutSpecial(double AValue, char* ABuffer) noexcept {
  const std::string_view Text = std::isnan(AValue) ? "NaN" : AValue > 0 ? "Infinity" : "-Infinity";
  std::memcpy(ABuffer, Text.data(), Text.size());
  return Text.size();
}

// Whether the double with bits ABits is finite: tested on the bits the digits are found
// from, without a floating-point comparison.
[[gnu::always_inline]] inline bool IsFiniteBits(std::uint64_t ABits) noexcept {
  return (ABits & kExponentMask) != kExponentMask;
}

// The digits of a finite double; nothing for the others, whose text is LayOutSpecial's.
[[gnu::always_inline]] inline TDecimal DecimalOf(double AValue) noexcept {
  const auto Bits = std::bit_cast<std::uint64_t>(AValue);
  return IsFiniteBits(Bits) ? ShortestDecimal(Bits & ~kSignMask) : TDecimal{0, 0};
}

// The text of AValue from its digits ADecimal (DecimalOf).
[[gnu::always_inline]] inline size_t LayOutDouble(double AValue, TDecimal ADecimal, char* ABuffer) noexcept {
  const auto Bits = std::bit_cast<std::uint64_t>(AValue);
  if (!IsFiniteBits(Bits)) [[unlikely]]
    return LayOutSpecial(AValue, ABuffer);
  return LayOutDecimal(Bits >> 63, ADecimal, ABuffer);
}

}  // namespace

}  // namespace tx::bson_detail
