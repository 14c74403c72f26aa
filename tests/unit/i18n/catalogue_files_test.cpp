// The locale files are shared by the native lookup and the pages, which both rely on these
// invariants: every language holds the same keys in the same order, with the same
// placeholders as English, and every file is stored in its one canonical form.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/languages.h"

namespace tavrine::i18n {
namespace {

namespace fs = std::filesystem;
using Members = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// The full key list in the order the files store it. A new key goes in at its sorted place and the
// size goes up with it. Too many entries for the size do not compile; too few leave empty names at
// the end, which fail both the comparison with the English file and the sortedness check.
constexpr std::array<std::string_view, 165> kKeys = {
    "common.copy",
    "common.error",
    "common.input_device",
    "common.launch_at_login",
    "common.remove",
    "common.retry",
    "common.system_default",
    "dashboard.account.banned_notice",
    "dashboard.account.cancel",
    "dashboard.account.cancel_notice",
    "dashboard.account.cancels_on",
    "dashboard.account.checking_persistent",
    "dashboard.account.complete_login",
    "dashboard.account.complete_payment",
    "dashboard.account.connecting",
    "dashboard.account.creator_badge",
    "dashboard.account.daily_limit",
    "dashboard.account.delete_account",
    "dashboard.account.delete_confirm",
    "dashboard.account.delete_failed",
    "dashboard.account.delete_final_body",
    "dashboard.account.delete_in_progress",
    "dashboard.account.delete_typing_instruction",
    "dashboard.account.delete_typing_mismatch",
    "dashboard.account.delete_warning_body",
    "dashboard.account.delete_warning_title",
    "dashboard.account.heading",
    "dashboard.account.internal_badge",
    "dashboard.account.login_button",
    "dashboard.account.login_failed",
    "dashboard.account.logout_failed",
    "dashboard.account.manage_subscription",
    "dashboard.account.next_billing",
    "dashboard.account.opening_browser",
    "dashboard.account.opening_checkout",
    "dashboard.account.per_month",
    "dashboard.account.plan_free",
    "dashboard.account.plan_pro",
    "dashboard.account.please_log_in",
    "dashboard.account.privacy_policy",
    "dashboard.account.pro_desc",
    "dashboard.account.sign_in_description",
    "dashboard.account.sign_in_title",
    "dashboard.account.sign_out",
    "dashboard.account.terms_of_service",
    "dashboard.account.upgrade_button",
    "dashboard.account.usage_audio_minutes",
    "dashboard.account.usage_heading",
    "dashboard.account.usage_requests",
    "dashboard.changelog.check_failed",
    "dashboard.changelog.check_for_updates",
    "dashboard.changelog.checking",
    "dashboard.changelog.install_restart",
    "dashboard.changelog.installing",
    "dashboard.changelog.latest",
    "dashboard.changelog.update_failed",
    "dashboard.changelog.version_available",
    "dashboard.developer.pill_position",
    "dashboard.developer.pill_position_hint",
    "dashboard.developer.pill_reset",
    "dashboard.dictionary.add",
    "dashboard.dictionary.description",
    "dashboard.dictionary.heading",
    "dashboard.dictionary.no_entries",
    "dashboard.dictionary.placeholder",
    "dashboard.logs.clear",
    "dashboard.logs.heading",
    "dashboard.logs.no_activity",
    "dashboard.offline_banner",
    "dashboard.settings.activation_key",
    "dashboard.settings.activation_key_hint",
    "dashboard.settings.activation_key_modal_desc",
    "dashboard.settings.activation_key_modal_title",
    "dashboard.settings.activation_key_recording",
    "dashboard.settings.heading",
    "dashboard.settings.language",
    "dashboard.settings.language_hint",
    "dashboard.settings.launch_hint",
    "dashboard.settings.mute_label",
    "dashboard.settings.playing",
    "dashboard.settings.playing_back",
    "dashboard.settings.processing",
    "dashboard.settings.recording",
    "dashboard.settings.recording_for_seconds",
    "dashboard.settings.reset_to_default",
    "dashboard.settings.stt_model",
    "dashboard.settings.stt_model_auto",
    "dashboard.settings.stt_model_hint",
    "dashboard.settings.stt_model_mai15",
    "dashboard.settings.stt_model_scribe",
    "dashboard.settings.test",
    "dashboard.setup_complete",
    "dashboard.sidebar.account",
    "dashboard.sidebar.dictionary",
    "dashboard.sidebar.logs",
    "dashboard.sidebar.settings",
    "dashboard.sidebar.user_guide",
    "error.account_suspended",
    "error.activation_key_ctrl_only",
    "error.activation_key_invalid",
    "error.activation_key_save_failed",
    "error.audio_buffer",
    "error.daily_limit",
    "error.delete_incomplete",
    "error.mic_unavailable",
    "error.network",
    "error.no_audio_captured",
    "error.paste_failed",
    "error.recording_failed",
    "error.server_error",
    "error.session_expired",
    "error.timeout",
    "error.unsupported_audio_format",
    "error.upgrade_to_pro",
    "error.vad_unavailable",
    "login_overlay.login_button",
    "login_overlay.session_expired",
    "login_overlay.subtitle",
    "setup.accessibility.description",
    "setup.accessibility.heading",
    "setup.accessibility.open_button",
    "setup.accessibility.waiting",
    "setup.fnkey.confirm_label",
    "setup.fnkey.description",
    "setup.fnkey.heading",
    "setup.fnkey.open_button",
    "setup.mic.allow_button",
    "setup.mic.config_error",
    "setup.mic.denied",
    "setup.mic.description",
    "setup.mic.heading",
    "setup.mic.no_device",
    "setup.mic.request_failed",
    "setup.mic.requesting",
    "setup.mic.waiting",
    "setup.nav.back",
    "setup.nav.finish",
    "setup.nav.next",
    "setup.permission_granted",
    "setup.select_mic.description",
    "setup.select_mic.heading",
    "setup.select_mic.stop_button",
    "setup.select_mic.test_button",
    "setup.settings.autostart_label",
    "setup.settings.description",
    "setup.settings.heading",
    "setup.settings.language_label",
    "setup.trial.altgr_warning",
    "setup.trial.change_key",
    "setup.trial.description",
    "setup.trial.heading",
    "setup.trial.key_rejected",
    "setup.trial.listening",
    "setup.trial.press_any_key",
    "setup.trial.press_hold",
    "setup.trial.success",
    "setup.trial.wrong_alt_hint",
    "subscription.bulk_license_notice",
    "subscription.managed_via_app_store",
    "subscription.managed_via_play_store",
    "subscription.managed_via_web",
    "tray.dashboard",
    "tray.quit",
    "tray.tooltip",
    "window.setup_title"
};

// Every key not named here has no placeholder.
const std::map<std::string_view, std::set<std::string>> kPlaceholders = {
    {"error.activation_key_ctrl_only", {"{0}"}},
    {"error.activation_key_invalid", {"{0}"}},
    {"error.paste_failed", {"{0}"}},
    {"error.recording_failed", {"{0}"}},
    {"error.server_error", {"{0}"}},
    {"error.unsupported_audio_format", {"{0}"}},
    {"error.vad_unavailable", {"{0}"}},
    {"dashboard.account.cancel_notice", {"{date}"}},
    {"dashboard.account.cancels_on", {"{date}"}},
    {"dashboard.account.next_billing", {"{date}"}},
    {"dashboard.account.delete_failed", {"{error}"}},
    {"dashboard.account.login_failed", {"{error}"}},
    {"dashboard.account.logout_failed", {"{error}"}},
    {"dashboard.changelog.update_failed", {"{error}"}},
    {"dashboard.changelog.version_available", {"{version}"}},
    {"dashboard.setup_complete", {"{key}"}},
    {"setup.trial.description", {"{key}"}},
    {"setup.trial.press_hold", {"{key}"}},
    {"setup.trial.success", {"{key}"}},
    {"setup.trial.wrong_alt_hint", {"{button}"}},
};

// The directory is fixed at compile time by the macro, so the tests read the files from there
// whatever the working directory is, provided the path is absolute.
fs::path locales_dir() { return fs::path(TAVRINE_LOCALES_DIR); }

// Returns the file's bytes unchanged. A file that cannot be opened is recorded as a failure but
// does not stop the test: the caller gets an empty string, which then fails to parse.
std::string read_file(const fs::path& path) {
  // Binary mode prevents line-end translation, so a CRLF in a file still reaches the
  // canonical-form check.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Members in file order; an empty list when the file is not one JSON object.
Members parse_members(const std::string& text) {
  // ordered_json keeps members as the file has them, while plain json would sort them by key and
  // hide a file in the wrong order. With exceptions off, malformed text gives a discarded value,
  // which is not an object, so the check below covers both bad syntax and a wrong top-level type.
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(doc.is_object()) << "not a JSON object";
  Members members;
  if (!doc.is_object()) return members;
  // A key repeated in the text has already become a single member here. The canonical text built
  // from this list is then shorter than the file, which is how duplicates are noticed.
  for (const auto& [key, value] : doc.items()) members.emplace_back(key, value);
  return members;
}

// Sorted by key byte order, two-space indent, one member per line, final newline, UTF-8
// as is. The JSON string form is the minimal one (only '"', '\' and control characters
// escaped), which is what both nlohmann and the browsers' JSON.stringify produce.
std::string canonical(Members members) {
  // The list was taken by value, so sorting it leaves the caller's order alone. Byte order puts
  // capitals first: "B" (0x42), then "a.b" (0x61), then "b" (0x62).
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.first) < std::string_view(b.first);  // char_traits<char> compares bytes unsigned
  });
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    // Wrapping the key in a json value gives it the same quoting and escaping as the text. dump()
    // without an indent stays on one line and leaves non-ASCII characters as UTF-8.
    out += "  " + nlohmann::json(members[i].first).dump() + ": " + members[i].second.dump();
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + "}\n";
}

