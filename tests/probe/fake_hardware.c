/* A test-only GStreamer plugin that registers "hardware" video encoders and decoders
 * under the names the codec probe looks for. Each one is a bin around a software
 * codec from the machine's real plugins, classed "Hardware", with the device
 * properties of the real drivers and switches that make it misbehave.
 *
 * The element set comes from the environment variable ORV_FAKE_HARDWARE, read when
 * the registry scans the plugin: entries separated by ';', each
 *   NAME[+OPTION...][@GROUP]
 * NAME decides codec ("h264", "h265" or "av1") and direction (ends in "enc" or "dec").
 * GROUP picks which of the three built copies of this plugin ("a", the default, "b" or "c")
 * registers the entry, so tests can tell siblings of one plugin from another's.
 * OPTIONS:
 *   path=TEXT     readable string "device-path" (default for names not starting "nv":
 *                 "/dev/dri/renderD128")
 *   render=TEXT   readable string "render-device-path"
 *   cuda=N        readable unsigned "cuda-device-id" (default for "nv" names: 0)
 *   scuda=N       readable signed "cuda-device-id"
 *   nodevice      none of the device properties
 *   software      classed without "Hardware"
 *   reorder       each output carries the previous frame's timing metas (encoders) or
 *                 the first frame's presentation time (decoders)
 *   dropmeta      outputs lose their reference-timestamp metas
 *   slow          every output after the first is held back 250 ms
 *   fixedrate     "bitrate" cannot change while playing
 *   norate        no "bitrate" property */
#include <stdlib.h>
#include <string.h>

#include <gst/gst.h>

#if !defined(FAKE_GROUP) || !defined(FAKE_PLUGIN)
#error FAKE_GROUP and FAKE_PLUGIN must name the plugin copy
#endif

/* DEVICE_NONE is zero, so an entry allocated with g_new0 starts without a device property. */
typedef enum { DEVICE_NONE, DEVICE_PATH, DEVICE_RENDER, DEVICE_CUDA, DEVICE_SCUDA } DeviceKind;

/* The parsed description of one element, shared by its class and all its instances. The caps and
   launch texts are string literals and are not freed; name, path and render are owned. */
typedef struct {
  gchar* name;
  gboolean encoder;
  const gchar* codec_caps;  /* "video/x-h264" ... */
  const gchar* inner;       /* the wrapped software element's launch text */
  DeviceKind device;
  DeviceKind extra_device;  /* a second property, for "path=" with "scuda=" */
  gchar* path;
  gchar* render;
  /* Serves both "cuda=" and "scuda="; it is signed so that -1 can be stored. */
  gint64 cuda;
  gboolean software, reorder, dropmeta, slow, fixedrate, norate;
} Entry;

/* The parent class must come first, since GObject casts between the two. Each entry gets its own
   type and so its own class structure, which is how an instance finds its entry. */
typedef struct {
  GstBinClass parent_class;
  const Entry* entry;
} FakeClass;

/* GObject zeroes instance memory, so previous starts as NULL and outputs as 0; fake_init sets only
   the fields that need another value. */
typedef struct {
  GstBin parent;
  guint bitrate;
  GstClockTime first_pts;
  GstBuffer* previous; /* the previous input's metas, for "reorder" (streaming thread only) */
  guint outputs;
} Fake;

/* GObject reserves property id 0, so PROP_0 is never installed. */
enum { PROP_0, PROP_DEVICE_PATH, PROP_RENDER_DEVICE_PATH, PROP_CUDA_DEVICE_ID, PROP_BITRATE };

static const Entry* entry_of(gpointer instance) {
  return ((FakeClass*)G_OBJECT_GET_CLASS(instance))->entry;
}

/* Runs for each buffer leaving the wrapped codec, before the outer pad passes it on, and applies
   the delay, the metadata changes or the timestamp change that the entry asks for. */
