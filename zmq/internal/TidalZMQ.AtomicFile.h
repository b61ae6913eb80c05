// Replacing a file so that readers and a crash see either the old or the new content,
// never a part of it.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace tz::zmq_detail {

// Writes AContent to a temporary file next to AFileName created with permission bits
// AMode (before the umask, as open() applies them), syncs it, renames it over AFileName
// and syncs the folder. Raises plat::EInOutError naming AFileName when any step fails; the
// temporary file is then removed and AFileName is untouched.
void ReplaceFile(const std::string& AFileName, std::string_view AContent, mode_t AMode);

}  // namespace tz::zmq_detail
