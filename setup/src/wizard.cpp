/*
 * Drives the setup window as a state machine over `state_.page`. GTK signals and a timer change
 * the state, and `render` then brings the window in line with it. The usual path is welcome,
 * checking, options, confirm, progress and done, with `advance` moving forward and `error` leading
 * to the failure page. Background checks hand over their result through a shared Probe that the
 * timer polls. Destroying the window ends the main loop and clears `widgets_`, so code that can
 * run later must test `widgets_.window` first.
 */
#include "wizard.h"

#include <csignal>

#include "launch.h"
#include "orv/setup/autostart.h"
#include "wizard_layout.h"
#include "wizard_texts.h"
#include "wizard_window.h"

namespace orv::setup {

namespace {

constexpr guint timer_interval_ms = 150;
// Key under which the content box remembers the Probe that the timer last rendered.
constexpr const char* probe_mark = "probe-rendered";

} // namespace

Wizard::Wizard(WizardContext context) : context_(std::move(context)) {
    // A write to an applier that has gone must fail, not end the wizard.
    std::signal(SIGPIPE, SIG_IGN);
    // A caller may supply its own check; `program_context` sets none, so the delivered program
    // uses `start_probe`. The lambda holds its own copy of the payload description.
    if (!context_.start_check) {
        context_.start_check = [payload = context_.payload](std::shared_ptr<Probe> probe,
                                                            std::filesystem::path directory, std::string stamp) {
            start_probe(std::move(probe), std::move(directory), std::move(stamp), payload);
        };
    }
    state_.indonesian = indonesian_locale();
    std::error_code error;
    // Without an entry file both startup fields keep their initial values and so count as
    // unchanged.
    if (std::filesystem::is_regular_file(context_.startup_entry, error)) {
        state_.startup_wanted = startup_enabled(context_.startup_entry);
        state_.startup_saved = state_.startup_wanted;
    }
    cancellable_ = g_cancellable_new();
    add_application_fonts(context_.directory / "assets");
    css_ = add_wizard_css();
    build_window();
    // The three buttons are exempt from show_all and stay hidden until `render` picks the ones the
    // page needs.
    gtk_widget_show_all(widgets_.window);
    render();
    timer_ = g_timeout_add(timer_interval_ms, on_timer, this);
}

// Order matters here: pending work is cancelled and the sources that point to this object are
// removed before the window and the run are released.
Wizard::~Wizard() {
    g_cancellable_cancel(cancellable_);
    if (timer_ != 0) g_source_remove(timer_);
    // Cleared at once, because destroying the window below runs `on_destroy`, which would
    // otherwise remove the same source again.
    timer_ = 0;
    if (render_later_ != 0) g_source_remove(render_later_);
    render_later_ = 0;
    // An applier still waiting for "APPLY" sees its input end and changes
    // nothing.
    if (subprocess_ != nullptr && !state_.committed)
        g_output_stream_close(g_subprocess_get_stdin_pipe(subprocess_), nullptr, nullptr);
    // Already null when the user closed the window, since `on_destroy` has then reset `widgets_`.
    if (widgets_.window != nullptr) gtk_widget_destroy(widgets_.window);
    release_run();
    g_object_unref(cancellable_);
    remove_wizard_css(css_);
}

// Builds the fixed frame once: header with logo, title and language choice, a scrolling content
// area, and the button row. Texts are left empty for `render` to fill in.
void Wizard::build_window() {
    const WindowSize size = window_size_for_display();
    const auto assets = context_.directory / "assets";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    widgets_.window = window;
    gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
    gtk_widget_set_size_request(window, size.minimum_width, size.minimum_height);
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "orv-setup");
    gtk_window_set_icon_from_file(GTK_WINDOW(window), (assets / "logo.png").c_str(), nullptr);

    GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), layout);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_start(header, 24);
    gtk_widget_set_margin_end(header, 24);
    gtk_widget_set_margin_top(header, 24);
    gtk_widget_set_margin_bottom(header, 20);
    GdkPixbuf* logo = gdk_pixbuf_new_from_file_at_scale((assets / "logo.png").c_str(), 40, 40, TRUE, nullptr);
    // A logo that cannot be loaded leaves an empty image instead of stopping the wizard.
    GtkWidget* image = logo != nullptr ? gtk_image_new_from_pixbuf(logo) : gtk_image_new();
    if (logo != nullptr) g_object_unref(logo);
    gtk_box_pack_start(GTK_BOX(header), image, FALSE, FALSE, 0);
    widgets_.title = wrapping_label("");
    gtk_style_context_add_class(gtk_widget_get_style_context(widgets_.title), "orv-setup-title");
    gtk_box_pack_start(GTK_BOX(header), widgets_.title, TRUE, TRUE, 0);
    widgets_.language = gtk_combo_box_text_new();
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(widgets_.language), "English");
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(widgets_.language), "Bahasa Indonesia");
    // Set before "changed" is connected, so that `on_language` does not call `render` on a
    // half-built window.
    gtk_combo_box_set_active(GTK_COMBO_BOX(widgets_.language), state_.indonesian ? 1 : 0);
    gtk_widget_set_valign(widgets_.language, GTK_ALIGN_CENTER);
    gtk_box_pack_end(GTK_BOX(header), widgets_.language, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(layout), header, FALSE, FALSE, 0);

    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    // Content scrolls vertically only, so its minimum width also limits how narrow the window can
    // get.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_vexpand(scrolled, TRUE);
    widgets_.content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
    gtk_widget_set_margin_start(widgets_.content, 24);
    gtk_widget_set_margin_end(widgets_.content, 24);
    gtk_widget_set_margin_bottom(widgets_.content, 24);
    gtk_container_add(GTK_CONTAINER(scrolled), widgets_.content);
    gtk_box_pack_start(GTK_BOX(layout), scrolled, TRUE, TRUE, 0);

    gtk_box_pack_start(GTK_BOX(layout), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_start(buttons, 24);
    gtk_widget_set_margin_end(buttons, 24);
    gtk_widget_set_margin_top(buttons, 16);
    gtk_widget_set_margin_bottom(buttons, 16);
    widgets_.cancel = gtk_button_new_with_label("");
    widgets_.back = gtk_button_new_with_label("");
    widgets_.primary = gtk_button_new_with_label("");
    gtk_style_context_add_class(gtk_widget_get_style_context(widgets_.primary), "suggested-action");
    gtk_box_pack_start(GTK_BOX(buttons), widgets_.cancel, FALSE, FALSE, 0);
    // Packing from the end puts the first widget outermost, so the primary button takes the edge
    // and the back button sits beside it.
    gtk_box_pack_end(GTK_BOX(buttons), widgets_.primary, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(buttons), widgets_.back, FALSE, FALSE, 0);
    for (GtkWidget* button : {widgets_.cancel, widgets_.back, widgets_.primary})
        gtk_widget_set_no_show_all(button, TRUE); // shown by `render` only
    gtk_widget_set_can_default(widgets_.cancel, TRUE);
    gtk_widget_set_can_default(widgets_.primary, TRUE);
    gtk_box_pack_start(GTK_BOX(layout), buttons, FALSE, FALSE, 0);

    g_signal_connect(widgets_.primary, "clicked", G_CALLBACK(on_primary), this);
    g_signal_connect(widgets_.back, "clicked", G_CALLBACK(on_back), this);
    g_signal_connect(widgets_.cancel, "clicked", G_CALLBACK(on_cancel), this);
    g_signal_connect(widgets_.language, "changed", G_CALLBACK(on_language), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
}

// Returns the current Probe only once its thread has set `done`; before that its other fields may
// still be being written. The pointer is owned by `state_.probe` and must not be kept across a
// call to `check`.
const Probe* Wizard::finished_probe() const {
    if (state_.probe == nullptr || !state_.probe->done.load(std::memory_order_seq_cst)) return nullptr;
    return state_.probe.get();
}

// Runs every 150 ms. On the checking page it picks up a finished probe; on the progress page it
// moves the bar.
void Wizard::timer_tick() {
    if (widgets_.window == nullptr) return;
    if (state_.page == Page::checking) {
        if (const Probe* probe = finished_probe()) {
            if (!probe->error.empty()) {
                error(probe->error);
            } else if (g_object_get_data(G_OBJECT(widgets_.content), probe_mark) != probe) {
                // Only the first finished probe adjusts the startup choice: if the package is not
                // installed, the choice starts as off even when an enabled entry was found. Later
                // probes leave alone what the user has chosen since.
                if (!state_.probed_once) {
                    state_.startup_wanted = probe->status == "installed" ? state_.startup_saved : false;
                    state_.probed_once = true;
                }
                // Marks this probe as shown, so the following ticks do not render the same result
                // again.
                g_object_set_data(G_OBJECT(widgets_.content), probe_mark, const_cast<Probe*>(probe));
                render();
            }
        }
    }
    if (state_.page == Page::checking) return;
    // Dropped on other pages, so that after a return to the checking page the timer renders the
    // finished probe afresh.
    g_object_set_data(G_OBJECT(widgets_.content), probe_mark, nullptr);
    if (state_.page != Page::progress || !gtk_widget_get_mapped(widgets_.window)) return;
    GdkWindow* surface = gtk_widget_get_window(widgets_.window);
    // An animation nobody can see is skipped while the window is minimised.
    if (surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0) return;
    if (auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widgets_.content), "progress")))
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
}

