// What `render` puts on each page of the wizard, and the buttons' states.
#include <string>

#include "wizard.h"
#include "wizard_layout.h"
#include "wizard_texts.h"

namespace orv::setup {

namespace {

constexpr const char* heading = "orv-setup-heading";
constexpr const char* store_application = "com.orv.stream";

void set_label(GtkWidget* button, std::string_view text) {
    const std::string copy(text);
    gtk_button_set_label(GTK_BUTTON(button), copy.c_str());
}

// The result of a probe that has not finished, for pages shown before one.
const Probe& empty_probe() {
    // One shared default record, so the returned reference stays valid after the call.
    static const Probe none;
    return none;
}

} // namespace

// Rebuilds the page from `state_` in a fixed order: forget and destroy the old widgets, set the
// default labels and button states, then let the page's own function add its content and override
// those defaults. It must not run inside a signal of a widget on the page, which it would destroy;
// `render_later` serves that case.
void Wizard::render() {
    if (widgets_.window == nullptr) return;
    // The pointers are cleared before their widgets go, and a page without such a widget leaves
    // them null. `append` and `set_stage` test for that before they touch a widget.
    widgets_.startup_check = nullptr;
    widgets_.log_view = nullptr;
    widgets_.stage_label = nullptr;
    widgets_.rows = nullptr;
    // GTK returns a separate list here, so destroying a child does not disturb the walk. The list
    // itself has to be freed.
    GList* children = gtk_container_get_children(GTK_CONTAINER(widgets_.content));
    for (GList* child = children; child != nullptr; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(children);
    // The bar it named has just been destroyed, and the data entry holds no reference of its own.
    g_object_set_data(G_OBJECT(widgets_.content), "progress", nullptr);

    const bool id = state_.indonesian;
    const std::string title(text(Text::title, id));
    gtk_label_set_text(GTK_LABEL(widgets_.title), title.c_str());
    gtk_window_set_title(GTK_WINDOW(widgets_.window), title.c_str());
    set_label(widgets_.cancel, text(Text::cancel, id));
    set_label(widgets_.back, text(Text::back, id));
    set_label(widgets_.primary, text(Text::continue_, id));
    // Has to come before the page's function: the checking page disables the primary button and
    // the failure page may hide it, and a later call would undo both.
    set_buttons();

    PageBuilder page(widgets_.content);
    switch (state_.page) {
    case Page::welcome: render_welcome(page); break;
    case Page::checking: render_checking(page); break;
    case Page::options: render_options(page); break;
    case Page::confirm: render_confirm(page); break;
    case Page::progress: render_progress(page); break;
    case Page::done: render_done(page); break;
    case Page::failure: render_failure(page); break;
    default: break;
    }
    // Null unless the last thing added was a row. The checking page, for example, has its rows
    // here when the check found nothing to report, but null when a notice follows them.
    widgets_.rows = page.rows();

    // Limited to the content box, so the fixed buttons hidden above stay hidden.
    gtk_widget_show_all(widgets_.content);
    // On the confirmation of an uninstall the Enter key activates Cancel, so removal needs a
    // deliberate choice.
    const bool cancel_default = state_.page == Page::confirm && state_.operation == Operation::uninstall;
    gtk_window_set_default(GTK_WINDOW(widgets_.window), cancel_default ? widgets_.cancel : widgets_.primary);
}

// Derives visibility and sensitivity from the state alone and leaves the labels as they are, which
// lets `start` call it without rebuilding the page.
void Wizard::set_buttons() {
    if (widgets_.window == nullptr) return;
    const Page page = state_.page;
    const bool running = subprocess_ != nullptr;
    const Probe* probe = finished_probe();
    gtk_widget_set_visible(widgets_.cancel, page != Page::done);
    // Before "APPLY" the user can still cancel a running applier; after it the button is disabled.
    gtk_widget_set_sensitive(widgets_.cancel, !state_.committed);
    // Going back from a failure needs a finished check without an error, since the options page is
    // built from its result. After a "startup" failure the package operation is already done, so
    // there is nothing to go back to.
    const bool back_on_failure = page == Page::failure && probe != nullptr && probe->error.empty() &&
                                 state_.error_key != "startup";
    gtk_widget_set_visible(widgets_.back, page == Page::options || page == Page::confirm || back_on_failure);
    gtk_widget_set_sensitive(widgets_.back, !running);
    gtk_widget_set_visible(widgets_.primary, page != Page::progress);
    // Undoes the disabling that the checking page does while it waits.
    gtk_widget_set_sensitive(widgets_.primary, TRUE);
    gtk_widget_set_sensitive(widgets_.language, !running && !state_.committed);
}

// Reads the latest finished check, or the empty record when there is none. Only the status
// "installed" shows a version; "config-files" counts as not installed here.
void Wizard::installed_row(PageBuilder& page) {
    const Probe* probe = finished_probe();
    const Probe& result = probe != nullptr ? *probe : empty_probe();
    const bool id = state_.indonesian;
    page.row(text(Text::installed_version, id),
             result.status == "installed" ? std::string_view(result.version) : text(Text::not_installed, id));
}

void Wizard::render_welcome(PageBuilder& page) {
    const bool id = state_.indonesian;
    page.text(text(Text::welcome, id), heading);
    page.text(text(Text::intro, id));
    page.text(text(Text::included, id));
    page.text(text(Text::android_note, id), heading);
    // The link and the identifier share a box of their own, so they stand closer together and
    // count as one widget for the page.
    GtkWidget* store = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    const std::string label(text(Text::store, id));
    GtkWidget* link = gtk_link_button_new_with_label(context_.store_page.c_str(), label.c_str());
    gtk_widget_set_halign(link, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(store), link, FALSE, FALSE, 0);
    GtkWidget* identifier = wrapping_label(store_application);
    gtk_style_context_add_class(gtk_widget_get_style_context(identifier), "orv-setup-secondary");
    gtk_box_pack_start(GTK_BOX(store), identifier, FALSE, FALSE, 0);
    page.add(store);
}

// Has two forms: a spinner with the primary button disabled while the check runs, and the result
// once `finished_probe` returns a record. The page has to be rendered again to pass from one to
// the other.
void Wizard::render_checking(PageBuilder& page) {
    const bool id = state_.indonesian;
    page.text(text(Text::checking, id), heading);
    const Probe* probe = finished_probe();
    if (probe == nullptr) {
        GtkWidget* spinner = gtk_spinner_new();
        gtk_spinner_start(GTK_SPINNER(spinner));
        gtk_widget_set_halign(spinner, GTK_ALIGN_START);
        page.add(spinner);
        gtk_widget_set_sensitive(widgets_.primary, FALSE);
        return;
    }
    page.row(text(Text::operating_system, id), "Debian / Ubuntu");
    page.row(text(Text::architecture, id), "amd64");
    page.row(text(Text::package_integrity, id),
             text(probe->payload_error.empty() ? Text::verified : Text::integrity_failed, id));
    installed_row(page);
    page.row(text(Text::package_manager, id), "APT / dpkg");
    // A running application takes precedence over a busy package manager, so only one notice is
    // shown. Both turn the primary button into another check.
    if (probe->running) {
        page.text(text(Text::running, id));
        set_label(widgets_.primary, text(Text::check_again, id));
        if (probe->status == "installed") set_label(widgets_.cancel, text(Text::cancel_update, id));
    } else if (probe->busy) {
        page.text(text(Text::busy, id));
        set_label(widgets_.primary, text(Text::check_again, id));
    }
}

// Offers only the operations that fit the check's result. With "installed" or "config-files" there
// is a choice box; any other status, or no finished check, shows what is included instead.
void Wizard::render_options(PageBuilder& page) {
    const bool id = state_.indonesian;
    const Probe* finished = finished_probe();
    const Probe& probe = finished != nullptr ? *finished : empty_probe();
    page.text(text(Text::options, id), heading);
    installed_row(page);
    page.row(text(Text::installer_version, id), context_.payload.version);
    if (probe.status == "installed" || probe.status == "config-files") {
        GtkWidget* choice = gtk_combo_box_text_new();
        std::vector<Operation> entries;
        // For "installed", comparison 1 offers update and uninstall, and 0 offers repair and
        // uninstall. For "config-files", 0 or 1 offers install and uninstall. With -1 uninstall
        // alone remains, and the link below leads to the latest installer.
        if (probe.status == "installed" && probe.comparison == 1) entries.push_back(Operation::update);
        if (probe.status == "installed" && probe.comparison == 0) entries.push_back(Operation::repair);
        if (probe.status == "config-files" && probe.comparison != -1) entries.push_back(Operation::install);
        entries.push_back(Operation::uninstall);
        for (Operation entry : entries) {
            const std::string name(operation_name(entry));
            const std::string shown(operation_text(OperationText::entry, entry, id));
            // The operation's name serves as the row's id, so the selection does not depend on the
            // order of the rows or the language.
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(choice), name.c_str(), shown.c_str());
        }
        const std::string active(operation_name(state_.operation));
        // Set before the signal is connected, so filling the box does not count as a choice by the
        // user. A name that is not among the rows leaves the box without a selection.
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(choice), active.c_str());
        gtk_widget_set_halign(choice, GTK_ALIGN_START);
        g_signal_connect(choice, "changed", G_CALLBACK(on_operation), this);
        page.add(choice);
        if (probe.comparison == -1) {
            const std::string label(text(Text::latest_installer, id));
            GtkWidget* link = gtk_link_button_new_with_label(context_.download_page.c_str(), label.c_str());
            gtk_widget_set_halign(link, GTK_ALIGN_START);
            page.add(link);
        }
    } else {
        page.text(text(Text::included, id));
    }
    if (state_.operation == Operation::repair) page.text(text(Text::repair_note, id));
    // The startup choice has no meaning for a package being removed, so `startup_check` stays null
    // for an uninstall.
    if (state_.operation != Operation::uninstall) {
        const std::string label(text(Text::startup, id));
        GtkWidget* check = gtk_check_button_new_with_label(label.c_str());
        // Also set before connecting, so showing the stored choice does not call the handler.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), state_.startup_wanted);
        g_signal_connect(check, "toggled", G_CALLBACK(on_startup_toggled), this);
        page.add(check);
        widgets_.startup_check = check;
    }
}

