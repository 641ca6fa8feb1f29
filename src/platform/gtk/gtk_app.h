// The shell on GTK 3 + WebKitGTK 4.1: builds an application from the
// backend-independent builder. The only GTK-specific entry point callers need.
#pragma once

#include "platform/result.h"
#include "platform/shell/application.h"

namespace vanto_ai::gtk {

// Main thread, before anything else touches GTK. Initialises GTK (fails
// without a display), registers the private schemes and checks the static
// capabilities. Run the returned App on the same thread.
Result<shell::App> build_app(shell::AppBuilder builder);

}  // namespace vanto_ai::gtk
