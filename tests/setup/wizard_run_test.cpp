// The wizard's privileged run with applier stand-ins that are real processes
// on real pipes: the line protocol, stages, completion, failures and bad
// output, the startup entry and its retry, and closing with confirmation.
#include <gtk/gtk.h>

#include "orv/setup/autostart.h"
#include "wizard_test_fixture.h"

namespace orv::setup::test {
namespace {

// The qualified name is the library's constant text. Inside the tests, startup_entry() is a
// fixture method that gives the path of the file, so the two must not be mixed up.
std::string startup_entry_text() { return std::string(orv::setup::startup_entry); }

// Answers the next confirmation dialog from inside its own loop and notes
// what it showed.
class DialogAnswer {
public:
    // Has to be constructed before the action that opens the dialog: that call does not return
    // until the dialog is answered, so the answer must come from this timer, which the dialog's
    // own main loop runs every 30 milliseconds.
    explicit DialogAnswer(int response) : response_(response) { source_ = g_timeout_add(30, tick, this); }
    // tick keeps its source alive, so the id is still valid here. Without the removal the timer
    // would go on calling tick with a pointer to a destroyed object.
    ~DialogAnswer() {
        if (source_ != 0) g_source_remove(source_);
    }
    // Stays false when no dialog came up. Tests use this to show that closing asked nothing,
    // without the risk of hanging on an unexpected question.
    bool seen = false;
    std::string question;
    std::string keep;       // the button that continues (the default)
    std::string stop;       // the button that confirms closing
    bool keep_is_default = false;

private:
    static gboolean tick(gpointer self) {
        auto* answer = static_cast<DialogAnswer*>(self);
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) {
            // Skips the wizard's own window and dialogs that are not on screen, so that just a
            // question the user could see gets an answer.
            if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
            GtkDialog* dialog = GTK_DIALOG(item->data);
            gchar* text = nullptr;
            // g_object_get returns a copy of the string property, which is freed below once the
            // text has been stored.
            g_object_get(dialog, "text", &text, nullptr);
            answer->question = text != nullptr ? text : "";
            g_free(text);
            // The buttons are found by their response and not by their label, which leaves the
            // labels free to be compared by the tests. CANCEL is the answer that keeps the wizard
            // open and ACCEPT the one that closes it.
            GtkWidget* keep = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
            GtkWidget* stop = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT);
            answer->keep = keep != nullptr ? label_of(keep) : "";
            answer->stop = stop != nullptr ? label_of(stop) : "";
            answer->keep_is_default = keep != nullptr && gtk_widget_has_default(keep);
            answer->seen = true;
            // Comes after the fields have been read, since the response ends the dialog and its
            // buttons may be gone afterwards.
            gtk_dialog_response(dialog, answer->response_);
            break;
        }
        // Frees the list alone; the windows in it belong to GTK.
        g_list_free(windows);
        // Keeps the timer running after an answer, so one object would answer a second dialog too.
        // A test that needs different answers must end the first object before making the next.
        return G_SOURCE_CONTINUE;
    }
    int response_;
    guint source_ = 0;
};

// Delivers an Escape key press straight to the window, without the X server or keyboard focus. The
// window must be realized, because its GdkWindow goes into the event. If the key opens a
// confirmation dialog, the call does not return until that dialog is answered.
void press_escape(GtkWidget* window) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference on the event's window, so the event has to hold one of its
    // own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.keyval = GDK_KEY_Escape;
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    // An event made by hand has no device. The seat's keyboard is filled in so that it looks like
    // a real key press to GTK.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(window, event);
    gdk_event_free(event);
}

// Starts the applier from the confirm page of a fresh machine.
class WizardRunTest : public WizardTest {
protected:
    // Opens a wizard whose applier is a shell script with this body and walks it over the options
    // and confirm pages to the progress page. It follows the default operation of the current
    // probe result. A failed ASSERT in here returns from this helper and not from the test that
    // called it.
    void run_to_progress(const std::string& body, bool startup = false) {
        open(applier_script(scratch(), body));
        to_options();
        // The startup box is on the options page, so it has to be set before the press that leads
        // to the confirm page.
        if (startup) set_startup(true);
        press_primary();
        ASSERT_EQ(wizard().state().page, Page::confirm);
        press_primary();
        ASSERT_EQ(wizard().state().page, Page::progress);
    }
    // Waits for the applier process to be over, whatever its outcome, and returns false on a
    // timeout. The page and the error key have to be checked separately.
    bool finishes() {
        return pump_until([&] { return !wizard().applier_running(); });
    }
};

