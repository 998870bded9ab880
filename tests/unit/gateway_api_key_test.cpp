// The gateway's API key handed to the page: answered whole, logged (DEBUG is on by default) as a secret preview
// that never shows the key, however short it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "gateway/commands.h"
#include "state/app_state.h"
#include "support/child_io.h"
#include "support/forked.h"

namespace tovik::gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(GatewayApiKey, TheKeyNeverReachesTheLogWhole) {
  struct Row {
    std::string key;
    std::string preview;  // as the line shows it
  };
  const Row rows[] = {
      {"Zq7xW2pK", "Zq7x...(8 chars)"},  // a key of eight characters: the old prefix was the whole key
      {"Ab3", "A...(3 chars)"},
      {"k\xC3\xA9y-0123456789abcdef", "k\xC3\xA9y-0123...(20 chars)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    tovik::testing::TempDir dir;
    const std::string logged = tovik::testing::run_forked_logged(dir.path() / "logs", [&] {
      state::AppState state(dir.path(), dir.path(), dir.path(), dir.path(), r.key, std::nullopt);
      EXPECT_EQ(gateway_api_key(state), r.key);
    });
    EXPECT_THAT(logged, HasSubstr("gateway_api_key returned to renderer"));
    EXPECT_THAT(logged, HasSubstr("prefix=" + r.preview));
    EXPECT_THAT(logged, Not(HasSubstr(r.key)));
  }
}

}  // namespace
}  // namespace tovik::gateway
