#pragma once
// What the paired phone sees of threads: a thread summary without paths,
// base commits, provider ids or payloads, recent events with item and turn
// ids only as digests, and a message sent from the phone. Failures are the
// plain message texts the phone shows.

#include "common/result.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qm {

class ThreadServices;
struct WorkspaceThread;

boost::json::value companion_thread_json(const WorkspaceThread& thread, std::string_view workspace_name);

// None stays none; an id becomes its SHA-256 digest in lower-case hexadecimal.
std::optional<std::string> companion_opaque_id(const std::optional<std::string>& id);

// {"events": […], "thread": {…}} with the newest 200 events; null when no
// thread has the id (a stale link).
Result<boost::json::value, std::string> companion_thread_detail(ThreadServices& services, std::string_view thread_id);

// Submits the phone's message as a turn; the detail after it, or null when no
// thread has the id.
Result<boost::json::value, std::string> send_companion_thread_message(ThreadServices& services,
                                                                      const std::string& thread_id,
                                                                      const std::string& text);

}  // namespace qm
