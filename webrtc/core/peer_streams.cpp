// Streams: opening and adopting data channels, the metadata handshake, state
// changes, received messages, writing with flow control, and closing.
#include <algorithm>

#include "failure.h"
#include "orv/internet/formats.h"
#include "orv/internet/nesting.h"
#include "peer.h"
#include "stream_rules.h"

namespace orv::internet::webrtc {
namespace {

// Carries labelled data channels from creation to close. open() creates a channel and
// OnDataChannel() adopts one from the other side; both go through attach(), which applies the same
// policy checks and registers it. update_stream() then drives each channel from its state:
// metadata exchange, opening, flushing, closing. write() only queues bytes, and flush_stream()
// later hands them to the transport in order. channels_ serves the peer's own steps, while
// streams_ is the mutex-guarded copy that write() searches.
constexpr std::size_t max_entries = 512;
// Counts streams that are not closed and not of kind "input", whereas max_entries bounds the whole
// map, including closed streams still kept in it.
constexpr std::size_t max_live_streams = 16;
constexpr std::size_t max_metadata = 2048;
constexpr std::size_t max_message = 65536;
constexpr std::uint64_t max_buffered_total = 4194304;
// Bounds the work of one flush; whatever remains goes out with a later flush or tick.
constexpr int messages_per_flush = 8;
constexpr std::chrono::seconds close_wait{8};

bool send(::webrtc::DataChannelInterface& data_channel, const std::uint8_t* data, std::size_t len) {
  return data_channel.Send(::webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data, len), /*binary=*/true));
}

}  // namespace

// The earlier of now + `close_wait` and the deadline (no deadline when continuous).
Peer::Clock::time_point Peer::drain_limit() const {
  const auto limit = Clock::now() + close_wait;
  // With 3 seconds left before the deadline the limit is the deadline, not 8 seconds from now.
  return continuous_.load() ? limit : std::min(limit, deadline_);
}

bool Peer::native_allowed_quietly() {
  try {
    // An exception while asking counts as a refusal, so callers only have to handle a plain false.
    return native_allowed();
  } catch (...) {
    return false;
  }
}

void Peer::open(const std::string& kind, const std::string& id) {
  if (!hex32(id)) fail("RTC_STREAM_DENIED");
  if (input_channel(kind) && input_retired_.load()) {
    // Input that has been retired is answered with a close event instead of an error, so the
    // request ends like a stream that closed at once.
    emit({{"event", "stream_closed"}, {"id", id}, {"kind", kind}});
    return;
  }
  const KindContext context{config_.is_host(), native_.load(), input_granted_, input_retired_.load()};
  // A closed stream still in the map keeps its id taken and counts toward the entry limit.
  if (!kind_allowed(kind, true, context) || channels_.contains(id) || channels_.size() >= max_entries) {
    fail("RTC_STREAM_DENIED");
  }
  ::webrtc::DataChannelInit init;
  init.protocol = channel_protocol(config_, kind);
  if (kind == "input") {
    // "input" messages may arrive out of order or be lost but are never resent. Every other kind
    // is ordered and reliable, and attach() requires exactly these settings.
    init.ordered = false;
    init.maxRetransmits = 0;
  } else {
    init.ordered = true;
  }
  auto created = connection_->CreateDataChannelOrError(stream_label(kind, id), &init);
  if (!created.ok()) fail("RTC_CHANNEL_CREATE");
  // The new channel passes the same checks as an adopted one; `true` marks it as opened by this
  // side.
  attach(created.MoveValue(), true);
}

void Peer::OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) {
  // A notice: a full queue must not leave the other side's stream unadopted.
  // Bounded by the transport's stream count; past the stream limits the
  // adoption ends the session.
  notify([channel = std::move(channel)](Peer& peer) mutable { peer.attach(std::move(channel), false); });
}

