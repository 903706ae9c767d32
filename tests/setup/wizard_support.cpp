/*
 * Lets tests drive the wizard's GTK window on a virtual display without touching the real machine.
 * start_gtk() has to come first; after that the pump functions run the main loop on the calling
 * thread, and the widget helpers read what the window shows. ProbeStandIn answers the background
 * check with a prepared result, and applier_script() supplies a shell script in place of the
 * privileged step. scratch_context() ties both into a WizardContext whose writable paths lie under
 * a scratch directory.
 */
#include "wizard_support.h"

#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "orv/setup/autostart.h"

namespace orv::setup::test {

// The display is static, so it lives until the process ends and later calls return at once,
// ignoring their screen argument. The environment is set before gtk_init_check() because GTK reads
// it while starting.
void start_gtk(const std::string& screen) {
    static std::unique_ptr<VirtualDisplay> display;
    if (display) return;
    display = std::make_unique<VirtualDisplay>(screen);
    ::setenv("DISPLAY", display->name().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);           // no accessibility bus in these tests
    ::setenv("GSETTINGS_BACKEND", "memory", 1); // nor a settings daemon
    if (gtk_init_check(nullptr, nullptr) == FALSE) throw std::runtime_error("GTK could not open " + display->name());
}

// Handles all pending events before each test of the condition, and tests the condition before the
// deadline. So done() is called at least once, even with a limit of zero.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The short sleep keeps the loop from spinning while other threads or child processes make
        // progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The condition is never true, so this runs the loop for the whole time.
void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

namespace {

// Gathers texts depth first, in child order. A hidden widget ends the descent, so nothing beneath
// it is reported.
void collect(GtkWidget* widget, std::vector<std::string>& texts) {
    if (!gtk_widget_get_visible(widget)) return;
    if (GTK_IS_LABEL(widget)) {
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
        return;
    }
    // A combo box is itself a container, so it is handled before the descent and contributes only
    // its selected entry. The returned string is a copy to be freed, and is null when nothing is
    // selected.
    if (GTK_IS_COMBO_BOX_TEXT(widget)) {
        gchar* active = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(widget));
        if (active != nullptr) texts.emplace_back(active);
        g_free(active);
        return;
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    // Only the list belongs to the caller; the children stay owned by the container.
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next) collect(GTK_WIDGET(child->data), texts);
    g_list_free(children);
}

// Returns the first visible match in depth-first order, and the starting widget itself counts. The
// result is borrowed from the widget tree.
GtkWidget* search(GtkWidget* widget, GType type) {
    if (!gtk_widget_get_visible(widget)) return nullptr;
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
        found = search(GTK_WIDGET(child->data), type);
    g_list_free(children);
    return found;
}

// Leaves done out on purpose: callers store it after the copy, so code that sees done set finds
// the other fields filled in.
void copy_probe(const ProbeResult& from, Probe& to) {
    to.version = from.version;
    to.status = from.status;
    to.error = from.error;
    to.payload_error = from.payload_error;
    to.stamp = from.stamp;
    to.comparison = from.comparison;
    to.running = from.running;
    to.busy = from.busy;
    to.space = from.space;
}

} // namespace

std::vector<std::string> shown_texts(GtkWidget* widget) {
    std::vector<std::string> texts;
    if (widget != nullptr) collect(widget, texts);
    return texts;
}

// Compares whole texts, so part of a label does not match.
bool shows(GtkWidget* widget, const std::string& text) {
    for (const auto& shown : shown_texts(widget))
        if (shown == text) return true;
    return false;
}

// Brackets keep neighbouring texts apart: "Back" and "Next" become "[Back][Next]".
std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& text : texts) all += "[" + text + "]";
    return all;
}

GtkWidget* find_widget(GtkWidget* widget, GType type) { return widget != nullptr ? search(widget, type) : nullptr; }

std::string label_of(GtkWidget* button) {
    const gchar* label = gtk_button_get_label(GTK_BUTTON(button));
    return label != nullptr ? label : "";
}

bool visible(GtkWidget* widget) { return gtk_widget_get_visible(widget) == TRUE; }
// Reads the widget's own flag; an insensitive parent does not change the answer.
bool sensitive(GtkWidget* widget) { return gtk_widget_get_sensitive(widget) == TRUE; }

std::function<void(std::shared_ptr<Probe>, std::filesystem::path, std::string)> ProbeStandIn::starter() {
    return [this](std::shared_ptr<Probe> probe, std::filesystem::path, std::string stamp) {
        ++started;
        stamps.push_back(std::move(stamp));
        if (hold) {
            held_.push_back(std::move(probe));
            return;
        }
        copy_probe(result, *probe);
        probe->done.store(true);
    };
}

// Uses result as it is now, so a test may change it while probes are held.
void ProbeStandIn::finish() {
    for (auto& probe : held_) {
        copy_probe(result, *probe);
        probe->done.store(true);
    }
    held_.clear();
}

// Status, version and comparison keep their defaults, which stands for a machine without the
// package.
ProbeResult fresh_machine() {
    ProbeResult probe;
    probe.space = true;
    probe.stamp = "1:2:3:4:5:6:7:";
    return probe;
}

ProbeResult installed_machine(const std::string& version, int comparison) {
    ProbeResult probe;
    probe.space = true;
    probe.stamp = "1:2:3:4:5:6:7:";
    probe.status = "installed";
    probe.version = version;
    probe.comparison = comparison;
    return probe;
}

// The script first records its arguments, one per line, in a file named arguments, then runs the
// body. The paths are put inside single quotes, so the directory must not contain one. Running it
// through /bin/sh means the file needs no execute permission.
std::vector<std::string> applier_script(const std::filesystem::path& directory, const std::string& body) {
    const auto script = directory / "applier.sh";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (directory / "arguments").string() + "'\n" + body + "\n");
    return {"/bin/sh", script.string()};
}

WizardContext scratch_context(const std::filesystem::path& home, ProbeStandIn& probe,
                              std::vector<std::string> elevation) {
    WizardContext context;
    context.directory = home / "wizard";
    std::filesystem::create_directories(context.directory);
    // The error is dropped so that a second call with the same home does not fail on the link that
    // already exists.
    std::error_code ignored;
    std::filesystem::create_directory_symlink(ORV_SETUP_ASSETS, context.directory / "assets", ignored);
    context.program = ORV_SETUP_PROGRAM;
    context.startup_entry = startup_path(home / ".config");
    context.payload = ExpectedPayload{"1.0.29", std::string(64, '0'), 1};
    context.elevation = std::move(elevation);
    context.reboot_marker = home / "reboot-required";
    context.application = home / "orv-stream";
    // The .invalid domain is reserved and never resolves, so these pages cannot reach a real site.
    context.download_page = "https://orv-stream.invalid/download";
    context.store_page = "https://orv-stream.invalid/store";
    context.start_check = probe.starter();
    return context;
}

} // namespace orv::setup::test
