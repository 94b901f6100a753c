// GtkStatusIcon is deprecated in GTK 3 but is the only tray left on X11 without a watcher.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "tray_dbus.h"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "config.h"
#include "shell/gobject.h"
#include "stored_files.h"

namespace kindrell {

using shell::adopt;
using shell::GObjectPtr;

namespace {

// The object path the item is exported at and its signals come from.
constexpr char kItemPath[] = "/StatusNotifierItem";
// The dbusmenu path, served by menu_server_ and returned by the Menu property.
constexpr char kMenuPath[] = "/MenuBar";
// Used as both the watcher's bus name and its interface name in register_with_watcher.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
// The path the launcher count's Update signal is sent from.
constexpr char kLauncherPath[] = "/org/larkmoor/Kindrell";

// The item's interface for GDBus; export_item registers this only interface, every property
// read-only and read through property().
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// A picture as StatusNotifierItem pixmaps carry it: ARGB32 in network byte order.
GVariant* pixmap_variant(GdkPixbuf* pixbuf) {
  // A null pixbuf gives an empty list, which is how the item says "no picture". Otherwise one
  // entry of the pixbuf's own size; rows are read by rowstride because they may be padded past
  // width times channels.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    GVariantBuilder bytes;
    g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        // Each pixel goes out as A, R, G, B: RGBA (10, 20, 30, 40) becomes 40, 10, 20, 30, and a
        // pixbuf without alpha gets 255 for A.
        g_variant_builder_add(&bytes, "y", alpha ? p[3] : 255);
        g_variant_builder_add(&bytes, "y", p[0]);
        g_variant_builder_add(&bytes, "y", p[1]);
        g_variant_builder_add(&bytes, "y", p[2]);
      }
    }
    g_variant_builder_add(&list, "(ii@ay)", w, h, g_variant_builder_end(&bytes));
  }
  return g_variant_builder_end(&list);
}

std::string badge_file(const std::string& badge) {
  // "3" names badge-3 and "9+" names badge-9plus; tray_picture adds the folder and the extension.
  return badge == "9+" ? "badge-9plus" : "badge-" + badge;
}

// One tray served two ways over the same menu state in model_: with a bus, an exported
// StatusNotifierItem with a dbusmenu; without one, or once the watcher goes away, a GtkStatusIcon
// whose GtkMenu is built on first popup. Every GLib callback gets `this` as its user data, so the
// object must outlive its bus registrations.
class Tray final : public TrayService {
 public:
  Tray(GDBusConnection* bus, TrayCallbacks callbacks)
      : bus_(bus ? static_cast<GDBusConnection*>(g_object_ref(bus)) : nullptr),
        callbacks_(std::move(callbacks)) {
    // Each entry with an id starts unchecked and with its table's enabled flag; separators have no
    // id and no state.
    for (const auto& entry : tray_menu()) {
      if (!entry.id.empty()) model_[entry.id] = {false, entry.enabled};
    }
    icon_.reset(tray_picture("offline", "tray icons are PNGs"));
    // The menu must exist before export_item, which hands root_ to the menu server.
    build_menu();
    if (bus_)
      export_item();
    else
      start_status_icon();
  }