static GstPadProbeReturn on_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  Fake* self = data;
  const Entry* entry = entry_of(self);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  (void)pad;
  if (buffer == NULL) return GST_PAD_PROBE_OK;
  /* The first output passes at once because the counter is still 0. The sleep blocks the streaming
     thread, so later frames queue up behind it. */
  if (entry->slow && self->outputs > 0) g_usleep(250 * 1000);
  self->outputs++;
  if (!entry->reorder && !entry->dropmeta) return GST_PAD_PROBE_OK;
  /* This consumes the old reference and may return a different buffer, so the result has to be
     stored back into the probe info before returning. */
  buffer = gst_buffer_make_writable(buffer);
  if (entry->encoder) {
    /* An empty buffer used purely as a container for metas. */
    GstBuffer* metas = gst_buffer_new();
    gpointer state = NULL;
    GstMeta* meta;
    /* Move this output's timing metas aside. */
    while ((meta = gst_buffer_iterate_meta_filtered(buffer, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE))) {
      GstReferenceTimestampMeta* ts = (GstReferenceTimestampMeta*)meta;
      /* Adding creates an independent meta on the container, so the originals can be removed
         afterwards. */
      gst_buffer_add_reference_timestamp_meta(metas, ts->reference, ts->timestamp, ts->duration);
    }
    {
      gboolean removed = TRUE;
      /* Removing a meta invalidates the iteration state, so each pass starts over from the
         beginning. The loop ends when no meta is found or a removal is refused. */
      while (removed) {
        removed = FALSE;
        state = NULL;
        meta = gst_buffer_iterate_meta_filtered(buffer, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE);
        if (meta) removed = gst_buffer_remove_meta(buffer, meta);
      }
    }
    if (entry->reorder) {
      /* The first output has no predecessor and gets its own metas back. Outputs with metas a, b,
         c therefore leave with a, a, b. */
      GstBuffer* source = self->previous != NULL ? self->previous : metas;
      state = NULL;
      while ((meta = gst_buffer_iterate_meta_filtered(source, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE))) {
        GstReferenceTimestampMeta* ts = (GstReferenceTimestampMeta*)meta;
        gst_buffer_add_reference_timestamp_meta(buffer, ts->reference, ts->timestamp, ts->duration);
      }
      if (self->previous != NULL) gst_buffer_unref(self->previous);
      /* Ownership of the container moves to previous; it is released at the next output or in
         fake_finalize. */
      self->previous = metas;
    } else {
      /* With "dropmeta" alone the saved metas are thrown away, so the output leaves with none. */
      gst_buffer_unref(metas);
    }
  } else if (entry->reorder) {
    /* The first output's time is remembered and written onto it and its successors: 0, 33 and 66
       ms all become 0. */
    if (!GST_CLOCK_TIME_IS_VALID(self->first_pts)) self->first_pts = GST_BUFFER_PTS(buffer);
    GST_BUFFER_PTS(buffer) = self->first_pts;
  }
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

static void fake_init(GTypeInstance* instance, gpointer klass) {
  Fake* self = (Fake*)instance;
  const Entry* entry = ((FakeClass*)klass)->entry;
  GError* error = NULL;
  GstElement* inner;
  GstPad* sink;
  GstPad* src;
  self->bitrate = 2048;
  /* Zero is a valid time, so "not seen yet" needs the explicit none value. */
  self->first_pts = GST_CLOCK_TIME_NONE;
  /* TRUE turns the unlinked ends of the chain into ghost pads, which provide the "sink" and "src"
     pads fetched below. If no bin comes back, the element is left without pads and the reason is
     printed. */
  inner = gst_parse_bin_from_description(entry->inner, TRUE, &error);
  if (inner == NULL) {
    g_printerr("fake hardware %s: %s\n", entry->name, error ? error->message : "no bin");
    g_clear_error(&error);
    return;
  }
  gst_bin_add(GST_BIN(self), inner);
  sink = gst_element_get_static_pad(inner, "sink");
  src = gst_element_get_static_pad(inner, "src");
  /* The probe sits on the inner pad, so everything downstream of this element sees the altered
     buffers. */
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_output, self, NULL);
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("sink", sink));
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("src", src));
  /* The ghost pads keep their own references to their targets, so the ones from
     gst_element_get_static_pad are given back. */
  gst_object_unref(sink);
  gst_object_unref(src);
}

