// GtkStatusIcon is deprecated in GTK 3, yet it is the XEmbed tray icon that X11 desktops still
// host; it and the menu positioning that goes with it live in this file alone, the only place
// where the deprecation warning is silenced.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "desktop/tray.h"

#include <cstdio>
#include <mutex>

#include <fmt/core.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "base/files.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "desktop/gui.h"
#include "desktop/ico.h"
#include "desktop/stop.h"
#include "i18n/i18n.h"

namespace orbalt::desktop {

namespace {

// Puts a status icon with a menu in the desktop's tray, raises notifications while that tray runs,
// and shows a fatal message in a modal dialog or, failing that, on stderr. startTray fills a
// State, builds its widgets on the GTK thread and publishes it in `current`, where balloon and a
// clicked notification look it up. GTK signals carry the raw State pointer and hand the caller's
// actions to its tasks, which keeps the GTK loop free. Other threads reach the widgets through
// gui::Run, whose result they read right after, or gui::Post. Close unpublishes the state before
// it dismantles anything.
constexpr const char* kCaption = "Calmora Orbalt";
constexpr std::size_t kTitleMax = 60;
constexpr std::size_t kTextMax = 250;

// The limit counts runes, not bytes, and includes the ellipsis: with a max of 60, a title of 61
// runes keeps 59 and gains "…", while one of exactly 60 passes unchanged.
std::string cut(std::string_view s, std::size_t max) {
  if (base::RuneCount(s) <= max) return std::string(s);
  return std::string(base::CutRunes(s, max - 1)) + "…";
}

}  // namespace

// Touched only on the GTK thread, except `actions` and `tasks`, which are set before the thread
// sees the state and are safe to use from any thread.
struct Tray::State {
  TrayActions actions;
  base::Tasks tasks;
  // Has to stay unmodified while `images` is in use, since those views point into this buffer.
  std::string icoBytes;
  std::vector<IcoImage> images;  // views into icoBytes
  // Null before startTray creates it and again after Close, so closures on the GTK thread test it
  // before use.
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  // Set while confirmExit waits for an answer, which also marks that a dialog is already open.
  GtkWidget* confirm = nullptr;

