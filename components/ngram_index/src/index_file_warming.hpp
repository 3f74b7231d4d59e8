// How far ahead of their writers the pages of index.bin and postings.bin
// are put in the page cache, and by how many threads: a build writes both
// side by side, each from a thread of its own, hundreds of megabytes each
// for a large repository.
#pragma once

#include "base/page_cache_warmer.hpp"

namespace varno {

inline constexpr base::PageWarming kIndexFileWarming{64ull << 20, 2};

}  // namespace varno
