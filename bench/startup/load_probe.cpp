// Start-up benchmark helper, loaded into the real program with LD_PRELOAD:
// prints "LOADED {realtime ns}" on standard output at the first load-finished
// of any web view (the main window's start page), as the benchmark's own
// window programs do. Never part of the program.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

namespace {

gboolean on_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("LOADED %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
    return FALSE;  // the first one only
}

// Runs on the first turn of the main loop, after the toolkit is up and before
// the program's setup (queued later) builds its window.
gboolean install_hook(gpointer) {
    GType type = webkit_web_view_get_type();
    g_type_class_ref(type);
    g_signal_add_emission_hook(g_signal_lookup("load-changed", type), 0, on_load_changed, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

__attribute__((constructor)) void queue_hook() { g_idle_add_full(G_PRIORITY_HIGH, install_hook, nullptr, nullptr); }

}  // namespace
