/*
 * Passes each text to plat::WriteWhole; only the result for standard output reaches the caller.
 */
#include "cli/Tidal.Cli.Output.h"

#include <unistd.h>

#include "platform/Console.h"

namespace tcli {

bool WriteOut(std::string_view AText) {
  return plat::WriteWhole(STDOUT_FILENO, AText);
}

void WriteErr(std::string_view AText) {
  (void)plat::WriteWhole(STDERR_FILENO, AText);
}

}  // namespace tcli
