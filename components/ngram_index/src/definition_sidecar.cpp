#include "ngram_index/definition_sidecar.hpp"

#include <memory>

#include "ngram_index/definition_file.hpp"

namespace varno {

DefinitionsSidecar definitions_sidecar(DefinitionIndex definitions) {
  auto held = std::make_shared<DefinitionIndex>(std::move(definitions));
  DefinitionsSidecar sidecar;
  sidecar.write = [held](const std::filesystem::path& path) {
    return std::move(*held).write_to_file(path);
  };
  sidecar.open_published = [](const std::filesystem::path& path) -> std::expected<void, IndexError> {
    auto file = open_definition_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return {};
  };
  return sidecar;
}

}  // namespace varno
