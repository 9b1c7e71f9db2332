// The portal view's three handlers: what it may load, where other links go, and the events
// that reach the page of the main window.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "web_view/portal_fixture.h"
#include "auth/windows.h"
#include "web_view/navigation_policy.h"
#include "web_view/web_view_state.h"

namespace velmo::account_test {
namespace {

using namespace web_view;

class PortalPolicyTest : public PortalFixture {
 protected:
  // The lock is a temporary that ends with this statement, so the handler called next can take it
  // again.
  void set_signed_in(bool value) { web_view_state(app).lock()->web_signed_in = value; }
};

// An allowed address has no side effect. A refused one raises an event, goes to the system or is
// dropped: the deep links and sign-in pages of the portal origin raise events, other https
// addresses and mailto or tel links are handed on, and plain http, data, about and file addresses
// go nowhere. Deep links match exactly, so "/dudadu/ouvrir/demandes/" with its final slash is an
// ordinary address for the system.
TEST_F(PortalPolicyTest, MainFrameNavigationsAreSortedByOriginPathAndScheme) {
  const std::string o = portal();
  struct Case {
    std::string url;
    bool allowed;
    std::optional<std::string> navigate;  // the dudadu:navigate payload
    bool signed_out;                      // dudadu:web-signed-out raised and the flag cleared
    bool opened;                          // handed to the system
  };
  const Case cases[] = {
      {o + "/mon-velmo/factures", true, {}, false, false},
      {o + "/dudadu/entree?ticket=x", true, {}, false, false},
      {o + "/cgv/2024", true, {}, false, false},
      {"https://other.example.test/mon-velmo/factures", false, {}, false, true},
      {"http://127.0.0.1:29300/mon-velmo/factures", false, {}, false, false},
      {o + "/dudadu/ouvrir/demandes", false, "Assistance#requests", false, false},
      {o + "/dudadu/ouvrir/aide-a-distance", false, "Assistance#remote", false, false},
      {o + "/dudadu/ouvrir/demandes/", false, {}, false, true},
      {"https://other.example.test/dudadu/ouvrir/demandes", false, {}, false, true},
      {o + "/connexion", false, {}, true, false},
      {o + "/login?retour=1", false, {}, true, false},
      {o + "/dudadu/connexion", false, {}, true, false},
      {"https://other.example.test/connexion", false, {}, false, true},
      {o + "/cgu/2024", false, {}, false, true},
      {o + "/tarifs/", false, {}, false, true},
      {o + "/api", false, {}, false, true},
      {"mailto:support@velmo.example.test", false, {}, false, true},
      {"tel:+33100000000", false, {}, false, true},
      {"data:text/html,x", false, {}, false, false},
      {"about:blank", false, {}, false, false},
      {"file:///etc/passwd", false, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Set again for each case, since a sign-in address before it has cleared the flag and a second
    // clearing would not show.
    set_signed_in(true);
    // The host and the opener keep their records across the cases, so each case is judged by what
    // was added after these two counts.
    const auto before = host->emitted().size();
    const auto opened_before = opener->opened().size();
    EXPECT_EQ(on_web_navigation(app, o, c.url), c.allowed);
    // Kept in one variable so that begin and end below belong to the same vector.
    const auto emitted = host->emitted();
    std::vector<platform::FakeWebViewHost::EmittedEvent> fresh(emitted.begin() + static_cast<long>(before),
                                                               emitted.end());
    // No case has both a navigate payload and a sign-out, so this is 0 or 1 and fresh[0] is the
    // event meant. A wrong count ends the test before fresh[0] could read an empty vector.
    const std::size_t expected_events = (c.navigate ? 1 : 0) + (c.signed_out ? 1 : 0);
    ASSERT_EQ(fresh.size(), expected_events);
    if (c.navigate) {
      EXPECT_EQ(fresh[0].event, navigate_event);
      EXPECT_EQ(fresh[0].payload, Json(*c.navigate));
      EXPECT_EQ(fresh[0].labels, std::vector<std::string>{"main"});
    }
    if (c.signed_out) {
      EXPECT_EQ(fresh[0].event, web_signed_out_event);
      EXPECT_TRUE(fresh[0].payload.is_null());
    }
    EXPECT_EQ(web_signed_in(), !c.signed_out);
    const auto opened = opener->opened();
    // The size is asserted first because back() on an empty list is undefined.
    ASSERT_EQ(opened.size(), opened_before + (c.opened ? 1 : 0));
    if (c.opened) {
      EXPECT_EQ(opened.back(), c.url);
    }
  }
}

TEST_F(PortalPolicyTest, AFailingOpenerChangesNoAnswer) {
  // Both addresses below are of the kind handed to the system, so each call meets the failing
  // opener and still has to answer with a refusal.
  opener->fail = true;
  EXPECT_FALSE(on_web_navigation(app, portal(), "https://other.example.test/"));
  EXPECT_FALSE(on_web_navigation(app, portal(), "mailto:a@b.test"));
}

TEST_F(PortalPolicyTest, SubFramesLoadPortalAddressesOnlyAndNeverReachTheSystemOrThePage) {
  sign_in();
  ASSERT_TRUE(open("/mon-velmo"));
  set_signed_in(true);
  // Counted after the view is opened, so that events raised by the opening are left out of the
  // comparison.
  const auto events = host->emitted().size();
  const std::string o = portal();
  // The last argument, false, marks a sub-frame; without it the fake plays a main-frame
  // navigation, as at the end of this test.
  EXPECT_TRUE(host->play_navigation(web_view::portal_view_label, o + "/mon-velmo/cadre", false));
  EXPECT_FALSE(host->play_navigation(web_view::portal_view_label, "https://tracker.example.test/pixel", false));
  EXPECT_FALSE(host->play_navigation(web_view::portal_view_label, "mailto:a@b.test", false));
  EXPECT_FALSE(host->play_navigation(web_view::portal_view_label, o + "/dudadu/ouvrir/demandes", false));
  EXPECT_FALSE(host->play_navigation(web_view::portal_view_label, o + "/connexion", false));
  EXPECT_TRUE(opener->opened().empty());
  EXPECT_EQ(host->emitted().size(), events);
  // The "/connexion" load above would have cleared the flag in the main frame.
  EXPECT_TRUE(web_signed_in());
  // The same addresses in the main frame do go on to the system and the page.
  EXPECT_FALSE(host->play_navigation(web_view::portal_view_label, "https://tracker.example.test/pixel"));
  // A list of exactly one address also shows that the sub-frame attempts before it left nothing
  // with the opener.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://tracker.example.test/pixel"});
}

TEST_F(PortalPolicyTest, NewWindowsAreNeverOpened) {
  const std::string o = portal();
  // Without the view, a portal address is dropped.
  on_web_new_window(app, o, o + "/mon-velmo/contrats");
  EXPECT_TRUE(opener->opened().empty());

  sign_in();
  ASSERT_TRUE(open("/mon-velmo"));
  // With the view open, the same address is loaded in that view instead of being dropped.
  host->play_new_window(web_view::portal_view_label, o + "/mon-velmo/contrats");
  ASSERT_NE(view(), nullptr);
  EXPECT_EQ(view()->navigations.back(), o + "/mon-velmo/contrats");
  EXPECT_TRUE(opener->opened().empty());

  // Deep links and sign-in pages get nothing special in a new window: the system takes them.
  for (const std::string& url :
       {o + "/dudadu/ouvrir/demandes", o + "/connexion", std::string("https://x.example.test/"),
        std::string("tel:+331"), std::string("mailto:a@b.test")}) {
    host->play_new_window(web_view::portal_view_label, url);
    EXPECT_EQ(opener->opened().back(), url);
  }
  // Plain http and about:blank are dropped here too, so the count must stand still over the next
  // two calls.
  const auto opened = opener->opened().size();
  host->play_new_window(web_view::portal_view_label, "http://x.example.test/");
  host->play_new_window(web_view::portal_view_label, "about:blank");
  EXPECT_EQ(opener->opened().size(), opened);
  // The deep link in the loop went to the system as a plain address and raised no navigate event.
  EXPECT_TRUE(events_named(navigate_event).empty());
  EXPECT_TRUE(host->window_labels().size() == 1) << "no window was made";
}

TEST_F(PortalPolicyTest, FinishedLoadsReportTheLocationAndPortalPagesMarkThePortalSignedIn) {
  const std::string o = portal();
  // The handler is called directly, without an open view. A started load neither reports a
  // location nor sets the flag.
  on_web_page_load(app, o + "/mon-velmo/compte?onglet=factures", platform::PageLoadKind::Started);
  EXPECT_TRUE(events_named(web_location_event).empty());
  EXPECT_FALSE(web_signed_in());

  // The order of these loads matters: the entry address comes while the flag is still false, to
  // show that it does not set it, and "/cgv?" comes once it is true, to show that it does not
  // clear it.
  on_web_page_load(app, o + "/dudadu/entree?ticket=x", platform::PageLoadKind::Finished);
  EXPECT_FALSE(web_signed_in()) << "the entry address is no portal page";
  on_web_page_load(app, o + "/mon-velmo/compte?onglet=factures", platform::PageLoadKind::Finished);
  EXPECT_TRUE(web_signed_in());
  on_web_page_load(app, o + "/cgv?", platform::PageLoadKind::Finished);
  EXPECT_TRUE(web_signed_in()) << "other pages leave the flag as it is";

  const auto locations = events_named(web_location_event);
  // Three finished loads give three events; the started one adds none.
  ASSERT_EQ(locations.size(), 3u);
  // The path is reported without the origin but with its query. The extra parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(locations[0].payload, (Json{{"path", "/dudadu/entree?ticket=x"}, {"title", nullptr}}));
  EXPECT_EQ(locations[1].payload, (Json{{"path", "/mon-velmo/compte?onglet=factures"}, {"title", nullptr}}));
  // Even an empty query keeps its question mark.
  EXPECT_EQ(locations[2].payload["path"], "/cgv?");
  EXPECT_EQ(locations[1].labels, std::vector<std::string>{"main"});
  EXPECT_FALSE(web_view_state(app).lock()->last_path.has_value()) << "loads never touch last_path";
}

TEST_F(PortalPolicyTest, APoisonedStateSkipsTheFlagButKeepsTheAnswers) {
  // The exception unwinds through the held lock, which poisons the state for the calls that
  // follow.
  try {
    auto held = web_view_state(app).lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  // The flag cannot be written now, yet the sign-in page is still refused and its event still
  // raised. web_signed_in() would tell nothing here, as it reads false for a state it cannot lock.
  EXPECT_FALSE(on_web_navigation(app, portal(), portal() + "/connexion"));
  EXPECT_EQ(events_named(web_signed_out_event).size(), 1u);
  // A portal page would normally set the flag; here that step is skipped and the location is still
  // reported.
  on_web_page_load(app, portal() + "/mon-velmo", platform::PageLoadKind::Finished);
  EXPECT_EQ(events_named(web_location_event).size(), 1u);
}

}  // namespace
}  // namespace velmo::account_test