static void fake_finalize(GObject* object) {
  Fake* self = (Fake*)object;
  if (self->previous != NULL) gst_buffer_unref(self->previous);
  /* Chains up to GstBin, which frees the children. Looking up the parent from the object's class
     works because these types are not subclassed. */
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

/* Checks both slots, since one entry may carry two device properties. */
static gboolean has_device(const Entry* entry, DeviceKind kind) {
  return entry->device == kind || entry->extra_device == kind;
}

static void fake_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  Fake* self = (Fake*)object;
  const Entry* entry = entry_of(object);
  switch (id) {
    case PROP_DEVICE_PATH: g_value_set_string(value, entry->path); break;
    case PROP_RENDER_DEVICE_PATH: g_value_set_string(value, entry->render); break;
    case PROP_CUDA_DEVICE_ID:
      /* The same id is installed as signed or unsigned depending on the entry, and the setter must
         match the type the value was initialised with. */
      if (has_device(entry, DEVICE_SCUDA)) g_value_set_int(value, (gint)entry->cuda);
      else g_value_set_uint(value, (guint)entry->cuda);
      break;
    case PROP_BITRATE: g_value_set_uint(value, self->bitrate); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void fake_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  Fake* self = (Fake*)object;
  /* The value is only stored for reading back; the wrapped encoder keeps its own rate. */
  if (id == PROP_BITRATE) self->bitrate = g_value_get_uint(value);
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

/* Runs once per registered type, when its class is first created, with the entry passed as class
   data. The pads, classification and properties all follow from that entry. */
static void fake_class_init(gpointer klass, gpointer data) {
  const Entry* entry = data;
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstCaps* coded = gst_caps_from_string(entry->codec_caps);
  GstCaps* raw = gst_caps_from_string(entry->encoder ? "video/x-raw,format=NV12"
                                                     : "video/x-raw,format=(string){NV12,P010_10LE}");
  /* The "Hardware" part of the classification is the only thing the "software" option changes. */
  const gchar* klass_text = entry->encoder
      ? (entry->software ? "Codec/Encoder/Video" : "Codec/Encoder/Video/Hardware")
      : (entry->software ? "Codec/Decoder/Video" : "Codec/Decoder/Video/Hardware");
  ((FakeClass*)klass)->entry = entry;
  object_class->get_property = fake_get_property;
  object_class->set_property = fake_set_property;
  object_class->finalize = fake_finalize;
  gst_element_class_set_static_metadata(element_class, entry->name, klass_text, "Test stand-in for a hardware codec",
                                        "orv tests");
  gst_element_class_add_pad_template(element_class,
      gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, entry->encoder ? raw : coded));
  gst_element_class_add_pad_template(element_class,
      gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, entry->encoder ? coded : raw));
  /* The pad templates hold their own references to the caps. */
  gst_caps_unref(coded);
  gst_caps_unref(raw);
  /* Only the properties the entry names are installed, so looking one up on the class shows
     whether the element has it. With "nodevice" none of these four blocks applies. */
  if (has_device(entry, DEVICE_PATH))
    g_object_class_install_property(object_class, PROP_DEVICE_PATH,
        g_param_spec_string("device-path", "Device path", "DRM device path", NULL, G_PARAM_READABLE));
  if (has_device(entry, DEVICE_RENDER))
    g_object_class_install_property(object_class, PROP_RENDER_DEVICE_PATH,
        g_param_spec_string("render-device-path", "Render device path", "DRM render node", NULL, G_PARAM_READABLE));
  if (has_device(entry, DEVICE_CUDA))
    g_object_class_install_property(object_class, PROP_CUDA_DEVICE_ID,
        g_param_spec_uint("cuda-device-id", "CUDA device id", "CUDA device", 0, G_MAXUINT, 0, G_PARAM_READABLE));
  if (has_device(entry, DEVICE_SCUDA))
    g_object_class_install_property(object_class, PROP_CUDA_DEVICE_ID,
        g_param_spec_int("cuda-device-id", "CUDA device id", "CUDA device", -1, G_MAXINT, -1, G_PARAM_READABLE));
  /* Decoders never have this property. "fixedrate" leaves it writable but without the flag that
     declares it changeable while playing. */
  if (entry->encoder && !entry->norate)
    g_object_class_install_property(object_class, PROP_BITRATE,
        g_param_spec_uint("bitrate", "Bitrate", "kbit/s", 1, G_MAXUINT, 2048,
                          G_PARAM_READWRITE | (entry->fixedrate ? 0 : GST_PARAM_MUTABLE_PLAYING)));
}

