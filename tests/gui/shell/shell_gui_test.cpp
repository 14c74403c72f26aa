// The shell with real GTK windows and WebKitGTK pages under Xvfb. The test thread is the
// main thread: it drives the GTK loop itself, waiting for each outcome with a bound that
// only guards against a hang. Pointer and keys come from XTest, as a user's would.
#include <gtest/gtest.h>

#include <glib.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Status
#undef Bool

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "fake_service.h"
#include "base/paths.h"
#include "shell/autostart.h"
#include "shell/launcher.h"
#include "shell/linux/gtk_app.h"
#include "shell/linux/page_call.h"
#include "support/gui/shell_suite.h"
#include "support/gui/pump.h"
#include "support/gui/status_notifier.h"
#include "support/temp_dir.h"

namespace tavrine::shell {
// Declared outside the unnamed namespace below, because a declaration inside it would name a
// different function with internal linkage. main hands the result to assemble_context as the
// assets the test windows load.
std::span<const AssetEntry> test_pages();

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::pump_until;

// main puts this link on the shell's argument list next to "--some-flag". The first Instance test
// expects the link alone in the open-url event, which shows that plain flags are left out.
constexpr const char* kOwnLink = "tavrine://billing-success";

// State shared between the tests and the callbacks that main installs in the shell's config. It
// lives on main's stack for the whole run, and the lists grow from test to test, so a test that
// looks at only its own entries clears the list first.
struct Harness {
  PackagedContext context;
  std::unique_ptr<GtkAppHandle> app;
  std::vector<std::string> order;  // setup, ready, open-url
  std::vector<RunEvent> run_events;
  std::vector<json> open_urls;
  std::vector<std::string> external;
  // Filled by cmd_later, which neither resolves nor rejects; a test then answers through this copy
  // whenever it wants.
  std::optional<Responder> later;
  // Counts cmd_echo calls that reached the native side. Comparing the value before and after
  // proves that a page got nothing through, even when the page itself sees no error.
  std::atomic<int> echo_calls{0};
  std::filesystem::path instance_dir;
};

// The config callbacks capture nothing and reach the harness through this pointer, so main sets it
// before it starts the shell.
Harness* g_harness = nullptr;
Harness& H() { return *g_harness; }

// Runs a script body in the window's page and turns the asynchronous answer into a return value by
// pumping the GTK loop. It must therefore be called on the main thread. A script error and a
// missing answer both come back as an error, with no test failure recorded.
Result<json> eval(std::string_view label, const std::string& body) {
  std::optional<Result<std::string>> out;
  // Two layers are kept apart: the optional says whether the page answered at all, the Result
  // inside it whether the script succeeded. That is why the JSON text is reached with a double
  // dereference at the end.
  H().app->evaluate_for_test(label, body, [&](Result<std::string> r) { out.emplace(std::move(r)); });
  if (!pump_until([&] { return out.has_value(); })) return Err("no answer from the page");
  if (!out->ok()) return Err(out->error());
  return json::parse(**out);
}

// Like eval, but a failure is recorded in the running test and a null value is returned. The test
// goes on, and a comparison with any non-null value then fails as well.
json page(std::string_view label, const std::string& body) {
  auto r = eval(label, body);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : json();
}

// The assertions here leave only this helper, not the calling test; a caller that needs the window
// finds out through its own next check.
void open_window(WindowSpec spec) {
  const std::string label = spec.label;
  ASSERT_TRUE(H().app->create_window(spec).ok());
  ASSERT_TRUE(pump_until([&] { return H().app->page_loaded_for_test(label); })) << label;
  // A loaded page is not enough: the tests read seen.events, seen.mouse and the like, so the
  // page's own script must have created that object before the helper returns.
  ASSERT_EQ(page(label, "return typeof seen;"), "object") << label;
}

WindowSpec spec_for(const std::string& label) {
  WindowSpec s;
  s.label = label;
  s.title = "tavrine";
  s.size = {320, 200};
  return s;
}

// Does nothing when the window is absent, so a suite can tear down after a test that closed a
// window itself or failed halfway.
void close_if_open(const std::string& label) {
  if (H().app->has_window(label)) {
    ASSERT_TRUE(H().app->close_window(label).ok());
  }
}

// --------------------------------------------------------------------------- Bridge

class Bridge : public ::testing::Test {
 protected:
  // The four windows are opened once and shared by the tests of this suite. What a page collects
  // therefore carries over, and tests that count events empty seen.events first; a test that
  // closes a window opens it again.
  static void SetUpTestSuite() {
    for (const char* label : {"pill", "setup", "login", "dashboard"}) open_window(spec_for(label));
  }
  // The Windows tests open "pill" and "dashboard" with sizes and positions of their own, so these
  // labels have to be free again when this suite ends.
  static void TearDownTestSuite() {
    for (const char* label : {"pill", "setup", "login", "dashboard"}) close_if_open(label);
  }
};

TEST_F(Bridge, InvokeRoundTripFromEveryWindow) {
  // The argument mixes quotes, a non-ASCII letter, a closing script tag, a fraction and a null:
  // values that change or break the message if it is pasted into script text without escaping on
  // either leg of the trip.
  EXPECT_EQ(page("pill", "return await invoke('cmd_echo', {term: 'ä \"x\" </script>', n: [1, 2.5, null]});"),
            json::parse(R"({"term":"ä \"x\" </script>","n":[1,2.5,null]})"));
  EXPECT_EQ(page("pill", "return await invoke('cmd_echo');"), json::object());
  for (const char* label : {"pill", "setup", "login", "dashboard"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(page(label, "return await invoke('cmd_label');"), label) << "application commands work everywhere";
  }
}

TEST_F(Bridge, RejectionIsABareString) {
  // The page returns the pair of type and value, so the expected result is ["string", "<error>"].
  // An Error object with the same message would give "object" and fail.
  const std::string probe = "try { await invoke(%s); return 'resolved'; } catch (e) { return [typeof e, e]; }";
  struct Case {
    const char* call;
    const char* error;
  };
  // Three different sources of a rejection: the command's own handler, a name nobody registered,
  // and arguments of the wrong shape, which are refused before cmd_echo runs.
  const Case cases[] = {
      {"'cmd_fail'", "err:error.server_error|503"},
      {"'cmd_nope'", "Command cmd_nope not found"},
      {"'cmd_echo', 'raw'", "invalid args for command cmd_echo: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    std::string body = probe;
    // The 2 is the length of the "%s" placeholder, which is swapped as plain text; the quotes and
    // commas in the call pass through untouched.
    body.replace(body.find("%s"), 2, c.call);
    EXPECT_EQ(page("dashboard", body), (json{"string", c.error}));
  }
}

TEST_F(Bridge, AsyncReplyArrivesLaterFromAnotherThread) {
  // Drops any responder kept from before, so the wait below can only be satisfied by the call made
  // here.
  H().later.reset();
  // The script stores the promise in window.p and returns 'sent' at once. Awaiting it here would
  // hang, since the answer comes only after this evaluation has returned.
  EXPECT_EQ(page("setup", "window.late = undefined; window.p = invoke('cmd_later').then((v) => (window.late = v));"
                          " return 'sent';"),
            "sent");
  ASSERT_TRUE(pump_until([] { return H().later.has_value(); }));
  EXPECT_EQ(page("setup", "return window.late === undefined;"), true) << "no answer before the command gives one";
  // The responder is copied into the thread, so the reply is made off the main thread, and the
  // thread is joined before the page is asked again. Awaiting window.p then waits for delivery,
  // not merely for the resolve call.
  std::thread worker([r = *H().later] { r.resolve({{"state", "authenticated"}}); });
  worker.join();
  EXPECT_EQ(page("setup", "await window.p; return window.late;"), json::parse(R"({"state":"authenticated"})"));
}

TEST_F(Bridge, EventsFromAWorkerReachTwoWindowsInOrderAndNeverTheLoginPage) {
  EXPECT_EQ(page("pill", "return await listenResult;"), "ok");
  EXPECT_EQ(page("setup", "return await listenResult;"), "ok");
  // The login page has no permission to listen. This refusal is what the final zero count for
  // "login" rests on.
  EXPECT_EQ(page("login", "return await listenResult;"), "Command plugin:event|listen not allowed by ACL");
  for (const char* label : {"pill", "setup", "login"}) page(label, "seen.events = []; return 0;");

  constexpr int kEvents = 200;
  std::thread worker([] {
    for (int i = 0; i < kEvents; ++i) H().app->emit("test-event", json{{"i", i}, {"text", "</script>'\"" + std::to_string(i)}});
  });
  // The main thread blocks here without pumping, so this returns only if emit queues its event and
  // does not wait for the GTK loop. An emit that waited for the main thread would deadlock.
  worker.join();
  for (const char* label : {"pill", "setup"}) {
    SCOPED_TRACE(label);
    // Each poll is itself a round trip to the page, and it passes only at exactly 200 events. The
    // loop that follows then checks the index of each one, so a swapped or repeated event fails
    // too.
    ASSERT_TRUE(pump_until([&] { return page(label, "return seen.events.length;") == kEvents; }));
    json events = page(label, "return seen.events;");
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_EQ(events[i]["i"], i);
      ASSERT_EQ(events[i]["text"], "</script>'\"" + std::to_string(i));
    }
  }
  EXPECT_EQ(page("login", "return seen.events.length;"), 0);
}

TEST_F(Bridge, AnEventForOnePageWaitsUntilThatPageListensAndGoesOnce) {
  for (const char* label : {"pill", "dashboard"}) page(label, "seen.events = []; return 0;");
  // A page that listens already gets it at once, and no other page does.
  H().app->emit_to_listening_page("dashboard", "test-event", json{{"i", 1}});
  ASSERT_TRUE(pump_until([] { return page("dashboard", "return seen.events.length;") == 1; }));
  EXPECT_EQ(page("dashboard", "return seen.events;"), json::parse(R"([{"i":1}])"));
  EXPECT_EQ(page("pill", "return seen.events.length;"), 0);

  // A new page: held while it loads; the newer of two replaces the older.
  ASSERT_TRUE(H().app->close_window("dashboard").ok());
  ASSERT_TRUE(H().app->create_window(spec_for("dashboard")).ok());
  // Nothing pumps the loop between create_window and these two calls, so the new page cannot be
  // listening yet. Event 2 is held, event 3 takes its place, and the page later sees just
  // [{"i":3}].
  H().app->emit_to_listening_page("dashboard", "test-event", json{{"i", 2}});
  H().app->emit_to_listening_page("dashboard", "test-event", json{{"i", 3}});
  ASSERT_TRUE(pump_until([] { return H().app->page_loaded_for_test("dashboard"); }));
  ASSERT_TRUE(pump_until([] { return page("dashboard", "return seen.events.length;") == 1; }));
  EXPECT_EQ(page("dashboard", "return seen.events;"), json::parse(R"([{"i":3}])"));

  // Delivered once: the next page of the window starts without it.
  page("dashboard", "setTimeout(() => location.reload(), 0); return 0;");
  ASSERT_TRUE(pump_until([] {
    // Uses eval and not page, because an evaluation may fail while the page is being replaced and
    // that must not count as a test failure. The old page still holds one event, so an empty list
    // together with a finished listen identifies the new page.
    auto fresh = eval("dashboard", "return typeof seen === 'object' && seen.events.length === 0 && (await listenResult);");
    return fresh.ok() && *fresh == "ok";
  }));
  // The condition is never true, so this simply pumps for 300 ms, giving a wrongly repeated
  // delivery time to arrive before the count is checked.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(page("dashboard", "return seen.events.length;"), 0);

  // No such window: nothing is held anywhere.
  H().app->emit_to_listening_page("nowhere", "test-event", json{{"i", 4}});
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(page("pill", "return seen.events.length;"), 0);
}

// Every event hands the page a GVariant of arguments; one left behind per event is a
// steady leak of the main process while the pill gets its 20 waveform events a second.
TEST_F(Bridge, ArgumentsOfACallIntoThePageAreReleasedOnceHandedOver) {
  // The view is never put into a container that would own it, so its floating reference is taken
  // here and given back at the end of the test.
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  webkit_web_view_load_html(view, "<p>x</p>", "about:blank");
  struct Case {
    const char* name;
    bool floating;  // as built with g_variant_builder_end, or already owned by the caller
  };
  const Case cases[] = {{"floating", true}, {"owned", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string("waveform-data"));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string("[0.1,0.25,0.5]"));
    // Builds the arguments once only to obtain their serialised bytes. The builder's floating
    // result is sunk so that it can be released as soon as the bytes have been copied.
    GVariant* built = g_variant_ref_sink(g_variant_builder_end(&builder));
    // The same arguments over bytes that report when the last reference to them is gone.
    std::string serialised(static_cast<const char*>(g_variant_get_data(built)), g_variant_get_size(built));
    g_variant_unref(built);
    bool released = false;
    // The GBytes points into the string without copying it. Its free function releases no memory:
    // it sets the flag when the last holder lets go, which makes the lifetime of the variant below
    // observable.
    GBytes* bytes = g_bytes_new_with_free_func(serialised.data(), serialised.size(),
                                               [](gpointer flag) { *static_cast<bool*>(flag) = true; }, &released);
    // The new variant is floating and holds its own reference to the bytes. Once ours is dropped
    // on the next line it is the only holder, so the flag turns true exactly when the variant's
    // data is freed.
    GVariant* args = g_variant_new_from_bytes(G_VARIANT_TYPE("a{sv}"), bytes, TRUE);
    g_bytes_unref(bytes);
    if (!c.floating) g_variant_ref_sink(args);

    // With floating arguments the call takes over the only reference and has to release it. With
    // owned arguments the caller's reference has to survive the call.
    call_in_page(view, "return name + payload;", args, nullptr);
    if (c.floating) {
      EXPECT_TRUE(pump_until([&] { return released; }, 5s)) << "the arguments outlived the call";
    } else {
      EXPECT_FALSE(released) << "the caller's own reference was taken";
      g_variant_unref(args);
      // Checked without pumping: the flag is set only if call_in_page kept no reference of its own
      // past its return.
      EXPECT_TRUE(released);
    }
  }
  g_object_unref(view);
}

TEST_F(Bridge, CenterIsRefusedInEveryWindow) {
  for (const char* label : {"pill", "setup", "login", "dashboard"}) {
    // The script returns the rejection itself, so the comparison covers the exact text; 'centred'
    // would come back if the call were allowed.
    SCOPED_TRACE(label);
    EXPECT_EQ(page(label,
                   "try { await __HOST__.windowing.getCurrentWindow().center(); return 'centred'; }"
                   " catch (e) { return e; }"),
              "Command plugin:window|center not allowed by ACL");
  }
}

TEST_F(Bridge, GetVersionGivesThePackagedVersion) {
  // The version is written out here, so it has to change together with the one the assembled
  // context carries.
  EXPECT_EQ(page("dashboard", "return await __HOST__.about.getVersion();"), "0.7.10");
  EXPECT_EQ(page("login", "try { return await __HOST__.about.getVersion(); } catch (e) { return e; }"),
            "Command plugin:app|version not allowed by ACL");
}

TEST_F(Bridge, RelativeFetchOfALocaleFile) {
  // Compares the whole parsed file, so a key added to the test's German catalogue has to be added
  // here. The raw string needs its own delimiter because the text contains a closing parenthesis
  // followed by a quote.
  EXPECT_EQ(page("dashboard", "const r = await fetch('locales/de.json'); return [r.status, await r.json()];"),
            json::parse(R"j([200, {"tray.quit": "tavrine beenden", "error.server_error": "Serverfehler ({0})"}])j"));
  // An unknown code gets the pill page, which the page fails to parse and so falls back.
  EXPECT_EQ(page("dashboard",
                 "const text = await (await fetch('locales/zz.json')).text();"
                 " try { JSON.parse(text); return 'parsed'; }"
                 " catch (e) { return text.includes('<title>shell test page</title>') ? 'pill page' : text; }"),
            "pill page");
}

// The dashboard calls the service itself: the stand-in lets our scheme's origin through
// its preflight, and the token travels only in the header.
TEST_F(Bridge, TheDashboardReachesTheServiceFromOurOrigin) {
  tavrine::fake::FakeService service;
  const std::string base = service.base_url();
  EXPECT_EQ(page("dashboard", "const r = await fetch('" + base +
                                  "/subscription', {headers: {Authorization: 'Bearer test-token'}});"
                                  " return [r.status, (await r.json()).source];"),
            json::parse(R"([200, "stripe"])"));
  // The Authorization header and the JSON content type make the browser engine send a preflight
  // first. The GET above triggers one too, but for another path, so exactly one is expected for
  // /stripe/checkout.
  EXPECT_EQ(page("dashboard", "const r = await fetch('" + base +
                                  "/stripe/checkout', {method: 'POST', headers: {Authorization: 'Bearer test-token',"
                                  " 'Content-Type': 'application/json'}, body: JSON.stringify({locale: 'de'})});"
                                  " return [r.status, (await r.json()).url];"),
            json::array({200, base + "/stripe/checkout/session"}));
  auto preflights = service.requests("OPTIONS", "/stripe/checkout");
  ASSERT_EQ(preflights.size(), 1u);
  EXPECT_EQ(preflights[0].header("origin"), "tavrine-asset://localhost");
  auto posts = service.requests("POST", "/stripe/checkout");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("authorization"), "Bearer test-token");
  EXPECT_EQ(posts[0].body, R"({"locale":"de"})");
}

