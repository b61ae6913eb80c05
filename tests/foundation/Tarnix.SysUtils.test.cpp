/*
 * Checks byte and text helpers (hex, UTF-16 and UTF-8 conversion, escaping, hashing, range
 * reversal, a growing byte buffer, number parsing) against tables of expected results, reference
 * functions and random data. The random generators have fixed seeds, so a failure repeats on the
 * next run. Malformed UTF-16 has two policies here: txUtf16ToUtf8 raises or encodes a stray
 * surrogate as it stands, while the byte-stream form writes a replacement character. Where a call
 * is expected to fail, several tests also check what it leaves behind: a cleared output, an
 * untouched value or unchanged bytes.
 */
#include "foundation/Tarnix.SysUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/Exceptions.h"
#include "tests/support/ReferenceMurmur.h"

namespace {

using ptest::ReferenceMurmur2;
using tx::TBytes;

// 0xF0 beside 0x0F tells the nibble orders apart: low nibble first would give "0ff0" instead of
// "f00f". The leading 0x00 must keep both of its digits.
TEST(Hex, ToHexStringsAreHighNibbleFirstInEitherCase) {
  struct {
    TBytes Bytes;
    const char* Lower;
    const char* Upper;
  } Cases[] = {
      {{0x00, 0xAB}, "00ab", "00AB"},
      {{}, "", ""},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xCD, 0xEF}, "0123456789cdef", "0123456789CDEF"},
      {{0xF0, 0x0F, 0xA5}, "f00fa5", "F00FA5"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(tx::txToHexString(C.Bytes), C.Lower);
    EXPECT_EQ(tx::txToUpperHexString(C.Bytes), C.Upper);
  }
}

TEST(Hex, ParseHexString) {
  struct {
    const char* Text;
    TBytes Bytes;
  } Cases[] = {
      {"", {}},
      {"abc", {0x0A, 0xBC}},  // odd length: a "0" in front
      {"0AbC", {0x0A, 0xBC}},
      {"f", {0x0F}},
      {"00ff7F", {0x00, 0xFF, 0x7F}},
  };
  for (const auto& C : Cases) EXPECT_EQ(tx::txParseHexString(C.Text), C.Bytes) << C.Text;
}

TEST(Hex, InvalidCharactersRaiseAndTryParseAnswersFalse) {
  // The bad character moves around: alone, as a low nibble, at the end of an odd-length text, and
  // as a space, a "0x" prefix or a sign, none of which the parser skips.
  for (const char* Bad : {"G", "0G", "abg", "12 4", "0x12", "-1"}) {
    try {
      tx::txParseHexString(Bad);
      ADD_FAILURE() << Bad << " parsed";
    } catch (const plat::EArgumentException& E) {
      EXPECT_EQ(E.Message(), "Invalid argument");
    }
    // Out starts with old bytes, so the check below shows that a failed parse clears it instead of
    // leaving stale data for the caller.
    TBytes Out{1, 2, 3};
    EXPECT_FALSE(tx::txTryParseHexString(Bad, Out)) << Bad;
    EXPECT_TRUE(Out.empty());
  }
  TBytes Out;
  EXPECT_TRUE(tx::txTryParseHexString("abc", Out));
  EXPECT_EQ(Out, (TBytes{0x0A, 0xBC}));
  EXPECT_THROW(tx::txCharToHex('g'), plat::EArgumentException);
  EXPECT_EQ(tx::txCharToHex('F'), 15);
}

