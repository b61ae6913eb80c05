// Memory straight from the system in whole pages, for large buffers and for memory that is
// kept for good.
//
// Fresh memory costs a page fault on first touch of every page, and on a virtual machine a
// fault costs tens of microseconds: reading a 2 MB file into fresh memory took longer than
// parsing it. So a range of more than kHugePagesAbove bytes is taken in whole 2 MiB,
// aligned to 2 MiB and asked for transparent huge pages (one fault per 2 MiB), where the
// kernel grants them on request; elsewhere the request is ignored and the memory behaves
// as any other. (A huge page only backs a whole aligned 2 MiB: a 1.7 MB range in small
// pages faulted 430 times.) Small pages cost more even when filled at once: on a virtual
// machine each still costs microseconds at its first touch, so in a fresh process reading
// a 617 KB file into them and through took 2.5-4.5 ms, into one huge page 0.5-1.0 ms. A
// range up to kHugePagesAbove is filled with its pages at once, in one call into the kernel
// instead of a fault per page: the callers take such memory to fill it.
//
// Any thread; no shared state. AllocatePages raises std::bad_alloc; the memory reads as zero.
#pragma once

#include <cstddef>

namespace plat {

inline constexpr std::size_t kHugePagesAbove = std::size_t(256) << 10;

// The size a range of ABytes takes: whole pages, whole 2 MiB beyond kHugePagesAbove.
std::size_t PagesSize(std::size_t ABytes) noexcept;

void* AllocatePages(std::size_t ABytes);
// AAddress from AllocatePages(ABytes), with the same ABytes; nullptr does nothing.
void FreePages(void* AAddress, std::size_t ABytes) noexcept;

}  // namespace plat
