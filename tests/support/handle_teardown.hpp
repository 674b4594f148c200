// A test's application handles are cleared (platform::shell::AppHandle::
// clear_state) when the test that made them ends: the services in a handle's
// shared state hold the handle, so otherwise neither is ever freed and the
// leak checker must be told to ignore everything they reach. A handle made
// while a suite sets up is cleared when the suite ends; one made outside any
// test when the program's tests end.
#pragma once

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::testing {

// From the constructor and destructor of each test handle type.
void track_handle_for_teardown(platform::shell::AppHandle* handle);
void untrack_handle_for_teardown(platform::shell::AppHandle* handle);

} // namespace tovalo::testing
