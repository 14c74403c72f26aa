#pragma once
// Routes one page call: the sender check (only the top frame of a page from our own asset
// scheme may call anything), the window access rules for shell commands, then the shell's
// own command or the application's command table. Plain code: GTK only carries the bytes.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/bridge_protocol.h"
#include "shell/command_table.h"
#include "shell/packaged_context.h"
#include "shell/window_spec.h"

namespace tavrine::shell {

inline constexpr std::string_view kAssetScheme = "tavrine-asset";

// The window functions that pages reach through shell commands.
class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual Status start_dragging(std::string_view label) = 0;
  virtual Status toggle_maximize(std::string_view label) = 0;
  virtual Status set_size(std::string_view label, LogicalSize size) = 0;
  virtual Status set_focus(std::string_view label) = 0;
};

struct Sender {
  std::string window_label;
  std::string url;  // the address of the calling page's top frame
};

bool is_own_page(std::string_view url);

class Bridge {
 public:
  Bridge(const PackagedContext& context, const CommandTable& commands, WindowControls& windows, AppHandle* app)
      : context_(context), commands_(commands), windows_(windows), app_(app) {}

  void handle(std::string_view message, const Sender& sender, const Responder& responder);

  // Events reach only our own pages in windows that may listen.
  bool may_receive_events(const Sender& sender) const;

  // Told, after the answer, each time a page starts listening to an event: an event sent
  // before the page's script ran is gone, and the shell may hand the page what it missed.
  using ListenHook = std::function<void(std::string_view event, const Sender& sender)>;
  void on_listen(ListenHook hook) { on_listen_ = std::move(hook); }

 private:
  void run_shell_command(const Call& call, const Sender& sender, const Responder& responder);

  const PackagedContext& context_;
  const CommandTable& commands_;
  WindowControls& windows_;
  AppHandle* app_;
  ListenHook on_listen_;
};

}  // namespace tavrine::shell
