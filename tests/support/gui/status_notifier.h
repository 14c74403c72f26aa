#pragma once
// What a stand-in tray host needs of the StatusNotifier and dbusmenu protocols.
#include <glib.h>

#include <string>
#include <vector>

namespace tavrine::test {

// Introspection of the org.kde.StatusNotifierWatcher interface a tray host exports.
extern const char* const kStatusNotifierWatcherXml;

struct MenuEntry {
  int id = 0;
  std::string label;
  bool separator = false;
};

// The top-level entries of a com.canonical.dbusmenu GetLayout reply.
std::vector<MenuEntry> dbusmenu_entries(GVariant* layout_reply);

}  // namespace tavrine::test