// Starts a new check and shows the checking page while it runs.
void Wizard::check() {
    const Probe* previous = finished_probe();
    // Read before the old Probe is replaced. An empty stamp, as after an unfinished check, makes
    // the new check validate the payload in full.
    std::string stamp = previous != nullptr ? previous->stamp : std::string();
    state_.page = Page::checking;
    state_.error_key.clear();
    // The mark is a bare address, and a new Probe could be placed where an earlier one was freed;
    // a stale mark would then hide its result.
    if (widgets_.content != nullptr) g_object_set_data(G_OBJECT(widgets_.content), probe_mark, nullptr);
    // A check that is still running keeps its own reference and goes on writing to the old Probe,
    // which the wizard no longer reads.
    state_.probe = std::make_shared<Probe>();
    context_.start_check(state_.probe, context_.directory, std::move(stamp));
    render();
}

// Carries out the primary button's action, whose meaning depends on the page.
void Wizard::advance() {
    switch (state_.page) {
    case Page::welcome:
        check();
        return;
    case Page::checking: {
        const Probe* probe = finished_probe();
        if (probe == nullptr) return;
        // A running application or a busy package system does not let the user pass; the button
        // repeats the check instead.
        if (probe->running || probe->busy) {
            check();
            return;
        }
        // A choice made earlier is kept as long as the new probe still permits it; otherwise a
        // default takes its place.
        if (!state_.operation_chosen ||
            !permitted(state_.operation, probe->status, probe->version, probe->comparison)) {
            // With payload 1.0 and installed 2.0 the comparison is -1 and `permitted` refuses
            // update and repair, which leaves uninstall. Installed 0.9 would give update, and
            // installed 1.0 repair.
            if (probe->comparison == -1)
                state_.operation = Operation::uninstall;
            else if (probe->status == "installed")
                state_.operation = probe->comparison == 1 ? Operation::update : Operation::repair;
            else
                state_.operation = Operation::install;
            state_.operation_chosen = true;
        }
        state_.page = Page::options;
        render();
        return;
    }
    case Page::options: {
        const Probe* probe = finished_probe();
        if (probe == nullptr) return;
        // Removing the package needs neither a valid payload nor free space, so these errors stop
        // only the other operations.
        if (state_.operation != Operation::uninstall) {
            if (!probe->payload_error.empty()) return error("package");
            if (!probe->space) return error("space");
        }
        state_.page = Page::confirm;
        render();
        return;
    }
    case Page::confirm:
        start();
        return;
    case Page::progress:
        return;
    case Page::done:
        if (state_.operation != Operation::uninstall && state_.launch_after) launch_application();
        if (widgets_.window != nullptr) gtk_widget_destroy(widgets_.window);
        return;
    case Page::failure:
        // The button offers what fits the error: another try at the startup setting, the download
        // page for a bad payload, or a new check for the rest.
        if (state_.error_key == "startup")
            finish_startup();
        else if (state_.error_key == "package")
            open_download_page();
        else
            check();
        return;
    default:
        return;
    }
}

// Confirm and failure lead back to options, other pages to checking. The finished probe is kept,
// so no new check starts here.
void Wizard::back() {
    state_.page = state_.page == Page::confirm || state_.page == Page::failure ? Page::options : Page::checking;
    render();
}

// Stores the key that `advance` later uses to choose the way out. A failed authorization returns
// to the confirm page, where the primary button calls `start` again.
void Wizard::error(const std::string& key) {
    state_.error_key = key;
    state_.page = key == "authorization" ? Page::confirm : Page::failure;
    render();
}

// Common way out for the cancel button, Escape and the window's close button. Once the run is
// committed it does nothing.
void Wizard::close() {
    if (state_.committed || widgets_.window == nullptr) return;
    // Handled before the question below, because the startup choice may still differ from the
    // saved one on this page.
    if (state_.page == Page::failure && state_.error_key == "startup") {
        gtk_widget_destroy(widgets_.window);
        return;
    }
    // The question appears only when the startup choice differs from what was saved.
    if (state_.startup_wanted != state_.startup_saved) {
        const bool id = state_.indonesian;
        const Operation op = state_.operation;
        const std::string question(operation_text(OperationText::question, op, id));
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(widgets_.window),
                                                   static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.c_str());
        const std::string keep(operation_text(OperationText::continue_button, op, id));
        const std::string stop(operation_text(OperationText::cancel_button, op, id));
        gtk_dialog_add_button(GTK_DIALOG(dialog), keep.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), stop.c_str(), GTK_RESPONSE_ACCEPT);
        // Enter keeps the wizard open; stopping takes a deliberate choice.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        // The applier's lines keep arriving while the dialog runs.
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        // The dialog ran its own main loop, so the run may have been committed or the window
        // destroyed meanwhile; both are tested again. Dismissing the dialog counts as carrying on.
        if (response != GTK_RESPONSE_ACCEPT || state_.committed || widgets_.window == nullptr) return;
    }
    state_.closing = true;
    // End of input takes the place of the confirmation line, so an applier still waiting for it
    // gets none.
    if (subprocess_ != nullptr) g_output_stream_close(g_subprocess_get_stdin_pipe(subprocess_), nullptr, nullptr);
    gtk_widget_destroy(widgets_.window);
}

