/*
 * Builds the plain GTK pieces of a page and packs them from top to bottom into the content box.
 * `text` and `diagnostic` go through `add`, which ends the current row group, so a later `row`
 * opens a new box below them. `append_to_view` extends a text view such as the one `diagnostic`
 * returns, without rebuilding it.
 */
#include "wizard_layout.h"

#include <string>

namespace orv::setup {

GtkWidget* wrapping_label(std::string_view text) {
    // A view need not end in a null character, which GTK expects, so the text is copied first.
    const std::string copy(text);
    GtkWidget* label = gtk_label_new(copy.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    return label;
}

GtkWidget* PageBuilder::text(std::string_view text, const char* style_class) {
    GtkWidget* label = wrapping_label(text);
    if (style_class != nullptr) gtk_style_context_add_class(gtk_widget_get_style_context(label), style_class);
    add(label);
    return label;
}

void PageBuilder::row(std::string_view label, std::string_view value) {
    // The shared box is made by the first row of a group: two rows, a text and a third row give
    // two boxes.
    if (rows_ == nullptr) {
        rows_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_box_pack_start(GTK_BOX(content_), rows_, FALSE, FALSE, 0);
    }
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* name = wrapping_label(label);
    gtk_widget_set_hexpand(name, TRUE);
    gtk_box_pack_start(GTK_BOX(line), name, TRUE, TRUE, 0);
    GtkWidget* shown = wrapping_label(value);
    gtk_box_pack_end(GTK_BOX(line), shown, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(rows_), line, FALSE, FALSE, 0);
}

void PageBuilder::add(GtkWidget* widget) {
    // Cleared so that later rows land below this widget and not in the box above it.
    rows_ = nullptr;
    gtk_box_pack_start(GTK_BOX(content_), widget, FALSE, FALSE, 0);
}

GtkWidget* PageBuilder::diagnostic(std::string_view label, const std::string& log) {
    const std::string title(label);
    GtkWidget* expander = gtk_expander_new(title.c_str());
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(scrolled, -1, 130);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    // The length is in bytes, not characters, and the buffer accepts only valid UTF-8.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), log.data(), static_cast<gint>(log.size()));
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    gtk_container_add(GTK_CONTAINER(expander), scrolled);
    add(expander);
    return view;
}

void append_to_view(GtkWidget* view, std::string_view text) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter end;
    // The end is fetched for each call, because an iterator does not survive a change of the
    // buffer.
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert(buffer, &end, text.data(), static_cast<gint>(text.size()));
}

} // namespace orv::setup
