// Settings the standard OpenTelemetry environment variables give the SDK:
// span limits, batch processing and the default resource. Every reader takes
// an `EnvLookup`, so tests need not touch the process environment.
//
// Thread safety: pure functions (`process_env` reads the environment).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "snapshot_trace/span_record.hpp"

namespace snapshot_trace {

// A variable's value; absent when unset (set but empty is present).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> process_env(std::string_view name);

struct BatchSettings {
  std::size_t max_queue_size = 2048;                   // OTEL_BSP_MAX_QUEUE_SIZE
  std::chrono::milliseconds schedule_delay{5000};      // OTEL_BSP_SCHEDULE_DELAY
  std::size_t max_export_batch_size = 512;             // OTEL_BSP_MAX_EXPORT_BATCH_SIZE, at most the queue size
  std::chrono::milliseconds export_timeout{30000};     // OTEL_BSP_EXPORT_TIMEOUT
};

BatchSettings batch_settings_from_env(const EnvLookup& env);

// OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT, OTEL_SPAN_EVENT_COUNT_LIMIT,
// OTEL_SPAN_LINK_COUNT_LIMIT; 128 each when unset or unreadable.
SpanLimits span_limits_from_env(const EnvLookup& env);

// The SDK's resource: the telemetry-SDK attributes, OTEL_RESOURCE_ATTRIBUTES,
// then OTEL_SERVICE_NAME as `service.name`; later keys replace earlier ones.
Resource default_resource(const EnvLookup& env);

// Sets `key` to `value`, replacing an existing entry of that key.
void set_attribute(Resource& resource, std::string key, AttributeValue value);

// A "key1=value1,key2=value2" list (OTEL_EXPORTER_OTLP_HEADERS,
// OTEL_RESOURCE_ATTRIBUTES): keys and values trimmed, values percent-decoded,
// entries without "=" or with an empty key left out.
std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text);

}  // namespace snapshot_trace
