// orv-codec-probe: prints which encoders and decoders work for one video profile.
// Exit status 0 report printed, 1 error (text on standard error), 2 wrong arguments.
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "orv/video/command_line.h"
#include "orv/video/gst.h"
#include "orv/video/report.h"

namespace {

int run(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto profile = orv::video::read_profile(arguments);
  // Arguments are judged before GStreamer starts, so a wrong set returns 2 without that cost. Text
  // that is not a number throws instead and ends as status 1.
  if (!profile) return 2;
  GError* error = nullptr;
  if (!gst_init_check(&argc, &argv, &error)) {
    const std::string text = error != nullptr && error->message != nullptr ? error->message : "GStreamer failed to start";
    // The message is already copied into `text`, so the error can be freed before the throw.
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(text);
  }
  const orv::video::Matrix native = orv::video::gst::probe_device(*profile, false);
  const orv::video::Matrix rtp = orv::video::gst::probe_device(*profile, true);
  // Works from the native matrix alone; the RTP results play no part in it.
  const auto rate_control = orv::video::gst::rate_control(native);
  const std::string text = orv::video::report(native, rtp, rate_control, *profile).dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The text may still sit in the stdout buffer, so a failed write can surface as late as this
  // flush. The throw turns it into status 1.
  if (std::fflush(stdout) != 0) throw std::runtime_error("Report could not be written");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
