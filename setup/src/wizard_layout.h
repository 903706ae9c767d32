#pragma once
// The small layout helpers that every wizard page is built with.
#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace orv::setup {

// Adds widgets to a page's content box. Consecutive rows share one vertical
// box; any other widget ends that group.
class PageBuilder {
public:
    explicit PageBuilder(GtkWidget* content) : content_(content) {}

    // A wrapping, left-aligned label with an optional style class.
    GtkWidget* text(std::string_view text, const char* style_class = nullptr);
    // A label taking the free width and a value at the end.
    void row(std::string_view label, std::string_view value);
    // The group of rows added last, or null.
    GtkWidget* rows() const { return rows_; }
    // Any other widget, added without expanding.
    void add(GtkWidget* widget);
    // An expander with a 130 pixels high read-only view of `log`; returns
    // the text view.
    GtkWidget* diagnostic(std::string_view label, const std::string& log);

private:
    GtkWidget* content_;
    GtkWidget* rows_ = nullptr;
};

// A wrapping, left-aligned label.
GtkWidget* wrapping_label(std::string_view text);

// Adds `text` at the end of a text view's buffer.
void append_to_view(GtkWidget* view, std::string_view text);

} // namespace orv::setup
