#include "core/dispatcher.h"

#include <exception>
#include <source_location>
#include <string>
#include <utility>

#include "core/runtime.h"

namespace velmo::core {
namespace {

// Gives a call its one answer. A call dropped without one (its task destroyed unrun)
// answers "Erreur interne." rather than leaving the page waiting forever.
class AnswerOnce {
 public:
  explicit AnswerOnce(platform::Responder responder) : responder_(std::move(responder)) {}
  AnswerOnce(AnswerOnce&& other) noexcept : responder_(std::exchange(other.responder_, nullptr)) {}
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  ~AnswerOnce() {
    if (responder_) answer(std::unexpected(std::string(internal_error_text)));
  }

  void answer(CommandAnswer value) {
    platform::Responder responder = std::exchange(responder_, nullptr);
    if (!responder) return;
    try {
      responder(std::move(value));
    } catch (...) {
      report_current_exception(std::source_location::current());
    }
  }

 private:
  platform::Responder responder_;
};

// Runs the body; an exception that escapes it is a panic, answered "Erreur interne.".
CommandAnswer run_body(const CommandSpec& spec, const App& app, const platform::CommandCall& call) {
  try {
    return spec.body(CommandContext{app, call.name, call.args, call.window_label});
  } catch (...) {
    report_current_exception(std::source_location::current());
    return std::unexpected(std::string(internal_error_text));
  }
}

}  // namespace

bool dispatch_command(const App& app, std::span<const CommandSpec> table, platform::CommandCall&& call) {
  const CommandSpec* spec = find_command(table, call.name);
  if (spec == nullptr) return false;

  AnswerOnce answer(std::move(call.responder));
  if (spec->kind == CommandKind::Sync) {
    answer.answer(run_body(*spec, app, call));
    return true;
  }
  // The task owns the call; the dispatcher keeps no handle on it and nothing cancels it.
  runtime_for(app).spawn([&app, spec, call = std::move(call), answer = std::move(answer)]() mutable {
    answer.answer(run_body(*spec, app, call));
  });
  return true;
}

bool dispatch_command(const App& app, platform::CommandCall&& call) {
  return dispatch_command(app, command_table(), std::move(call));
}

platform::CommandHandler invoke_handler(const App& app) {
  return [&app](platform::CommandCall&& call) { return dispatch_command(app, std::move(call)); };
}

}  // namespace velmo::core
