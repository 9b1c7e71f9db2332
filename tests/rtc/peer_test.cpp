// Two native peers in one process, over loopback: the page's calls as the sender (an
// offer with the data channel and a sendonly video transceiver) and the receiver (a
// recvonly transceiver answering) make them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "rtc_harness.h"
#include "support/end_with_test.h"

namespace velmo::rtc_test {
namespace {

using platform::rtc::UnitKind;

// Takes the message by value, so one shared settings object such as kLoopback can serve both peers
// unchanged.
Json with_op(Json message, const char* op) {
  message["op"] = op;
  return message;
}

// The ids of one connected pair. An id is good only together with the owner that created it: the
// sender's belong to "customer", the receiver's to "technician".
struct Link {
  std::string sender_peer;
  std::string receiver_peer;
  std::string transceiver;
  std::string track;
  std::string remote_track;
  std::string sender_channel;
  std::string receiver_channel;
  std::string offer;
};

class PeerTest : public ::testing::Test {
 protected:
  // Builds the media object with a scripted picker and loopback as its local address, then wires
  // the two owners together: what one side reports as a candidate is fed to the other side's peer.
  // The null candidate that ends gathering is recorded but not passed on.
  void SetUp() override {
    // GStreamer's task threads come from GLib's shared pool: none is kept idle, so a count
    // of threads says what is still running.
    g_thread_pool_set_max_unused_threads(0);
    platform::GstRtcOptions options;
    options.picker = picker;
    options.local_addresses = {"127.0.0.1"};
    options.log = [this](const std::string& line) { said.add("log", Json{{"line", line}}); };
    media = std::make_unique<GstRtcMedia>(options);
    media->set_event_sink([this](const std::string& owner, const Json& event) {
      events.add(owner, event);
      // Each side's candidates go to the other, as the signalling would carry them.
      if (!of_type(event, "icecandidate") || event["candidate"].is_null()) return;
      std::string other_owner;
      std::string other_peer;
      {
        // The lock covers just the lookup in peer_of, which connect fills under the same mutex. It
        // is released before the call into the media object, so no lock is held there.
        std::lock_guard hold(peers_mutex);
        other_owner = owner == "customer" ? "technician" : "customer";
        other_peer = peer_of[other_owner];
      }
      media->call(other_owner,
                  Json{{"op", "addIceCandidate"}, {"peerId", other_peer}, {"candidate", event["candidate"]}},
                  [](RtcAnswer) {});
    });
  }
  // The event sink uses events, peers_mutex and peer_of, which are declared after media and so
  // destroyed before it. Shutting down here ends the media work while they still exist.
  void TearDown() override {
    if (media) media->shutdown();
  }

  // Makes a call that has to succeed. A refusal fails the test but does not stop it: the caller
  // gets an empty object in place of the answer.
  Json ok(const std::string& owner, Json message) {
    const auto answer = call(*media, owner, message);
    EXPECT_TRUE(answer.has_value()) << message.dump() << " -> " << answer.error();
    return answer.value_or(Json::object());
  }

  // Scripts the picker's answer first, then asks for the capture, because the request is answered
  // from what the picker was given. The settings must show the source's own size and the requested
  // frame rate.
  std::string capture(int width, int height) {
    picker->will_answer(test_pattern(width, height));
    const Json track = ok("customer", {{"op", "getDisplayMedia"}, {"frameRate", 15}, {"surface", "monitor"}});
    EXPECT_EQ(track["settings"]["width"], width);
    EXPECT_EQ(track["settings"]["height"], height);
    EXPECT_EQ(track["settings"]["frameRate"], 15);
    return track.value("trackId", "");
  }

