#pragma once
// Helpers of the wizard's tests: a private Xvfb display, main-loop waits with
// deadlines, reading what a page shows from its widgets, background checks
// with chosen results, and applier stand-ins written as shell scripts.
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orv/setup/probe.h"
#include "test_support.h"
#include "virtual_display.h"
#include "wizard.h"

namespace orv::setup::test {

using orv::test::VirtualDisplay;

// Starts a display, points DISPLAY at it and initialises GTK once for this
// test process (tests run one per process).
void start_gtk(const std::string& screen = "1024x600x24");

// Runs the main loop until `done` holds; false when `limit` passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the main loop for a while.
void pump_for(std::chrono::milliseconds time);

// Texts of the visible labels under `widget`, in widget order (buttons'
// labels included).
std::vector<std::string> shown_texts(GtkWidget* widget);
// Whether one of them is exactly `text`.
bool shows(GtkWidget* widget, const std::string& text);
std::string joined(const std::vector<std::string>& texts);
// The first visible widget of a type under `widget`, or null.
GtkWidget* find_widget(GtkWidget* widget, GType type);
// A button's label.
std::string label_of(GtkWidget* button);
bool visible(GtkWidget* widget);
bool sensitive(GtkWidget* widget);

// What a background check reports (a `Probe` without its flag, copyable).
struct ProbeResult {
    std::string version;
    std::string status;
    std::string error;
    std::string payload_error;
    std::string stamp;
    int comparison = 0;
    bool running = false;
    bool busy = false;
    bool space = false;
};

// Background checks that report chosen results: each started check gets a
// copy of `result`, at once or when `finish` is called.
class ProbeStandIn {
public:
    ProbeResult result;
    bool hold = false;
    int started = 0;
    std::vector<std::string> stamps; // the previous stamp handed to each check

    // The function for `WizardContext::start_check`.
    std::function<void(std::shared_ptr<Probe>, std::filesystem::path, std::string)> starter();
    // Completes the checks held back.
    void finish();

private:
    std::vector<std::shared_ptr<Probe>> held_;
};

// A good probe of a machine without the host package.
ProbeResult fresh_machine();
// One with the host package installed at `version`, compared with the payload.
ProbeResult installed_machine(const std::string& version, int comparison);

// An applier stand-in: a shell script started in pkexec's place that writes
// its arguments to "arguments" beside it and then runs `body` (sh).
std::vector<std::string> applier_script(const std::filesystem::path& directory, const std::string& body);

// A wizard context in scratch places: the payload directory, the autostart
// entry under `home`, and the given stand-ins.
WizardContext scratch_context(const std::filesystem::path& home, ProbeStandIn& probe,
                              std::vector<std::string> elevation);

} // namespace orv::setup::test