void Peer::attach(rtc::scoped_refptr<::webrtc::DataChannelInterface> data_channel, bool local) {
  if (data_channel == nullptr) fail("RTC_CHANNEL_LABEL");
  const auto label = parse_label(data_channel->label());
  if (!label || channels_.size() >= max_entries) fail("RTC_CHANNEL_LABEL");
  const auto& [kind, id] = *label;
  auto channel = std::make_shared<Channel>(weak_from_this(), data_channel, kind, id, local);

  // Counts registered streams that are not closed and satisfy `match`. The channel being attached
  // is not in the map yet, so it is not counted.
  const auto live = [&](auto&& match) {
    return std::count_if(channels_.begin(), channels_.end(),
                         [&](const auto& entry) { return !entry.second->closed && match(*entry.second); });
  };
  // With 15 such streams live a sixteenth is accepted; with 16 the next one fails.
  if (kind != "input" &&
      live([](const Channel& c) { return c.kind() != "input"; }) >= static_cast<long>(max_live_streams)) {
    fail("RTC_CHANNEL_LIMIT");
  }
  // Repeated here because an adopted channel's id comes from the label the other side chose and
  // has not been through open().
  if (!hex32(id) || channels_.contains(id)) fail("RTC_CHANNEL_POLICY");
  if (data_channel->protocol() != channel_protocol(config_, kind)) fail("RTC_CHANNEL_POLICY");
  // Both are optional, and absent differs from zero: "input" needs retransmits present and equal
  // to 0, while the other kinds need both absent.
  const auto retransmits = data_channel->maxRetransmitsOpt();
  const auto lifetime = data_channel->maxPacketLifeTime();
  const bool delivery_ok = kind == "input"
                               ? (!data_channel->ordered() && retransmits && *retransmits == 0 && !lifetime)
                               : (data_channel->ordered() && !retransmits && !lifetime);
  if (!delivery_ok) fail("RTC_CHANNEL_POLICY");
  if (input_channel(kind) && input_retired_.load()) {
    // Closed without being registered, so no event is emitted for it.
    data_channel->Close();
    return;
  }
  const KindContext context{config_.is_host(), native_.load(), input_granted_, input_retired_.load()};
  if (!kind_allowed(kind, local, context)) fail("RTC_CHANNEL_POLICY");
  if (single_instance(kind) && live([&](const Channel& c) { return c.kind() == kind; }) > 0) {
    fail("RTC_CHANNEL_LIMIT");
  }
  // The bootstrap stream is looked up elsewhere by the attempt id, so it may not carry another.
  if (kind == "bootstrap" && id != config_.attempt_id()) fail("RTC_ATTEMPT");

  channels_.emplace(id, channel);
  {
    std::lock_guard lock(streams_mutex_);
    streams_.emplace(id, channel);
  }
  // The channel may already be open, so its present state is read and handled at once instead of
  // waiting for a change.
  channel->state = data_channel->state();
  channel->observe();
  channel_state(id, std::nullopt);
}

void Peer::channel_state(const std::string& id, std::optional<Channel::State> state) {
  // Lost permission starts the drain before the stream's own step runs, so that step already sees
  // the drained state.
  if (native_.load() && !native_allowed_quietly() && !draining_) drain_native();
  update_stream(id, state);
}

