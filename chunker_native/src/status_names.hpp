#pragma once
// Display names of Node-API status codes, as JavaScript sees them in `code`.
//
// Thread safety: pure function.

namespace chunker {

// "GenericFailure" and friends; "Unknown" for codes outside the table.
const char* status_name(int status);

}  // namespace chunker
