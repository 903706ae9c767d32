/*
 * Decodes PNG files with libpng, converts their pixels to luma pictures and holds the frame number
 * read from each picture against its file's name. Failure travels as an empty value: a file that
 * cannot be decoded gives empty pixels, those give an empty picture, and the folder check stops on
 * it.
 */
#include "snapshots.h"

#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orv::test {

Rgb read_png_rgb(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // Set between the two libpng calls, so that it converts whatever the file stores to three bytes
  // a pixel; PNG_IMAGE_SIZE below depends on it too.
  image.format = PNG_FORMAT_RGB;
  Rgb rgb{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, rgb.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  return rgb;
}

PictureRef luma_picture(const Rgb& rgb, std::uint32_t width, std::uint32_t height) {
  // I420 halves its chroma planes in both directions, hence the even sizes; the zero width is what
  // empty pixels arrive with.
  if (width % 2 || height % 2 || width == 0 || width > rgb.width || height > rgb.height) return {};
  auto picture = Picture::create(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p = rgb.at(x, y);
      // The weights add up to 219, so black becomes 16 and white 16 + 219 = 235. The 0.5 makes the
      // cast round instead of truncate.
      picture->plane(0)[static_cast<std::size_t>(y) * picture->stride(0) + x] =
          static_cast<std::uint8_t>(16 + (65.481 * p[0] + 128.553 * p[1] + 24.966 * p[2]) / 255 + 0.5);
    }
  }
  return picture;
}

PictureRef read_png(const std::filesystem::path& path) {
  const auto rgb = read_png_rgb(path);
  return luma_picture(rgb, rgb.width, rgb.height);
}

void expect_numbered_snapshots(const std::filesystem::path& folder, std::uint32_t width, std::uint32_t height,
                               std::uint32_t fps, std::uint32_t seconds) {
  std::uint32_t highest = 0;
  int snapshots = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".png") continue;
    ++snapshots;
    const auto picture = read_png(entry.path());
    ASSERT_TRUE(picture) << entry.path() << " is not a readable PNG picture";
    EXPECT_EQ(picture->width(), width);
    EXPECT_EQ(picture->height(), height);
    const auto number = read_number(*picture);
    ASSERT_TRUE(number.has_value()) << entry.path() << " carries no readable frame number";
    EXPECT_EQ(entry.path().filename().string(), "snapshot-" + std::to_string(*number) + ".png");
    // Directory order is unspecified, so the maximum is tracked rather than taken from the last
    // file.
    highest = std::max(highest, *number);
  }
  EXPECT_GE(snapshots, 2);
  // At 30 fps over 5 seconds the highest number must lie between 60 and 210.
  EXPECT_GE(highest, 2 * fps);
  EXPECT_LE(highest, (seconds + 2) * fps);
}

}  // namespace orv::test
