// A fresh folder under the system's temporary folder for one test, removed with
// everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace ptest {

class TTempFolder {
 public:
  TTempFolder() {
    std::string Template = (std::filesystem::temp_directory_path() / "tidal-test-XXXXXX").string();
    if (::mkdtemp(Template.data()))
      FPath = Template;
    else
      ADD_FAILURE() << "cannot make a temporary folder";
  }
  ~TTempFolder() {
    std::error_code Ignored;
    // A test may have taken away the owner's rights; give them back so that all goes.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, Ignored);
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::string& Path() const { return FPath; }
  // The path of AName inside the folder.
  std::string operator/(const std::string& AName) const { return FPath + "/" + AName; }

  // Writes AContent to the file AName in the folder; its path.
  std::string Write(const std::string& AName, const std::string& AContent) const {
    const std::string Name = *this / AName;
    std::ofstream(Name, std::ios::binary) << AContent;
    return Name;
  }
  // The content of the file AName in the folder; empty when it cannot be read.
  std::string Read(const std::string& AName) const {
    std::ifstream In(*this / AName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  }
  bool Exists(const std::string& AName) const {
    std::error_code Ignored;
    return std::filesystem::exists(*this / AName, Ignored);
  }
  // The names in the folder.
  std::vector<std::string> Names() const {
    std::vector<std::string> Result;
    std::error_code Ignored;
    for (const auto& E : std::filesystem::directory_iterator(FPath, Ignored))
      Result.push_back(E.path().filename().string());
    std::sort(Result.begin(), Result.end());
    return Result;
  }
  // The permission bits of the file AName in the folder; -1 when it does not exist.
  int Mode(const std::string& AName) const {
    struct stat S {};
    if (::stat((*this / AName).c_str(), &S) != 0) return -1;
    return static_cast<int>(S.st_mode & 07777);
  }

 private:
  std::string FPath;
};

}  // namespace ptest