  ~Tray() override {
    // A zero id means that step never happened.
    if (watch_) g_bus_unwatch_name(watch_);
    if (own_) g_bus_unown_name(own_);
    if (bus_ && registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
  }

  bool has_icon() override { return true; }

  void set_badge(std::uint32_t unread, const std::optional<std::string>& badge) override {
    // No badge clears the overlay, so OverlayIconPixmap then gives an empty list.
    overlay_.reset(badge ? tray_picture(badge_file(*badge), "badges are PNGs") : nullptr);
    // The status icon has no overlay of its own, so its picture is composed again.
    if (status_icon_) gtk_status_icon_set_from_pixbuf(status_icon_, status_pixbuf().get());
    emit_item_signal("NewOverlayIcon");
    if (!bus_) return;
    // The launcher count that docks read.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // The count goes out as int64 and is shown only above 0; it is sent whenever there is a bus,
    // whether or not the item is registered.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(unread));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(unread > 0));
    const std::string uri = "application://" + std::string(kIdentifier) + ".desktop";
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kLauncherPath,
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
  }

  Status set_icon(const std::string& icon) override {
    // tray_picture aborts on a name with no stored PNG, so `icon` must be one of the names
    // tray_icon gives.
    icon_.reset(tray_picture(icon, "tray icons are PNGs"));
    if (status_icon_) gtk_status_icon_set_from_pixbuf(status_icon_, status_pixbuf().get());
    emit_item_signal("NewIcon");
    return done();
  }

  Status set_tooltip(const std::string& text) override {
    // Kept even while not shown, for the menu's hide handler, the ToolTip property and a status
    // icon made later.
    tooltip_ = text;
    // While the menu shows the icon keeps no tooltip; the menu's closing puts this one back.
    const bool menu_open = menu_ && gtk_widget_get_visible(GTK_WIDGET(menu_));
    if (status_icon_ && !menu_open) gtk_status_icon_set_tooltip_text(status_icon_, text.c_str());
    emit_item_signal("NewToolTip");
    return done();
  }

  Status set_checked(const std::string& id, bool on) override {
    auto it = model_.find(id);
    // An unknown id, or a separator's empty one, changes nothing.
    if (it == model_.end()) return failed("no menu entry " + id);
    // The model changes first; the dbusmenu item and the GTK item then copy it, each only if it
    // exists yet.
    it->second.checked = on;
    if (auto* item = item_for(id)) {
      dbusmenu_menuitem_property_set_int(
          item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
          on ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    sync_gtk_item(id);
    return done();
  }

  Status set_enabled(const std::string& id, bool on) override {
    auto it = model_.find(id);
    if (it == model_.end()) return failed("no menu entry " + id);
    it->second.enabled = on;
    if (auto* item = item_for(id))
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, on);
    sync_gtk_item(id);
    return done();
  }

  // Reachable once the watcher has accepted the item, or while the status icon sits embedded in a
  // tray.
  bool reachable() override {
    if (registered_) return true;
    return status_icon_ && gtk_status_icon_is_embedded(status_icon_);
  }

 private:
  struct EntryState {
    bool checked;
    bool enabled;
  };

  // The icon with the unread badge in its lower right corner, for the status icon, which has
  // no overlay of its own.
  GObjectPtr<GdkPixbuf> status_pixbuf() {
    // A copy keeps icon_ free of the badge. The badge, scaled by 18/32, is drawn into the square
    // from (14, 14) to (32, 32): a 32-pixel badge lands there at 18 pixels.
    auto picture = adopt(gdk_pixbuf_copy(icon_.get()));
    if (overlay_ && picture) {
      gdk_pixbuf_composite(overlay_.get(), picture.get(), 14, 14, 18, 18, 14, 14, 18.0 / 32,
                           18.0 / 32, GDK_INTERP_BILINEAR, 255);
    }
    return picture;
  }

  void build_menu() {
    // A fresh root: only its children are shown, in tray_menu order.
    root_ = adopt(dbusmenu_menuitem_new());
    for (const auto& entry : tray_menu()) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (entry.kind == MenuKind::Separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        if (entry.kind == MenuKind::Check) {
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                         DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        // A raw pointer is enough: root_ holds each child after the append below.
        items_[entry.id] = item;
        // The id lives on the item and is freed with it; the non-capturing handler reads it back
        // from the item.
        g_object_set_data_full(G_OBJECT(item), "kindrell-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* item, guint, gpointer self) {
                           static_cast<Tray*>(self)->choose(static_cast<const char*>(
                               g_object_get_data(G_OBJECT(item), "kindrell-id")));
                         }),
                         this);
      }
      dbusmenu_menuitem_child_append(root_.get(), item);
      g_object_unref(item);  // the parent holds it
    }
  }

  DbusmenuMenuitem* item_for(const std::string& id) {
    const auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }

  // A disabled entry can't be chosen, whatever a tray host sends for it.
  void choose(const std::string& id) {
    const auto it = model_.find(id);
    // Unknown ids are ignored as well.
    if (it == model_.end() || !it->second.enabled) return;
    if (callbacks_.chosen) callbacks_.chosen(id);
  }

  // ---- The StatusNotifierItem ----

