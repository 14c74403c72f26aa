// The shell's main loop and handle: the main-thread queue, start-up, run events, events to
// native listeners, the global shortcut, autostart and restart. Windows, web views, the
// drag and the tray have units of their own (see gtk_app_impl.h).
#include <glib-unix.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include "base/log.h"
#include "base/paths.h"
#include "shell/autostart.h"
#include "shell/launcher.h"
#include "shell/linux/gtk_app_impl.h"

namespace tavrine::shell {

RunEvent run_event_of(RunEvent::Kind kind, std::string label) {
  RunEvent ev;
  ev.kind = kind;
  ev.label = std::move(label);
  return ev;
}

void GtkAppHandle::Impl::post(std::function<void()> task) {
  std::lock_guard l(queue_mu);
  queue.push_back(std::move(task));
  if (!drain_scheduled) {
    drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }
}

gboolean GtkAppHandle::Impl::drain(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard l(impl->queue_mu);
    batch.swap(impl->queue);
    impl->drain_scheduled = false;
  }
  for (auto& task : batch) {
    try {
      task();
    } catch (const std::exception& e) {
      LOG_ERROR("main-thread task failed: {}", e.what());
    }
  }
  return G_SOURCE_REMOVE;
}

void GtkAppHandle::Impl::quit(int code) {
  if (quitting) return;
  quitting = true;
  exit_code = code;
  gtk_main_quit();
}

void GtkAppHandle::Impl::run_event(RunEvent& ev) {
  if (!config.on_run_event) return;
  try {
    config.on_run_event(*self, ev);
  } catch (const std::exception& e) {
    LOG_ERROR("run-event handler failed: {}", e.what());
  }
}

// ------------------------------------------------------------------ GtkAppHandle

void set_rendering_environment() {
  // Software rendering settings that keep transparent windows correct at the lowest
  // memory cost measured here; a value already in the environment wins (and is then only
  // read, which is safe beside other threads).
  g_setenv("WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "1", FALSE);
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // Without a GPU, the compositor's frames are a few textured quads on small windows: one
  // rasterizer thread of the software GL does them, where one per core only adds wake-ups
  // (about a tenth of the recording pill's cost). GPU drivers ignore it.
  g_setenv("LP_NUM_THREADS", "1", FALSE);
}

GtkAppHandle::GtkAppHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkAppHandle::~GtkAppHandle() {
  impl_->shortcuts.reset();
  for (auto& [id, tray] : impl_->trays) g_object_unref(tray.indicator);
}

Result<std::unique_ptr<GtkAppHandle>> GtkAppHandle::create(ShellConfig config) {
  if (!config.context) return Err("the shell needs the packaged context");
  if (config.start_logging) {
    std::vector<std::shared_ptr<log::Sink>> sinks{log::make_stderr_sink()};
    auto file = log::make_file_sink(paths::log_file());
    if (file) sinks.push_back(*file);
    log::start(std::move(sinks), log::Level::Info);
    if (!file) LOG_WARN("Logging to standard error only: {}", file.error());
  }
  set_rendering_environment();
  g_set_prgname("tavrine");
  if (!gtk_init_check(nullptr, nullptr)) return Err("cannot open the display");

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->main_thread = std::this_thread::get_id();

  const RgbaImage& icon = impl->config.context->default_window_icon;
  if (icon.pixels) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  impl->context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  const std::string scheme(kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), &Impl::on_asset_request, impl.get(), nullptr);

  auto handle = std::unique_ptr<GtkAppHandle>(new GtkAppHandle(std::move(impl)));
  Impl* raw = handle->impl_.get();
  handle->impl_->bridge = std::make_unique<Bridge>(*raw->config.context, raw->config.commands, *raw, handle.get());
  handle->impl_->bridge->on_listen(
      [raw](std::string_view event, const Sender& sender) { raw->page_listens(event, sender); });
  return handle;
}

int GtkAppHandle::run() {
  start();
  gtk_main();
  return impl_->exit_code;
}

