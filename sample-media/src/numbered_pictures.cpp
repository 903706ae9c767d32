/*
 * Makes I420 pictures that carry a readable number, and manages their lifetime by reference count.
 * The last release offers a picture to the core of its pool, which keeps it for the next acquire
 * or leaves it to be deleted. draw_numbered and read_number share one geometry and one block
 * layout, so a change to either must suit both. The ledger passes the address of its own entry as
 * the record's user pointer, and the static retain and release get back to the ledger through it.
 */
#include "orv/media/numbered_pictures.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orv::media {

namespace {

// A plain tally that orders no other memory, so relaxed operations are enough.
std::atomic<std::int64_t> pictures_alive{0};

// Adds 3 and clears the two low bits: 161 becomes 164, while 160 stays 160.
constexpr int round_up_4(std::uint32_t value) { return static_cast<int>((value + 3) & ~3u); }

}  // namespace

// The shared part of a pool: pictures find their way home through it even
// after the PicturePool object is gone.
struct PicturePoolCore {
  std::uint32_t width;
  std::uint32_t height;
  std::size_t keep;
  std::mutex mutex;
  // Cleared once, by the pool's destructor; after that take_back refuses every picture.
  bool open = true;               // guarded by mutex
  std::vector<Picture*> resting;  // guarded by mutex; each with a zero count

  // Takes back a picture whose last reference went; false when it should be
  // freed instead.
  bool take_back(Picture* picture) {
    std::lock_guard lock(mutex);
    // Tested under the same lock as the push, so a closing pool cannot empty the list just before
    // a picture is added to it. A keep of 0 recycles nothing.
    if (!open || resting.size() >= keep) return false;
    resting.push_back(picture);
    return true;
  }
  static Picture* make(std::uint32_t width, std::uint32_t height) { return new Picture(width, height); }
  static void adopt(Picture* picture, std::shared_ptr<PicturePoolCore> home) { picture->home_ = std::move(home); }
  static void destroy(Picture* picture) { delete picture; }
};

Picture::Picture(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) throw std::invalid_argument("picture size");
  stride_[0] = round_up_4(width);
  // For 162x90 the strides are 164 and 84, so the chroma planes start at 14760 and 18540 and the
  // buffer takes 22320 bytes.
  stride_[1] = stride_[2] = round_up_4((width + 1) / 2);
  offset_[0] = 0;
  offset_[1] = static_cast<std::size_t>(stride_[0]) * height;
  offset_[2] = offset_[1] + static_cast<std::size_t>(stride_[1]) * plane_height(1);
  size_ = offset_[2] + static_cast<std::size_t>(stride_[2]) * plane_height(2);
  pixels_ = std::make_unique<std::uint8_t[]>(size_);
  // Video black is luma 16 with both chroma planes at the neutral 128; the row padding is filled
  // as well.
  std::memset(pixels_.get(), 16, offset_[1]);
  std::memset(pixels_.get() + offset_[1], 128, size_ - offset_[1]);
  // Stays last: if the constructor throws earlier, the destructor does not run and the tally would
  // never come down again.
  pictures_alive.fetch_add(1, std::memory_order_relaxed);
}

Picture::~Picture() { pictures_alive.fetch_sub(1, std::memory_order_relaxed); }

PictureRef Picture::create(std::uint32_t width, std::uint32_t height) {
  // A new picture starts with a count of zero, and this PictureRef takes the first reference.
  return PictureRef(PicturePoolCore::make(width, height));
}

void Picture::release() const {
  // fetch_sub returns the count before the decrement, so 1 marks the last holder. Acquire and
  // release ordering makes the other holders' accesses complete before the picture is reused or
  // deleted.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto* self = const_cast<Picture*>(this);
  // Once take_back succeeds, another thread may already have acquired the picture, so nothing in
  // it may be touched afterwards.
  if (home_ && home_->take_back(self)) return;
  delete self;
}

std::int64_t Picture::alive() { return pictures_alive.load(std::memory_order_relaxed); }

PicturePool::PicturePool(std::uint32_t width, std::uint32_t height, std::size_t keep)
    : width_(width), height_(height), core_(std::make_shared<PicturePoolCore>()) {
  core_->width = width;
  core_->height = height;
  core_->keep = keep;
}

