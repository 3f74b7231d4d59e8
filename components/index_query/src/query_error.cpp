#include "index_query/query_error.hpp"

namespace varno {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

ErrorCause ErrorCause::from_message(std::string message) {
  ErrorCause cause;
  cause.debug = quoted(message);
  cause.message = std::move(message);
  return cause;
}

std::string QueryError::message() const {
  switch (kind_) {
    case Kind::NoIndex: return "the index is not currently available";
    case Kind::Busy: return "the index is busy";
    case Kind::Unsupported: return "cannot use the grep cache to perform this query";
    case Kind::TooManyCasePermutations: return "query has too many case permutations";
    case Kind::Index: return "error during index query";
    case Kind::Regex: return "error when parsing regular expression";
  }
  return {};
}

std::string QueryError::debug() const {
  switch (kind_) {
    case Kind::NoIndex: return "NoIndex";
    case Kind::Busy: return "Busy";
    case Kind::Unsupported: return "Unsupported";
    case Kind::TooManyCasePermutations: return "TooManyCasePermutations";
    case Kind::Index: return "Index(" + inner_->debug + ")";
    case Kind::Regex: return "Regex(" + inner_->debug + ")";
  }
  return {};
}

}  // namespace varno
