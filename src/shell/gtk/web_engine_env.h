// Settings of the web engine that the application's pages need, given through the environment its processes start
// with (each web process inherits the application's).
#pragma once

namespace tovik::shell {

// Sets them, each unless the user's environment sets it already; the application's own children do not get them.
// Call before any thread starts.
void set_web_engine_environment();

}  // namespace tovik::shell
