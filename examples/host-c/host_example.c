/* orv-host-example: the shortest host application of liborv_webrtc.
 *
 * One process plays the host application on both sides of a "local" session:
 * it creates a Host and a Player peer, relays their descriptions and candidates
 * to each other (what the signaling path carries between two machines),
 * issues the binding document of the session and binds both peers, opens a
 * control stream from the Player and prints what arrives on each side, then
 * ends the session.
 *
 *   orv-host-example HOST_ADDRESS PLAYER_ADDRESS [MESSAGE]
 *
 * The two addresses are the local network addresses of the two peers
 * (libwebrtc does not use loopback addresses). Exit status 0 when the session
 * was bound and the message went both ways; 1 otherwise.
 *
 * Build against an installed prefix:
 *   cc host_example.c event_fields.c sha256.c $(pkg-config --cflags --libs orv-webrtc orv-signaling)
 *
 * With -DORV_EXAMPLE_VIDEO (and liborv-gst: pkg-config orv-gst) the same
 * session also carries video: the Host streams three seconds of pictures
 * through liborv-gst's x264enc backend, the Player decodes them with its
 * avdec_h264 backend and counts what it shows (exit status 1 unless at least
 * 30 pictures of at least 4 of the 6 brightness levels arrived).
 *
 * Threads: main() is the host's own thread. The callbacks run on each peer's
 * thread; they record what happened under `lock` and wake main() through
 * `changed`. A peer is destroyed only by main(), after its "closed" event. */
#define _POSIX_C_SOURCE 200809L

#include <orv/orv_webrtc.h>
#include <orv/signaling.h>
#ifdef ORV_EXAMPLE_VIDEO
#include <orv/gst_backend.h>
#include <stdatomic.h>
#include <stdint.h>
#endif

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "event_fields.h"
#include "sha256.h"

#define WAIT_SECONDS 20

/* The attempt and the identities this host issues for the session: in a real
 * host application they come from its pairing records. */
#define ATTEMPT_ID "0123456789abcdef0123456789abcdef"
#define SESSION_ID "11111111111111111111111111111111"
#define AUTHORIZATION "22222222222222222222222222222222"
#define SOURCE_GENERATION "33333333333333333333333333333333"
#define HOST_NATIVE_ID "example-host"
#define PLAYER_NATIVE_ID "example-player"
#define HOST_FINGERPRINT "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
#define PLAYER_FINGERPRINT "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
#define TRANSPORT_EPOCH 1
#define CONTROL_ID "c0000000000000000000000000000001"
/* The media profile, its members in ascending byte order (as the binding
 * digest needs them). */
#ifndef ORV_EXAMPLE_VIDEO
#define MEDIA                                                                                            \
  "{\"audio_channels\":2,\"audio_codec\":\"opus\",\"audio_sample_rate\":48000,\"bit_depth\":8,"         \
  "\"bitrate_mbps\":20,\"chroma\":\"420\",\"codec\":\"h264\",\"codec_profile\":\"high\",\"fps\":60,"    \
  "\"fps_mode\":\"normal\",\"height\":1080,\"width\":1920}"
#define PROFILE_LEVEL_ID "64002a"
#else
/* Small enough for a software encoder anywhere. */
#define WIDTH 320
#define HEIGHT 180
#define FPS 30
#define MEDIA                                                                                            \
  "{\"audio_channels\":2,\"audio_codec\":\"opus\",\"audio_sample_rate\":48000,\"bit_depth\":8,"         \
  "\"bitrate_mbps\":3,\"chroma\":\"420\",\"codec\":\"h264\",\"codec_profile\":\"constrained-baseline\","  \
  "\"fps\":30,\"fps_mode\":\"normal\",\"height\":180,\"width\":320}"
#define PROFILE_LEVEL_ID "42e01f"
#define LEVELS 6 /* picture brightness levels, each shown for 6 pictures in turn */
#endif

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

/* What one side's host application knows; guarded by `lock`. */
typedef struct side {
  const char* name;   /* "host" or "player" */
  void* peer;         /* the handle, set by main() */
  struct side* other; /* where its descriptions and candidates go */
  char local_dtls[65], remote_dtls[65]; /* from "ready" */
  int ready, bound, control_open, closed;
  char digest[65];       /* from "bound" */
  char* received;        /* the first control message, malloc'd */
  int media_ready;       /* "media_ready" came */
  int shown;             /* player: decoded pictures shown */
  unsigned levels;       /* player: bit set of the brightness levels shown */
} side;

