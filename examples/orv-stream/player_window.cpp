/*
 * Shows the stream's pictures in a GTK window and turns what the user does there into
 * `InputEvent`s. A timer pulls new pictures from `source` into a cairo surface, `draw` paints it
 * scaled and centred, and the input handlers undo the same placement to get picture pixels. The
 * callbacks share one `Inner`, handed to GTK as a raw pointer, so it has to outlive the window and
 * its timer. After `open`, nothing moves unless the caller keeps calling `run_for`, which
 * dispatches the timer and the events.
 */
#include "player_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "picture_surface.h"
#include "pressed_inputs.h"

namespace orv::stream {

// The state behind the static GTK callbacks, which get it back from their `data` pointer. It lives
// on the heap, so its address stays the same when its owner is handed over.
struct PlayerWindow::Inner {
  std::uint32_t width = 0, height = 0;  // the Host's picture
  Source source;
  InputHandler on_input;
  GtkWidget* window = nullptr;  // owned: destroyed with Inner unless the user closed it
  GtkWidget* area = nullptr;
  GtkWidget* status = nullptr;
  guint frame_timer = 0;
  gulong sized = 0;  // the first size-allocate handler, until it ran
  bool closed = false;
  std::uint32_t shown = 0;  // number of the picture in `surface`
  Surface surface;
  std::int32_t pointer_x = 0, pointer_y = 0;  // last pointer position in picture pixels
  // The buttons and keys held in the window, each key under its hardware code
  // with the keysym its press sent (its release sends the same).
  PressedInputs held;
  bool fullscreen = false;
  // Without a window manager that does full screen: the window's own
  // geometry before it covered the monitor.
  bool covering = false;
  int saved_x = 0, saved_y = 0, saved_w = 0, saved_h = 0;

  // Full screen in or out. A window manager that knows full screen does it;
  // on a bare X server the window covers its monitor itself.
  void set_fullscreen(bool on) {
    // Asking for the current mode again does nothing; otherwise a second "on" would save the
    // full-screen geometry over the one to return to.
    if (window == nullptr || on == fullscreen) return;
    fullscreen = on;
    gtk_widget_set_visible(status, !on);
    GdkScreen* screen = gtk_widget_get_screen(window);
    // Off X11 the request always goes through GTK. On X11 it does so only if the window manager
    // announces support for the full-screen state, since without that the request would have no
    // effect.
    const bool managed = !GDK_IS_X11_SCREEN(screen) ||
                         gdk_x11_screen_supports_net_wm_hint(screen,
                                                             gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
    if (managed) {
      if (on) {
        gtk_window_fullscreen(GTK_WINDOW(window));
      } else {
        gtk_window_unfullscreen(GTK_WINDOW(window));
      }
      return;
    }
    if (on) {
      // Read before the move and resize below, which would otherwise be what gets restored.
      gtk_window_get_position(GTK_WINDOW(window), &saved_x, &saved_y);
      gtk_window_get_size(GTK_WINDOW(window), &saved_w, &saved_h);
      GdkRectangle bounds{};
      GdkDisplay* display = gtk_widget_get_display(window);
      GdkWindow* own = gtk_widget_get_window(window);
      // A window that is not realized has no GdkWindow to look up, so the first monitor is used
      // instead.
      GdkMonitor* monitor = own ? gdk_display_get_monitor_at_window(display, own) : nullptr;
      if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
      if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &bounds);
      covering = true;
      gtk_window_move(GTK_WINDOW(window), bounds.x, bounds.y);
      // GTK accepts only positive sizes, and `bounds` stays all zero if no monitor was found.
      gtk_window_resize(GTK_WINDOW(window), std::max(1, bounds.width), std::max(1, bounds.height));
    } else if (covering) {
      covering = false;
      gtk_window_move(GTK_WINDOW(window), saved_x, saved_y);
      gtk_window_resize(GTK_WINDOW(window), std::max(1, saved_w), std::max(1, saved_h));
    }
  }