// txHexDigitValue is txCharToHex without the exception: the same value for every
// character where one succeeds, -1 exactly where the other raises.
TEST(Hex, DigitValueAgreesWithCharToHexOnEveryCharacter) {
  for (int C = 0; C < 256; ++C) {
    // Where char is signed, values from 128 up become negative here, so the loop also covers input
    // that would be a negative index if used directly in a table lookup.
    const char Char = static_cast<char>(C);
    const int Value = tx::txHexDigitValue(Char);
    try {
      EXPECT_EQ(Value, tx::txCharToHex(Char)) << C;
    } catch (const plat::EArgumentException&) {
      EXPECT_EQ(Value, -1) << C;
    }
  }
  EXPECT_EQ(tx::txHexDigitValue('a'), 10);
  EXPECT_EQ(tx::txHexDigitValue('F'), 15);
  EXPECT_EQ(tx::txHexDigitValue('9'), 9);
  // These include the direct neighbours of the valid ranges: '/' and ':' enclose the digits, '@'
  // and '`' come just before 'A' and 'a', and 'G' and 'g' just after 'F' and 'f'.
  for (char Bad : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(tx::txHexDigitValue(Bad), -1) << Bad;
}

TEST(Hex, GuidText) {
  const std::uint8_t Bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // The bytes are printed in memory order. A layout that stores the first three groups
  // little-endian would start with "67452301" instead.
  EXPECT_EQ(tx::txToGuidString(Bytes), "01234567-89ab-cdef-0123-456789abcdef");
  const std::uint8_t Zero[16] = {};
  EXPECT_EQ(tx::txToGuidString(Zero), "00000000-0000-0000-0000-000000000000");
}

TEST(Hex, RandomRoundTrips) {
  std::mt19937 Rng(7);
  for (int I = 0; I < 300; ++I) {
    // Lengths run from 0 to 39, so the empty array can take part in the round trip too.
    TBytes Data(Rng() % 40);
    for (auto& B : Data) B = static_cast<std::uint8_t>(Rng());
    EXPECT_EQ(tx::txParseHexString(tx::txToHexString(Data)), Data);
  }
}

// The cases sit on the edges where the encoded length changes: U+07FF is the last 2-byte
// character, U+0800 the first 3-byte one and U+FFFF the last that fits one unit. U+1F600 arrives
// as the pair D83D DE00 and must leave as a single 4-byte character, not as two 3-byte ones.
TEST(Utf16ToUtf8, ConvertsEveryRange) {
  struct {
    std::u16string Source;
    std::string Utf8;
  } Cases[] = {
      {u"", ""},
      {u"a", "a"},
      {u"abc", "abc"},
      {u"\u00e9", "\xC3\xA9"},
      {u"a\u00e9b",
       "a\xC3\xA9"
       "b"},
      {u"\u07FF", "\xDF\xBF"},
      {u"\u0800", "\xE0\xA0\x80"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\uFFFF", "\xEF\xBF\xBF"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"x\U0010FFFFy", "x\xF4\x8F\xBF\xBFy"},
  };
  for (const auto& C : Cases) {
    TBytes Out = tx::txUtf16ToUtf8(C.Source);
    EXPECT_EQ(std::string(Out.begin(), Out.end()), C.Utf8);
  }
}

TEST(Utf16ToUtf8, LongTextsTakeTheHeapPathAndAgreeWithShortOnes) {
  std::u16string Long;
  std::string Expected;
  // Each round adds 5 units and 8 bytes, so 1000 units become 1600 bytes, and a unit lost or
  // doubled anywhere shifts the rest of the comparison.
  for (int I = 0; I < 200; ++I) {
    Long += u"ab\u00e9\U0001F600";
    Expected += "ab\xC3\xA9\xF0\x9F\x98\x80";
  }
  TBytes Out = tx::txUtf16ToUtf8(Long);
  EXPECT_EQ(std::string(Out.begin(), Out.end()), Expected);
}

TEST(Utf16ToUtf8, MalformedSurrogates) {
  // A high surrogate followed by a unit it cannot combine with into a character beyond
  // the basic plane is an assertion failure, raised as an exception.
  EXPECT_THROW(tx::txUtf16ToUtf8(std::u16string(u"\xD800"
                                                u"A")),
               plat::EAssertionFailed);
  // A lone high surrogate at the end, and a lone low surrogate, are written on their own.
  std::u16string LoneHigh(1, char16_t(0xD83D));
  // 0xD83D is encoded like any other 3-byte value, giving ED A0 BD. Strict decoders reject that,
  // so the output of this form is not guaranteed to be valid UTF-8.
  TBytes Out = tx::txUtf16ToUtf8(LoneHigh);
  EXPECT_EQ(std::string(Out.begin(), Out.end()), "\xED\xA0\xBD");
  std::u16string LoneLow = std::u16string(u"a") + char16_t(0xDC00);
  Out = tx::txUtf16ToUtf8(LoneLow);
  EXPECT_EQ(std::string(Out.begin(), Out.end()), "a\xED\xB0\x80");
}

TEST(Utf16ToUtf8, BufferFormAnswersBytesWritten) {
  const char16_t Source[] = u"h\u00e9\u20AC";
  std::uint8_t Buffer[9];
  // The answer counts bytes, not characters: 1 + 2 + 3 = 6. Three bytes of room per unit is the
  // upper bound, since a surrogate pair needs only 4 bytes for its two units; that is why the
  // buffer for 3 units has 9.
  EXPECT_EQ(tx::txUtf16ToUtf8(Source, 3, Buffer), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Buffer), 6), "h\xC3\xA9\xE2\x82\xAC");
}