static side host = {.name = "host"};
static side player = {.name = "player"};

static void copy_member(const char* json, const char* key, char out[65]) {
  char* value = event_string(json, key);
  snprintf(out, 65, "%s", value ? value : "");
  free(value);
}

/* The callbacks. */

static int permitted(void* user) {
  (void)user;
  return 1; /* this host never withdraws its consent */
}

static int verify_binding(void* user, const char* json, unsigned len) {
  (void)user, (void)json, (void)len;
  return 1; /* this host issued the binding itself */
}

/* Relays descriptions and candidates, records the rest. */
static void on_event(void* user, const char* json, unsigned len) {
  side* self = user;
  (void)len;
  pthread_mutex_lock(&lock);
  void* other_peer = self->other->peer;
  pthread_mutex_unlock(&lock);

  long epoch = 0, mline = 0;
  if (event_is(json, "event", "description")) {
    char* type = event_string(json, "type");
    char* sdp = event_string(json, "sdp");
    if (type && sdp && event_integer(json, "negotiation_epoch", &epoch)) {
      printf("%s: %s (negotiation epoch %ld) -> %s\n", self->name, type, epoch, self->other->name);
      orv_webrtc_description(other_peer, type, sdp, (int)epoch);
    }
    free(type);
    free(sdp);
  } else if (event_is(json, "event", "candidate")) {
    char* mid = event_string(json, "mid");
    char* candidate = event_string(json, "candidate");
    if (mid && candidate && event_integer(json, "mline", &mline) &&
        event_integer(json, "negotiation_epoch", &epoch)) {
      orv_webrtc_candidate(other_peer, mid, (int)mline, candidate, (int)epoch);
    }
    free(mid);
    free(candidate);
  } else if (!event_is(json, "event", "stats") && !event_is(json, "event", "route")) {
    printf("%s: %s\n", self->name, json);
  }
  fflush(stdout);

  pthread_mutex_lock(&lock);
  if (event_is(json, "event", "ready")) {
    copy_member(json, "local_dtls_sha256", self->local_dtls);
    copy_member(json, "remote_dtls_sha256", self->remote_dtls);
    self->ready = 1;
  } else if (event_is(json, "event", "bound")) {
    copy_member(json, "binding_digest", self->digest);
    self->bound = 1;
  } else if (event_is(json, "event", "stream_open") && event_is(json, "id", CONTROL_ID)) {
    self->control_open = 1;
  } else if (event_is(json, "event", "media_ready")) {
    self->media_ready = 1;
  } else if (event_is(json, "event", "closed")) {
    self->closed = 1;
  }
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

static void on_stream_data(void* user, const char* stream_id, const void* data, unsigned len) {
  side* self = user;
  printf("%s: received %u bytes on stream %s: %.*s\n", self->name, len, stream_id, (int)len, (const char*)data);
  fflush(stdout);
  pthread_mutex_lock(&lock);
  if (self->received == NULL && strcmp(stream_id, CONTROL_ID) == 0) {
    self->received = malloc(len + 1u);
    if (self->received) {
      memcpy(self->received, data, len);
      self->received[len] = '\0';
    }
  }
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

#ifdef ORV_EXAMPLE_VIDEO
/* The Host's pictures: one I420 block each, reference-counted (the engine
 * and the encoder each hold one while they use it). */
typedef struct picture {
  atomic_int refs;
  uint8_t pixels[WIDTH * HEIGHT * 3 / 2];
} picture;

static void picture_retain(void* user) { atomic_fetch_add(&((picture*)user)->refs, 1); }
static void picture_release(void* user) {
  picture* self = user;
  if (atomic_fetch_sub(&self->refs, 1) == 1) free(self);
}

/* A picture of one brightness level, grey. */
static picture* new_picture(int level) {
  picture* made = malloc(sizeof *made);
  if (!made) return NULL;
  atomic_init(&made->refs, 1);
  memset(made->pixels, 32 + 32 * level, WIDTH * HEIGHT);
  memset(made->pixels + WIDTH * HEIGHT, 128, WIDTH * HEIGHT / 2);
  return made;
}

/* liborv-gst's question: the planes of the picture `handle` names, held
 * until `unhold`. */
static int hold_picture(void* user, void* handle, orv_gst_picture* out) {
  (void)user;
  picture* self = handle;
  picture_retain(self);
  out->format = ORV_GST_FORMAT_I420;
  out->width = WIDTH;
  out->height = HEIGHT;
  out->planes = 3;
  out->data[0] = self->pixels;
  out->data[1] = self->pixels + WIDTH * HEIGHT;
  out->data[2] = self->pixels + WIDTH * HEIGHT * 5 / 4;
  out->stride[0] = WIDTH;
  out->stride[1] = out->stride[2] = WIDTH / 2;
  out->owner = self;
  out->unhold = picture_release;
  return 1;
}

/* Player, rendering thread: the decoded picture is liborv-gst's; its mean
 * luma tells the level. */
static void on_video_frame(void* user, const orv_webrtc_frame* frame) {
  side* self = user;
  const orv_gst_picture* decoded = frame->handle;
  if (decoded->width != WIDTH || decoded->height != HEIGHT || decoded->format != ORV_GST_FORMAT_I420) return;
  unsigned long sum = 0;
  for (uint32_t row = 0; row < HEIGHT; row += 4) {
    for (uint32_t x = 0; x < WIDTH; x += 4) sum += decoded->data[0][row * (uint32_t)decoded->stride[0] + x];
  }
  const long mean = (long)(sum / ((HEIGHT / 4) * (WIDTH / 4)));
  const long level = (mean - 32 + 16) / 32;
  pthread_mutex_lock(&lock);
  ++self->shown;
  if (level >= 0 && level < LEVELS) self->levels |= 1u << level;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

/* Host: three seconds of pictures at FPS and of silence in 10 ms blocks. */
static int stream_video(void* peer) {
  static const int16_t silence[480 * 2];
  int accepted = 0;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int tick = 0; tick < 300; ++tick) {
    orv_webrtc_audio(peer, silence, 480, orv_webrtc_now_us());
    if (tick % (100 / FPS) == 0 && tick / (100 / FPS) < 3 * FPS) {
      const int n = tick / (100 / FPS);
      picture* made = new_picture(n / 6 % LEVELS);
      if (!made) return 0;
      orv_webrtc_frame frame = {.handle = made, .width = WIDTH, .height = HEIGHT,
                                .timestamp_us = orv_webrtc_now_us(), .rtp_timestamp = (uint32_t)n * (90000 / FPS),
                                .user = made, .retain = picture_retain, .release = picture_release};
      accepted += orv_webrtc_video(peer, &frame) == 1;
      picture_release(made); /* the engine retained what it keeps */
    }
    next.tv_nsec += 10 * 1000 * 1000;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  printf("host: %d pictures accepted\n", accepted);
  return accepted > 0;
}

static orv_gst_encoder* encoder_made;
static orv_gst_decoder* decoder_made;
#endif

/* Waits, at most WAIT_SECONDS, until `done` holds; gives up early when a side
 * closed unless `closing`. Runs with `lock` held while testing. */
static int wait_for(int (*done)(void), int closing, const char* what) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += WAIT_SECONDS;
  int reached = 0, status = 0;
  pthread_mutex_lock(&lock);
  for (;;) {
    reached = done();
    if (reached || (!closing && (host.closed || player.closed)) || status != 0) break;
    status = pthread_cond_timedwait(&changed, &lock, &until);
  }
  pthread_mutex_unlock(&lock);
  if (!reached) fprintf(stderr, "orv-host-example: %s\n", what);
  return reached;
}

static int both_ready(void) { return host.ready && player.ready; }
static int both_bound(void) { return host.bound && player.bound; }
static int both_open(void) { return host.control_open && player.control_open; }
static int both_received(void) { return host.received != NULL && player.received != NULL; }
static int both_closed(void) { return host.closed && player.closed; }
#ifdef ORV_EXAMPLE_VIDEO
static int both_media_ready(void) { return host.media_ready && player.media_ready; }
static int enough_shown(void) { return player.shown >= 30 && __builtin_popcount(player.levels) >= 4; }
#endif

/* The peer's configuration for a "local" session. */
static int configure(char* out, size_t size, const char* role, const char* own_address,
                     const char* peer_address) {
  int n = snprintf(out, size,
                   "{\"role\":\"%s\",\"connection_kind\":\"local\",\"remaining_ms\":60000,"
                   "\"transport_epoch\":%d,\"attempt_id\":\"" ATTEMPT_ID "\","
                   "\"native_session_id\":\"" SESSION_ID "\","
                   "\"native_authorization_generation\":\"" AUTHORIZATION "\","
                   "\"source_generation\":\"" SOURCE_GENERATION "\","
                   "\"host_native_id\":\"" HOST_NATIVE_ID "\",\"player_native_id\":\"" PLAYER_NATIVE_ID "\","
                   "\"host_fingerprint\":\"" HOST_FINGERPRINT "\","
                   "\"player_fingerprint\":\"" PLAYER_FINGERPRINT "\","
                   "\"ice_servers\":[],\"local_addresses\":[\"%s\"],\"peer_addresses\":[\"%s\"],"
                   "\"media\":" MEDIA ","
                   "\"video_formats\":[{\"name\":\"H264\",\"parameters\":{\"level-asymmetry-allowed\":\"1\","
                   "\"packetization-mode\":\"1\",\"profile-level-id\":\"" PROFILE_LEVEL_ID "\"}}]}",
                   role, TRANSPORT_EPOCH, own_address, peer_address);
  return n > 0 && (size_t)n < size;
}

/* The bind text {"binding":…,"binding_digest":…} for the two DTLS
 * certificates in use. The binding is written in canonical form (compact,
 * members in ascending byte order), the form its digest is taken of. */
static int bind_text(char* out, size_t size, const char* host_dtls, const char* player_dtls, char digest[65]) {
  char binding[2048];
  int n = snprintf(binding, sizeof binding,
                   "{\"attempt_id\":\"" ATTEMPT_ID "\",\"host_fingerprint\":\"" HOST_FINGERPRINT "\","
                   "\"host_native_id\":\"" HOST_NATIVE_ID "\",\"issuer\":\"local\",\"media\":" MEDIA ","
                   "\"native_authorization_generation\":\"" AUTHORIZATION "\","
                   "\"native_session_id\":\"" SESSION_ID "\","
                   "\"player_fingerprint\":\"" PLAYER_FINGERPRINT "\","
                   "\"player_native_id\":\"" PLAYER_NATIVE_ID "\","
                   "\"rtc\":{\"host_dtls_sha256\":\"%s\",\"player_dtls_sha256\":\"%s\",\"stack\":\"libwebrtc\","
                   "\"transport_epoch\":%d,\"version\":%d},"
                   "\"scopes\":[\"screen\",\"audio\"],\"session_lifetime\":\"host_consent\","
                   "\"source_generation\":\"" SOURCE_GENERATION "\",\"transport_engine\":\"libwebrtc\","
                   "\"version\":1}",
                   host_dtls, player_dtls, TRANSPORT_EPOCH, orv_webrtc_contract_revision());
  if (n <= 0 || (size_t)n >= sizeof binding) return 0;
  sha256_hex(binding, (size_t)n, digest);
  n = snprintf(out, size, "{\"binding\":%s,\"binding_digest\":\"%s\"}", binding, digest);
  return n > 0 && (size_t)n < size;
}

/* Writes `text` on the control stream, retrying while the stream is not
 * writable yet (0), for at most WAIT_SECONDS. */
static int write_control(void* peer, const char* text) {
  for (int tries = 0; tries < WAIT_SECONDS * 100; ++tries) {
    int result = orv_webrtc_write(peer, CONTROL_ID, text, (unsigned)strlen(text));
    if (result != 0) return result == 1;
    nanosleep(&(struct timespec){.tv_nsec = 10 * 1000 * 1000}, NULL);
  }
  return 0;
}

static void* create_peer(side* self, const char* config) {
  orv_webrtc_callbacks callbacks = {
      .user = self,
      .permitted = permitted,
      .verify_binding = verify_binding,
      .on_event = on_event,
      .on_stream_data = on_stream_data,
  };
  orv_webrtc_video_backend encoder = {0};
  orv_webrtc_decoder_backend decoder = {0};
#ifndef ORV_EXAMPLE_VIDEO
  /* No media in this build: no codec backends. */
#else
  /* The Host encodes with liborv-gst, the Player decodes with it. */
  char error[256] = "";
  if (self == &host) {
    orv_gst_encoder_config config = {.element = "x264enc", .format = ORV_GST_FORMAT_I420, .hold = hold_picture};
    encoder_made = orv_gst_encoder_create(&config, error, sizeof error);
    if (!encoder_made || orv_gst_encoder_backend(encoder_made, &encoder) != 1) {
      fprintf(stderr, "orv-host-example: no encoder: %s\n", error);
      return NULL;
    }
  } else {
    orv_gst_decoder_config config = {.element = "avdec_h264", .format = ORV_GST_FORMAT_I420};
    decoder_made = orv_gst_decoder_create(&config, error, sizeof error);
    if (!decoder_made || orv_gst_decoder_backend(decoder_made, &decoder) != 1) {
      fprintf(stderr, "orv-host-example: no decoder: %s\n", error);
      return NULL;
    }
    callbacks.on_video_frame = on_video_frame;
  }
#endif
  void* peer = orv_webrtc_create(config, (unsigned)strlen(config), callbacks, encoder, decoder);
  pthread_mutex_lock(&lock);
  self->peer = peer;
  pthread_mutex_unlock(&lock);
  if (peer == NULL) fprintf(stderr, "orv-host-example: the %s peer was not created\n", self->name);
  return peer;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s HOST_ADDRESS PLAYER_ADDRESS [MESSAGE]\n", argv[0]);
    return 2;
  }
  const char* message = argc == 4 ? argv[3] : "hello from the player";

  /* Both libraries must speak the same session contract. */
  printf("liborv_webrtc abi %d, liborv-signaling abi %d, contract revision %d/%d\n", orv_webrtc_abi(),
         orv_signaling_abi(), orv_webrtc_contract_revision(), orv_signaling_contract_revision());
  if (orv_webrtc_contract_revision() != orv_signaling_contract_revision()) return 1;

  host.other = &player;
  player.other = &host;
  char config[4096];
  int ok = configure(config, sizeof config, "host", argv[1], argv[2]) && create_peer(&host, config) &&
           configure(config, sizeof config, "player", argv[2], argv[1]) && create_peer(&player, config);

  /* The Player offers; the relay in on_event does the rest. Both sides report
   * "ready" once connected, with the two DTLS certificates in use. */
  ok = ok && orv_webrtc_offer(player.peer, 0) == 1 && wait_for(both_ready, 0, "no \"ready\" on both sides");

  /* The binding names both certificates; both peers get the same text. */
  char text[4096], digest[65] = "";
  if (ok) {
    pthread_mutex_lock(&lock);
    ok = strcmp(host.local_dtls, player.remote_dtls) == 0 && strcmp(host.remote_dtls, player.local_dtls) == 0 &&
         bind_text(text, sizeof text, host.local_dtls, host.remote_dtls, digest);
    pthread_mutex_unlock(&lock);
  }
  ok = ok && orv_webrtc_bind(host.peer, text, (unsigned)strlen(text)) == 1 &&
       orv_webrtc_bind(player.peer, text, (unsigned)strlen(text)) == 1 &&
       wait_for(both_bound, 0, "no \"bound\" on both sides");
  if (ok) {
    pthread_mutex_lock(&lock);
    ok = strcmp(host.digest, digest) == 0 && strcmp(player.digest, digest) == 0;
    pthread_mutex_unlock(&lock);
    printf("session bound: binding digest %s\n", digest);
  }

  /* A control stream from the Player, one message each way. */
  ok = ok && orv_webrtc_open(player.peer, "control", CONTROL_ID) == 1 &&
       wait_for(both_open, 0, "the control stream did not open on both sides") && write_control(player.peer, message) &&
       write_control(host.peer, "hello from the host") && wait_for(both_received, 0, "the control messages did not arrive");
  if (ok) {
    pthread_mutex_lock(&lock);
    ok = strcmp(host.received, message) == 0;
    pthread_mutex_unlock(&lock);
    if (ok) printf("message delivered: %s\n", message);
  }

#ifdef ORV_EXAMPLE_VIDEO
  /* Video: once both sides report "media_ready", the Host streams and the
   * Player counts what it shows. */
  ok = ok && wait_for(both_media_ready, 0, "no \"media_ready\" on both sides") && stream_video(host.peer) &&
       wait_for(enough_shown, 0, "too few pictures shown");
  pthread_mutex_lock(&lock);
  printf("player: %d pictures shown, %d of %d brightness levels\n", player.shown, __builtin_popcount(player.levels),
         LEVELS);
  pthread_mutex_unlock(&lock);
#endif

  /* The end: each side cancels, reports "closed", and is destroyed. */
  if (host.peer) orv_webrtc_cancel(host.peer);
  if (player.peer) orv_webrtc_cancel(player.peer);
  if (host.peer && player.peer) wait_for(both_closed, 1, "no \"closed\" on both sides");
  if (player.peer) orv_webrtc_destroy(player.peer);
  if (host.peer) orv_webrtc_destroy(host.peer);
#ifdef ORV_EXAMPLE_VIDEO
  /* After the peers: they stop the codecs. */
  orv_gst_decoder_destroy(decoder_made);
  orv_gst_encoder_destroy(encoder_made);
#endif
  free(host.received);
  free(player.received);
  return ok ? 0 : 1;
}