// The shortest exchange that counts as a success: announce READY, wait for APPLY on standard
// input, name the stage, report the result and exit with 0. If the input ends or holds something
// else, the script exits with 125 and does not report a result.
constexpr const char* success_body =
    "echo ORV-SETUP:READY\nread line\n[ \"$line\" = APPLY ] || exit 125\necho ORV-SETUP:STAGE:application\n"
    "echo ORV-SETUP:RESULT:success\nexit 0";

// Stops the script at a gate before each output that matters, so that each state of the progress
// page can be examined before the next one arrives. It covers the commit, the stages, the refusal
// to close, the startup entry and the log.
TEST_F(WizardRunTest, InstallFollowsTheApplierToTheDonePageInBothLanguages) {
    struct Language {
        const char* lang;
        const char* heading;
        // The list is not in the order in which the stages appear. The run goes through 0, 1, 2,
        // back to 1 and then 3.
        std::vector<const char*> stages; // preparing, operation, dependencies, finishing
        const char* wait;
        std::vector<std::string> done;
        const char* finish;
    };
    for (const Language& language :
         {Language{"en_GB.UTF-8", "Installing ORV Stream\u2026",
                   {"Preparing", "Install ORV Stream", "Installing dependencies", "Finishing"},
                   "Please wait until this operation finishes.",
                   {"ORV Stream is installed", "Launch ORV Stream",
                    "Restart your computer to finish applying system changes."},
                   "Finish"},
          Language{"id_ID.UTF-8", "Memasang ORV Stream\u2026",
                   {"Menyiapkan", "Pasang ORV Stream", "Memasang dependensi", "Menyelesaikan"},
                   "Tunggu hingga proses selesai.",
                   {"ORV Stream berhasil dipasang", "Jalankan ORV Stream",
                    "Mulai ulang komputer untuk menyelesaikan perubahan sistem."},
                   "Selesai"}}) {
        SCOPED_TRACE(language.lang);
        ::setenv("LANG", language.lang, 1);
        // Both languages share one scratch directory. A gate left open by the first round would
        // let the second script run straight through, before its pages can be looked at.
        for (const char* name : {"ready", "applied", "dependencies", "unpacking", "setup", "answer"})
            std::filesystem::remove(scratch() / ("gate-" + std::string(name)));
        // The same holds for the results: an entry or restart marker left over from the English
        // round would make the Indonesian checks pass without the wizard having done anything.
        std::filesystem::remove(startup_entry());
        std::filesystem::remove(scratch() / "reboot-required");
        // After the APPLY exchange, the script prints lines in the style of apt. The wizard
        // derives the stage from them: "Get:" means dependencies, "Unpacking" leads back to the
        // operation and "Setting up" means finishing. The script also stores the line it received,
        // so the test can check the exact answer.
        const std::string body = gate(scratch(), "ready") + "echo ORV-SETUP:READY\nread line\necho \"$line\" > '" +
                                 (scratch() / "answer").string() + "'\n[ \"$line\" = APPLY ] || exit 125\n" +
                                 "echo ORV-SETUP:STAGE:application\n" + gate(scratch(), "applied") +
                                 "echo 'Get:1 /var/tmp/orv-stream-setup/package.deb orv-stream-host amd64 1.0.29'\n" +
                                 gate(scratch(), "dependencies") + "echo 'Unpacking orv-stream-host (1.0.29) ...'\n" +
                                 gate(scratch(), "unpacking") + "echo 'Setting up orv-stream-host (1.0.29) ...'\n" +
                                 gate(scratch(), "setup") + "echo ORV-SETUP:RESULT:success\nexit 0";
        run_to_progress(body, true);
        EXPECT_TRUE(shows(content(), language.heading)) << texts();
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widgets().stage_label)), std::string(language.stages[0]));
        EXPECT_FALSE(visible(widgets().primary));
        EXPECT_FALSE(visible(widgets().back));
        // Until READY has been answered, nothing has been changed and the user can still cancel.
        // The text that asks to wait must therefore not be shown yet either.
        EXPECT_TRUE(visible(widgets().cancel) && sensitive(widgets().cancel)) << "not committed yet";
        EXPECT_FALSE(sensitive(widgets().language));
        EXPECT_FALSE(shows(content(), language.wait)) << texts();

        open_gate(scratch(), "ready");
        // READY makes the wizard send APPLY and set committed. From then on the cancel button is
        // off, because the package manager may be at work.
        ASSERT_TRUE(pump_until([&] { return wizard().state().committed; }));
        EXPECT_TRUE(shows(content(), language.wait)) << texts();
        EXPECT_FALSE(sensitive(widgets().cancel));
        ASSERT_TRUE(pump_until([&] { return wizard().state().stage == language.stages[1]; })) << wizard().state().stage;
        // Closing is refused while the package manager runs.
        press_escape(widgets().window);
        // No DialogAnswer is set up here, so neither Escape nor close() may open a question; they
        // have to be refused silently and leave the window in place.
        wizard().close();
        EXPECT_NE(widgets().window, nullptr);
        // The script writes this file before it prints its stage line, so the file is complete
        // once that stage has been seen. The comparison also shows that exactly one line was sent.
        EXPECT_EQ(file_text(scratch() / "answer"), "APPLY\n");
        open_gate(scratch(), "applied");
        ASSERT_TRUE(pump_until([&] { return wizard().state().stage == language.stages[2]; })) << wizard().state().stage;
        open_gate(scratch(), "dependencies");
        // The stage goes back from dependencies to the operation here; it is not a counter that
        // can just rise.
        ASSERT_TRUE(pump_until([&] { return wizard().state().stage == language.stages[1]; })) << wizard().state().stage;
        open_gate(scratch(), "unpacking");
        ASSERT_TRUE(pump_until([&] { return wizard().state().stage == language.stages[3]; })) << wizard().state().stage;
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widgets().stage_label)), std::string(language.stages[3]));
        // Created before the last gate opens, so the marker is there when the wizard builds the
        // done page with its advice to restart.
        write_file(scratch() / "reboot-required", "");
        open_gate(scratch(), "setup");
        ASSERT_TRUE(reaches(Page::done)) << texts();

        EXPECT_EQ(shown_texts(content()), language.done);
        EXPECT_EQ(label_of(widgets().primary), language.finish);
        EXPECT_FALSE(visible(widgets().cancel));
        // The script records its arguments one per line: the setup program, --apply, the wizard's
        // directory and the operation. The last one is what tells the applier what to do.
        EXPECT_EQ(applier_arguments(),
                  std::string(ORV_SETUP_PROGRAM) + "\n--apply\n" + directory().string() + "\ninstall\n");
        // The startup choice was made on the options page, but the entry is looked for after the
        // package succeeded, and it must match the library's text byte for byte.
        EXPECT_EQ(file_text(startup_entry()), startup_entry_text());
        // The log is for the user to read, so the package tools' own lines are kept in it and the
        // lines of the protocol are filtered out.
        EXPECT_NE(wizard().state().log.find("Unpacking orv-stream-host (1.0.29) ...\n"), std::string::npos);
        EXPECT_EQ(wizard().state().log.find("ORV-SETUP:"), std::string::npos) << "protocol lines stay out of the log";
    }
}