// The UTF-16 code units of AText as bytes, least or most significant byte first.
std::string Utf16Bytes(std::u16string_view AText, bool ABigEndian) {
  std::string Bytes;
  for (char16_t U : AText) {
    const char Low = static_cast<char>(U & 0xFF), High = static_cast<char>(U >> 8);
    Bytes += ABigEndian ? High : Low;
    Bytes += ABigEndian ? Low : High;
  }
  return Bytes;
}

std::string Utf16BytesToUtf8(std::u16string_view AText, bool ABigEndian) {
  const std::string Bytes = Utf16Bytes(AText, ABigEndian);
  // The length passed is the number of 16-bit units, half the number of bytes in the buffer.
  return tx::txUtf16BytesToUtf8(reinterpret_cast<const std::uint8_t*>(Bytes.data()), AText.size(),
                                ABigEndian);
}

// The byte-stream form converts well-formed text exactly as txUtf16ToUtf8 does, in both
// byte orders.
TEST(Utf16ToUtf8, ByteStreamsOfEitherOrderConvertAsTheTextForm) {
  std::u16string Long;
  for (int I = 0; I < 100; ++I) Long += u"ab\u00e9\u20AC\U0001F600";
  for (const std::u16string& Text :
       {std::u16string(), std::u16string(u"a"), std::u16string(u"abc"),
        std::u16string(u"a\u00e9b\u07FF\u0800\uFFFF"), std::u16string(u"x\U0010FFFFy\U0001F600"), Long}) {
    const TBytes Expected = tx::txUtf16ToUtf8(Text);
    for (bool BigEndian : {false, true})
      EXPECT_EQ(Utf16BytesToUtf8(Text, BigEndian), std::string(Expected.begin(), Expected.end()))
          << Text.size() << (BigEndian ? " BE" : " LE");
  }
}

// Text from files never fails and is always valid UTF-8: every unpaired surrogate becomes
// U+FFFD, even the high surrogate that txUtf16ToUtf8 answers with an assertion failure.
TEST(Utf16ToUtf8, ByteStreamsWriteUnpairedSurrogatesAsReplacementCharacters) {
  // In D83D D83D DE00 only the first unit is replaced: the second must stay available to pair with
  // DE00, so a failed pairing may consume one unit only. 0xE000 lies just past the surrogate range
  // and keeps its own encoding after the replacement.
  struct {
    std::u16string Text;
    std::string Utf8;
  } Cases[] = {
      {std::u16string{0xD800, u'A'},
       "\xEF\xBF\xBD"
       "A"},
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {std::u16string{u'a', 0xD83D}, "a\xEF\xBF\xBD"},
      {std::u16string{0xDC00, u'b'},
       "\xEF\xBF\xBD"
       "b"},
      {std::u16string{0xDBFF, 0xE000}, "\xEF\xBF\xBD\xEE\x80\x80"},
  };
  for (const auto& C : Cases)
    for (bool BigEndian : {false, true}) EXPECT_EQ(Utf16BytesToUtf8(C.Text, BigEndian), C.Utf8);
}

