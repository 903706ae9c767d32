#include "orv/setup/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "descriptor.h"
#include "line_channel.h"
#include "orv/setup/failure.h"
#include "orv/setup/staging.h"
#include "orv/setup/system.h"
#include "orv/updates/privileged.h"
#include "transaction.h"

namespace orv::setup {

namespace {

constexpr std::size_t copy_block = 65536;

// The invoking user as `pkexec` names it; only a root process started for an
// ordinary user may change the system.
std::string invoking_user() {
    if (::geteuid() != 0) throw Failure("authorization");
    const char* uid = std::getenv("PKEXEC_UID");
    if (uid == nullptr || *uid == '\0' || std::string(uid) == "0") throw Failure("authorization");
    return uid;
}

// The DIRECTORY argument made absolute against the current directory. A name
// ending in "/" or "/." makes lstat follow a symbolic link at its end; the
// checks below see the plain name instead, so such a link is refused like one
// written without them.
std::filesystem::path wizard_path(std::string_view text) {
    if (text.empty()) throw Failure("package");
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(text), error).lexically_normal();
    if (error) throw Failure("package");
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path;
}

// The wizard's directory must be a real directory of the invoking user. It is
// opened here, without following links, and the payload is opened through
// that descriptor, so renaming things in its path later cannot redirect the
// copy.
Descriptor open_directory(const std::filesystem::path& directory, const std::string& user) {
    struct stat info{};
    if (!directory.is_absolute() || ::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        std::to_string(info.st_uid) != user)
        throw Failure("package");
    Descriptor opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat same{};
    if (opened.get() < 0 || ::fstat(opened.get(), &same) != 0 || same.st_dev != info.st_dev ||
        same.st_ino != info.st_ino || same.st_uid != info.st_uid)
        throw Failure("package");
    return opened;
}

void check_operation(Operation op, const std::string& version) {
    const PackageState state = installed();
    const int comparison =
        !state.version.empty() && op != Operation::uninstall ? compare(version, state.version) : 0;
    if (!permitted(op, state.status, state.version, comparison)) throw Failure("version");
}

// Copies the delivered package into the staging directory; the copy is what
// gets validated and installed, so the user's file can change afterwards
// without effect.
void copy_payload(const Descriptor& directory, const std::filesystem::path& target, std::uint64_t size) {
    Descriptor in(::openat(directory.get(), payload_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) throw Failure("package");
    struct stat info{};
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size)
        throw Failure("package");
    Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw Failure("package");
    std::vector<char> block(copy_block);
    std::uint64_t copied = 0;
    while (true) {
        const ssize_t got = ::read(in.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure("package");
        if (got == 0) break;
        copied += static_cast<std::uint64_t>(got);
        if (copied > size) throw Failure("package"); // grew while being copied
        if (!write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(got)))) throw Failure("package");
    }
    const bool in_closed = in.close();
    if (!out.close() || !in_closed) throw Failure("package");
}

} // namespace

std::vector<std::string> transaction_command(Operation op, const std::filesystem::path& staged) {
    if (op == Operation::uninstall) return {"/usr/bin/dpkg", "--remove", std::string(host_package)};
    std::vector<std::string> command{"/usr/bin/apt-get", "-o",           "DPkg::Lock::Timeout=0",
                                     "-o",               "Dpkg::Use-Pty=0", "--assume-yes",
                                     "--no-remove",      "install"};
    if (op == Operation::repair) command.emplace_back("--reinstall");
    command.push_back(staged.string());
    return command;
}

void confirm(Operation op, const std::string& version) {
    const PackageState state = installed();
    const bool done = op == Operation::uninstall ? state.status != "installed"
                                                 : state.status == "installed" && state.version == version;
    if (!done) throw Failure("transaction");
}

int apply(const std::filesystem::path& directory, Operation op, const std::string& version,
          const std::string& digest, std::uint64_t size) {
    timespec started{};
    ::clock_gettime(CLOCK_REALTIME, &started);
    const std::string user = invoking_user();
    // From here on nothing of the caller's but the arguments counts, and no
    // signal of the caller's can end the run halfway.
    orv::updates::native::enter_privileged();
    orv::updates::native::sweep(staging_pattern, started);
    if (!orv::updates::native::file_size_unlimited()) throw Failure("transaction");
    const Descriptor wizard_directory = open_directory(directory, user);
    if (!supported()) throw Failure("unsupported");
    if (apps_running("/proc")) throw Failure("running");
    if (package_busy()) throw Failure("busy");
    check_operation(op, version);

    Staging staging;
    std::filesystem::path staged;
    if (op != Operation::uninstall) {
        staging.create();
        staged = staging.path() / "package.deb";
        if (!enough_space(size)) throw Failure("space");
        copy_payload(wizard_directory, staged, size);
        validate(staged, version, digest, size);
    }

    if (!write_line("ORV-SETUP:READY")) return not_confirmed; // nobody is there to confirm
    const auto answer = read_line(64);
    if (!answer || *answer != "APPLY") return not_confirmed;

    // The world may have changed while the wizard asked the user.
    if (apps_running("/proc")) throw Failure("running");
    if (package_busy()) throw Failure("busy");
    check_operation(op, version);

    // The environment is already the fixed one with DEBIAN_FRONTEND and
    // LC_ALL (enter_privileged).
    write_line("ORV-SETUP:STAGE:application");
    run_transaction(transaction_command(op, staged));
    confirm(op, version);
    write_line("ORV-SETUP:RESULT:success");
    return 0;
}

int apply_command(std::string_view directory, std::string_view operation_text, const ExpectedPayload& payload) {
    try {
        const Operation op = operation(operation_text);
        return apply(wizard_path(directory), op, payload.version, payload.digest, payload.size);
    } catch (const std::exception& failure) {
        // A system message can carry outside text (a path); it never becomes
        // a protocol line of its own.
        write_line("ORV-SETUP:ERROR:" + escaped(failure.what()));
        return 1;
    }
}

} // namespace orv::setup
