// Every event the native side sends to the pages, by name: one row per event. Whoever emits an event names it
// through its constant here; the build exports the table for the page's bindings check (<build>/generated/events.json).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tovik::context {

struct EventName {
  std::string_view text;
  // Sent as "<text>:<id>" for one id (a session's updates); the bare text when there is no id.
  bool per_id = false;

  constexpr operator std::string_view() const { return text; }

  // "<text>:<id>".
  std::string with_id(std::string_view id) const {
    std::string out(text);
    out += ':';
    out += id;
    return out;
  }
};

inline constexpr EventName kAcpStatusEvent{"acp:status"};
inline constexpr EventName kSessionUpdateEvent{"acp:session-update", true};
inline constexpr EventName kGatewayStatusEvent{"gateway:status"};
inline constexpr EventName kLoginSuccessEvent{"auth:login-success"};
inline constexpr EventName kLoginErrorEvent{"auth:login-error"};
inline constexpr EventName kForceSignOutEvent{"auth:force-sign-out"};
inline constexpr EventName kSalesAgentStatusEvent{"sales-agent:status"};
inline constexpr EventName kTrayLanguageChangedEvent{"tray:language-changed"};
inline constexpr EventName kTrayNavigateEvent{"tray:navigate"};
inline constexpr EventName kTrayOpenSettingsDialogEvent{"tray:open-settings-dialog"};
inline constexpr EventName kTraySubmenuSideEvent{"tray-menu-submenu-side"};
inline constexpr EventName kDeepLinkEvent{"deep-link://new-url"};
// Each deep link handed to the running instance, as its URL text (connectors/deep_link_handler.h).
inline constexpr EventName kDeepLinkReceivedEvent{"deep-link:received"};
// A connector's callback link that synced nothing because nobody was signed in: the connector type, as a JSON string
// ("norqstore" or "norquil"), so that the window can say what the link needs.
inline constexpr EventName kConnectorSignInNeededEvent{"connector:sign-in-needed"};
inline constexpr EventName kUpdateDownloadProgressEvent{"update:download-progress"};
inline constexpr EventName kAgentStatusEvent{"agent:status"};
// `{agentId, phase, percent}` while a release is applied.
inline constexpr EventName kAgentApplyProgressEvent{"agent:apply-progress"};
// The agent id, as a JSON string, once a release is applied.
inline constexpr EventName kAgentUpdateCompleteEvent{"agent:update-complete"};
// To one window: `{paths}`, the local files dropped on it (windows with drag and drop enabled).
inline constexpr EventName kWindowFileDropEvent{"window:file-drop"};
// Dictation: the live transcript of a voice session, and the end of a failed one.
inline constexpr EventName kVoiceTranscriptEvent{"voice:realtime-transcript"};
inline constexpr EventName kVoiceErrorEvent{"voice:realtime-error"};
// The pet overlay's state snapshot, relayed unchanged to every window.
inline constexpr EventName kPetStatePushEvent{"pet:state-push"};

// The rows above, in their order. A new row goes into this list too.
inline constexpr std::array kEventNames = {
    kAcpStatusEvent,           kSessionUpdateEvent,          kGatewayStatusEvent,    kLoginSuccessEvent,
    kLoginErrorEvent,          kForceSignOutEvent,           kSalesAgentStatusEvent, kTrayLanguageChangedEvent,
    kTrayNavigateEvent,        kTrayOpenSettingsDialogEvent, kTraySubmenuSideEvent,  kDeepLinkEvent,
    kDeepLinkReceivedEvent,    kUpdateDownloadProgressEvent, kAgentStatusEvent,      kAgentApplyProgressEvent,
    kAgentUpdateCompleteEvent, kWindowFileDropEvent,         kVoiceTranscriptEvent,  kVoiceErrorEvent,
    kPetStatePushEvent,        kConnectorSignInNeededEvent,
};

namespace detail {
constexpr bool event_names_unique() {
  for (std::size_t i = 0; i < kEventNames.size(); ++i)
    for (std::size_t j = i + 1; j < kEventNames.size(); ++j)
      if (kEventNames[i].text == kEventNames[j].text) return false;
  return true;
}
}  // namespace detail
static_assert(detail::event_names_unique(), "two events of the same name");

}  // namespace tovik::context