TEST(Utf8, EncodesEveryRange) {
  struct {
    std::uint32_t CodePoint;
    std::string Utf8;
  } Cases[] = {
      {0, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},  // a surrogate gets its own 3-byte form
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& C : Cases) {
    // The leading "x" shows that the encoder appends and does not overwrite what the string
    // already holds.
    std::string Out = "x";
    tx::txAppendUtf8(Out, C.CodePoint);
    EXPECT_EQ(Out, "x" + C.Utf8) << C.CodePoint;
    size_t Length = 0;
    const auto* Bytes = reinterpret_cast<const unsigned char*>(C.Utf8.data());
    const bool Surrogate = C.CodePoint >= 0xD800 && C.CodePoint <= 0xDFFF;  // encoded, never decoded
    if (C.CodePoint >= 0x80 && !Surrogate) {
      EXPECT_EQ(tx::txDecodeUtf8Char(Bytes, Bytes + C.Utf8.size(), Length),
                static_cast<std::int32_t>(C.CodePoint));
      EXPECT_EQ(Length, C.Utf8.size()) << C.CodePoint;
    }
  }
}

TEST(Utf8, DecodingRejectsEveryMalformedStart) {
  for (const std::string& Bad : {
           std::string("\x80"),              // a continuation byte
           std::string("\xBF\x80"),          // likewise
           std::string("\xC0\x80"),          // overlong 2-byte form
           std::string("\xC1\xBF"),          // likewise
           std::string("\xE0\x9F\xBF"),      // overlong 3-byte form
           std::string("\xF0\x8F\xBF\xBF"),  // overlong 4-byte form
           std::string("\xF4\x90\x80\x80"),  // above 0x10FFFF
           std::string("\xF5\x80\x80\x80"),  // no such start byte
           std::string("\xFF"),
           std::string("\xC3"
                       "A"),         // not continued
           std::string("\xE2\x82"),  // cut short by the end
           std::string("\xF0\x9F\x98"),
           std::string("\xED\xA0\x80"),  // an encoded surrogate (RFC 3629 forbids them)
           std::string("\xED\xBF\xBF"),
       }) {
    const auto* Bytes = reinterpret_cast<const unsigned char*>(Bad.data());
    size_t Length = 0;
    // A rejected start reports length 1 however many bytes its lead announces, so a caller can
    // step over one byte and try again at the next. For E2 82 the length is 1, not 2.
    EXPECT_EQ(tx::txDecodeUtf8Char(Bytes, Bytes + Bad.size(), Length), -1) << Bad.size();
    EXPECT_EQ(Length, 1u);
  }
}

