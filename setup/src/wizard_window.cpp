/*
 * Sizes the wizard window to the monitor, registers its font files with Fontconfig and attaches
 * its style sheet to the default screen. Without a primary monitor the size falls back to fixed
 * values, and without a screen the style sheet is created but not attached. The provider from
 * add_wizard_css must be handed to remove_wizard_css, which releases it.
 */
#include "wizard_window.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>

namespace orv::setup {

WindowSize window_size(std::optional<GdkRectangle> work_area) {
    WindowSize size;
    size.width = 760;
    size.height = 580;
    if (work_area) {
        // Leaves a margin inside the work area: 640 by 480 gives 608 by 416.
        size.width = std::min(760, work_area->width - 32);
        size.height = std::min(580, work_area->height - 64);
    }
    // The floor comes after the margin, so a tiny or zero work area still yields a usable positive
    // size.
    size.width = std::max(size.width, 320);
    size.height = std::max(size.height, 240);
    // Capped by the default size, so the minimum cannot exceed it.
    size.minimum_width = std::min(size.width, 640);
    size.minimum_height = std::min(size.height, 500);
    return size;
}

WindowSize window_size_for_display() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr) return window_size(std::nullopt);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return window_size(area);
}

void add_application_fonts(const std::filesystem::path& assets) {
    // Application fonts belong to the process: added once.
    static bool added_before = false;
    if (added_before) return;
    // Set before the work, so a failed attempt is not repeated.
    added_before = true;
    FcConfig* config = FcConfigGetCurrent();
    if (config == nullptr) return;
    bool added = false;
    for (const char* name : {"Outfit-Regular.ttf", "Outfit-SemiBold.ttf"}) {
        // By its real path: Fontconfig opens the file again whenever it draws.
        std::error_code error;
        const std::string file = std::filesystem::weakly_canonical(assets / name, error).string();
        if (FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str())) == FcTrue) added = true;
    }
    if (!added) return;
    // Pango caches the font set it has seen; have it read the new one.
    PangoFontMap* map = pango_cairo_font_map_get_default();
    if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
}

GtkCssProvider* add_wizard_css() {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, wizard_css.data(), static_cast<gssize>(wizard_css.size()), nullptr);
    if (GdkScreen* screen = gdk_screen_get_default())
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return provider;
}

void remove_wizard_css(GtkCssProvider* provider) {
    if (provider == nullptr) return;
    if (GdkScreen* screen = gdk_screen_get_default())
        gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider));
    // Drops the reference created by gtk_css_provider_new, after the screen has let go of its own.
    g_object_unref(provider);
}

} // namespace orv::setup