// Goes through the four operations in both languages and checks the heading, the stage and the
// done text of each. One gate after the stage line is enough, since the finer stages are covered
// by the test above.
TEST_F(WizardRunTest, ProgressAndDoneTextsOfEveryOperation) {
    struct Case {
        const char* lang;
        // The operation's id serves three ends: it selects the machine, it is chosen in the combo
        // box for uninstall, and it is looked for in the applier's arguments.
        const char* operation;
        const char* progress;
        const char* stage;
        const char* done;
    };
    for (const Case& c : {
             Case{"C.UTF-8", "install", "Installing ORV Stream\u2026", "Install ORV Stream", "ORV Stream is installed"},
             Case{"C.UTF-8", "update", "Updating ORV Stream\u2026", "Update ORV Stream", "ORV Stream is updated"},
             Case{"C.UTF-8", "repair", "Repairing ORV Stream\u2026", "Repair Installation", "Installation repaired"},
             Case{"C.UTF-8", "uninstall", "Uninstalling ORV Stream\u2026", "Removing application",
                  "ORV Stream is uninstalled"},
             Case{"id_ID.UTF-8", "install", "Memasang ORV Stream\u2026", "Pasang ORV Stream",
                  "ORV Stream berhasil dipasang"},
             Case{"id_ID.UTF-8", "update", "Memperbarui ORV Stream\u2026", "Perbarui ORV Stream",
                  "ORV Stream berhasil diperbarui"},
             Case{"id_ID.UTF-8", "repair", "Memperbaiki ORV Stream\u2026", "Perbaiki Pemasangan",
                  "Pemasangan berhasil diperbaiki"},
             Case{"id_ID.UTF-8", "uninstall", "Menghapus ORV Stream\u2026", "Menghapus aplikasi",
                  "ORV Stream berhasil dihapus"},
         }) {
        const std::string operation = c.operation;
        SCOPED_TRACE(std::string(c.lang) + " " + operation);
        ::setenv("LANG", c.lang, 1);
        // Without this the gate of the previous case would still be open, and the script could
        // reach its result before the stage had been seen.
        std::filesystem::remove(scratch() / "gate-staged");
        // An installed 1.0.20 with comparison 1 makes update the default and with comparison 0
        // repair. Uninstall uses the repair machine and is chosen by hand.
        probe_.result = operation == "install" ? fresh_machine()
                                               : installed_machine("1.0.20", operation == "update" ? 1 : 0);
        open(applier_script(scratch(), "echo ORV-SETUP:READY\nread line\necho ORV-SETUP:STAGE:application\n" +
                                           gate(scratch(), "staged") + "echo ORV-SETUP:RESULT:success\nexit 0"));
        to_options();
        if (operation == "uninstall") choose("uninstall");
        press_primary();
        press_primary();
        ASSERT_EQ(wizard().state().page, Page::progress);
        EXPECT_TRUE(shows(content(), c.progress)) << texts();
        // The stage arrives over a pipe and through the main loop, so it has to be waited for,
        // unlike the heading, which is there as soon as the progress page is.
        ASSERT_TRUE(pump_until([&] { return wizard().state().stage == c.stage; })) << wizard().state().stage;
        EXPECT_TRUE(shows(content(), c.stage)) << texts();
        open_gate(scratch(), "staged");
        ASSERT_TRUE(reaches(Page::done)) << texts();
        EXPECT_TRUE(shows(content(), c.done)) << texts();
        // The newlines on both sides make this match a whole argument and not a part of a path.
        EXPECT_NE(applier_arguments().find("\n" + operation + "\n"), std::string::npos) << applier_arguments();
    }
}