  // Where the picture sits in the drawing area: scale and top-left corner.
  struct Placement {
    double scale = 1, left = 0, top = 0;
  };
  Placement placement() const {
    const double area_w = gtk_widget_get_allocated_width(area), area_h = gtk_widget_get_allocated_height(area);
    Placement p;
    // The smaller ratio lets the whole picture fit, with bars on the other axis. A 1920x1080
    // picture in a 960x600 area gets min(0.5, 0.556) = 0.5, so it covers 960x540 with `left` 0 and
    // `top` 30.
    p.scale = std::min(area_w / width, area_h / height);
    // Written as a negation so that NaN is caught as well as zero; `to_picture` divides by this
    // scale.
    if (!(p.scale > 0)) p.scale = 1;
    // Whole-pixel offsets keep an unscaled picture aligned with the screen's pixels, so it is
    // copied without blurring.
    p.left = std::floor((area_w - width * p.scale) / 2);
    p.top = std::floor((area_h - height * p.scale) / 2);
    return p;
  }
  // A point of the drawing area in picture pixels; false outside the picture.
  bool to_picture(double x, double y, std::int32_t& px, std::int32_t& py) const {
    // The inverse of what `draw` does: with scale 0.5 and `top` 30, the area point (480, 300) is
    // picture pixel (960, 540). `px` and `py` are written only on success, so callers can pass the
    // stored pointer position and keep the last point inside.
    const auto p = placement();
    const double fx = (x - p.left) / p.scale, fy = (y - p.top) / p.scale;
    // Tested before the cast, which cuts towards zero: -0.4 would become 0 and count as inside.
    if (fx < 0 || fy < 0 || fx >= width || fy >= height) return false;
    px = static_cast<std::int32_t>(fx);
    py = static_cast<std::int32_t>(fy);
    return true;
  }
  // The position comes from the stored pointer, so key events and releases outside the picture
  // carry the last point inside it. For wheel events `button` is the axis, 0 vertical and 1
  // horizontal, and `code` the signed steps.
  void send(InputEvent::Kind kind, std::uint16_t button, std::int32_t code, guint state) {
    InputEvent event;
    event.kind = kind;
    event.button = button;
    event.x = pointer_x;
    event.y = pointer_y;
    event.code = code;
    event.modifiers = state & GDK_MODIFIER_MASK;
    // No exception goes back through GTK's C frames: an event that cannot be
    // sent is dropped.
    try {
      if (on_input) on_input(event);
    } catch (...) {
    }
  }