TEST_F(Bridge, APageFromAnotherOriginCanCallNothing) {
  // Taken before the foreign page loads and compared at the end: the page's forged call would
  // raise it if it got through to cmd_echo.
  const int before = H().echo_calls.load();
  // Even the most privileged label gets nothing once its page is not ours.
  close_if_open("dashboard");
  WindowSpec spec = spec_for("dashboard");
  ASSERT_TRUE(H().app->create_window(spec).ok());
  ASSERT_TRUE(pump_until([] { return H().app->page_loaded_for_test("dashboard"); }));
  // The foreign page looks for both the script object and the message channel and leaves its
  // findings in document.title, where the test can read them after loading.
  const std::string foreign = R"(<!doctype html><title>x</title><script>
    const found = { host: typeof window.__HOST__,
                    channel: typeof (window.webkit && window.webkit.messageHandlers &&
                                     window.webkit.messageHandlers.tavrine) };
    // The page world's own route to the native side: nobody listens here.
    document.dispatchEvent(new CustomEvent('tavrine-host:call', { detail: '1:{"cmd":"cmd_echo","args":{}}' }));
    document.title = JSON.stringify(found);
  </script>)";
  ASSERT_TRUE(H().app->load_foreign_for_test("dashboard", foreign, "http://127.0.0.1:9/").ok());
  // The window has already reported a loaded page once, for our own content, so the address is
  // checked together with the flag to be sure that it now speaks of the foreign page.
  ASSERT_TRUE(pump_until([] {
    return H().app->page_uri_for_test("dashboard") == "http://127.0.0.1:9/" && H().app->page_loaded_for_test("dashboard");
  }));
  // The title is JSON text inside a JSON string: page undoes the outer layer and this parse the
  // inner one.
  EXPECT_EQ(json::parse(page("dashboard", "return document.title;").get<std::string>()),
            json::parse(R"({"host":"undefined","channel":"undefined"})"));
  EXPECT_EQ(page("dashboard", "return 1;"), 1);  // one more round trip for any stray call
  EXPECT_EQ(H().echo_calls.load(), before);
  // The other tests of this suite share the window, so it is closed with the foreign page in it
  // and opened again on ours.
  close_if_open("dashboard");
  open_window(spec_for("dashboard"));
}

