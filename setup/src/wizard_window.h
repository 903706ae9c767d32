#pragma once
// The wizard window's size rules, styling and fonts.
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace orv::setup {

struct WindowSize {
    int width = 0;
    int height = 0;
    int minimum_width = 0;
    int minimum_height = 0;
};

// The default and minimum size for the primary monitor's work area (none:
// no primary monitor).
WindowSize window_size(std::optional<GdkRectangle> work_area);
// The same for the display the wizard runs on.
WindowSize window_size_for_display();

// The style sheet of the wizard, byte for byte.
inline constexpr std::string_view wizard_css =
    ".orv-setup {font-family:Outfit,Sans;font-size:14px}.orv-setup-title{font-size:24px;font-weight:600}"
    ".orv-setup-heading{font-size:18px;font-weight:600}.orv-setup-secondary{font-size:12px}";

// Adds "Outfit-Regular.ttf" and "Outfit-SemiBold.ttf" of the assets folder to
// this process's application fonts and makes Pango see them; failures are
// ignored (the style falls back to Sans).
void add_application_fonts(const std::filesystem::path& assets);

// A style provider for the default screen at application priority, removed
// again when it goes out of scope.
GtkCssProvider* add_wizard_css();
void remove_wizard_css(GtkCssProvider* provider);

} // namespace orv::setup
