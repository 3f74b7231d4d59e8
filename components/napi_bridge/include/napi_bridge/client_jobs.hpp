// The job lane of a client object (base/job_lane.hpp). Each object of the
// module's classes holds one, made with the object:
//
//   struct GitClientObject { ...; napi_bridge::ClientJobs jobs = napi_bridge::new_client_jobs(); };
//
// and its members make it current while they spawn a call's work
// (`base::rt::JobLane::Enter in(object.jobs.get())`), so that one client's
// calls, however many and however stuck, hold at most one blocking thread
// per processor, and other clients' calls still find threads.
//
// Thread safety: JavaScript thread only (the lane itself may be shared).
#pragma once

#include <node_api.h>

#include <memory>
#include <string_view>

#include "base/job_lane.hpp"
#include "napi_bridge/frame.hpp"

namespace napi_bridge {

using ClientJobs = std::shared_ptr<base::rt::JobLane>;

inline ClientJobs new_client_jobs() { return base::rt::JobLane::make(); }

// The lane of the object of class `class_name` behind `self`; null when
// `self` is not one (the member then fails on its own unwrap).
template <typename T>
base::rt::JobLane* client_jobs_of(napi_env env, napi_value self, std::string_view class_name) {
  auto object = unwrap<T>(env, self, class_name);
  return object ? (*object)->jobs.get() : nullptr;
}

}  // namespace napi_bridge