// The launched program is a script that writes down its own open file descriptors. That shows both
// that it was started and that it inherited nothing from the wizard, such as a pipe to the
// applier.
TEST_F(WizardRunTest, FinishLaunchesTheApplicationDetached) {
    const auto launched = scratch() / "launched";
    // Listing /proc/self/fd opens a descriptor of its own, which is closed again by the time the
    // loop runs; the exists test leaves it out. The list is written to a temporary name and then
    // renamed, so once the final file exists it is complete.
    write_file(scratch() / "orv-stream",
               "#!/usr/bin/python3\nimport os\nseen = ''\n"
               "for n in sorted(int(n) for n in os.listdir('/proc/self/fd')):\n"
               "    if os.path.exists(f'/proc/self/fd/{n}'):\n"
               "        seen += f'{n} ' + os.readlink(f'/proc/self/fd/{n}') + '\\n'\n"
               "open('" + launched.string() + ".tmp', 'w').write(seen)\n"
               "os.rename('" + launched.string() + ".tmp', '" + launched.string() + "')\n");
    // The file has to be executable, or it could not be started at all.
    std::filesystem::permissions(scratch() / "orv-stream", std::filesystem::perms::owner_all);
    run_to_progress(success_body);
    ASSERT_TRUE(reaches(Page::done)) << texts();
    press_primary();
    EXPECT_EQ(widgets().window, nullptr);
    // The window is already gone here. The program runs on its own, so its file appears some time
    // after the press and has to be waited for.
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(launched); }, std::chrono::seconds(5)));
    // Standard input, output and error on /dev/null, and nothing else.
    const std::string seen = file_text(launched);
    EXPECT_EQ(seen, "0 /dev/null\n1 /dev/null\n2 /dev/null\n");

    // Unchecking the launch choice starts nothing.
    std::filesystem::remove(launched);
    // The file of the first run was removed above, so finding it again would mean that a second
    // program had been started.
    run_to_progress(success_body);
    ASSERT_TRUE(reaches(Page::done));
    GtkWidget* launch = find_widget(content(), GTK_TYPE_CHECK_BUTTON);
    ASSERT_NE(launch, nullptr);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(launch), FALSE);
    press_primary();
    // That something does not happen can be shown only by giving it time: half a second of main
    // loop leaves an unwanted start the chance to write its file.
    pump_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(std::filesystem::exists(launched));
}

