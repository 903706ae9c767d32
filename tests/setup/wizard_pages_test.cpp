// The wizard's pages before the privileged run: the language, the welcome
// and checking pages, the operation choice, the checks before the
// confirmation, the confirm page in both languages and going back.
#include <gtk/gtk.h>

#include "wizard_test_fixture.h"

namespace orv::setup::test {
namespace {

// Collects the ids of a combo box's rows in model order. Ids such as "repair" are not translated,
// so a test can compare them whatever language the page is in, and an extra, missing or reordered
// row shows up in the comparison.
std::vector<std::string> entries(GtkWidget* choice) {
    std::vector<std::string> ids;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(choice));
    // The id column is asked from the widget, so this helper does not depend on how
    // GtkComboBoxText lays out its model.
    const gint column = gtk_combo_box_get_id_column(GTK_COMBO_BOX(choice));
    GtkTreeIter row;
    // gtk_tree_model_get_iter_first returns FALSE for a model without rows, so an empty combo box
    // gives an empty vector instead of reading an unset iterator.
    for (gboolean more = gtk_tree_model_get_iter_first(model, &row); more; more = gtk_tree_model_iter_next(model, &row)) {
        // gtk_tree_model_get hands over a newly allocated copy of the string, which has to be
        // freed in each round. A row without an id yields null; it is recorded as an empty string,
        // because a std::string cannot be built from null, and g_free accepts null.
        gchar* id = nullptr;
        gtk_tree_model_get(model, &row, column, &id, -1);
        ids.emplace_back(id != nullptr ? id : "");
        g_free(id);
    }
    return ids;
}

// Covers the order LC_ALL, LC_MESSAGES, LANG, with an empty variable treated like an unset one. In
// the first case the empty LC_ALL is passed over and LANG=id_ID.UTF-8 gives Indonesian; in the
// second LC_ALL=en_US.UTF-8 wins over the same LANG. The bare "id" without a territory also counts
// as Indonesian, while de_DE and no variable at all fall back to English.
TEST_F(WizardTest, LanguageComesFromTheFirstLocaleVariableThatIsSet) {
    // A null pointer means the variable is removed from the environment and "" means it is set but
    // empty. The cases need both, because getenv tells them apart although the wizard must not.
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        bool indonesian;
    };
    for (const Case& c : {Case{"", nullptr, "id_ID.UTF-8", true}, Case{"en_US.UTF-8", nullptr, "id_ID.UTF-8", false},
                          Case{nullptr, "id_ID.UTF-8", "en_US.UTF-8", true}, Case{nullptr, "", "id", true},
                          Case{nullptr, nullptr, "de_DE.UTF-8", false}, Case{nullptr, nullptr, nullptr, false}}) {
        // setenv cannot take a null value, so null goes to unsetenv. The last argument makes
        // setenv overwrite; without it a value left by the previous case would stay in force.
        const auto set = [](const char* name, const char* value) {
            if (value == nullptr)
                ::unsetenv(name);
            else
                ::setenv(name, value, 1);
        };
        set("LC_ALL", c.lc_all);
        set("LC_MESSAGES", c.lc_messages);
        set("LANG", c.lang);
        // The variables have to be in place before this call, since the checks below look at the
        // language the new wizard starts in.
        open();
        const std::string what = std::string("LC_ALL=") + (c.lc_all ? c.lc_all : "(unset)") + " LANG=" +
                                 (c.lang ? c.lang : "(unset)");
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widgets().title)),
                  std::string(c.indonesian ? "Pemasangan ORV Stream" : "ORV Stream Setup")) << what;
        EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(widgets().window)),
                  std::string(c.indonesian ? "Pemasangan ORV Stream" : "ORV Stream Setup")) << what;
        // Row 0 of the language selector is English and row 1 Indonesian. The other tests switch
        // languages by these indexes, so reordering the rows would break them too.
        EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(widgets().language)), c.indonesian ? 1 : 0) << what;
        EXPECT_TRUE(shows(content(), c.indonesian ? "Selamat datang di ORV Stream" : "Welcome to ORV Stream")) << what;
    }
}

