// The portal view's commands on the fake web views against the provider's account service:
// opening through the one-time entry address, placing, hiding, the page actions and the
// re-entry.
#include <cmath>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "web_view/portal_fixture.h"
#include "auth/sign_out.h"
#include "auth/windows.h"
#include "core/main_window.h"
#include "core/watchdog.h"
#include "web_view/portal_entry.h"
#include "web_view/portal_view.h"
#include "web_view/web_view_state.h"

namespace velmo::account_test {
namespace {

using namespace web_view;
using test::AccountKnob;

// The commands take bounds in this keyed form, and open also takes four bare numbers: a later test
// passes {1, 2, 3, 4} and reads y back as 2.
Json rect(double x, double y, double width, double height) {
  return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// The fake view only records what it is told, so no page loads and no sign-in to the portal
// completes by itself. A test that needs the portal signed in must play the load event after open.
// Command results are compared whole: a JSON null for success, or the exact French text the page
// would show.
class PortalViewTest : public PortalFixture {
 protected:
  // The lock is a temporary that ends with this statement, after the path has been copied out, so
  // the next command finds the state unlocked.
  std::optional<std::string> last_path() const { return web_view_state(app).lock()->last_path; }
  // Only the part before the ticket is compared, since its value is chosen by the service.
  bool is_entry(const std::string& url) const { return url.starts_with(portal() + "/dudadu/entree?ticket="); }
  // The portal page the entry led to has finished loading.
  void finish_portal_load(const std::string& path) {
    // This event is what makes the portal count as signed in: before it an open asks for an entry
    // address, after it an open goes straight to the page.
    host->play_page_load(web_view::portal_view_label, portal() + path, platform::PageLoadKind::Finished);
  }
};

TEST_F(PortalViewTest, BoundsAreFiniteNotNegativeAndBelowOneHundredThousand) {
  struct Case {
    Bounds bounds;
    bool valid;
  };
  // The upper limit is exclusive: 99'999.99 passes and 100'000 does not. Minus zero compares equal
  // to zero, so it is not negative. NAN fails every ordered comparison, so a check written only as
  // "refuse when below or above" would let it through.
  const Case cases[] = {
      {{-0.0, 0, 0, 0}, true},       {{0, 0, 99'999.99, 1}, true}, {{-0.5, 0, 1, 1}, false},
      {{0, 0, 100'000, 1}, false},   {{0, INFINITY, 1, 1}, false}, {{0, 0, 1, NAN}, false},
      {{1.5, 2.25, 800, 600}, true},
  };
  for (const auto& [bounds, valid] : cases) EXPECT_EQ(bounds_valid(bounds), valid) << bounds.x << " " << bounds.y;
}

TEST_F(PortalViewTest, TheFirstOpenCreatesTheViewOnAFreshEntryAddress) {
  sign_in();
  // The query belongs to the path: it must reach the service and the remembered path unchanged.
  ASSERT_EQ(open("/mon-velmo/factures?page=2"), Json(nullptr));
  ASSERT_NE(view(), nullptr);
  const auto& settings = view()->settings;
  // The view starts on the entry address, not on the wanted page, which travels separately in the
  // request.
  EXPECT_TRUE(is_entry(settings.url)) << settings.url;
  EXPECT_EQ(settings.parent, "main");
  EXPECT_EQ(settings.browser_arguments, core::run_time_browser_arguments);
  EXPECT_EQ(settings.load_failure_text, "Page Velmo indisponible.") << "a failed load is said in French";
  EXPECT_EQ(settings.bounds.x, 10);
  EXPECT_EQ(settings.bounds.y, 20) << "a standard title bar adds no inset";
  EXPECT_EQ(settings.bounds.width, 300);
  EXPECT_EQ(settings.bounds.height, 200);
  EXPECT_TRUE(view()->visible);
  EXPECT_EQ(service->entry_requests(), std::vector<std::string>{"/mon-velmo/factures?page=2"});
  EXPECT_EQ(last_path(), "/mon-velmo/factures?page=2");
  // The phase must be back to IDLE once the command has answered, whether the view was made or
  // not; the failure tests below check the same.
  EXPECT_EQ(core::web_view_phase(), "IDLE");
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(service->problems().empty()) << service->problems().front();
  const auto request = provider->last_request();
  EXPECT_EQ(request->header("x-velmo-space"), std::nullopt);
  // The body is compared as exact text, so another key or a change in spacing fails here.
  EXPECT_EQ(request->body, R"({"next":"/mon-velmo/factures?page=2"})");
}

TEST_F(PortalViewTest, ThePortalIsEnteredAgainUntilAPortalPageHasLoaded) {
  sign_in();
  ASSERT_EQ(open("/mon-velmo"), Json(nullptr));
  // Hiding first gives the later visible check its meaning: only the second open can have shown
  // the view again.
  ASSERT_EQ(call(dudadu_web_hide, "dudadu_web_hide"), Json(nullptr));
  // Not yet signed in: the existing view gets a new entry address, is placed and shown.
  ASSERT_EQ(
      call(dudadu_web_open, "dudadu_web_open", Json{{"path", "/mon-velmo/a"}, {"bounds", Json::array({1, 2, 3, 4})}}),
      Json(nullptr));
  // The address the view was created with is in its settings, not in navigations, so the second
  // open accounts for the single item here.
  ASSERT_EQ(view()->navigations.size(), 1u);
  EXPECT_TRUE(is_entry(view()->navigations[0]));
  EXPECT_TRUE(view()->visible);
  EXPECT_EQ(view()->settings.bounds.y, 2);
  EXPECT_EQ(service->entry_requests().size(), 2u);

  finish_portal_load("/mon-velmo/a");
  ASSERT_EQ(open("/mon-velmo/b?x=1"), Json(nullptr));
  EXPECT_EQ(view()->navigations.back(), portal() + "/mon-velmo/b?x=1") << "signed in: straight to the page";
  // Still two: the direct load must not spend a request on an entry it does not need.
  EXPECT_EQ(service->entry_requests().size(), 2u);

  // A sign-in page of the portal ends its sign-in: the next open goes through an entry again.
  EXPECT_FALSE(host->play_navigation(web_view::portal_view_label, portal() + "/connexion"));
  ASSERT_EQ(open("/mon-velmo/c"), Json(nullptr));
  EXPECT_TRUE(is_entry(view()->navigations.back()));
  EXPECT_EQ(service->entries_used(), 0) << "the fake view loads nothing";
}

TEST_F(PortalViewTest, OpenRefusalsAndWhatTheyLeaveBehind) {
  // Refused before anything: nothing remembered.
  EXPECT_EQ(
      call(dudadu_web_open, "dudadu_web_open", Json{{"path", "/mon-velmo/%2e%2e/x"}, {"bounds", rect(0, 0, 1, 1)}}),
      std::unexpected(std::string("Page Velmo incorrecte.")));
  // Bad bounds get the same text as a bad path in this command, while dudadu_web_bounds answers
  // with "Emplacement incorrect." for them.
  EXPECT_EQ(call(dudadu_web_open, "dudadu_web_open", Json{{"path", "/mon-velmo"}, {"bounds", rect(-0.5, 0, 1, 1)}}),
            std::unexpected(std::string("Page Velmo incorrecte.")));
  EXPECT_EQ(last_path(), std::nullopt);
  const auto missing = call(dudadu_web_open, "dudadu_web_open", Json{{"path", "/mon-velmo"}});
  ASSERT_FALSE(missing);
  // Only the name of the absent argument is looked for, so the rest of the message may change.
  EXPECT_NE(missing.error().find("bounds"), std::string::npos) << missing.error();

  // Without a session the entry is refused, but the path stays for a later reconnect.
  EXPECT_EQ(open("/mon-velmo/x"), std::unexpected(std::string("Connectez-vous avec Velmo ID.")));
  // The path is stored before the entry is asked for. If it were stored only on success, a
  // reconnect after signing in would have nothing to reopen.
  EXPECT_EQ(last_path(), "/mon-velmo/x");
  EXPECT_EQ(view(), nullptr);

  sign_in();
  struct Case {
    AccountKnob knob;
    std::string text;
  };
  // An address that is present but leads elsewhere is called incorrect; an answer with no address
  // at all is called unavailable.
  const Case cases[] = {
      {AccountKnob::WebSessionForeignOrigin, "Adresse d’entrée incorrecte."},
      {AccountKnob::WebSessionWrongPath, "Adresse d’entrée incorrecte."},
      {AccountKnob::WebSessionNoUrl, "Page Velmo indisponible."},
  };
  for (const auto& [knob, text] : cases) {
    service->set_knob(knob);
    EXPECT_EQ(open("/mon-velmo/y"), std::unexpected(text));
    // The entry answer is checked before a view is made, so a refused address leaves no empty view
    // behind.
    EXPECT_EQ(view(), nullptr);
  }
  // Entries are answered normally from here, so the next failure can only come from making the
  // view.
  service->set_knob(AccountKnob::None);

  // A view that cannot be made: the phase is back to IDLE and the next open makes it.
  host->fail_create = "refused";
  EXPECT_EQ(open("/mon-velmo/z"), std::unexpected(std::string("La page Velmo n’a pas pu s’ouvrir dans Mon Velmo.")));
  EXPECT_EQ(core::web_view_phase(), "IDLE");
  host->fail_create.reset();
  EXPECT_EQ(open("/mon-velmo/z"), Json(nullptr));
  EXPECT_NE(view(), nullptr);
}

TEST_F(PortalViewTest, AViewTheMainLoopCouldNotMakeInTimeIsNeverMadeAfterTheFailure) {
  sign_in();
  // The main loop is stalled for the whole command: nothing posted to it runs.
  auto answer = std::async(std::launch::async, [this] {
    const Json args{{"path", "/mon-velmo"}, {"bounds", rect(10, 20, 300, 200)}};
    // The run call waits for the command's answer, so args, a local of this lambda, outlives the
    // command that uses it.
    return run(dudadu_web_open(core::CommandContext{app, "dudadu_web_open", args, "main"}));
  });
  // This thread is the one that would run the main loop, and get() blocks it without pumping. The
  // command can therefore end only by giving up on its own wait.
  const auto answered = answer.get();
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), "La page Velmo n’a pas pu s’ouvrir dans Mon Velmo.");
  EXPECT_EQ(core::web_view_phase(), "IDLE");
  // If the creation were still queued it would run here, after the page had been told of the
  // failure, and the next check would find a view.
  main_thread->drain();  // the main loop comes back
  EXPECT_EQ(view(), nullptr) << "no view appears after its command has failed";
}

// Loading and showing the existing view, and the reconnect's reload, wait for the main loop
// as the creation does: a step the loop did not start in time is withdrawn, so the failure
// the page read is never followed by the page changing under it.
TEST_F(PortalViewTest, AReuseOrReloadTheMainLoopCouldNotStartInTimeNeverHappensAfterTheFailure) {
  sign_in();
  ASSERT_EQ(open("/mon-velmo"), Json(nullptr));
  finish_portal_load("/mon-velmo");
  // The view is hidden so that a late show would be noticed at the end of the test.
  ASSERT_EQ(call(dudadu_web_hide, "dudadu_web_hide"), Json(nullptr));
  // A copy, taken before the stalled commands, to compare with once the loop has caught up.
  const auto navigations = view()->navigations;
  // The main loop is stalled for both commands: nothing posted to it runs.
  auto reused = std::async(std::launch::async, [this] {
    const Json args{{"path", "/mon-velmo/autre"}, {"bounds", rect(1, 2, 30, 40)}};
    return run(dudadu_web_open(core::CommandContext{app, "dudadu_web_open", args, "main"}));
  });
  // Reusing a view has its own failure text, different from the one for a view that could not be
  // created.
  EXPECT_EQ(reused.get(), std::unexpected(std::string("Page Velmo indisponible.")));
  auto reloaded = std::async(std::launch::async, [this] {
    return run(dudadu_web_reconnect(core::CommandContext{app, "dudadu_web_reconnect", Json::object(), "main"}));
  });
  EXPECT_EQ(reloaded.get(), std::unexpected(std::string("Vue indisponible.")));
  main_thread->drain();  // the main loop comes back
  EXPECT_EQ(view()->navigations, navigations) << "no page loads after its command has failed";
  EXPECT_FALSE(view()->visible) << "no view shows after its command has failed";
  // The stalled open asked for x = 1; the view must keep the 10 it was first placed at.
  EXPECT_NE(view()->settings.bounds.x, 1);
}

// A view that refuses to be placed or to run a script says so in the page's own words.
TEST_F(PortalViewTest, AViewThatRefusesItsChangesIsSaid) {
  sign_in();
  ASSERT_EQ(open("/mon-velmo"), Json(nullptr));
  // The view exists and stays, but refuses changes from now on. Open and bounds both fail at
  // placing and share a text, while an action fails at its script and has another.
  host->fail_child_changes = "refused";
  EXPECT_EQ(open("/mon-velmo/autre"), std::unexpected(std::string("Affichage de la page indisponible.")));
  EXPECT_EQ(call(dudadu_web_bounds, "dudadu_web_bounds", Json{{"bounds", rect(0, 0, 1, 1)}}),
            std::unexpected(std::string("Affichage de la page indisponible.")));
  EXPECT_EQ(call(dudadu_web_action, "dudadu_web_action", Json{{"action", "reload"}}),
            std::unexpected(std::string("Action indisponible.")));
}

TEST_F(PortalViewTest, WithoutTheMainWindowNoViewIsMade) {
  sign_in();
  // The portal view is a child of the window labelled "main", so without that window there is
  // nothing to attach it to.
  ASSERT_TRUE(host->destroy("main"));
  EXPECT_EQ(open("/mon-velmo"), std::unexpected(std::string("Fenêtre Mon Velmo indisponible.")));
  EXPECT_EQ(view(), nullptr);
  // Even this failure keeps the path, as it was remembered before the window was looked for.
  EXPECT_EQ(last_path(), "/mon-velmo");
}

TEST_F(PortalViewTest, AnExpiredSessionAtEntryEndsTheSession) {
  sign_in();
  service->set_knob(AccountKnob::WebSessionUnauthorized);
  EXPECT_EQ(open("/mon-velmo"), std::unexpected(std::string("Votre connexion Velmo ID a expiré.")));
  EXPECT_FALSE(record().session.has_value());
  // Unlike an open without a session, which keeps its path, an expired session runs the whole
  // sign-out, and that clears the path this open had just stored.
  EXPECT_EQ(last_path(), std::nullopt) << "the sign-out forgets the portal";
}

TEST_F(PortalViewTest, PlacingHidingAndShowing) {
  // Without a view: bounds are still checked, nothing is made.
  EXPECT_EQ(call(dudadu_web_bounds, "dudadu_web_bounds", Json{{"bounds", rect(0, 0, 100'000, 1)}}),
            std::unexpected(std::string("Emplacement incorrect.")));
  // Placing, hiding and showing with no view succeed and do nothing, so the page may send them
  // before its first open.
  EXPECT_EQ(call(dudadu_web_bounds, "dudadu_web_bounds", Json{{"bounds", rect(0, 0, 1, 1)}}), Json(nullptr));
  EXPECT_EQ(call(dudadu_web_hide, "dudadu_web_hide"), Json(nullptr));
  EXPECT_EQ(call(dudadu_web_show, "dudadu_web_show"), Json(nullptr));
  EXPECT_EQ(view(), nullptr);

  sign_in();
  ASSERT_EQ(open("/mon-velmo"), Json(nullptr));
  // The extra key z is ignored rather than refused.
  ASSERT_EQ(call(dudadu_web_bounds, "dudadu_web_bounds",
                 Json{{"bounds", {{"x", 5}, {"y", 6}, {"width", 7}, {"height", 8}, {"z", 9}}}}),
            Json(nullptr));
  EXPECT_EQ(view()->settings.bounds.x, 5);
  EXPECT_EQ(view()->settings.bounds.y, 6);
  EXPECT_EQ(view()->settings.bounds.width, 7);
  EXPECT_EQ(view()->settings.bounds.height, 8);
  EXPECT_EQ(call(dudadu_web_bounds, "dudadu_web_bounds", Json{{"bounds", rect(-1, 0, 1, 1)}}),
            std::unexpected(std::string("Emplacement incorrect.")));
  // Bounds are checked before they are applied: the refused -1 leaves the earlier 5 in place.
  EXPECT_EQ(view()->settings.bounds.x, 5);
  ASSERT_EQ(call(dudadu_web_hide, "dudadu_web_hide"), Json(nullptr));
  EXPECT_FALSE(view()->visible);
  ASSERT_EQ(call(dudadu_web_show, "dudadu_web_show"), Json(nullptr));
  EXPECT_TRUE(view()->visible);
}

TEST_F(PortalViewTest, ActionsRunTheirScriptInThePortalPage) {
  EXPECT_EQ(call(dudadu_web_action, "dudadu_web_action", Json{{"action", "back"}}),
            std::unexpected(std::string("Vue indisponible.")));
  sign_in();
  ASSERT_EQ(open("/mon-velmo"), Json(nullptr));
  // Names are matched exactly: upper case, an empty name and a trailing space are all refused.
  for (const char* wrong : {"THEME-DARK", "Back", "", "back "}) {
    EXPECT_EQ(call(dudadu_web_action, "dudadu_web_action", Json{{"action", wrong}}),
              std::unexpected(std::string("Action incorrecte.")));
  }
  // The order matters, because the scripts are checked by position below.
  for (const char* action : {"back", "forward", "reload", "theme-dark", "theme-light"}) {
    EXPECT_EQ(call(dudadu_web_action, "dudadu_web_action", Json{{"action", action}}), Json(nullptr));
  }
  // Five for five valid actions, which also shows that the four wrong names ran nothing.
  ASSERT_EQ(view()->scripts.size(), 5u);
  EXPECT_EQ(view()->scripts[0], "history.back()");
  EXPECT_EQ(view()->scripts[1], "history.forward()");
  EXPECT_EQ(view()->scripts[2], "location.reload()");
  // Reaching localStorage can throw when storage is denied; the catch keeps that from surfacing as
  // an error in the portal page. The theme is both stored for later pages and set on the current
  // document.
  EXPECT_EQ(view()->scripts[3],
            "try{localStorage.setItem('velmo-theme','dark');document.documentElement.dataset.velmoTheme='dark'}"
            "catch(e){}");
  EXPECT_EQ(view()->scripts[4],
            "try{localStorage.setItem('velmo-theme','light');document.documentElement.dataset.velmoTheme='light'}"
            "catch(e){}");
}

TEST_F(PortalViewTest, ReconnectReloadsTheLastPageThroughAFreshEntry) {
  EXPECT_EQ(call(dudadu_web_reconnect, "dudadu_web_reconnect"), std::unexpected(std::string("Aucune page à rouvrir.")));
  EXPECT_TRUE(provider->requests().empty()) << "no request without a path";

  sign_in();
  host->fail_create = "refused";
  // This failed open leaves a remembered path and no view, the state in which reconnect has a page
  // to reopen but nowhere to load it.
  ASSERT_FALSE(open("/mon-velmo/compte?onglet=factures"));
  host->fail_create.reset();
  EXPECT_EQ(call(dudadu_web_reconnect, "dudadu_web_reconnect"), std::unexpected(std::string("Vue indisponible.")));
  // One request from the failed open and one from the reconnect, which looks for the view only
  // after it has its entry.
  EXPECT_EQ(service->entry_requests().size(), 2u) << "the entry is asked for, then dropped";

  ASSERT_EQ(open("/mon-velmo/compte?onglet=factures"), Json(nullptr));
  finish_portal_load("/mon-velmo/compte");
  ASSERT_EQ(call(dudadu_web_hide, "dudadu_web_hide"), Json(nullptr));
  ASSERT_EQ(call(dudadu_web_reconnect, "dudadu_web_reconnect"), Json(nullptr));
  EXPECT_TRUE(is_entry(view()->navigations.back())) << "a fresh entry even while signed in";
  EXPECT_FALSE(view()->visible) << "a hidden view stays hidden";
  // The query comes from the remembered path; the page load played above carried none.
  EXPECT_EQ(service->entry_requests().back(), "/mon-velmo/compte?onglet=factures");

  service->set_knob(AccountKnob::WebSessionWrongPath);
  EXPECT_EQ(call(dudadu_web_reconnect, "dudadu_web_reconnect"),
            std::unexpected(std::string("Adresse d’entrée incorrecte.")));
}

TEST_F(PortalViewTest, SignOutClosesTheViewAndForgetsThePortal) {
  sign_in();
  ASSERT_EQ(open("/mon-velmo"), Json(nullptr));
  finish_portal_load("/mon-velmo");
  // Sign-out runs on its own thread because closing the view needs the main loop, which this
  // thread must keep pumping meanwhile. Waiting with get() alone would stall it as in the tests
  // above.
  auto signed_out = std::async(std::launch::async, [&] { return run(auth::sign_out(app)); });
  ASSERT_TRUE(main_thread->pump_until(
      [&] { return signed_out.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
      std::chrono::seconds(10)));
  (void)signed_out.get();
  // Runs whatever the sign-out left queued before the view is looked for.
  main_thread->drain();
  EXPECT_EQ(view(), nullptr);
  EXPECT_FALSE(web_signed_in());
  EXPECT_EQ(call(dudadu_web_reconnect, "dudadu_web_reconnect"), std::unexpected(std::string("Aucune page à rouvrir.")));
  EXPECT_EQ(service->revoked_tokens(), std::vector<std::string>{std::string(token_a)});
}

TEST_F(PortalViewTest, APoisonedStateAnswersViewUnavailable) {
  sign_in();
  try {
    // The guard is destroyed while the exception unwinds, and that marks the state as poisoned;
    // releasing it normally would not.
    auto held = web_view_state(app).lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(open("/mon-velmo"), std::unexpected(std::string("Vue indisponible.")));
  EXPECT_EQ(call(dudadu_web_reconnect, "dudadu_web_reconnect"), std::unexpected(std::string("Vue indisponible.")));
  // The state is read before the service is asked, so a poisoned state costs no entry.
  EXPECT_TRUE(service->entry_requests().empty());
}

TEST(PortalEntry, AcceptsOnlyTheEntryPathOfThePortalOrigin) {
  const std::string o = "https://portal.example.test";
  struct Case {
    Json answer;
    std::optional<std::string> text;  // none: accepted
  };
  // A query and a fragment are allowed, but the path must match to the last character, so a
  // trailing slash is refused. Another host, port 444 or plain http each make a different origin.
  // A relative address, a number, a missing key or an array count as no address, hence the other
  // text.
  const Case cases[] = {
      {Json{{"url", o + "/dudadu/entree?t=1#x"}, {"other", 1}}, std::nullopt},
      {Json{{"url", o + "/dudadu/entree"}}, std::nullopt},
      {Json{{"url", o + "/dudadu/entree/"}}, "Adresse d’entrée incorrecte."},
      {Json{{"url", "https://other.example.test/dudadu/entree"}}, "Adresse d’entrée incorrecte."},
      {Json{{"url", "https://portal.example.test:444/dudadu/entree"}}, "Adresse d’entrée incorrecte."},
      {Json{{"url", "http://portal.example.test/dudadu/entree"}}, "Adresse d’entrée incorrecte."},
      {Json{{"url", "/dudadu/entree"}}, "Page Velmo indisponible."},
      {Json{{"url", 3}}, "Page Velmo indisponible."},
      {Json::object(), "Page Velmo indisponible."},
      {Json::array({o + "/dudadu/entree"}), "Page Velmo indisponible."},
  };
  for (const auto& [answer, text] : cases) {
    const auto read = read_entry_address(answer, o);
    if (text) {
      EXPECT_EQ(read, std::unexpected(*text)) << answer.dump();
    } else {
      // An accepted address comes back unchanged, fragment included. The key is read only in this
      // branch, where each answer is known to have it.
      EXPECT_EQ(read, answer["url"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace velmo::account_test