void Wizard::render_confirm(PageBuilder& page) {
    const bool id = state_.indonesian;
    const Operation op = state_.operation;
    const Probe* probe = finished_probe();
    page.text(operation_text(OperationText::confirm_heading, op, id), heading);
    page.row(text(Text::installer_version, id), context_.payload.version);
    // Without a finished check, or with nothing installed, the row is left out, while the options
    // page shows "not installed" in its place.
    if (probe != nullptr && probe->status == "installed") page.row(text(Text::installed_version, id), probe->version);
    if (op == Operation::uninstall) {
        page.text(text(Text::uninstall_note, id));
        set_label(widgets_.cancel, text(Text::cancel_uninstall_page, id));
    } else {
        page.row(text(Text::start_at_sign_in, id), text(state_.startup_wanted ? Text::on : Text::off, id));
    }
    page.text(text(Text::admin_note, id));
    set_label(widgets_.primary, operation_text(OperationText::action, op, id));
    // The page also serves as the retry after a refused authorization. This has to follow the
    // normal label, because the retry label replaces it.
    if (state_.error_key == "authorization") {
        page.text(text(Text::not_granted, id));
        set_label(widgets_.primary, text(Text::retry, id));
    }
}

void Wizard::render_progress(PageBuilder& page) {
    const bool id = state_.indonesian;
    page.text(operation_text(OperationText::progress_heading, state_.operation, id), heading);
    // Kept so that `set_stage` can change the text in place while the applier runs.
    widgets_.stage_label = page.text(state_.stage);
    GtkWidget* bar = gtk_progress_bar_new();
    // One pulse puts the bar in its activity mode and moves it a single step; it shows no measured
    // progress.
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    page.add(bar);
    // Stored as a plain pointer without a reference, which is why `render` clears it whenever it
    // destroys the page.
    g_object_set_data(G_OBJECT(widgets_.content), "progress", bar);
    // Appears only once "APPLY" is being sent, and `line_read` renders the page again for that
    // reason.
    if (state_.committed) page.text(text(Text::wait, id));
    // A new view starts with the whole log so far, so rendering in the middle of a run loses no
    // output; `append` adds the rest.
    widgets_.log_view = page.diagnostic(text(Text::details, id), state_.log);
}