// Compares the complete list of shown texts, so an added, lost or moved label fails the test as
// well as a changed word. The same page is then checked again after the language is switched in
// place, without opening a new wizard.
TEST_F(WizardTest, WelcomePageInBothLanguages) {
    open();
    EXPECT_EQ(shown_texts(content()),
              (std::vector<std::string>{"Welcome to ORV Stream", "Stream between your PC, TV, and other devices.",
                                        "Host and Player included",
                                        "To stream to Android TV, you must install ORV Stream for Android on that TV.",
                                        "Get it on Google Play", "com.orv.stream"}));
    EXPECT_EQ(label_of(widgets().cancel), "Cancel");
    EXPECT_EQ(label_of(widgets().primary), "Continue");
    EXPECT_TRUE(visible(widgets().cancel));
    // This is the first page, so there is nothing to go back to.
    EXPECT_FALSE(visible(widgets().back));
    GtkWidget* link = find_widget(content(), GTK_TYPE_LINK_BUTTON);
    // Stops the test here if there is no link; the cast and the call on the next line need a real
    // widget.
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(gtk_link_button_get_uri(GTK_LINK_BUTTON(link)), std::string("https://orv-stream.invalid/store"));

    // GTK emits "changed" from within gtk_combo_box_set_active, so the wizard has handled the
    // switch when the call returns and the checks below need no pumping of the main loop.
    gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 1); // "Bahasa Indonesia"
    EXPECT_TRUE(wizard().state().indonesian);
    EXPECT_EQ(shown_texts(content()),
              (std::vector<std::string>{
                  "Selamat datang di ORV Stream", "Streaming antara PC, TV, dan perangkat lainnya.",
                  "Termasuk Host dan Player",
                  "Untuk streaming ke Android TV, Anda wajib memasang ORV Stream untuk Android pada TV tersebut.",
                  "Dapatkan di Google Play", "com.orv.stream"}));
    EXPECT_EQ(label_of(widgets().cancel), "Batal");
    EXPECT_EQ(label_of(widgets().primary), "Lanjutkan");
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widgets().title)), std::string("Pemasangan ORV Stream"));
}

// Holds the probe back so that the waiting state can be looked at without a race. While the check
// is pending the page has its heading and a spinner and the primary button is insensitive; the
// result rows and the button arrive together once the probe is released.
TEST_F(WizardTest, CheckingPageWaitsForTheBackgroundCheck) {
    // Has to be set before the check is started by press_primary; otherwise the probe could finish
    // before the waiting page is examined.
    probe_.hold = true;
    open();
    press_primary();
    EXPECT_EQ(wizard().state().page, Page::checking);
    // Just the heading: no result row may appear before there is a result.
    EXPECT_EQ(shown_texts(content()), std::vector<std::string>{"Checking your system"});
    EXPECT_NE(find_widget(content(), GTK_TYPE_SPINNER), nullptr);
    EXPECT_FALSE(sensitive(widgets().primary));
    // Runs the main loop for a while, so a timer that enabled the button too early would get the
    // chance to do so. Looking once right after the press would not show that.
    pump_for(std::chrono::milliseconds(400)); // a few timer ticks: still waiting
    EXPECT_FALSE(sensitive(widgets().primary));

    probe_.finish();
    // The result reaches the page through the main loop, so it has to be pumped after finish().
    // The button becoming sensitive is the sign that the check has ended, and several other tests
    // wait for the same sign.
    ASSERT_TRUE(pump_until([&] { return sensitive(widgets().primary); }, std::chrono::seconds(2)));
    // After the heading come five pairs of label and value, eleven texts in total. The order
    // matters, because a value is tied to its label here only by following it.
    EXPECT_EQ(shown_texts(content()),
              (std::vector<std::string>{"Checking your system", "Operating system", "Debian / Ubuntu", "Architecture",
                                        "amd64", "Package integrity", "Verified", "Installed version", "Not installed",
                                        "Package manager", "APT / dpkg"}));
    EXPECT_EQ(find_widget(content(), GTK_TYPE_SPINNER), nullptr);
    EXPECT_FALSE(visible(widgets().back));

    // Switching the language after the check has to render the finished result again in the new
    // words. Values such as "amd64" and "APT / dpkg" are the same in both languages.
    gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 1);
    EXPECT_EQ(shown_texts(content()),
              (std::vector<std::string>{"Memeriksa sistem", "Sistem operasi", "Debian / Ubuntu", "Arsitektur", "amd64",
                                        "Integritas paket", "Terverifikasi", "Versi terpasang", "Belum terpasang",
                                        "Pengelola paket", "APT / dpkg"}));
}