TEST_F(Bridge, NavigationAwayFromOurPagesIsRefused) {
  page("pill", "location.href = 'http://127.0.0.1:9/elsewhere'; return 0;");
  // An extra round trip, so that the navigation requested by the previous script has been decided
  // before the address is checked.
  page("pill", "return 0;");
  EXPECT_EQ(page("pill", "return location.protocol;"), "tavrine-asset:");
  EXPECT_TRUE(H().app->page_uri_for_test("pill").starts_with("tavrine-asset://"));
  // The list is not cleared here. In the default order the test that clicks links, and so fills
  // it, runs later.
  EXPECT_TRUE(H().external.empty()) << "only a user's click opens a link outside";
}

// --------------------------------------------------------------------------- Windows

class XTest {
 public:
  // Opens a connection of its own, separate from GTK's, so the events reach the windows by way of
  // the X server. It is null when no display can be opened, so tests check ok() before using it.
  XTest() : dpy_(XOpenDisplay(nullptr)) {}
  ~XTest() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // Moves to absolute root coordinates on the current screen. Like the other senders here it only
  // flushes, so the event is on its way but not yet handled when this returns, and callers pump
  // until they see the effect.
  void move(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, 0);
    XFlush(dpy_);
  }
  void button(bool down) {
    XTestFakeButtonEvent(dpy_, 1, down, 0);
    XFlush(dpy_);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down, 0);
    XFlush(dpy_);
  }
  Display* display() { return dpy_; }

 private:
  Display* dpy_;
};

