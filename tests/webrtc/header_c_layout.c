/* The interface header compiled as C: its static assertions hold there too,
   and the layout seen from C is reported to the C++ test. */
#include <stddef.h>

#include "orv_webrtc.h"

size_t orv_test_c_frame_size(void) { return sizeof(orv_webrtc_frame); }
size_t orv_test_c_encoded_size(void) { return sizeof(orv_webrtc_encoded); }
size_t orv_test_c_frame_epoch_offset(void) { return offsetof(orv_webrtc_frame, epoch); }
size_t orv_test_c_encoded_epoch_offset(void) { return offsetof(orv_webrtc_encoded, epoch); }
size_t orv_test_c_callbacks_size(void) { return sizeof(orv_webrtc_callbacks); }
