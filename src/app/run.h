// The process entry: builds the context, the shell and its hooks, and hands the main thread to the event loop.
#pragma once

#include <functional>
#include <memory>

#include "context/app_config.h"
#include "core/result.h"

namespace tovik::app {

using ContextBuilder = std::function<context::ApplicationContext(std::shared_ptr<const context::AssetSource> assets)>;

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. An exception thrown by the
// builder is answered as an error.
Result<context::ApplicationContext> build_context_on_thread(const ContextBuilder& build,
                                                            std::shared_ptr<const context::AssetSource> assets);

// Never returns: the process ends from inside the event loop.
[[noreturn]] void run();
[[noreturn]] void run_with(const ContextBuilder& build);

}  // namespace tovik::app
