// A host application developer's path, tried for real: the libraries, headers,
// pkg-config files and CMake package from `cmake --install` into a prefix that
// is then moved elsewhere, and from the host package the setup program
// delivers. The C example is built against each with pkg-config and with
// find_package, and run in this process's private network to a bound session
// with a message delivered; its video build (liborv-gst) also streams real
// pictures from the Host to the Player.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "isolated_network.h"

extern char** environ;

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// A program's exit status and everything it wrote to stdout and stderr.
struct Ran {
  int status = -1;  // exit status; -1 when it did not end normally or in time
  std::string output;
};

// Runs `command` (argv[0] looked up in PATH) with `extra` added to the
// environment; killed after `limit`.
Ran run(const std::vector<std::string>& command, const std::vector<std::string>& extra = {},
        std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<std::string> environment(extra);
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> argv, envp;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  Ran ran;
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    ran.output = "cannot start " + command[0];
    return ran;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd readable{pipe_ends[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[4096];
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ran.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timed_out && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  if (timed_out) ran.output += "\n(killed after " + std::to_string(limit.count()) + " s)";
  return ran;
}

// A temporary folder, removed with everything in it.
struct TemporaryFolder {
  fs::path path;
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "orv-host-example-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Every entry under `root`, relative; a symbolic link with "-> " and the name
// of the file it finally leads to ("-> ?" when it leads nowhere or outside
// the folder of the link).
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) continue;
    auto name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      std::error_code error;
      const auto target = fs::canonical(entry.path(), error);
      const bool beside = !error && target.parent_path() == fs::canonical(entry.path().parent_path());
      name += " -> " + (beside ? target.filename().string() : std::string("?"));
    }
    entries.insert(name);
  }
  return entries;
}

// The SONAME recorded in a shared object, read by binutils.
std::string soname(const fs::path& library) {
  const auto read = run({"readelf", "-d", library.string()});
  std::smatch match;
  return std::regex_search(read.output, match, std::regex(R"(Library soname: \[([^\]]+)\])")) ? match[1].str() : "";
}

std::string random_word() {
  std::random_device source;
  return "delivered-" + std::to_string(source()) + "-" + std::to_string(source());
}