/* Chooses by substring, so "vah265enc" gives H.265, and a name with neither "h265" nor "av1" falls
   through to H.264. The encoder settings avoid lookahead and frame reordering, so outputs keep the
   input order and any disorder comes from the options. The converters bridge the raw formats of
   the pad templates and those of the software codecs. */
static const gchar* inner_for(const gchar* name, gboolean encoder, const gchar** caps) {
  if (strstr(name, "h265") != NULL) {
    *caps = "video/x-h265";
    return encoder ? "videoconvert ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=30"
                   : "avdec_h265 ! videoconvert";
  }
  if (strstr(name, "av1") != NULL) {
    *caps = "video/x-av1";
    return encoder ? "videoconvert ! av1enc usage-profile=realtime cpu-used=10 lag-in-frames=0 ! av1parse"
                   : "av1dec ! videoconvert";
  }
  *caps = "video/x-h264";
  return encoder ? "videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=30"
                 : "avdec_h264 ! videoconvert";
}

/* For "vah265enc+path=+scuda=5" the first option fills device with an empty path, the second fills
   extra_device with id 5, and the group is "a". The caller owns both the returned entry and the
   group string. */
static Entry* parse_entry(const gchar* text, gchar** group) {
  /* The group is cut off first so that it does not become part of the last option:
     "nvh264dec+cuda=3@b" splits into "nvh264dec+cuda=3" and "b". Option values therefore cannot
     contain "@" or "+". */
  gchar** at = g_strsplit(text, "@", 2);
  gchar** parts = g_strsplit(at[0], "+", -1);
  Entry* entry = g_new0(Entry, 1);
  gboolean device_given = FALSE;
  *group = g_strdup(at[1] != NULL ? at[1] : "a");
  entry->name = g_strdup(parts[0]);
  entry->encoder = g_str_has_suffix(entry->name, "enc");
  entry->inner = inner_for(entry->name, entry->encoder, &entry->codec_caps);
  for (gchar** option = parts + 1; *option != NULL; ++option) {
    DeviceKind kind = DEVICE_NONE;
    const gchar* value = strchr(*option, '=');
    /* An option without "=" gets an empty value, which the switches ignore. */
    value = value != NULL ? value + 1 : "";
    if (g_str_has_prefix(*option, "path=")) { kind = DEVICE_PATH; entry->path = g_strdup(value); }
    else if (g_str_has_prefix(*option, "render=")) { kind = DEVICE_RENDER; entry->render = g_strdup(value); }
    else if (g_str_has_prefix(*option, "cuda=")) { kind = DEVICE_CUDA; entry->cuda = g_ascii_strtoll(value, NULL, 10); }
    else if (g_str_has_prefix(*option, "scuda=")) { kind = DEVICE_SCUDA; entry->cuda = g_ascii_strtoll(value, NULL, 10); }
    else if (strcmp(*option, "nodevice") == 0) device_given = TRUE;
    else if (strcmp(*option, "software") == 0) entry->software = TRUE;
    else if (strcmp(*option, "reorder") == 0) entry->reorder = TRUE;
    else if (strcmp(*option, "dropmeta") == 0) entry->dropmeta = TRUE;
    else if (strcmp(*option, "slow") == 0) entry->slow = TRUE;
    else if (strcmp(*option, "fixedrate") == 0) entry->fixedrate = TRUE;
    else if (strcmp(*option, "norate") == 0) entry->norate = TRUE;
    else g_printerr("fake hardware: unknown option %s\n", *option);
    if (kind != DEVICE_NONE) {
      /* The first device option takes the main slot and a later one the extra slot, so at most two
         kinds are kept. */
      if (entry->device == DEVICE_NONE) entry->device = kind;
      else entry->extra_device = kind;
      device_given = TRUE;
    }
  }
  /* "nodevice" sets device_given without choosing a kind, which prevents these defaults. The "nv"
     default needs no id because the zeroed entry already holds 0. */
  if (!device_given) {
    if (g_str_has_prefix(entry->name, "nv")) entry->device = DEVICE_CUDA;
    else { entry->device = DEVICE_PATH; entry->path = g_strdup("/dev/dri/renderD128"); }
  }
  g_strfreev(parts);
  g_strfreev(at);
  return entry;
}

