// A process for the leak check's own tests:
//   tovalo_leak_probe start|idle|digest|object|path|date|layout
// Every mode starts GTK as the shell does (a window with text, drawn once and
// closed), runs GLib's main loop, hashes with OpenSSL on the main thread and
// on a thread that is still waiting for work at exit, as a blocking-pool
// thread is; none of it may show up as a leak. "idle" also forgets memory in
// an idle callback of ours, "digest" forgets a hash context and "object" a
// GObject made in an idle callback of ours, each of which must be reported
// with our frame in its stack although the memory is allocated under GLib's
// or OpenSSL's frames. "path", "date" and "layout" forget what the calls
// that the libraries' own leaks are made through give us: a path built with
// g_build_filename, a GDateTime of the current time, and a Pango layout
// measured with pango_layout_get_size (whose lines point back to it). A GObject's memory is GLib's slice allocator's unless
// G_SLICE=always-malloc, which the tests give the probe: without it a forgotten object
// sits in the allocator's own blocks and no leak can be seen.
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <pango/pangocairo.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace tovalo::leak_probe {
namespace {

// Sizes no library allocates by chance, so that the tests can tell the
// probe's leaks from anything else in the report.
constexpr std::size_t kIdleGMallocBytes = 4099;
constexpr std::size_t kIdleNewBytes = 4111;

void hash_text(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        std::fprintf(stderr, "EVP_Digest failed\n");
        std::exit(3);
    }
}

// Keeps OpenSSL's per-thread state alive until exit, as a pool thread does
// that hashed a file and waits for the next job: this one waits on a pipe
// nobody writes to (no lock or condition that exit would destroy under it).
void start_waiting_hasher() {
    int hashed[2];
    int never[2];
    if (::pipe(hashed) != 0 || ::pipe(never) != 0) {
        std::fprintf(stderr, "pipe failed\n");
        std::exit(3);
    }
    std::thread([done = hashed[1], wait = never[0]] {
        hash_text("from a worker thread");
        char byte = 1;
        (void)!::write(done, &byte, 1);
        (void)!::read(wait, &byte, 1);
    }).detach();
    char byte = 0;
    if (::read(hashed[0], &byte, 1) != 1) std::exit(3);
}

gboolean forget_on_idle(gpointer) {
    void* from_glib = g_malloc(kIdleGMallocBytes);
    std::memset(from_glib, 1, kIdleGMallocBytes);
    char* from_new = new char[kIdleNewBytes];
    std::memset(from_new, 2, kIdleNewBytes);
    return G_SOURCE_REMOVE;
}

gboolean forget_object_on_idle(gpointer) {
    (void)g_object_new(G_TYPE_OBJECT, nullptr);
    return G_SOURCE_REMOVE;
}

gboolean forget_path_on_idle(gpointer) {
    gchar* path = g_build_filename(g_get_tmp_dir(), "tovalo-leak-probe", "forgotten", nullptr);
    std::memset(path, 'p', std::strlen(path));
    return G_SOURCE_REMOVE;
}

gboolean forget_date_on_idle(gpointer) {
    (void)g_date_time_new_now_utc();
    return G_SOURCE_REMOVE;
}

gboolean forget_layout_on_idle(gpointer) {
    PangoFontMap* fonts = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(fonts);
    PangoLayout* layout = pango_layout_new(context);
    g_object_unref(context);
    pango_layout_set_text(layout, "A measured line: gr\u00fc\u00dfe", -1);
    int width = 0;
    int height = 0;
    pango_layout_get_size(layout, &width, &height);
    if (width <= 0 || height <= 0) std::fprintf(stderr, "the layout has no size\n");
    return G_SOURCE_REMOVE;
}

gboolean free_on_idle(gpointer) {
    g_free(g_malloc(kIdleGMallocBytes));
    delete[] new char[kIdleNewBytes];
    return G_SOURCE_REMOVE;
}

void forget_digest_context() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context, "forgotten", 9) != 1) {
        std::fprintf(stderr, "digest set-up failed\n");
        std::exit(3);
    }
}

// Runs the default main context until `done` holds; GTK's own idle and frame
// sources run in the same loop.
template <typename Done> bool iterate_until(Done done) {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

struct Drawn {
    bool value = false;
};

gboolean note_frame(GtkWidget*, GdkFrameClock*, gpointer data) {
    static_cast<Drawn*>(data)->value = true;
    return G_SOURCE_REMOVE;
}

bool show_and_close_a_window() {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Leak probe");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
    GtkWidget* label = gtk_label_new("Text that needs fonts, shaping and drawing: gr\u00fc\u00dfe \u6f22\u5b57");
    gtk_window_set_child(GTK_WINDOW(window), label);
    Drawn drawn;
    gtk_widget_add_tick_callback(label, note_frame, &drawn, nullptr);
    gtk_window_present(GTK_WINDOW(window));
    const bool shown = iterate_until([&] { return drawn.value && gtk_widget_get_mapped(window); });
    gtk_window_destroy(GTK_WINDOW(window));
    bool idle = false;
    g_idle_add_full(G_PRIORITY_LOW, [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &idle, nullptr);
    return iterate_until([&] { return idle; }) && shown;
}

// The idle callback of each mode; null for an unknown mode.
GSourceFunc idle_of(std::string_view mode) {
    if (mode == "start" || mode == "digest") return free_on_idle;
    if (mode == "idle") return forget_on_idle;
    if (mode == "object") return forget_object_on_idle;
    if (mode == "path") return forget_path_on_idle;
    if (mode == "date") return forget_date_on_idle;
    if (mode == "layout") return forget_layout_on_idle;
    return nullptr;
}

int run(std::string_view mode) {
    const GSourceFunc on_idle = idle_of(mode);
    if (!on_idle) {
        std::fprintf(stderr, "unknown mode %.*s\n", static_cast<int>(mode.size()), mode.data());
        return 2;
    }
    if (!gtk_init_check()) {
        std::fprintf(stderr, "no display\n");
        return 4;
    }
    if (!show_and_close_a_window()) {
        std::fprintf(stderr, "the window was not drawn\n");
        return 5;
    }
    hash_text("from the main thread");
    start_waiting_hasher();

    bool ran = false;
    g_idle_add(on_idle, nullptr);
    g_idle_add_full(G_PRIORITY_LOW, [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &ran, nullptr);
    if (!iterate_until([&] { return ran; })) return 5;
    if (mode == "digest") forget_digest_context();
    return 0;
}

} // namespace
} // namespace tovalo::leak_probe

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s start|idle|digest|object|path|date|layout\n", argv[0]);
        return 2;
    }
    return tovalo::leak_probe::run(argv[1]);
}