// Collects each brace pair that has no brace inside it, braces included: "{0} until {date}" gives
// "{0}" and "{date}". As the result is a set, a translation may reorder or repeat placeholders and
// still match. "{{0}}" would also give "{0}", so doubled braces need the separate checks in the
// language test.
std::set<std::string> placeholders(const std::string& text) {
  // Static, so the pattern is compiled once and not again for each text.
  static const std::regex kPlaceholder(R"(\{[^{}]*\})");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

// Keeps the order, so comparing two results checks the set of keys and their order at once.
std::vector<std::string> keys_of(const Members& members) {
  std::vector<std::string> keys;
  for (const auto& m : members) keys.push_back(m.first);
  return keys;
}

// Comparing whole sets of names catches a missing file as well as a stray one, such as a backup
// copy or a language dropped from the list. The set also removes any dependence on directory
// order, which is unspecified. A new language therefore needs its table entry and its file
// together.
TEST(CatalogueFiles, ThereIsExactlyOneFilePerSupportedLanguage) {
  std::set<std::string> expected;
  for (const auto& language : SUPPORTED_LANGUAGES) expected.insert(std::string(language.code) + ".json");
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(locales_dir())) present.insert(entry.path().filename().string());
  EXPECT_EQ(present, expected);
}

TEST(CatalogueFiles, EnglishHoldsTheCatalogueKeysInStoredOrder) {
  const Members en = parse_members(read_file(locales_dir() / "en.json"));
  const std::vector<std::string> expected(kKeys.begin(), kKeys.end());
  EXPECT_EQ(keys_of(en), expected);
  // This looks at the table, not the file: the comparison above would also pass if both were out
  // of order in the same way.
  EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));
}