// pkexec exits with 126 when the dialog is dismissed and 127 when authorization fails. Before
// READY, both mean that nothing was changed, so the wizard returns to the confirm page. After
// READY the same 127 comes from an applier that was already running, so it counts as a failed
// transaction.
TEST_F(WizardRunTest, PermissionNotGrantedReturnsToTheConfirmPage) {
    struct Case {
        const char* what;
        std::string body;
        Page page;
        const char* key;
    };
    for (const Case& c : {Case{"authentication dismissed", "exit 126", Page::confirm, "authorization"},
                          Case{"not authorized", "exit 127", Page::confirm, "authorization"},
                          Case{"127 after READY", "echo ORV-SETUP:READY\nread line\nexit 127", Page::failure,
                               "transaction"},
                          Case{"another status", "exit 1", Page::failure, "transaction"}}) {
        SCOPED_TRACE(c.what);
        run_to_progress(c.body);
        ASSERT_TRUE(finishes());
        EXPECT_EQ(wizard().state().page, c.page);
        EXPECT_EQ(wizard().state().error_key, c.key);
        // The rest of the loop is about the retry on the confirm page, which the two failure cases
        // do not reach.
        if (c.page != Page::confirm) continue;
        EXPECT_TRUE(shows(content(), "Administrator permission was not granted. No installation changes were made."))
            << texts();
        EXPECT_EQ(label_of(widgets().primary), "Retry");
        gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 1);
        EXPECT_TRUE(shows(content(), "Izin administrator tidak diberikan. Tidak ada perubahan pemasangan.")) << texts();
        EXPECT_EQ(label_of(widgets().primary), "Coba Lagi");
        // The script writes this file when it starts, so its return shows that Retry really
        // started the applier a second time.
        std::filesystem::remove(scratch() / "arguments");
        press_primary(); // retry
        EXPECT_EQ(wizard().state().page, Page::progress);
        ASSERT_TRUE(finishes());
        EXPECT_TRUE(std::filesystem::exists(scratch() / "arguments"));
        EXPECT_EQ(wizard().state().page, Page::confirm);
    }
    // pkexec missing: the applier cannot be started at all.
    open({"/nonexistent/pkexec", "--disable-internal-agent"});
    to_options();
    press_primary();
    press_primary();
    EXPECT_EQ(wizard().state().page, Page::confirm);
    EXPECT_EQ(wizard().state().error_key, "authorization");
    // The page's message is the same as for a refused permission, so the log is where the real
    // reason can be found.
    EXPECT_FALSE(wizard().state().log.empty());
    EXPECT_TRUE(shows(content(), "Administrator permission was not granted. No installation changes were made."));
}

// Feeds the wizard the applier's error keys and checks the message, buttons and translation for
// each. A download problem is recognised from the package tools' output, even when the applier
// itself reports another key or none.
TEST_F(WizardRunTest, ApplierErrorKeysBecomeTheirMessages) {
    struct Case {
        const char* what;
        std::string body;
        const char* key;
        const char* english;
        const char* indonesian;
        const char* primary;
    };
    // These texts are used by more than one case: two lead to the network message and the unknown
    // key gets the general one.
    const char* network_en = "Required dependencies could not be downloaded. Check your connection, then try again.";
    const char* network_id = "Dependensi yang diperlukan tidak dapat diunduh. Periksa koneksi lalu coba lagi.";
    const char* other_en = "The operation could not be completed. Review the details before trying again.";
    const char* other_id = "Proses tidak dapat diselesaikan. Periksa detail sebelum mencoba lagi.";
    for (const Case& c : {
             Case{"failed fetch, then transaction",
                  "echo ORV-SETUP:READY\nread line\necho ORV-SETUP:STAGE:application\n"
                  "echo 'E: Failed to fetch file:/x  File not found'\necho ORV-SETUP:ERROR:transaction\nexit 1",
                  "network", network_en, network_id, "Try Again"},
             Case{"resolver failure", "echo 'Temporary failure resolving deb.example'\nexit 1", "network", network_en,
                  network_id, "Try Again"},
             Case{"busy", "echo ORV-SETUP:ERROR:busy\nexit 1", "busy",
                  "Another package installation is running. Wait for it to finish, then try again.",
                  "Pemasangan paket lain sedang berjalan. Tunggu hingga selesai, lalu coba lagi.", "Try Again"},
             Case{"space", "echo ORV-SETUP:ERROR:space\nexit 1", "space", "There is not enough disk space to continue.",
                  "Ruang penyimpanan tidak cukup untuk melanjutkan.", "Check Again"},
             Case{"running", "echo ORV-SETUP:ERROR:running\nexit 1", "running",
                  "Close ORV Stream before continuing. Close it from its tray menu, then choose Check Again.",
                  "Tutup ORV Stream sebelum melanjutkan. Tutup melalui menu tray, lalu pilih Periksa Lagi.",
                  "Check Again"},
             Case{"unknown key", "echo ORV-SETUP:ERROR:version\nexit 1", "version", other_en, other_id, "Try Again"},
             Case{"package", "echo ORV-SETUP:ERROR:package\nexit 1", "package",
                  "This installer could not be verified. Download it again from the official website.",
                  "Installer tidak dapat diverifikasi. Unduh kembali dari situs resmi.", "Open Download Page"},
         }) {
        SCOPED_TRACE(c.what);
        ::setenv("LANG", "C.UTF-8", 1);
        run_to_progress(c.body);
        ASSERT_TRUE(finishes());
        EXPECT_EQ(wizard().state().page, Page::failure);
        EXPECT_EQ(wizard().state().error_key, c.key);
        EXPECT_TRUE(shows(content(), c.english)) << texts();
        EXPECT_EQ(label_of(widgets().primary), c.primary);
        // Besides the message, the key also selects the cancel button: "running" has a label of
        // its own and the other keys share "Close".
        EXPECT_EQ(label_of(widgets().cancel), std::string(c.key) == "running" ? "Cancel Update" : "Close");
        // The failure came after the options page, so the user can go back there, unlike after a
        // failed background check.
        EXPECT_TRUE(visible(widgets().back));
        gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 1);
        EXPECT_TRUE(shows(content(), c.indonesian)) << texts();
        EXPECT_TRUE(shows(content(), "Tampilkan Detail")) << texts();
        if (std::string(c.key) == "package") {
            EXPECT_EQ(label_of(widgets().primary), "Buka Halaman Unduhan");
        }
    }
    // An "authorization" key from the applier is the confirm page's message.
    run_to_progress("echo ORV-SETUP:ERROR:authorization\nexit 1");
    ASSERT_TRUE(finishes());
    EXPECT_EQ(wizard().state().page, Page::confirm);
}

