/*
 * The C interface of liborv_webrtc, the peer engine.
 *
 * One peer is one WebRTC session between a Host and a Player. The host
 * application creates it with a JSON configuration, hands it the other side's
 * descriptions and candidates, and learns everything through JSON events on
 * `on_event`. Exports answer 1 for accepted, 0 for refused and -1 for invalid
 * arguments, unknown handles or internal errors (null from a create). Every
 * text is copied; texts given to callbacks live only for the call.
 *
 * This header compiles as C (C11) and as C++.
 */
#ifndef ORV_WEBRTC_H
#define ORV_WEBRTC_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORV_WEBRTC_EXPORT __attribute__((visibility("default")))
#else
#define ORV_WEBRTC_EXPORT
#endif

#ifdef __cplusplus
#define ORV_WEBRTC_STATIC_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define ORV_WEBRTC_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* One raw picture owned by the host; the engine never touches its pixels. */
typedef struct orv_webrtc_frame {
  void* handle;            /* host picture, never dereferenced; not null */
  uint32_t width;          /* pixels */
  uint32_t height;         /* pixels */
  int64_t timestamp_us;    /* orv_webrtc_now_us clock */
  uint32_t rtp_timestamp;  /* 90 kHz */
  /* 4 bytes of alignment padding */
  void* user;                 /* passed to retain and release */
  void (*retain)(void* user);  /* once, when the engine wraps the picture */
  void (*release)(void* user); /* once, when the engine drops its wrapper */
  uint32_t epoch;             /* media epoch, stamped on submission */
  /* 4 bytes of alignment padding */
} orv_webrtc_frame;

/* One encoded access unit; the engine copies the bitstream before returning. */
typedef struct orv_webrtc_encoded {
  const void* data;       /* not null */
  uint32_t size;          /* 1 .. 16,777,216 bytes */
  uint32_t rtp_timestamp; /* 90 kHz */
  int64_t timestamp_us;   /* capture (encoder side) or render (decoder side) time */
  uint32_t keyframe;      /* nonzero for a key frame */
  uint32_t epoch;         /* media epoch */
} orv_webrtc_encoded;

/* The host's callbacks; every one receives `user` first. */
typedef struct orv_webrtc_callbacks {
  void* user;
  int (*permitted)(void* user);                                          /* required */
  int (*verify_binding)(void* user, const char* json, unsigned len);     /* required */
  void (*on_event)(void* user, const char* json, unsigned len);          /* required */
  void (*on_stream_data)(void* user, const char* stream_id, const void* data,
                         unsigned len);                                  /* required */
  void (*on_input)(void* user, const void* packet, unsigned len);        /* optional */
  /* Player: 480 interleaved stereo 48 kHz frames every 10 ms on the engine's
   * playout thread, with the library's elapsed playout time in ms. */
  void (*on_audio)(void* user, const int16_t* pcm, unsigned frames,
                   int64_t timestamp);                                   /* optional */
  /* Player: a decoded picture of the current media epoch, on the library's
   * rendering thread; the record lives for the call only. */
  void (*on_video_frame)(void* user, const orv_webrtc_frame* frame);     /* optional */
  /* Player: the host's output delay in ms, reported to the library (at most 500). */
  unsigned (*playout_delay_ms)(void* user);                              /* optional */
} orv_webrtc_callbacks;
/* `permitted` may be called on any of the engine's threads (peer, network,
 * codec, rendering, playout) and on the host's own calling thread. A peer may
 * be destroyed from inside any callback. */

/* The host's hardware video encoder (Host role). */
typedef struct orv_webrtc_video_backend {
  void* user;
  int (*start)(void* user, const char* media_json, unsigned len);
  int (*encode)(void* user, void* peer, const orv_webrtc_frame* frame, int keyframe);
  int (*rates)(void* user, unsigned bitrate_bps, double fps);
  void (*stop)(void* user);
} orv_webrtc_video_backend;

/* The host's hardware video decoder (Player role). */
typedef struct orv_webrtc_decoder_backend {
  void* user;
  int (*start)(void* user, const char* media_json, unsigned len);
  int (*decode)(void* user, void* peer, const orv_webrtc_encoded* unit);
  void (*stop)(void* user);
  int (*reset)(void* user);
} orv_webrtc_decoder_backend;