// An error key from the probe leads straight to the failure page. "unsupported" leaves the user
// with Close alone, while "transaction" also offers a retry, which has to start a second check.
TEST_F(WizardTest, AFailedBackgroundCheckEndsOnTheFailurePage) {
    struct Case {
        const char* key;
        const char* english;
        const char* indonesian;
        bool primary;
    };
    for (const Case& c :
         {Case{"unsupported", "This installer supports Debian/Ubuntu desktops on amd64.",
               "Installer ini mendukung desktop Debian/Ubuntu pada amd64.", false},
          Case{"transaction", "The operation could not be completed. Review the details before trying again.",
               "Proses tidak dapat diselesaikan. Periksa detail sebelum mencoba lagi.", true}}) {
        probe_.result.error = c.key;
        // Counts the checks started. It is reset for each case, so that the 2 expected further
        // down means the first check plus the retry of this case.
        probe_.started = 0;
        open();
        press_primary();
        ASSERT_TRUE(reaches(Page::failure)) << c.key;
        EXPECT_EQ(wizard().state().error_key, c.key);
        EXPECT_TRUE(shows(content(), c.english)) << texts();
        EXPECT_TRUE(shows(content(), "Show Details")) << texts();
        EXPECT_EQ(label_of(widgets().cancel), "Close");
        EXPECT_TRUE(visible(widgets().cancel));
        // There is no Back here, because the options page was not reached yet. Failures that come
        // after the options page do show it, as other tests check.
        EXPECT_FALSE(visible(widgets().back)) << c.key;
        EXPECT_EQ(visible(widgets().primary), c.primary) << c.key;
        gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 1);
        EXPECT_TRUE(shows(content(), c.indonesian)) << texts();
        EXPECT_EQ(label_of(widgets().cancel), "Tutup");
        if (c.primary) {
            EXPECT_EQ(label_of(widgets().primary), "Coba Lagi");
            press_primary(); // a new check
            EXPECT_EQ(wizard().state().page, Page::checking);
            // Read without pumping first, so the new check must have been started by the time the
            // button press returns.
            EXPECT_EQ(probe_.started, 2);
        }
    }
}