// Success needs a complete result line and an exit status of 0. "RESULT:success" without its
// newline fails despite status 0, and the complete line fails with status 3. The cases also send
// invalid UTF-8, an empty key and too much output; each must end as "transaction" with a log that
// can still be displayed.
TEST_F(WizardRunTest, BadApplierOutputEndsOnTheFailurePageAndTheWizardStaysResponsive) {
    struct Case {
        const char* what;
        std::string body;
    };
    for (const Case& c : {
             Case{"garbage", "printf 'ORV-SETUP:\\377\\376READY\\n\\200\\201 not text\\n'\nexit 0"},
             Case{"stops in the middle of a line", "echo ORV-SETUP:READY\nread line\nprintf 'ORV-SETUP:RESULT:succ'\nexit 0"},
             Case{"result line split", "printf 'ORV-SETUP:RESULT:success'\nexit 0"},
             Case{"no result line", "echo ORV-SETUP:READY\nread line\necho ORV-SETUP:STAGE:application\nexit 0"},
             Case{"result but a failing status", "echo ORV-SETUP:RESULT:success\nexit 3"},
             Case{"killed", "echo ORV-SETUP:READY\nkill -9 $$"},
             Case{"empty key", "echo ORV-SETUP:ERROR:\nexit 1"},
             Case{"a flood of output", "i=0; while [ $i -lt 1200 ]; do printf '%s\\n' "
                                       "'\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251"
                                       "\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251"
                                       "\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251"
                                       "\303\251\303\251\303\251'; i=$((i+1)); done\nexit 0"},
         }) {
        SCOPED_TRACE(c.what);
        run_to_progress(c.body);
        ASSERT_TRUE(finishes());
        EXPECT_EQ(wizard().state().page, Page::failure);
        EXPECT_EQ(wizard().state().error_key, "transaction");
        EXPECT_TRUE(shows(content(),
                          "The operation could not be completed. Review the details before trying again."))
            << texts();
        const std::string& log = wizard().state().log;
        // In the flood, a line is 30 two-byte characters and a newline, 61 bytes, so 1200 lines
        // make 73200 bytes, more than the 65536 the log may hold.
        EXPECT_LE(log.size(), 65536U);
        // GTK text widgets need valid UTF-8. Bytes such as \377 from the garbage case, or a
        // character cut in half by the size limit, must not remain in the log.
        EXPECT_TRUE(g_utf8_validate(log.data(), static_cast<gssize>(log.size()), nullptr));
        GtkTextBuffer* shown = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widgets().log_view));
        // Both sides count characters and not bytes, so equal numbers mean that the view holds as
        // much text as the log and that nothing was dropped on the way into the buffer.
        EXPECT_EQ(gtk_text_buffer_get_char_count(shown), g_utf8_strlen(log.data(), static_cast<gssize>(log.size())));
        // Still answering: the language changes the page, Back leads to the
        // options and on to the confirm page again.
        gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 1);
        EXPECT_TRUE(shows(content(), "Proses tidak dapat diselesaikan. Periksa detail sebelum mencoba lagi."));
        gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 0);
        press(widgets().back);
        EXPECT_EQ(wizard().state().page, Page::options);
        press_primary();
        EXPECT_EQ(wizard().state().page, Page::confirm);
        if (std::string(c.what) == "a flood of output") {
            // Shows that the log was filled up to its limit and not simply lost. The few bytes of
            // slack allow for a cut at a character boundary. The reference is read after going
            // back to the confirm page, so the log must also outlast the change of pages.
            EXPECT_GT(log.size(), 65530U);
        }
    }
}