  // Takes both peers from capture to an open data channel and returns their ids. The receiver
  // accepts H264 and VP8 whatever the sender prefers, so sender_codecs decides which codec is
  // used.
  Link connect(const Json& peer_settings, const Json& sender_codecs = Json::array({"video/H264", "video/VP8"})) {
    Link link;
    link.track = capture(320, 240);
    const std::string sender = ok("customer", with_op(peer_settings, "createPeer"))["peerId"];
    const std::string receiver = ok("technician", with_op(peer_settings, "createPeer"))["peerId"];
    {
      // Has to be filled before a local description is set: from then on candidates can arrive,
      // and the sink needs the other side's peer id to deliver them.
      std::lock_guard hold(peers_mutex);
      peer_of["customer"] = sender;
      peer_of["technician"] = receiver;
    }
    link.sender_peer = sender;
    link.receiver_peer = receiver;
    link.transceiver = ok("customer", {{"op", "addTransceiver"},
                                       {"peerId", sender},
                                       {"trackId", link.track},
                                       {"direction", "sendonly"}})["transceiverId"];
    // Preferences shape the session description, so they are set on both sides before the offer
    // and the answer are made.
    ok("customer", {{"op", "setCodecPreferences"},
                    {"peerId", sender},
                    {"transceiverId", link.transceiver},
                    {"mimeTypes", sender_codecs}});
    ok("customer", {{"op", "setParameters"},
                    {"peerId", sender},
                    {"transceiverId", link.transceiver},
                    {"degradationPreference", "maintain-resolution"},
                    {"maxBitrate", 2500000}});
    ok("customer", {{"op", "setContentHint"}, {"trackId", link.track}, {"hint", "detail"}});
    // The channel is created before the offer so that the offer carries its m-line. Made later, it
    // would need a second negotiation.
    link.sender_channel = ok(
        "customer",
        {{"op", "createDataChannel"}, {"peerId", sender}, {"label", "velmo-assist"}, {"ordered", true}})["channelId"];
    // The receiver adds its transceiver before it sees the offer; the check on the track event
    // below expects the offered video to land on this one and not on a new one.
    const std::string receiving = ok("technician", {{"op", "addTransceiver"},
                                                    {"peerId", receiver},
                                                    {"trackId", nullptr},
                                                    {"direction", "recvonly"}})["transceiverId"];
    ok("technician", {{"op", "setCodecPreferences"},
                      {"peerId", receiver},
                      {"transceiverId", receiving},
                      {"mimeTypes", Json::array({"video/H264", "video/VP8"})}});
    const Json offer = ok("customer", {{"op", "createOffer"}, {"peerId", sender}, {"iceRestart", false}});
    // Every codec the sender prefers is offered.
    for (const Json& mime : sender_codecs) {
      // Drops the six characters of "video/": "video/H264" becomes "H264", looked for as
      // "H264/90000", the form an rtpmap line has with video's 90 kHz clock.
      const std::string name = mime.get<std::string>().substr(6);
      EXPECT_NE(offer.value("sdp", "").find(name + "/90000"), std::string::npos) << name;
    }
    EXPECT_NE(offer.value("sdp", "").find("a=group:BUNDLE"), std::string::npos);
    link.offer = offer.value("sdp", "");
    // The order is that of the offer/answer exchange: the offer is local to the sender, then
    // remote to the receiver; the answer is made only after that and goes back the other way.
    ok("customer", {{"op", "setLocalDescription"}, {"peerId", sender}, {"type", "offer"}, {"sdp", offer["sdp"]}});
    ok("technician", {{"op", "setRemoteDescription"}, {"peerId", receiver}, {"type", "offer"}, {"sdp", offer["sdp"]}});
    // The received track is announced when the remote offer is applied, before any answer exists.
    // Its id comes only from this event.
    const auto track_event =
        events.wait_for("technician", [&](const Json& e) { return of_type(e, "track") && e["peerId"] == receiver; });
    EXPECT_TRUE(track_event.has_value());
    if (track_event) {
      link.remote_track = (*track_event)["trackId"];
      EXPECT_EQ((*track_event)["transceiverId"], receiving);
    }
    const Json answer = ok("technician", {{"op", "createAnswer"}, {"peerId", receiver}});
    ok("technician", {{"op", "setLocalDescription"}, {"peerId", receiver}, {"type", "answer"}, {"sdp", answer["sdp"]}});
    ok("customer", {{"op", "setRemoteDescription"}, {"peerId", sender}, {"type", "answer"}, {"sdp", answer["sdp"]}});
    for (const auto& [owner, peer] : {std::pair{"customer", sender}, std::pair{"technician", receiver}}) {
      // Both ends have to report the connection, matched by peer id, as one side can be connected
      // before the other.
      EXPECT_TRUE(events.wait_for(owner,
                                  [&](const Json& e) {
                                    return of_type(e, "connectionstatechange") && e["state"] == "connected" &&
                                           e["peerId"] == peer;
                                  }))
          << owner << " never connected";
    }
    EXPECT_TRUE(events.wait_for(
        "customer", [&](const Json& e) { return of_type(e, "channelopen") && e["channelId"] == link.sender_channel; }));
    // The receiver creates no channel itself: it learns the id from the announcement, together
    // with the label and ordering the sender chose.
    const auto announced = events.wait_for(
        "technician", [&](const Json& e) { return of_type(e, "datachannel") && e["peerId"] == receiver; });
    EXPECT_TRUE(announced.has_value());
    if (announced) {
      EXPECT_EQ((*announced)["label"], "velmo-assist");
      EXPECT_EQ((*announced)["ordered"], true);
      link.receiver_channel = (*announced)["channelId"];
    }
    return link;
  }

