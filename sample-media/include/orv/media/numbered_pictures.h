// Numbered pictures for hosts that stream made-up or measured video (orv-stream
// and the test suite): reference-counted I420 pictures that carry a frame
// number both as a field and stamped into their luma plane (so that a Player
// can tell which picture it shows and how late), a pool that recycles them,
// and the ledger that gives them to the engine as `orv_webrtc_frame` records
// with retain and release and counts every retain and release.
//
// The handle of every record made here is a `Picture*`; picture_hold.h
// relies on that.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orv_webrtc.h"

namespace orv::media {

class PictureRef;
struct PicturePoolCore;

// One I420 picture in one contiguous buffer, laid out as GStreamer lays out
// I420 by default (strides rounded up to 4, chroma planes of half size rounded
// up). The reference count is atomic; the pixels are written by whoever made
// the picture before it is shared, and only read afterwards.
class Picture {
 public:
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // A new black picture; width and height at least 2 and even.
  static PictureRef create(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint8_t* data() { return pixels_.get(); }
  const std::uint8_t* data() const { return pixels_.get(); }
  std::size_t size() const { return size_; }
  // Plane 0 is luma, 1 and 2 are the chroma planes.
  std::uint8_t* plane(int index) { return pixels_.get() + offset_[index]; }
  const std::uint8_t* plane(int index) const { return pixels_.get() + offset_[index]; }
  std::size_t offset(int index) const { return offset_[index]; }
  int stride(int index) const { return stride_[index]; }
  std::uint32_t plane_height(int index) const { return index == 0 ? height_ : (height_ + 1) / 2; }

  // The frame number this picture was drawn with (0 for an unnumbered one).
  std::uint32_t number() const { return number_; }
  void set_number(std::uint32_t number) { number_ = number; }

  // Reference counting; the last release frees the picture or returns it to
  // its pool.
  void add_ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const;

  // Pictures alive in this process (including those resting in pools).
  static std::int64_t alive();

 private:
  friend struct PicturePoolCore;
  Picture(std::uint32_t width, std::uint32_t height);
  ~Picture();

  std::uint32_t width_;
  std::uint32_t height_;
  int stride_[3];
  std::size_t offset_[3];
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> pixels_;
  std::uint32_t number_ = 0;
  mutable std::atomic<std::int32_t> refs_{0};
  std::shared_ptr<PicturePoolCore> home_;  // set while the picture belongs to a pool
};

// An owning reference to a Picture (intrusive count).
class PictureRef {
 public:
  PictureRef() = default;
  // Takes one new reference on `picture`.
  explicit PictureRef(Picture* picture) : picture_(picture) {
    if (picture_) picture_->add_ref();
  }
  PictureRef(const PictureRef& other) : PictureRef(other.picture_) {}
  PictureRef(PictureRef&& other) noexcept : picture_(other.picture_) { other.picture_ = nullptr; }
  PictureRef& operator=(PictureRef other) noexcept {
    std::swap(picture_, other.picture_);
    return *this;
  }
  ~PictureRef() {
    if (picture_) picture_->release();
  }

  Picture* get() const { return picture_; }
  Picture* operator->() const { return picture_; }
  Picture& operator*() const { return *picture_; }
  explicit operator bool() const { return picture_ != nullptr; }

 private:
  Picture* picture_ = nullptr;
};

// Recycles pictures of one size. Thread-safe; pictures may outlive the pool
// (they are then freed on their last release).
class PicturePool {
 public:
  PicturePool(std::uint32_t width, std::uint32_t height, std::size_t keep = 8);
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;
  ~PicturePool();

  // A picture of the pool's size with unspecified pixels and number 0.
  PictureRef acquire();
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<PicturePoolCore> core_;
};

// Draws a moving background (different for every number) and stamps `number`
// into the luma plane, robust to lossy coding; sets picture.number(). Pictures
// smaller than stamp_fits() only get the background and the field.
void draw_numbered(Picture& picture, std::uint32_t number);
PictureRef numbered_picture(std::uint32_t width, std::uint32_t height, std::uint32_t number);

// Whether a picture of this size can carry a stamped number (160x144 and up).
// The stamp is a grid of 8 x 7 square blocks, each fully black (luma 16) or
// white (235), in a grey quiet zone in the top-left corner: block size b = 16
// times max(1, min(width / 320, height / 180)), the grid starting at (b, b),
// block i at column i % 8, row i / 8. Block 0 is white and block 1 black (the
// references); blocks 2..33 hold the number, most significant bit first
// (white = 1); 34..49 a CRC-16 of it; 50..55 alternate white, black, ...
bool stamp_fits(std::uint32_t width, std::uint32_t height);

// Reads a stamped number back from (decoded) pixels; nothing when the stamp is
// missing, damaged or fails its check bits.
std::optional<std::uint32_t> read_number(const Picture& picture);

// The Picture behind a record made by a PictureLedger.
inline const Picture& picture_of(const orv_webrtc_frame& frame) { return *static_cast<const Picture*>(frame.handle); }

// Gives pictures to the engine and counts what it does with them. Every record
// has its own entry; `retain` and `release` count per entry and hold one
// picture reference in between. Thread-safe. Must outlive every record it
// made that the engine may still release.
class PictureLedger {
 public:
  PictureLedger() = default;
  PictureLedger(const PictureLedger&) = delete;
  PictureLedger& operator=(const PictureLedger&) = delete;
  ~PictureLedger();  // drops the references of entries still retained

  // A record for `picture` (handle, size, times, epoch) whose retain/release
  // go through this ledger.
  orv_webrtc_frame make_frame(const PictureRef& picture, std::int64_t timestamp_us, std::uint32_t rtp_timestamp,
                              std::uint32_t epoch = 0);

  struct Counts {
    std::uint64_t made = 0;         // records made
    std::uint64_t wrapped = 0;      // records retained at least once
    std::uint64_t released = 0;     // records released at least once
    std::uint64_t outstanding = 0;  // records retained and not yet released
    std::uint64_t anomalies = 0;    // second retains, second releases, releases without a retain
  };
  Counts counts() const;
  // Bytes the ledger keeps for each record made (it keeps them all).
  static std::size_t record_size();

 private:
  struct Entry {
    PictureLedger* ledger = nullptr;
    Picture* picture = nullptr;  // the reference is held only between retain and release
    std::atomic<std::uint32_t> retains{0};
    std::atomic<std::uint32_t> releases{0};
  };
  static void retain(void* user);
  static void release(void* user);

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // guarded by mutex_ (growth); an entry's counters are atomic
  std::atomic<std::uint64_t> anomalies_{0};
};

}  // namespace orv::media
