#pragma once
// The fixture of the wizard's in-process tests: a real `Wizard` on a private
// Xvfb display, driven through its buttons and signals, with background
// checks of chosen results and applier stand-ins that are real processes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "wizard_support.h"

namespace orv::setup::test {

class WizardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_gtk(); }
    void SetUp() override {
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", "C.UTF-8", 1);
        probe_.result = fresh_machine();
    }
    void TearDown() override { wizard_.reset(); }

    Wizard& open(std::vector<std::string> elevation = {"/nonexistent/pkexec"}) {
        wizard_ = std::make_unique<Wizard>(scratch_context(home_.path(), probe_, std::move(elevation)));
        return *wizard_;
    }
    Wizard& wizard() { return *wizard_; }
    const Wizard::Widgets& widgets() { return wizard_->widgets(); }
    GtkWidget* content() { return widgets().content; }
    std::string texts() { return joined(shown_texts(content())); }

    // A click as a user makes it: only on a visible, sensitive button.
    void press(GtkWidget* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(visible(button)) << label_of(button);
        ASSERT_TRUE(sensitive(button)) << label_of(button);
        gtk_button_clicked(GTK_BUTTON(button));
    }
    void press_primary() { press(widgets().primary); }
    bool reaches(Page page, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return pump_until([&] { return wizard_->state().page == page; }, limit);
    }
    // From the welcome page to the options page with the stand-in's result.
    void to_options() {
        press_primary();
        ASSERT_TRUE(pump_until([&] { return sensitive(widgets().primary); })) << texts();
        press_primary();
        ASSERT_EQ(wizard_->state().page, Page::options) << texts();
    }
    void choose(const std::string& operation) {
        GtkWidget* choice = find_widget(content(), GTK_TYPE_COMBO_BOX_TEXT);
        ASSERT_NE(choice, nullptr) << texts();
        ASSERT_TRUE(gtk_combo_box_set_active_id(GTK_COMBO_BOX(choice), operation.c_str())) << operation;
        pump_for(std::chrono::milliseconds(20)); // the page is drawn again from the main loop
    }
    void set_startup(bool on) {
        ASSERT_NE(widgets().startup_check, nullptr) << texts();
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widgets().startup_check), on);
    }
    std::filesystem::path startup_entry() const { return home_.path() / ".config/autostart/orv-stream.desktop"; }
    std::filesystem::path scratch() const { return home_.path(); }
    // The words the applier stand-in was started with.
    std::string applier_arguments() const { return file_text(home_.path() / "arguments"); }
    std::filesystem::path directory() const { return home_.path() / "wizard"; }

    ScratchDirectory home_;
    ProbeStandIn probe_;
    std::unique_ptr<Wizard> wizard_;
};

// A shell body that waits (at most ten seconds) until the test creates the
// file "gate-NAME" in the scratch directory.
inline std::string gate(const std::filesystem::path& scratch, const std::string& name) {
    return "i=0; while [ ! -e '" + (scratch / ("gate-" + name)).string() +
           "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n";
}
inline void open_gate(const std::filesystem::path& scratch, const std::string& name) {
    write_file(scratch / ("gate-" + name), "");
}

} // namespace orv::setup::test
