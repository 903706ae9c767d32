// Draws every page of the wizard in English and Indonesian on a private Xvfb
// display and saves each as a PNG:
//   wizard_screenshots OUTPUT_DIRECTORY
// The background check and the applier are the tests' stand-ins, so the
// pages show a typical machine without changing it.
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "wizard_support.h"

namespace {

using namespace orv::setup;
using namespace orv::setup::test;

// Returns false when the window cannot be grabbed or the PNG cannot be written, so callers can
// chain it with &&. The window must already be realized, because its GdkWindow does not exist
// before that.
bool save(Wizard& wizard, const std::filesystem::path& file) {
    pump_for(std::chrono::milliseconds(300)); // drawn, with the progress bar pulsed
    GtkWidget* window = wizard.widgets().window;
    GdkWindow* surface = gtk_widget_get_window(window);
    const int width = gdk_window_get_width(surface);
    const int height = gdk_window_get_height(surface);
    // The grab returns a new reference that belongs to this function, so it is released after the
    // write whether or not the write worked.
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(surface, 0, 0, width, height);
    if (picture == nullptr) return false;
    const bool saved = gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr) == TRUE;
    g_object_unref(picture);
    if (saved) std::printf("%s (%dx%d)\n", file.c_str(), width, height);
    return saved;
}

// Emits the clicked signal directly, so the handlers have run by the time this returns. It does
// not wait for the button to become sensitive; ready() does that.
void press(GtkWidget* button) { gtk_button_clicked(GTK_BUTTON(button)); }

bool ready(Wizard& wizard) {
    return pump_until([&] { return gtk_widget_get_sensitive(wizard.widgets().primary); });
}

// Walks one wizard through a successful upgrade, then a second one to the failure page. LANG is
// set before either is built. After a failure ok stays false and short-circuits the later waits
// and saves, while the plain button presses still run.
bool pages(const std::string& language, const std::filesystem::path& output) {
    ::setenv("LANG", language == "id" ? "id_ID.UTF-8" : "en_US.UTF-8", 1);
    ScratchDirectory home;
    ProbeStandIn probe;
    // 1.0.28 is installed while scratch_context() offers 1.0.29, so this run is an upgrade.
    probe.result = installed_machine("1.0.28", 1);
    const auto gate = home.path() / "gate";
    // The script blocks on one line of input after READY, then stops between "Selecting" and
    // "Unpacking" until the gate file exists. That holds the progress page still for its picture.
    // The loop gives up after 200 sleeps of 0.05 s, about 10 seconds, so a missing gate cannot
    // hang it.
    const std::string body =
        "echo ORV-SETUP:READY\nread line\necho ORV-SETUP:STAGE:application\n"
        "echo 'Get:1 /var/tmp/orv-stream-setup-Qx3b9T/package.deb orv-stream-host amd64 1.0.29 [4,812 kB]'\n"
        "echo 'Selecting previously unselected package orv-stream-host.'\n"
        "i=0; while [ ! -e '" + gate.string() + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "echo 'Unpacking orv-stream-host (1.0.29) over (1.0.28) ...'\n"
        "echo 'Setting up orv-stream-host (1.0.29) ...'\necho ORV-SETUP:RESULT:success\nexit 0";
    auto context = scratch_context(home.path(), probe, applier_script(home.path(), body));
    write_file(context.reboot_marker, "");
    // For example, language "en", page 0 and "welcome" give en-0-welcome.png in the output
    // directory.
    const auto name = [&](int page, const char* what) {
        return output / (language + "-" + std::to_string(page) + "-" + what + ".png");
    };
    auto wizard = std::make_unique<Wizard>(context);
    bool ok = save(*wizard, name(0, "welcome"));
    press(wizard->widgets().primary);
    ok = ok && ready(*wizard) && save(*wizard, name(1, "checking"));
    press(wizard->widgets().primary);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(wizard->widgets().startup_check), TRUE);
    ok = ok && save(*wizard, name(2, "options"));
    press(wizard->widgets().primary);
    ok = ok && save(*wizard, name(3, "confirm"));
    press(wizard->widgets().primary);
    // Once "Selecting" is in the log, the script has reached its wait for the gate.
    ok = ok && pump_until([&] { return wizard->state().log.find("Selecting") != std::string::npos; });
    GtkWidget* details = find_widget(wizard->widgets().content, GTK_TYPE_EXPANDER);
    if (details != nullptr) gtk_expander_set_expanded(GTK_EXPANDER(details), TRUE);
    ok = ok && save(*wizard, name(4, "progress"));
    // Creating the gate file lets the script go on to its success result.
    write_file(gate, "");
    ok = ok && pump_until([&] { return wizard->state().page == Page::done; }) && save(*wizard, name(5, "done"));

    // The failure page: a download that failed during an installation.
    probe.result = fresh_machine();
    const std::string failing =
        "echo ORV-SETUP:READY\nread line\necho ORV-SETUP:STAGE:application\n"
        "echo 'Err:1 http://deb.debian.org/debian bookworm/main amd64 libopus0 amd64 1.3.1-3'\n"
        "echo '  Temporary failure resolving deb.debian.org'\n"
        "echo 'E: Failed to fetch http://deb.debian.org/debian/pool/main/o/opus/libopus0_1.3.1-3_amd64.deb'\n"
        "echo ORV-SETUP:ERROR:transaction\nexit 1";
    // This reuses the applier.sh path of the first run, with a body that exits with 1.
    context.elevation = applier_script(home.path(), failing);
    // The new wizard is constructed before the assignment destroys the old one, so both exist for
    // a moment.
    wizard = std::make_unique<Wizard>(context);
    press(wizard->widgets().primary);
    ok = ok && ready(*wizard);
    // Three presses pass the checking, options and confirm pages without pictures, as those were
    // saved in the first run.
    press(wizard->widgets().primary);
    press(wizard->widgets().primary);
    press(wizard->widgets().primary);
    ok = ok && pump_until([&] { return wizard->state().page == Page::failure; });
    details = find_widget(wizard->widgets().content, GTK_TYPE_EXPANDER);
    if (details != nullptr) gtk_expander_set_expanded(GTK_EXPANDER(details), TRUE);
    ok = ok && save(*wizard, name(6, "error"));
    return ok;
}

} // namespace

// Exits with 0 when all pictures were saved, 1 when a page failed and 2 for wrong usage. A failure
// in English skips the Indonesian run.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wizard_screenshots OUTPUT_DIRECTORY\n");
        return 2;
    }
    const std::filesystem::path output = std::filesystem::absolute(argv[1]);
    std::filesystem::create_directories(output);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    // LC_ALL and LC_MESSAGES take precedence over LANG, so they are cleared above; otherwise the
    // LANG set in pages() would not choose the language.
    start_gtk("1024x768x24");
    const bool ok = pages("en", output) && pages("id", output);
    if (!ok) std::fprintf(stderr, "wizard_screenshots: a page could not be reached or saved\n");
    return ok ? 0 : 1;
}
