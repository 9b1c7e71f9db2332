// Start-up: the command line, the fixed order of plugins and states, the relaunch wait, the
// hand-over to a running copy and the configuration thread.
#include <gtest/gtest.h>

#include "core/diagnostics.h"
#include "core/main_window.h"
#include "managed_states.h"
#include "core/startup.h"
#include "platform/fake/autostart.h"
#include "platform/fake/notifier.h"
#include "platform/fake/self_update.h"
#include "platform/fake/process.h"
#include "platform/fake/single_instance.h"
#include "platform/fake/url_opener.h"

namespace velmo::core {
namespace {

using namespace std::chrono_literals;

// The number must be the argument right after the flag, made of digits with at most a leading
// plus. The upper bound is 4294967295, the largest unsigned 32-bit value; one more is refused, not
// wrapped round. Only the first flag counts: "x" followed by a second flag with 5 still gives
// nothing.
TEST(Startup, RelaunchAfterIsReadOnlyWhenItIsAPlainUnsigned32BitNumber) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {{"/app", "--relaunch-after", "4242"}, 4242},
      {{"/app", "--relaunch-after", "+7"}, 7},
      {{"/app", "--relaunch-after", "4294967295"}, 4294967295u},
      {{"/app", "--relaunch-after"}, std::nullopt},
      {{"/app", "--relaunch-after", ""}, std::nullopt},
      {{"/app", "--relaunch-after", "+"}, std::nullopt},
      {{"/app", "--relaunch-after", "x"}, std::nullopt},
      {{"/app", "--relaunch-after", "-1"}, std::nullopt},
      {{"/app", "--relaunch-after", "12a"}, std::nullopt},
      {{"/app", "--relaunch-after", "99999999999"}, std::nullopt},
      {{"/app", "--relaunch-after", "4294967296"}, std::nullopt},
      {{"/app", "--relaunch-after", "x", "--relaunch-after", "5"}, std::nullopt},
      {{"/app", "--relaunch-after=5"}, std::nullopt},
      {{"/app", "--background"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_relaunch_after(c.arguments), c.pid) << ::testing::PrintToString(c.arguments);
  }
}

// The --background argument lets a start at login be told from a start by the user.
TEST(Startup, LaunchAtLoginStartsInTheBackgroundUnderItsName) {
  const auto settings = autostart_settings();
  EXPECT_EQ(settings.app_name, "Velmo Dudadu");
  EXPECT_EQ(settings.arguments, std::vector<std::string>{"--background"});
}

// Keeps the App with the two fakes the tests steer or inspect: the instance claim and the process.
// The other plugins are made afresh inside prepare, which passes the real function that places the
// managed states.
struct PrepareCase {
  App app;
  std::shared_ptr<platform::FakeSingleInstance> single = std::make_shared<platform::FakeSingleInstance>();
  std::shared_ptr<platform::FakeProcess> process = std::make_shared<platform::FakeProcess>();

  Launch prepare(const std::vector<std::string>& arguments) {
    return prepare_app(
        app, arguments,
        {single, std::make_shared<platform::FakeAutostart>(), std::make_shared<platform::FakeNotifier>(),
         std::make_shared<platform::FakeSelfUpdate>(), process, std::make_shared<platform::FakeUrlOpener>()},
        velmo::place_managed_states);
  }
};

// The whole vector is compared, so a missing, additional or moved placement fails the test. The
// launch arguments come first, then five plugins, the states and the URL opener.
TEST(Startup, PluginsThenTheElevenStatesThenTheUrlOpenerInTheirOrder) {
  PrepareCase c;
  ASSERT_EQ(c.prepare({"/app"}), Launch::Run);
  std::vector<std::type_index> expected{typeid(LaunchArguments),      typeid(platform::SingleInstance),
                                        typeid(platform::Autostart),  typeid(platform::Notifier),
                                        typeid(platform::SelfUpdate), typeid(platform::Process)};
  // Taken from the program's own list, so this test follows when a state is added there.
  for (const std::type_index state : managed_state_types()) expected.push_back(state);
  expected.emplace_back(typeid(platform::UrlOpener));
  EXPECT_EQ(c.app.placement_order(), expected);
  EXPECT_EQ(c.app.get<LaunchArguments>().arguments, std::vector<std::string>{"/app"});
}

// The parsed id 4242 reaches the process wait with a limit of five seconds, and the instance is
// still claimed once. An id that cannot be read leads to no wait.
TEST(Startup, RelaunchedCopyWaitsForTheOldOneBeforeClaimingTheInstance) {
  PrepareCase relaunched;
  relaunched.prepare({"/app", "--relaunch-after", "4242"});
  const auto waits = relaunched.process->waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].first, 4242u);
  EXPECT_EQ(waits[0].second, 5000ms);
  EXPECT_EQ(relaunched.single->claimed_with.size(), 1u);

  PrepareCase unreadable;
  unreadable.prepare({"/app", "--relaunch-after", "x"});
  EXPECT_TRUE(unreadable.process->waits().empty());
}

// The one placement left is the launch arguments, which go in ahead of the claim. The claim
// receives the full command line, program path included, for the running copy.
TEST(Startup, LaterCopyHandsOverAndPlacesNothingMore) {
  PrepareCase c;
  c.single->next_claim = platform::InstanceClaim::HandedOver;
  EXPECT_EQ(c.prepare({"/app", "--background"}), Launch::HandedOver);
  EXPECT_EQ(c.single->claimed_with.front(), (std::vector<std::string>{"/app", "--background"}));
  EXPECT_EQ(c.app.find<platform::Autostart>(), nullptr);
  EXPECT_EQ(c.app.placement_order().size(), 1u);
}

// Two copies never run on one data folder: a claim that fails ends this copy with its
// reason on the standard error and in the journal, and places nothing else.
TEST(Startup, AFailedClaimRefusesTheStartAndSaysWhy) {
  const struct {
    std::string reason;
    std::string said;
    std::string_view outcome;
  } cases[] = {
      {platform::instance_not_answering_text, "Mon Velmo est déjà ouvert mais ne répond pas.\n", "NOT_ANSWERING"},
      {"Dossier d’exécution incorrect.", "Instance unique indisponible : Dossier d’exécution incorrect.\n",
       "UNAVAILABLE"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reason);
    PrepareCase c;
    c.single->next_claim = std::unexpected(k.reason);
    ::testing::internal::CaptureStderr();
    // Compared with the exact output, so the refusal must print its one line and nothing more.
    EXPECT_EQ(c.prepare({"/app"}), Launch::Refused);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.said);
    EXPECT_EQ(c.app.find<platform::UrlOpener>(), nullptr);
    EXPECT_EQ(c.app.find<platform::Autostart>(), nullptr);
    // Copies the records, so the journal lock is released at the end of this statement.
    const auto records = *c.app.get<Diagnostics>().records.lock();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "SINGLE_INSTANCE");
    EXPECT_EQ(records[0].outcome, k.outcome);
  }
}

TEST(Startup, ConfigurationIsBuiltOnItsOwnThread) {
  // The result carries either the configuration or an error text, which is printed if the build
  // fails.
  auto config = build_configuration_on_own_thread();
  ASSERT_TRUE(config) << config.error();
  // Fatal when there is no window, because front below needs one.
  ASSERT_FALSE((*config)->windows.empty());
  const ConfiguredWindow& main = (*config)->windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Mon Velmo");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 780);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 600);
  // The main window is created hidden and shown later, which the tray tests rely on when they
  // expect it to be invisible at first.
  EXPECT_FALSE(main.visible);
}

}  // namespace
}  // namespace velmo::core
