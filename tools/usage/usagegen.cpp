// usagegen: renders a program's usage description (Usage.h) into the C++ header its
// --help and --version print from and into its manual page. Run by the build:
//
//   usagegen INPUT.md SOURCE_NAME PACKAGE VERSION OUT_HEADER OUT_MANPAGE
//
// Exit code 0, or 1 with the file and line of the fault on standard error.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/usage/Usage.h"

namespace {

bool WriteFile(const std::string& APath, const std::string& AText) {
  std::ofstream Out(APath, std::ios::binary | std::ios::trunc);
  Out << AText;
  return static_cast<bool>(Out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: usagegen INPUT.md SOURCE_NAME PACKAGE VERSION OUT_HEADER OUT_MANPAGE\n";
    return 2;
  }
  const std::string Input = argv[1], SourceName = argv[2], Package = argv[3], Version = argv[4];
  std::ifstream In(Input, std::ios::binary);
  if (!In) {
    std::cerr << Input << ": cannot be read\n";
    return 1;
  }
  std::stringstream Text;
  Text << In.rdbuf();
  try {
    const txusage::TUsage Usage = txusage::ParseUsage(Text.str());
    if (!WriteFile(argv[5], txusage::RenderHeader(Usage, Package, Version, SourceName)) ||
        !WriteFile(argv[6], txusage::RenderManPage(Usage, Package, Version))) {
      std::cerr << "usagegen: cannot write " << argv[5] << " or " << argv[6] << "\n";
      return 1;
    }
  } catch (const std::exception& E) {
    std::cerr << Input << ": " << E.what() << "\n";
    return 1;
  }
  return 0;
}
