#pragma once
// Every text the wizard shows, in English and Indonesian.
#include <string_view>

#include "orv/setup/operation.h"

namespace orv::setup {

enum class Text {
    // common
    title,
    cancel,
    back,
    continue_,
    details,
    // welcome page
    welcome,
    intro,
    included,
    android_note,
    store,
    // checking page
    checking,
    operating_system,
    architecture,
    package_integrity,
    verified,
    integrity_failed,
    installed_version,
    not_installed,
    package_manager,
    running,
    busy,
    check_again,
    cancel_update,
    // options page
    options,
    installer_version,
    latest_installer,
    repair_note,
    startup,
    // confirm page
    uninstall_note,
    cancel_uninstall_page,
    start_at_sign_in,
    on,
    off,
    admin_note,
    not_granted,
    retry,
    // progress, done and error pages
    wait,
    launch,
    restart,
    finish,
    close,
    try_again,
    download_page,
    // stages
    preparing,
    installing_dependencies,
    finishing,
};

// What an operation's texts are used for.
enum class OperationText {
    confirm_heading,
    action,         // confirm page's primary button and, except for uninstall, the stage text
    stage,          // stage text of the progress page
    progress_heading,
    done_heading,
    question,       // confirmation dialog
    continue_button,
    cancel_button,
    entry,          // entry of the operation choice
};

std::string_view text(Text which, bool indonesian);
std::string_view operation_text(OperationText use, Operation op, bool indonesian);
// The error page's message for a failure key; "startup" has its own page.
std::string_view error_text(std::string_view key, bool indonesian);
// The "startup" failure's message after the package operation succeeded.
std::string_view startup_failure_text(Operation op, bool indonesian);

// Indonesian when the first of LC_ALL, LC_MESSAGES and LANG that is set and
// not empty begins with "id".
bool indonesian_locale();

} // namespace orv::setup