// Gives the outer position. An unknown window records a failure on each call, so a polling loop
// should start only once the window exists.
std::pair<int, int> position_of(const std::string& label) {
  auto g = H().app->window_geometry(label);
  EXPECT_TRUE(g.ok());
  return g.ok() ? std::pair{g->outer_position.x, g->outer_position.y} : std::pair{-1, -1};
}

TEST(Windows, DragMovesTheWindowAndThePageStillSeesMouseUpAndClick) {
  WindowSpec s = spec_for("pill");
  s.size = {200, 120};
  s.position = LogicalPosition{100, 100};
  s.decorations = false;
  s.resizable = false;
  s.transparent = true;
  s.always_on_top = true;
  s.focused = false;
  open_window(s);
  ASSERT_TRUE(pump_until([] { return position_of("pill") == std::pair{100, 100}; }));

  XTest x;
  ASSERT_TRUE(x.ok());
  x.move(150, 150);
  x.button(true);
  ASSERT_TRUE(pump_until([] { return page("pill", "return seen.mouse.includes('mousedown');") == true; }));
  page("pill", "return 0;");  // lets the page's drag request through
  for (int step = 1; step <= 10; ++step) {
    // The window has to follow by the same offset as the pointer, and each step waits for it, so
    // no step can be merged into the next. After ten steps the pointer is at (300, 230) and the
    // window at (250, 180).
    x.move(150 + step * 15, 150 + step * 8);
    ASSERT_TRUE(pump_until([&] { return position_of("pill") == std::pair{100 + step * 15, 100 + step * 8}; }))
        << "step " << step << " at " << position_of("pill").first << "," << position_of("pill").second;
  }
  x.button(false);
  ASSERT_TRUE(pump_until([] { return page("pill", "return seen.mouse.includes('click');") == true; }));
  // The whole list is compared: a drag must not swallow the release or the click, nor add a second
  // press.
  EXPECT_EQ(page("pill", "return seen.mouse;"), (json{"mousedown", "mouseup", "click"}));
  EXPECT_EQ(position_of("pill"), (std::pair{250, 180}));
  EXPECT_GE(page("pill", "return seen.moves.length;").get<int>(), 1) << "host://move reached the page";

  // After the release the window stays put when the pointer moves on.
  x.move(400, 400);
  // A round trip gives a window that still followed the pointer the chance to move before its
  // position is checked.
  page("pill", "return 0;");
  EXPECT_EQ(position_of("pill"), (std::pair{250, 180}));
  close_if_open("pill");
}

TEST(Windows, ClickedOutsideLinksOpenInTheBrowserAndThePageStays) {
  WindowSpec s = spec_for("dashboard");
  s.page = "links.html";
  s.size = {300, 200};
  s.position = LogicalPosition{500, 300};
  s.decorations = false;
  open_window(s);
  ASSERT_TRUE(pump_until([] { return position_of("dashboard") == std::pair{500, 300}; }));
  H().external.clear();
  XTest x;
  ASSERT_TRUE(x.ok());
  // Root coordinates for a window at (500, 300) sized 300 by 200: the points lie at (150, 40) and
  // (150, 160) inside the page, on the web link and the mail link.
  for (auto [px, py] : {std::pair{650, 340}, std::pair{650, 460}}) {
    x.move(px, py);
    x.button(true);
    x.button(false);
    // Read after the click is sent but before the loop runs. The shell handles the click only
    // while pumping, so the size is still the old one.
    const auto want = H().external.size() + 1;
    ASSERT_TRUE(pump_until([&] { return H().external.size() == want; }));
  }
  EXPECT_EQ(H().external, (std::vector<std::string>{"https://example.invalid/guide/", "mailto:support@tavrine.invalid"}));
  // The page saw both clicks and is still links.html, so the links were handed out without
  // navigating the window.
  EXPECT_EQ(page("dashboard", "return [location.pathname, seen.clicks];"), (json{"/links.html", 2}));
  close_if_open("dashboard");
}

TEST(Windows, RequestsFromAnyThreadApplyInOrder) {
  WindowSpec s = spec_for("dashboard");
  s.size = {820, 636};
  s.min_size = LogicalSize{700, 420};
  s.position = LogicalPosition{40, 60};
  s.decorations = false;
  open_window(s);
  std::atomic<bool> done{false};
  std::optional<Result<WindowGeometry>> seen;
  std::thread worker([&] {
    EXPECT_TRUE(H().app->set_window_size("dashboard", {720, 480}).ok());
    EXPECT_TRUE(H().app->set_window_position("dashboard", {200, 100}).ok());
    // A label without a window gives an error to the calling thread and must not upset the
    // requests around it.
    EXPECT_FALSE(H().app->set_window_position("nobody", {0, 0}).ok());
    done = true;
  });
  // The loop is pumped until the worker has finished and only then is it joined. Joining first
  // would stop the loop that the worker's requests need in order to be carried out.
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(pump_until([] {
    auto g = H().app->window_geometry("dashboard");
    return g.ok() && g->inner_size.width == 720 && g->inner_size.height == 480 && g->outer_position.x == 200 &&
           g->outer_position.y == 100;
  }));
  auto monitors = H().app->monitors();
  // One monitor of 1280 by 800 at scale 1 is what the virtual display has to offer; the test fails
  // on a differently sized screen.
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].size.width, 1280u);
  EXPECT_EQ(monitors[0].size.height, 800u);
  EXPECT_EQ(monitors[0].scale_factor, 1.0);
  EXPECT_TRUE(H().app->pointer_position().has_value());
  close_if_open("dashboard");
}

