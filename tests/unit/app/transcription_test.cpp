#include "app/transcription.h"

#include <gtest/gtest.h>

#include "account/session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace tavrine;

// Unreadable settings leave the user's server unknown; the defaults name another one, which
// must receive neither the recording nor the token.
TEST(ServiceTranscriber, SendsNothingWhenTheSettingsCannotBeRead) {
  test::TempDir home;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", home.path().string());
  std::filesystem::create_directories(home / "tavrine");
  test::write_all(home / "tavrine" / "config.toml", "[api\nserver_url = \"http://127.0.0.1:1\"\n");
  ASSERT_TRUE(session::save_token("tok").ok());

  app::ServiceTranscriber transcriber;
  auto result = transcriber.transcribe_precompressed(std::string(3000, '\xA5'), 2.0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "config.toml cannot be read, so the service address is unknown");
  EXPECT_EQ(session::load_token(), "tok");
}

}  // namespace
