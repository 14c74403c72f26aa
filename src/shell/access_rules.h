#pragma once
// Which window may call which shell command. Application commands pass unchecked; a shell
// command ("plugin:" + area + "|" + command) runs only when a grant of the table matches
// the calling window and page, and no deny grant does. The table is fixed at build time.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrine::shell {

struct Grant {
  bool local = true;               // pages served from our own asset scheme
  std::string remote_url_pattern;  // for non-local grants: glob over the page address
  std::vector<std::string> windows;   // globs over the window label
  std::vector<std::string> webviews;  // globs over the web view label
};

struct AccessTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allow;
  std::map<std::string, std::vector<Grant>, std::less<>> deny;
};

struct CallerPage {
  std::string window_label;
  std::string webview_label;
  bool local = true;
  std::string url;  // the page address when it is not local
};

// Ok to run, or the refusal "Command <key> not allowed by ACL".
Status check_access(const AccessTable& table, std::string_view command, const CallerPage& caller);

// The packaged table: every row for the windows "dashboard", "pill" and "setup", local
// pages only.
const AccessTable& packaged_access_table();

}  // namespace tavrine::shell
