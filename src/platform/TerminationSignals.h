#pragma once

#include <functional>

namespace Platform {

// Turns the requests to end that a desktop or a shell sends a running program (on POSIX:
// SIGTERM at logout or shutdown and from `kill`, SIGINT, SIGHUP) into a call of `onRequest`
// on the calling thread's event loop, so the application can close the way its close button
// does. Later requests call it again; the handler decides what a second one means. Call once,
// on the GUI thread, after the application object exists. Returns false where the platform has
// no such signals (Windows ends a GUI program through its session messages instead).
bool CatchTerminationRequests(std::function<void()> onRequest);

}  // namespace Platform