// Where the X server has the window, in root coordinates, whatever GTK believes.
struct XGeometry {
  // The default of -1 marks a geometry that could not be read; it equals no geometry a test asks
  // for, so a failed lookup reads as "not there yet".
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const XGeometry&) const = default;
};

// Prints in the usual X notation, for example 310x120+485+610, for failure messages.
std::ostream& operator<<(std::ostream& out, const XGeometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

XGeometry x_geometry_of(Display* dpy, const std::string& label) {
  const ::Window xid = H().app->x11_window_for_test(label);
  XWindowAttributes attrs{};
  ::Window child{};
  XGeometry g;
  if (!xid || !XGetWindowAttributes(dpy, xid, &attrs)) return g;
  // The position in the attributes is relative to the parent window, which need not be the root.
  // Translating the window's own corner to root coordinates gives the true place on screen.
  XTranslateCoordinates(dpy, xid, attrs.root, 0, 0, &g.x, &g.y, &child);
  g.width = attrs.width;
  g.height = attrs.height;
  return g;
}

// Combines the outer position with the inner size, which describes the same rectangle as the X
// window only for windows without decorations, as the fixed-size test uses.
XGeometry shell_geometry_of(const std::string& label) {
  auto g = H().app->window_geometry(label);
  if (!g.ok()) return {};
  return {g->outer_position.x, g->outer_position.y, static_cast<int>(g->inner_size.width),
          static_cast<int>(g->inner_size.height)};
}

// Lets every pending layout and configure round trip run, so a size GTK would put back
// has had its chance.
void settle(Display* dpy) {
  // One round lets the X server, the page and GTK each react once, and such a reaction can cause
  // another, hence several rounds. The page round trip needs the "pill" window to be open.
  for (int round = 0; round < 5; ++round) {
    XSync(dpy, 0);
    page("pill", "return 0;");
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

TEST(Windows, ASizeBelowTheMinimumLowersItUntilALargerSizeComes) {
  WindowSpec s = spec_for("dashboard");
  s.size = {820, 636};
  s.min_size = LogicalSize{700, 420};
  s.resizable = true;
  s.decorations = false;
  open_window(s);
  XTest x;
  ASSERT_TRUE(x.ok());
  struct Step {
    const char* name;
    int width, height, min_width, min_height;
  };
  // The dashboard's round: its 380 x 480 sign-in screen, signed in, signed out again.
  const Step steps[] = {{"signed out", 380, 480, 380, 420}, {"signed in", 820, 636, 700, 420},
                        {"signed out again", 380, 480, 380, 420}};
  // Each axis is lowered on its own. With a minimum of 700 x 420, asking for 380 x 480 gives 380 x
  // 420: the width is below the minimum, the height is not. Asking for 820 x 636 brings 700 x 420
  // back, and the third step shows that the lowering works again afterwards.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(H().app->set_window_size("dashboard", {double(step.width), double(step.height)}).ok());
    const json want{step.width, step.height};
    EXPECT_TRUE(pump_until([&] { return page("dashboard", "return [innerWidth, innerHeight];") == want; }, 5s))
        << page("dashboard", "return [innerWidth, innerHeight];");
    // The hints are read over a second connection, so GDK's buffered requests must be sent first;
    // otherwise the previous hints could be read.
    gdk_display_flush(gdk_display_get_default());
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.display(), H().app->x11_window_for_test("dashboard"), &hints, &supplied));
    EXPECT_EQ((std::array{hints.min_width, hints.min_height}), (std::array{step.min_width, step.min_height}));
  }
  close_if_open("dashboard");
}