  // The first text holds quotes, braces and a non-ASCII letter, so it shows that a message inside
  // the JSON events arrives unaltered. The ids are matched too, which keeps another connection's
  // messages from counting.
  void expect_text_both_ways(const Link& link) {
    ok("customer", {{"op", "sendData"},
                    {"peerId", link.sender_peer},
                    {"channelId", link.sender_channel},
                    {"text", "{\"kind\":\"hello\",\"é\":1}"}});
    ok("technician",
       {{"op", "sendData"}, {"peerId", link.receiver_peer}, {"channelId", link.receiver_channel}, {"text", "pong"}});
    EXPECT_TRUE(events.wait_for("technician", [&](const Json& e) {
      return of_type(e, "channelmessage") && e["peerId"] == link.receiver_peer &&
             e["channelId"] == link.receiver_channel && e["text"] == "{\"kind\":\"hello\",\"é\":1}";
    }));
    EXPECT_TRUE(events.wait_for("customer", [&](const Json& e) {
      return of_type(e, "channelmessage") && e["peerId"] == link.sender_peer && e["text"] == "pong";
    }));
  }

  // The first configuration the receiver gets of `width`, and a key unit after it.
  void expect_video(const Link& link, const std::string& codec_prefix, int width, int height) {
    // Configurations of another width are passed over. After a source switch, units of the old
    // size may still be waiting, and they must not satisfy the check for the new one.
    const auto configuration = poll_until(*media, "technician", link.remote_track, [&](const Record& record) {
      if (record.kind != UnitKind::Configuration) return false;
      const auto value = parse_json_strict(record.payload);
      return value && (*value)["codedWidth"] == width;
    });
    ASSERT_TRUE(configuration.has_value()) << "no configuration of width " << width;
    const auto value = parse_json_strict(configuration->payload);
    // rfind from position 0 is a prefix test: "avc1.42" accepts that profile at whatever
    // constraints and level the encoder chose.
    EXPECT_EQ((*value)["codec"].get<std::string>().rfind(codec_prefix, 0), 0u) << configuration->payload;
    EXPECT_EQ((*value)["codedHeight"], height);
    if (codec_prefix == "avc1") {
      EXPECT_FALSE((*value)["description"].get<std::string>().empty());
    }
    // A decoder can start only at a key unit, so a configuration without one after it would still
    // show no picture.
    EXPECT_TRUE(poll_until(*media, "technician", link.remote_track, [](const Record& record) {
      return record.kind == UnitKind::Key && !record.payload.empty();
    }));
  }

  // Closes both peers before stopping the capture that feeds the sender. Each call goes through
  // ok, so repeating a close or a stop must be answered as a success, not as an unknown id.
  // Captures other than the link's own are left to the test.
  void close(const Link& link) {
    ok("customer", {{"op", "closePeer"}, {"peerId", link.sender_peer}});
    ok("technician", {{"op", "closePeer"}, {"peerId", link.receiver_peer}});
    ok("customer", {{"op", "stopTrack"}, {"trackId", link.track}});
    // Idempotent.
    ok("customer", {{"op", "closePeer"}, {"peerId", link.sender_peer}});
    ok("customer", {{"op", "stopTrack"}, {"trackId", link.track}});
  }

