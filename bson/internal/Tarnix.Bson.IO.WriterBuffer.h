// The growing output buffer of the writers (TtxJsonWriter, TtxBsonWriter): a heap block, or
// whole pages (platform/Pages.h) for a large output written once into memory that the
// process has never touched, where a heap block growing in small pages costs a fault per
// page. A writer keeps the buffer's address, size and capacity itself, for its inline
// appends; these two steps are what both do with them. Internal to bson/.
//
// Errors: std::bad_alloc, the buffer as it was.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/Pages.h"

namespace tx::bson_detail {

// Gives back ABuffer, ACapacity bytes, in pages when APages.
inline void FreeWriterBuffer(void* ABuffer, std::size_t ACapacity, bool APages) noexcept {
  if (APages)
    plat::FreePages(ABuffer, ACapacity);
  else
    std::free(ABuffer);
}

// The first AUsed bytes of ABuffer (ACapacity bytes, in pages when APages) moved to a buffer
// of at least ANewCapacity bytes, which it answers: in pages when ABuffer is, or when
// AWantPages and the room is above plat::kHugePagesAbove (ACapacity is then the pages' whole
// size), else a heap block of exactly that size. Sets ACapacity and APages.
inline void* ResizeWriterBuffer(void* ABuffer, std::size_t AUsed, std::size_t ANewCapacity,
                                std::size_t& ACapacity, bool& APages, bool AWantPages) {
  if (APages || (AWantPages && ANewCapacity > plat::kHugePagesAbove)) {
    const std::size_t Capacity = plat::PagesSize(ANewCapacity);
    void* Pages = plat::AllocatePages(Capacity);
    std::memcpy(Pages, ABuffer, AUsed);
    FreeWriterBuffer(ABuffer, ACapacity, APages);
    ACapacity = Capacity;
    APages = true;
    return Pages;
  }
  void* Block = std::realloc(ABuffer, ANewCapacity);
  if (!Block) throw std::bad_alloc();
  ACapacity = ANewCapacity;
  return Block;
}

}  // namespace tx::bson_detail