// A resting picture shares ownership of the core while the core lists the picture, so this cycle
// has to be broken by hand. Pictures still in use keep the core alive and are deleted on their
// last release.
PicturePool::~PicturePool() {
  std::vector<Picture*> resting;
  {
    std::lock_guard lock(core_->mutex);
    core_->open = false;
    resting.swap(core_->resting);
  }
  for (Picture* picture : resting) PicturePoolCore::destroy(picture);
}

PictureRef PicturePool::acquire() {
  Picture* picture = nullptr;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->resting.empty()) {
      // Takes the picture that came back last, with its old pixels still in it.
      picture = core_->resting.back();
      core_->resting.pop_back();
    }
  }
  // The allocation happens outside the lock. The number of pictures in use has no limit; keep
  // bounds only those at rest.
  if (!picture) {
    picture = PicturePoolCore::make(width_, height_);
    PicturePoolCore::adopt(picture, core_);
  }
  // A recycled picture still has its former number. Its count is zero, just like that of a new
  // one, so the PictureRef below brings both to one.
  picture->set_number(0);
  return PictureRef(picture);
}

// The stamp (see stamp_fits in the header for the layout).
namespace {

constexpr int stamp_columns = 8;
constexpr int stamp_rows = 7;
constexpr int stamp_blocks = stamp_columns * stamp_rows;
constexpr int base_block = 16;
constexpr std::uint8_t white = 235;
constexpr std::uint8_t black = 16;

// 1280x720 gives 4 and therefore blocks of 64 pixels. Below 320x180 the division yields 0, which
// is raised to 1.
int stamp_scale(std::uint32_t width, std::uint32_t height) {
  return std::max<int>(1, static_cast<int>(std::min(width / 320, height / 180)));
}

// CRC-16/CCITT of the number's four bytes, most significant first, xored with
// 0x5A5A.
std::uint16_t check_bits(std::uint32_t number) {
  std::uint16_t crc = 0xFFFF;
  for (int shift = 24; shift >= 0; shift -= 8) {
    crc ^= static_cast<std::uint16_t>((number >> shift) & 0xFFu) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      // A set top bit means that the shifted value is reduced by the polynomial. The shift is done
      // in int, so the cast is what drops the seventeenth bit.
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc ^ 0x5A5A;
}

// The block values of `number`, true for white.
std::array<bool, stamp_blocks> stamp_bits(std::uint32_t number) {
  std::array<bool, stamp_blocks> bits{};
  bits[0] = true;
  bits[1] = false;
  // Number 5 turns blocks 31 and 33 white, the places of its bits 2 and 0.
  for (int i = 0; i < 32; ++i) bits[2 + i] = (number >> (31 - i)) & 1u;
  const std::uint16_t check = check_bits(number);
  for (int i = 0; i < 16; ++i) bits[34 + i] = (check >> (15 - i)) & 1u;
  for (int i = 50; i < stamp_blocks; ++i) bits[i] = (i % 2) == 0;
  return bits;
}

// Turns a block index into pixel positions. With block and margin at 16, block 10 lies in column 2
// of row 1, at left 48 and top 32.
struct StampGeometry {
  int block;
  int margin;
  int left(int index) const { return margin + (index % stamp_columns) * block; }
  int top(int index) const { return margin + (index / stamp_columns) * block; }
};

StampGeometry geometry(std::uint32_t width, std::uint32_t height) {
  const int block = base_block * stamp_scale(width, height);
  return {block, block};  // blocks on the codecs' 16-pixel grid
}

// Does no clipping, so the rectangle must lie inside the luma plane; draw_numbered checks
// stamp_fits before it calls this.
void fill_rect(Picture& picture, int left, int top, int width, int height, std::uint8_t value) {
  std::uint8_t* luma = picture.plane(0);
  for (int y = top; y < top + height; ++y) std::memset(luma + static_cast<std::size_t>(y) * picture.stride(0) + left, value, width);
}

}  // namespace

// The grid and its margins take 10 by 9 blocks, exactly 160x144 at scale 1. A higher scale s needs
// 160s by 144s out of at least 320s by 180s, so only small pictures fail.
bool stamp_fits(std::uint32_t width, std::uint32_t height) {
  const StampGeometry g = geometry(width, height);
  return static_cast<int>(width) >= 2 * g.margin + stamp_columns * g.block &&
         static_cast<int>(height) >= 2 * g.margin + stamp_rows * g.block;
}

void draw_numbered(Picture& picture, std::uint32_t number) {
  const int width = static_cast<int>(picture.width());
  const int height = static_cast<int>(picture.height());
  // Background: a textured diagonal ramp scrolling 2 pixels a frame to the
  // left, so that encoders search motion but spend few bits on it.
  const unsigned shift = number * 2u;
  std::uint8_t* luma = picture.plane(0);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = luma + static_cast<std::size_t>(y) * picture.stride(0);
    for (int x = 0; x < width; ++x) {
      // Ramp and texture depend on x only through u, so whatever is at column x now appears at x -
      // 2 in the next number's picture.
      const unsigned u = static_cast<unsigned>(x) + shift;
      const unsigned ramp = (u * 2 + static_cast<unsigned>(y)) & 0xFFu;
      const unsigned texture = ((u * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u)) >> 11 & 15u;
      // At most 40 + 127 + 15 = 182, so the sum fits a byte and stays inside the video luma range.
      row[x] = static_cast<std::uint8_t>(40 + ramp / 2 + texture);
    }
  }
  for (int plane = 1; plane <= 2; ++plane) {
    std::uint8_t* chroma = picture.plane(plane);
    const int rows = static_cast<int>(picture.plane_height(plane));
    const int columns = (width + 1) / 2;
    for (int y = 0; y < rows; ++y) {
      std::uint8_t* row = chroma + static_cast<std::size_t>(y) * picture.stride(plane);
      for (int x = 0; x < columns; ++x) {
        // One chroma column a frame equals two luma columns, which keeps this plane's motion in
        // step with the luma.
        const unsigned u = static_cast<unsigned>(x) + shift / 2;
        const unsigned along = plane == 1 ? u : u / 2 + static_cast<unsigned>(y);
        row[x] = static_cast<std::uint8_t>(96 + (along & 63u));
      }
    }
  }
  // Set before the size check, so a picture too small for the stamp still has its number in the
  // field.
  picture.set_number(number);
  if (!stamp_fits(picture.width(), picture.height())) return;