/* Used only for entries this copy does not register; path and render may be NULL, which g_free
   accepts. */
static void free_entry(Entry* entry) {
  g_free(entry->name);
  g_free(entry->path);
  g_free(entry->render);
  g_free(entry);
}

static gboolean plugin_init(GstPlugin* plugin) {
  const gchar* config = g_getenv("ORV_FAKE_HARDWARE");
  gchar** items;
  /* Without the variable the plugin still loads successfully, just with no elements. */
  if (config == NULL) return TRUE;
  items = g_strsplit(config, ";", -1);
  for (gchar** item = items; *item != NULL; ++item) {
    gchar* group = NULL;
    Entry* entry;
    GTypeInfo info;
    gchar* type_name;
    GType type;
    /* A trailing or doubled ";" yields an empty item, which is skipped. */
    if (**item == '\0') continue;
    entry = parse_entry(*item, &group);  /* kept for the life of the process: the class refers to it */
    /* Each plugin copy parses the whole list and keeps only its own group, so the copies share one
       setting without registering each other's entries. */
    if (strcmp(group, FAKE_GROUP) != 0) {
      free_entry(entry);
      g_free(group);
      continue;
    }
    g_free(group);
    memset(&info, 0, sizeof info);
    info.class_size = sizeof(FakeClass);
    info.class_init = fake_class_init;
    /* GObject passes this pointer to fake_class_init later, when the class is first needed, which
       is after this function has returned. */
    info.class_data = entry;
    info.instance_size = sizeof(Fake);
    info.instance_init = fake_init;
    /* Type names are unique within a process, so two entries of the same group must not share an
       element name. */
    type_name = g_strdup_printf("OrvFake_%s", entry->name);
    type = g_type_register_static(GST_TYPE_BIN, type_name, &info, 0);
    g_free(type_name);
    /* Rank NONE keeps automatic plugging from choosing these elements; they are used only when
       asked for by name. A failed registration makes the whole plugin fail to load. */
    if (!gst_element_register(plugin, entry->name, GST_RANK_NONE, type)) {
      g_strfreev(items);
      return FALSE;
    }
  }
  g_strfreev(items);
  return TRUE;
}

/* The plugin name comes from the build, so the copies can be loaded side by side as separate
   plugins. */
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, FAKE_PLUGIN, "Test stand-ins for hardware codecs", plugin_init,
                  "1.0", "LGPL", "orv-tests", "https://localhost/")