  // Shared with the media object, so a test can script further answers after SetUp has handed it
  // over.
  std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
  std::unique_ptr<GstRtcMedia> media;
  EventLog events;
  EventLog said;  // the stand-in's log lines, as {"line"}
  // Guards peer_of, which connect writes and the event sink reads.
  std::mutex peers_mutex;
  // The current peer id by owner, used to find where a candidate goes.
  std::map<std::string, std::string> peer_of;
};

// No servers, so the peers have just their local addresses to connect with; max-bundle puts video
// and data on one transport.
const Json kLoopback{{"iceServers", Json::array()}, {"bundlePolicy", "max-bundle"}};

TEST_F(PeerTest, TwoPeersConnectOverLoopbackAndTalkBothWays) {
  const Link link = connect(kLoopback);
  expect_text_both_ways(link);
  // Candidates name their m-line both ways, and gathering ends with a null candidate.
  const auto candidate = events.wait_for(
      "customer", [](const Json& e) { return of_type(e, "icecandidate") && !e["candidate"].is_null(); });
  ASSERT_TRUE(candidate.has_value());
  // The candidate's sdpMid has to be a mid that the offer really contains, or the other side could
  // not tell which m-line it belongs to.
  EXPECT_NE(link.offer.find("a=mid:" + (*candidate)["candidate"]["sdpMid"].get<std::string>()), std::string::npos);
  // With everything bundled, the first m-line carries the one transport, hence index 0.
  EXPECT_EQ((*candidate)["candidate"]["sdpMLineIndex"], 0);
  EXPECT_EQ((*candidate)["candidate"]["candidate"].get<std::string>().rfind("candidate:", 0), 0u);
  EXPECT_NE((*candidate)["candidate"]["candidate"].get<std::string>().find("127.0.0.1"), std::string::npos);
  EXPECT_TRUE(events.wait_for("customer",
                              [](const Json& e) { return of_type(e, "icecandidate") && e["candidate"].is_null(); }));
  close(link);
  // Read once, without waiting: the pipelines have to be gone by the time the closing calls are
  // answered.
  EXPECT_EQ(media->live_pipelines(), 0u);
}

TEST_F(PeerTest, TheSenderDeliversH264UnitsAndASourceSwitchResizesWithoutNegotiation) {
  const Link link = connect(kLoopback);
  expect_video(link, "avc1.42", 320, 240);
  // Both sizes are whole macroblocks of 16 pixels (320 × 240 is 20 × 15, 480 × 272 is 30 × 17), so
  // the coded size equals the picture's.
  const std::string wider = capture(480, 272);
  // No offer or answer follows, so the new size can reach the receiver only in the stream itself,
  // as a new configuration.
  ok("customer",
     {{"op", "replaceTrack"}, {"peerId", link.sender_peer}, {"transceiverId", link.transceiver}, {"trackId", wider}});
  expect_video(link, "avc1.42", 480, 272);
  // close stops the link's first track, not this second capture, so it is stopped here.
  ok("customer", {{"op", "stopTrack"}, {"trackId", wider}});
  close(link);
}

TEST_F(PeerTest, Vp8IsTheFallbackWhenTheSenderPrefersIt) {
  // With VP8 alone in the sender's list, the receiver's own preference for H264 has nothing to
  // match.
  const Link link = connect(kLoopback, Json::array({"video/VP8"}));
  expect_video(link, "vp8", 320, 240);
  close(link);
}

TEST_F(PeerTest, ASenderThatFailsMidShareEndsItsTrackAndSaysWhichElementRefused) {
  const Link link = connect(kLoopback);
  expect_video(link, "avc1.42", 320, 240);
  // A picture beyond every H.264 level the sender offers (5,120 × 2,880 is 57,600
  // macroblocks, level 5.2 takes 36,864): the payloader refuses the encoder's stream and
  // the sending branch stops inside the running pipeline, as a 1,400 × 900 screen did
  // when 3.1 was offered.
  const std::string huge = capture(5120, 2880);
  ok("customer",
     {{"op", "replaceTrack"}, {"peerId", link.sender_peer}, {"transceiverId", link.transceiver}, {"trackId", huge}});
  // The event must name the track now being sent, not the one the connection began with.
  EXPECT_TRUE(events.wait_for("customer", [&](const Json& e) {
    return of_type(e, "trackended") && e["trackId"] == huge;
  })) << "the page was not told";
  // The line has to carry both the track and the peer id, so that a failure in the log can be tied
  // to one connection.
  const auto line = said.wait_for("log", [&](const Json& e) {
    const std::string text = e["line"];
    return text.find(huge) != std::string::npos && text.find(link.sender_peer) != std::string::npos;
  });
  ASSERT_TRUE(line.has_value()) << "nothing said of the failure";
  const std::string text = (*line)["line"];
  EXPECT_NE(text.find("not-negotiated"), std::string::npos) << text;
  // It names the branch's element that stopped, and GStreamer's message.
  const std::size_t named = text.find("stopped: ");
  ASSERT_NE(named, std::string::npos) << text;
  // Cuts out the element's name: 9 is the length of "stopped: ", and the name runs to the next
  // colon. From "stopped: x264enc0: ..." this takes "x264enc0".
  const std::string element = text.substr(named + 9, text.find(':', named + 9) - named - 9);
  // Compared by prefix, because GStreamer adds a number to the names it gives. Which element stops
  // first is not fixed, and either H.264 encoder may be in use, so each candidate of the branch is
  // accepted.
  EXPECT_TRUE(element.starts_with("appsrc") || element.starts_with("videoconvert") || element.starts_with("queue") ||
              element.starts_with("x264enc") || element.starts_with("openh264enc") || element.starts_with("rtph264pay"))
      << text;
  EXPECT_NE(text.find("Internal data stream error"), std::string::npos) << text;
  // Once: the branch's other elements saying the same add nothing.
  const auto lines = said.of("log");
  // Counts the log lines that name the sender's peer. Several elements can report the same stop,
  // and exactly one line may come of it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const Json& e) {
                            return e["line"].get<std::string>().find(link.sender_peer) != std::string::npos;
                          }),
            1);
  // The capture is stopped; the first one, no longer sent, goes on until stopped.
  const auto ended = [&](const std::string& track) {
    for (const Json& e : events.of("customer")) {
      if (of_type(e, "trackended") && e["trackId"] == track) return true;
    }
    return false;
  };
  EXPECT_FALSE(ended(link.track));
  // The track has already ended by itself; stopping it must still be answered as a success.
  ok("customer", {{"op", "stopTrack"}, {"trackId", huge}});
  close(link);
  EXPECT_EQ(media->live_pipelines(), 0u);
}