// A running application or a busy package manager is not a failure: the primary button turns into
// Check Again and starts another check. The cancel button depends on the machine, "Cancel Update"
// when a version is installed and plain "Cancel" on a fresh one.
TEST_F(WizardTest, RunningApplicationOrBusyPackageManagerAsksToCheckAgain) {
    struct Case {
        bool running;
        bool busy;
        bool installed;
        const char* text;
        const char* cancel;
    };
    for (const Case& c :
         {Case{true, false, true,
               "Close ORV Stream before continuing. Close it from its tray menu, then choose Check Again.",
               "Cancel Update"},
          Case{true, false, false,
               "Close ORV Stream before continuing. Close it from its tray menu, then choose Check Again.", "Cancel"},
          Case{false, true, false, "Another package installation is running. Wait for it to finish, then try again.",
               "Cancel"}}) {
        // Replaces the whole result, so the running and busy flags have to be set after it; the
        // other way round they would be lost.
        probe_.result = c.installed ? installed_machine("1.0.29", 0) : fresh_machine();
        probe_.result.running = c.running;
        probe_.result.busy = c.busy;
        probe_.started = 0;
        open();
        press_primary();
        ASSERT_TRUE(pump_until([&] { return sensitive(widgets().primary); })) << c.text;
        EXPECT_TRUE(shows(content(), c.text)) << texts();
        EXPECT_EQ(label_of(widgets().primary), "Check Again");
        EXPECT_EQ(label_of(widgets().cancel), c.cancel);
        press_primary();
        EXPECT_EQ(wizard().state().page, Page::checking);
        EXPECT_EQ(probe_.started, 2);
        EXPECT_EQ(probe_.stamps.back(), "1:2:3:4:5:6:7:") << "the finished check's stamp is handed on";
    }
    // The Indonesian texts of the running case.
    probe_.result = installed_machine("1.0.29", 0);
    probe_.result.running = true;
    ::setenv("LANG", "id_ID.UTF-8", 1);
    open();
    press_primary();
    ASSERT_TRUE(pump_until([&] { return sensitive(widgets().primary); }));
    EXPECT_TRUE(shows(content(), "Tutup ORV Stream sebelum melanjutkan. Tutup melalui menu tray, lalu pilih Periksa Lagi."))
        << texts();
    EXPECT_EQ(label_of(widgets().primary), "Periksa Lagi");
    EXPECT_EQ(label_of(widgets().cancel), "Batalkan Pembaruan");
    // The same wizard stays open here. Changing the probe's result between two checks shows that
    // Check Again replaces the old message with what the new check found, from "running" to
    // "busy".
    probe_.result.running = false;
    probe_.result.busy = true;
    press_primary();
    // The press has to make the button insensitive until the new check ends. If it stayed
    // sensitive, this wait could end at once and the text would be read from the old page.
    ASSERT_TRUE(pump_until([&] { return sensitive(widgets().primary); }));
    EXPECT_TRUE(shows(content(), "Pemasangan paket lain sedang berjalan. Tunggu hingga selesai, lalu coba lagi."))
        << texts();
}

