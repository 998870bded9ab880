// The one shared state record of the application: the resolved folders and the gateway's API key, fixed at
// construction, and one asynchronously locked slot per running component.
//
// Built once during set-up on the main thread and handed to the shell's managed state; commands find it by its
// type, background tasks hold their own reference. Each slot has its own lock; the three operation locks
// serialise whole starts, stops and installs (take the operation lock first, then the slots it needs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async_mutex.h"
#include "core/async_slot.h"
#include "core/records.h"
#include "core/result.h"
#include "platform/process.h"
#include "state/agent_gates.h"
#include "state/user_records.h"

namespace tovik::acp {
class AcpClient;
class AdapterLife;
}  // namespace tovik::acp
namespace tovik::agent_host {
class AgentHost;
}

namespace tovik::state {

// The force-update gate's last answer from the backend: its minimum supported version and, when it offered an
// update, the latest version; both absent for an answer that carried no usable information.
struct ForceGateAnswer {
  std::optional<std::string> min_supported_version;
  std::optional<std::string> latest_version;
  std::chrono::steady_clock::time_point stored_at;  // on the gate's monotonic clock
};

// The chat agent's life as one state, kept under the client slot's lock (AppState::acp_client):
//   idle      nothing runs and no start is under way;
//   starting  starts are under way (their adapters in the handshake are listed) and no client is installed;
//   ready     a client is installed (a later start may be in its handshake, to install over it);
//   stopping  no client is installed and adapters that were are being ended; a start waits until they are gone.
// Every change is made under the slot's exclusive lock, and the status the page sees is written in the same
// critical section as the change it tells of, so the two never tell different stories in a lasting way.
enum class ChatAgentPhase { idle, starting, ready, stopping };

struct ChatAgentSlot {
  ChatAgentPhase phase = ChatAgentPhase::idle;
  // The installed client: the one every chat command talks to.
  std::shared_ptr<acp::AcpClient> client;
  // The adapters of starts still in their handshake.
  std::vector<std::shared_ptr<acp::AcpClient>> handshakes;
  // Starts under way, counted from their first step to their last.
  std::size_t starts = 0;
  // The adapters taken out of the slot whose end is under way.
  std::vector<std::shared_ptr<acp::AdapterLife>> ending;
  // The other adapters whose end is due or under way (a failed start's, a superseded one's): a stop and the quit
  // wait for them as for the ones above, a start does not. Listed from the moment they leave the slot, so that no
  // stop can come between and miss them.
  std::vector<std::shared_ptr<acp::AdapterLife>> retiring;

  // The phase that follows from the fields above.
  void settle() {
    if (client) phase = ChatAgentPhase::ready;
    else if (!ending.empty()) phase = ChatAgentPhase::stopping;
    else if (starts > 0 || !handshakes.empty()) phase = ChatAgentPhase::starting;
    else phase = ChatAgentPhase::idle;
  }
};

struct AppState {
  // Fixed at construction; read without a lock.
  const std::filesystem::path project_root;
  const std::filesystem::path vantor_core_dir;
  const std::filesystem::path sales_agent_dir;
  const std::filesystem::path sales_agent_db_path;
  const std::string api_server_key;

  // The chat agent (the client slot and its life); taken before acp_status when both are held.
  rt::RwSlot<ChatAgentSlot> acp_client;
  // How many stops of the chat agent there have been; a start asked for before a stop gives up. Written under the
  // slot's lock, read anywhere.
  std::atomic<std::uint64_t> acp_stops{0};
  rt::RwSlot<core::AcpStatus> acp_status{core::acp_status::Idle{}};
  rt::RwSlot<std::optional<state::CurrentUser>> current_user;
  rt::RwSlot<std::shared_ptr<platform::Child>> gateway_child;
  rt::RwSlot<core::GatewayStatus> gateway_status{core::gateway_status::Idle{}};
  rt::AsyncMutex gateway_lock;
  rt::RwSlot<std::shared_ptr<platform::Child>> sales_agent_child;
  rt::RwSlot<core::SalesAgentStatus> sales_agent_status{core::sales_agent_status::Idle{}};
  rt::RwSlot<std::optional<std::string>> sales_agent_version;
  rt::AsyncMutex sales_agent_lock;
  rt::RwSlot<std::vector<std::chrono::steady_clock::time_point>> sales_agent_restarts;
  // How many stops of the sales agent there have been (written under sales_agent_lock): an automatic restart
  // scheduled before a stop does not start.
  std::atomic<std::uint64_t> sales_agent_stops{0};
  rt::RwSlot<std::optional<ForceGateAnswer>> force_gate_cache;  // one slot, not keyed by agent
  rt::RwSlot<std::unordered_map<std::string, std::shared_ptr<agent_host::AgentHost>>> agent_hosts;
  rt::AsyncMutex install_lock;
  // Per agent: its component operations against its starts and stops from elsewhere (taken after install_lock).
  AgentGates agent_gates;

  AppState(std::filesystem::path project_root, std::filesystem::path vantor_core_dir,
           std::filesystem::path sales_agent_dir, std::filesystem::path sales_agent_db_path, std::string api_server_key,
           std::optional<state::CurrentUser> user);
};

}  // namespace tovik::state