// Builds the example against `prefix` (whose libraries are in `libdir`) with
// pkg-config and with find_package, and runs both builds to a bound session.
void build_and_run_example(const fs::path& prefix, const fs::path& libdir, const fs::path& work) {
  const fs::path example = ORV_EXAMPLE_SOURCE;
  const std::string pkg_config_path = "PKG_CONFIG_PATH=" + (libdir / "pkgconfig").string();
  const auto flags = run({"pkg-config", "--cflags", "--libs", "orv-webrtc", "orv-signaling"},
                         {pkg_config_path, "PKG_CONFIG_LIBDIR=/nonexistent"});
  ASSERT_EQ(flags.status, 0) << flags.output;
  // The folders pkg-config names are the prefix's.
  std::set<fs::path> folders;
  std::istringstream answer(flags.output);
  for (std::string word; answer >> word;) {
    if (word.starts_with("-I") || word.starts_with("-L")) folders.insert(fs::weakly_canonical(word.substr(2)));
  }
  EXPECT_EQ(folders, (std::set<fs::path>{fs::canonical(prefix / "include"), fs::canonical(libdir)})) << flags.output;

  // cc host_example.c event_fields.c sha256.c $(pkg-config --cflags --libs orv-webrtc orv-signaling)
  const auto with_pkg_config = work / "orv-host-example-pkg-config";
  std::vector<std::string> cc = {"cc", "-Wall", "-Wextra", "-Werror", "-o", with_pkg_config.string()};
  for (const char* source : {"host_example.c", "event_fields.c", "sha256.c"}) cc.push_back((example / source).string());
  std::istringstream words(flags.output);
  for (std::string word; words >> word;) cc.push_back(word);
  const auto compiled = run(cc);
  ASSERT_EQ(compiled.status, 0) << compiled.output;

  // The video build: cc -DORV_EXAMPLE_VIDEO ... $(pkg-config --cflags --libs orv-gst orv-signaling);
  // orv-gst brings orv-webrtc along.
  const auto gst_flags = run({"pkg-config", "--cflags", "--libs", "orv-gst", "orv-signaling"},
                             {pkg_config_path, "PKG_CONFIG_LIBDIR=/nonexistent"});
  ASSERT_EQ(gst_flags.status, 0) << gst_flags.output;
  EXPECT_NE(gst_flags.output.find("-lorv-gst"), std::string::npos) << gst_flags.output;
  EXPECT_NE(gst_flags.output.find("-lorv_webrtc"), std::string::npos) << gst_flags.output;
  const auto video_with_pkg_config = work / "orv-host-video-example-pkg-config";
  std::vector<std::string> video_cc = {"cc", "-Wall", "-Wextra", "-Werror", "-DORV_EXAMPLE_VIDEO", "-o",
                                       video_with_pkg_config.string()};
  for (const char* source : {"host_example.c", "event_fields.c", "sha256.c"}) {
    video_cc.push_back((example / source).string());
  }
  std::istringstream gst_words(gst_flags.output);
  for (std::string word; gst_words >> word;) video_cc.push_back(word);
  const auto video_compiled = run(video_cc);
  ASSERT_EQ(video_compiled.status, 0) << video_compiled.output;

  // The example's own CMake project, find_package(OrvStream).
  const auto build = work / "cmake-build";
  const auto configured = run({ORV_CMAKE_COMMAND, "-S", example.string(), "-B", build.string(),
                               "-DCMAKE_PREFIX_PATH=" + prefix.string(), "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"});
  ASSERT_EQ(configured.status, 0) << configured.output;
  const auto built = run({ORV_CMAKE_COMMAND, "--build", build.string()});
  ASSERT_EQ(built.status, 0) << built.output;

  struct Program {
    const char* name;
    fs::path path;
    std::vector<std::string> environment;
    bool video;
  } programs[] = {
      {"pkg-config build", with_pkg_config, {"LD_LIBRARY_PATH=" + libdir.string()}, false},
      {"find_package build", build / "orv-host-example", {}, false},
      {"pkg-config video build", video_with_pkg_config, {"LD_LIBRARY_PATH=" + libdir.string()}, true},
      {"find_package video build", build / "orv-host-video-example", {}, true},
  };
  for (const auto& program : programs) {
    // Loaded from the prefix, not from the build tree.
    const auto libraries = run({"ldd", program.path.string()}, program.environment);
    EXPECT_NE(libraries.output.find((libdir / "liborv_webrtc.so.3").string()), std::string::npos)
        << program.name << "\n" << libraries.output;
    EXPECT_NE(libraries.output.find((libdir / "liborv-signaling.so.2").string()), std::string::npos)
        << program.name << "\n" << libraries.output;
    if (program.video) {
      EXPECT_NE(libraries.output.find((libdir / "liborv-gst.so.1").string()), std::string::npos)
          << program.name << "\n" << libraries.output;
    }

    const auto message = random_word();
    const auto started = std::chrono::steady_clock::now();
    const auto session = run({program.path.string(), host_address, player_address, message}, program.environment,
                             std::chrono::seconds(40));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(session.status, 0) << program.name << "\n" << session.output;
    // Both peers reported "bound" with the same digest, and each side's
    // on_stream_data saw the other's message.
    std::smatch digest;
    ASSERT_TRUE(std::regex_search(session.output, digest, std::regex(R"re(host: \{"binding_digest":"([0-9a-f]{64})","event":"bound")re")))
        << program.name << "\n" << session.output;
    EXPECT_NE(session.output.find("player: {\"binding_digest\":\"" + digest[1].str() + "\",\"event\":\"bound\""),
              std::string::npos)
        << session.output;
    EXPECT_NE(session.output.find("host: received " + std::to_string(message.size()) +
                                  " bytes on stream c0000000000000000000000000000001: " + message + "\n"),
              std::string::npos)
        << session.output;
    EXPECT_NE(session.output.find("player: received 19 bytes on stream c0000000000000000000000000000001: "
                                  "hello from the host\n"),
              std::string::npos)
        << session.output;
    EXPECT_NE(session.output.find("\"event\":\"closed\",\"reason\":\"LOCAL_CANCELLED\""), std::string::npos)
        << session.output;
    if (program.video) {
      // The Player counted at least 30 decoded pictures of at least 4 of the
      // Host's 6 brightness levels (the exit status says so too).
      std::smatch shown;
      ASSERT_TRUE(std::regex_search(session.output, shown,
                                    std::regex(R"(player: (\d+) pictures shown, (\d) of 6 brightness levels)")))
          << program.name << "\n" << session.output;
      EXPECT_GE(std::stoi(shown[1]), 30) << session.output;
      EXPECT_GE(std::stoi(shown[2]), 4) << session.output;
      std::printf("%s: %s pictures shown, %s of 6 levels\n", program.name, shown[1].str().c_str(),
                  shown[2].str().c_str());
    }
    std::printf("%s: session ran in %.1f s\n", program.name, seconds);
  }
}