// The decoder of RFC 3629 written out on its own, as the oracle of the fast check: the
// length of the valid character at AText, or 0.
size_t ReferenceUtf8Length(const unsigned char* AText, size_t ARoom) {
  const unsigned char C = AText[0];
  size_t Length;
  std::uint32_t Min, Code;
  if ((C & 0xE0) == 0xC0) {
    Length = 2, Min = 0x80, Code = C & 0x1F;
  } else if ((C & 0xF0) == 0xE0) {
    Length = 3, Min = 0x800, Code = C & 0x0F;
  } else if ((C & 0xF8) == 0xF0) {
    Length = 4, Min = 0x10000, Code = C & 0x07;
  } else {
    // ASCII bytes, stray continuation bytes and F8 to FF end here, so 0 means "no valid multi-byte
    // character" and not just "malformed".
    return 0;
  }
  // This must come before the loop, which reads Length - 1 further bytes. The first byte is read
  // without a check, so ARoom has to be at least 1.
  if (ARoom < Length) return 0;
  for (size_t I = 1; I < Length; ++I) {
    if ((AText[I] & 0xC0) != 0x80) return 0;
    Code = (Code << 6) | (AText[I] & 0x3F);
  }
  // Min catches overlong forms: E0 9F BF has the right bit pattern but decodes to 0x7FF, which is
  // below 0x800. The upper limit catches F4 90 80 80, which decodes to 0x110000.
  if (Code < Min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return 0;
  return Length;
}

// The fast check and the decoder agree with the reference on every lead byte followed by
// the boundary values of continuation bytes, with the text ending after each byte and with
// more after it (the common three-byte form is tested on four bytes at once).
TEST(Utf8, TheCheckAndTheDecoderAgreeWithAReferenceDecoder) {
  // The values pair up around each limit: 7F/80 and BF/C0 bound the continuation bytes, 8F/90
  // separates overlong F0 forms from valid ones and valid F4 forms from those too large, and 9F/A0
  // does the same for overlong E0 forms and for surrogates after ED.
  const unsigned char Follow[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  unsigned char Text[5];
  for (int Lead = 0x80; Lead <= 0xFF; ++Lead)
    for (const unsigned char B1 : Follow)
      for (const unsigned char B2 : Follow)
        for (const unsigned char B3 : Follow)
          for (size_t Room = 1; Room <= 5; ++Room) {
            Text[0] = static_cast<unsigned char>(Lead);
            Text[1] = B1, Text[2] = B2, Text[3] = B3, Text[4] = 'x';
            const size_t Expected = ReferenceUtf8Length(Text, Room);
            const auto* Chars = reinterpret_cast<const char*>(Text);
            ASSERT_EQ(tx::txUtf8CharLength(Chars, Chars + Room), Expected)
                << std::hex << Lead << " " << int{B1} << " " << int{B2} << " " << int{B3} << ", room " << Room;
            size_t Decoded = 0;
            const bool Valid = tx::txDecodeUtf8Char(Text, Text + Room, Decoded) >= 0;
            // A rejected character has Decoded set to 1, so the length counts only when the result
            // is valid; otherwise 0 stands in, to match the reference.
            ASSERT_EQ(Valid ? Decoded : 0, Expected);
          }
}

TEST(Utf8, ValidPrefixEndsAtTheFirstInvalidByteAtAnyOffset) {
  for (const std::string& Bad : {std::string("\xFF"), std::string("\xED\xA0\x80"), std::string("\xC3")}) {
    for (size_t Before = 0; Before <= 20; ++Before) {
      // Moving the bad byte through 21 positions catches a check that handles several bytes at
      // once and misreports the place. Unless Before is a multiple of 3, a 2-byte character comes
      // just before it: Before = 1 gives a valid prefix of 3 bytes.
      const std::string Good = std::string(Before, 'a') + (Before % 3 ? "\xC3\xA9" : "");
      // The text after Bad makes a lone C3 wrong because 't' does not continue it, not because the
      // input ends there.
      const std::string Text = Good + Bad + "tail";
      EXPECT_EQ(tx::txValidUtf8Prefix(Text), Good.size()) << Before;
      EXPECT_FALSE(tx::txIsValidUtf8(Text));
      EXPECT_TRUE(tx::txIsValidUtf8(Good + "tail"));
    }
  }
  EXPECT_TRUE(tx::txIsValidUtf8(""));
  // The explicit length keeps the embedded NUL and what follows; without it the string would end
  // after "nul ".
  EXPECT_TRUE(tx::txIsValidUtf8(std::string("nul \0 inside", 12)));
}

TEST(PrintableText, ControlCharactersAndBackslashesAreEscapedTheRestKept) {
  const struct {
    std::string Text;
    const char* Shown;
  } Cases[] = {
      {"plain \xc3\xa9 text", "plain \xc3\xa9 text"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0\x01\x1b[2J\x1f\x7f", 8), "\\x00\\x01\\x1b[2J\\x1f\\x7f"},
      {"C:\\dir\\new", "C:\\\\dir\\\\new"},  // a backslash is doubled: "\\n" never reads as a line feed
      {"\xff\xfe", "\xff\xfe"},                  // bytes beyond ASCII pass as they are
      {"", ""},
  };
  for (const auto& C : Cases) {
    // For an escape sequence such as ESC [2J only the ESC byte is rewritten, which is enough to
    // stop a terminal from acting on it; the printable rest stays readable.
    EXPECT_EQ(tx::txPrintableText(C.Text), C.Shown);
    std::string Out = "x";
    tx::txAppendPrintable(Out, C.Text);
    EXPECT_EQ(Out.substr(1), C.Shown);
  }
}

TEST(AsciiCase, OnlyAsciiLettersChangeCase) {
  EXPECT_TRUE(tx::txSameTextIgnoringAsciiCase("Warning", "wARNING"));
  EXPECT_FALSE(tx::txSameTextIgnoringAsciiCase("warn", "warning"));
  EXPECT_FALSE(tx::txSameTextIgnoringAsciiCase("\xc3\xa9", "\xc3\x89"));  // no case beyond ASCII
  EXPECT_FALSE(tx::txSameTextIgnoringAsciiCase("@", "`"));            // 0x40 and 0x60 are not letters
  EXPECT_EQ(tx::txAsciiUpperCase("synopsis-1 \xc3\xa9[z]"), "SYNOPSIS-1 \xc3\xa9[Z]");
  // This is checked while compiling, so txAsciiLower must stay constexpr. '[' directly follows 'Z'
  // and shows an upper bound that is one too high.
  static_assert(tx::txAsciiLower('Q') == 'q' && tx::txAsciiLower('[') == '[');
}

TEST(MurmurHash2, KnownPropertiesAndValues) {
  // A null pointer is acceptable as long as the length is 0.
  EXPECT_EQ(tx::txMurmurHash2(nullptr, 0), 0);
  std::mt19937 Rng(1);
  for (int I = 0; I < 1000; ++I) {
    TBytes Data(Rng() % 33);
    for (auto& B : Data) B = static_cast<std::uint8_t>(Rng());
    EXPECT_GE(tx::txMurmurHash2(Data.data(), static_cast<std::int32_t>(Data.size())), 0);
  }
  // The lengths leave every possible remainder after the 4-byte words: 1, 2, 3 and 0 for the first
  // four texts, then 1, 3 and 1.
  for (const char* Text : {"a", "ab", "abc", "abcd", "abcde", "hello world", "0123456789abcdef!"}) {
    const auto Len = static_cast<std::int32_t>(strlen(Text));
    // The hash is the reference value with its top bit cleared, so it fits a signed integer
    // without turning negative: 0x80000001 would be expected as 1.
    EXPECT_EQ(tx::txMurmurHash2(Text, Len),
              static_cast<std::int32_t>(ReferenceMurmur2(Text, Len) & 0x7FFFFFFF))
        << Text;
  }
}

TEST(ReverseBytes, RangesAndErrors) {
  TBytes Bytes(16);
  for (int I = 0; I < 16; ++I) Bytes[I] = static_cast<std::uint8_t>(I);
  tx::txReverseBytes(Bytes, 8, 8);
  EXPECT_EQ(Bytes, (TBytes{0, 1, 2, 3, 4, 5, 6, 7, 15, 14, 13, 12, 11, 10, 9, 8}));
  TBytes Before = Bytes;
  // With length 0 the index is not checked at all, so even 99 and -1 pass without an exception and
  // change nothing.
  tx::txReverseBytes(Bytes, 99, 0);
  tx::txReverseBytes(Bytes, -1, 0);
  EXPECT_EQ(Bytes, Before);
  // The array has 16 bytes: {9, 8} would end at 17, {0, 17} is one byte too long and {16, 1}
  // starts at the end. The others have a negative index or length.
  for (auto [Index, Length] : {std::pair{9, 8}, {-1, 2}, {0, -1}, {0, 17}, {16, 1}}) {
    try {
      tx::txReverseBytes(Bytes, Index, Length);
      ADD_FAILURE() << Index << "," << Length;
    } catch (const plat::EArgumentOutOfRangeException& E) {
      EXPECT_EQ(E.Message(), "Argument out of range");
    }
  }
  // The range is checked before any byte is swapped, so the failed calls leave the array as it
  // was.
  EXPECT_EQ(Bytes, Before);
}

TEST(ByteBuffer, GrowsInGranularitySteps) {
  tx::TtxByteBuffer B(0, 256);
  EXPECT_EQ(B.Capacity(), 0);
  B.Append(std::uint8_t{7});
  // One byte costs a whole step of 256. The 300 bytes that follow need room for 301, which a
  // second step covers with 512.
  EXPECT_EQ(B.Capacity(), 256);
  TBytes More(300, 0x55);
  B.Append(More);
  EXPECT_EQ(B.Capacity(), 512);
  EXPECT_EQ(B.Size(), 301);

  tx::TtxByteBuffer C(10, 1000);  // granularity 1024
  C.Append(TBytes(11, 1));
  // Steps are added to the starting capacity and the sum is not rounded: 11 bytes need one step
  // beyond 10, giving 1034 and not 1024.
  EXPECT_EQ(C.Capacity(), 10 + 1024);
  tx::TtxByteBuffer D(-5, 0);  // granularity 2
  D.Append(TBytes(3, 1));
  // A negative starting capacity counts as 0, and 3 bytes then take two steps of 2.
  EXPECT_EQ(D.Capacity(), 4);
}

TEST(ByteBuffer, AppendFormsClearTrimAndToBytes) {
  const TBytes Src{1, 2, 3, 4, 5};
  tx::TtxByteBuffer B(4, 4);
  B.Append(Src, 3);       // 4 5
  B.Append(Src, 5);       // nothing: at the end
  B.Append(Src, 9, 2);    // nothing: past the end
  B.Append(Src, 1, 100);  // 2 3 4 5
  B.Append(Src, 0, 0);    // nothing
  B.Append(TBytes{});     // nothing
  B.Append(std::uint8_t{9});
  TBytes Out = B.ToBytes();
  EXPECT_EQ(Out, (TBytes{4, 5, 2, 3, 4, 5, 9}));
  // Growth in steps of 4 had brought the capacity to 8, so 7 shows that ToBytes also trims the
  // buffer to its size. The next append therefore has to grow it again.
  EXPECT_EQ(B.Capacity(), 7);
  B.Append(std::uint8_t{1});
  EXPECT_EQ(Out.size(), 7u);  // independent of later appends
  // A negative offset raises, unlike an offset past the end, which just appends nothing.
  EXPECT_THROW(B.Append(Src, -1, 1), plat::EArgumentOutOfRangeException);
  B.Clear();
  EXPECT_EQ(B.Size(), 0);
  // Clear drops the contents but keeps the room for reuse; it takes TrimExcess to give that up.
  EXPECT_GT(B.Capacity(), 0);
  B.TrimExcess();
  EXPECT_EQ(B.Capacity(), 0);
  EXPECT_TRUE(B.ToBytes().empty());
}

// One reader of decimal text for every caller (ports, loads, values read from strings):
// the whole text or nothing, one optional "+", never a second sign.
TEST(TryParseNumber, WholeTextOptionalPlusNoSecondSign) {
  struct TCase {
    const char* Text;
    bool Ok;
    std::int64_t Value;
  };
  for (const TCase& C : {TCase{"42", true, 42},
                         {"+42", true, 42},
                         {"-42", true, -42},
                         {"0", true, 0},
                         {"+-42", false, 0},
                         {"++42", false, 0},
                         {"+", false, 0},
                         {"", false, 0},
                         {"42 ", false, 0},
                         {" 42", false, 0},
                         {"4x", false, 0},
                         {"9223372036854775808", false, 0},
                         {"-9223372036854775808", true, INT64_MIN}}) {
    // The value 7 must survive a failed parse, so a caller can set a default first and ignore a
    // bad text. The table's last two rows show the uneven range: 9223372036854775808 is one too
    // large, yet its negative is exactly INT64_MIN.
    std::int64_t V = 7;
    EXPECT_EQ(tx::txTryParseNumber(C.Text, V), C.Ok) << C.Text;
    EXPECT_EQ(V, C.Ok ? C.Value : 7) << C.Text;
  }
  std::int32_t I = 0;
  // One above the largest 32-bit value: the limit follows the type of the output variable, and the
  // number is refused, not wrapped.
  EXPECT_FALSE(tx::txTryParseNumber("2147483648", I));
  double D = 0;
  EXPECT_TRUE(tx::txTryParseNumber("+2.5e3", D));
  EXPECT_EQ(D, 2500.0);
  EXPECT_TRUE(tx::txTryParseNumber("0.25", D));
  EXPECT_EQ(D, 0.25);
  EXPECT_FALSE(tx::txTryParseNumber("+-0.25", D));
  // A comma is no decimal point here, and the parser does not settle for the leading "1" either.
  EXPECT_FALSE(tx::txTryParseNumber("1,5", D));
}

TEST(SystemFacts, MachineNameAndProcessId) {
  // The name depends on the machine that runs the test, so only its maximum length can be checked.
  EXPECT_LE(tx::txGetMachineName().size(), 15u);
  EXPECT_EQ(tx::txGetCurrentProcessId(), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(tx::txUSFormatSettings().DecimalSeparator, '.');
  EXPECT_EQ(tx::txUSFormatSettings().ThousandSeparator, ',');
}

}  // namespace
