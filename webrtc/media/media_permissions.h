// What the media pipeline may ask of its peer. The peer implements it; media
// objects keep only a weak reference, so a peer that is gone answers nothing
// and every permission is refused.
#pragma once

namespace orv::internet::webrtc {

class MediaPermissions {
 public:
  virtual ~MediaPermissions() = default;
  // The peer is bound, not closed, within its deadline and the host permits it.
  virtual bool native_allowed() = 0;
  // As native_allowed, and media is active.
  virtual bool effects_allowed() = 0;
  // A DTLS transport changed state (network thread): the peer checks the DTLS
  // state on its own thread. Never throws.
  virtual void dtls_state_changed() = 0;
};

}  // namespace orv::internet::webrtc
