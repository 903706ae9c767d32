// A peer's media permissions as the media objects see them, switched by the
// test.
#pragma once

#include <atomic>

#include "media/media_permissions.h"

namespace orv::test {

class TestPermissions final : public internet::webrtc::MediaPermissions {
 public:
  bool native_allowed() override { return native; }
  bool effects_allowed() override { return effects; }
  void dtls_state_changed() override {}
  std::atomic<bool> native{true};
  std::atomic<bool> effects{true};
};

}  // namespace orv::test
