#include "index_query/query_plan.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/log.hpp"
#include "regex_engine/regex_utf8.hpp"
#include "regex_engine/casefold.hpp"
#include "ngram_index/ngram.hpp"

namespace varno {

namespace {

constexpr const char* kTarget = "varno::regex";

bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

QueryNode plan_case_sensitive(const PlanContext& context, std::string_view literal) {
  if (base::log::maybe_enabled(base::log::Level::Debug) && base::log::enabled(base::log::Level::Debug, kTarget)) {
    for (const DebugNgram& n : context.index.debug_ngrams(literal)) {
      LOG_DEBUG(kTarget, "found ngram", {"hash", n.hash}, {"hash_folded", n.hash_folded});
    }
  }
  std::vector<std::uint32_t> hashes = context.index.query_hashes(literal);
  if (hashes.empty()) {
    LOG_WARN(kTarget, "literal query too short", {"literal_len", literal.size()});
    return QueryNode::all();
  }
  LOG_INFO(kTarget, "literal query OK", {"literal_len", literal.size()}, {"ngrams", hashes.size()});
  return QueryNode::ngrams(std::move(hashes));
}

void ascii_permutations(std::string_view literal, CasePermutationSink& sink) {
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    char c = literal[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters.push_back(i);
  }
  // Chunks keep literals at 16 bytes, so 2^k stays small; guard anyway.
  std::uint64_t limit = letters.size() >= 63 ? UINT64_MAX : (std::uint64_t{1} << letters.size());
  std::string copy(literal);
  for (std::uint64_t mask = 0; mask < limit; ++mask) {
    for (std::size_t i = 0; i < letters.size(); ++i) {
      char& c = copy[letters[i]];
      bool upper = (mask >> i) & 1;
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (sink.push_case_permutation(copy) == CasePermutationSink::Flow::Stop) return;
  }
}

// The most spellings a literal may have before its variants are narrowed
// to those the index can hold: the count of an ASCII chunk of 16 letters.
constexpr std::uint64_t kMaxSpellings = std::uint64_t{1} << 16;

// The number of spellings the variant lists give, saturating above
// kMaxSpellings.
std::uint64_t spelling_count(const std::vector<std::vector<char32_t>>& variants) {
  std::uint64_t count = 1;
  for (const std::vector<char32_t>& v : variants) {
    count *= std::max<std::size_t>(v.size(), 1);
    if (count > kMaxSpellings) return kMaxSpellings + 1;
  }
  return count;
}

// Keeps, at each position, the variants that some document of the index
// may hold there: a variant is dropped when the n-grams of every text it
// forms with a neighbour's variants (or of itself alone) are missing from
// the index, since a document holding the spelling would hold one of them.
// Sound for any index; it only pays where a rare variant (the Kelvin sign,
// the long s) would multiply the spellings.
void narrow_to_present_variants(const PlanContext& context, CasePermutationSink& sink,
                                std::vector<std::vector<char32_t>>& variants) {
  auto may_hold = [&](std::string_view text) {
    std::vector<std::uint32_t> hashes = context.index.query_hashes(text);
    return hashes.empty() || sink.all_present(hashes);
  };
  const std::vector<std::vector<char32_t>> original = variants;
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (original[i].size() < 2) continue;
    std::vector<char32_t> kept;
    for (char32_t v : original[i]) {
      std::string alone;
      append_utf8(alone, v);
      bool possible = may_hold(alone);
      if (possible && original.size() > 1) {
        const bool after = i + 1 < original.size();
        const std::vector<char32_t>& neighbour = original[after ? i + 1 : i - 1];
        possible = std::any_of(neighbour.begin(), neighbour.end(), [&](char32_t w) {
          std::string pair;
          append_utf8(pair, after ? v : w);
          append_utf8(pair, after ? w : v);
          return may_hold(pair);
        });
      }
      if (possible) kept.push_back(v);
    }
    variants[i] = std::move(kept);
  }
}

// Offers every spelling of a literal that the simple case folds of its
// characters give. Answers false when there are too many to offer.
bool unicode_permutations(const PlanContext& context, std::string_view literal, CasePermutationSink& sink) {
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < literal.size();) chars.push_back(decode_utf8(literal, pos));
  std::map<char32_t, std::vector<char32_t>> variants_of;
  std::vector<std::vector<char32_t>> variants;
  variants.reserve(chars.size());
  for (char32_t c : chars) {
    auto [it, inserted] = variants_of.try_emplace(c);
    if (inserted) {
      for (char32_t v : simple_case_orbit(c)) {
        if (v >= 0xD800 && v <= 0xDFFF) continue;
        it->second.push_back(v);
      }
      std::sort(it->second.begin(), it->second.end());
      if (it->second.empty()) it->second.push_back(c);
    }
    variants.push_back(it->second);
  }
  if (spelling_count(variants) > kMaxSpellings) {
    narrow_to_present_variants(context, sink, variants);
    // A position left without variants cannot be spelled by any document.
    if (std::any_of(variants.begin(), variants.end(), [](const auto& v) { return v.empty(); })) {
      sink.note_absent_spelling();
      return true;
    }
    if (spelling_count(variants) > kMaxSpellings) return false;
  }
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (variants[i].size() > 1) positions.push_back(i);
  }
  if (positions.empty()) {
    std::string text;
    for (const std::vector<char32_t>& v : variants) append_utf8(text, v[0]);
    sink.push_case_permutation(text);
    return true;
  }
  std::vector<std::size_t> counter(positions.size(), 0);
  while (true) {
    std::string text;
    for (std::size_t i = 0, p = 0; i < chars.size(); ++i) {
      if (p < positions.size() && positions[p] == i) {
        append_utf8(text, variants[i][counter[p]]);
        ++p;
      } else {
        append_utf8(text, variants[i][0]);
      }
    }
    if (sink.push_case_permutation(text) == CasePermutationSink::Flow::Stop) return true;
    std::size_t digit = 0;
    while (digit < positions.size()) {
      if (++counter[digit] < variants[positions[digit]].size()) break;
      counter[digit] = 0;
      ++digit;
    }
    if (digit == positions.size()) return true;  // every combination offered
  }
}