// The package operation succeeds, but the startup file holds something the wizard did not write,
// so it must be neither overwritten nor deleted. The failure is then about the entry alone, and
// the retry must leave the package untouched.
TEST_F(WizardRunTest, AStartupEntryThatIsNotOursFailsAndOnlyTheEntryIsRetried) {
    struct Case {
        Operation operation;
        const char* heading;
        const char* message;
    };
    for (const Case& c :
         {Case{Operation::install, "ORV Stream is installed",
               "ORV Stream is installed, but the startup setting could not be saved. Try again will retry only the "
               "startup setting."},
          Case{Operation::uninstall, "ORV Stream is uninstalled",
               "ORV Stream is uninstalled, but its startup setting could not be removed. Try again will retry only "
               "startup cleanup."}}) {
        const bool uninstall = c.operation == Operation::uninstall;
        SCOPED_TRACE(uninstall ? "uninstall" : "install");
        // Has to exist before the run. It resembles a startup entry for the same program but
        // differs from the library's text, which is what makes it foreign.
        write_file(startup_entry(), "[Desktop Entry]\nType=Application\nExec=env orv-stream\n");
        probe_.result = uninstall ? installed_machine("1.0.29", 0) : fresh_machine();
        open(applier_script(scratch(), success_body));
        to_options();
        if (uninstall) {
            choose("uninstall");
        } else {
            set_startup(true);
        }
        press_primary();
        press_primary();
        ASSERT_TRUE(reaches(Page::failure)) << texts();
        EXPECT_EQ(wizard().state().error_key, "startup");
        // The heading still reports the package operation as done; just the message below it tells
        // what went wrong with the startup setting.
        EXPECT_EQ(shown_texts(content()), (std::vector<std::string>{c.heading, c.message, "Show Details"}));
        EXPECT_NE(wizard().state().log.find("startup_entry"), std::string::npos) << wizard().state().log;
        EXPECT_EQ(label_of(widgets().primary), "Try Again");
        EXPECT_EQ(label_of(widgets().cancel), "Close");
        EXPECT_FALSE(visible(widgets().back));
        // The arguments are kept for the check at the end and the file is removed. If a retry ran
        // the applier again, the file would come back.
        const std::string arguments = applier_arguments();
        std::filesystem::remove(scratch() / "arguments");

        press_primary(); // the entry is still foreign
        EXPECT_EQ(wizard().state().page, Page::failure);
        // Removing the foreign file clears the obstacle, so the same button now leads to the done
        // page, without waiting for a process.
        std::filesystem::remove(startup_entry());
        press_primary();
        EXPECT_EQ(wizard().state().page, Page::done) << texts();
        EXPECT_FALSE(std::filesystem::exists(scratch() / "arguments")) << "the package is not touched again";
        // After an install the retry has written the entry; after an uninstall there is nothing
        // left to remove and nothing may be created.
        EXPECT_EQ(std::filesystem::exists(startup_entry()), !uninstall);
        if (!uninstall) {
            EXPECT_EQ(file_text(startup_entry()), startup_entry_text());
        }
        EXPECT_NE(arguments.find(uninstall ? "\nuninstall\n" : "\ninstall\n"), std::string::npos);
    }
    // Indonesian, and closing from there needs no confirmation.
    ::setenv("LANG", "id_ID.UTF-8", 1);
    write_file(startup_entry(), "[Desktop Entry]\nExec=env orv-stream\n");
    probe_.result = fresh_machine();
    open(applier_script(scratch(), success_body));
    to_options();
    set_startup(true);
    press_primary();
    press_primary();
    ASSERT_TRUE(reaches(Page::failure));
    EXPECT_TRUE(shows(content(), "ORV Stream berhasil dipasang"));
    EXPECT_TRUE(shows(content(), "ORV Stream sudah terpasang, tetapi pengaturan startup tidak dapat disimpan. Coba lagi "
                                 "hanya akan mengulang penyimpanan pengaturan startup."))
        << texts();
    // Set up although no dialog is expected: if one did appear, it would be answered and noted in
    // seen, and the test would fail instead of hanging.
    DialogAnswer answer(GTK_RESPONSE_CANCEL);
    press(widgets().cancel);
    EXPECT_FALSE(answer.seen);
    EXPECT_EQ(widgets().window, nullptr);
}

