// The wizard's context when it runs as the delivered program.
#include <glib.h>

#include "expected_payload.h"
#include "orv/setup/autostart.h"
#include "wizard.h"

namespace orv::setup {

WizardContext program_context() {
    WizardContext context;
    std::error_code error;
    context.program = std::filesystem::read_symlink("/proc/self/exe", error);
    context.directory = context.program.parent_path();
    context.startup_entry = startup_path(g_get_user_config_dir());
    context.payload = expected_payload();
    context.download_page = ORV_SETUP_DOWNLOAD_PAGE;
    context.store_page = ORV_SETUP_STORE_PAGE;
    return context;
}

} // namespace orv::setup