  void export_item() {
    shell::GErrorSlot error;
    // A step that fails leaves the rest undone: without a registration emit_item_signal sends
    // nothing and no name is taken.
    info_.reset(g_dbus_node_info_new_for_xml(kItemXml, error.out()));
    if (!info_) return;
    // Static because it is the same for every instance; the user data says which Tray is meant.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
            GDBusMethodInvocation* invocation, gpointer self) {
          if (std::string_view(method) == "Activate") {
            auto& callbacks = static_cast<Tray*>(self)->callbacks_;
            if (callbacks.activated) callbacks.activated();
          }
          // Every method gets an empty reply, Activate after its callback, so ContextMenu,
          // SecondaryActivate and Scroll don't leave the caller waiting.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
            gpointer self) -> GVariant* { return static_cast<Tray*>(self)->property(property); },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_.get(), kItemPath, info_->interfaces[0],
                                                      &vtable, this, nullptr, error.out());
    if (!registration_) return;
    menu_server_ = adopt(dbusmenu_server_new(kMenuPath));
    dbusmenu_server_set_root(menu_server_.get(), root_.get());
    // The process id keeps separate processes' names apart: pid 4242 gives
    // org.kde.StatusNotifierItem-4242-1.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // With DO_NOT_QUEUE a taken name is not waited for; named() then never runs and no watcher is
    // looked for.
    own_ = g_bus_own_name_on_connection(
        bus_.get(), name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const char*, gpointer self) { static_cast<Tray*>(self)->named(); },
        nullptr, this, nullptr);
  }

  void named() {
    // GLib calls one of the two handlers as soon as the watch starts and again at each change, so
    // a watcher that starts later, or restarts, gets the item registered again.
    watch_ = g_bus_watch_name_on_connection(
        bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, gpointer self) {
          static_cast<Tray*>(self)->register_with_watcher();
        },
        +[](GDBusConnection*, const char*, gpointer self) {
          auto* tray = static_cast<Tray*>(self);
          // The item counts as unregistered until a watcher accepts it again, and the status icon
          // takes over where X11 allows.
          tray->registered_ = false;
          tray->start_status_icon();
        },
        this, nullptr);
  }

  void register_with_watcher() {
    // Asynchronous, with a 5 s timeout; on a failed reply registered_ stays as it was and any
    // status icon stays visible.
    g_dbus_connection_call(
        bus_.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
        "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          auto reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (!reply) return;
          g_variant_unref(reply);
          auto* tray = static_cast<Tray*>(self);
          tray->registered_ = true;
          // Once the watcher accepts, the status icon is hidden rather than destroyed, so
          // start_status_icon can show it again.
          if (tray->status_icon_) gtk_status_icon_set_visible(tray->status_icon_, false);
        },
        this);
  }

  GVariant* property(std::string_view name) {
    if (name == "Category") return g_variant_new_string("Communications");
    if (name == "Id") return g_variant_new_string(kIdentifier.data());
    if (name == "Title") return g_variant_new_string("Kindrell");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmap_variant(icon_.get());
    if (name == "OverlayIconPixmap") return pixmap_variant(overlay_.get());
    if (name == "AttentionIconPixmap") return pixmap_variant(nullptr);
    if (name == "ItemIsMenu") return g_variant_new_boolean(false);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "ToolTip") {
      // The tooltip tuple: no icon name, no pixmaps, the title, and the text escaped for hosts
      // that read markup.
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(nullptr), "Kindrell",
                           markup_escape(tooltip_).c_str());
    }
    // Every property left (IconName, OverlayIconName, AttentionIconName, AttentionMovieName) is a
    // string, so the empty one matches each type.
    return g_variant_new_string("");  // the icon names: pictures only
  }

  void emit_item_signal(const char* signal) {
    // Signals carry no arguments; they only tell hosts to read the property again. Without a
    // registered object there is nothing to re-read.
    if (!bus_ || !registration_) return;
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                  signal, nullptr, nullptr);
  }

  // ---- The status icon, where no watcher runs ----

  void start_status_icon() {
    // Called again when the watcher vanishes; an icon made earlier is only shown again.
    if (status_icon_) {
      gtk_status_icon_set_visible(status_icon_, true);
      return;
    }
    GdkDisplay* display = gdk_display_get_default();
    // Only on an X11 display; elsewhere there is no status icon and reachable() stays false until
    // a watcher accepts the item.
    if (!display || g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0) return;
    status_icon_ = gtk_status_icon_new_from_pixbuf(status_pixbuf().get());
    gtk_status_icon_set_title(status_icon_, "Kindrell");
    gtk_status_icon_set_tooltip_text(status_icon_, tooltip_.c_str());
    g_signal_connect(status_icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       auto& callbacks = static_cast<Tray*>(self)->callbacks_;
                       if (callbacks.activated) callbacks.activated();
                     }),
                     this);
    g_signal_connect(status_icon_, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* icon, guint, guint, gpointer self) {
                       // The icon's tooltip would come up over the menu's entries: none while
                       // the menu shows.
                       gtk_status_icon_set_has_tooltip(icon, FALSE);
                       // The menu is built on the first popup.
                       gtk_menu_popup_at_pointer(static_cast<Tray*>(self)->gtk_menu(), nullptr);
                     }),
                     this);
  }

  GtkMenu* gtk_menu() {
    if (menu_) return menu_;
    // ref_sink takes the floating reference, so the menu belongs to the Tray rather than to any
    // parent.
    menu_ = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    for (const auto& entry : tray_menu()) {
      GtkWidget* item = nullptr;
      if (entry.kind == MenuKind::Separator) {
        item = gtk_separator_menu_item_new();
      } else {
        item = entry.kind == MenuKind::Check
                   ? gtk_check_menu_item_new_with_label(entry.label.c_str())
                   : gtk_menu_item_new_with_label(entry.label.c_str());
        g_object_set_data_full(G_OBJECT(item), "kindrell-id", g_strdup(entry.id.c_str()), g_free);
        gtk_items_[entry.id] = item;
        // Connected after GTK's own handler, which toggles a check item; sync_gtk_item then
        // restores the model's state.
        g_signal_connect_after(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                                 auto* tray = static_cast<Tray*>(self);
                                 const std::string id = static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(item), "kindrell-id"));
                                 tray->sync_gtk_item(id);  // the tick follows set_tray only
                                 tray->choose(id);
                               }),
                               this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    g_signal_connect(menu_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* tray = static_cast<Tray*>(self);
                       if (!tray->status_icon_) return;
                       // Setting the text also turns has-tooltip back on, undoing what the popup
                       // handler turned off.
                       gtk_status_icon_set_tooltip_text(tray->status_icon_, tray->tooltip_.c_str());
                     }),
                     this);
    gtk_widget_show_all(GTK_WIDGET(menu_));
    // Applies the state set_tray stored before the menu existed.
    for (const auto& [id, unused] : gtk_items_) sync_gtk_item(id);
    return menu_;
  }

  void sync_gtk_item(const std::string& id) {
    const auto it = gtk_items_.find(id);
    if (it == gtk_items_.end()) return;
    // Every id in gtk_items_ came from tray_menu and so is already in model_; operator[] adds
    // nothing.
    const EntryState& s = model_[id];
    gtk_widget_set_sensitive(it->second, s.enabled);
    if (GTK_IS_CHECK_MENU_ITEM(it->second)) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), s.checked);
    }
  }

  // Null when the tray runs as a status icon only.
  GObjectPtr<GDBusConnection> bus_;
  TrayCallbacks callbacks_;
  std::map<std::string, EntryState> model_;
  GObjectPtr<GdkPixbuf> icon_;
  GObjectPtr<GdkPixbuf> overlay_;
  std::string tooltip_ = "Kindrell";
  GObjectPtr<DbusmenuMenuitem> root_;
  std::map<std::string, DbusmenuMenuitem*> items_;  // held by root_
  GObjectPtr<DbusmenuServer> menu_server_;
  shell::GPtr<GDBusNodeInfo, g_dbus_node_info_unref> info_;
  // Zero while the item object is not registered.
  guint registration_ = 0;
  guint own_ = 0;
  guint watch_ = 0;
  std::string name_;
  // True only between the watcher accepting the item and the watcher vanishing.
  bool registered_ = false;
  GtkStatusIcon* status_icon_ = nullptr;  // lives as long as the program
  // Null until the first popup.
  GtkMenu* menu_ = nullptr;
  std::map<std::string, GtkWidget*> gtk_items_;  // held by menu_
};

}  // namespace

GdkPixbuf* tray_picture(const std::string& name, const char* what) {
  // A name with no stored PNG, or one that doesn't decode, prints `what` and aborts.
  const auto png = stored_file("/tray/" + name + ".png");
  if (!png) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  const bool written = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
  // Closing always runs, so the loader finishes even when the write failed.
  const bool ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && written;
  GdkPixbuf* picture = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!picture) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  // The loader owns its pixbuf; the extra reference lets it outlive the loader and passes to the
  // caller.
  return static_cast<GdkPixbuf*>(g_object_ref(picture));
}

std::shared_ptr<TrayService> make_tray(GDBusConnection* bus, TrayCallbacks callbacks) {
  // The Tray starts exporting its item or showing its icon during construction.
  return std::make_shared<Tray>(bus, std::move(callbacks));
}

}  // namespace kindrell
