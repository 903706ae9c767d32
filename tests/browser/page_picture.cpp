/*
 * Reads the number of the frame a page is showing. A script run through `BrowserStage::evaluate`
 * copies the video into a canvas and returns its pixels as base64; these are decoded, turned into
 * a luma plane and passed to `read_number`. An empty picture stands for each failure on the way.
 */
#include "page_picture.h"

#include <string>
#include <vector>

namespace orv::test {

namespace {

// RGBA pixels of the video's current frame, base64-encoded.
constexpr const char* grab = R"js((() => {
  const video = document.querySelector("video");
  if (!video || !video.videoWidth) return null;
  const canvas = document.createElement("canvas");
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(video, 0, 0);
  const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
  let text = "";
  for (let i = 0; i < pixels.length; i += 32768) text += String.fromCharCode.apply(null, pixels.subarray(i, i + 32768));
  return { width: canvas.width, height: canvas.height, rgba: btoa(text) };
})())js";

// Collects six bits per character and emits three bytes for every four. "TWE=" leaves three
// characters, 18 bits, whose upper 16 become the bytes of "Ma".
std::vector<std::uint8_t> from_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto value = alphabet.find(c);
    if (value == std::string::npos) continue;  // padding
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
      bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      bytes.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Three leftover characters hold two bytes and two spare bits; two hold one byte and four spare
  // bits.
  if (count == 3) {
    bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
  } else if (count == 2) {
    bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
  }
  return bytes;
}

}  // namespace

PictureRef page_picture(BrowserStage& stage) {
  const auto grabbed = stage.evaluate(grab);
  // The script answers null while there is no video element or its size is still unknown.
  if (!grabbed || !grabbed->is_object()) return {};
  const auto width = grabbed->value("width", 0u), height = grabbed->value("height", 0u);
  const auto rgba = from_base64(grabbed->value("rgba", ""));
  // Sizes must be even and the bytes complete: 640 by 360 needs 921600. The 4ull keeps the product
  // in 64 bits.
  if (width < 2 || height < 2 || width % 2 || height % 2 || rgba.size() != 4ull * width * height) return {};
  auto picture = Picture::create(width, height);
  // BT.601 studio-range luma, as the Host's stamp is drawn in luma only.
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p = &rgba[4 * (static_cast<std::size_t>(y) * width + x)];
      // The weights add up to 219, so black becomes 16 and white 235; the 0.5 rounds to nearest
      // before the cast cuts off the fraction. Only plane 0 is written.
      picture->plane(0)[static_cast<std::size_t>(y) * picture->stride(0) + x] =
          static_cast<std::uint8_t>(16 + (65.481 * p[0] + 128.553 * p[1] + 24.966 * p[2]) / 255 + 0.5);
    }
  }
  return picture;
}

std::optional<std::uint32_t> page_frame_number(BrowserStage& stage) {
  const auto picture = page_picture(stage);
  if (!picture) return std::nullopt;
  return read_number(*picture);
}

}  // namespace orv::test
