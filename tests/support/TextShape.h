// Whether a text has a given shape, for results that vary (the time now, a local zone) but
// whose form does not: "9999-99-99T99:99:99" matches any date and time of that layout.
// Simpler than a regular expression, and free of std::regex, whose code makes g++ 12 warn
// (false -Wmaybe-uninitialized) in sanitizer builds.
#pragma once

#include <string_view>

namespace ptest {

// Each character of AShape stands for one character of AText: '9' a decimal digit, 'A' an
// ASCII capital, 'a' a small ASCII letter, '~' a sign ('+' or '-'), '*' any run of
// characters (the shortest that lets the rest match); any other character stands for itself.
inline bool HasShape(std::string_view AText, std::string_view AShape) {
  if (AShape.empty()) return AText.empty();
  if (AShape[0] == '*') {
    for (std::size_t Skip = 0; Skip <= AText.size(); ++Skip)
      if (HasShape(AText.substr(Skip), AShape.substr(1))) return true;
    return false;
  }
  if (AText.empty()) return false;
  const char C = AText[0];
  bool Fits;
  switch (AShape[0]) {
    case '9':
      Fits = C >= '0' && C <= '9';
      break;
    case 'A':
      Fits = C >= 'A' && C <= 'Z';
      break;
    case 'a':
      Fits = C >= 'a' && C <= 'z';
      break;
    case '~':
      Fits = C == '+' || C == '-';
      break;
    default:
      Fits = C == AShape[0];
  }
  return Fits && HasShape(AText.substr(1), AShape.substr(1));
}

}  // namespace ptest