TEST_F(PeerTest, ClosingLeavesNoPipelineAndNoThread) {
  // A first connection brings up what GStreamer keeps for the process (its registry, the
  // clocks); what a connection starts must then all go with it.
  close(connect(kLoopback));
  // Waits until the thread count falls to the target or 20 seconds pass, and returns the last
  // count, so that a timeout shows up in the caller's comparison. GLib's idle pool threads are
  // released on each round, as they would otherwise be counted.
  const auto settle = [](std::size_t target) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (thread_count() > target && std::chrono::steady_clock::now() < deadline) {
      g_thread_pool_stop_unused_threads();
      std::this_thread::yield();
    }
    return thread_count();
  };
  // Taken after one whole connection has come and gone, so what GStreamer keeps for the process is
  // part of the baseline.
  const std::size_t before = thread_count();
  const Link link = connect(kLoopback);
  expect_text_both_ways(link);
  // Shows that a connection does start threads; without this the comparison after closing could
  // pass without proving anything.
  EXPECT_GT(thread_count(), before);
  EXPECT_GE(media->live_pipelines(), 3u);  // one capture, two peers
  close(link);
  EXPECT_EQ(media->live_pipelines(), 0u);
  EXPECT_LE(settle(before), before);
  // The stand-in's own worker goes at shutdown.
  media->shutdown();
  // At least one thread fewer than the baseline: the worker was running when the baseline was
  // taken. TearDown calls shutdown again, so a second call has to be harmless.
  EXPECT_LT(settle(before - 1), before);
}