ORV_WEBRTC_STATIC_ASSERT(sizeof(void*) == 8, "the interface is defined for 64-bit pointers");
ORV_WEBRTC_STATIC_ASSERT(sizeof(orv_webrtc_frame) == 64, "orv_webrtc_frame is 64 bytes");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, handle) == 0, "frame.handle");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, width) == 8, "frame.width");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, height) == 12, "frame.height");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, timestamp_us) == 16, "frame.timestamp_us");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, rtp_timestamp) == 24, "frame.rtp_timestamp");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, user) == 32, "frame.user");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, retain) == 40, "frame.retain");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, release) == 48, "frame.release");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, epoch) == 56, "frame.epoch");
ORV_WEBRTC_STATIC_ASSERT(sizeof(orv_webrtc_encoded) == 32, "orv_webrtc_encoded is 32 bytes");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, data) == 0, "encoded.data");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, size) == 8, "encoded.size");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, rtp_timestamp) == 12, "encoded.rtp_timestamp");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, timestamp_us) == 16, "encoded.timestamp_us");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, keyframe) == 24, "encoded.keyframe");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, epoch) == 28, "encoded.epoch");
ORV_WEBRTC_STATIC_ASSERT(sizeof(orv_webrtc_callbacks) == 9 * sizeof(void*), "nine callback members");
ORV_WEBRTC_STATIC_ASSERT(sizeof(orv_webrtc_video_backend) == 5 * sizeof(void*), "five encoder members");
ORV_WEBRTC_STATIC_ASSERT(sizeof(orv_webrtc_decoder_backend) == 5 * sizeof(void*), "five decoder members");

/* Constants of this build. */
ORV_WEBRTC_EXPORT int orv_webrtc_abi(void);                /* 3 */
ORV_WEBRTC_EXPORT int orv_webrtc_connection_modes(void);   /* 3: "internet" and "local" */
ORV_WEBRTC_EXPORT int orv_webrtc_contract_revision(void);  /* 10 */
ORV_WEBRTC_EXPORT int orv_webrtc_codec_mask(void);         /* 0x10A */
ORV_WEBRTC_EXPORT int64_t orv_webrtc_now_us(void);         /* the engine's monotonic clock */

/* Creates a peer from `len` bytes of JSON configuration (not NUL-terminated). */
ORV_WEBRTC_EXPORT void* orv_webrtc_create(const char* config, unsigned len,
                                          orv_webrtc_callbacks callbacks,
                                          orv_webrtc_video_backend encoder,
                                          orv_webrtc_decoder_backend decoder);

/* Posted to the peer thread: 1 queued, 0 refused (peer closed or queue full), -1 invalid. */
ORV_WEBRTC_EXPORT int orv_webrtc_offer(void* peer, unsigned restart); /* -1 also when closed or full */
ORV_WEBRTC_EXPORT int orv_webrtc_description(void* peer, const char* type, const char* sdp, int epoch);
ORV_WEBRTC_EXPORT int orv_webrtc_candidate(void* peer, const char* mid, int mline, const char* candidate,
                                           int epoch);
ORV_WEBRTC_EXPORT int orv_webrtc_open(void* peer, const char* kind, const char* id);
ORV_WEBRTC_EXPORT int orv_webrtc_close_stream(void* peer, const char* id);
ORV_WEBRTC_EXPORT int orv_webrtc_bind(void* peer, const char* binding, unsigned len);

/* Run on the caller's thread.
 * Media (once "media_ready"): the Host submits pictures with orv_webrtc_video
 * and 10 ms audio blocks (480 stereo frames) with orv_webrtc_audio; a media
 * epoch begins with the first video key frame and the first audio frame sent
 * after media became ready, so a Host pushes audio (silence when there is no
 * sound) from the start. Its encoder returns access units with
 * orv_webrtc_encoded_frame (or reports a drop); the Player's decoder returns
 * pictures with orv_webrtc_decoded_frame. */
ORV_WEBRTC_EXPORT int orv_webrtc_write(void* peer, const char* id, const void* data, unsigned len);
ORV_WEBRTC_EXPORT int orv_webrtc_input(void* peer, const void* packet, unsigned len);
ORV_WEBRTC_EXPORT int orv_webrtc_note_input(void* peer, uint64_t sequence, uint32_t epoch);
ORV_WEBRTC_EXPORT int orv_webrtc_video(void* peer, const orv_webrtc_frame* frame);
ORV_WEBRTC_EXPORT int orv_webrtc_encoded_frame(void* peer, const orv_webrtc_encoded* unit);
ORV_WEBRTC_EXPORT int orv_webrtc_drop_encoded(void* peer, unsigned rtp_timestamp, unsigned epoch);
ORV_WEBRTC_EXPORT int orv_webrtc_decoded_frame(void* peer, const orv_webrtc_frame* frame);
ORV_WEBRTC_EXPORT int orv_webrtc_audio(void* peer, const int16_t* pcm, unsigned frames, int64_t timestamp);

/* Ends the session with "LOCAL_CANCELLED"; unknown handles are ignored. */
ORV_WEBRTC_EXPORT void orv_webrtc_cancel(void* peer);
/* Forgets the handle and stops the peer's threads; unknown handles are ignored. */
ORV_WEBRTC_EXPORT void orv_webrtc_destroy(void* peer);

#ifdef __cplusplus
}
#endif

#endif /* ORV_WEBRTC_H */