std::set<std::string> library_entries(const std::string& libdir) {
  const std::string webrtc = "liborv_webrtc.so.3." ORV_VERSION_MINOR_PATCH;
  const std::string signaling = "liborv-signaling.so.2." ORV_VERSION_MINOR_PATCH;
  const std::string gst = "liborv-gst.so.1." ORV_VERSION_MINOR_PATCH;
  return {libdir + "/" + gst,
          libdir + "/liborv-gst.so.1 -> " + gst,
          libdir + "/liborv-gst.so -> " + gst,
          libdir + "/pkgconfig/orv-gst.pc",
          libdir + "/" + webrtc,
          libdir + "/liborv_webrtc.so.3 -> " + webrtc,
          libdir + "/liborv_webrtc.so -> " + webrtc,
          libdir + "/" + signaling,
          libdir + "/liborv-signaling.so.2 -> " + signaling,
          libdir + "/liborv-signaling.so -> " + signaling,
          libdir + "/pkgconfig/orv-webrtc.pc",
          libdir + "/pkgconfig/orv-signaling.pc",
          libdir + "/cmake/OrvStream/OrvStreamConfig.cmake",
          libdir + "/cmake/OrvStream/OrvStreamConfigVersion.cmake"};
}

TEST(HostApplication, InstalledPrefixMovedElsewhereBuildsAndRunsTheExample) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  TemporaryFolder work;
  ASSERT_FALSE(work.path.empty());
  const auto installed = work.path / "installed";
  const auto install = run({ORV_CMAKE_COMMAND, "--install", ORV_BUILD_DIR, "--prefix", installed.string()});
  ASSERT_EQ(install.status, 0) << install.output;

  // The whole install: libraries with their version links, headers under
  // orv/, development files, programs, the setup folder; nothing else.
  auto expected = library_entries("lib");
  for (const char* entry : {"include/orv/orv_webrtc.h", "include/orv/signaling.h", "include/orv/gst_backend.h",
                            "bin/orv-codec-probe",
                            "bin/orv-update-helper", "orv-setup/orv-setup", "orv-setup/orv-stream.deb",
                            "orv-setup/assets/logo.png", "orv-setup/assets/Outfit-Regular.ttf",
                            "orv-setup/assets/Outfit-SemiBold.ttf"}) {
    expected.insert(entry);
  }
  EXPECT_EQ(tree(installed), expected);
  EXPECT_EQ(soname(installed / "lib/liborv_webrtc.so"), "liborv_webrtc.so.3");
  EXPECT_EQ(soname(installed / "lib/liborv-signaling.so"), "liborv-signaling.so.2");
  EXPECT_EQ(soname(installed / "lib/liborv-gst.so"), "liborv-gst.so.1");

  // Relocated: nothing may point back at the install prefix.
  const auto moved = work.path / "moved";
  fs::rename(installed, moved);
  build_and_run_example(moved, moved / "lib", work.path);
}

TEST(HostApplication, HostPackageCarriesTheSameLayout) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  TemporaryFolder work;
  ASSERT_FALSE(work.path.empty());
  const auto root = work.path / "root";
  const auto unpacked = run({"dpkg-deb", "-x", ORV_SETUP_PAYLOAD, root.string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  const auto entries = tree(root / "usr");
  for (const auto& entry : library_entries("lib/x86_64-linux-gnu")) EXPECT_TRUE(entries.count(entry)) << entry;
  for (const char* header : {"include/orv/orv_webrtc.h", "include/orv/signaling.h", "include/orv/gst_backend.h"}) {
    EXPECT_TRUE(entries.count(header)) << header;
  }
  // The sample host application as /usr/bin/orv-stream: no run path into the
  // build tree (readelf's reading), and it starts on the package's own library.
  for (const char* program : {"bin/orv-stream", "bin/orv-codec-probe", "bin/orv-update-helper"}) {
    EXPECT_TRUE(entries.count(program)) << program;
  }
  const auto dynamic = run({"readelf", "-d", (root / "usr/bin/orv-stream").string()});
  ASSERT_EQ(dynamic.status, 0) << dynamic.output;
  EXPECT_NE(dynamic.output.find("liborv_webrtc.so.3"), std::string::npos) << dynamic.output;
  EXPECT_EQ(dynamic.output.find("RUNPATH"), std::string::npos) << dynamic.output;
  EXPECT_EQ(dynamic.output.find("RPATH"), std::string::npos) << dynamic.output;
  const auto help = run({(root / "usr/bin/orv-stream").string(), "--help"},
                        {"LD_LIBRARY_PATH=" + (root / "usr/lib/x86_64-linux-gnu").string()});
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_TRUE(help.output.starts_with("Usage:\n  orv-stream host")) << help.output;
  build_and_run_example(root / "usr", root / "usr/lib/x86_64-linux-gnu", work.path);
}

}  // namespace
}  // namespace orv::test