TEST_F(WizardTest, TheOperationFollowsThePackageState) {
    struct Case {
        const char* what;
        ProbeResult result;
        Operation operation;
        std::vector<std::string> entries; // empty: no choice
        bool latest_link;
        const char* shown[2];             // the active entry in English and Indonesian
    };
    // A removed package whose configuration files dpkg still keeps. Its comparison is 1, just as
    // for the older version, yet the expected operation is install and not update, so the status
    // has to be looked at before the version.
    ProbeResult config_files = fresh_machine();
    config_files.status = "config-files";
    config_files.version = "1.0.20";
    config_files.comparison = 1;
    const std::vector<Case> cases{
        {"fresh machine", fresh_machine(), Operation::install, {}, false, {nullptr, nullptr}},
        {"same version", installed_machine("1.0.29", 0), Operation::repair, {"repair", "uninstall"}, false,
         {"Repair", "Perbaiki"}},
        {"older version", installed_machine("1.0.20", 1), Operation::update, {"update", "uninstall"}, false,
         {"Update", "Perbarui"}},
        {"newer version", installed_machine("1.0.40", -1), Operation::uninstall, {"uninstall"}, true,
         {"Uninstall", "Hapus Pemasangan"}},
        {"configuration left", config_files, Operation::install, {"install", "uninstall"}, false,
         {"Install", "Pasang"}},
    };
    for (const Case& c : cases) {
        // Copies the three fields that decide the operation and leaves the rest of the probe's
        // result as it was.
        probe_.result.status = c.result.status;
        probe_.result.version = c.result.version;
        probe_.result.comparison = c.result.comparison;
        open();
        to_options();
        EXPECT_EQ(wizard().state().operation, c.operation) << c.what;
        EXPECT_TRUE(shows(content(), "Installation options")) << texts();
        EXPECT_TRUE(shows(content(), "Installer version") && shows(content(), "1.0.29")) << texts();
        // Searches the page content, where the language selector does not count; otherwise the
        // fresh machine, which expects no combo box here, could not pass.
        GtkWidget* choice = find_widget(content(), GTK_TYPE_COMBO_BOX_TEXT);
        // A fresh machine gets no combo box and shows what is included instead. One possible
        // operation is not the reason by itself: the newer version also has a single entry,
        // "uninstall", and keeps its combo box.
        if (c.entries.empty()) {
            EXPECT_EQ(choice, nullptr) << c.what;
            EXPECT_TRUE(shows(content(), "Host and Player included")) << texts();
        } else {
            ASSERT_NE(choice, nullptr) << c.what;
            EXPECT_EQ(entries(choice), c.entries) << c.what;
            EXPECT_EQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(choice)), std::string(operation_name(c.operation)));
        }
        // Comparing two booleans checks both directions: the link must be there for the newer
        // version and absent for the other states. The repair hint and the startup box below are
        // checked in the same way.
        EXPECT_EQ(shows(content(), "Get the latest installer"), c.latest_link) << texts();
        EXPECT_EQ(shows(content(), "Reinstall this version to repair the installation. Your settings and paired "
                                   "devices will be kept."),
                  c.operation == Operation::repair)
            << texts();
        // The pointer itself tells whether the page has a startup box. Uninstalling offers none,
        // so code that uses startup_check has to test it for null first.
        EXPECT_EQ(widgets().startup_check != nullptr, c.operation != Operation::uninstall) << c.what;
        if (widgets().startup_check != nullptr) {
            EXPECT_EQ(label_of(widgets().startup_check), "Start ORV Stream when I sign in");
            EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widgets().startup_check))) << c.what;
        }
        EXPECT_TRUE(visible(widgets().back));
        if (c.shown[0] != nullptr) {
            EXPECT_TRUE(shows(content(), c.shown[0])) << texts();
            gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 1);
            EXPECT_TRUE(shows(content(), c.shown[1])) << texts();
        }
    }
}

// The chosen operation and the startup box must survive a language change. Without that, a user
// who switches language after choosing would go on with different settings than the ones picked.
TEST_F(WizardTest, OptionsInIndonesianKeepTheChoicesWhenTheLanguageChanges) {
    probe_.result = installed_machine("1.0.29", 0);
    open();
    to_options();
    choose("uninstall");
    EXPECT_EQ(wizard().state().operation, Operation::uninstall);
    // Has to come before set_startup, because the options page has no startup box while uninstall
    // is chosen.
    choose("repair");
    // Moves the box to off and then to on, so the value that must survive the language change is
    // the last one set and differs from the unchecked start.
    set_startup(false);
    set_startup(true);
    gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 1);
    EXPECT_EQ(wizard().state().operation, Operation::repair);
    ASSERT_NE(widgets().startup_check, nullptr);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widgets().startup_check)));
    EXPECT_EQ(label_of(widgets().startup_check), "Jalankan ORV Stream saat saya masuk");
    EXPECT_TRUE(shows(content(), "Pilihan pemasangan")) << texts();
    EXPECT_TRUE(shows(content(), "Versi installer")) << texts();
    EXPECT_TRUE(shows(content(), "Perbaiki")) << texts();
    EXPECT_TRUE(shows(content(), "Pasang ulang versi ini untuk memperbaiki pemasangan. Pengaturan dan perangkat "
                                 "berpasangan tetap disimpan."))
        << texts();
    EXPECT_EQ(label_of(widgets().back), "Kembali");
    // Works on the Indonesian page because rows are chosen by id and not by their visible text.
    choose("uninstall");
    EXPECT_TRUE(shows(content(), "Hapus Pemasangan")) << texts();
    // A newer installed version: the latest-installer link.
    probe_.result = installed_machine("1.0.40", -1);
    open();
    to_options();
    gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 1);
    EXPECT_TRUE(shows(content(), "Unduh installer terbaru")) << texts();
    GtkWidget* link = find_widget(content(), GTK_TYPE_LINK_BUTTON);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(gtk_link_button_get_uri(GTK_LINK_BUTTON(link)), std::string("https://orv-stream.invalid/download"));
}