TEST(CatalogueFiles, EnglishPlaceholdersAreTheOnesThePagesAndErrorCodesFill) {
  // The loop keeps the temporary list alive, and its entries own their strings, so nothing refers
  // to the file text once it is gone.
  for (const auto& [key, value] : parse_members(read_file(locales_dir() / "en.json"))) {
    SCOPED_TRACE(key);
    // get<std::string>() throws on any other type, so the type is settled first.
    ASSERT_TRUE(value.is_string());
    const auto it = kPlaceholders.find(key);
    // A key absent from the table must have no placeholder at all. Adding one to an English text
    // therefore fails here until the table lists it.
    EXPECT_EQ(placeholders(value.get<std::string>()), it == kPlaceholders.end() ? std::set<std::string>{} : it->second);
  }
}

// Holds every language file against the English one, member by member, and then against its own
// canonical form. The order of the checks matters: the key lists must be equal before one index
// can serve both lists.
TEST(CatalogueFiles, EveryLanguageMeetsTheInvariants) {
  const Members en = parse_members(read_file(locales_dir() / "en.json"));
  // Stops if English did not load completely. Otherwise an empty English list would equal another
  // empty list, and the loop over the members would check nothing.
  ASSERT_EQ(en.size(), kKeys.size());
  for (const auto& language : SUPPORTED_LANGUAGES) {
    SCOPED_TRACE(language.code);
    // The raw text is kept beside the parsed list because the last check of this loop compares
    // bytes, and parsing loses spacing, escapes and line ends.
    const std::string text = read_file(locales_dir() / (std::string(language.code) + ".json"));
    const Members members = parse_members(text);
    // Equal lists have the same length and order, so en[i] below is in range and holds the same
    // key. A mismatch ends the whole test, leaving later languages unchecked in that run.
    ASSERT_EQ(keys_of(members), keys_of(en)) << "keys differ from English";
    for (size_t i = 0; i < members.size(); ++i) {
      const auto& [key, value] = members[i];
      SCOPED_TRACE(key);
      ASSERT_TRUE(value.is_string());
      const std::string s = value.get<std::string>();
      // lookup() counts an empty string as a found text, so a translation left blank has to be
      // caught here.
      EXPECT_FALSE(s.empty());
      // placeholders() sees only the inner pair of "{{0}}" and would accept it, so doubled braces
      // are refused separately.
      EXPECT_EQ(s.find("{{"), std::string::npos);
      EXPECT_EQ(s.find("}}"), std::string::npos);
      // A translated or misspelt name fails here: "{Date}" against the English "{date}" gives two
      // different sets. A placeholder that was dropped or added fails in the same way.
      EXPECT_EQ(placeholders(s), placeholders(en[i].second.get<std::string>()));
    }
    // Also catches duplicate keys, \u escapes of printable text, CRLF and a missing final newline.
    EXPECT_TRUE(text == canonical(members)) << "not in canonical form";
  }
}

