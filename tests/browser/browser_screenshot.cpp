// Makes a screenshot of the browser Player: the stage of the browser test
// (service, Host, headless Chromium), a few seconds of streaming, a pointer
// move so that the overlay counts input, then Chromium's own capture of the
// page as PNG.
//
//   browser_screenshot OUTPUT.png      (needs root for the network namespaces)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "browser_stage.h"
#include "page_picture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string decode_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto value = alphabet.find(c);
    if (value == std::string::npos) continue;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: browser_screenshot OUTPUT.png\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "orv-browser-shot-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  int status = 1;
  {
    orv::test::BrowserStage stage(folder);
    orv::test::StageShape shape;
    shape.width = 1280;
    shape.height = 720;
    shape.host_seconds = 30;
    if (!stage.start(shape) ||
        !stage.wait_until("window.orvPlayer && orvPlayer.stats && orvPlayer.stats.framesDecoded > 90", 45s)) {
      std::fprintf(stderr, "browser_screenshot: no picture:\n%s\n", stage.diagnostics().c_str());
    } else {
      stage.page_call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", 640}, {"y", 400}});
      std::this_thread::sleep_for(1s);
      const auto shot = stage.page_call("Page.captureScreenshot", {{"format", "png"}}, 20s);
      const auto number = orv::test::page_frame_number(stage);
      if (shot && shot->contains("data")) {
        std::ofstream(argv[1], std::ios::binary) << decode_base64(shot->at("data").get<std::string>());
        std::printf("browser_screenshot: %s (the picture showed frame %s)\n", argv[1],
                    number ? std::to_string(*number).c_str() : "?");
        status = 0;
      } else {
        std::fprintf(stderr, "browser_screenshot: no capture:\n%s\n", stage.diagnostics().c_str());
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
