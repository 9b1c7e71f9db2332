// The agent's commands as the page calls them: their answers and refusals.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "engine/agent_fixture.h"
#include "core/command_table.h"
#include "engine/engine_commands.h"

namespace velmo::agent_test {
namespace {

// Looks the agent's commands up by name in the engine's table, runs them against the fixture's App
// and compares their answers and refusals to the letter. `call` is the one way in and hides
// whether a handler is synchronous or a coroutine, so the tests read both alike. Object answers
// are compared as JSON text, which makes member order part of what is checked.
class AgentCommandsTest : public AgentFixture {
 protected:
  core::CommandAnswer call(std::string_view name, const Json& args = Json::object()) {
    const auto* spec = core::find_command(engine::commands(), name);
    EXPECT_NE(spec, nullptr) << name;
    const core::CommandContext context{app, name, args, "main"};
    if (spec->kind() == core::CommandKind::Sync) return spec->body.sync()(context);
    // A coroutine handler runs on the App's runtime while the test thread blocks in get(), so the
    // locals that `run` refers to stay alive until the answer is set. Nothing plays the main
    // thread meanwhile.
    std::promise<core::CommandAnswer> answer;
    auto run = [&]() -> asio::awaitable<void> { answer.set_value(co_await spec->body.async()(context)); };
    runtime->spawn(run());
    return answer.get_future().get();
  }
};

TEST_F(AgentCommandsTest, FixedAnswers) {
  EXPECT_EQ(call("set_development_role", {{"role", "agent"}}).error(),
            "Le rôle client ne peut pas être modifié en production.");
  // A missing argument is refused before the fixed French answer is reached.
  EXPECT_TRUE(call("set_development_role").error().starts_with("invalid args `role`"));
  EXPECT_EQ(call("probe_h264_encoder").error(), "Ce diagnostic vidéo est réservé à Mon Velmo pour Windows.");
  EXPECT_EQ(call("capture_test_frame").error(), "Ce diagnostic vidéo est réservé à Mon Velmo pour Windows.");
  EXPECT_EQ(call("get_enrollment_state").value(), Json(nullptr));
  EXPECT_EQ(call("stop_local_session").error(), "Aucune assistance à arrêter.");
  EXPECT_EQ(call("set_capture_paused", {{"paused", true}}).error(), "Aucune session Agent ACTIVE.");
  EXPECT_EQ(to_json_text(*call("get_remote_runtime")),
            R"({"serverConnected":false,"lastHeartbeatAt":null,"transportEnabled":false,"session":null,)"
            R"("lastError":null,"capturePaused":false,"locallyStopped":false})");
}

TEST_F(AgentCommandsTest, EnrollDeviceAnswersTheNewRecord) {
  auto answer = call("enroll_device", {{"serverBase", provider->origin()}, {"token", code_a}, {"name", nullptr}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto state = call("get_enrollment_state");
  ASSERT_TRUE(state.has_value());
  // The key is not known beforehand, so the expected text takes it from the stored state, which
  // also ties the two commands together.
  EXPECT_EQ(to_json_text(*answer), R"({"enrolled":true,"deviceId":"device-1","serverBase":")" + provider->origin() +
                                       R"(","publicKey":)" + to_json_text((*state)["publicKey"]) + "}");
  EXPECT_EQ(state->size(), 3u);
  EXPECT_NE(to_json_text(*answer).find("publicKey"), std::string::npos);
  const std::string text = to_json_text(*answer);
  EXPECT_EQ(text.find("dpapi"), std::string::npos);
}

}  // namespace
}  // namespace velmo::agent_test
