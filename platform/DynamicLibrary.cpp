/*
 * Keeps one dlopen handle, null meaning empty, and stores the loader's text for a failed load per
 * thread, so that another thread's failure cannot replace it.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace plat {

namespace {
thread_local std::string GLastError;
}

TDynamicLibrary& TDynamicLibrary::operator=(TDynamicLibrary&& AOther) noexcept {
  if (this != &AOther) {
    Free();
    FHandle = AOther.FHandle;
    AOther.FHandle = nullptr;
  }
  return *this;
}

TDynamicLibrary TDynamicLibrary::Load(const std::string& AFileName) {
  void* Handle = ::dlopen(AFileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!Handle) {
    const char* Why = ::dlerror();
    GLastError = Why ? Why : "unknown error";
  }
  return TDynamicLibrary(Handle);
}

std::string TDynamicLibrary::LastError() { return GLastError; }

void* TDynamicLibrary::SymbolOf(void* AHandle, const char* AName) {
  if (!AHandle) return nullptr;
  return ::dlsym(AHandle, AName);
}

bool TDynamicLibrary::Free() noexcept {
  if (!FHandle) return true;
  bool Ok = ::dlclose(FHandle) == 0;
  // Cleared even when dlclose fails, so that a second Free() or the destructor does not close the
  // same handle again.
  FHandle = nullptr;
  return Ok;
}

}  // namespace plat