TEST_F(PeerTest, ClosingAnOwnerEndsItsObjectsAndItsReceivedTracks) {
  const Link link = connect(kLoopback);
  media->close_owner("technician");
  // The owner's received track answers as ended, its peer is gone (no event is sent).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  platform::RtcVideoPoll answer;
  // Units that arrived before the owner was closed may still be handed out, so polling goes on
  // until the answer is something else or ten seconds are over.
  do {
    answer = poll(*media, "technician", link.remote_track, -1);
  } while (answer.kind == platform::RtcVideoPoll::Kind::Units && std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(answer.kind, platform::RtcVideoPoll::Kind::Units);
  // The peer id was valid a moment ago, so the refusal comes from closing the owner. Errors begin
  // with the name of the browser's exception, which is what the prefix checks.
  const auto refused =
      call(*media, "technician",
           {{"op", "sendData"}, {"peerId", link.receiver_peer}, {"channelId", link.receiver_channel}, {"text", "x"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("InvalidStateError: ", 0), 0u);
  media->close_owner("customer");
  // close_owner gives no answer to wait for, so the count is polled until it reaches zero.
  const auto gone = std::chrono::steady_clock::now() + 10s;
  while (media->live_pipelines() > 0 && std::chrono::steady_clock::now() < gone) std::this_thread::yield();
  EXPECT_EQ(media->live_pipelines(), 0u);
}

// Compares the H264 fmtp line in the capabilities with the one in a real offer. No codec
// preferences are set here, so the offer shows the defaults. The two are compared as sets, since
// the order of parameters carries no meaning.
TEST_F(PeerTest, TheCapabilitiesSayWhatTheOfferOffers) {
  const Json capabilities = ok("customer", {{"op", "capabilities"}});
  std::string line;
  for (const Json& codec : capabilities["codecs"]) {
    if (codec["mimeType"] == "video/H264") line = codec.value("sdpFmtpLine", "");
  }
  const std::string track = capture(64, 64);
  const std::string peer = ok("customer", with_op(kLoopback, "createPeer"))["peerId"];
  ok("customer", {{"op", "addTransceiver"}, {"peerId", peer}, {"trackId", track}, {"direction", "sendonly"}});
  const std::string sdp = ok("customer", {{"op", "createOffer"}, {"peerId", peer}, {"iceRestart", false}})["sdp"];
  // The H.264 payload's fmtp line in the offer, parameter by parameter.
  const auto parameters = [](std::string text) {
    std::set<std::string> out;
    for (std::size_t at = 0; at <= text.size();) {
      // For the last parameter find gives npos, which min turns into the end of the text. Then at
      // becomes size + 1 and the loop ends.
      const std::size_t end = std::min(text.find(';', at), text.size());
      // Trimming drops the '\r' that ends an SDP line: "a=1; b=2\r" gives "a=1" and "b=2".
      std::string item = text.substr(at, end - at);
      while (!item.empty() && (item.back() == '\r' || item.back() == ' ')) item.pop_back();
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      if (!item.empty()) out.insert(item);
      at = end + 1;
    }
    return out;
  };
  const std::size_t rtpmap = sdp.find(" H264/90000");
  ASSERT_NE(rtpmap, std::string::npos) << sdp;
  // Goes back from the codec name to the start of its line and skips the 9 characters of
  // "a=rtpmap:". In "a=rtpmap:96 H264/90000" that leaves the payload number "96".
  const std::size_t start = sdp.rfind("a=rtpmap:", rtpmap) + 9;
  const std::string payload = sdp.substr(start, rtpmap - start);
  const std::size_t fmtp = sdp.find("a=fmtp:" + payload + " ");
  ASSERT_NE(fmtp, std::string::npos) << sdp;
  // Skips "a=fmtp:" and the space, 8 characters, plus the payload number: for "96" the parameters
  // begin 10 characters in.
  const std::size_t from = fmtp + 8 + payload.size();
  const std::set<std::string> offered = parameters(sdp.substr(from, sdp.find('\n', from) - from));
  // The last byte is the level times ten, in hexadecimal: 0x32 is 50, level 5.0.
  EXPECT_TRUE(offered.contains("profile-level-id=42e032")) << sdp;
  EXPECT_EQ(parameters(line), offered) << line;
  ok("customer", {{"op", "closePeer"}, {"peerId", peer}});
  ok("customer", {{"op", "stopTrack"}, {"trackId", track}});
}

TEST_F(PeerTest, ObjectsOfAnotherViewAreNotReachable) {
  const std::string track = capture(320, 240);
  const std::string peer = ok("customer", with_op(kLoopback, "createPeer"))["peerId"];
  // The peer exists, but under the other owner. The refusal has the same name as for a closed
  // peer, so a view cannot tell a foreign id from one that is gone.
  const auto foreign = call(*media, "technician", {{"op", "createOffer"}, {"peerId", peer}, {"iceRestart", false}});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().rfind("InvalidStateError: ", 0), 0u);
  EXPECT_EQ(poll(*media, "technician", track, -1).kind, platform::RtcVideoPoll::Kind::NotFound);
  // A bad server address is refused when the peer is created, with a different error name than an
  // unknown object gets.
  const auto bad = call(*media, "customer", {{"op", "createPeer"}, {"iceServers", Json::array({{{"urls", "ftp:x"}}})}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("InvalidAccessError: ", 0), 0u);
  ok("customer", {{"op", "closePeer"}, {"peerId", peer}});
  ok("customer", {{"op", "stopTrack"}, {"trackId", track}});
}

TEST(RtcCaptureRefusalTest, CancelAndNoX11SessionAnswerAsABrowser) {
  auto picker = std::make_shared<ScriptedPicker>();
  // An empty answer stands for a user who closes the picker without choosing.
  picker->will_answer(std::nullopt);
  {
    platform::GstRtcOptions options;
    options.picker = picker;
    GstRtcMedia media(options);
    const auto cancelled = call(media, "main", {{"op", "getDisplayMedia"}, {"frameRate", 15}, {"surface", nullptr}});
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().rfind("NotAllowedError: ", 0), 0u);
  }
  platform::GstRtcOptions wayland;
  wayland.picker = picker;
  wayland.capture_possible = false;
  GstRtcMedia media(wayland);
  // The picker has a good source ready, so the refusal below can come only from capture_possible
  // being false.
  picker->will_answer(test_pattern(64, 64));
  const auto refused = call(media, "main", {{"op", "getDisplayMedia"}, {"frameRate", 15}, {"surface", "monitor"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("NotSupportedError: ", 0), 0u);
  EXPECT_EQ(media.live_pipelines(), 0u);
}

// Holds each pick open until the test answers it, as a user who has not chosen yet.
class HeldPicker final : public platform::ScreenPicker {
 public:
  // Keeps the callback instead of calling it. The request stays open until answer is called, which
  // lets a test do other things in between.
  void pick(const platform::PickRequest& request,
            std::function<void(std::optional<platform::CaptureSource>)> done) override {
    owner = request.owner;
    pending = std::move(done);
  }
  // Just records the owner. The pending callback is kept on purpose, so that a choice can still
  // arrive after the cancel.
  void cancel(const std::string& gone) override { cancelled.push_back(gone); }
  void answer(std::optional<platform::CaptureSource> source) {
    // The callback is moved out and pending cleared before it runs, so a new pick made from inside
    // it would not be wiped, and a second answer does nothing.
    auto done = std::move(pending);
    pending = nullptr;
    if (done) done(std::move(source));
  }
  std::string owner;
  std::function<void(std::optional<platform::CaptureSource>)> pending;
  std::vector<std::string> cancelled;
};

TEST(RtcCaptureRefusalTest, APageThatGoesWhileThePickerIsOpenStartsNoCapture) {
  auto picker = std::make_shared<HeldPicker>();
  platform::GstRtcOptions options;
  options.picker = picker;
  GstRtcMedia media(options);
  const auto ask = [&] {
    // The promise is shared because it cannot be copied, while the callback holding it may be, and
    // because the reply can come after this lambda has returned.
    auto answer = std::make_shared<std::promise<RtcAnswer>>();
    media.call("main", {{"op", "getDisplayMedia"}, {"frameRate", 15}, {"surface", "monitor"}},
               [answer](RtcAnswer reply) { answer->set_value(std::move(reply)); });
    return answer->get_future();
  };
  auto first = ask();
  // Nothing waits here: the pick has to be made before the call returns.
  ASSERT_TRUE(picker->pending) << "no picker opened";
  EXPECT_EQ(picker->owner, "main");
  media.close_owner("other");
  // The picker is told of any owner that closes, even one without a pick of its own; the name lets
  // it leave the request of "main" alone.
  EXPECT_EQ(picker->cancelled, std::vector<std::string>{"other"});
  // The page is reloaded: its picker is told to close...
  media.close_owner("main");
  EXPECT_EQ(picker->cancelled, (std::vector<std::string>{"other", "main"}));
  // ...and a choice that still comes (the click that raced the reload) starts nothing.
  picker->answer(test_pattern(64, 64));
  // The late choice must still settle the page's request, as a refusal, and not leave it
  // unanswered.
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  const RtcAnswer dropped = first.get();
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().rfind("NotAllowedError: ", 0), 0u);
  // The worker's queue is empty once a later call is answered: nothing was started on it.
  EXPECT_TRUE(call(media, "main", {{"op", "stopTrack"}, {"trackId", "track-0"}}).has_value());
  EXPECT_EQ(media.live_pipelines(), 0u);
  // The next page of the same view shares as usual.
  auto second = ask();
  // The same choice as before now starts a capture, so closing the owner dropped the old request
  // without barring the name "main" from later ones.
  picker->answer(test_pattern(64, 64));
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  const RtcAnswer shared = second.get();
  ASSERT_TRUE(shared.has_value()) << shared.error();
  EXPECT_EQ(media.live_pipelines(), 1u);
  EXPECT_TRUE(call(media, "main", {{"op", "stopTrack"}, {"trackId", (*shared)["trackId"]}}).has_value());
  EXPECT_EQ(media.live_pipelines(), 0u);
}

// ---- Through a relay ----

// Debian's coturn on 127.0.0.1 with one generated user, for the length of a test.
class LoopbackRelay {
 public:
  // Starts turnserver as a child process and returns once it accepts connections, has exited, or
  // 15 seconds have passed. It does not throw or fail the test itself: the caller has to check
  // ready.
  LoopbackRelay() {
    port_ = free_port();
    password_ = "pw-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
    const std::string listening = "--listening-port=" + std::to_string(port_);
    const std::string user = "--user=velmo:" + password_;
    // Read before the fork, because in the child getpid would give the child's own id.
    const pid_t test_process = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      test_support::end_with_test(test_process);
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) {
        dup2(quiet, 1);
        dup2(quiet, 2);
      }
      // The relay's ports follow its listening port: with 40000, they are 40001 to 40040.
      const std::string min_port = "--min-port=" + std::to_string(port_ + 1);
      const std::string max_port = "--max-port=" + std::to_string(port_ + 40);
      // Loopback peers have to be allowed explicitly, since coturn refuses them by default and
      // both peers are on 127.0.0.1. The list ends in a typed null pointer, as a variadic call
      // requires.
      execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", listening.c_str(),
             min_port.c_str(), max_port.c_str(), user.c_str(), "--realm=velmo.test", "--lt-cred-mech", "--no-tls",
             "--no-dtls", "--no-cli", "--allow-loopback-peers", "--no-stun-backward-compatibility", "--log-file=stdout",
             "--simple-log", "--pidfile=/dev/null", static_cast<char*>(nullptr));
      // Reached only if exec failed, for instance when turnserver is not installed. _exit skips
      // the exit handlers and buffers copied from the test process, which exit would run and write
      // a second time.
      _exit(127);
    }
    // Ready once it takes TCP connections on its port.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
      // A new socket for each try, because one whose connect has failed cannot be relied on for
      // another.
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ready_ = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(probe);
      if (!ready_) std::this_thread::yield();
      // With WNOHANG this gives 0 while the child runs and its id once it has exited, so a failed
      // start ends the wait early. The child is then reaped, and pid_ is reset to keep the
      // destructor from signalling an id that may belong to another process.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
  }
  ~LoopbackRelay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& password() const { return password_; }

 private:
  // Binds to port 0, so the kernel chooses; getsockname then reads the choice, and closing the
  // socket frees the port for the relay.
  static int free_port() {
    // A port the kernel hands out, with room for the relay's own range after it.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t size = sizeof address;
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
      ::close(probe);
      const int port = ntohs(address.sin_port);
      // Below 65000 the 40 relay ports still fit: 64999 + 40 is 65039, under the limit of 65535.
      if (port < 65000) return port;
    }
    return 40000;
  }

  // -1 means there is no child to stop.
  pid_t pid_ = -1;
  int port_ = 0;
  std::string password_;
  bool ready_ = false;
};