// Leaving the options page depends on the operation. A payload that failed its check or a lack of
// space stops a repair on the failure page, but an uninstall needs neither, so the third case
// reaches the confirm page with both problems present and an empty error key.
TEST_F(WizardTest, OptionsGoOnOnlyWithAGoodPayloadAndRoom) {
    struct Case {
        const char* what;
        std::string payload_error;
        bool space;
        Operation operation;
        Page page;
        const char* key;
        const char* message;
        const char* primary;
    };
    for (const Case& c :
         {Case{"payload failed", "package", true, Operation::repair, Page::failure, "package",
               "This installer could not be verified. Download it again from the official website.",
               "Open Download Page"},
          Case{"no room", "", false, Operation::repair, Page::failure, "space",
               "There is not enough disk space to continue.", "Check Again"},
          Case{"uninstall with a bad payload and no room", "checksum", false, Operation::uninstall, Page::confirm, "",
               "Uninstall ORV Stream?", "Uninstall ORV Stream"}}) {
        // The same version is installed, so repair is already the active choice and just the
        // uninstall case has to choose something.
        probe_.result = installed_machine("1.0.29", 0);
        probe_.result.payload_error = c.payload_error;
        probe_.result.space = c.space;
        probe_.started = 0;
        open();
        press_primary();
        ASSERT_TRUE(pump_until([&] { return sensitive(widgets().primary); }));
        // A bad payload is mentioned on the checking page but does not stop the wizard there,
        // since the installed package can still be removed. The text must be absent when
        // payload_error is empty.
        EXPECT_EQ(shows(content(), "Unavailable for installation; uninstall is still available"),
                  !c.payload_error.empty())
            << texts();
        // This press leaves the checking page; the one after the choice leaves the options page,
        // and that is where the payload and the space are judged.
        press_primary();
        if (c.operation == Operation::uninstall) choose("uninstall");
        press_primary();
        EXPECT_EQ(wizard().state().page, c.page) << c.what;
        EXPECT_EQ(wizard().state().error_key, c.key) << c.what;
        EXPECT_TRUE(shows(content(), c.message)) << texts();
        EXPECT_EQ(label_of(widgets().primary), c.primary) << c.what;
        EXPECT_TRUE(visible(widgets().back)) << c.what;
        if (c.page == Page::failure) {
            press_primary(); // the download page, or a new check
            // The two failures have different primary buttons. For "package" the press opens the
            // download page, so the wizard stays on the failure page and the count stays at 1. For
            // "space" it starts a new check, so the page is checking and the count is 2.
            EXPECT_EQ(wizard().state().page, c.payload_error.empty() ? Page::checking : Page::failure) << c.what;
            EXPECT_EQ(probe_.started, c.payload_error.empty() ? 2 : 1) << c.what;
            // With a new check under way, the steps back below no longer apply: they expect the
            // result of the first check to be still on show.
            if (wizard().state().page == Page::checking) continue;
        }
        press(widgets().back); // 3 or 6 back to 2
        EXPECT_EQ(wizard().state().page, Page::options) << c.what;
        EXPECT_EQ(wizard().state().operation, c.operation) << c.what;
        press(widgets().back); // 2 back to 1, showing the last result without a new check
        EXPECT_EQ(wizard().state().page, Page::checking);
        EXPECT_TRUE(shows(content(), "Package manager")) << texts();
        EXPECT_EQ(probe_.started, 1) << c.what;
    }
}

