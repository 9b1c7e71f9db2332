// The update status words, the texts that go with them and the two ways the update record
// changes hands: `set_update_status` under the lock, and the check flag's owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app.h"
#include "core/app_clock.h"
#include "updates/update_state.h"

namespace velmo::updates {

namespace status {
inline constexpr std::string_view checking = "CHECKING";
inline constexpr std::string_view up_to_date = "UP_TO_DATE";
inline constexpr std::string_view downloading = "DOWNLOADING";
inline constexpr std::string_view waiting_assistance = "WAITING_ASSISTANCE";
inline constexpr std::string_view ready = "READY";
inline constexpr std::string_view installing = "INSTALLING";
inline constexpr std::string_view offline = "OFFLINE";
inline constexpr std::string_view error = "ERROR";
}  // namespace status

inline constexpr std::string_view waiting_assistance_text = "La mise à jour attend la fin de votre assistance.";
inline constexpr std::string_view offline_text = "Le canal de mise à jour est momentanément indisponible.";
inline constexpr std::string_view channel_rule_text =
    "Cette mise à jour appartient à un autre canal ou possède une destination incorrecte.";
inline constexpr std::string_view download_refused_text = "Téléchargement refusé ou signature de mise à jour incorrecte.";
inline constexpr std::string_view install_failed_text = "L’installation n’a pas abouti. Relancez la vérification.";
inline constexpr std::string_view bad_channel_text = "Canal de mise à jour incorrect.";
inline constexpr std::string_view check_running_text = "Une vérification est déjà en cours.";
inline constexpr std::string_view assistance_unavailable_text = "Assistance indisponible ; mise à jour suspendue.";
inline constexpr std::string_view finish_assistance_text = "Terminez votre assistance avant d’installer cette mise à jour.";
inline constexpr std::string_view no_pending_update_text = "Aucune mise à jour signée prête.";
inline constexpr std::string_view install_not_confirmed_text = "Installation non confirmée.";
inline constexpr std::string_view installed_next_start_text =
    "La mise à jour est installée ; elle prendra effet au prochain démarrage de Mon Velmo.";

using core::now_ms;  // the App's clock, the system's when none is placed

// Under the lock: replaces the status and its text (none without one); the other fields
// stay. Does nothing when the lock is poisoned.
void set_update_status(const core::App& app, std::string_view status, std::optional<std::string_view> error);

// The owner of the check flag: taken with an atomic swap, released when the owner goes
// (return, abandonment of the coroutine that holds it, unwinding). Moves between threads
// with the work it guards.
class CheckFlag {
 public:
  // Nothing when a check or an installation already holds the flag.
  [[nodiscard]] static std::optional<CheckFlag> take(State& state);
  CheckFlag(CheckFlag&& other) noexcept;
  CheckFlag& operator=(CheckFlag&&) = delete;
  CheckFlag(const CheckFlag&) = delete;
  ~CheckFlag();

 private:
  explicit CheckFlag(State& state) : state_(&state) {}
  State* state_;
};

}  // namespace velmo::updates