void Wizard::launch_application() { launch_detached(context_.application); }

void Wizard::open_download_page() {
    if (widgets_.window == nullptr || context_.download_page.empty()) return;
    // Launched at once rather than through gtk_show_uri_on_window, whose
    // completion uses the window even after it has been destroyed.
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gtk_widget_get_display(widgets_.window));
    gdk_app_launch_context_set_timestamp(launch, GDK_CURRENT_TIME);
    g_app_info_launch_default_for_uri(context_.download_page.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr);
    g_object_unref(launch);
}

gboolean Wizard::on_timer(gpointer self) {
    static_cast<Wizard*>(self)->timer_tick();
    return G_SOURCE_CONTINUE;
}

gboolean Wizard::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Wizard*>(self)->close();
    return TRUE; // the window goes only through `close`
}

gboolean Wizard::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    // Other keys return FALSE so that GTK goes on handling them, for example for focus and default
    // buttons.
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    static_cast<Wizard*>(self)->close();
    return TRUE;
}

// Runs however the window is destroyed, including from the destructor.
void Wizard::on_destroy(GtkWidget*, gpointer self) {
    auto* wizard = static_cast<Wizard*>(self);
    wizard->state_.closing = true;
    if (wizard->timer_ != 0) g_source_remove(wizard->timer_);
    wizard->timer_ = 0;
    // The widgets are going away with the window; null pointers make `timer_tick` and `close`
    // return early.
    wizard->widgets_ = Widgets{};
    // Quitting is valid only while a main loop runs, and the window may also be destroyed outside
    // one.
    if (gtk_main_level() > 0) gtk_main_quit();
}

void Wizard::on_language(GtkComboBox* combo, gpointer self) {
    auto* wizard = static_cast<Wizard*>(self);
    // Index 1 is the second entry appended in `build_window`; the two must stay in the same order.
    wizard->state_.indonesian = gtk_combo_box_get_active(combo) == 1;
    wizard->render();
}

void Wizard::on_primary(GtkButton*, gpointer self) { static_cast<Wizard*>(self)->advance(); }
void Wizard::on_back(GtkButton*, gpointer self) { static_cast<Wizard*>(self)->back(); }
void Wizard::on_cancel(GtkButton*, gpointer self) { static_cast<Wizard*>(self)->close(); }

void Wizard::on_operation(GtkComboBox* combo, gpointer self) {
    auto* wizard = static_cast<Wizard*>(self);
    const gchar* id = gtk_combo_box_get_active_id(combo);
    // No entry is selected, which can happen while the list is being changed; the earlier choice
    // stays.
    if (id == nullptr) return;
    // The ids must be names that `operation` knows, as it throws on others.
    wizard->state_.operation = operation(id);
    wizard->state_.operation_chosen = true;
    wizard->render_later(); // the choice is still busy emitting its signals
}

// Requests made before the idle callback runs are merged into one render.
void Wizard::render_later() {
    if (render_later_ == 0) render_later_ = g_idle_add(on_render_later, this);
}

gboolean Wizard::on_render_later(gpointer self) {
    auto* wizard = static_cast<Wizard*>(self);
    // Cleared before rendering, since this source ends here: the destructor must not remove it
    // again, and `render` may ask for another pass.
    wizard->render_later_ = 0;
    wizard->render();
    return G_SOURCE_REMOVE;
}

// Only records the wish; `close` compares it with the saved value.
void Wizard::on_startup_toggled(GtkToggleButton* button, gpointer self) {
    static_cast<Wizard*>(self)->state_.startup_wanted = gtk_toggle_button_get_active(button) == TRUE;
}

void Wizard::on_launch_toggled(GtkToggleButton* button, gpointer self) {
    static_cast<Wizard*>(self)->state_.launch_after = gtk_toggle_button_get_active(button) == TRUE;
}

} // namespace orv::setup