// True when some letter of an ASCII text has a variant beyond its ASCII
// pair (k and s: the Kelvin sign, the long s).
bool has_non_ascii_variant(std::string_view ascii) {
  return std::any_of(ascii.begin(), ascii.end(),
                     [](char c) { return simple_case_orbit(static_cast<unsigned char>(c)).size() > 2; });
}

QueryNode plan_case_permutations(const PlanContext& context, std::string_view literal) {
  CasePermutationSink sink(context);
  bool ascii = std::all_of(literal.begin(), literal.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool offered = true;
  if (ascii && !has_non_ascii_variant(literal)) {
    ascii_permutations(literal, sink);
  } else if (base::is_valid_utf8(literal)) {
    offered = unicode_permutations(context, literal, sink);
  } else {
    // Spellings are made of characters; bytes that form none cannot be
    // respelled faithfully, so the literal restricts nothing.
    return QueryNode::all();
  }
  if (!offered || sink.reached_limit()) {
    LOG_WARN(kTarget, "too many case permutations for literal query", {"literal_len", literal.size()},
             {"max_case_permutations", context.max_case_permutations});
    return QueryNode::all();
  }
  LOG_INFO(kTarget, "literal query with case permutations", {"literal_len", literal.size()},
           {"permutations", sink.kept_count()});
  // A spelling without n-grams could occur in any document; dropping it would
  // miss its matches.
  if (sink.any_without_ngrams()) return QueryNode::all();
  std::vector<QueryNode> kept = sink.take_kept();
  if (kept.empty()) return sink.any_with_ngrams() ? QueryNode::nothing() : QueryNode::all();
  if (kept.size() == 1) return std::move(kept[0]);
  return QueryNode::disjunction(std::move(kept));
}

void append_node_text(const QueryNode& node, std::string& out) {
  switch (node.kind) {
    case QueryNode::Kind::Ngrams: {
      out += "Ngrams[";
      for (std::size_t i = 0; i < node.hashes.size(); ++i) {
        if (i) out += ',';
        out += fmt::format("{}", node.hashes[i]);
      }
      out += ']';
      return;
    }
    case QueryNode::Kind::And:
    case QueryNode::Kind::Or: {
      out += node.kind == QueryNode::Kind::And ? "And(" : "Or(";
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (i) out += ", ";
        append_node_text(node.children[i], out);
      }
      out += ')';
      return;
    }
    case QueryNode::Kind::All: out += "All"; return;
    case QueryNode::Kind::Nothing: out += "Nothing"; return;
  }
}

}  // namespace