  // Runs one of the actions in a task of its own.
  void act(const std::function<void()>& fn) {
    // The task holds its own copy of the function, and an empty action is ignored. Running it here
    // directly would block the GTK loop for as long as the action takes.
    if (fn) tasks.Go([fn](std::stop_token) { fn(); });
  }
};

namespace {

// The running tray, which balloons need; guarded by trayMu.
std::mutex trayMu;
// Shares ownership with the Tray object; Close resets it if it still refers to the tray being
// closed.
std::shared_ptr<Tray::State> current;

std::shared_ptr<Tray::State> runningTray() {
  // The copy returned keeps the state alive after the lock is released, even if Close clears
  // `current` meanwhile.
  std::lock_guard g(trayMu);
  return current;
}

// Returns a reference the caller must drop, or null when the bytes do not decode as PNG.
GdkPixbuf* loadPng(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pix = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pix = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so without a reference of our own it would go with the loader
    // below.
    if (pix != nullptr) g_object_ref(pix);
  } else {
    // GdkPixbuf warns about a loader finalized while still open, so the failure path closes it as
    // well.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pix;
}

// With no suitable image, or one that fails to decode, the icon keeps what it had.
void setImage(Tray::State* s, int size) {
  const auto* best = bestImage(s->images, size);
  if (best == nullptr) return;
  if (GdkPixbuf* pix = loadPng(best->png)) {
    gtk_status_icon_set_from_pixbuf(s->icon, pix);
    // The status icon holds its own reference by now; this one came from loadPng.
    g_object_unref(pix);
  }
}

gboolean onSizeChanged(GtkStatusIcon*, gint size, gpointer data) {
  setImage(static_cast<Tray::State*>(data), size);
  // TRUE tells GTK that the new size has been dealt with, so it does not scale the picture itself.
  return TRUE;
}

void onActivate(GtkStatusIcon*, gpointer data) {
  auto* s = static_cast<Tray::State*>(data);
  s->act(s->actions.open);
}

void onPopup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto* s = static_cast<Tray::State*>(data);
  // The icon is passed as the data of the positioning function, which places the menu beside it.
  // Button and time come from the click, as GTK needs them for the menu's input grab.
  gtk_menu_popup(GTK_MENU(s->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

void onOpenItem(GtkMenuItem*, gpointer data) {
  auto* s = static_cast<Tray::State*>(data);
  s->act(s->actions.open);
}

void onRestartItem(GtkMenuItem*, gpointer data) {
  auto* s = static_cast<Tray::State*>(data);
  s->act(s->actions.restart);
}

// The confirmation runs once the menu has closed, not inside its handler.
gboolean confirmExit(gpointer data) {
  auto* s = static_cast<Tray::State*>(data);
  // A second choice of the exit item while the dialog is up is dropped, and so is an idle call
  // that arrives after Close has removed the icon.
  if (s->confirm != nullptr || s->icon == nullptr) return G_SOURCE_REMOVE;
  const std::string text = i18n::T("Остановить АТС? Звонки и SMS перестанут работать до следующего запуска.");
  // The text goes through "%s" so that a percent sign in a translation is not read as a format.
  s->confirm = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s",
                                      text.c_str());
  gtk_window_set_title(GTK_WINDOW(s->confirm), kCaption);
  gtk_window_set_keep_above(GTK_WINDOW(s->confirm), TRUE);
  // gtk_dialog_run spins a nested main loop, so other GTK work, Close's teardown included, can run
  // before it returns. That is how Close can end this wait from outside.
  const gint answer = gtk_dialog_run(GTK_DIALOG(s->confirm));
  gtk_widget_destroy(s->confirm);
  s->confirm = nullptr;
  // Anything but Yes leaves the program running: No, closing the window, or the GTK_RESPONSE_NONE
  // that Close sends.
  if (answer == GTK_RESPONSE_YES) s->act(s->actions.exit);
  return G_SOURCE_REMOVE;
}

void onExitItem(GtkMenuItem*, gpointer data) { g_idle_add(confirmExit, data); }

// The append order fixes the indexes that MenuItemArea and SelectedMenuItem use: 0 open, 1
// separator, 2 restart, 3 exit.
GtkWidget* buildMenu(Tray::State* s) {
  GtkWidget* menu = gtk_menu_new();
  // Created with an empty label so that the item has a GtkLabel child to receive the markup.
  GtkWidget* open = gtk_menu_item_new_with_label("");
  // The first item is the one a left click chooses: bold, as a default item is.
  gchar* bold = g_markup_printf_escaped("<b>%s</b>", i18n::T("Открыть Orbalt").c_str());
  gtk_label_set_markup(GTK_LABEL(gtk_bin_get_child(GTK_BIN(open))), bold);
  g_free(bold);
  g_signal_connect(open, "activate", G_CALLBACK(onOpenItem), s);
  GtkWidget* restart = gtk_menu_item_new_with_label(i18n::T("Перезапустить АТС").c_str());
  g_signal_connect(restart, "activate", G_CALLBACK(onRestartItem), s);
  GtkWidget* exit = gtk_menu_item_new_with_label(i18n::T("Выход (остановить АТС)").c_str());
  g_signal_connect(exit, "activate", G_CALLBACK(onExitItem), s);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), restart);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), exit);
  gtk_widget_show_all(menu);
  // A new menu has a floating reference; sinking it makes it ours, and Close gives it back after
  // destroying the widget.
  g_object_ref_sink(menu);
  return menu;
}

// Drops the reference held since the notification was created, which balloon leaves in place after
// a successful show.
void notificationClosed(NotifyNotification* n, gpointer) { g_object_unref(n); }

void notificationAction(NotifyNotification*, char*, gpointer) {
  // The tray is looked up at click time because a notification can outlast it; after Close the
  // click does nothing.
  if (auto s = runningTray()) s->act(s->actions.open);
}

// The item widgets of the menu, separators included.
std::vector<GtkWidget*> menuItems(GtkWidget* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  // Frees the list alone; the widgets still belong to the menu.
  g_list_free(children);
  return out;
}

}  // namespace

// A null state stands for a tray without a GUI: the queries then return their empty values and
// Close does nothing.
Tray::Tray(std::shared_ptr<State> state) : state_(std::move(state)) {}

Tray::~Tray() { Close(); }

// May be called repeatedly: the first call resets `state_`, so the destructor after an explicit
// Close returns at once.
void Tray::Close() {
  if (!state_) return;
  {
    std::lock_guard g(trayMu);
    // The comparison keeps a tray started later from being unpublished by the closing of an older
    // one.
    if (current == state_) current.reset();
  }
  auto s = state_;
  gui::Run([s] {
    // Ends the nested loop in confirmExit, which then destroys the dialog itself; destroying it
    // here would leave that function with a dead widget.
    if (s->confirm != nullptr) gtk_dialog_response(GTK_DIALOG(s->confirm), GTK_RESPONSE_NONE);
    if (s->icon != nullptr) {
      gtk_status_icon_set_visible(s->icon, FALSE);
      // The handlers hold a raw State pointer, so they are cut off before the icon's reference is
      // dropped, in case something else still keeps the icon alive.
      g_signal_handlers_disconnect_by_data(s->icon, s.get());
      g_object_unref(s->icon);
      s->icon = nullptr;
    }
    if (s->menu != nullptr) {
      gtk_widget_destroy(s->menu);
      g_object_unref(s->menu);
      s->menu = nullptr;
    }
  });
  // Closed after the widgets are gone, when no further click on the icon or menu can start an
  // action.
  s->tasks.Close();
  gui::Stop();
  state_.reset();
}

