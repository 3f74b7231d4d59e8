// Merging the captured ".git" files (enumerate.hpp) into a snapshot's plan.
//
// A captured file whose secondary-index entry is missing, removed, differs in
// any of the nine stat fields or is racy gets `ReuseOrRead`. At start-up the
// transformed paths are always ingested again, and so is a clean file whose
// blob the store lacks. Index entries under a ".git" component (any letter
// case) that are not captured now (or lie below a nested ".git") are removed.
//
// Transformed paths are stored through a filter rather than as they are: the
// two config files through the config sanitizer, the reflogs (".git/logs/HEAD"
// and files under ".git/logs/refs/") through the URL user-information
// redaction.
//
// Thread safety: runs on the writer's thread; reads the index and store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "snapvault/engine/plan.hpp"
#include "snapvault/index/secondary.hpp"
#include "snapvault/storage/shadow_repo.hpp"

namespace snapvault::git_dir {

bool is_transformed_path(std::string_view path);

// The stored form of a transformed file's bytes.
std::string transform_content(std::string_view path, std::string_view bytes);

void merge_capture(Plan& plan, const std::filesystem::path& root, const SecondaryIndex& index, PlanMode mode,
                   ShadowRepo& repo);

}  // namespace snapvault::git_dir