  static gboolean draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto& self = *static_cast<Inner*>(data);
    // Black fills the whole area first; it remains visible as the bars beside the picture, and
    // alone until the first picture arrives.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    if (!self.surface) return TRUE;
    const auto p = self.placement();
    // Moved before scaling, so the offset counts in area pixels; in the other order a `top` of 30
    // at scale 0.5 would shift the picture by only 15.
    cairo_translate(cr, p.left, p.top);
    cairo_scale(cr, p.scale, p.scale);
    cairo_set_source_surface(cr, self.surface.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), p.scale == 1 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    return TRUE;
  }
  static gboolean frame(gpointer data) {
    auto& self = *static_cast<Inner*>(data);
    try {
      if (self.source) {
        // `shown` advances only after the conversion worked, so a picture that failed to convert
        // is not taken as shown and the next tick asks with the old number. The catch keeps
        // exceptions out of GTK's C frames.
        if (const auto picture = self.source(self.shown); picture && to_surface(*picture, self.surface)) {
          self.shown = picture->number();
          gtk_widget_queue_draw(self.area);
        }
      }
    } catch (...) {
      // The next tick tries again.
    }
    return G_SOURCE_CONTINUE;
  }
  static gboolean motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto& self = *static_cast<Inner*>(data);
    // Outside the picture nothing is sent and the stored position stays as it was.
    if (self.to_picture(event->x, event->y, self.pointer_x, self.pointer_y)) {
      self.send(InputEvent::Kind::motion, 0, 0, event->state);
    }
    return TRUE;
  }
  // Handles press and release alike. A press counts only inside the picture, and a release is sent
  // only if its press was recorded, so pressing on a bar and letting go over the picture sends
  // nothing.
  static gboolean button(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto& self = *static_cast<Inner*>(data);
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;  // no double clicks
    // Keys go to the widget with the focus, so a click brings it back to the drawing area.
    gtk_widget_grab_focus(widget);
    const auto button = static_cast<std::uint16_t>(event->button);
    // Called for releases too, for its side effect: a release inside the picture is sent with its
    // own position.
    const bool inside = self.to_picture(event->x, event->y, self.pointer_x, self.pointer_y);
    if (event->type == GDK_BUTTON_PRESS) {
      if (inside && self.held.press_button(button)) self.send(InputEvent::Kind::press, button, 0, event->state);
    } else if (self.held.release_button(button)) {
      // Let go of where it was pressed even outside the picture (at the last
      // point inside).
      self.send(InputEvent::Kind::release, button, 0, event->state);
    }
    return TRUE;
  }
  static gboolean scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto& self = *static_cast<Inner*>(data);
    if (!self.to_picture(event->x, event->y, self.pointer_x, self.pointer_y)) return TRUE;
    switch (event->direction) {
      case GDK_SCROLL_UP: self.send(InputEvent::Kind::wheel, 0, -1, event->state); break;
      case GDK_SCROLL_DOWN: self.send(InputEvent::Kind::wheel, 0, 1, event->state); break;
      case GDK_SCROLL_LEFT: self.send(InputEvent::Kind::wheel, 1, -1, event->state); break;
      case GDK_SCROLL_RIGHT: self.send(InputEvent::Kind::wheel, 1, 1, event->state); break;
      default: {
        // Smooth scrolling: whole steps only.
        const auto steps = static_cast<std::int32_t>(std::lround(event->delta_y));
        // A delta of 0.4 rounds to 0 and sends nothing; 1.6 sends 2 steps.
        if (steps != 0) self.send(InputEvent::Kind::wheel, 0, steps, event->state);
      }
    }
    return TRUE;
  }
  static gboolean key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto& self = *static_cast<Inner*>(data);
    // Handled before the held keys are touched, and for the release as well, so neither half of
    // F11 is recorded or sent.
    if (event->keyval == GDK_KEY_F11) {
      if (event->type == GDK_KEY_PRESS) self.set_fullscreen(!self.fullscreen);
      return TRUE;
    }
    // The hardware code identifies the key because its keysym can change while it is down. Press
    // Shift and A, let go of Shift first, and the release of A arrives as "a"; the stored keysym
    // makes it go out as "A", matching the press.
    const std::uint32_t hardware = event->hardware_keycode;
    std::uint32_t keysym = event->keyval;
    if (event->type == GDK_KEY_PRESS) {
      if (const auto held = self.held.held_key(hardware)) {
        keysym = *held;  // it repeats
      } else {
        self.held.press_key(hardware, keysym);
      }
    } else {
      // A release without a recorded press, for instance of a key already let go by `focus_out`,
      // is sent with the event's own keysym.
      keysym = self.held.release_key(hardware).value_or(keysym);
    }
    self.send(event->type == GDK_KEY_PRESS ? InputEvent::Kind::key_down : InputEvent::Kind::key_up, 0,
              static_cast<std::int32_t>(keysym), event->state);
    return TRUE;
  }
  // The window lost the keyboard: what the Host holds for it is let go, as
  // its releases will not come here.
  static gboolean focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto& self = *static_cast<Inner*>(data);
    // Collected before sending, and sent with no modifiers. The keys are walked from the back, so
    // a modifier listed before the key it was held with is let go after it.
    const auto held = self.held.take_all();
    for (const auto button : held.buttons) self.send(InputEvent::Kind::release, button, 0, 0);
    for (auto key = held.keys.rbegin(); key != held.keys.rend(); ++key) {
      self.send(InputEvent::Kind::key_up, 0, static_cast<std::int32_t>(key->second), 0);
    }
    // FALSE lets GTK's own focus handling run as well.
    return FALSE;
  }
  // Runs for the first allocation only and then disconnects itself. The smaller minimum is set
  // from an idle callback, since changing a size request in the middle of an allocation is
  // unreliable. The extra reference keeps the widget's memory valid until that callback has run,
  // even if the window is destroyed first.
  static void allocated(GtkWidget* widget, GdkRectangle*, gpointer data) {
    auto& self = *static_cast<Inner*>(data);
    if (self.sized == 0) return;
    g_signal_handler_disconnect(widget, self.sized);
    self.sized = 0;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer area) {
          gtk_widget_set_size_request(static_cast<GtkWidget*>(area), 160, 90);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(widget), g_object_unref);
  }
  // Reached when the user closes the window. The null pointer tells the destructor and
  // `set_status` that the widgets are gone, and `closed` ends `run_for`.
  static void destroyed(GtkWidget*, gpointer data) {
    auto& self = *static_cast<Inner*>(data);
    self.closed = true;
    self.window = nullptr;
  }
};