bool Tray::Embedded() const {
  // The default stands when there is no state or the closure does not run; the other queries below
  // follow the same pattern.
  bool embedded = false;
  auto s = state_;
  if (s) gui::Run([&] { embedded = s->icon != nullptr && gtk_status_icon_is_embedded(s->icon); });
  return embedded;
}

bool Tray::HasImage() const {
  bool has = false;
  auto s = state_;
  if (s) {
    gui::Run([&] {
      // The storage type is tested first because GTK allows asking for the pixbuf only of an icon
      // that holds one or is empty.
      has = s->icon != nullptr && gtk_status_icon_get_storage_type(s->icon) == GTK_IMAGE_PIXBUF &&
            gtk_status_icon_get_pixbuf(s->icon) != nullptr;
    });
  }
  return has;
}

std::optional<Tray::Area> Tray::IconArea() const {
  std::optional<Area> area;
  auto s = state_;
  if (s) {
    gui::Run([&] {
      GdkRectangle r;
      // GTK returns false when it cannot tell where the icon is, and the area then stays unset.
      if (s->icon != nullptr && gtk_status_icon_get_geometry(s->icon, nullptr, &r, nullptr)) {
        area = Area{r.x, r.y, r.width, r.height};
      }
    });
  }
  return area;
}

unsigned long Tray::IconWindow() const {
  unsigned long id = 0;
  auto s = state_;
  if (s) gui::Run([&] { id = s->icon != nullptr ? gtk_status_icon_get_x11_window_id(s->icon) : 0; });
  return id;
}

std::vector<std::string> Tray::OpenMenu() const {
  std::vector<std::string> labels;
  auto s = state_;
  if (s) {
    gui::Run([&] {
      // An unmapped menu gives an empty list, which differs from an open one: that yields an entry
      // per item.
      if (s->menu == nullptr || !gtk_widget_get_mapped(s->menu)) return;
      for (GtkWidget* item : menuItems(s->menu)) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
        // A separator has no label child and yields an empty string, so positions here match the
        // item indexes.
        labels.emplace_back(child != nullptr && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "");
      }
    });
  }
  return labels;
}

namespace {

// Where `w` is on the screen.
Tray::Area screenArea(GtkWidget* w) {
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
  // The allocation is relative to the widget's GDK window, so the window's origin is added: origin
  // (1000, 32) and allocation (0, 30) give (1000, 62).
  return Tray::Area{x + a.x, y + a.y, a.width, a.height};
}

}  // namespace

std::optional<Tray::Area> Tray::MenuItemArea(int index) const {
  std::optional<Area> area;
  auto s = state_;
  if (s) {
    gui::Run([&] {
      if (s->menu == nullptr || !gtk_widget_get_mapped(s->menu)) return;
      const auto items = menuItems(s->menu);
      if (index < 0 || index >= static_cast<int>(items.size())) return;
      area = screenArea(items[index]);
    });
  }
  return area;
}

int Tray::SelectedMenuItem() const {
  // Stays -1 when nothing is selected, since GTK then returns null and no item equals it.
  int selected = -1;
  auto s = state_;
  if (s) {
    gui::Run([&] {
      if (s->menu == nullptr || !gtk_widget_get_mapped(s->menu)) return;
      GtkWidget* item = gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(s->menu));
      const auto items = menuItems(s->menu);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i] == item) selected = static_cast<int>(i);
      }
    });
  }
  return selected;
}

bool Tray::ConfirmShown() const {
  bool shown = false;
  auto s = state_;
  // `confirm` is assigned before gtk_dialog_run shows the dialog, so being set does not yet mean
  // being visible.
  if (s) gui::Run([&] { shown = s->confirm != nullptr && gtk_widget_get_mapped(s->confirm); });
  return shown;
}

// Gives the button's centre relative to the dialog's X window: an 80 by 30 button whose corner is
// at (200, 100) yields (240, 115).
std::optional<Tray::Spot> Tray::ConfirmButton(bool yes) const {
  std::optional<Spot> spot;
  auto s = state_;
  if (s) {
    gui::Run([&] {
      if (s->confirm == nullptr || !gtk_widget_get_mapped(s->confirm)) return;
      GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(s->confirm), yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
      int x = 0, y = 0;
      if (b == nullptr || !gtk_widget_get_mapped(b) ||
          !gtk_widget_translate_coordinates(b, s->confirm, gtk_widget_get_allocated_width(b) / 2,
                                            gtk_widget_get_allocated_height(b) / 2, &x, &y)) {
        return;
      }
      spot = Spot{gdk_x11_window_get_xid(gtk_widget_get_window(s->confirm)), x, y};
    });
  }
  return spot;
}

