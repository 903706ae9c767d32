// The wizard window: its size rules, the style classes of its labels and the
// application fonts that Pango draws them with.
#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <pango/pangofc-font.h>

#include <cstdio>

#include "wizard_test_fixture.h"
#include "wizard_window.h"

namespace orv::setup::test {
namespace {

// What fc-query, not this process's Fontconfig, says about a font file.
std::string fc_query(const std::string& file) {
    // The format puts family and style on one line without a newline, so the result compares
    // directly with text such as "Outfit|Regular". The path stands between single quotes in a
    // shell command.
    const std::string command = "/usr/bin/fc-query -f '%{family}|%{style}' '" + file + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty result makes the caller's comparison fail with a readable message. The same happens
    // when the tool cannot be run, since nothing then reaches its output.
    if (pipe == nullptr) return "";
    std::string text;
    char block[256];
    while (std::fgets(block, sizeof block, pipe) != nullptr) text += block;
    ::pclose(pipe);
    return text;
}

// The file of the font Pango picks for a label as styled.
std::string font_file(GtkWidget* label) {
    PangoFontDescription* description = nullptr;
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    // Reading "font" hands over a newly allocated description, which has to be freed once the font
    // is loaded.
    gtk_style_context_get(style, gtk_style_context_get_state(style), "font", &description, nullptr);
    // Loading goes through Pango's real matching, so the result is the file in use, not merely the
    // family the style asks for.
    PangoFont* font = pango_context_load_font(gtk_widget_get_pango_context(label), description);
    pango_font_description_free(description);
    std::string file;
    if (font != nullptr && PANGO_IS_FC_FONT(font)) {
        FcPattern* pattern = nullptr;
        g_object_get(font, "pattern", &pattern, nullptr);
        FcChar8* path = nullptr;
        // The path points into the pattern, which belongs to the font. It is copied into `file`
        // before the font's reference is dropped.
        if (pattern != nullptr && FcPatternGetString(pattern, FC_FILE, 0, &path) == FcResultMatch)
            file = reinterpret_cast<const char*>(path);
    }
    if (font != nullptr) g_object_unref(font);
    return file;
}

TEST(WizardWindowSize, FollowsTheWorkAreaOfThePrimaryMonitor) {
    struct Case {
        std::optional<GdkRectangle> area;
        WindowSize size;
    };
    // The expected numbers fit a margin of 32 across and 64 down, capped at 760x580 and never
    // below 320x240. A 700x540 area gives 668x476, and the minimum height drops from 500 to 476 so
    // that it does not exceed the height.
    for (const Case& c : {Case{GdkRectangle{0, 0, 1024, 600}, {760, 536, 640, 500}},
                          Case{GdkRectangle{0, 0, 300, 200}, {320, 240, 320, 240}},
                          Case{GdkRectangle{0, 32, 1920, 1048}, {760, 580, 640, 500}},
                          Case{GdkRectangle{0, 0, 700, 540}, {668, 476, 640, 476}},
                          Case{std::nullopt, {760, 580, 640, 500}}}) {
        const WindowSize size = window_size(c.area);
        const std::string what = c.area ? std::to_string(c.area->width) + "x" + std::to_string(c.area->height) : "none";
        EXPECT_EQ(size.width, c.size.width) << what;
        EXPECT_EQ(size.height, c.size.height) << what;
        EXPECT_EQ(size.minimum_width, c.size.minimum_width) << what;
        EXPECT_EQ(size.minimum_height, c.size.minimum_height) << what;
    }
}

TEST_F(WizardTest, WindowOnA1024By600ScreenAndItsFonts) {
    open();
    pump_for(std::chrono::milliseconds(100));
    int width = 0;
    int height = 0;
    // The display from `start_gtk` is 1024x600, so these four numbers are those of the first row
    // in the table above.
    gtk_window_get_default_size(GTK_WINDOW(widgets().window), &width, &height);
    EXPECT_EQ(width, 760);
    EXPECT_EQ(height, 536);
    gtk_widget_get_size_request(widgets().window, &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 500);
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(widgets().window), "orv-setup"));
    EXPECT_NE(gtk_window_get_icon(GTK_WINDOW(widgets().window)), nullptr) << "assets/logo.png as the icon";

    // The title (semi-bold) and a plain text label are drawn from the two
    // converted files in the assets folder.
    const std::string assets = std::filesystem::canonical(ORV_SETUP_ASSETS).string();
    const std::string title = font_file(widgets().title);
    // The label is looked up by its text among the direct children of the content box. A changed
    // text or a deeper nesting leaves `plain` null and stops the test before its font is asked
    // for.
    GtkWidget* plain = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(content()));
    for (GList* child = children; child != nullptr; child = child->next) {
        GtkWidget* widget = GTK_WIDGET(child->data);
        if (GTK_IS_LABEL(widget) && std::string(gtk_label_get_text(GTK_LABEL(widget))) == "Host and Player included")
            plain = widget;
    }
    // This frees the list alone; the widgets stay with their container.
    g_list_free(children);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(title, assets + "/Outfit-SemiBold.ttf");
    EXPECT_EQ(font_file(plain), assets + "/Outfit-Regular.ttf");
    EXPECT_EQ(fc_query(assets + "/Outfit-SemiBold.ttf"), "Outfit|SemiBold");
    EXPECT_EQ(fc_query(assets + "/Outfit-Regular.ttf"), "Outfit|Regular");
    // Only this process knows them: the system's font list does not.
    FcConfig* system = FcInitLoadConfigAndFonts();
    // `system` was loaded afresh from the configuration files, so fonts added to the process's
    // current configuration are not in it. A machine with Outfit installed would fail the zero
    // count below.
    FcPattern* outfit = FcNameParse(reinterpret_cast<const FcChar8*>("Outfit"));
    FcObjectSet* files = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* found = FcFontList(system, outfit, files);
    EXPECT_EQ(found != nullptr ? found->nfont : 0, 0);
    if (found != nullptr) FcFontSetDestroy(found);
    FcObjectSetDestroy(files);
    FcPatternDestroy(outfit);
    FcConfigDestroy(system);
}

} // namespace
} // namespace orv::setup::test