TEST(Windows, AShownFixedSizeWindowShrinksAndGrowsWithEachMove) {
  WindowSpec s = spec_for("pill");
  s.size = {310, 120};
  s.position = LogicalPosition{485, 610};
  s.decorations = false;
  s.resizable = false;
  s.transparent = true;
  s.always_on_top = true;
  s.focused = false;
  open_window(s);
  XTest x;
  ASSERT_TRUE(x.ok());
  const XGeometry first{485, 610, 310, 120};
  ASSERT_TRUE(pump_until([&] { return x_geometry_of(x.display(), "pill") == first; }))
      << x_geometry_of(x.display(), "pill");

  // The small and big places belong together: both are centred on the same column and the small
  // one ends 20 pixels above the big one's lower edge. For the first pair, 614 + 26 = 485 + 155 =
  // 640, and 688 + 22 = 710 against 610 + 120 = 730.
  struct Step {
    const char* name;
    XGeometry want;
  };
  // The pill's own round: idle, recording, idle again, a hover at another place, and back.
  const Step steps[] = {
      {"small", {614, 688, 52, 22}},  {"big", {485, 610, 310, 120}},  {"small again", {614, 688, 52, 22}},
      {"big elsewhere", {100, 80, 310, 120}}, {"small elsewhere", {229, 158, 52, 22}}, {"big again", {485, 610, 310, 120}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const XGeometry& want = step.want;
    // Sent as the core sends them: from its own thread, one request after the other, while
    // GTK goes on with its own work in between.
    std::atomic<bool> sent{false};
    // Size goes first and position second, so for a moment the window has the new size at the old
    // place. The checks below therefore look only at the state after both have been sent.
    std::thread core([&] {
      EXPECT_TRUE(H().app->set_window_size("pill", {static_cast<double>(want.width), static_cast<double>(want.height)}).ok());
      EXPECT_TRUE(H().app->set_window_position("pill", {static_cast<double>(want.x), static_cast<double>(want.y)}).ok());
      sent = true;
    });
    // As in the test with the worker above, pumping has to come before the join, because the
    // requests need this thread's loop.
    ASSERT_TRUE(pump_until([&] { return sent.load(); }));
    core.join();
    // A window manager holds a fixed-size window to its hints: they allow the new size by
    // the time the request is out.
    gdk_display_flush(gdk_display_get_default());
    XSizeHints hints{};
    long supplied = 0;
    // A window that cannot be resized has equal minimum and maximum sizes. For the step "small"
    // that means 52, 22, 52, 22; hints left at 310 x 120 would let a window manager refuse the new
    // size.
    ASSERT_TRUE(XGetWMNormalHints(x.display(), H().app->x11_window_for_test("pill"), &hints, &supplied));
    EXPECT_EQ((std::array{hints.min_width, hints.min_height, hints.max_width, hints.max_height}),
              (std::array{want.width, want.height, want.width, want.height}));
    // Three views have to agree: the X server's, the shell's own, and the size the page lays
    // itself out for. Any one of them can lag behind the others.
    const auto agreed = [&] {
      return x_geometry_of(x.display(), "pill") == want && shell_geometry_of("pill") == want &&
             page("pill", "return [innerWidth, innerHeight];") == json{want.width, want.height};
    };
    EXPECT_TRUE(pump_until(agreed, 5s)) << "X window " << x_geometry_of(x.display(), "pill") << ", shell "
                                        << shell_geometry_of("pill") << ", page "
                                        << page("pill", "return [innerWidth, innerHeight];");
    // Nothing puts another size back once GTK has had its own layout and a few frames.
    page("pill", "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(0))));");
    settle(x.display());
    // The second look, after settling, catches a size that was right for a moment and was then put
    // back by a late layout.
    EXPECT_EQ(x_geometry_of(x.display(), "pill"), want);
    EXPECT_EQ(shell_geometry_of("pill"), want);
  }
  close_if_open("pill");
}

TEST(Windows, ClosingReportsTheLabelAndTheLastWindowAsksToExit) {
  // The tests before this one close their windows, so "login" is the only one left and closing it
  // also produces the request to exit.
  open_window(spec_for("login"));
  // Cleared after opening, so that the list compared below holds only what closing produced, in
  // order: the request, the destruction, then the exit request, which carries no label.
  H().run_events.clear();
  ASSERT_TRUE(H().app->close_window("login").ok());
  ASSERT_TRUE(pump_until([] { return !H().app->has_window("login"); }));
  std::vector<std::pair<RunEvent::Kind, std::string>> got;
  for (const auto& e : H().run_events) got.emplace_back(e.kind, e.label);
  EXPECT_EQ(got, (std::vector<std::pair<RunEvent::Kind, std::string>>{
                     {RunEvent::Kind::WindowCloseRequested, "login"},
                     {RunEvent::Kind::WindowDestroyed, "login"},
                     {RunEvent::Kind::ExitRequested, ""}}));
  // The handler prevented the exit: the shell goes on and opens windows again.
  open_window(spec_for("login"));
  close_if_open("login");
}

// --------------------------------------------------------------------------- Instance

int run_second_launch(const std::vector<std::string>& links) {
  // Starts this same test binary in the role that main recognises by "--instance-client", with the
  // directory the first instance has claimed and then the links.
  std::vector<std::string> args = {"/proc/self/exe", "--instance-client", H().instance_dir.string()};
  args.insert(args.end(), links.begin(), links.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not change or go away before the
  // process has been spawned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid{};
  GError* error = nullptr;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  argv[0] = self.data();
  // Spawned without waiting, so that this process, the first instance, keeps running its loop
  // while the child hands its message over. Without DO_NOT_REAP_CHILD the child watch below could
  // not collect the exit status.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
    ADD_FAILURE() << error->message;
    g_clear_error(&error);
    return -1;
  }
  std::optional<int> status;
  g_child_watch_add(
      pid, [](GPid, gint s, gpointer data) { *static_cast<std::optional<int>*>(data) = s; }, &status);
  if (!pump_until([&] { return status.has_value(); })) return -1;
  g_spawn_close_pid(pid);
  // The child's own codes come through: 0 means the message was handed over, 3 that the child
  // became the first instance itself, 1 that the claim failed. Death by a signal or no end in time
  // gives -1.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(Instance, OwnCommandLineLinksArriveAfterSetup) {
  ASSERT_TRUE(pump_until([] { return H().order.size() >= 3; }));
  // The list is compared whole and is never cleared, so this test has to run before the one that
  // sends another link and adds an entry.
  EXPECT_EQ(H().order, (std::vector<std::string>{"setup", "ready", std::string("open-url ") + json{kOwnLink}.dump()}));
}

TEST(Instance, ASecondProcessWithACallbackLinkReachesTheFirst) {
  H().open_urls.clear();
  // The escapes %2B and %40 must arrive as they were sent. Decoding on the way would turn the
  // token's %2B into a plus sign, which a query parser may then read as a space.
  const std::string link = "tavrine://callback?nonce=n-1&token=t%2B1&email=a%40b.example&plan=pro";
  EXPECT_EQ(run_second_launch({link}), 0);
  ASSERT_TRUE(pump_until([] { return !H().open_urls.empty(); }));
  EXPECT_EQ(H().open_urls, std::vector<json>{json{link}});
}

TEST(Instance, ASecondLaunchWithoutLinksAsksToReopen) {
  H().run_events.clear();
  EXPECT_EQ(run_second_launch({}), 0);
  ASSERT_TRUE(pump_until([] {
    for (const auto& e : H().run_events)
      if (e.kind == RunEvent::Kind::Reopen) return true;
    return false;
  }));
}

TEST(Instance, RestartRunsTheLauncherAgainInTheSameProcessWithoutHandledLinks) {
  test::TempDir dir;
  const auto trace = dir / "trace";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Counted without the program name these are three arguments: the flag, the trace file and the
  // link. The restart drops the link and leaves two, which is what the endings "args=3" and
  // "args=2" check.
  std::vector<std::string> args = {self, "--restart-probe", trace.string(), "tavrine://callback?nonce=x"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = -1;
  GError* error = nullptr;
  // Waiting synchronously is enough here, since the probe needs nothing from this process. An exec
  // keeps the process alive under the same id, so the call returns only after the restarted copy
  // has ended.
  ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status,
                           &error));
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  const std::string text = test::read_all(trace);
  // Two lines from one process id: before the restart with the link, after it without.
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  const std::string first = text.substr(0, nl), second = text.substr(nl + 1);
  EXPECT_TRUE(first.ends_with(" args=3")) << first;
  EXPECT_TRUE(second.ends_with(" args=2\n")) << second;
  // Compares the text before the first space, which is the process id: equal ids show that the
  // launcher replaced the process and did not start a second one.
  EXPECT_EQ(first.substr(0, first.find(' ')), second.substr(0, second.find(' ')));
}

// --------------------------------------------------------------------------- AddOns

