// Standard output and standard error of the programs, written through one place: each text
// whole, in as many write calls as it takes (retried when a signal interrupts one), so that
// texts from different threads never interleave and nothing waits in a buffer. Standard
// output is checked: a full disk or a closed pipe is a failure the program reports in its
// exit code. Standard error is best effort: there is nowhere to report its failure.
//
// Any thread.
#pragma once

#include <string_view>

namespace tcli {

// Writes AText to standard output; false when not all of it could be written.
[[nodiscard]] bool WriteOut(std::string_view AText);

// Writes AText to standard error.
void WriteErr(std::string_view AText);

}  // namespace tcli