// Closing the wizard with an unsaved startup choice has to ask first, in words that fit the
// operation. Each case tries both answers and two ways of closing: Escape with "continue", then a
// close request from the window manager with "cancel".
TEST_F(WizardRunTest, ClosingAfterAChangedStartupChoiceAsksFirst) {
    struct Case {
        const char* lang;
        const char* operation;
        const char* question;
        const char* keep;
        const char* stop;
    };
    for (const Case& c : {Case{"C.UTF-8", "repair", "Cancel installation?", "Continue installation", "Cancel installation"},
                          Case{"C.UTF-8", "update", "Cancel update?", "Continue update", "Cancel update"},
                          Case{"C.UTF-8", "uninstall", "Cancel uninstall?", "Continue uninstall", "Cancel uninstall"},
                          Case{"id_ID.UTF-8", "repair", "Batalkan pemasangan?", "Lanjutkan pemasangan",
                               "Batalkan pemasangan"},
                          Case{"id_ID.UTF-8", "update", "Batalkan pembaruan?", "Lanjutkan pembaruan",
                               "Batalkan pembaruan"},
                          Case{"id_ID.UTF-8", "uninstall", "Batalkan penghapusan?", "Lanjutkan penghapusan",
                               "Batalkan penghapusan"}}) {
        SCOPED_TRACE(std::string(c.lang) + " " + c.operation);
        ::setenv("LANG", c.lang, 1);
        // Comparison 0 makes repair the default operation and 1 makes it update. The uninstall
        // cases start from the update machine.
        probe_.result = installed_machine("1.0.20", std::string(c.operation) == "repair" ? 0 : 1);
        open();
        to_options();
        set_startup(true); // changed from the saved state
        // Comes after set_startup, because the startup box is gone once uninstall is chosen. The
        // changed choice still has to count as unsaved then.
        if (std::string(c.operation) == "uninstall") choose("uninstall");
        {
            // The inner block ends this object before the next one is made. With both timers
            // alive, this one could answer the second dialog with "continue" and the window would
            // stay open.
            DialogAnswer answer(GTK_RESPONSE_CANCEL); // "continue"
            press_escape(widgets().window);
            EXPECT_TRUE(answer.seen);
            EXPECT_EQ(answer.question, c.question);
            EXPECT_EQ(answer.keep, c.keep);
            EXPECT_EQ(answer.stop, c.stop);
            EXPECT_TRUE(answer.keep_is_default);
            EXPECT_NE(widgets().window, nullptr) << "continuing keeps the wizard open";
        }
        DialogAnswer answer(GTK_RESPONSE_ACCEPT);
        gtk_window_close(GTK_WINDOW(widgets().window)); // the window manager's close request
        // gtk_window_close only queues the request, so the main loop has to run before the dialog
        // and the closing can happen. A timeout is not checked here, since the two expectations
        // below would report it.
        pump_until([&] { return widgets().window == nullptr; }, std::chrono::seconds(3));
        EXPECT_TRUE(answer.seen);
        EXPECT_EQ(widgets().window, nullptr);
    }
    // Unchanged choice: closed at once.
    probe_.result = fresh_machine();
    open();
    to_options();
    // The startup choice was not touched, so no question may come up; this object would notice one
    // and answer it.
    DialogAnswer none(GTK_RESPONSE_CANCEL);
    press(widgets().cancel);
    EXPECT_FALSE(none.seen);
    EXPECT_EQ(widgets().window, nullptr);
}

// Closes the wizard while the applier still waits at its gate, as it would behind a password
// dialog. The window goes away at once, but the process is still running, so the wizard has to go
// on looking after it and must not send APPLY when READY arrives late.
TEST_F(WizardRunTest, ClosingWhileThePermissionIsAskedEndsTheApplierWithoutChanges) {
    const auto answer_file = scratch() / "answer";
    // read fails at the end of input, so the script can tell an APPLY from a closed pipe and
    // writes down which of the two it got.
    run_to_progress(gate(scratch(), "ready") + "echo ORV-SETUP:READY\nif read line; then echo \"$line\" > '" +
                        answer_file.string() + "'; else echo EOF > '" + answer_file.string() + "'; fi\nexit 125",
                    true);
    {
        DialogAnswer answer(GTK_RESPONSE_ACCEPT);
        wizard().close();
        EXPECT_TRUE(answer.seen);
        EXPECT_EQ(answer.question, "Cancel installation?");
    }
    EXPECT_EQ(widgets().window, nullptr);
    // The window is gone but the applier is not; closing records that the run is to be ended and
    // not carried on.
    EXPECT_TRUE(wizard().state().closing);
    open_gate(scratch(), "ready"); // the password dialog would close now
    ASSERT_TRUE(finishes());
    // The applier found its input closed and did not get an order to start, so it leaves the
    // system as it was.
    EXPECT_EQ(file_text(answer_file), "EOF\n") << "no APPLY after closing";
    EXPECT_FALSE(wizard().state().committed);
    // The startup box was checked for this run. Since the package was not installed, no entry may
    // have been written for it.
    EXPECT_FALSE(std::filesystem::exists(startup_entry()));
}

} // namespace
} // namespace orv::setup::test
