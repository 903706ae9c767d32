// The picture the page's <video> element shows, drawn into a canvas of its
// own size by the test (not by the page) and read back as luma, so that the
// frame number stamped by the Host can be read with the harness's reader.
#pragma once

#include <cstdint>
#include <optional>

#include "browser_stage.h"
#include "test_pictures.h"

namespace orv::test {

// The current picture of the page's video element; nothing when it shows none.
PictureRef page_picture(BrowserStage& stage);

// Its stamped frame number, if readable.
std::optional<std::uint32_t> page_frame_number(BrowserStage& stage);

}  // namespace orv::test