  const StampGeometry g = geometry(picture.width(), picture.height());
  // A grey quiet zone around the grid, neutral chroma under it.
  fill_rect(picture, 0, 0, 2 * g.margin + stamp_columns * g.block, 2 * g.margin + stamp_rows * g.block, 128);
  for (int plane = 1; plane <= 2; ++plane) {
    // Block and margin are multiples of 16, so the halves are exact: a zone of 160x144 luma pixels
    // covers 80x72 in each chroma plane.
    const int rows = (2 * g.margin + stamp_rows * g.block) / 2;
    const int columns = (2 * g.margin + stamp_columns * g.block) / 2;
    for (int y = 0; y < rows; ++y) std::memset(picture.plane(plane) + static_cast<std::size_t>(y) * picture.stride(plane), 128, columns);
  }
  const auto bits = stamp_bits(number);
  for (int i = 0; i < static_cast<int>(bits.size()); ++i) {
    fill_rect(picture, g.left(i), g.top(i), g.block, g.block, bits[i] ? white : black);
  }
}

PictureRef numbered_picture(std::uint32_t width, std::uint32_t height, std::uint32_t number) {
  PictureRef picture = Picture::create(width, height);
  draw_numbered(*picture, number);
  return picture;
}

// Averages each block, sets the threshold from the two reference blocks, then checks the decoded
// number by building its stamp again.
std::optional<std::uint32_t> read_number(const Picture& picture) {
  if (!stamp_fits(picture.width(), picture.height())) return std::nullopt;
  const StampGeometry g = geometry(picture.width(), picture.height());
  // The mean of the inner half of each block.
  std::array<int, stamp_blocks> means{};
  // A quarter of the block is skipped on each side, where lossy coding smears neighbours into each
  // other. A 16-pixel block is averaged over its middle 8x8 pixels.
  const int inner = g.block / 2;
  for (int i = 0; i < static_cast<int>(means.size()); ++i) {
    int sum = 0;
    const int left = g.left(i) + g.block / 4;
    const int top = g.top(i) + g.block / 4;
    for (int y = top; y < top + inner; ++y) {
      const std::uint8_t* row = picture.plane(0) + static_cast<std::size_t>(y) * picture.stride(0);
      for (int x = left; x < left + inner; ++x) sum += row[x];
    }
    means[i] = sum / (inner * inner);
  }
  const int high = means[0];
  const int low = means[1];
  // An undamaged stamp has a contrast of 219. Swapped references give a negative difference and
  // are turned away here too.
  if (high - low < 96) return std::nullopt;
  // With clean references of 235 and 16 the threshold is 125 and the doubt 54, so a mean from 72
  // to 178 makes the whole stamp unreadable.
  const int threshold = (high + low) / 2;
  const int doubt = (high - low) / 4;  // a block this close to the threshold is unreadable
  std::array<bool, stamp_blocks> bits{};
  for (int i = 0; i < static_cast<int>(means.size()); ++i) {
    if (std::abs(means[i] - threshold) < doubt) return std::nullopt;
    bits[i] = means[i] > threshold;
  }
  std::uint32_t number = 0;
  for (int i = 0; i < 32; ++i) number = (number << 1) | (bits[2 + i] ? 1u : 0u);
  // Comparing all the blocks covers the references, the check bits and the closing pattern in one
  // step.
  if (bits != stamp_bits(number)) return std::nullopt;
  return number;
}

