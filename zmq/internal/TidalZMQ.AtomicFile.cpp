#include "zmq/internal/TidalZMQ.AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Exceptions.h"

namespace tz::zmq_detail {

namespace {

// The folder part of AFileName ("." when it has none).
std::string FolderOf(const std::string& AFileName) {
  const std::size_t Slash = AFileName.find_last_of('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? "/" : AFileName.substr(0, Slash);
}

[[noreturn]] void Fail(const std::string& AFileName, int AError) {
  throw plat::EInOutError("Cannot write file \"" + AFileName + "\": " + std::strerror(AError));
}

bool WriteAll(int AFd, std::string_view AContent) {
  while (!AContent.empty()) {
    const ssize_t N = ::write(AFd, AContent.data(), AContent.size());
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    AContent.remove_prefix(static_cast<std::size_t>(N));
  }
  return true;
}

// Owns the temporary file until it has been renamed: removes it on every way out before.
class TTemporaryFile {
 public:
  static constexpr int kMaxAttempts = 100;

  // Creates the file with AMode under the process's umask, as open() applies it; a name
  // that exists already (a left-over of a crash, or another writer) is never reused.
  TTemporaryFile(const std::string& AFileName, mode_t AMode) {
    static std::atomic<unsigned> GCounter{0};
    for (int Attempt = 0; FFd < 0; ++Attempt) {
      FName = AFileName + ".tmp" + std::to_string(::getpid()) + "." +
              std::to_string(GCounter.fetch_add(1, std::memory_order_relaxed));
      FFd = ::open(FName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, AMode);
      if (FFd < 0 && (errno != EEXIST || Attempt >= kMaxAttempts)) {
        FRenamed = true;  // nothing of ours to remove
        Fail(AFileName, errno);
      }
    }
  }
  ~TTemporaryFile() {
    if (FFd >= 0) ::close(FFd);
    if (!FRenamed) ::unlink(FName.c_str());
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  int Fd() const { return FFd; }
  const std::string& Name() const { return FName; }
  // Closes the file; false when the close reports a write error.
  bool Close() {
    const int Fd = FFd;
    FFd = -1;
    return ::close(Fd) == 0;
  }
  void Renamed() { FRenamed = true; }

 private:
  std::string FName;
  int FFd = -1;
  bool FRenamed = false;
};

}  // namespace

void ReplaceFile(const std::string& AFileName, std::string_view AContent, mode_t AMode) {
  TTemporaryFile Temp(AFileName, AMode);
  if (!WriteAll(Temp.Fd(), AContent) || ::fsync(Temp.Fd()) != 0 || !Temp.Close()) Fail(AFileName, errno);
  if (::rename(Temp.Name().c_str(), AFileName.c_str()) != 0) Fail(AFileName, errno);
  Temp.Renamed();
  // The rename itself reaches the disk with the folder's entry.
  const int Folder = ::open(FolderOf(AFileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Folder >= 0) {
    ::fsync(Folder);
    ::close(Folder);
  }
}

}  // namespace tz::zmq_detail
