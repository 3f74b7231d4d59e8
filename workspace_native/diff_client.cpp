#include "diff_client.hpp"

#include "local_tolmek_context_convert.hpp"
#include "napi_bridge/fields.hpp"
#include "napi_bridge/frame.hpp"
#include "napi_bridge/member.hpp"
#include "text_diff/diff.hpp"

namespace workspace_native::diff {

namespace {

using napi_bridge::NativeError;
using tolmek::DiffSegment;
using tolmek::DiffType;

constexpr const char* kClassName = "DiffClient";
// The diff runs on the JavaScript thread: past this, the parts still being
// compared are answered as a deletion and an insertion instead of freezing
// the editor for minutes on large texts with little in common.
constexpr auto kRefineLimit = std::chrono::seconds(1);

struct DiffClientObject {};

std::vector<DiffSegment> diff_segments(std::string_view old_text, std::string_view new_text) {
  std::vector<DiffSegment> segments;
  for (auto& chunk : text_diff::diff_texts(old_text, new_text, text_diff::Deadline::after(kRefineLimit))) {
    switch (chunk.op) {
      case text_diff::Op::Equal:
        segments.push_back(DiffSegment{DiffType::Equal, {}});
        break;
      case text_diff::Op::Delete:
        segments.push_back(DiffSegment{DiffType::Delete, std::move(chunk.text)});
        break;
      case text_diff::Op::Insert:
        segments.push_back(DiffSegment{DiffType::Insert, std::move(chunk.text)});
        break;
    }
  }
  return segments;
}

napi_value js_constructor(napi_env env, napi_callback_info info) {
  return napi_bridge::member(env, info, 0, [&](napi_bridge::CallFrame& call) -> std::expected<napi_value, NativeError> {
    auto wrapped = napi_bridge::wrap(env, call.self, std::make_unique<DiffClientObject>());
    if (!wrapped) return std::unexpected(wrapped.error());
    return call.self;
  });
}

napi_value js_diff(napi_env env, napi_callback_info info) {
  return napi_bridge::instance_member<DiffClientObject>(
      env, info, 2, kClassName,
      [&](napi_bridge::CallFrame& call, DiffClientObject&) -> std::expected<napi_value, NativeError> {
        auto old_text = napi_bridge::to_string_value(env, call.args[0]);
        if (!old_text) return std::unexpected(old_text.error());
        auto new_text = napi_bridge::to_string_value(env, call.args[1]);
        if (!new_text) return std::unexpected(new_text.error());
        return tolmek::diff_segments_to_js(env, diff_segments(*old_text, *new_text));
      });
}

}  // namespace

napi_bridge::ClassRecord diff_client_class() {
  napi_bridge::ClassRecord record;
  record.name = kClassName;
  record.properties = {
      napi_bridge::PropertyRecord{"constructor", &js_constructor, napi_default, true},
      napi_bridge::PropertyRecord{"diff", &js_diff},
      napi_bridge::PropertyRecord{"diffLines", &js_diff},
  };
  return record;
}

}  // namespace workspace_native::diff
