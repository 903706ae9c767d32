/*
 * Compares the record sizes and epoch offsets that C functions report with those C++ computes from
 * the same header, so a layout that differs between the two languages fails here instead of
 * corrupting data passed across.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "orv_webrtc.h"

extern "C" {
std::size_t orv_test_c_frame_size(void);
std::size_t orv_test_c_encoded_size(void);
std::size_t orv_test_c_frame_epoch_offset(void);
std::size_t orv_test_c_encoded_epoch_offset(void);
std::size_t orv_test_c_callbacks_size(void);
}

TEST(Header, CAndCppSeeTheSameRecords) {
  EXPECT_EQ(orv_test_c_frame_size(), sizeof(orv_webrtc_frame));
  EXPECT_EQ(orv_test_c_encoded_size(), sizeof(orv_webrtc_encoded));
  EXPECT_EQ(orv_test_c_frame_epoch_offset(), offsetof(orv_webrtc_frame, epoch));
  EXPECT_EQ(orv_test_c_encoded_epoch_offset(), offsetof(orv_webrtc_encoded, epoch));
  EXPECT_EQ(orv_test_c_callbacks_size(), sizeof(orv_webrtc_callbacks));
}
