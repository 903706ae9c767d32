/* liborv-signaling: the signaling client of one Host or one Player.
 *
 * One handle per connection. Every event arrives as a compact JSON object
 * with an "event" member ("joined", "signal", "peer_signaling_disconnected",
 * "closed") through on_event, on the connection's worker thread; the text is
 * valid only during the call. orv_signaling_send and orv_signaling_cancel may
 * be called from inside on_event. orv_signaling_destroy called there returns
 * at once: the connection stops, no further event is delivered, and the
 * worker thread frees the connection and closes its socket when the callback
 * has returned.
 *
 * Results: 1 accepted, -1 invalid arguments or refused; null from create on
 * any configuration error. */
#ifndef ORV_SIGNALING_H
#define ORV_SIGNALING_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORV_SIGNALING_EXPORT __attribute__((visibility("default")))
#else
#define ORV_SIGNALING_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orv_signaling_callbacks {
  /* Required. `json` is NUL-terminated; `len` excludes the NUL. */
  void (*on_event)(void* user, const char* json, size_t len);
} orv_signaling_callbacks;

/* 2: the calling convention and record layout of this interface. */
ORV_SIGNALING_EXPORT int orv_signaling_abi(void);

/* 10: the revision of the JSON session contract. */
ORV_SIGNALING_EXPORT int orv_signaling_contract_revision(void);

/* Validates the configuration (1..32768 bytes of JSON, need not be
 * NUL-terminated) and starts connecting. Null on any error. */
ORV_SIGNALING_EXPORT void* orv_signaling_create(const char* config, uint32_t len, orv_signaling_callbacks callbacks,
                                                void* user);

/* Queues a signal {"type","payload"} (1..65536 bytes of JSON) for the peer. */
ORV_SIGNALING_EXPORT int orv_signaling_send(void* handle, const char* json, uint32_t len);

/* Stops the connection without an event; the socket stays open until destroy. */
ORV_SIGNALING_EXPORT void orv_signaling_cancel(void* handle);

/* Stops the connection, waits for its threads and frees the handle (from
 * inside on_event: see above). */
ORV_SIGNALING_EXPORT void orv_signaling_destroy(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* ORV_SIGNALING_H */
