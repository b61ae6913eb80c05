// How the readers take text that is not valid UTF-8 (by the foundation's one check,
// txUtf8CharLength): the JSON fast path and the BSON reader take text as it stands when it
// is valid. Internal to bson/; reentrant, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Tarnix.SysUtils.h"

namespace tx::bson_detail {

// AText as valid UTF-8: AText itself when it is, else a copy in AScratch in which every byte
// that does not start a valid character stands as U+FFFD, as the JSON reader decodes such
// bytes. Zero bytes are kept.
std::string_view ValidUtf8(std::string_view AText, std::string& AScratch);

}  // namespace tx::bson_detail