std::vector<std::uint32_t> HasherPlanSource::query_hashes(std::string_view text) const {
  return hasher_.covering_ngrams(text);
}

std::vector<DebugNgram> HasherPlanSource::debug_ngrams(std::string_view text) const {
  std::vector<DebugNgram> out;
  for (const auto& [key, gram] : hasher_.covering_ngrams_with_text(text)) {
    std::string folded(gram);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back({key, crc32c(folded)});
  }
  return out;
}

std::string to_string(const QueryNode& node) {
  std::string out;
  append_node_text(node, out);
  return out;
}

CasePermutationSink::Flow CasePermutationSink::push_case_permutation(std::string_view permutation) {
  std::vector<std::uint32_t> hashes = context_.index.query_hashes(permutation);
  if (hashes.empty()) {
    any_without_ngrams_ = true;
    return Flow::Stop;
  }
  any_with_ngrams_ = true;
  if (all_present(hashes)) kept_.push_back(QueryNode::ngrams(std::move(hashes)));
  return kept_.size() < context_.max_case_permutations ? Flow::Continue : Flow::Stop;
}

bool CasePermutationSink::all_present(const std::vector<std::uint32_t>& hashes) {
  for (std::uint32_t hash : hashes) {
    auto [it, inserted] = presence_.try_emplace(hash, false);
    if (inserted) it->second = context_.index.contains_all_ngrams(std::span<const std::uint32_t>(&hash, 1));
    if (!it->second) return false;
  }
  return true;
}

std::vector<std::string_view> split_literal_chunks(std::string_view literal, std::uint64_t max_chunk) {
  std::vector<std::string_view> chunks;
  std::size_t max = static_cast<std::size_t>(std::max<std::uint64_t>(max_chunk, 1));
  std::size_t seg_start = 0;
  while (seg_start <= literal.size()) {
    std::size_t nl = literal.find('\n', seg_start);
    std::size_t seg_end = nl == std::string_view::npos ? literal.size() : nl;
    std::string_view segment = literal.substr(seg_start, seg_end - seg_start);
    while (segment.size() > max) {
      std::size_t rest = segment.size();
      std::size_t pieces = (rest + max - 1) / max;
      std::size_t target = (rest + pieces - 1) / pieces;
      std::size_t len = target < 4 ? 4 : std::min(target, max);
      while (len > 0 && is_continuation(static_cast<unsigned char>(segment[len]))) --len;
      if (len == 0) {
        // A character longer than the chunk: take it whole.
        len = 1;
        while (len < segment.size() && is_continuation(static_cast<unsigned char>(segment[len]))) ++len;
      }
      chunks.push_back(segment.substr(0, len));
      segment.remove_prefix(len);
    }
    if (!segment.empty()) chunks.push_back(segment);
    if (nl == std::string_view::npos) break;
    seg_start = nl + 1;
  }
  return chunks;
}

