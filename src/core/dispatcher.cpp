#include "core/dispatcher.h"

#include <exception>
#include <source_location>
#include <string>
#include <utility>

#include "common/failure.h"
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
    if (responder_) answer(Failure(internal_error_text));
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

// Runs a sync body; an exception that escapes it is a panic, answered "Erreur interne.".
CommandAnswer run_sync(SyncBody body, const App& app, const platform::CommandCall& call) {
  try {
    return body(CommandContext{app, call.name, call.args, call.window_label});
  } catch (...) {
    report_current_exception(std::source_location::current());
    return Failure(internal_error_text);
  }
}

// Owns the call for the async body's whole life. Destroyed unrun or mid-way (the runtime
// stopped), it still answers once, through AnswerOnce.
asio::awaitable<void> run_async(const App& app, AsyncBody body, platform::CommandCall call, AnswerOnce answer) {
  const CommandContext context{app, call.name, call.args, call.window_label};
  CommandAnswer result;
  try {
    result = co_await body(context);
  } catch (...) {
    report_current_exception(std::source_location::current());
    result = Failure(internal_error_text);
  }
  answer.answer(std::move(result));
}

}  // namespace

bool dispatch_command(const App& app, std::span<const CommandSpec> table, platform::CommandCall&& call) {
  const CommandSpec* spec = find_command(table, call.name);
  if (spec == nullptr) return false;

  AnswerOnce answer(std::move(call.responder));
  if (const SyncBody body = spec->body.sync()) {
    answer.answer(run_sync(body, app, call));
    return true;
  }
  // The dispatcher keeps no handle on the coroutine and nothing cancels it.
  runtime_for(app).spawn(run_async(app, spec->body.async(), std::move(call), std::move(answer)));
  return true;
}

bool dispatch_command(const App& app, platform::CommandCall&& call) {
  return dispatch_command(app, app.get<const CommandTable>().commands(), std::move(call));
}

platform::CommandHandler invoke_handler(const App& app) {
  return [&app](platform::CommandCall&& call) { return dispatch_command(app, std::move(call)); };
}

}  // namespace velmo::core
