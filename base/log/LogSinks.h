#pragma once
// Sinks that see every line the helper's log channel writes, beside its own output (the tests'
// log capture is one). Attaching and detaching is safe while other threads log.
#include "base/log/Log.h"

#include <spdlog/sinks/sink.h>

#include <memory>

namespace ampora::log {

void attachSink(std::shared_ptr<spdlog::sinks::sink> sink);
void detachSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

} // namespace ampora::log
