// Under ThreadSanitizer: Qt's libraries are not instrumented, so the locks
// its own worker threads (image conversion in the gui thread pool) take are
// invisible and their allocations look like races. The same holds for GLib,
// whose allocator Qt's event dispatcher uses on every thread it starts.
// The dynamic loader's per-thread storage for the engine library that the
// program loads with dlopen is made and freed inside the (uninstrumented)
// loader too. Reports whose allocation or access is made from inside these
// libraries are left out; races in our code stay.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:ld-linux-x86-64.so.2\n";
}
#endif
