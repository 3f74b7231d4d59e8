// UTF-8 checks and lossy decoding shared by every component.
//
// `is_valid_utf8` answers whether bytes are well-formed UTF-8 (no overlongs,
// no surrogates, nothing above U+10FFFF). `decode_lossy` and `Utf8LossyDecoder`
// turn arbitrary bytes into valid UTF-8 the way the WHATWG decoder does: each
// maximal ill-formed subsequence becomes one U+FFFD. The streaming decoder
// gives the same text whatever the chunking of its input.
//
// Thread safety: the functions are pure; a `Utf8LossyDecoder` is a value to
// be used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one scalar value.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Whole input at once; a sequence cut by the end of input is one U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Chunked input. `strip_bom` removes one leading U+FEFF (the WHATWG "utf-8"
// decode does; byte-order marks after the first stay text).
class Utf8LossyDecoder {
 public:
  explicit Utf8LossyDecoder(bool strip_bom = false) : strip_bom_(strip_bom) {}

  // Appends the text decoded so far to `out`; an incomplete sequence at the
  // end of `bytes` is held until the next call.
  void feed(std::string_view bytes, std::string& out);
  // Ends the input: a held incomplete sequence becomes one U+FFFD.
  void finish(std::string& out);

 private:
  void emit(std::string_view text, std::string& out);

  bool strip_bom_;
  bool at_start_ = true;
  unsigned char pending_[4] = {};
  std::size_t pending_len_ = 0;
};

}  // namespace base
