/*
 * Gives a test tray host the watcher's D-Bus description and a flat view of a menu layout reply.
 * The parser takes the root node out of the reply, walks its direct children and copies each into
 * a MenuEntry. Deeper submenus are not followed.
 */
#include "support/gui/status_notifier.h"

namespace tavrine::test {

const char* const kStatusNotifierWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

std::vector<MenuEntry> dbusmenu_entries(GVariant* layout_reply) {
  std::vector<MenuEntry> out;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children travel as an array of variants, so each must be unboxed before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // "&s" lends a pointer into props, so the text is copied before props is released; an absent
    // key leaves null, giving an empty label or a non-separator.
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    out.push_back({id, label ? label : "", type && std::string(type) == "separator"});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

}  // namespace tavrine::test