// The permission was asked just before (by the notification or the tick): a
// peer still `native` here holds it.
void Peer::update_stream(const std::string& id, std::optional<Channel::State> state) {
  if (closed_.load()) return;
  const auto found = channels_.find(id);
  if (found == channels_.end() || found->second->closed) return;
  // A copy of the shared pointer, needed because the entry may be erased from the map further down
  // while the channel is still in use.
  const auto channel = found->second;
  // An empty state means "look again": the step runs on the state last stored, as it does for
  // ticks and accepted metadata.
  if (state) channel->state = *state;

  if (channel->state == Channel::State::kOpen) {
    if (!channel->metadata_sent) {
      const auto text = stream_metadata(config_, channel->kind(), id).dump();
      // Metadata is sent before the stream can open, so it precedes any queued data. If the send
      // fails the flag stays false and the next tick tries again.
      if (!send(channel->data_channel(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return;
      channel->metadata_sent = true;
    }
    // Reported once, and only after this side has sent its metadata and accepted the other's.
    // Setting `open` is what lets write() and flush_stream() through.
    if (channel->metadata_accepted && !channel->open_reported) {
      channel->open_reported = true;
      channel->open = true;
      const bool hidden =
          channel->kind() == "bootstrap" || (config_.is_host() && input_packet_channel(channel->kind()));
      if (!hidden) {
        emit({{"event", "stream_open"}, {"kind", channel->kind()}, {"id", id}, {"incoming", !channel->local()}});
      }
    }
    flush_stream(*channel, /*permission_checked=*/true);
    if (channel->close_requested.load()) {
      // Sealed together with the emptiness test: a write that passed its own
      // checks before the close cannot slip a message in behind it.
      const bool drained = channel->data_channel().buffered_amount() == 0 && channel->seal_when_empty();
      // Closes once both the transport's buffer and the stream's own queue are empty, or when the
      // deadline passes with data still waiting.
      if (drained || Clock::now() >= channel->close_deadline) channel->data_channel().Close();
    }
    if (channel->open.load() && channel->kind() == "bootstrap") bootstrap_bound();
    maybe_recovered();
    media_ready();
    return;
  }
  if (channel->state != Channel::State::kClosed) return;

  // The flags turn before the queue is discarded, so a write that starts now is turned away at its
  // first checks.
  channel->closing = true;
  channel->open = false;
  channel->closed = true;
  channel->discard(buffered_total_);
  if (channel->kind() == "bootstrap") {
    finish("REQUIRED_CHANNEL_CLOSED");
    return;
  }
  if (!draining_ && input_channel(channel->kind())) retire_input();
  emit({{"event", "stream_closed"}, {"id", id}, {"kind", channel->kind()}});
  if (config_.local()) {
    channel->unobserve();
    {
      std::lock_guard lock(streams_mutex_);
      streams_.erase(id);
    }
    // Closed input streams stay in the map, so their ids cannot be used again; other kinds free
    // theirs in local mode. Outside local mode closed entries of all kinds remain.
    if (!input_channel(channel->kind())) channels_.erase(id);
  }
}

void Peer::channel_message(const std::string& id, Channel::Bytes bytes) {
  const auto found = channels_.find(id);
  if (found == channels_.end() || bytes.empty()) fail("RTC_CHANNEL_MESSAGE");
  const auto channel = found->second;
  const auto& kind = channel->kind();
  if (channel->closed) return;
  if (input_channel(kind) && input_retired_.load()) return;

  if (!channel->metadata_accepted) {
    // Packets may come ahead of the metadata. Anything not starting with a brace is dropped here
    // instead of being judged as a failed handshake.
    if (input_packet_channel(kind) && bytes.front() != '{') return;
    // Starts as discarded, so text that is over 2048 bytes or nested too deeply is never parsed
    // and falls through to the rejection below.
    nlohmann::json parsed = nlohmann::json::value_t::discarded;
    if (bytes.size() <= max_metadata &&
        nested_within({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
      parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    }
    // The whole object must be equal: an extra, missing or different field is a mismatch.
    if (!parsed.is_discarded() && parsed == expected_metadata(config_, kind, id)) {
      channel->metadata_accepted = true;
      channel_state(id, std::nullopt);
      return;
    }
    // A bad handshake on an input stream costs only the input; on any other kind it fails the
    // operation.
    if (input_channel(kind)) {
      retire_input();
      return;
    }
    fail("RTC_CHANNEL_METADATA");
  }

  if (!channel->open_reported || channel->closing.load()) fail("RTC_CHANNEL_NOT_READY");
  if (kind == "bootstrap") {
    bootstrap_received(bytes);
    return;
  }
  const auto deliver = [&] {
    // The host is called only if the scope admits the call. The pointer refers to `bytes`, which
    // lives only until this message has been handled.
    const HostCallScope scope(host_handle(), *gate_);
    if (!scope.admitted()) return;
    callbacks_.on_stream_data(callbacks_.user, id.c_str(), bytes.data(), static_cast<unsigned>(bytes.size()));
  };
  // "control" is delivered before the permission test, so it keeps working without native
  // permission, as it does in write() and flush_stream().
  if (kind == "control") {
    deliver();
    return;
  }
  if (!native_allowed_quietly()) {
    if (native_.load() && !draining_) drain_native();
    // While draining, late input is ignored; a message of another kind ends the session.
    if (draining_ && input_channel(kind)) return;
    finish(cancel_requested() ? "LOCAL_CANCELLED" : "NATIVE_PERMISSION_ENDED");
    return;
  }
  if (input_packet_channel(kind)) {
    input_packet(*channel, bytes);
    return;
  }
  deliver();
}

int Peer::write(const std::string& id, const void* data, unsigned len) {
  // The result is -1 when the call is invalid or the session no longer allows it, 0 when this
  // stream cannot take the message, and 1 when it is queued. A length of 65536 is accepted, 65537
  // gives -1.
  if (len < 1 || len > max_message || data == nullptr || closed_.load() || expired()) return -1;
  std::shared_ptr<Channel> found;
  {
    std::lock_guard lock(streams_mutex_);
    const auto entry = streams_.find(id);
    if (entry == streams_.end()) return 0;
    // The shared pointer keeps the channel alive after the lock is released, even if the stream is
    // dropped from the maps meanwhile.
    found = entry->second;
  }
  // The host's permission is asked with no engine lock held. A stream closed
  // or drained from here on has its queue sealed, so the push below is then
  // refused and nothing stays counted.
  auto& channel = *found;
  if (!channel.open.load() || channel.closing.load() || channel.close_requested.load()) return 0;
  if (input_channel(channel.kind()) && input_retired_.load()) return 0;
  if (channel.kind() != "control" && !native_allowed_quietly()) return -1;
  // Refused when the message would not fit this kind's cap or the 4194304 bytes shared by all
  // streams.
  if (!channel.push(data, len, queue_cap(channel.kind()), buffered_total_, max_buffered_total)) return 0;
  // Not posted when the queue is full: the next tick flushes anyway.
  post(0, [id](Peer& peer) { peer.channel_flush(id); });
  // Means queued, not sent: the flush may come later, and a stream that closes first discards its
  // queue.
  return 1;
}

void Peer::channel_flush(const std::string& id) {
  const auto found = channels_.find(id);
  if (found != channels_.end()) flush_stream(*found->second, /*permission_checked=*/false);
}

void Peer::flush_stream(Channel& channel, bool permission_checked) {
  const auto& kind = channel.kind();
  if (!channel.open.load() || channel.closing.load()) return;
  if (kind != "control") {
    // A caller that has just asked the host spares a second question; only the stored permission
    // and the deadline are tested then.
    const bool allowed = permission_checked ? native_.load() && !expired() : native_allowed_quietly();
    if (!allowed) return;
  }
  if (input_packet_channel(kind) && input_retired_.load()) return;
  const auto cap = queue_cap(kind);
  auto& data_channel = channel.data_channel();
  for (int i = 0; i < messages_per_flush; ++i) {
    const auto message = channel.front();
    if (!message) return;
    // Keeps the transport's buffer within the cap. If the cap were 65536 with 60000 bytes
    // buffered, a 6000-byte message would wait, as 66000 exceeds it.
    if (data_channel.buffered_amount() + message->size() > cap) return;
    if (!data_channel.Send(::webrtc::DataBuffer(*message, /*binary=*/true))) return;
    // Removed only after the transport has taken it, so a refused message stays at the front and
    // order is kept.
    channel.pop(message->size(), buffered_total_);
  }
}

void Peer::close_stream(const std::string& id) {
  const auto found = channels_.find(id);
  if (found == channels_.end() || found->second->closed) return;
  const auto channel = found->second;
  if (channel->kind() == "bootstrap") {
    // The session cannot go on without its bootstrap stream, so closing that one ends the session.
    finish("LOCAL_CANCELLED");
    return;
  }
  if (!draining_ && input_channel(channel->kind()) && !input_retired_.load()) {
    // Input is given up as a whole: closing one input stream retires input altogether.
    retire_input();
    return;
  }
  // Only a request: write() refuses from here on, and update_stream() closes the channel once it
  // has drained or the deadline has come.
  channel->close_requested = true;
  channel->close_deadline = drain_limit();
  channel_state(id, std::nullopt);
}

// Each tick: every stream's state, in id order (a step may finish the session
// or drop entries, so the ids are taken first).
void Peer::tick_streams() {
  std::vector<std::string> ids;
  ids.reserve(channels_.size());
  for (const auto& entry : channels_) ids.push_back(entry.first);
  for (const auto& id : ids) {
    // Tested for each id, because the step for an earlier stream may have finished the session.
    if (closed_.load()) return;
    update_stream(id, std::nullopt);  // the tick asked for the permission already
  }
}

// On finish (observers stay, every later notification finds the peer closed)
// and on shutdown (observers go, the maps are emptied).
void Peer::close_all_streams(bool unobserve) {
  for (const auto& [id, channel] : channels_) {
    // Both flags change before the channel is released or closed, so a write() that already holds
    // the channel is refused.
    channel->closing = true;
    channel->open = false;
    if (unobserve) {
      channel->release();
    } else {
      channel->data_channel().Close();
    }
  }
  if (!unobserve) return;
  {
    // write() searches this map under the same mutex, so it finds either the full map or an empty
    // one.
    std::lock_guard lock(streams_mutex_);
    streams_.clear();
  }
  channels_.clear();
}

}  // namespace orv::internet::webrtc
