// Loading a shared library by file name and looking up its exports.
#pragma once

#include <string>

namespace plat {

// The one owner of a dlopen handle: move-only, closes the library when it goes.
class TDynamicLibrary {
 public:
  TDynamicLibrary() = default;
  ~TDynamicLibrary() { Free(); }
  TDynamicLibrary(TDynamicLibrary&& AOther) noexcept : FHandle(AOther.FHandle) { AOther.FHandle = nullptr; }
  TDynamicLibrary& operator=(TDynamicLibrary&& AOther) noexcept;
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

  // Loads AFileName with the system's usual search order for a bare file name. On
  // failure the result is not Loaded() and LastError() tells why.
  static TDynamicLibrary Load(const std::string& AFileName);
  // The loader's text for the last failure of this thread.
  static std::string LastError();

  bool Loaded() const noexcept { return FHandle != nullptr; }
  void* Handle() const noexcept { return FHandle; }

  // The address of the named export, or null.
  void* Symbol(const char* AName) const { return SymbolOf(FHandle, AName); }
  static void* SymbolOf(void* AHandle, const char* AName);

  // Hands the raw handle to the caller, who then owns it; Adopt() takes one back.
  void* Release() noexcept {
    void* Handle = FHandle;
    FHandle = nullptr;
    return Handle;
  }
  static TDynamicLibrary Adopt(void* AHandle) noexcept { return TDynamicLibrary(AHandle); }

  // Releases the library; true on success (and when nothing was loaded).
  bool Free() noexcept;

 private:
  explicit TDynamicLibrary(void* AHandle) : FHandle(AHandle) {}
  void* FHandle = nullptr;
};

}  // namespace plat