TEST(CatalogueFiles, CanonicalFormIsTheStoredOne) {
  // Deliberately out of order, and with each kind of character that matters: two non-ASCII ones, a
  // quote, a backslash, a slash and a newline.
  const Members members = {{"b", "x"}, {"a.b", "\xc3\xa9\xe2\x80\xa6 \"q\" \\ /"}, {"B", "\n"}};
  // The expected text is written by hand, because the language test relies on canonical() and
  // cannot notice a mistake in it. The members come out as "B", "a.b", "b"; the quote, backslash
  // and newline are escaped, while the slash and the UTF-8 bytes stay as they are.
  EXPECT_EQ(canonical(members),
            "{\n"
            "  \"B\": \"\\n\",\n"
            "  \"a.b\": \"\xc3\xa9\xe2\x80\xa6 \\\"q\\\" \\\\ /\",\n"
            "  \"b\": \"x\"\n"
            "}\n");
}

// The texts the program shows without a page, and the English texts of the error codes:
// users and the pages see them exactly like this.
TEST(CatalogueFiles, EnglishTextsOfTheNativeKeysAndErrorCodesAreFixed) {
  // Changing one of these English texts means changing it here too. The "{0}" stays in the
  // expected text, since the stored form is compared before anything is filled in.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tray.dashboard", "Dashboard\u2026"},
      {"tray.quit", "Quit tavrine"},
      {"tray.tooltip", "tavrine - Voice to Text"},
      {"window.setup_title", "tavrine Setup"},
      {"dashboard.account.please_log_in", "Please log in first."},
      {"error.account_suspended", "Your account has been suspended."},
      {"error.activation_key_ctrl_only",
       "\"{0}\" can't be used. tavrine pastes transcripts with Ctrl+V, and that paste sends the left Ctrl, so this "
       "shortcut would start a recording every time it pastes. The right Ctrl is safe to use, or combine Ctrl with "
       "another key."},
      {"error.activation_key_invalid",
       "\"{0}\" can't be used. Only modifier keys (fn, ctrl, alt, shift, cmd) and F1\u2013F20 are allowed."},
      {"error.activation_key_save_failed", "The activation shortcut couldn't be saved."},
      {"error.audio_buffer", "Audio buffer error."},
      {"error.daily_limit", "Daily limit reached. Upgrade to Pro for unlimited transcription."},
      {"error.mic_unavailable", "Couldn't access the microphone. Check the mic permission or close other apps using it."},
      {"error.network", "Network error. Check your connection and try again."},
      {"error.no_audio_captured", "No audio was captured."},
      {"error.paste_failed", "The text couldn't be pasted ({0})"},
      {"error.recording_failed", "Recording couldn't be started ({0})"},
      {"error.server_error", "Server error ({0})"},
      {"error.session_expired", "Session expired. Please log in again."},
      {"error.timeout", "Request timed out. Please try again."},
      {"error.unsupported_audio_format", "Unsupported audio format: {0}"},
      {"error.upgrade_to_pro", "Upgrade to Pro"},
      {"error.vad_unavailable", "Silence detection is unavailable \u2014 recordings are still transcribed ({0})"},
  };
  // Plain json is enough because order plays no part here. This parse throws on malformed text,
  // which ends the test as a failure.
  const auto en = nlohmann::json::parse(read_file(locales_dir() / "en.json"));
  for (const auto& [key, text] : cases) {
    SCOPED_TRACE(key);
    // On a const json, operator[] with a missing key is undefined behaviour, so presence is
    // asserted before the access.
    ASSERT_TRUE(en.contains(key));
    EXPECT_EQ(en[std::string(key)].get<std::string>(), text);
  }
}

