/*
 * Maps and unmaps anonymous memory, with PagesSize as the one rule for the length. AllocatePages
 * and FreePages both derive the range from ABytes, so no size is stored with the memory. Small
 * ranges are populated by the mapping call; larger ones are mapped with a surplus and trimmed to
 * an aligned range.
 */
#include "platform/Pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace plat {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::size_t RoundUp(std::size_t AValue, std::size_t AUnit) noexcept {
  return (AValue + AUnit - 1) / AUnit * AUnit;
}

std::size_t SmallPage() noexcept {
  static const std::size_t Size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return Size;
}

void* Map(std::size_t ABytes, int AFlags = 0) {
  void* P = ::mmap(nullptr, ABytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | AFlags, -1, 0);
  if (P == MAP_FAILED) throw std::bad_alloc();
  return P;
}

}  // namespace

std::size_t PagesSize(std::size_t ABytes) noexcept {
  const std::size_t Size = RoundUp(ABytes == 0 ? 1 : ABytes, SmallPage());
  // With 4 KiB pages, 5000 bytes take 8 KiB, while 300 KiB passes the limit and takes 2 MiB.
  return Size <= kHugePagesAbove ? Size : RoundUp(Size, kHugePage);
}

void* AllocatePages(std::size_t ABytes) {
  const std::size_t Size = PagesSize(ABytes);
  if (Size < kHugePage) return Map(Size, MAP_POPULATE);
  // Map one huge page more than needed and give back what lies outside the aligned range.
  auto* Raw = static_cast<char*>(Map(Size + kHugePage));
  const auto Address = reinterpret_cast<std::uintptr_t>(Raw);
  // Example for a Size of 2 MiB: 4 MiB mapped at 5 MiB end at 9 MiB. Aligned is 6 MiB, so 5 to 6
  // and 8 to 9 go back.
  auto* Aligned = Raw + (RoundUp(Address, kHugePage) - Address);
  if (Aligned > Raw) ::munmap(Raw, static_cast<std::size_t>(Aligned - Raw));
  const std::size_t After = static_cast<std::size_t>(Raw + Size + kHugePage - (Aligned + Size));
  if (After > 0) ::munmap(Aligned + Size, After);
#ifdef MADV_HUGEPAGE
  ::madvise(Aligned, Size, MADV_HUGEPAGE);  // a request: refused or unknown, nothing changes
#endif
  return Aligned;
}

void FreePages(void* AAddress, std::size_t ABytes) noexcept {
  if (AAddress) ::munmap(AAddress, PagesSize(ABytes));
}

}  // namespace plat