void GtkAppHandle::start() {
  Impl& impl = *impl_;
  impl.post([this, &impl] {
    if (impl.config.setup) {
      Status ok;
      try {
        ok = impl.config.setup(*this);
      } catch (const std::exception& e) {
        ok = Err(e.what());
      }
      if (!ok) {
        // Threads that setup started are still running: ending through std::exit would tear
        // down the statics under them. The crash hook reports, then the process leaves as is.
        const std::string what = "Failed to setup app: " + ok.error();
        LOG_ERROR("{}", what);
        log::flush();
        report_panic(what, fmt::format("{}:{}", __FILE__, __LINE__));
        ::_exit(1);
      }
    }
    RunEvent ready = run_event_of(RunEvent::Kind::Ready);
    impl.run_event(ready);
    auto links = links_in_args(impl.config.args, impl.config.context->deep_link_schemes.front());
    if (!links.empty()) impl.deliver_event("host://open-url", links);
  });
  if (impl.config.on_exit_signal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      auto& entry = impl.exit_signals.emplace_back(std::make_unique<Impl::ExitSignal>(Impl::ExitSignal{&impl, sig}));
      g_unix_signal_add(
          sig,
          +[](gpointer data) -> gboolean {
            auto* e = static_cast<Impl::ExitSignal*>(data);
            e->impl->config.on_exit_signal(e->signal);
            return G_SOURCE_CONTINUE;
          },
          entry.get());
    }
  }
  if (impl.config.instance) {
    auto serving = impl.config.instance->serve([this](InstanceMessage message) {
      run_on_main([this, message = std::move(message)] {
        if (message.reopen()) {
          RunEvent ev = run_event_of(RunEvent::Kind::Reopen);
          impl_->run_event(ev);
        } else {
          impl_->deliver_event("host://open-url", message.urls);
        }
      });
    });
    if (!serving) LOG_ERROR("Second launches cannot reach this process: {}", serving.error());
  }
}

void GtkAppHandle::run_on_main(std::function<void()> task) { impl_->post(std::move(task)); }

bool GtkAppHandle::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->post([impl = impl_.get(), name = std::string(event), payload] { impl->deliver_event(name, payload); });
}

void GtkAppHandle::emit_to_listening_page(std::string_view label, std::string_view event,
                                          const nlohmann::ordered_json& payload) {
  impl_->post([impl = impl_.get(), label = std::string(label), name = std::string(event), payload] {
    impl->emit_to_listening_page(label, name, payload);
  });
}

ListenerId GtkAppHandle::listen(std::string event, std::function<void(const nlohmann::ordered_json&)> handler) {
  std::lock_guard l(impl_->listeners_mu);
  ListenerId id = impl_->next_listener++;
  impl_->listeners[id] = {std::move(event), std::move(handler)};
  return id;
}

void GtkAppHandle::unlisten(ListenerId id) {
  std::lock_guard l(impl_->listeners_mu);
  impl_->listeners.erase(id);
}

Status GtkAppHandle::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
  // The key threads register the fallback; the shortcut table belongs to the main thread.
  return impl_->on_main([&]() -> Status {
    if (!impl_->shortcuts) {
      impl_->shortcuts = std::make_unique<X11Shortcuts>([impl = impl_.get()](std::function<void()> task) {
        impl->post(std::move(task));
      });
    }
    return impl_->shortcuts->add(accelerator, std::move(handler));
  });
}

Status GtkAppHandle::enable_autostart() { return enable_autostart_at(autostart_entry_path(), launcher_path()); }
Status GtkAppHandle::disable_autostart() { return disable_autostart_at(autostart_entry_path()); }
Result<bool> GtkAppHandle::autostart_enabled() { return autostart_enabled_at(autostart_entry_path()); }

Status GtkAppHandle::restart() {
  impl_->on_main([&] {
    RunEvent ev = run_event_of(RunEvent::Kind::ExitRequested);
    ev.restart = true;
    impl_->run_event(ev);  // a restart is not held back by the handler
  });
  return exec_launcher(restart_args(impl_->config.args, impl_->config.context->deep_link_schemes.front()));
}

}  // namespace tavrine::shell
