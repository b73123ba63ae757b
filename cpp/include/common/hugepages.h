// Large buffers backed by transparent huge pages.
//
// Model tensors and the forward pass's working buffers run to hundreds of
// megabytes.  With 4 KiB pages every first touch is a page fault (costly in a
// virtual machine) and the matrix kernels stream through far more pages than
// the TLB holds; 2 MiB pages cut both by 512.  Many kernels only grant huge
// pages to ranges that ask for them (madvise mode), so we ask before the
// first touch.  The request is only a hint: where it is refused, nothing
// changes but speed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaduz {

inline constexpr size_t kHugePage = size_t{2} << 20;

// Asks for huge pages on the 2 MiB pages lying wholly inside [p, p + bytes).
inline void advise_huge_pages(void* p, size_t bytes) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)end;
#endif
}

// v.resize(n), asking for huge pages on the new storage before it is first
// written.  Buffers under two huge pages are resized plainly (the request
// could cover at most one page and the rest of the range stays small).
template <class T, class A>
void resize_huge(std::vector<T, A>& v, size_t n) {
  if (n > v.capacity() && n * sizeof(T) >= 2 * kHugePage) {
    v.reserve(n);
    advise_huge_pages(v.data() + v.size(), (n - v.size()) * sizeof(T));
  }
  v.resize(n);
}

}  // namespace vaduz
