#pragma once
// The setup wizard: a GTK 3 window that checks the machine in the background,
// lets the user choose an operation on the host package, runs the privileged
// applier through pkexec and follows its lines, then saves the startup choice.
//
// Threads: everything here runs on the GTK main thread. The background check
// runs on a detached thread and meets the wizard only through its `Probe`,
// whose `done` the 150 ms timer polls. The applier's output is read
// asynchronously on the main loop.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orv/setup/operation.h"
#include "orv/setup/payload.h"
#include "orv/setup/probe.h"

namespace orv::setup {

class PageBuilder;

// The pages, in the order the wizard normally walks them.
enum class Page : int { welcome = 0, checking = 1, options = 2, confirm = 3, progress = 4, done = 5, failure = 6 };

// Where the wizard finds what it works with. `main` fills it for the running
// program; the defaults are the system's own paths.
struct WizardContext {
    std::filesystem::path directory;     // the program's directory: "orv-stream.deb" and "assets"
    std::filesystem::path program;       // the program's own file, started again as the applier
    std::filesystem::path startup_entry; // the user's autostart entry of the host application
    ExpectedPayload payload;
    // The command that runs the applier with administrator rights.
    std::vector<std::string> elevation{"/usr/bin/pkexec", "--disable-internal-agent"};
    std::filesystem::path reboot_marker{"/run/reboot-required"};
    std::filesystem::path application{"/usr/bin/orv-stream"};
    std::string download_page;
    std::string store_page;
    // Starts one background check that fills the record and sets its `done`
    // (by default `start_probe` with `payload`).
    std::function<void(std::shared_ptr<Probe>, std::filesystem::path, std::string)> start_check;
};

// The context of the installed program: its directory from "/proc/self/exe",
// the autostart entry under the user's configuration directory, the payload
// and pages it was built with.
WizardContext program_context();

class Wizard {
public:
    // The wizard's state (the window's widgets are in `Widgets`).
    struct State {
        bool indonesian = false;
        bool startup_wanted = false;
        bool startup_saved = false;
        bool launch_after = true;
        bool probed_once = false;
        bool operation_chosen = false;
        bool committed = false; // "APPLY" was sent
        bool closing = false;   // never send "APPLY" any more
        bool result_seen = false;
        bool reboot_required = false;
        Page page = Page::welcome;
        Operation operation = Operation::install;
        std::string error_key;
        std::string log;   // the applier's output, at most 65,536 bytes of valid UTF-8
        std::string stage; // shown under the progress heading
        std::shared_ptr<Probe> probe;
    };
    // The fixed widgets, and those of the current page (null when absent).
    struct Widgets {
        GtkWidget* window = nullptr; // null once destroyed
        GtkWidget* title = nullptr;
        GtkWidget* language = nullptr;
        GtkWidget* content = nullptr;
        GtkWidget* cancel = nullptr;
        GtkWidget* back = nullptr;
        GtkWidget* primary = nullptr;
        GtkWidget* startup_check = nullptr;
        GtkWidget* log_view = nullptr;
        GtkWidget* stage_label = nullptr;
        GtkWidget* rows = nullptr;
    };

    // Builds and shows the window and starts the timer. The language comes
    // from the locale variables, the startup state from the autostart entry.
    explicit Wizard(WizardContext context);
    ~Wizard();
    Wizard(const Wizard&) = delete;
    Wizard& operator=(const Wizard&) = delete;

    void check();                         // start a background check (page 1)
    void advance();                       // the primary button
    void back();                          // the Back button
    void start();                         // start the applier (page 4)
    void close();                         // close with confirmation
    void render();                        // rebuild the current page
    void error(const std::string& key);   // show a failure
    void append(std::string_view text);   // add a line to the log
    void set_stage(std::string_view text);
    void finish_startup();                // retry only the startup setting

    const State& state() const { return state_; }
    const Widgets& widgets() const { return widgets_; }
    // Whether an applier is running.
    bool applier_running() const { return subprocess_ != nullptr; }

private:
    void build_window();
    void timer_tick();
    void read_line();
    void line_read(std::string line);
    void output_ended();
    void complete(bool exited, int status);
    void save_startup();
    void release_run();
    void launch_application();
    void open_download_page();
    // The latest probe once it has finished, else null.
    const Probe* finished_probe() const;

    // Page contents (wizard_pages.cpp).
    void render_welcome(PageBuilder& page);
    void render_checking(PageBuilder& page);
    void render_options(PageBuilder& page);
    void render_confirm(PageBuilder& page);
    void render_progress(PageBuilder& page);
    void render_done(PageBuilder& page);
    void render_failure(PageBuilder& page);
    void installed_row(PageBuilder& page);
    void set_buttons();

    // Renders once control is back in the main loop: for changes made from
    // a signal of a widget that rendering destroys.
    void render_later();
    static gboolean on_timer(gpointer self);
    static gboolean on_render_later(gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_language(GtkComboBox* combo, gpointer self);
    static void on_primary(GtkButton*, gpointer self);
    static void on_back(GtkButton*, gpointer self);
    static void on_cancel(GtkButton*, gpointer self);
    static void on_operation(GtkComboBox* combo, gpointer self);
    static void on_startup_toggled(GtkToggleButton* button, gpointer self);
    static void on_launch_toggled(GtkToggleButton* button, gpointer self);
    static void on_line(GObject* stream, GAsyncResult* result, gpointer self);
    static void on_exit(GObject* subprocess, GAsyncResult* result, gpointer self);

    WizardContext context_;
    State state_;
    Widgets widgets_;
    GtkCssProvider* css_ = nullptr;
    guint timer_ = 0;
    guint render_later_ = 0;
    GSubprocess* subprocess_ = nullptr;
    GDataInputStream* reader_ = nullptr;
    // Cancelled when the wizard goes away: pending reads and waits then end
    // without touching it.
    GCancellable* cancellable_ = nullptr;
};

} // namespace orv::setup
