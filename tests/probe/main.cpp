// The probe tests run against a private registry: a few real plugins of this machine
// plus the stand-in hardware elements below (syntax in fake_hardware.c).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "probe_environment.h"

namespace {
constexpr const char* in_process_elements =
    "vah264dec;"
    "varenderD129h264dec+path=/dev/dri/renderD129;"
    "varenderD130h264dec+render=/dev/dri/renderD130;"
    "vasofth264dec+software;"
    "vah265dec;"
    "vah264enc;"
    "vah265enc+path=+scuda=5;"
    "vaav1dec+nodevice;"
    "qsvh264enc+fixedrate;"
    "vaav1enc+norate;"
    "nvh264dec+cuda=3@b;"
    "nvh265dec+scuda=-1@b;"
    "nvav1dec+scuda=2@b;"
    "nvh264enc@b";
}  // namespace

int main(int argc, char** argv) {
  orv::video::testing::prepare_process(in_process_elements);
  testing::InitGoogleTest(&argc, argv);
  gst_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