QueryNode build_query_plan(const PlanContext& context, std::string_view literal) {
  // Lines are indexed without the carriage return of a CRLF ending, so no
  // required n-gram may hold one: the text between carriage returns is
  // planned piece by piece.
  if (literal.find('\r') != std::string_view::npos) {
    std::vector<QueryNode> parts;
    for (std::size_t start = 0; start <= literal.size();) {
      const std::size_t end = std::min(literal.find('\r', start), literal.size());
      if (end > start) parts.push_back(build_query_plan(context, literal.substr(start, end - start)));
      start = end + 1;
    }
    return simplify_plan(QueryNode::conjunction(std::move(parts)));
  }
  if (!context.case_insensitive) return plan_case_sensitive(context, literal);
  if (literal.size() > context.max_literal_chunk) {
    std::vector<std::string_view> chunks = split_literal_chunks(literal, context.max_literal_chunk);
    std::vector<QueryNode> parts;
    parts.reserve(chunks.size());
    for (std::string_view chunk : chunks) parts.push_back(build_query_plan(context, chunk));
    LOG_INFO(kTarget, "long case-insensitive literal split into chunks", {"literal_len", literal.size()},
             {"chunks", chunks.size()});
    return simplify_plan(QueryNode::conjunction(std::move(parts)));
  }
  return plan_case_permutations(context, literal);
}

QueryNode plan_regex_node(const PlanContext& context, const regex::Node& node) {
  const regex::Node* n = &node;
  while (n->kind == regex::NodeKind::Capture) n = &n->children[0];
  switch (n->kind) {
    case regex::NodeKind::Literal:
      if (!base::is_valid_utf8(n->literal)) return QueryNode::all();
      return build_query_plan(context, n->literal);
    case regex::NodeKind::Concat:
    case regex::NodeKind::Alternation: {
      std::vector<QueryNode> children;
      children.reserve(n->children.size());
      for (const regex::Node& child : n->children) children.push_back(plan_regex_node(context, child));
      return n->kind == regex::NodeKind::Concat ? QueryNode::conjunction(std::move(children))
                                                : QueryNode::disjunction(std::move(children));
    }
    default:
      return QueryNode::all();
  }
}

std::expected<QueryPlan, regex::SyntaxError> parse_query_regex(std::string_view pattern,
                                                               const PlanContext& context) {
  std::expected<regex::Node, regex::SyntaxError> tree = regex::parse(pattern);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return simplify_plan(plan_regex_node(context, *tree));
}

QueryNode simplify_plan(QueryNode node) {
  switch (node.kind) {
    case QueryNode::Kind::Ngrams:
    case QueryNode::Kind::All:
    case QueryNode::Kind::Nothing:
      return node;
    case QueryNode::Kind::And: {
      std::vector<QueryNode> kept;
      std::vector<std::uint32_t> merged;
      for (QueryNode& raw : node.children) {
        QueryNode child = simplify_plan(std::move(raw));
        switch (child.kind) {
          case QueryNode::Kind::And:
            for (QueryNode& grandchild : child.children) kept.push_back(std::move(grandchild));
            break;
          case QueryNode::Kind::Or: kept.push_back(std::move(child)); break;
          case QueryNode::Kind::All: break;
          case QueryNode::Kind::Ngrams:
            merged.insert(merged.end(), child.hashes.begin(), child.hashes.end());
            break;
          case QueryNode::Kind::Nothing: return QueryNode::nothing();
        }
      }
      if (!merged.empty()) kept.push_back(QueryNode::ngrams(std::move(merged)));
      if (kept.empty()) return QueryNode::all();
      if (kept.size() == 1) return std::move(kept[0]);
      return QueryNode::conjunction(std::move(kept));
    }
    case QueryNode::Kind::Or: {
      std::vector<QueryNode> kept;
      for (QueryNode& raw : node.children) {
        QueryNode child = simplify_plan(std::move(raw));
        // A branch that restricts nothing can match anywhere, so the whole
        // alternation restricts nothing.
        if (child.kind == QueryNode::Kind::All) return QueryNode::all();
        if (child.kind == QueryNode::Kind::Nothing) continue;
        kept.push_back(std::move(child));
      }
      if (kept.empty()) return QueryNode::all();
      if (kept.size() == 1) return std::move(kept[0]);
      return QueryNode::disjunction(std::move(kept));
    }
  }
  return node;
}

}  // namespace varno
