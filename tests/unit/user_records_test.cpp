#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/user_records.h"

namespace tovik::auth {
namespace {

using Entries = std::vector<state::GatewayModelEntry>;

std::string read_error(auto r) { return r ? std::string("<ok>") : r.error().text(); }

TEST(UserRecords, GatewayModelEntries) {
  auto four = json::read_json<Entries>(R"([{"providerId":"p","modelId":"m","apiKey":"k","baseUrl":"u"}])");
  ASSERT_TRUE(four);
  ASSERT_EQ(four->size(), 1u);
  EXPECT_EQ(four->front(), (state::GatewayModelEntry{"p", "m", "k", "u", std::nullopt}));
  EXPECT_EQ(json::write_json(*four), R"([{"providerId":"p","modelId":"m","apiKey":"k","baseUrl":"u","api":null}])");

  auto array_form = json::read_json<Entries>(R"([["p","m","k","u"],["p2","m2","k2","u2","openai"]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, (Entries{{"p", "m", "k", "u", std::nullopt}, {"p2", "m2", "k2", "u2", "openai"}}));

  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {R"([{"providerId":"p","modelId":"m","apiKey":"k"}])", "missing field `baseUrl` at line 1 column 46"},
      {R"([{"providerId":"p","providerId":"q","modelId":"m","apiKey":"k","baseUrl":"u"}])",
       "duplicate field `providerId` at line 1 column 31"},
      {R"([["p","m","k"]])", "invalid length 3, expected struct GatewayModelEntry with 5 elements at line 1 column 14"},
      {R"(["p"])", "invalid type: string \"p\", expected struct GatewayModelEntry at line 1 column 4"},
      {R"({"providerId":"p"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"providerId":"p","modelId":"m","apiKey":"k","baseUrl":"u","api":3}])",
       "invalid type: integer `3`, expected a string at line 1 column 67"},
  };
  for (const auto& r : rows) EXPECT_EQ(read_error(json::read_json<Entries>(r.text)), r.error) << r.text;
}

constexpr const char* kUser =
    R"({"token":"t","tokenEncrypted":false,"userId":-5,"email":"e@x","name":"N","avatar":"","isNew":true,)"
    R"("gatewayModelList":[{"providerId":"lumeral","modelId":"m","apiKey":"k","baseUrl":"u","api":null}]})";

TEST(UserRecords, CurrentUserReads) {
  auto user = json::read_json<state::CurrentUser>(kUser);
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->token, "t");
  EXPECT_EQ(user->user_id, -5);
  EXPECT_EQ(user->avatar, "");
  EXPECT_TRUE(user->is_new);
  ASSERT_EQ(user->gateway_model_list.size(), 1u);
  EXPECT_EQ(user->gateway_model_list[0].provider_id, "lumeral");
  // The in-memory credential fields never come from JSON.
  EXPECT_EQ(user->lumeral_api_key, std::nullopt);
  EXPECT_EQ(user->lumeral_api_base_url, std::nullopt);

  auto bare = json::read_json<state::CurrentUser>(
      R"({"token":" ","tokenEncrypted":"yes","userId":9223372036854775807,"email":"","name":"","avatar":"","isNew":false})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->user_id, INT64_MAX);
  EXPECT_TRUE(bare->gateway_model_list.empty());

  auto array_form = json::read_json<state::CurrentUser>(R"(["t",1,"e","n","a",false])");
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(array_form->email, "e");

  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {R"({"token":"t","userId":"42","email":"","name":"","avatar":"","isNew":false})",
       "invalid type: string \"42\", expected i64 at line 1 column 26"},
      {R"({"token":"t","userId":42.0,"email":"","name":"","avatar":"","isNew":false})",
       "invalid type: floating point `42.0`, expected i64 at line 1 column 26"},
      {R"({"token":"t","userId":9223372036854775808,"email":"","name":"","avatar":"","isNew":false})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
      {R"({"token":"t","userId":1,"email":"","name":"","avatar":null,"isNew":false})",
       "invalid type: null, expected a string at line 1 column 58"},
      {R"({"token":"t","userId":1,"email":"","name":"","avatar":"","isNew":false,"gatewayModelList":null})",
       "invalid type: null, expected a sequence at line 1 column 94"},
      {R"({"token":"t","userId":1,"email":"","name":"","avatar":"","isNew":0})",
       "invalid type: integer `0`, expected a boolean at line 1 column 66"},
      {R"({"token":"t","userId":1,"email":"","name":"","avatar":""})", "missing field `isNew` at line 1 column 57"},
      {R"(["t",1,"e","n","a"])", "invalid length 5, expected struct CurrentUser with 7 elements at line 1 column 19"},
  };
  for (const auto& r : rows) EXPECT_EQ(read_error(json::read_json<state::CurrentUser>(r.text)), r.error) << r.text;
}

TEST(UserRecords, AuthUserForThePage) {
  auto user = *json::read_json<state::CurrentUser>(kUser);
  state::AuthUser page = state::to_auth_user(user);
  EXPECT_EQ(page, (state::AuthUser{-5, "e@x", "N", "", true}));
  EXPECT_EQ(json::write_json(page), R"({"userId":-5,"email":"e@x","name":"N","avatar":"","isNew":true})");

  // Handed back by the page as a command argument: five keys required, others ignored, null means no user.
  auto args = nlohmann::json::parse(
      R"({"full":{"userId":7,"email":"a","name":"b","avatar":"c","isNew":false,"extra":1},
          "short":{"userId":7,"email":"a","name":"b","avatar":"c"},"none":null})");
  auto full = json::read_value<std::optional<state::AuthUser>>(args["full"]);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ(**full, (state::AuthUser{7, "a", "b", "c", false}));
  auto none = json::read_value<std::optional<state::AuthUser>>(args["none"]);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(read_error(json::read_value<std::optional<state::AuthUser>>(args["short"])), "missing field `isNew`");

  auto back = json::read_json<state::AuthUser>(json::write_json(page));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, page);
}

}  // namespace
}  // namespace tovik::auth
