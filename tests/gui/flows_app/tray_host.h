#pragma once
// A stand-in for the desktop's tray host in a process of its own: it owns the StatusNotifier
// watcher name on the session bus, takes an item's registration (noting when it came), and
// reads and clicks the item's menu over D-Bus the way a panel does.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/gui/status_notifier.h"

namespace tavrine::e2e {

struct TrayItem {
  std::string owner;  // the unique bus name of the registering process
  std::string path;   // the object path it registered
  std::chrono::steady_clock::time_point registered_at;
};

using TrayMenuEntry = test::MenuEntry;

class FakeTrayHost {
 public:
  // Owns the watcher name before it returns (or `ready()` is false).
  FakeTrayHost();
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool ready() const;
  std::optional<TrayItem> item() const;
  std::optional<TrayItem> wait_for_item(std::chrono::milliseconds limit) const;

  // The item's top-level menu entries; empty with `error` set when it does not answer.
  std::vector<TrayMenuEntry> menu(const TrayItem& item, std::string& error) const;
  // Clicks the menu entry `id`.
  bool click(const TrayItem& item, int id, std::string& error) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrine::e2e