// The result is never null. An unreadable icon file costs just the picture, and a GUI that does
// not start gives a Tray with a null state.
std::unique_ptr<Tray> startTray(const std::filesystem::path& iconFile, TrayActions actions) {
  auto s = std::make_shared<Tray::State>();
  s->actions = std::move(actions);
  if (auto bytes = base::ReadWholeFile(iconFile)) {
    s->icoBytes = std::move(*bytes);
    // Parsed after the move, because views taken from the earlier string could point at storage
    // that is gone.
    s->images = icoImages(s->icoBytes);
  }
  if (!gui::Start()) return std::make_unique<Tray>(nullptr);
  gui::Run([&] {
    s->icon = gtk_status_icon_new();
    gtk_status_icon_set_name(s->icon, "orbalt");
    gtk_status_icon_set_title(s->icon, "Orbalt");
    gtk_status_icon_set_tooltip_text(s->icon, i18n::T("Calmora Orbalt — АТС работает").c_str());
    // A first picture for size 24, replaced through onSizeChanged once the tray reports its real
    // size.
    setImage(s.get(), 24);
    s->menu = buildMenu(s.get());
    g_signal_connect(s->icon, "size-changed", G_CALLBACK(onSizeChanged), s.get());
    g_signal_connect(s->icon, "activate", G_CALLBACK(onActivate), s.get());
    g_signal_connect(s->icon, "popup-menu", G_CALLBACK(onPopup), s.get());
    gtk_status_icon_set_visible(s->icon, TRUE);
  });
  {
    std::lock_guard g(trayMu);
    // Published once the icon and menu exist; balloons asked for earlier are dropped.
    current = s;
  }
  return std::make_unique<Tray>(s);
}

std::string balloonTitle(std::string_view title) { return cut(title, kTitleMax); }
std::string balloonText(std::string_view text) { return cut(text, kTextMax); }

void balloon(std::string_view title, std::string_view text, bool error) {
  if (!runningTray()) return;
  // The closure owns its strings, as the caller's views may be gone when it runs. Cutting precedes
  // escaping: "&" grows to "&amp;", and a later cut could split that entity.
  gui::Post([title = balloonTitle(title), text = balloonText(text), error] {
    // Servers that read markup in the body would take "<" and "&" of a contact's name or a chat
    // text for it.
    gchar* body = g_markup_escape_text(text.c_str(), -1);
    NotifyNotification* n =
        notify_notification_new(title.c_str(), body, error ? "dialog-error" : "dialog-information");
    g_free(body);
    // Errors too time out as balloons do.
    notify_notification_set_urgency(n, NOTIFY_URGENCY_NORMAL);
    // "default" is the action key that notification servers invoke when the notification itself is
    // clicked.
    notify_notification_add_action(n, "default", i18n::T("Открыть Orbalt").c_str(), notificationAction, nullptr,
                                   nullptr);
    g_signal_connect(n, "closed", G_CALLBACK(notificationClosed), nullptr);
    // A notification that was not shown will send no "closed" signal, so its reference is dropped
    // here.
    if (!notify_notification_show(n, nullptr)) g_object_unref(n);
  });
}

// Blocks the caller until the dialog is answered or a stop arrives; stderr takes the text if the
// GUI cannot start or run the closure.
void fatal(std::string_view text) {
  const std::string shown = i18n::T(text);
  // The dialog on screen now; touched on the GUI thread alone.
  static GtkWidget* open = nullptr;
  // A stop (SIGINT, SIGTERM) closes the dialog as its button would: one that comes before the
  // dialog is up keeps it from running at all.
  const std::stop_token stop = StopToken();
  // If the stop was requested already, the callback runs right here in the constructor. The posted
  // closure captures nothing and reads a static, so it may run late and find null.
  std::stop_callback onStop(stop, [] {
    gui::Post([] {
      if (open != nullptr) gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_CANCEL);
    });
  });
  if (!gui::Start() || !gui::Run([&] {
        GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                              shown.c_str());
        gtk_window_set_title(GTK_WINDOW(d), kCaption);
        gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
        // The posted closure runs on this same thread, so it cannot slip in between this check and
        // the assignment of `open`: a stop after the check is handled inside gtk_dialog_run's
        // loop.
        if (!stop.stop_requested()) {
          open = d;
          gtk_dialog_run(GTK_DIALOG(d));
          open = nullptr;
        }
        gtk_widget_destroy(d);
      })) {
    fmt::print(stderr, "{}\n", shown);
  }
}

}  // namespace orbalt::desktop
