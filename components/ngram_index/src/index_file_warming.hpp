// How far ahead of their writers the pages of index.bin and postings.bin
// are put in the page cache: a build writes both side by side, each from a
// thread of its own, hundreds of megabytes for a large repository, and a
// search reads them right after.
#pragma once

#include "base/page_cache_warmer.hpp"

namespace varno {

inline constexpr base::PageWarming kIndexFileWarming{64ull << 20, 2};

}  // namespace varno