// Compares the full confirm page for each operation. An install has no "Installed version" row
// because there is none, and an uninstall has no "Start at sign-in" row but tells what is removed
// and what is kept.
TEST_F(WizardTest, ConfirmPageByOperationInBothLanguages) {
    struct Case {
        Operation operation;
        std::vector<std::string> english;
        std::vector<std::string> indonesian;
        // Index 0 is the English label and index 1 the Indonesian one.
        const char* primary[2];
    };
    const std::vector<Case> cases{
        {Operation::install,
         {"Ready to install", "Installer version", "1.0.29", "Start at sign-in", "Off",
          "Administrator permission is required to make system changes."},
         {"Siap memasang", "Versi installer", "1.0.29", "Jalankan saat masuk", "Nonaktif",
          "Izin administrator diperlukan untuk mengubah sistem."},
         {"Install ORV Stream", "Pasang ORV Stream"}},
        {Operation::update,
         {"Ready to update", "Installer version", "1.0.29", "Installed version", "1.0.20", "Start at sign-in", "On",
          "Administrator permission is required to make system changes."},
         {"Siap memperbarui", "Versi installer", "1.0.29", "Versi terpasang", "1.0.20", "Jalankan saat masuk", "Aktif",
          "Izin administrator diperlukan untuk mengubah sistem."},
         {"Update ORV Stream", "Perbarui ORV Stream"}},
        {Operation::repair,
         {"Ready to repair", "Installer version", "1.0.29", "Installed version", "1.0.29", "Start at sign-in", "Off",
          "Administrator permission is required to make system changes."},
         {"Siap memperbaiki", "Versi installer", "1.0.29", "Versi terpasang", "1.0.29", "Jalankan saat masuk",
          "Nonaktif", "Izin administrator diperlukan untuk mengubah sistem."},
         {"Repair Installation", "Perbaiki Pemasangan"}},
        {Operation::uninstall,
         {"Uninstall ORV Stream?", "Installer version", "1.0.29", "Installed version", "1.0.29",
          "The application will be removed. Your settings and paired devices will be kept. The ORV Stream startup "
          "entry for your account will be removed.",
          "Administrator permission is required to make system changes."},
         {"Hapus ORV Stream?", "Versi installer", "1.0.29", "Versi terpasang", "1.0.29",
          "Aplikasi akan dihapus. Pengaturan dan perangkat berpasangan tetap disimpan. Entri startup ORV Stream untuk "
          "akun Anda akan dihapus.",
          "Izin administrator diperlukan untuk mengubah sistem."},
         {"Uninstall ORV Stream", "Hapus ORV Stream"}},
    };
    for (const Case& c : cases) {
        // Sets up the machine on which the wanted operation is the default one. Uninstall shares
        // the machine of repair and is chosen by hand below.
        if (c.operation == Operation::install) probe_.result = fresh_machine();
        if (c.operation == Operation::update) probe_.result = installed_machine("1.0.20", 1);
        if (c.operation != Operation::install && c.operation != Operation::update)
            probe_.result = installed_machine("1.0.29", 0);
        open();
        to_options();
        if (c.operation == Operation::uninstall) choose("uninstall");
        // Update is the one case with the box checked, which is why its startup row reads "On" or
        // "Aktif" and the rows of install and repair read "Off" or "Nonaktif".
        if (c.operation == Operation::update) set_startup(true);
        press_primary();
        ASSERT_EQ(wizard().state().page, Page::confirm);
        EXPECT_EQ(shown_texts(content()), c.english);
        EXPECT_EQ(label_of(widgets().primary), c.primary[0]);
        const bool uninstall = c.operation == Operation::uninstall;
        EXPECT_EQ(label_of(widgets().cancel), uninstall ? "Cancel Uninstall" : "Cancel");
        // Uninstalling is not the default answer.
        EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(widgets().window)),
                  uninstall ? widgets().cancel : widgets().primary);
        gtk_combo_box_set_active(GTK_COMBO_BOX(widgets().language), 1);
        EXPECT_EQ(shown_texts(content()), c.indonesian);
        EXPECT_EQ(label_of(widgets().primary), c.primary[1]);
        EXPECT_EQ(label_of(widgets().cancel), uninstall ? "Batalkan Penghapusan" : "Batal");
    }
}

} // namespace
} // namespace orv::setup::test
