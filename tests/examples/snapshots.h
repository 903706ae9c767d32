// What an orv-stream Player leaves behind, read back without the tool's help:
// its PNG snapshots decoded with libpng, and the frame numbers their pixels
// carry.
#pragma once

#include <cstdint>
#include <filesystem>

#include "test_pictures.h"
#include "x_screen.h"

namespace orv::test {

// A PNG file's pixels; empty when it is not a readable PNG file.
Rgb read_png_rgb(const std::filesystem::path& path);
// The top-left `width` x `height` of RGB pixels as an I420 picture (BT.601
// studio-range luma; the number stamp lives in luma only); empty when the
// size is odd or larger than the pixels.
PictureRef luma_picture(const Rgb& rgb, std::uint32_t width, std::uint32_t height);
// A whole PNG file as such a picture.
PictureRef read_png(const std::filesystem::path& path);

// Checks the snapshots in `folder` of a Player that streamed `seconds` at
// `fps`: at least two, each `width` x `height`, each named after the frame
// number its pixels carry, the highest well past the first second and no
// later than the Host could have drawn.
void expect_numbered_snapshots(const std::filesystem::path& folder, std::uint32_t width, std::uint32_t height,
                               std::uint32_t fps, std::uint32_t seconds);

}  // namespace orv::test
