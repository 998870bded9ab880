// The chat requests' pure parts: image notes, prompt composition and blocks, and the strict reading
// of the adapter's result records.
#include <gtest/gtest.h>

#include "acp/requests.h"
#include "core/version.h"

namespace tovik::acp {
namespace {

using Json = nlohmann::json;
using nlohmann::ordered_json;

TEST(AcpPrompt, ImagesBecomeNotesAndDocumentsStayInOrder) {
  const std::string note = image_attachment_note("p.png", "/s/p.png");
  EXPECT_EQ(note,
            "[The user attached an image (p.png). Use the Tovik Vision MCP tool `mcp_tovik_vision_understand_image` "
            "with image_source: /s/p.png when the request depends on the image contents.]\nMEDIA: /s/p.png");
  std::vector<PromptAttachmentInput> in = {{"a.pdf", " application/pdf ", "/s/a.pdf"},
                                           {"p.png", "IMAGE/PNG ", "/s/p.png"},
                                           {"b.txt", "", "/s/b.txt"},
                                           {"q.jpg", "image/", "rel/q.jpg"}};
  auto out = compose_prompt(" hi ", in);
  EXPECT_EQ(out.text, note + "\n\n" + image_attachment_note("q.jpg", "rel/q.jpg") + "\n\n hi ");
  ASSERT_EQ(out.attachments.size(), 2u);
  EXPECT_EQ(out.attachments[0].path, "/s/a.pdf");
  EXPECT_EQ(out.attachments[0].mime_type, " application/pdf ");
  EXPECT_EQ(out.attachments[1].name, "b.txt");
  // Blank text after notes is dropped; without notes the text stays as it is.
  EXPECT_EQ(compose_prompt("  ", {in[1]}).text, note + "\n\n");
  EXPECT_EQ(compose_prompt("  ", {}).text, "  ");
  for (const char* mime : {"image", "img/png", " text/plain"}) EXPECT_FALSE(is_image_mime_type(mime)) << mime;
}

TEST(AcpPrompt, BlocksTextThenLinksNeverEmpty) {
  std::vector<PromptAttachment> links = {
      {"/s/a.pdf", "", " Application/PDF "}, {"rel/x.pdf", "x", "text/plain"}, {"/s/b", "b", " "}};
  EXPECT_EQ(
      prompt_blocks(" hi ", links).dump(),
      R"([{"type":"text","text":" hi "},{"type":"resource_link","uri":"file:///s/a.pdf","name":"","mimeType":"Application/PDF"},)"
      R"({"type":"resource_link","uri":"file:///s/b","name":"b"}])");
  EXPECT_EQ(prompt_blocks(" \t", {}).dump(), R"([{"type":"text","text":""}])");
  EXPECT_EQ(prompt_blocks("", {links[1]}).dump(), R"([{"type":"text","text":""}])");
  EXPECT_EQ(
      initialize_params().dump(),
      R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
      R"("clientInfo":{"name":"vantor-tovik","version":")" +
          std::string(core::kAppVersion) + R"("}})");
}

TEST(AcpRecords, SessionStatusReadingAndWriting) {
  const std::pair<const char*, const char*> ok[] = {
      {R"({"found":false})",
       R"({"found":false,"isRunning":false,"queuedCount":0,"currentPromptText":null,"pendingClarification":null})"},
      {R"({"x":1,"currentPromptText":null})",
       R"({"found":false,"isRunning":false,"queuedCount":0,"currentPromptText":null,"pendingClarification":null})"},
      {R"({"queuedCount":18446744073709551615})",
       R"({"found":false,"isRunning":false,"queuedCount":18446744073709551615,"currentPromptText":null,"pendingClarification":null})"},
      {"[true,true,2]",
       R"({"found":true,"isRunning":true,"queuedCount":2,"currentPromptText":null,"pendingClarification":null})"},
      {R"({"pendingClarification":{"clarificationId":"c","question":"q?"}})",
       R"({"found":false,"isRunning":false,"queuedCount":0,"currentPromptText":null,"pendingClarification":{"clarificationId":"c","question":"q?","choices":null,"allowFreeText":false,"allowMultiple":false,"questions":null}})"},
      {R"({"pendingClarification":["c","q",["a","b"],true,false,[["w"]]]})",
       R"({"found":false,"isRunning":false,"queuedCount":0,"currentPromptText":null,"pendingClarification":{"clarificationId":"c","question":"q","choices":["a","b"],"allowFreeText":true,"allowMultiple":false,"questions":[{"question":"w","choices":null,"allowFreeText":false,"allowMultiple":false}]}})"},
      {R"({"pendingClarification":{"clarificationId":"c","question":"q","questions":[]}})",
       R"({"found":false,"isRunning":false,"queuedCount":0,"currentPromptText":null,"pendingClarification":{"clarificationId":"c","question":"q","choices":null,"allowFreeText":false,"allowMultiple":false,"questions":[]}})"},
  };
  for (const auto& [in, out] : ok) {
    auto r = ::tovik::json::read_value<SessionStatusResponse>(Json::parse(in));
    ASSERT_TRUE(r) << in << ": " << r.error().text();
    EXPECT_EQ(tovik::json::to_json(*r).dump(), out) << in;
  }
  for (const char* bad : {"null", R"({"isRunning":null})", R"({"queuedCount":-1})", R"({"queuedCount":1.5})",
                          R"({"queuedCount":1e2})", "[true,true,2,null,null,1]", R"({"found":"yes"})",
                          R"({"pendingClarification":{"question":"q","questions":[{"question":"w"}]}})",
                          R"({"pendingClarification":{"clarificationId":"c"}})",
                          R"({"pendingClarification":{"clarificationId":"c","question":"q","questions":[{}]}})",
                          R"({"pendingClarification":{"clarificationId":"c","question":"q","choices":[1]}})",
                          R"({"pendingClarification":["c"]})"}) {
    EXPECT_FALSE(::tovik::json::read_value<SessionStatusResponse>(Json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace tovik::acp