TEST_F(PeerTest, ARelayOnlyConnectionCarriesVideoAndTheDataChannel) {
  LoopbackRelay relay;
  ASSERT_TRUE(relay.ready()) << "turnserver did not start";
  // The user name and credential must match what the relay was started with. The "relay" policy
  // keeps direct candidates out, which would otherwise connect the peers without the relay.
  const Json settings{
      {"iceServers",
       Json::array({{{"urls", Json::array({"turn:127.0.0.1:" + std::to_string(relay.port()) + "?transport=udp"})},
                     {"username", "velmo"},
                     {"credential", relay.password()}}})},
      {"bundlePolicy", "max-bundle"},
      {"iceTransportPolicy", "relay"}};
  const Link link = connect(settings);
  expect_text_both_ways(link);
  expect_video(link, "avc1.42", 320, 240);
  // Only relayed candidates were given.
  for (const char* owner : {"customer", "technician"}) {
    for (const Json& event : events.of(owner)) {
      if (!of_type(event, "icecandidate") || event["candidate"].is_null()) continue;
      EXPECT_NE(event["candidate"]["candidate"].get<std::string>().find("typ relay"), std::string::npos)
          << event.dump();
    }
  }
  close(link);
}

}  // namespace
}  // namespace velmo::rtc_test