PictureLedger::~PictureLedger() {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.retains.load() > entry.releases.load() && entry.picture) entry.picture->release();
  }
}

// The picture must not be null, as its size is read here.
orv_webrtc_frame PictureLedger::make_frame(const PictureRef& picture, std::int64_t timestamp_us,
                                           std::uint32_t rtp_timestamp, std::uint32_t epoch) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A deque does not move its elements when it grows at the end, so the entry's address stays
    // valid as the record's user pointer.
    entry = &entries_.emplace_back();
    entry->ledger = this;
    // No reference is taken here, so the caller must keep its own until the record is retained.
    entry->picture = picture.get();
  }
  orv_webrtc_frame frame{};
  frame.handle = picture.get();
  frame.width = picture->width();
  frame.height = picture->height();
  frame.timestamp_us = timestamp_us;
  frame.rtp_timestamp = rtp_timestamp;
  frame.user = entry;
  frame.retain = &PictureLedger::retain;
  frame.release = &PictureLedger::release;
  frame.epoch = epoch;
  return frame;
}

void PictureLedger::retain(void* user) {
  auto* entry = static_cast<Entry*>(user);
  // Only the call that finds zero takes a reference; a later one is just counted as an anomaly.
  if (entry->retains.fetch_add(1) != 0) {
    entry->ledger->anomalies_.fetch_add(1);
    return;
  }
  entry->picture->add_ref();
}

void PictureLedger::release(void* user) {
  auto* entry = static_cast<Entry*>(user);
  // Only the first release of a retained record gives its reference back.
  if (entry->releases.fetch_add(1) != 0 || entry->retains.load() == 0) {
    entry->ledger->anomalies_.fetch_add(1);
    return;
  }
  entry->picture->release();
}

std::size_t PictureLedger::record_size() { return sizeof(Entry); }

// Walks every record made so far. The lock stops the list from growing but not the entries'
// counters from changing, so the totals may mix slightly different moments.
PictureLedger::Counts PictureLedger::counts() const {
  Counts counts;
  std::lock_guard lock(mutex_);
  counts.made = entries_.size();
  for (const Entry& entry : entries_) {
    const std::uint32_t retains = entry.retains.load();
    const std::uint32_t releases = entry.releases.load();
    if (retains > 0) ++counts.wrapped;
    if (releases > 0) ++counts.released;
    if (retains > 0 && releases == 0) ++counts.outstanding;
  }
  counts.anomalies = anomalies_.load();
  return counts;
}

}  // namespace orv::media