void Wizard::render_done(PageBuilder& page) {
    const bool id = state_.indonesian;
    page.text(operation_text(OperationText::done_heading, state_.operation, id), heading);
    // After an uninstall there is no application left to launch, so the check box is left out.
    if (state_.operation != Operation::uninstall) {
        const std::string label(text(Text::launch, id));
        GtkWidget* check = gtk_check_button_new_with_label(label.c_str());
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), state_.launch_after);
        g_signal_connect(check, "toggled", G_CALLBACK(on_launch_toggled), this);
        page.add(check);
    }
    if (state_.reboot_required) page.text(text(Text::restart, id));
    set_label(widgets_.primary, text(Text::finish, id));
}

// Turns the error key into a heading and button labels. The labels set by `render` are replaced
// here, and the last matching assignment wins.
void Wizard::render_failure(PageBuilder& page) {
    const bool id = state_.indonesian;
    const std::string& key = state_.error_key;
    const Operation op = state_.operation;
    if (key == "startup") {
        // With this key the package operation itself succeeded, so the heading is that of a
        // finished operation. Update and repair both use the heading for install.
        const Operation shown = op == Operation::uninstall ? Operation::uninstall : Operation::install;
        page.text(operation_text(OperationText::done_heading, shown, id), heading);
        page.text(startup_failure_text(op, id));
    } else {
        page.text(error_text(key, id), heading);
    }
    widgets_.log_view = page.diagnostic(text(Text::details, id), state_.log);
    set_label(widgets_.cancel, text(Text::close, id));
    // The label follows the remedy: "package" leads to the download page, "running" and "space" to
    // another check, and other keys to another try.
    if (key == "package")
        set_label(widgets_.primary, text(Text::download_page, id));
    else if (key == "running" || key == "space")
        set_label(widgets_.primary, text(Text::check_again, id));
    else
        set_label(widgets_.primary, text(Text::try_again, id));
    // `set_buttons` has made the button visible on this page, so it is hidden afterwards; trying
    // again cannot help on an unsupported system.
    if (key == "unsupported") gtk_widget_set_visible(widgets_.primary, FALSE);
    // Replaces the Close label set above, since here the user would be giving up an uninstall or
    // an update that has not gone through.
    if (key == "running")
        set_label(widgets_.cancel, text(op == Operation::uninstall ? Text::cancel_uninstall_page : Text::cancel_update, id));
}

} // namespace orv::setup
