#include "ngram_index/index_error.hpp"

#include <fmt/format.h>

namespace varno {

IndexError IndexError::io(std::error_code code) {
  return IndexError(Kind::Io, fmt::format("{} (os error {})", code.message(), code.value()), code);
}

IndexError IndexError::format(std::string text) { return IndexError(Kind::Format, std::move(text), {}); }

IndexError IndexError::unsupported(std::string text) {
  return IndexError(Kind::Unsupported, std::move(text), {});
}

IndexError IndexError::other(std::string text) { return IndexError(Kind::Other, std::move(text), {}); }

IndexError IndexError::context(std::string phrase) && {
  IndexError outer(kind_, std::move(phrase), code_);
  outer.cause_ = std::make_shared<const IndexError>(std::move(*this));
  return outer;
}

std::string IndexError::to_string() const {
  std::string out = text_;
  for (const IndexError* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->text_;
  }
  return out;
}

}  // namespace varno