std::string icon_png() {
  // Reads from the source tree in binary mode. A missing file gives an empty string, not an error
  // here.
  std::ifstream in(std::string(TAVRINE_SOURCE_DIR) + "/packaging/icons/tavrine-256.png", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in for the desktop's tray host: it owns the StatusNotifier watcher name on the
// session bus, takes the item's registration, then reads and clicks its menu over D-Bus
// the way a panel does.
class FakeStatusNotifierWatcher {
 public:
  FakeStatusNotifierWatcher() {
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus the object stays empty and owned() stays false, so a test fails at its
    // first wait; the destructor's checks cover this half-built state.
    if (!conn_) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(test::kStatusNotifierWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeStatusNotifierWatcher::on_call, &FakeStatusNotifierWatcher::on_get,
                                                nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the watcher behind it. The registration keeps its own reference to the interface
    // description, which is why ours can be dropped right after.
    object_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    g_dbus_node_info_unref(info);
    owner_ = g_bus_own_name_on_connection(
        conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeStatusNotifierWatcher*>(self)->owned_ = true; },
        nullptr, this, nullptr);
  }
  ~FakeStatusNotifierWatcher() {
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(conn_, object_);
    if (conn_) g_object_unref(conn_);
  }
  bool owned() const { return owned_; }
  const std::string& item() const { return item_; }
  const std::string& item_owner() const { return item_owner_; }

  // Calls a method of the item's process and waits (with a bound) for the reply.
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
    // The tray icon lives in this same process and answers from this same loop, so a blocking call
    // would wait for itself; the call is asynchronous and the loop is pumped. The caller owns the
    // reply and must unref it. It is null on an error, and last_error() then holds the reason.
    struct Out {
      GVariant* reply = nullptr;
      std::string error;
      bool done = false;
    } out;
    g_dbus_connection_call(conn_, item_owner_.c_str(), path.c_str(), iface, method, args, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           [](GObject* src, GAsyncResult* res, gpointer data) {
                             auto* o = static_cast<Out*>(data);
                             GError* error = nullptr;
                             o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &error);
                             if (error) {
                               o->error = error->message;
                               g_error_free(error);
                             }
                             o->done = true;
                           },
                           &out);
    pump_until([&] { return out.done; });
    last_error_ = out.done ? out.error : "no reply";
    return out.reply;
  }
  // Why the latest call returned no reply.
  const std::string& last_error() const { return last_error_; }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* path = nullptr;
      g_variant_get(params, "(&s)", &path);
      // The item registers with an object path only, so the sender's bus name is stored beside it;
      // call needs both to reach the item. The path is borrowed from the parameters and has to be
      // copied before they go away.
      self->item_ = path;
      self->item_owner_ = sender;
    }
    // Other methods get an empty reply too, so that a caller is not left waiting for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
    const std::string p = property;
    // Tells the icon's library that a host is present to show the item.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // Any other property is answered with the list of registered items, which is empty until one
    // has registered.
    const gchar* items[] = {self->item_.c_str(), nullptr};
    return g_variant_new_strv(items, self->item_.empty() ? 0 : 1);
  }

  GDBusConnection* conn_ = nullptr;
  guint object_ = 0, owner_ = 0;
  bool owned_ = false;
  std::string item_, item_owner_, last_error_;
};

TEST(AddOns, TrayMenuIsReadAndClickedOverDBusByATrayHost) {
  FakeStatusNotifierWatcher host;
  ASSERT_TRUE(pump_until([&] { return host.owned(); }));
  std::vector<std::string> clicked;
  TraySpec tray;
  tray.id = "dbus";
  tray.icon_png = icon_png();
  tray.title = "tavrine - Voice to Text";
  tray.menu = {{"dashboard", "Dashboard…", true}, TrayMenuItem::separator(), {"quit", "Quit tavrine", true}};
  tray.on_menu = [&](const std::string& id) { clicked.push_back(id); };
  ASSERT_TRUE(H().app->create_tray(tray).ok());
  ASSERT_TRUE(pump_until([&] { return !host.item().empty(); })) << "the icon registered with the tray host";

  GVariant* menu_prop = host.call(host.item(), "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(menu_prop, nullptr);
  GVariant* boxed = nullptr;
  g_variant_get(menu_prop, "(v)", &boxed);
  // The string belongs to the boxed variant, so it is copied before the two variants are released.
  const std::string menu_path = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu_prop);

  // The indicator exports its menu object once its own bus connection is up, which can come
  // after the item registered; a panel reads the menu when it opens it, so ask until it answers.
  const gchar* all_properties[] = {nullptr};
  GVariant* layout = nullptr;
  ASSERT_TRUE(pump_until([&] {
    // Parent 0 is the root of the menu, depth -1 asks for all levels, and an empty list of names
    // asks for all properties.
    layout = host.call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, -1, all_properties));
    return layout != nullptr;
  })) << "the menu never answered: " << host.last_error();
  auto entries = test::dbusmenu_entries(layout);
  g_variant_unref(layout);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, "Dashboard…");
  EXPECT_TRUE(entries[1].separator);
  EXPECT_EQ(entries[2].label, "Quit tavrine");

  // The reply is not checked, only released: the proof of the click is the id that reaches
  // on_menu. The id sent is the one read from the layout, as the numbering belongs to the menu's
  // exporter.
  GVariant* done = host.call(menu_path, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", entries[0].id, "clicked", g_variant_new_int32(0), 0u));
  if (done) g_variant_unref(done);
  ASSERT_TRUE(pump_until([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, std::vector<std::string>{"dashboard"});
}

TEST(AddOns, TrayMenuIsReadBackAndClicked) {
  std::vector<std::string> clicked;
  TraySpec tray;
  tray.id = "main";
  tray.icon_png = icon_png();
  tray.title = "tavrine - Voice to Text";
  tray.menu = {{"dashboard", "Dashboard…", true}, TrayMenuItem::separator(), {"quit", "Quit tavrine", true}};
  tray.on_menu = [&](const std::string& id) { clicked.push_back(id); };
  ASSERT_TRUE(H().app->create_tray(tray).ok());
  EXPECT_FALSE(H().app->create_tray(tray).ok()) << "one icon per id";

  auto items = H().app->tray_menu_for_test("main");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "dashboard");
  EXPECT_EQ(items[0].text, "Dashboard…");
  // A separator is recognised in the read-back by its empty id.
  EXPECT_TRUE(items[1].id.empty());
  EXPECT_EQ(items[2].text, "Quit tavrine");
  EXPECT_TRUE(H().app->activate_tray_item_for_test("main", "dashboard"));
  EXPECT_EQ(clicked, std::vector<std::string>{"dashboard"});

  ASSERT_TRUE(H().app->set_tray_menu("main", {{"dashboard", "Übersicht…", true}, {"quit", "tavrine beenden", true}}).ok());
  ASSERT_TRUE(H().app->set_tray_title("main", "tavrine - Sprache zu Text").ok());
  items = H().app->tray_menu_for_test("main");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].text, "tavrine beenden");
  // Replacing the menu must keep the handler given at creation: no new one is passed, yet the
  // click on the new entry is added to the same list.
  EXPECT_TRUE(H().app->activate_tray_item_for_test("main", "quit"));
  EXPECT_EQ(clicked, (std::vector<std::string>{"dashboard", "quit"}));
  EXPECT_FALSE(H().app->set_tray_menu("other", {}).ok());
}

