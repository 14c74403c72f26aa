// The language command re-localises the tray a desktop panel shows: the real shell's tray
// (ayatana over a private session bus), read back over D-Bus by the stand-in tray host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "account/config.h"
#include "app/commands.h"
#include "app/normal_flow.h"
#include "app/settings_commands.h"
#include "app/shared_state.h"
#include "app/task_pool.h"
#include "app/tray_icon.h"
#include "i18n/catalogue.h"
#include "shell/linux/gtk_app.h"
#include "shell/packaged_context.h"
#include "support/gui/pump.h"
#include "support/temp_dir.h"
#include "tray_host.h"

namespace tavrine::app {
namespace {

using namespace std::chrono_literals;

struct Harness {
  shell::PackagedContext context;
  std::unique_ptr<e2e::FakeTrayHost> tray_host;
  std::unique_ptr<shell::GtkAppHandle> app;
  SharedState shared;
  ThreadPool tasks{4};
  std::unique_ptr<CommandDispatcher> commands;
};
Harness* g_harness = nullptr;

// The labels the panel shows. The D-Bus call waits for the program's own main loop, which
// runs on this thread, so it is made from another while this one pumps.
std::vector<std::string> panel_labels() {
  auto labels = std::async(std::launch::async, [] {
    std::vector<std::string> out;
    auto item = g_harness->tray_host->wait_for_item(10s);
    if (!item) return out;
    std::string error;
    for (const auto& entry : g_harness->tray_host->menu(*item, error)) out.push_back(entry.separator ? "-" : entry.label);
    return out;
  });
  test::pump_until([&] { return labels.wait_for(0s) == std::future_status::ready; }, 30s);
  return labels.get();
}

// The save answers from its own queue once written; the tray is re-localised through this
// thread's main loop meanwhile.
std::string save_lang(const std::string& lang) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto got = answer->get_future();
  g_harness->commands->dispatch("cmd_save_lang", {{"lang", lang}}, [answer](Result<nlohmann::ordered_json> a) {
    answer->set_value(a.ok() ? a->dump() : a.error());
  });
  if (!test::pump_until([&] { return got.wait_for(0s) == std::future_status::ready; }, 30s)) return "<no answer>";
  return got.get();
}

TEST(SettingsOnTheDesktop, TheTrayMenuFollowsTheSavedLanguage) {
  EXPECT_EQ(panel_labels(), (std::vector<std::string>{"Dashboard…", "-", "Quit tavrine"}));

  EXPECT_EQ(save_lang("de"), "null");
  EXPECT_EQ(panel_labels(), (std::vector<std::string>{"Übersicht…", "-", "tavrine beenden"}));
  EXPECT_EQ(config::load_config().behavior.language, "de");

  // A code the catalogue does not know is stored as given; the tray reads English.
  EXPECT_EQ(save_lang("zz"), "null");
  EXPECT_EQ(panel_labels(), (std::vector<std::string>{"Dashboard…", "-", "Quit tavrine"}));
  EXPECT_EQ(config::load_config().behavior.language, "zz");
}

}  // namespace
}  // namespace tavrine::app

int main(int argc, char** argv) {
  using namespace tavrine;
  ::testing::InitGoogleTest(&argc, argv);
  test::TempDir home;
  tavrine::test::use_private_xdg_dirs(home.path());
  shell::set_rendering_environment();

  app::Harness harness;
  app::g_harness = &harness;
  // The panel is up before the program, as on a desktop.
  harness.tray_host = std::make_unique<e2e::FakeTrayHost>();
  if (!harness.tray_host->ready()) {
    std::fprintf(stderr, "the stand-in tray host could not own the watcher name\n");
    return 1;
  }
  harness.context = shell::assemble_context({});
  shell::ShellConfig config;
  config.context = &harness.context;
  config.start_logging = false;
  config.on_run_event = [](shell::AppHandle&, shell::RunEvent& ev) { ev.prevent_exit = true; };
  auto gtk = shell::GtkAppHandle::create(std::move(config));
  if (!gtk.ok()) {
    std::fprintf(stderr, "%s\n", gtk.error().c_str());
    return 1;
  }
  harness.app = std::move(*gtk);
  harness.app->start();

  // The tray as the normal flow makes it, in English.
  shell::TraySpec tray;
  tray.id = std::string(app::kTrayId);
  tray.icon_png = app::tray_icon_png();
  tray.title = i18n::tr("en", "tray.tooltip");
  tray.menu = app::build_tray_menu("en");
  if (auto created = harness.app->create_tray(std::move(tray)); !created.ok()) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  app::CommandServices services;
  services.shared = &harness.shared;
  services.tasks = &harness.tasks;
  harness.commands = std::make_unique<app::CommandDispatcher>(services);
  app::provide_settings_commands(*harness.commands, app::system_settings_deps(*harness.app, harness.shared, harness.tasks));

  int status = RUN_ALL_TESTS();
  harness.commands.reset();
  harness.app.reset();
  return status;
}
