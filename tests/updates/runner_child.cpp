// Child program for the runner tests. The first argument picks the behaviour:
//   write N STATUS   write N bytes ('a' + i % 26) to standard output, exit STATUS
//   interleave       write "out1" to stdout, "err1" to stderr, "out2" to stdout, exit 0
//   stdin            read standard input to its end, print the byte count, exit 0
//   descriptors      print the open descriptor numbers (from /proc/self/fd), exit 0
//   arguments        print each argument (argv[0] included) on its own line, exit 0
//   environment NAME print the value of NAME (or "<unset>"), exit 0
//   killed           write "partial", then raise SIGKILL
//   signals          print the SigBlk and SigIgn lines of /proc/self/status and
//                    "session leader" or "in the caller's session", exit 0
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void put(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) std::exit(90);
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 99;
  const std::string mode = argv[1];
  if (mode == "write" && argc == 4) {
    const long count = std::strtol(argv[2], nullptr, 10);
    std::string text;
    for (long i = 0; i < count; ++i) text.push_back(static_cast<char>('a' + i % 26));
    put(1, text);
    return std::atoi(argv[3]);
  }
  if (mode == "interleave") {
    put(1, "out1\n");
    put(2, "err1\n");
    put(1, "out2\n");
    return 0;
  }
  if (mode == "stdin") {
    char block[256];
    long total = 0;
    ssize_t got;
    while ((got = ::read(0, block, sizeof block)) > 0) total += got;
    put(1, std::to_string(total) + (got < 0 ? " error" : "") + "\n");
    return 0;
  }
  if (mode == "descriptors") {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 98;
    const int own = ::dirfd(dir);
    std::string list;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own) continue;
      list += entry->d_name;
      list += "\n";
    }
    ::closedir(dir);
    put(1, list);
    return 0;
  }
  if (mode == "arguments") {
    for (int i = 0; i < argc; ++i) put(1, std::string(argv[i]) + "\n");
    return 0;
  }
  if (mode == "environment" && argc == 3) {
    const char* value = std::getenv(argv[2]);
    put(1, value ? value : "<unset>");
    return 0;
  }
  if (mode == "signals") {
    std::ifstream status("/proc/self/status");
    std::string text;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) text += line + "\n";
    }
    text += ::getsid(0) == ::getpid() ? "session leader\n" : "in the caller's session\n";
    put(1, text);
    return 0;
  }
  if (mode == "killed") {
    put(1, "partial");
    std::raise(SIGKILL);
    return 97;
  }
  return 99;
}