// The maker's addresses are named the same way in every language.
TEST(CatalogueFiles, EveryLanguageNamesTheSupportAddressAndTheWebsite) {
  // The last character must be a letter, so a full stop that ends the sentence is not taken as
  // part of the address.
  const std::regex address(R"([A-Za-z0-9._-]+@[A-Za-z0-9.-]+[A-Za-z])");
  // A slash is not in the character class, so the match ends with the host name and any path after
  // it is not compared.
  const std::regex website(R"(https://[A-Za-z0-9.-]+[A-Za-z])");
  const auto en = nlohmann::json::parse(read_file(locales_dir() / "en.json"));
  std::smatch m;
  const std::string en_support = en["error.delete_incomplete"].get<std::string>();
  // Without a match, m.str() would be empty, and find() locates an empty string in any text, so
  // the checks for each language would pass without testing anything.
  ASSERT_TRUE(std::regex_search(en_support, m, address)) << en_support;
  // m holds iterators into en_support, so the match is copied out before m is used again for the
  // website.
  const std::string support = m.str();
  const std::string en_web = en["subscription.managed_via_web"].get<std::string>();
  ASSERT_TRUE(std::regex_search(en_web, m, website)) << en_web;
  const std::string web = m.str();
  for (const auto& language : SUPPORTED_LANGUAGES) {
    SCOPED_TRACE(language.code);
    const auto doc = nlohmann::json::parse(read_file(locales_dir() / (std::string(language.code) + ".json")));
    // Only the address has to appear character for character; the words around it are free to
    // differ.
    EXPECT_NE(doc["error.delete_incomplete"].get<std::string>().find(support), std::string::npos);
    EXPECT_NE(doc["subscription.managed_via_web"].get<std::string>().find(web), std::string::npos);
  }
}

// A missed translation would otherwise hide behind the English placeholder text. Names,
// plan names and a few words that languages share with English may stay as they are.
TEST(CatalogueFiles, EveryOtherLanguageIsTranslated) {
  // Six equal texts still pass and a seventh fails. The limit holds for each language on its own.
  constexpr size_t kAllowedSameAsEnglish = 6;
  const Members en = parse_members(read_file(locales_dir() / "en.json"));
  for (const auto& language : SUPPORTED_LANGUAGES) {
    // Compared with itself, English would match on every key.
    if (std::string_view(language.code) == "en") continue;
    SCOPED_TRACE(language.code);
    const Members members = parse_members(read_file(locales_dir() / (std::string(language.code) + ".json")));
    // Keeps en[i] in range. Pairing by index also needs the same key order, which
    // EveryLanguageMeetsTheInvariants checks.
    ASSERT_EQ(members.size(), en.size());
    std::vector<std::string> same;
    for (size_t i = 0; i < members.size(); ++i) {
      // The keys are collected, not just counted, so that the failure message can name one.
      if (members[i].second == en[i].second) same.push_back(members[i].first);
    }
    // The message is built only when the check fails, and by then the list has at least seven
    // entries, so front() has an element to return.
    EXPECT_LE(same.size(), kAllowedSameAsEnglish) << "untranslated, e.g. " << same.front();
  }
}

}  // namespace
}  // namespace tavrine::i18n
