// orv-setup: the setup wizard, and its privileged applier when started with
// "--apply".
#include <gtk/gtk.h>
#include <unistd.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "expected_payload.h"
#include "orv/setup/apply.h"
#include "wizard.h"

// Accepts three forms of call: "--apply" with two values, "--version", and no arguments at all.
// Anything else falls through to exit status 2.
int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const orv::setup::ExpectedPayload payload = orv::setup::expected_payload();
    if (arguments.size() == 3 && arguments[0] == "--apply")
        return orv::setup::apply_command(arguments[1], arguments[2], payload);
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::cout << "ORV Stream Setup " << payload.version << '\n' << std::flush;
        return 0;
    }
    // Root does not get the wizard; a start without arguments as root ends with 2 as well.
    if (arguments.empty() && ::geteuid() != 0) {
        if (gtk_init_check(nullptr, nullptr) == FALSE) {
            std::cerr << "ORV Stream Setup requires a graphical desktop and GTK 3.\n";
            return 2;
        }
        {
            // The inner scope runs the wizard's destructor, which removes its remaining GLib
            // sources, before `main` returns.
            orv::setup::Wizard wizard(orv::setup::program_context());
            gtk_main();
        }
        return 0;
    }
    return 2;
}