TEST(AddOns, OptionSpaceFiresOncePerPressAndRelease) {
  std::vector<ShortcutState> seen;
  ASSERT_TRUE(H().app->register_shortcut("Option+Space", [&](const std::string& acc, ShortcutState s) {
    EXPECT_EQ(acc, "Option+Space");
    seen.push_back(s);
  }).ok());
  XTest x;
  ASSERT_TRUE(x.ok());
  x.key(XK_Alt_L, true);
  x.key(XK_space, true);
  // The press has to be reported before the keys are released, so a shortcut that fired only on
  // release would fail here.
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 1; }));
  x.key(XK_space, false);
  x.key(XK_Alt_L, false);
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  // Space alone is not the shortcut.
  x.key(XK_space, true);
  x.key(XK_space, false);
  x.key(XK_Alt_L, true);
  x.key(XK_space, true);
  x.key(XK_space, false);
  x.key(XK_Alt_L, false);
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 4; }));
  EXPECT_EQ(seen, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released,
                                              ShortcutState::Pressed, ShortcutState::Released}));
}

TEST(AddOns, AGrabHeldByAnotherProgramIsReported) {
  XTest other;
  ASSERT_TRUE(other.ok());
  Display* d = other.display();
  // The grab is made over a separate connection because X refuses a grab only when another client
  // holds it. The sync that follows makes sure it is in place before the shell asks; it ends when
  // the connection closes with the test.
  XGrabKey(d, XKeysymToKeycode(d, XK_F7), ShiftMask, DefaultRootWindow(d), 1, GrabModeAsync, GrabModeAsync);
  XSync(d, 0);
  log::ScopedCapture cap;
  auto r = H().app->register_shortcut("Shift+F7", [](const std::string&, ShortcutState) {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("taken by another program"), std::string::npos) << r.error();
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Shift+F7"));
  // The same call also fails for a key name that does not exist.
  EXPECT_FALSE(H().app->register_shortcut("Option+Nothing", [](const std::string&, ShortcutState) {}).ok());
}

TEST(AddOns, AutostartEntryFollowsEnableAndDisable) {
  // The fallback is the opposite of the expected value, here and below, so an error while reading
  // the state fails the check and cannot pass for the right answer.
  EXPECT_EQ(H().app->autostart_enabled().value_or(true), false);
  ASSERT_TRUE(H().app->enable_autostart().ok());
  EXPECT_EQ(H().app->autostart_enabled().value_or(false), true);
  const std::string entry = test::read_all(autostart_entry_path());
  // The path is put through the same quoting function as desktop entries need, so the check also
  // holds when the launcher's path contains special characters.
  EXPECT_NE(entry.find("Exec=" + desktop_exec_arg(launcher_path().string()) + "\n"), std::string::npos) << entry;
  ASSERT_TRUE(H().app->disable_autostart().ok());
  EXPECT_EQ(H().app->autostart_enabled().value_or(true), false);
}

}  // namespace
}  // namespace tavrine::shell

// One binary plays three roles. The two helper roles are recognised by their first argument and
// return before the test framework, the temporary home or the shell is set up.
int main(int argc, char** argv) {
  using namespace tavrine::shell;
  // The second launch of the instance tests: the same claim the program makes at start.
  if (argc >= 3 && std::string(argv[1]) == "--instance-client") {
    // What follows the directory is the list of links. With exactly three arguments the range is
    // empty, which is the launch without links that asks to reopen.
    InstanceMessage message{std::vector<std::string>(argv + 3, argv + argc)};
    auto claim = claim_instance(argv[2], message, "tavrine");
    if (!claim.ok()) {
      std::fprintf(stderr, "%s\n", claim.error().c_str());
      return 1;
    }
    return claim->primary ? 3 : 0;
  }
  // The restart test's process: notes its id and arguments, restarts once, notes again.
  if (argc >= 3 && std::string(argv[1]) == "--restart-probe") {
    const std::filesystem::path trace = argv[2];
    // The file's existence tells the two passes apart, so it must be looked up before the next
    // line creates it.
    const bool again = std::filesystem::exists(trace);
    // The stream is a temporary and is closed at the end of this statement, so the line is on disk
    // before exec replaces the process; an open stream's buffer would be lost.
    std::ofstream(trace, std::ios::app) << getpid() << " args=" << (argc - 1) << "\n";
    if (again) return 0;
    // Comes back only when the launcher could not be started, so reaching the lines below means
    // failure.
    auto failed = exec_launcher(restart_args(std::vector<std::string>(argv + 1, argv + argc), "tavrine"));
    std::fprintf(stderr, "%s\n", failed.error().c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);

  tavrine::test::TempDir home;
  // Has to come before anything that works out a path: the runtime directory claimed below and the
  // autostart entry a test writes both depend on it.
  tavrine::test::use_private_xdg_dirs(home.path());

  Harness harness;
  harness.context = assemble_context(test_pages());
  g_harness = &harness;
  harness.instance_dir = tavrine::paths::runtime_dir();
  // The test process must be the first instance; the children started by run_second_launch claim
  // the same directory and are expected to find it taken.
  auto claim = claim_instance(harness.instance_dir, {}, "tavrine");
  if (!claim.ok() || !claim->primary) {
    std::fprintf(stderr, "cannot claim the instance: %s\n", claim.ok() ? "taken" : claim.error().c_str());
    return 1;
  }

  ShellConfig config;
  config.context = &harness.context;
  config.start_logging = false;
  config.args = {"--some-flag", kOwnLink};
  config.instance = std::move(claim->primary);
  // Records the address and opens nothing, so the link test can compare what would have gone to
  // the browser.
  config.open_external = [](const std::string& url) -> tavrine::Status {
    g_harness->external.push_back(url);
    return {};
  };
  config.setup = [](AppHandle& app) -> tavrine::Status {
    g_harness->order.push_back("setup");
    // The listener is added during setup, ahead of the ready event, so the link from the shell's
    // own arguments finds it in place.
    app.listen("host://open-url", [](const nlohmann::json& urls) {
      g_harness->open_urls.push_back(urls);
      g_harness->order.push_back("open-url " + urls.dump());
    });
    return {};
  };
  config.on_run_event = [](AppHandle&, RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::Ready) g_harness->order.push_back("ready");
    // Without this, closing the last window would end the shell in the middle of the run, as
    // several tests leave no window open.
    if (ev.kind == RunEvent::Kind::ExitRequested) ev.prevent_exit = true;
    g_harness->run_events.push_back(ev);
  };
  config.commands.add("cmd_echo", [](Invocation& inv) {
    ++g_harness->echo_calls;
    inv.responder.resolve(inv.args);
  });
  config.commands.add("cmd_fail", [](Invocation& inv) { inv.responder.reject("err:error.server_error|503"); });
  config.commands.add("cmd_label", [](Invocation& inv) { inv.responder.resolve(inv.window_label); });
  // Keeps a copy of the responder past the end of the handler; the page's promise stays pending
  // until a test resolves it.
  config.commands.add("cmd_later", [](Invocation& inv) { g_harness->later = inv.responder; });

  const int status = tavrine::test::run_tests_with_shell(std::move(config), harness.app);
  return status;
}
