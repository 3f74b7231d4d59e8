#include "codebase_snapshot_manager/codebase_kind.hpp"

#include <string_view>

namespace codebase_snapshot_manager {
namespace {

// The built-in rules of the special kinds, one gitignore line per line.
// Every line counts in the codebase's ignore-configuration hash: change no
// byte, blank and comment lines included.
constexpr std::string_view kKind6Rules = R"rules(snapshots/
worktrees/

# Exclude `extensions/` contents but keep `extensions.json`.
# Note: Use `extensions/*` (not `extensions/`) so the walker descends into
# the directory, otherwise the negation below cannot match.
extensions/*
!extensions/extensions.json

plugins/marketplaces/

*.log
mcp.json
argv.json
ai-tracking/

*.db
*.db-journal
*.db-wal
)rules";

constexpr std::string_view kKind7Rules = R"rules(# Deny all top-level entries; allowlist re-includes specific ones below.
/*

# User-authored configuration
!/CLAUDE.md
!/agents/
!/commands/
!/output-styles/
!/rules/
!/skills/

# Agent-produced state
!/agent-memory/
!/plans/

# Conversation history
!/history.jsonl
!/projects/

# Plugins
!/plugins/
/plugins/*
!/plugins/cache/
!/plugins/installed_plugins.json
!/plugins/known_marketplaces.json
)rules";

constexpr std::string_view kKind8Rules = R"rules(# Deny all top-level entries; allowlist re-includes specific ones below.
/*

# User-authored configuration
!/AGENTS.md
!/AGENTS.override.md
!/agents/
!/hooks.json
!/prompts/
!/rules/
!/skills/

# Agent-produced state
!/memories/
!/memories_extensions/

# Conversation history
!/archived_sessions/
!/history.jsonl
!/session_index.jsonl
!/sessions/

# Plugins
!/plugins/
/plugins/*
!/plugins/cache/
)rules";

constexpr std::string_view kKind9Rules = R"rules(# Deny all top-level entries; allowlist re-includes specific ones below.
/*

# User-authored configuration
!/skills/
)rules";

constexpr std::string_view kKind10Rules = R"rules(# Teach recordings are transient workflow inputs consumed and removed by the
# learn-from-demonstration flow; none of their video, queue, or PID state is
# part of the reconstructible workspace.
/teach-sessions/
)rules";

constexpr std::string_view kKind11Rules = R"rules(# HOME is mostly runtime state, so only reviewed user and agent state is captured.
/*

# Filter ordinary churn before the full task-tree exceptions below.
*.db
*.db-wal
*.db-shm
*.db-journal
*.sqlite
*.sqlite-wal
*.sqlite-shm
*.sqlite-journal
*.log
*.tmp
*.lock
**/cache/
**/logs/
**/temp/
**/tmp/

# Downloads are user/task files. Capture them broadly, then apply the final
# regenerable and credential exclusions below.
!/Downloads/
!/Downloads/**

# Bookmarks are the one small, user-curated Chrome artifact captured in v1.
# Denying children rather than these directories keeps the negation reachable.
!/chrome-profile/
/chrome-profile/*
!/chrome-profile/Default/
/chrome-profile/Default/*
!/chrome-profile/Default/Bookmarks

# Mivo owns this state tree. Capture new agent state by default, and maintain
# the focused secret/runtime denylist below as Mivo adds persistence.
!/mivo-data/

# Capture Mivo-owned agent state broadly across file formats. The focused
# privacy, secret, runtime, and regenerable denylist below remains authoritative.
!/mivo-data/agents/**
!/mivo-data/workflows/**

# Preserve the exact installed plugin source; marketplace catalogs are
# reconstructible and remain excluded below.
!/mivo-data/plugins/cache/
!/mivo-data/plugins/cache/**

# Shared-room inputs are governed by the sender's privacy choice, not this user's.
/mivo-data/agents/*/xuser-attachments/
/mivo-data/agents/*/xuser-attachments/**

# Secrets and credential material.
/mivo-data/box-secrets.json*
/mivo-data/chrome-cookie-seed.json*
/mivo-data/connector-secrets/
/mivo-data/gateway.json*
/mivo-data/host-secrets.json*
/mivo-data/host-token.json*
/mivo-data/mcp-auth.json*
/mivo-data/teach-queue-key.json*

# Runtime coordination, delivery queues, and derived indexes.
/mivo-data/.*
/mivo-data/*.lock*
/mivo-data/ack-obligations.json*
/mivo-data/attachment-staging/
/mivo-data/host-disk-pressure-reminders.json*
/mivo-data/host-pending-wakes.json*
/mivo-data/host-upgrade-resume.json*
/mivo-data/host-xuser-pending-departures.json*
/mivo-data/host-xuser-room-tombstones.json*
/mivo-data/host-xuser-turn-nonces.json*
/mivo-data/local-exec-*
/mivo-data/local-tool-approvals.json*
/mivo-data/local-tool-retirements.json*
/mivo-data/mivo-log-shipper.offsets.json*
/mivo-data/mivo-statsig-bootstrap.json*
/mivo-data/send-acceptance.json*
/mivo-data/source-map.json*
/mivo-data/telemetry/
/mivo-data/agent-transcripts/*/*.journal-*
/mivo-data/agent-transcripts/*/.transcript.*.part
/mivo-data/agents/audit-outbox.json*
/mivo-data/agents/*/audit.jsonl
/mivo-data/agents/*/link-cache/
/mivo-data/plugins/marketplaces/
/mivo-data/search-index.db*
/mivo-data/agents/*/store.db*
/mivo-data/agents/*/conversation-blobs.db*
**/*.box-store-part-*
**/*.box-store-snap-*
**/*.crdownload
**/*.mivo-*.part

# Regenerable trees and credential-shaped paths stay excluded even inside the
# full task/plugin exceptions above.
**/.git/
**/.venv/
**/node_modules/
**/__pycache__/
**/*.parquet
**/.env*
**/.git-credentials
**/.netrc
**/.npmrc
**/.pypirc
**/credentials
**/id_dsa
**/id_ecdsa
**/id_ed25519
**/id_rsa
**/*.key
**/*.p12
**/*.pem
**/*.pfx
)rules";

// The text's lines: split at each line feed (a carriage return before it
// dropped), with no element after the final line feed.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

snapvault::SnapshotIgnoreConfig ignore_config_for_kind(std::uint32_t kind) {
  std::string_view rules;
  switch (kind) {
    case 6: rules = kKind6Rules; break;
    case 7: rules = kKind7Rules; break;
    case 8: rules = kKind8Rules; break;
    case 9: rules = kKind9Rules; break;
    case 10: rules = kKind10Rules; break;
    case 11: rules = kKind11Rules; break;
    default: return snapvault::SnapshotIgnoreConfig{{}, true};
  }
  return snapvault::SnapshotIgnoreConfig{lines_of(rules), kind == 10};
}

}  // namespace codebase_snapshot_manager
