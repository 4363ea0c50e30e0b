// Running a piece of work on the user-interface thread from any thread, and
// waiting for it (what a message box asked for by an engine callback needs).
#pragma once
#include <functional>

namespace kv {

// Makes the user-interface thread's mailbox; call once on that thread after
// the application object exists (ApplyProgramStyle does).
void InitGuiThreadMailbox();

// Runs fn on the user-interface thread and returns when it has run. Called on
// that thread, or before the mailbox exists, runs fn at once. The
// user-interface thread must keep its event loop turning meanwhile.
void RunOnGuiThread(const std::function<void()>& fn);

// True on the user-interface thread (or when there is no application).
bool OnGuiThread();

}  // namespace kv