std::unique_ptr<PlayerWindow> PlayerWindow::open(std::uint32_t width, std::uint32_t height, bool fullscreen,
                                                 Source source, InputHandler on_input, std::string& problem) {
  // Unlike `gtk_init`, this returns FALSE when the display cannot be opened instead of ending the
  // process, so the caller can go on without a window.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    const char* display = g_getenv("DISPLAY");
    problem = std::string("cannot open the display ") + (display ? display : "(DISPLAY not set)");
    return nullptr;
  }
  auto inner = std::make_unique<Inner>();
  inner->width = width;
  inner->height = height;
  inner->source = std::move(source);
  inner->on_input = std::move(on_input);
  inner->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(inner->window), "ORV Stream Player");
  auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  inner->area = gtk_drawing_area_new();
  // A drawing area takes no focus and selects no pointer or key events by itself; without these
  // two calls the input handlers below would not run.
  gtk_widget_set_can_focus(inner->area, TRUE);
  gtk_widget_add_events(inner->area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                         GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  gtk_widget_set_hexpand(inner->area, TRUE);
  gtk_widget_set_vexpand(inner->area, TRUE);
  inner->status = gtk_label_new("waiting for the first picture");
  gtk_label_set_xalign(GTK_LABEL(inner->status), 0);
  gtk_label_set_ellipsize(GTK_LABEL(inner->status), PANGO_ELLIPSIZE_END);
  gtk_widget_set_margin_start(inner->status, 6);
  gtk_widget_set_margin_top(inner->status, 3);
  gtk_widget_set_margin_bottom(inner->status, 3);
  gtk_box_pack_start(GTK_BOX(box), inner->area, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), inner->status, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(inner->window), box);

  // Moving the `unique_ptr` into the PlayerWindow at the end leaves the object where it is, so
  // this pointer stays good for the handlers and the timer.
  Inner* self = inner.get();
  g_signal_connect(inner->area, "draw", G_CALLBACK(Inner::draw), self);
  g_signal_connect(inner->area, "motion-notify-event", G_CALLBACK(Inner::motion), self);
  g_signal_connect(inner->area, "button-press-event", G_CALLBACK(Inner::button), self);
  g_signal_connect(inner->area, "button-release-event", G_CALLBACK(Inner::button), self);
  g_signal_connect(inner->area, "scroll-event", G_CALLBACK(Inner::scroll), self);
  g_signal_connect(inner->area, "key-press-event", G_CALLBACK(Inner::key), self);
  g_signal_connect(inner->area, "key-release-event", G_CALLBACK(Inner::key), self);
  g_signal_connect(inner->window, "focus-out-event", G_CALLBACK(Inner::focus_out), self);
  g_signal_connect(inner->window, "destroy", G_CALLBACK(Inner::destroyed), self);

  // The picture at its own size when the screen has room for it: the drawing
  // area asks for that size until it has it, then for little, so that the
  // window can be made smaller.
  int status_height = 0;
  gtk_widget_get_preferred_height(inner->status, nullptr, &status_height);
  status_height += 6;
  int room_w = static_cast<int>(width), room_h = static_cast<int>(height);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0 && area.height > status_height) {
      const double fit = std::min({1.0, static_cast<double>(area.width) / width,
                                   static_cast<double>(area.height - status_height) / height});
      room_w = static_cast<int>(width * fit);
      room_h = static_cast<int>(height * fit);
    }
  }
  gtk_widget_set_size_request(inner->area, room_w, room_h);
  // Connected before the window is shown, so that the first allocation is caught; the handler id
  // is what `allocated` needs to disconnect itself.
  inner->sized = g_signal_connect(inner->area, "size-allocate", G_CALLBACK(Inner::allocated), self);
  gtk_widget_show_all(inner->window);
  gtk_widget_grab_focus(inner->area);
  // Only after showing: covering the right monitor needs the GdkWindow, which exists once the
  // window is realized.
  if (fullscreen) inner->set_fullscreen(true);
  inner->frame_timer = g_timeout_add(16, Inner::frame, self);
  return std::unique_ptr<PlayerWindow>(new PlayerWindow(std::move(inner)));
}

PlayerWindow::PlayerWindow(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

// The order matters: the timer goes first so that no tick touches dying widgets, then the window's
// handlers, so that destroying it does not call back into `Inner`. A window the user closed is
// already gone and skipped. The last loop handles what is still pending, without blocking, while
// `inner_` is still alive.
PlayerWindow::~PlayerWindow() {
  if (inner_->frame_timer != 0) g_source_remove(inner_->frame_timer);
  if (inner_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(inner_->window, inner_.get());
    gtk_widget_destroy(inner_->window);
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void PlayerWindow::set_status(const std::string& line) {
  // The label went with the window, so there is nothing left to update.
  if (inner_->window == nullptr) return;
  gtk_label_set_text(GTK_LABEL(inner_->status), line.c_str());
  gtk_window_set_title(GTK_WINDOW(inner_->window), ("ORV Stream Player — " + line).c_str());
}

// `done` and `closed` are tested before any event is handled, so a condition that already holds
// returns at once. The deadline is tested after the pending events, so even a limit of zero
// handles one round of them. The short sleep keeps the loop from spinning while nothing happens.
void PlayerWindow::run_for(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!inner_->closed && !done()) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool PlayerWindow::closed() const { return inner_->closed; }

}  // namespace orv::stream
