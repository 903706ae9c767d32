// Completion observers handed to the library for one negotiation request each.
// They run on the peer thread (the signaling thread) and only hand the
// completion to the peer as a notice (never refused by a full queue), through
// a weak reference, tagged with the request's epoch.
#pragma once

#include <memory>

#include "api/jsep.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "peer.h"

namespace orv::internet::webrtc {

class CreatedObserver : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  CreatedObserver(std::weak_ptr<Peer> peer, int epoch) : peer_(std::move(peer)), epoch_(epoch) {}

  void OnSuccess(::webrtc::SessionDescriptionInterface* description) override {
    std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(description);
    if (auto peer = peer_.lock()) {
      peer->notify([owned = std::move(owned), epoch = epoch_](Peer& p) mutable { p.created(std::move(owned), epoch); });
    }
  }
  void OnFailure(::webrtc::RTCError) override {
    if (auto peer = peer_.lock()) peer->notify([](Peer& p) { p.finish("RTC_DESCRIPTION_FAILED"); });
  }

 private:
  const std::weak_ptr<Peer> peer_;
  const int epoch_;
};

class LocalSetObserver : public ::webrtc::SetLocalDescriptionObserverInterface {
 public:
  LocalSetObserver(std::weak_ptr<Peer> peer, int epoch) : peer_(std::move(peer)), epoch_(epoch) {}

  void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override {
    if (auto peer = peer_.lock()) {
      peer->notify([ok = error.ok(), epoch = epoch_](Peer& p) { p.local_set(ok, epoch); });
    }
  }

 private:
  const std::weak_ptr<Peer> peer_;
  const int epoch_;
};

class RemoteSetObserver : public ::webrtc::SetRemoteDescriptionObserverInterface {
 public:
  RemoteSetObserver(std::weak_ptr<Peer> peer, bool is_offer, int epoch)
      : peer_(std::move(peer)), is_offer_(is_offer), epoch_(epoch) {}

  void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override {
    if (auto peer = peer_.lock()) {
      peer->notify([ok = error.ok(), is_offer = is_offer_, epoch = epoch_](Peer& p) {
        p.remote_set(ok, is_offer, epoch);
      });
    }
  }

 private:
  const std::weak_ptr<Peer> peer_;
  const bool is_offer_;
  const int epoch_;
};

}  // namespace orv::internet::webrtc
