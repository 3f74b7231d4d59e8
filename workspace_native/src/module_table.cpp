#include "module_table.hpp"

#include "diff_client.hpp"
#include "git_client.hpp"
#include "git_graph_class.hpp"
#include "git_history_session.hpp"
#include "grep_client.hpp"
#include "local_tolmek_context.hpp"
#include "merkle_client.hpp"
#include "snapshot_client.hpp"

namespace workspace_native {
namespace {

using napi_bridge::EnumValue;
using napi_bridge::enum_export;

// An enum whose member values equal their names.
napi_bridge::ExportRecord self_named_enum(std::string name, std::initializer_list<const char*> members) {
  std::vector<std::pair<std::string, EnumValue>> values;
  for (const char* m : members) values.emplace_back(m, EnumValue(std::string(m)));
  return enum_export(std::move(name), std::move(values));
}

napi_bridge::ModuleTable build_table() {
  napi_bridge::ModuleTable table;
  auto& e = table.exports;
  e.push_back(napi_bridge::string_constant("MULTI_ROOT_ABSOLUTE_PATH", "<root>"));
  e.push_back(self_named_enum("InEditorSourceKind", {"workingTree", "branch", "singleCommit"}));
  e.push_back(self_named_enum("InEditorContentSource", {"before", "after"}));
  e.push_back(self_named_enum("CycleOutcomeKind", {"Success", "Failed"}));
  e.push_back(enum_export("GitHistoryRetryStrategy", {{"Never", EnumValue(std::string("never"))},
                                                      {"Backoff", EnumValue(std::string("backoff"))},
                                                      {"RefreshAuth", EnumValue(std::string("refresh_auth"))},
                                                      {"WaitForBetterNetwork",
                                                       EnumValue(std::string("wait_for_better_network"))}}));
  e.push_back(enum_export("CommitFileStatus", {{"Added", EnumValue(0)},
                                               {"Deleted", EnumValue(1)},
                                               {"Modified", EnumValue(2)},
                                               {"Renamed", EnumValue(3)}}));
  e.push_back(enum_export("CommitChainGetFiles", {{"DoGetFiles", EnumValue(0)}, {"DontGetFiles", EnumValue(1)}}));
  e.push_back(self_named_enum("AdvanceResult", {"Advanced", "AlreadyAtOrPast", "NotOnChain"}));
  e.push_back(self_named_enum("GeneratePackfileStatus", {"Ready", "NoWork", "TooManyPending", "Corrupt", "IoError"}));
  e.push_back(self_named_enum("CodebaseRejectionReason",
                              {"UnknownKind", "UnknownEnvironment", "UnsupportedKind", "NotFound", "NotDirectory",
                               "TooLarge", "InspectionFailed", "SnapshotterStartFailed"}));
  e.push_back(self_named_enum("DiffType", {"Insert", "Delete", "Equal"}));
  // Classes are added here, each with its members in registration order.
  table.classes.push_back(snapshot::codebase_snapshot_client_class());
  table.classes.push_back(grep::grep_client_class());
  table.classes.push_back(tolmek::local_tolmek_context_class());
  table.classes.push_back(merkle::merkle_client_class());
  table.classes.push_back(diff::diff_client_class());
  table.classes.push_back(git_client::git_client_class());
  table.classes.push_back(git_graph_class::git_graph_class());
  table.classes.push_back(history::git_history_session_class());
  return table;
}

}  // namespace

const napi_bridge::ModuleTable& module_table() {
  static const napi_bridge::ModuleTable table = build_table();
  return table;
}

}  // namespace workspace_native
