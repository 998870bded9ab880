#include "shell/gtk/page_requests.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "context/assets.h"
#include "core/log.h"
#include "platform/known_folders.h"
#include "shell/asset_scope.h"
#include "shell/bridge_script.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "shell/main_thread.h"
#include "shell/origin.h"
#include "shell/router.h"
#include "shell/shell.h"

namespace tovik::shell {
namespace {

std::string origin_of(const char* uri) {
  if (!uri) return {};
  std::string_view u(uri);
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = u.find_first_of("/?#", scheme_end + 3);
  return std::string(u.substr(0, host_end));
}

// Answers one page call on the main thread, with a value made in the JavaScript context of the call's own message.
// The message and its reply object are held until the answer has been given, so that their context stays, and are
// let go on the main thread only (see MainThreadRelease): the last reference to a reply may well be dropped by the
// worker that answered the call.
class PageReply {
 public:
  PageReply(Shell& shell, WebKitScriptMessageReply* reply, JSCValue* message)
      : reply_(webkit_script_message_reply_ref(reply)),
        message_(JSC_VALUE(g_object_ref(message))),
        release_(shell, [reply = reply_, message = message_] {
          webkit_script_message_reply_unref(reply);
          g_object_unref(message);
        }) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // On the main thread; once.
  void send(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message_), text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    release_.release_now();
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCValue* message_;
  bool answered_ = false;
  MainThreadRelease release_;
};

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  auto* impl = entry->impl;
  auto page_reply = std::make_shared<PageReply>(*impl->self, reply, value);

  // The answer waits behind the events on their way to the page.
  auto answer_on_main = [impl, entry, page_reply](std::string text) {
    auto send = [entry, page_reply, text = std::move(text)]() mutable {
      if (entry->events) entry->events->then([page_reply, text = std::move(text)] { page_reply->send(text); });
      else page_reply->send(text);
    };
    if (std::this_thread::get_id() == impl->main_thread) send();
    else impl->self->post_main(std::move(send));
  };

  Responder responder([answer_on_main](Result<nlohmann::ordered_json> r) {
    if (r) answer_on_main(answer_text(&*r, nullptr));
    else {
      std::string err = r.error().text();
      answer_on_main(answer_text(nullptr, &err));
    }
  });
  if (!jsc_value_is_string(value)) {
    responder.reject(std::string(kNotACall));
    return TRUE;
  }
  // The text is read before the call returns; what the call keeps of it is its own.
  char* text = jsc_value_to_string(value);
  route_posted_call(*impl->self, impl->authority, impl->hooks.plugins, impl->hooks.dispatcher, entry->config.label,
                    origin_of(webkit_web_view_get_uri(entry->view)), text, impl->frame_key, std::move(responder));
  g_free(text);
  return TRUE;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<context::ServedAsset> asset;
  if (impl->assets) asset = impl->assets->get(path ? path : "/");
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* held = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  std::optional<std::string> csp = asset->csp;
  if (!csp && impl->csp_policy && asset->mime_type == "text/html")
    csp = context::csp_with_hashes(*impl->csp_policy, asset->csp_hashes);
  if (csp) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Local files for the page, inside the configured scope only. The home folder is read at each request.
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* url_path = webkit_uri_scheme_request_get_path(request);
  const std::string file = asset_request_file(url_path ? url_path : "");
  auto home = platform::home_dir();
  auto allowed = scoped_asset_path(file, home ? *home : std::filesystem::path(), impl->asset_scope);
  if (!allowed) {
    log::error("vantor_tovik_lib::shell::asset_protocol", "asset request refused",
               {{"path", file}, {"error", allowed.error()}});
    finish_with_status(request, 403, "Forbidden");
    return;
  }
  GFile* gfile = g_file_new_for_path(allowed->c_str());
  GFileInputStream* in = g_file_read(gfile, nullptr, nullptr);
  GFileInfo* info = in ? g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr) : nullptr;
  g_object_unref(gfile);
  if (!in || !info) {
    if (info) g_object_unref(info);
    if (in) g_object_unref(in);
    finish_with_status(request, 404, "Not Found");
    return;
  }
  const goffset size = g_file_info_get_size(info);
  g_object_unref(info);
  gchar* type = g_content_type_guess(allowed->c_str(), nullptr, 0, nullptr);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(in), size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const char* content_type = mime ? mime : "application/octet-stream";
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // Our own page may read the file with fetch() too, not only show it; no other origin may.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_free(mime);
  g_free(type);
  g_object_unref(response);
  g_object_unref(in);
}

}  // namespace tovik::shell
