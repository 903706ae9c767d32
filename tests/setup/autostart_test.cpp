// The user's autostart entry: which entries are the program's own, writing
// and removing them, and the enabled test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "orv/setup/autostart.h"
#include "orv/setup/failure.h"
#include "test_support.h"

namespace orv::setup {
namespace {

using test::file_text;
using test::failure_of;
using test::ScratchDirectory;
using test::write_file;

// Checks three calls on the autostart entry against each other: owned_startup judges raw text,
// startup writes or removes the file, and startup_enabled reads the state back. Two table-driven
// suites cover the judging, and StartupTest runs real files through a fresh scratch directory for
// each test. This text is the reference for all of them, spelled out by hand so that a change to
// startup_entry shows up as a failure.
constexpr const char* exact_entry =
    "[Desktop Entry]\nType=Application\nName=ORV Stream\nExec=orv-stream\nTerminal=false\n";

TEST(StartupEntry, IsTheExactEightyBytes) {
    EXPECT_EQ(startup_entry, exact_entry);
    // The five lines, newlines included, are 16 + 17 + 16 + 16 + 15 = 80 bytes.
    EXPECT_EQ(startup_entry.size(), 80u);
}

struct OwnedCase {
    const char* name;
    const char* text;
    bool owned;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const OwnedCase& c, std::ostream* out) { *out << c.name; }

class OwnedStartupTest : public ::testing::TestWithParam<OwnedCase> {};

TEST_P(OwnedStartupTest, JudgesTheFirstExecLine) {
    EXPECT_EQ(owned_startup(GetParam().text), GetParam().owned);
}

// The near misses fix the rule's edges: orv-streamer shares only a prefix, /opt has the right file
// name in the wrong directory, and TryExec= contains Exec= but not at the line start. The case
// names become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Entries, OwnedStartupTest,
    ::testing::Values(
        OwnedCase{"own_entry", exact_entry, true},
        OwnedCase{"full_path_with_option", "[Desktop Entry]\nExec=/usr/bin/orv-stream --minimized\n", true},
        OwnedCase{"quoted_full_path", "Exec=\"/usr/bin/orv-stream\" %U\n", true},
        OwnedCase{"tab_separated", "Exec=orv-stream\t--tray\n", true},
        OwnedCase{"env_wrapper", "[Desktop Entry]\nExec=env orv-stream\n", false},
        OwnedCase{"other_program", "Exec=/usr/bin/orv-streamer\n", false},
        OwnedCase{"other_directory", "Exec=/opt/orv-stream\n", false},
        OwnedCase{"no_exec_line", "[Desktop Entry]\nName=ORV Stream\n", false},
        OwnedCase{"exec_not_at_line_start", "TryExec=orv-stream\n X-Exec=orv-stream\n", false},
        OwnedCase{"only_first_exec_counts", "Exec=other\nExec=orv-stream\n", false},
        OwnedCase{"empty_exec", "Exec=\n", false},
        OwnedCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });


class StartupTest : public ::testing::Test {
protected:
    ScratchDirectory config_;
    // Initialised from config_, so it must stay declared after it.
    std::filesystem::path entry_ = startup_path(config_.path());
};

TEST_F(StartupTest, EnableCreatesTheDirectoryAndWritesTheEntryAtomically) {
    EXPECT_EQ(entry_, config_.path() / "autostart/orv-stream.desktop");
    startup(entry_, true);
    EXPECT_EQ(file_text(entry_), exact_entry);
    EXPECT_FALSE(std::filesystem::exists(entry_.string() + ".orv-setup-tmp")) << "temporary file left behind";
    struct stat info{};
    // lstat does not follow links, so the mode belongs to the entry itself. The assertion stops
    // the test here on failure, since info would hold only zeros.
    ASSERT_EQ(::lstat(entry_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(startup_enabled(entry_));
}

TEST_F(StartupTest, EnablingAHiddenOwnEntryRewritesIt) {
    // Owned because of its Exec line, yet switched off by Hidden=true, so enabling has to replace
    // the text rather than accept the existing file.
    write_file(entry_, "[Desktop Entry]\nExec=/usr/bin/orv-stream --tray\nHidden=true\n");
    EXPECT_FALSE(startup_enabled(entry_));
    startup(entry_, true);
    EXPECT_EQ(file_text(entry_), exact_entry);
    EXPECT_TRUE(startup_enabled(entry_));
}

TEST_F(StartupTest, DisableRemovesAnOwnEntryAndToleratesNone) {
    write_file(entry_, exact_entry);
    startup(entry_, false);
    EXPECT_FALSE(std::filesystem::exists(entry_));
    EXPECT_NO_THROW(startup(entry_, false));
    EXPECT_FALSE(startup_enabled(entry_));
}

TEST_F(StartupTest, AForeignEntryIsNeverTouched) {
    const std::string foreign = "[Desktop Entry]\nExec=env orv-stream\n";
    // The foreign text is written anew for each direction, so the second pass does not depend on
    // what the first left behind.
    for (const bool enable : {true, false}) {
        write_file(entry_, foreign);
        EXPECT_EQ(failure_of([&] { startup(entry_, enable); }), "startup_entry") << enable;
        EXPECT_EQ(file_text(entry_), foreign);
    }
    std::filesystem::remove(entry_);
    // exists() follows links and would report this one as absent, so the entry must be refused by
    // looking at the link itself.
    std::filesystem::create_symlink(config_.path() / "nowhere", entry_);
    EXPECT_EQ(failure_of([&] { startup(entry_, true); }), "startup_entry") << "dangling link";
    std::filesystem::remove(entry_);
    // The first line alone would make the entry owned; 16 + 16384 = 16400 bytes make it too large
    // to judge, so even disabling must leave it in place.
    write_file(entry_, "Exec=orv-stream\n" + std::string(16384, '#'));
    EXPECT_EQ(failure_of([&] { startup(entry_, false); }), "file_size");
    EXPECT_TRUE(std::filesystem::exists(entry_));
}

TEST_F(StartupTest, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
    const auto victim = config_.path() / "victim";
    write_file(victim, "precious\n");
    // startup has not run yet, so the link's parent directory must be made first.
    std::filesystem::create_directories(entry_.parent_path());
    std::filesystem::create_symlink(victim, entry_.string() + ".orv-setup-tmp");
    startup(entry_, true);
    EXPECT_EQ(file_text(victim), "precious\n");
    EXPECT_EQ(file_text(entry_), exact_entry);
    // Renaming the planted link into place would leave the entry as a link to victim.
    EXPECT_FALSE(std::filesystem::is_symlink(entry_));
}

TEST_F(StartupTest, AnEntryThatCannotBeWrittenFailsWithStartupWrite) {
    // A directory in the temporary file's place can be neither removed nor replaced.
    std::filesystem::create_directories(entry_.string() + ".orv-setup-tmp/inside");
    // The inner directory keeps the obstacle non-empty, so a plain remove fails on it.
    EXPECT_EQ(failure_of([&] { startup(entry_, true); }), "startup_write");
    EXPECT_FALSE(std::filesystem::exists(entry_));
}

struct EnabledCase {
    const char* name;
    const char* text; // nullptr: a directory at the entry's place
    bool enabled;
};

void PrintTo(const EnabledCase& c, std::ostream* out) { *out << c.name; }

class StartupEnabledTest : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(StartupEnabledTest, CountsOnlyVisibleOwnEntries) {
    ScratchDirectory config;
    const auto entry = startup_path(config.path());
    // Only a null pointer selects the directory; an empty string would still write a file.
    if (GetParam().text == nullptr)
        std::filesystem::create_directories(entry);
    else
        write_file(entry, GetParam().text);
    EXPECT_EQ(startup_enabled(entry), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StartupEnabledTest,
    ::testing::Values(EnabledCase{"own", exact_entry, true},
                      EnabledCase{"hidden", "Exec=orv-stream\nHidden=true\n", false},
                      EnabledCase{"gnome_disabled", "Exec=orv-stream\nX-GNOME-Autostart-enabled=false\n", false},
                      EnabledCase{"gnome_enabled", "Exec=orv-stream\nX-GNOME-Autostart-enabled=true\n", true},
                      EnabledCase{"hidden_false", "Exec=orv-stream\nHidden=false\n", true},
                      EnabledCase{"foreign", "Exec=env orv-stream\n", false},
                      EnabledCase{"directory", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orv::setup
