#pragma once
// Owning handles for the GStreamer and GLib objects the probe creates.
#include <memory>

#include <gst/gst.h>

namespace orv::video::gst {

// GStreamer names a video-encoder list type but no video-decoder one.
inline constexpr GstElementFactoryListType video_decoders =
    GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO | GST_ELEMENT_FACTORY_TYPE_MEDIA_IMAGE;

struct ObjectRelease {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct CapsRelease {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct SampleRelease {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
struct MessageRelease {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct ErrorRelease {
  void operator()(GError* error) const { g_error_free(error); }
};
struct FeatureListRelease {
  void operator()(GList* list) const { gst_plugin_feature_list_free(list); }
};

template <typename T>
using Object = std::unique_ptr<T, ObjectRelease>;
using Caps = std::unique_ptr<GstCaps, CapsRelease>;
using Sample = std::unique_ptr<GstSample, SampleRelease>;
using Message = std::unique_ptr<GstMessage, MessageRelease>;
using Error = std::unique_ptr<GError, ErrorRelease>;
using FeatureList = std::unique_ptr<GList, FeatureListRelease>;

// Takes a floating reference (a freshly made element) into an owning handle.
template <typename T>
Object<T> sink_floating(T* object) {
  if (object != nullptr) gst_object_ref_sink(object);
  return Object<T>{object};
}

}  // namespace orv::video::gst
