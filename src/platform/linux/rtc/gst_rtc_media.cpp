/*
 * Runs WebRTC connections and screen captures on GStreamer for pages that speak JSON operations.
 * Most operations are queued to one worker thread, which changes the pipelines and replies;
 * GStreamer's own threads report back as events to the sink, and pipeline errors return to the
 * worker as tasks. A captured frame goes from its pipeline's appsink into the appsrc of each
 * sender that shares it, then through an encoder into webrtcbin. Received video ends in a queue
 * the page polls. One mutex guards the shared maps, and each connection and track has its own.
 */
#include "platform/linux/rtc/gst_rtc_media.h"

#define GST_USE_UNSTABLE_API
#include <X11/Xlib.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/rtc/ice_servers.h"
#include "platform/linux/x11_window_watch.h"
#include "platform/linux/rtc/video_units.h"

namespace velmo::platform {

using rtc::VideoQueue;
using Clock = std::chrono::steady_clock;

namespace {

// Goes both into the capture caps and into the settings told to the page, so the two agree. The
// encoders' key frame distance of 60 frames is four seconds at this rate.
constexpr int kFrameRate = 15;
// In bits per second, used until setParameters names another limit.
constexpr unsigned kDefaultMaxBitrate = 2'500'000;
// The longest the worker waits for webrtcbin's answer or a capture's first frame.
constexpr auto kPromiseLimit = std::chrono::seconds(10);
constexpr auto kFirstFrameLimit = std::chrono::seconds(5);
// Also the longest the worker sleeps while a window is shared, as the next check bounds its wait.
constexpr auto kWindowCheckPeriod = std::chrono::milliseconds(250);
// How long a new capture waits for the running ones to stop between two frames: a frame of
// the whole screen takes milliseconds, and a busy machine may stretch it a long way.
constexpr auto kCaptureHoldLimit = std::chrono::milliseconds(3000);
// H.264 as offered: constrained baseline (Chromium refuses an answer to anything else from
// us) at level 5.0. rtph264pay refuses an encoder stream above the offered level, and a
// 1400×900 screen is beyond 3.1; level asymmetry lets the other side answer its own level.
constexpr const char* kH264ProfileLevel = "42e032";

// A missing member and one that is not a string both read as empty, so callers treat the empty
// text as "not given" and need no check of their own.
std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The names passed here are those of DOMException, which a page's script expects from the WebRTC
// calls.
std::unexpected<std::string> fail(std::string_view name, std::string_view message) {
  return std::unexpected(rtc_error(name, message));
}

// Unknown or empty text gives nullopt, and the callers turn that into an error rather than picking
// a direction of their own.
std::optional<GstWebRTCRTPTransceiverDirection> direction_of(std::string_view text) {
  if (text == "sendonly") return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  if (text == "recvonly") return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  if (text == "sendrecv") return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  if (text == "inactive") return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  return std::nullopt;
}

// Decides how a transceiver is made: one that sends gets a sink pad of webrtcbin, one that does
// not is added by signal. "sendrecv" counts here and in receives() alike.
bool sends(GstWebRTCRTPTransceiverDirection direction) {
  return direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY ||
         direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
}

bool receives(GstWebRTCRTPTransceiverDirection direction) {
  return direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY ||
         direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
}

// The words are those of the page's RTCPeerConnectionState. The switch has no default, so a
// compiler can point at an enum value left out; such a value would come out as "new".
const char* connection_state_name(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "new";
}

// A table apart from the one above because ICE has states of its own, "checking" and "completed",
// that the connection state lacks.
const char* ice_state_name(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "new";
}

// Asks the registry without making an element. The lookup returns a reference, which has to be
// given back.
bool has_factory(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

// The caps a transceiver offers or accepts, in the page's order. An offer names its
// payload types; what a receiver accepts leaves them to the offer.
GstCaps* codec_caps(const std::vector<std::string>& mimes, bool with_payload) {
  // The caller owns the result. Names that are not known here are skipped, so the caps can come
  // out empty; setCodecPreferences checks for that. With both default names and `with_payload`,
  // the result has two structures: H264 at payload type 96, then VP8 at 97.
  GstCaps* caps = gst_caps_new_empty();
  for (const std::string& mime : mimes) {
    GstStructure* structure = nullptr;
    // MIME types ignore case, so "video/h264" matches too.
    if (g_ascii_strcasecmp(mime.c_str(), "video/H264") == 0) {
      structure =
          gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                            "H264", "clock-rate", G_TYPE_INT, 90000, "packetization-mode", G_TYPE_STRING, "1",
                            "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
      // 96 and 97 lie in RTP's dynamic range (96 to 127) and must differ, since one m-line can
      // list both codecs. The profile is named along with the number; a receiver's caps leave it
      // out and so do not narrow what the other side may offer.
      if (with_payload) {
        gst_structure_set(structure, "payload", G_TYPE_INT, 96, "profile-level-id", G_TYPE_STRING, kH264ProfileLevel,
                          "level-asymmetry-allowed", G_TYPE_STRING, "1", nullptr);
      }
    } else if (g_ascii_strcasecmp(mime.c_str(), "video/VP8") == 0) {
      structure =
          gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "VP8",
                            "clock-rate", G_TYPE_INT, 90000, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, nullptr);
      if (with_payload) gst_structure_set(structure, "payload", G_TYPE_INT, 97, nullptr);
    }
    // The caps take the structure over, so it is not freed here.
    if (structure != nullptr) gst_caps_append_structure(caps, structure);
  }
  return caps;
}

// Waits for webrtcbin's answer; the reply structure (owned by the promise) or an error.
struct PromiseResult {
  GstPromise* promise = nullptr;
  // Points into the promise and is valid only as long as this object lives: read or copy from it
  // before the result goes out of scope.
  const GstStructure* reply = nullptr;
  // Empty together with a null reply means that the promise was answered without any data. Setting
  // a description takes that as success, creating one as failure.
  std::string error;
  ~PromiseResult() {
    if (promise != nullptr) gst_promise_unref(promise);
  }
};

// Blocks the calling thread until the promise is answered or interrupted, then fills in either
// `reply` or `error`. Expects `result.promise` to be set. A helper thread counts the time; it
// works on this function's locals, so it has to be joined before the return.
void wait_promise(PromiseResult& result) {
  // gst_promise_wait has no limit: an interrupt after the limit ends it.
  GstPromise* promise = result.promise;
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, kPromiseLimit, [&] { return done.load(); })) gst_promise_interrupt(promise);
  });
  const GstPromiseResult outcome = gst_promise_wait(promise);
  {
    // The flag is set under the mutex although it is atomic. Otherwise the watchdog could test it,
    // find it false and start waiting just after the notify, and the join below would last the
    // full ten seconds.
    std::lock_guard hold(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  // An interrupted promise ends up here, as does one that expired without an answer.
  if (outcome != GST_PROMISE_RESULT_REPLIED) {
    result.error = "no answer from the connection";
    return;
  }
  result.reply = gst_promise_get_reply(promise);
  if (result.reply == nullptr) return;
  GError* error = nullptr;
  // webrtcbin reports a refusal as a normal reply with an "error" field. The GError read from it
  // is a copy, so it is freed here; a field without a usable error still gives a text, since
  // callers test for an empty one.
  if (gst_structure_has_field(result.reply, "error")) {
    gst_structure_get(result.reply, "error", G_TYPE_ERROR, &error, nullptr);
    result.error = error != nullptr ? error->message : "refused";
    if (error != nullptr) g_error_free(error);
  }
}

// "<element>: <message> (<details>)" of an error message, as a log line says it.
std::string error_text(GstMessage* message) {
  // The parse hands out copies of both the error and the details, freed below. For an element
  // x264enc0 the text reads "x264enc0: message (details)", without the brackets when there are no
  // details.
  GError* error = nullptr;
  gchar* details = nullptr;
  gst_message_parse_error(message, &error, &details);
  const char* element = GST_MESSAGE_SRC_NAME(message);
  std::string text = element != nullptr ? element : "?";
  text += ": ";
  text += error != nullptr ? error->message : "error";
  if (details != nullptr) text += std::string(" (") + details + ")";
  if (error != nullptr) g_error_free(error);
  g_free(details);
  return text;
}

// Copies the text out and leaves the description to the caller.
std::string sdp_text(const GstWebRTCSessionDescription* description) {
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The X errors of the captures' own display connections (a window that went away under
// ximagesrc) must not end the program, as Xlib's default handler would; GDK's connection
// keeps GDK's handler.
Display* g_gdk_display = nullptr;
// Xlib has one error handler for the whole process, so the one in place before is kept to pass
// GDK's errors on to.
XErrorHandler g_previous_handler = nullptr;

// Returning 0 drops the error; Xlib ignores the value itself. Without a UI display there is
// nothing to compare with, and an error of any connection is dropped.
int capture_error_handler(Display* display, XErrorEvent* event) {
  if (display == g_gdk_display && g_previous_handler != nullptr) return g_previous_handler(display, event);
  return 0;
}

// Holds running captures between two frames: a blocking probe on each one's source pad
// stops its streaming thread at its next frame, which ximagesrc pushes after its grab of
// the server has ended.
class CaptureHold {
 public:
  // Takes over the references to the pads. Each probe gets a shared pointer of its own to the
  // gate, on the heap, so a callback that is still running when this object goes finds the gate
  // alive; forget_gate deletes that pointer when GStreamer lets the probe go.
  explicit CaptureHold(std::vector<GstPad*> pads) : pads_(std::move(pads)), gate_(std::make_shared<Gate>()) {
    for (GstPad* pad : pads_) {
      probes_.push_back(gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, on_blocked,
                                          new std::shared_ptr<Gate>(gate_), forget_gate));
    }
  }
  // After an explicit release() the lists are empty and this does nothing.
  ~CaptureHold() { release(); }
  CaptureHold(const CaptureHold&) = delete;
  CaptureHold& operator=(const CaptureHold&) = delete;

  // Whether every capture stopped at its pad within `limit`.
  bool wait(std::chrono::milliseconds limit) {
    // With no pads the condition is 0 >= 0 and the wait ends at once, which is the normal case for
    // the first screen capture.
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, limit, [&] { return gate_->blocked.size() >= pads_.size(); });
  }

  // Lets the captures go on.
  void release() {
    // Removing a blocking probe wakes the streaming thread that stands in it. An id of 0 means no
    // probe was installed; the pad's reference is dropped all the same.
    for (std::size_t i = 0; i < pads_.size(); ++i) {
      if (probes_[i] != 0) gst_pad_remove_probe(pads_[i], probes_[i]);
      gst_object_unref(pads_[i]);
    }
    pads_.clear();
    probes_.clear();
  }

 private:
  // Shared by the holder and its probes. `blocked` names the pads that have stopped; they are
  // compared by address and carry no reference.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<GstPad*> blocked;
  };

  // Runs on the capture's streaming thread. For a blocking probe GST_PAD_PROBE_OK means "stay
  // blocked", so the pad stands still from here until the probe is removed.
  static GstPadProbeReturn on_blocked(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    const auto& gate = *static_cast<std::shared_ptr<Gate>*>(data);
    {
      std::lock_guard hold(gate->mutex);
      // A pad counts once. wait() compares sizes, so with two captures a pad listed twice would
      // pass for both having stopped.
      if (std::ranges::find(gate->blocked, pad) == gate->blocked.end()) gate->blocked.push_back(pad);
    }
    gate->changed.notify_all();
    return GST_PAD_PROBE_OK;
  }
  static void forget_gate(gpointer data) { delete static_cast<std::shared_ptr<Gate>*>(data); }

  std::vector<GstPad*> pads_;
  std::vector<gulong> probes_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace

// ---- The objects ----

struct LocalTrack {
  // One capture of a page: a pipeline of its own whose frames are copied to any number of senders.
  // The upper fields belong to the worker; the mutex guards what the streaming thread shares with
  // it, `feeds` included. The object must outlive its pipeline, whose callback holds its bare
  // address.
  std::string id;
  std::string owner;
  std::string label;
  CaptureSource source;
  GstElement* pipeline = nullptr;  // worker
  GstElement* capture = nullptr;   // worker: the screen's or a window's ximagesrc, the pipeline's
  // Set once by end_track. It marks a track whose pipeline is gone while a shared pointer to it is
  // still about.
  bool ended = false;              // worker
  // Set by setContentHint and read when a sending branch is built, so it shapes the encoders built
  // after it was given; one that already runs keeps its tuning.
  std::string hint;                // worker
  // Written by the capture's streaming thread.
  std::mutex mutex;
  // Signalled at each frame. start_capture waits on it for the first one.
  std::condition_variable frame_seen;
  bool have_frame = false;
  bool failed = false;
  // Taken from the caps of the first frame, hence 0 until `have_frame` is true.
  int width = 0;
  int height = 0;
  // attach_feed adds to this list; detach_feed or end_track takes out of it and drops the
  // reference.
  std::vector<GstElement*> feeds;  // the senders' appsrcs, each with our reference
};

struct Transceiver {
  // Our side of one webrtcbin transceiver. The id is what the page uses; it is made here and has
  // nothing to do with the mid.
  std::string id;
  GstWebRTCRTPTransceiver* trans = nullptr;  // our reference
  // Being set is also the test for "this one sends" elsewhere: announce_receivers skips such
  // entries and after_negotiation looks for them.
  GstPad* sink_pad = nullptr;                // sending transceivers, our reference
  GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  std::vector<std::string> mimes{"video/H264", "video/VP8"};
  // Empty while the transceiver has nothing to send. It may be set before the branch exists;
  // build_sender then attaches the track.
  std::string track_id;  // the local track sent
  // The sending branch, made once the codec is agreed.
  GstElement* appsrc = nullptr;
  GstElement* encoder = nullptr;
  std::string encoder_name;
  // Kept here as well as in the encoder, so a limit set before negotiation is applied once the
  // encoder is made.
  unsigned max_bitrate = kDefaultMaxBitrate;
  // Key into the State's `videos`. Empty until an offer brings a track for this transceiver; once
  // set it is kept over later offers.
  std::string remote_track_id;  // receiving
  std::string remote_mid;       // the offer's m-line it receives
  // The sending branch's elements (the peer's bin owns them), to know whose error an
  // element's is; and whether that branch failed already (its elements each say so).
  std::vector<const GstElement*> branch;
  // Set by the first error of the branch. The later ones of the same failure are then ignored.
  bool failed = false;
};

struct Peer;

struct Channel {
  // GStreamer's signal handlers hold this object's address, so it lives on the heap behind a
  // unique_ptr and keeps its place when the list of channels grows.
  Peer* peer = nullptr;
  std::string id;
  GstWebRTCDataChannel* channel = nullptr;  // our reference
  // Swapped atomically, so the page hears of the opening once although two paths lead to it: the
  // signal, and on_data_channel for a channel that was open when it arrived.
  std::atomic<bool> open_told{false};
  std::atomic<bool> close_told{false};
};

struct Peer {
  // A plain pointer, as the State outlives its connections: shutdown closes them on the worker
  // before that thread is joined.
  GstRtcMedia::State* state = nullptr;
  std::string id;
  std::string owner;
  GstElement* pipeline = nullptr;
  // Owned by the pipeline's bin; dropping the pipeline drops this too.
  GstElement* webrtc = nullptr;
  // Set first thing in close_peer. GStreamer's threads test it so as to report nothing more about
  // a connection that is being taken down.
  std::atomic<bool> closed{false};
  // Guards what GStreamer's threads read: the lists and the mids.
  std::mutex mutex;
  // Held by unique_ptr, so the bare pointers find_transceiver gives out stay good while the list
  // grows. The list is emptied by close_peer alone.
  std::vector<std::unique_ptr<Transceiver>> transceivers;
  std::vector<std::unique_ptr<Channel>> channels;
  // The position in either list is the m-line index, which is how a candidate's index and its mid
  // are turned into each other.
  std::vector<std::string> local_mids;
  std::vector<std::string> remote_mids;
  // False until a remote description was accepted. Candidates that come earlier wait in
  // `pending_candidates`.
  bool remote_set = false;
  std::vector<std::pair<unsigned, std::string>> pending_candidates;  // worker
};

// All that the front and the worker share. The front holds it by shared_ptr, while callbacks that
// may come late (the picker's, the bus handlers') hold weak ones and do nothing once it is gone.
struct GstRtcMedia::State : std::enable_shared_from_this<GstRtcMedia::State> {
  GstRtcOptions options;
  // One counter for all kinds of ids: "peer-1" may be followed by "transceiver-2". An id is
  // therefore never used twice within one State.
  std::atomic<std::uint64_t> next_id{1};
  // Counts connections and captures alike. Each path that drops a pipeline after counting it must
  // count it down again, or live_pipelines() stays too high.
  std::atomic<int> pipelines{0};

  // Guards the task queue, the flags, the sink and the maps below. Where a connection's mutex is
  // needed along with it, that one is taken first, as in announce_receivers; the other order could
  // deadlock with it. It is not recursive, so code that holds it must not call post, emit or the
  // find functions.
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  // Once set, post() takes no more tasks, and the worker ends when the queue is empty. `stopped`
  // instead makes a second shutdown() return at once.
  bool stopping = false;
  bool stopped = false;
  std::thread worker;
  RtcEventSink sink;
  std::map<std::string, std::shared_ptr<Peer>> peers;
  std::map<std::string, std::shared_ptr<LocalTrack>> tracks;
  // Keyed by remote track id. A queue stays here after its connection closed, already ended, until
  // its owner's page goes.
  std::map<std::string, std::shared_ptr<VideoQueue>> videos;
  // How many times each owner's page went: a picker's answer that comes after its page
  // went is dropped.
  std::map<std::string, std::uint64_t> pages_gone;

  // 0 for an owner whose page never went. The number is compared for equality only: one read
  // before the picker opens and one read at its answer differ if the page went in between.
  std::uint64_t page_generation(const std::string& owner) const {
    std::lock_guard hold(mutex);
    const auto it = pages_gone.find(owner);
    return it != pages_gone.end() ? it->second : 0;
  }

  std::optional<X11WindowWatch> window_watch;  // worker: watches shared windows
  // Starts at the clock's epoch, so the first shared window is looked at without delay.
  Clock::time_point next_window_check{};

  std::string new_id(std::string_view prefix) { return std::string(prefix) + std::to_string(next_id++); }

  void say(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::cerr << "velmo rtc: " << line << std::endl;
    }
  }

  // Can be called from any thread, including from a task, since the worker runs tasks without
  // holding the mutex. After shutdown has begun the task is dropped without being run.
  void post(std::function<void()> task) {
    {
      std::lock_guard hold(mutex);
      if (stopping) return;
      tasks.push_back(std::move(task));
    }
    wake.notify_all();
  }

  // Calls a copy of the sink with the mutex free, so the sink may call back into this object. It
  // runs on whichever thread has the news, the worker or one of GStreamer's, and the sink must
  // cope with that.
  void emit(const std::string& owner, Json event) {
    RtcEventSink copy;
    {
      std::lock_guard hold(mutex);
      copy = sink;
    }
    if (copy) copy(owner, event);
  }

  // A connection of another owner is answered like one that does not exist. The shared pointer
  // keeps the connection alive for the whole operation.
  std::shared_ptr<Peer> find_peer(const std::string& owner, const Json& message) {
    std::lock_guard hold(mutex);
    const auto it = peers.find(text_member(message, "peerId"));
    if (it == peers.end() || it->second->owner != owner) return nullptr;
    return it->second;
  }

  // The same rule as for connections: a foreign id reads as missing.
  std::shared_ptr<LocalTrack> find_track(const std::string& owner, const std::string& id) {
    std::lock_guard hold(mutex);
    const auto it = tracks.find(id);
    if (it == tracks.end() || it->second->owner != owner) return nullptr;
    return it->second;
  }

  void run_worker();
  void check_windows();
  void expire_polls();

  // Ops (worker).
  RtcAnswer create_peer(const std::string& owner, const Json& message);
  RtcAnswer add_transceiver(Peer& peer, const Json& message);
  RtcAnswer create_description(Peer& peer, bool offer);
  RtcAnswer set_description(Peer& peer, const Json& message, bool local);
  RtcAnswer add_candidate(Peer& peer, const Json& message);
  RtcAnswer create_channel(Peer& peer, const Json& message);
  RtcAnswer replace_track(Peer& peer, const Json& message);
  RtcAnswer set_parameters(Peer& peer, const Json& message);
  RtcAnswer send_data(Peer& peer, const Json& message, bool close);
  RtcAnswer start_capture(const std::string& owner, const CaptureSource& source);
  void close_peer(const std::shared_ptr<Peer>& peer);
  void end_track(const std::string& id, bool tell);
  void close_everything_of(const std::string& owner);
  void peer_failed(const std::string& peer_id, const void* element, const std::string& text);

  // Hands each error of `pipeline` (and its end of stream where `eos`) to `failed` on the
  // worker, with the element that posted it (nothing but an address to compare; empty
  // text for the end of stream). Every other message is dropped, so none piles up.
  using BusFailure = std::function<void(State&, const void* element, const std::string& text)>;
  void watch_bus(GstElement* pipeline, bool eos, BusFailure failed);

  // Helpers.
  Transceiver* find_transceiver(Peer& peer, const Json& message);
  void attach_feed(Transceiver& transceiver, const std::string& track_id);
  void detach_feed(Transceiver& transceiver);
  void build_sender(Peer& peer, Transceiver& transceiver, const std::string& codec, int payload);
  void after_negotiation(Peer& peer);
  void announce_receivers(Peer& peer, const std::vector<std::string>& sending_mids);
  void add_local_addresses(GstElement* webrtc);
  Channel* adopt_channel(Peer& peer, GstWebRTCDataChannel* channel);

  // GStreamer's threads.
  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void on_gathering(GstElement*, GParamSpec*, gpointer data);
  static void on_connection_state(GstElement*, GParamSpec*, gpointer data);
  static void on_ice_state(GstElement*, GParamSpec*, gpointer data);
  static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data);
  static void on_pad_added(GstElement*, GstPad* pad, gpointer data);
  static void on_channel_open(GstWebRTCDataChannel*, gpointer data);
  static void on_channel_close(GstWebRTCDataChannel*, gpointer data);
  static void on_channel_message(GstWebRTCDataChannel*, gchar* text, gpointer data);
  static GstFlowReturn on_capture_sample(GstAppSink* sink, gpointer data);
  static GstFlowReturn on_received_sample(GstAppSink* sink, gpointer data);
};

// ---- The worker ----

void GstRtcMedia::State::run_worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex);
      // The worker wakes only for a task, a poll whose second is up or a shared window to
      // look at: an idle program keeps it asleep.
      std::optional<Clock::time_point> next;
      for (const auto& [id, queue] : videos) {
        if (auto deadline = queue->next_deadline(); deadline && (!next || *deadline < *next)) next = *deadline;
      }
      bool watching = false;
      for (const auto& [id, track] : tracks) watching = watching || track->source.kind == CaptureSource::Kind::Window;
      if (watching && (!next || next_window_check < *next)) next = next_window_check;
      const auto ready = [&] { return !tasks.empty() || stopping; };
      if (next) {
        wake.wait_until(lock, *next, ready);
      } else {
        wake.wait(lock, ready);
      }
      // Tasks go before the stop flag. The queue is therefore worked off completely, including the
      // closing task that shutdown puts last, before the thread ends.
      if (!tasks.empty()) {
        task = std::move(tasks.front());
        tasks.pop_front();
      } else if (stopping) {
        return;
      }
    }
    // Run with the mutex free, as tasks take it themselves.
    if (task) task();
    expire_polls();
    check_windows();
  }
}

void GstRtcMedia::State::expire_polls() {
  std::vector<std::shared_ptr<VideoQueue>> queues;
  {
    std::lock_guard hold(mutex);
    // Copied so that expire() runs without the State's mutex held.
    for (const auto& [id, queue] : videos) queues.push_back(queue);
  }
  const auto now = Clock::now();
  for (const auto& queue : queues) queue->expire(now);
}

// A shared window that is gone ends its track (ximagesrc does not always say so).
void GstRtcMedia::State::check_windows() {
  // Called after every turn of the worker, which may be many times in a row under load; the time
  // kept here limits the actual look to one in 250 ms.
  if (Clock::now() < next_window_check) return;
  next_window_check = Clock::now() + kWindowCheckPeriod;
  std::vector<std::shared_ptr<LocalTrack>> windows;
  {
    std::lock_guard hold(mutex);
    for (const auto& [id, track] : tracks) {
      // Gathered first and ended later, because end_track takes the same mutex and erases from the
      // map walked here.
      if (track->source.kind == CaptureSource::Kind::Window && !track->ended) windows.push_back(track);
    }
  }
  if (windows.empty()) return;
  // Not an Xlib display: one opened while a capture holds the server grabbed would wait
  // for ever (see X11WindowWatch).
  if (!window_watch) window_watch.emplace(options.x_display);
  std::vector<std::uint32_t> xids;
  for (const auto& track : windows) xids.push_back(static_cast<std::uint32_t>(track->source.xid));
  const auto shown = window_watch->mapped(xids);
  // No answer says nothing about the windows, so the tracks are left alone and the next round asks
  // again.
  if (!shown) return;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // `shown` has the order of `xids`, and that has the order of `windows`. The page did not ask
    // for this ending, hence the event.
    if (!(*shown)[i]) end_track(windows[i]->id, true);
  }
}

// ---- Peers ----

void GstRtcMedia::State::add_local_addresses(GstElement* webrtc) {
  // Works through webrtcbin's ICE object down to libnice's agent. Either step may give null, and
  // then the addresses stay as libnice finds them itself. Both reads return references that must
  // be dropped.
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  if (agent == nullptr) return;
  std::vector<std::string> addresses = options.local_addresses;
  if (addresses.empty()) {
    // TRUE takes the loopback addresses in as well, so two programs on one machine can reach each
    // other without a network. Used only when the options name no addresses.
    GList* ips = nice_interfaces_get_local_ips(TRUE);
    for (GList* at = ips; at != nullptr; at = at->next) addresses.emplace_back(static_cast<const char*>(at->data));
    g_list_free_full(ips, g_free);
  }
  // Once any address is added, libnice gathers on those only.
  for (const std::string& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    // A text that is not an IP address is skipped without an error.
    if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(agent, &address);
  }
  g_object_unref(agent);
}

RtcAnswer GstRtcMedia::State::create_peer(const std::string& owner, const Json& message) {
  // The servers are read before anything is made, so a malformed entry costs no cleanup.
  const auto servers = rtc::webrtcbin_ice_servers(message.contains("iceServers") ? message["iceServers"] : Json());
  if (!servers) return fail("InvalidAccessError", servers.error());
  const std::string bundle = text_member(message, "bundlePolicy");
  // Stands for "max-bundle", for a missing member and for any text not matched below.
  GstWebRTCBundlePolicy policy = GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
  if (bundle == "balanced") policy = GST_WEBRTC_BUNDLE_POLICY_BALANCED;
  if (bundle == "max-compat") policy = GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT;

  auto peer = std::make_shared<Peer>();
  peer->state = this;
  peer->id = new_id("peer-");
  peer->owner = owner;
  peer->pipeline = gst_pipeline_new(peer->id.c_str());
  peer->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (peer->pipeline == nullptr || peer->webrtc == nullptr) {
    if (peer->pipeline != nullptr) gst_object_unref(peer->pipeline);
    return fail("NotSupportedError", "webrtcbin is missing");
  }
  // From here on each way out that fails has to count down again: the relay loop does it by hand,
  // the later one through close_peer.
  ++pipelines;
  // The bin takes webrtcbin over. Dropping the pipeline is then enough to free both.
  gst_bin_add(GST_BIN(peer->pipeline), peer->webrtc);
  g_object_set(peer->webrtc, "bundle-policy", policy, "latency", options.receive_latency_ms, nullptr);
  if (servers->stun) g_object_set(peer->webrtc, "stun-server", servers->stun->c_str(), nullptr);
  for (const std::string& turn : servers->turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(peer->webrtc, "add-turn-server", turn.c_str(), &added);
    // A refused relay fails the whole connection, so the page learns of it now and not through a
    // connection that silently lacks its relay.
    if (!added) {
      gst_object_unref(peer->pipeline);
      --pipelines;
      return fail("InvalidAccessError", "the relay address is refused");
    }
  }
  if (text_member(message, "iceTransportPolicy") == "relay") {
    g_object_set(peer->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }
  add_local_addresses(peer->webrtc);
  // The handlers get the bare address, which is also what close_peer uses to disconnect them all.
  // They are connected before the pipeline starts, so the first state changes and candidates are
  // not missed.
  Peer* raw = peer.get();
  g_signal_connect(peer->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), raw);
  g_signal_connect(peer->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering), raw);
  g_signal_connect(peer->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), raw);
  g_signal_connect(peer->webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_state), raw);
  g_signal_connect(peer->webrtc, "on-data-channel", G_CALLBACK(on_data_channel), raw);
  g_signal_connect(peer->webrtc, "pad-added", G_CALLBACK(on_pad_added), raw);
  // The id is captured, not the connection: by the time the worker runs this the connection may be
  // closed, and peer_failed then simply finds none.
  watch_bus(peer->pipeline, false, [id = peer->id](State& state, const void* element, const std::string& text) {
    state.peer_failed(id, element, text);
  });
  if (gst_element_set_state(peer->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The connection is not in the map yet; close_peer copes with that, as erasing an absent key
    // does nothing.
    close_peer(peer);
    return fail("OperationError", "the connection could not start");
  }
  {
    std::lock_guard hold(mutex);
    // Entered last: operations can find the connection once it runs. An event may already name its
    // id before the page has this reply.
    peers[peer->id] = peer;
  }
  return Json{{"peerId", peer->id}};
}

Transceiver* GstRtcMedia::State::find_transceiver(Peer& peer, const Json& message) {
  // The pointer stays valid after the lock is dropped, because the list is emptied on the worker,
  // where the callers run too. An unknown id gives null.
  const std::string id = text_member(message, "transceiverId");
  std::lock_guard hold(peer.mutex);
  for (const auto& transceiver : peer.transceivers) {
    if (transceiver->id == id) return transceiver.get();
  }
  return nullptr;
}

RtcAnswer GstRtcMedia::State::add_transceiver(Peer& peer, const Json& message) {
  // Makes webrtcbin's transceiver and our entry for it. A sender is not yet connected to any
  // source here: that waits for an answer to say which codec and payload type to use.
  const auto direction = direction_of(text_member(message, "direction"));
  if (!direction) return fail("InvalidAccessError", "unknown direction");
  auto transceiver = std::make_unique<Transceiver>();
  transceiver->id = new_id("transceiver-");
  transceiver->direction = *direction;
  // A sender's caps go into the offer and need payload numbers; for a receiver the offer brings
  // them.
  GstCaps* caps = codec_caps(transceiver->mimes, sends(*direction));
  if (sends(*direction)) {
    // A sending transceiver is made with its pad, linked once the codec is agreed.
    GstPadTemplate* templ = gst_element_get_pad_template(peer.webrtc, "sink_%u");
    transceiver->sink_pad = gst_element_request_pad(peer.webrtc, templ, nullptr, nullptr);
    if (transceiver->sink_pad != nullptr)
      g_object_get(transceiver->sink_pad, "transceiver", &transceiver->trans, nullptr);
    // A pad that webrtcbin refused leaves `trans` null, and the common check below reports it.
    if (transceiver->trans != nullptr) {
      g_object_set(transceiver->trans, "direction", *direction, "codec-preferences", caps, nullptr);
    }
  } else {
    g_signal_emit_by_name(peer.webrtc, "add-transceiver", *direction, caps, &transceiver->trans);
  }
  gst_caps_unref(caps);
  if (transceiver->trans == nullptr) return fail("OperationError", "the transceiver could not be made");
  const std::string id = transceiver->id;
  // Moving the unique_ptr into the list leaves the object where it is, so this pointer remains
  // good.
  Transceiver* raw = transceiver.get();
  {
    std::lock_guard hold(peer.mutex);
    peer.transceivers.push_back(std::move(transceiver));
  }
  const std::string track = text_member(message, "trackId");
  // Only noted. There is no appsrc to feed yet; build_sender attaches the track when it has made
  // one.
  if (!track.empty()) raw->track_id = track;
  return Json{{"transceiverId", id}};
}

RtcAnswer GstRtcMedia::State::create_description(Peer& peer, bool offer) {
  // Asks webrtcbin for an offer or an answer and returns its text. Nothing is applied to the
  // connection: the page has to hand the text back through setLocalDescription.
  PromiseResult result;
  result.promise = gst_promise_new();
  // Of the two references one belongs to `result`, whose destructor drops it, and the other covers
  // the emission and is dropped right after it.
  gst_promise_ref(result.promise);
  g_signal_emit_by_name(peer.webrtc, offer ? "create-offer" : "create-answer", nullptr, result.promise);
  gst_promise_unref(result.promise);
  wait_promise(result);
  if (!result.error.empty() || result.reply == nullptr) {
    return fail("OperationError", result.error.empty() ? "no description" : result.error);
  }
  GstWebRTCSessionDescription* description = nullptr;
  // gst_structure_get copies the description out of the reply, so it is freed here on its own.
  gst_structure_get(result.reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                    nullptr);
  if (description == nullptr) return fail("OperationError", "no description");
  const std::string sdp = sdp_text(description);
  gst_webrtc_session_description_free(description);
  return Json{{"type", offer ? "offer" : "answer"}, {"sdp", sdp}};
}

namespace {

// Gives one entry per m-line, so positions equal m-line indexes. A line without a mid gets its
// index as text: the third one becomes "2".
std::vector<std::string> mids_of(const GstSDPMessage* sdp) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    mids.emplace_back(mid != nullptr ? mid : std::to_string(i));
  }
  return mids;
}

// The mids of the video m-lines whose side sends.
std::vector<std::string> sending_video_mids(const GstSDPMessage* sdp) {
  // SDP takes a media section without a direction attribute as sendrecv, so only "recvonly" and
  // "inactive" rule a section out. For audio, sending video and recvonly video with the mids "0",
  // "1" and "2" the result is just "1".
  std::vector<std::string> mids;
  const std::vector<std::string> all = mids_of(sdp);
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    if (gst_sdp_media_get_attribute_val(media, "recvonly") != nullptr ||
        gst_sdp_media_get_attribute_val(media, "inactive") != nullptr) {
      continue;
    }
    mids.push_back(all[i]);
  }
  return mids;
}

// The codec and payload type an answer agreed for m-line `index`: its first format.
std::optional<std::pair<std::string, int>> agreed_codec(const GstSDPMessage* answer, guint index) {
  // Also covers a transceiver whose m-line index lies beyond the answer. Nullopt means "nothing to
  // send", and no branch is built.
  if (index >= gst_sdp_message_medias_len(answer)) return std::nullopt;
  const GstSDPMedia* media = gst_sdp_message_get_media(answer, index);
  // Port 0 is how an answer rejects a media section.
  if (gst_sdp_media_formats_len(media) == 0 || gst_sdp_media_get_port(media) == 0) return std::nullopt;
  const int payload = std::atoi(gst_sdp_media_get_format(media, 0));
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    // Looks for the rtpmap of the chosen number. For payload 96 and the value "96 H264/90000" the
    // space is at 2 and the slash at 7, so the codec is the four characters from position 3:
    // "H264". atoi stops at the space, which makes the whole value usable for the comparison.
    if (g_strcmp0(attribute->key, "rtpmap") != 0 || attribute->value == nullptr) continue;
    const std::string value = attribute->value;
    if (std::atoi(value.c_str()) != payload) continue;
    const std::size_t space = value.find(' ');
    const std::size_t slash = value.find('/');
    if (space == std::string::npos || slash == std::string::npos || slash < space) continue;
    std::string codec = value.substr(space + 1, slash - space - 1);
    // Encoding names ignore case in SDP, while build_sender compares with "H264" and "VP8"
    // exactly.
    for (char& c : codec) c = static_cast<char>(g_ascii_toupper(c));
    return std::pair{codec, payload};
  }
  return std::nullopt;
}

}  // namespace

// Parses, hands the text to webrtcbin, waits for its verdict and then does what follows from it:
// waiting candidates go in, a remote offer announces its tracks, and an answer from either side
// starts the senders.
RtcAnswer GstRtcMedia::State::set_description(Peer& peer, const Json& message, bool local) {
  const std::string type = text_member(message, "type");
  GstWebRTCSDPType sdp_type = GST_WEBRTC_SDP_TYPE_OFFER;
  if (type == "answer") {
    sdp_type = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else if (type == "pranswer") {
    sdp_type = GST_WEBRTC_SDP_TYPE_PRANSWER;
  } else if (type != "offer") {
    return fail("InvalidAccessError", "unknown description type");
  }
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  const std::string text = text_member(message, "sdp");
  // A text that parses but has no media section is refused with the same error.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return fail("InvalidAccessError", "the description cannot be read");
  }
  // Both lists are taken now, because the description made below takes the parsed message over and
  // is freed before they are needed.
  const std::vector<std::string> mids = mids_of(sdp);
  const std::vector<std::string> sending = sending_video_mids(sdp);
  // Candidates come while the description is being set: their m-lines' mids must be known.
  {
    std::lock_guard hold(peer.mutex);
    (local ? peer.local_mids : peer.remote_mids) = mids;
  }
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(sdp_type, sdp);
  PromiseResult result;
  result.promise = gst_promise_new();
  gst_promise_ref(result.promise);
  g_signal_emit_by_name(peer.webrtc, local ? "set-local-description" : "set-remote-description", description,
                        result.promise);
  gst_promise_unref(result.promise);
  gst_webrtc_session_description_free(description);
  wait_promise(result);
  if (!result.error.empty()) return fail("InvalidStateError", result.error);
  // Done for the first remote description only; from then on add_candidate passes candidates
  // straight on.
  if (!local && !peer.remote_set) {
    peer.remote_set = true;
    // Candidates that came before the description go in now, in their order.
    for (const auto& [mline, candidate] : peer.pending_candidates) {
      g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", mline, candidate.c_str());
    }
    peer.pending_candidates.clear();
  }
  if (!local && sdp_type == GST_WEBRTC_SDP_TYPE_OFFER) announce_receivers(peer, sending);
  // A provisional answer builds nothing; the senders wait for the final one.
  if (sdp_type == GST_WEBRTC_SDP_TYPE_ANSWER) after_negotiation(peer);
  return Json::object();
}

// Tells the page of each remote video track an offer brings: the page's receiving
// transceivers take the offer's sending video m-lines in order (webrtcbin associates them
// only when it answers).
void GstRtcMedia::State::announce_receivers(Peer& peer, const std::vector<std::string>& sending_mids) {
  // Filled under the lock and sent after it, so the sink never runs with the connection's mutex
  // held.
  std::vector<Json> events;
  {
    std::lock_guard hold(peer.mutex);
    std::size_t next = 0;
    for (const auto& transceiver : peer.transceivers) {
      if (next >= sending_mids.size()) break;
      if (transceiver->sink_pad != nullptr || !receives(transceiver->direction)) continue;
      // Already paired by an earlier offer: it uses up its place in the list without a second
      // event. With mids "0" and "1", a first receiver that has its track skips "0" and a new
      // second one takes "1".
      if (!transceiver->remote_track_id.empty()) {
        ++next;
        continue;
      }
      transceiver->remote_mid = sending_mids[next++];
      transceiver->remote_track_id = new_id("remote-");
      {
        // The queue goes into the map before the page hears the id, so a poll that follows the
        // event at once finds it.
        std::lock_guard hold_state(mutex);
        videos[transceiver->remote_track_id] = std::make_shared<VideoQueue>(peer.owner);
      }
      events.push_back(Json{{"type", "track"},
                            {"peerId", peer.id},
                            {"transceiverId", transceiver->id},
                            {"trackId", transceiver->remote_track_id},
                            {"mid", transceiver->remote_mid}});
    }
  }
  for (auto& event : events) emit(peer.owner, std::move(event));
}

// Called after a final answer was set on either side. It finds which of the two descriptions is
// the answer, as that one holds the agreed codecs, and builds a branch for each sender still
// without one.
void GstRtcMedia::State::after_negotiation(Peer& peer) {
  GstWebRTCSessionDescription* local = nullptr;
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(peer.webrtc, "current-local-description", &local, "current-remote-description", &remote, nullptr);
  const GstWebRTCSessionDescription* answer = nullptr;
  if (local != nullptr && local->type == GST_WEBRTC_SDP_TYPE_ANSWER) answer = local;
  if (remote != nullptr && remote->type == GST_WEBRTC_SDP_TYPE_ANSWER) answer = remote;
  std::vector<Transceiver*> senders;
  {
    std::lock_guard hold(peer.mutex);
    for (const auto& transceiver : peer.transceivers) {
      // An existing appsrc means the branch was built in an earlier round, so renegotiating does
      // not add a second one.
      if (transceiver->sink_pad != nullptr && transceiver->appsrc == nullptr) senders.push_back(transceiver.get());
    }
  }
  // Runs with the mutex free, since build_sender takes it itself.
  for (Transceiver* sender : senders) {
    guint mline = G_MAXUINT;
    g_object_get(sender->trans, "mlineindex", &mline, nullptr);
    if (answer == nullptr) break;
    if (const auto codec = agreed_codec(answer->sdp, mline)) build_sender(peer, *sender, codec->first, codec->second);
  }
  if (local != nullptr) gst_webrtc_session_description_free(local);
  if (remote != nullptr) gst_webrtc_session_description_free(remote);
}

namespace {

// The encoders differ in unit: x264enc counts kilobits, the other two bits. 2'500'000 becomes 2500
// for x264enc, and a request of 10'000 is raised to its floor of 64. Without an encoder nothing
// happens; the transceiver keeps the number for build_sender.
void apply_bitrate(GstElement* encoder, const std::string& name, unsigned bits) {
  if (encoder == nullptr) return;
  if (name == "x264enc") {
    g_object_set(encoder, "bitrate", std::max(64u, bits / 1000), nullptr);
  } else if (name == "openh264enc") {
    g_object_set(encoder, "bitrate", bits, nullptr);
  } else if (name == "vp8enc") {
    g_object_set(encoder, "target-bitrate", static_cast<gint>(bits), nullptr);
  }
}

}  // namespace

// Builds appsrc, converter, queue, encoder, caps filter and payloader inside the connection's
// running pipeline and links them to the pad requested in add_transceiver. With another codec or a
// missing element it leaves without a trace, and `appsrc` stays null, so the next answer tries
// again.
void GstRtcMedia::State::build_sender(Peer& peer, Transceiver& transceiver, const std::string& codec, int payload) {
  const bool h264 = codec == "H264";
  if (!h264 && codec != "VP8") return;
  std::string encoder_name = "vp8enc";
  // x264enc is preferred, with openh264enc as the fallback where it is not installed.
  if (h264) encoder_name = has_factory("x264enc") ? "x264enc" : "openh264enc";
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  GstElement* encoder = gst_element_factory_make(encoder_name.c_str(), nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* payloader = gst_element_factory_make(h264 ? "rtph264pay" : "rtpvp8pay", nullptr);
  if (!appsrc || !convert || !queue || !encoder || !filter || !payloader) {
    // None of them is in a bin yet, so each has to be dropped by hand.
    for (GstElement* element : {appsrc, convert, queue, encoder, filter, payloader}) {
      if (element != nullptr) gst_object_unref(element);
    }
    return;
  }
  // Frames arrive without times and appsrc stamps them on arrival. It keeps two at most and drops
  // the older one, so a slow encoder costs frames, not delay, and the capture's thread is not held
  // up. At 15 fps two frames are about 133 ms.
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-buffers",
               static_cast<guint64>(2), "leaky-type", 2 /* downstream: the oldest goes */, nullptr);
  // Puts the encoder on a thread of its own. The limits in bytes and time are switched off so that
  // the count of two alone decides; leaky 2 drops the oldest here too.
  g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(0), "leaky",
               2, nullptr);
  std::string hint;
  if (auto track = find_track(peer.owner, transceiver.track_id)) hint = track->hint;
  // The page's content hints for screens with fine print. Only x264enc has a tuning for them; the
  // other encoders ignore the flag.
  const bool sharp = hint == "detail" || hint == "text";
  GstCaps* caps = nullptr;
  if (encoder_name == "x264enc") {
    // zerolatency, plus stillimage for screen content that must stay sharp. Two threads: a
    // slice per processor costs about a quarter more processor time in hand-offs (measured
    // at 1400×900, 15 fps) for a frame one thread already encodes in a few milliseconds.
    g_object_set(encoder, "speed-preset", 1 /* ultrafast */, "key-int-max", 60u, "threads", 2u, nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", sharp ? "zerolatency+stillimage" : "zerolatency");
    // Must fit the constrained baseline profile promised in the offer.
    caps = gst_caps_from_string("video/x-h264,profile=constrained-baseline,stream-format=byte-stream");
  } else if (encoder_name == "openh264enc") {
    // 60 frames between key frames, as for the other two encoders. A receiver that needs one
    // sooner asks for it.
    g_object_set(encoder, "gop-size", 60u, nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "complexity", "low");
    caps = gst_caps_from_string("video/x-h264,profile=constrained-baseline,stream-format=byte-stream");
  } else {
    // Set for live use: a deadline of one microsecond asks libvpx for its fastest work, and with
    // no lag it holds no frames back to look ahead.
    g_object_set(encoder, "deadline", static_cast<gint64>(1), "keyframe-max-dist", 60, "lag-in-frames", 0, nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "end-usage", "cbr");
    gst_util_set_object_arg(G_OBJECT(encoder), "error-resilient", "default");
    caps = gst_caps_from_string("video/x-vp8");
  }
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  apply_bitrate(encoder, encoder_name, transceiver.max_bitrate);
  // The number from the answer, which need not be the one offered; the receiver tells codecs apart
  // by it.
  g_object_set(payloader, "pt", static_cast<guint>(payload), nullptr);
  if (h264) {
    // -1 sends the parameter sets along with each key frame, so a receiver can start at any of
    // them.
    g_object_set(payloader, "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  } else {
    gst_util_set_object_arg(G_OBJECT(payloader), "picture-id-mode", "15-bit");
  }
  gst_bin_add_many(GST_BIN(peer.pipeline), appsrc, convert, queue, encoder, filter, payloader, nullptr);
  {
    std::lock_guard hold(peer.mutex);
    // Noted before linking and starting, so that an error raised during either is already
    // recognised by peer_failed as this sender's.
    transceiver.branch = {appsrc, convert, queue, encoder, filter, payloader};
  }
  GstPad* out = gst_element_get_static_pad(payloader, "src");
  const bool linked = gst_element_link_many(appsrc, convert, queue, encoder, filter, payloader, nullptr) &&
                      gst_pad_link(out, transceiver.sink_pad) == GST_PAD_LINK_OK;
  gst_object_unref(out);
  // Started from the payloader back to the source, so that no element pushes into one that is not
  // running yet.
  for (GstElement* element : {payloader, filter, encoder, queue, convert, appsrc}) {
    gst_element_sync_state_with_parent(element);
  }
  if (!linked) return;
  transceiver.encoder = encoder;
  transceiver.encoder_name = encoder_name;
  {
    std::lock_guard hold(peer.mutex);
    // A reference of our own, apart from the bin's. detach_feed and close_peer rely on it.
    transceiver.appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  }
  // From here the capture's next frame reaches the encoder.
  if (!transceiver.track_id.empty()) attach_feed(transceiver, transceiver.track_id);
}

void GstRtcMedia::State::attach_feed(Transceiver& transceiver, const std::string& track_id) {
  // Remembered even when there is no appsrc yet; build_sender calls again once there is one. A
  // track that has ended in the meantime is no longer in the map, and the sender then gets no
  // frames.
  transceiver.track_id = track_id;
  if (transceiver.appsrc == nullptr) return;
  std::shared_ptr<LocalTrack> track;
  {
    std::lock_guard hold(mutex);
    if (const auto it = tracks.find(track_id); it != tracks.end()) track = it->second;
  }
  if (!track) return;
  std::lock_guard hold(track->mutex);
  // The list holds a reference of its own, so the capture's thread can use the appsrc whatever
  // becomes of the transceiver.
  track->feeds.push_back(GST_ELEMENT(gst_object_ref(transceiver.appsrc)));
}

void GstRtcMedia::State::detach_feed(Transceiver& transceiver) {
  // Leaves `track_id` as it is; replace_track clears it itself. If the track is no longer in the
  // map, end_track has already dropped its feeds and nothing is left to do.
  if (transceiver.appsrc == nullptr || transceiver.track_id.empty()) return;
  std::shared_ptr<LocalTrack> track;
  {
    std::lock_guard hold(mutex);
    if (const auto it = tracks.find(transceiver.track_id); it != tracks.end()) track = it->second;
  }
  if (!track) return;
  GstElement* gone = nullptr;
  {
    std::lock_guard hold(track->mutex);
    const auto it = std::find(track->feeds.begin(), track->feeds.end(), transceiver.appsrc);
    if (it != track->feeds.end()) {
      gone = *it;
      track->feeds.erase(it);
    }
  }
  // Dropped outside the lock, so releasing the element cannot hold up the capture's thread.
  if (gone != nullptr) gst_object_unref(gone);
}

RtcAnswer GstRtcMedia::State::replace_track(Peer& peer, const Json& message) {
  Transceiver* transceiver = find_transceiver(peer, message);
  if (transceiver == nullptr) return fail("InvalidStateError", "no such transceiver");
  const std::string track_id = text_member(message, "trackId");
  // Checked before the old track is detached: a wrong id leaves the running share as it was. An
  // empty id is allowed and makes the sender pause.
  if (!track_id.empty() && !find_track(peer.owner, track_id)) return fail("InvalidAccessError", "no such track");
  detach_feed(*transceiver);
  transceiver->track_id.clear();
  if (!track_id.empty()) attach_feed(*transceiver, track_id);
  // The receiver starts the new picture (maybe of another size) at a key unit.
  if (transceiver->encoder != nullptr) {
    // The event travels upstream, so it goes into the encoder's source pad as if the payloader had
    // sent it. Without a running time it applies as soon as possible, and TRUE asks for the
    // headers too.
    GstPad* pad = gst_element_get_static_pad(transceiver->encoder, "src");
    gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
  }
  return Json::object();
}

RtcAnswer GstRtcMedia::State::set_parameters(Peer& peer, const Json& message) {
  Transceiver* transceiver = find_transceiver(peer, message);
  if (transceiver == nullptr) return fail("InvalidStateError", "no such transceiver");
  // maintain-resolution is all this sender does: it never scales, the encoder drops
  // frames under load instead.
  if (const auto it = message.find("maxBitrate"); it != message.end() && it->is_number()) {
    const double bits = it->get<double>();
    // Written as a negation so that NaN, which fails any comparison, is refused as well.
    if (!(bits >= 1)) return fail("InvalidAccessError", "maxBitrate out of range");
    // The cap keeps the number within unsigned and within the signed int vp8enc takes: 5e9 becomes
    // 100'000'000.
    transceiver->max_bitrate = static_cast<unsigned>(std::min(bits, 100e6));
    apply_bitrate(transceiver->encoder, transceiver->encoder_name, transceiver->max_bitrate);
  }
  return Json::object();
}

// Accepts what a page's RTCIceCandidate looks like. A missing or null candidate marks the end of
// the list and succeeds without any effect.
RtcAnswer GstRtcMedia::State::add_candidate(Peer& peer, const Json& message) {
  const auto found = message.find("candidate");
  if (found == message.end() || found->is_null()) return Json::object();
  if (!found->is_object()) return fail("InvalidAccessError", "malformed candidate");
  const std::string candidate = text_member(*found, "candidate");
  // An empty candidate ends the remote candidates: libnice needs no word of it.
  if (candidate.empty()) return Json::object();
  std::optional<unsigned> mline;
  // The index wins over the mid when both are given. A negative or non-numeric index is passed
  // over, and the mid gets its turn.
  if (const auto index = found->find("sdpMLineIndex"); index != found->end() && index->is_number_unsigned()) {
    mline = index->get<unsigned>();
  }
  const std::string mid = text_member(*found, "sdpMid");
  if (!mline && !mid.empty()) {
    std::lock_guard hold(peer.mutex);
    // Before a remote description is known our own mids serve, since an answer keeps the order of
    // the offer's m-lines. With the mids "video" and "data", a candidate for "data" goes to index
    // 1.
    const auto& mids = peer.remote_mids.empty() ? peer.local_mids : peer.remote_mids;
    const auto it = std::find(mids.begin(), mids.end(), mid);
    if (it != mids.end()) mline = static_cast<unsigned>(it - mids.begin());
  }
  if (!mline) return fail("OperationError", "the candidate names no media");
  if (!peer.remote_set) {
    // Counts as success: set_description passes it on later, and a failure there would not reach
    // the page.
    peer.pending_candidates.emplace_back(*mline, candidate);
    return Json::object();
  }
  g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", *mline, candidate.c_str());
  return Json::object();
}

Channel* GstRtcMedia::State::adopt_channel(Peer& peer, GstWebRTCDataChannel* channel) {
  // Takes over the caller's reference to the channel. Runs on the worker for a channel the page
  // makes and on a GStreamer thread for one from the other side, hence the lock around the list.
  auto entry = std::make_unique<Channel>();
  entry->peer = &peer;
  entry->id = new_id("channel-");
  entry->channel = channel;
  Channel* raw = entry.get();
  g_signal_connect(channel, "on-open", G_CALLBACK(on_channel_open), raw);
  g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), raw);
  g_signal_connect(channel, "on-message-string", G_CALLBACK(on_channel_message), raw);
  std::lock_guard hold(peer.mutex);
  peer.channels.push_back(std::move(entry));
  return raw;
}

RtcAnswer GstRtcMedia::State::create_channel(Peer& peer, const Json& message) {
  const std::string label = text_member(message, "label");
  const auto ordered = message.find("ordered");
  // Ordered unless the page says false outright; a missing member or one that is not a boolean
  // counts as true, the default of the web API.
  const bool is_ordered = ordered == message.end() || !ordered->is_boolean() || ordered->get<bool>();
  GstStructure* settings = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, is_ordered, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(peer.webrtc, "create-data-channel", label.c_str(), settings, &channel);
  gst_structure_free(settings);
  if (channel == nullptr) return fail("OperationError", "the data channel could not be made");
  return Json{{"channelId", adopt_channel(peer, channel)->id}};
}

// Sends a text on a channel, or closes it when `close` is set; finding the channel is common to
// both.
RtcAnswer GstRtcMedia::State::send_data(Peer& peer, const Json& message, bool close) {
  const std::string id = text_member(message, "channelId");
  GstWebRTCDataChannel* channel = nullptr;
  {
    std::lock_guard hold(peer.mutex);
    for (const auto& entry : peer.channels) {
      // The extra reference lets the rest run without the connection's mutex, which GStreamer's
      // threads take too, and keeps the channel alive meanwhile.
      if (entry->id == id) channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(entry->channel));
    }
  }
  if (channel == nullptr) return fail("InvalidStateError", "no such channel");
  RtcAnswer answer = Json::object();
  if (close) {
    gst_webrtc_data_channel_close(channel);
  } else {
    GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &ready, nullptr);
    const std::string text = text_member(message, "text");
    GError* error = nullptr;
    // The page gets the error its own RTCDataChannel.send would raise, and the text is not queued
    // for later.
    if (ready != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      answer = fail("InvalidStateError", "the channel is not open");
    } else if (!gst_webrtc_data_channel_send_string_full(channel, text.c_str(), &error)) {
      answer = fail("OperationError", error != nullptr ? error->message : "not sent");
    }
    if (error != nullptr) g_error_free(error);
  }
  gst_object_unref(channel);
  return answer;
}

namespace {

// Gives back the peer's relay allocations (libnice keeps refreshing them otherwise until
// its agent goes, and the relay holds them until they expire). Waits a bounded time.
void release_relays(GstElement* webrtc) {
  // Reaches the agent the same way as add_local_addresses; without one there are no relays to give
  // back.
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  if (agent == nullptr) return;
  // The answer comes on the calling thread's own context, run here until it does.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bool closed = false;
  bool late = false;
  nice_agent_close_async(
      agent, [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &closed);
  // Two seconds at most. The worker stands still meanwhile, and without the limit a relay that
  // does not answer would hold up every later operation.
  GSource* limit = g_timeout_source_new(2000);
  g_source_set_callback(
      limit,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        // Fires once. The loop below blocks in each turn until a source is ready, so either the
        // close or this timer ends it.
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(limit, context);
  while (!closed && !late) g_main_context_iteration(context, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
  // A late answer would find nothing of ours: the context goes with its sources.
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(agent);
}

}  // namespace

// Takes a connection down on the worker. The order matters: out of the map, handlers off, feeds
// detached, relays given back, pipeline stopped, and only then the references dropped that its
// threads might still have used.
void GstRtcMedia::State::close_peer(const std::shared_ptr<Peer>& peer) {
  if (peer->closed.exchange(true)) return;
  {
    std::lock_guard hold(mutex);
    peers.erase(peer->id);
  }
  // Matched by the data pointer, so it takes off all the handlers create_peer connected with this
  // address.
  g_signal_handlers_disconnect_by_data(peer->webrtc, peer.get());
  std::vector<std::string> remote_tracks;
  {
    std::lock_guard hold(peer->mutex);
    // The channels' handlers carry the Channel's address, not the connection's, and are taken off
    // one by one.
    for (const auto& channel : peer->channels) g_signal_handlers_disconnect_by_data(channel->channel, channel.get());
  }
  for (const auto& transceiver : peer->transceivers) {
    // Stops the captures from feeding this connection; they go on for others that share the same
    // track.
    detach_feed(*transceiver);
    if (!transceiver->remote_track_id.empty()) remote_tracks.push_back(transceiver->remote_track_id);
  }
  release_relays(peer->webrtc);
  // Stops the streaming threads, so the elements and pads can be let go below.
  gst_element_set_state(peer->pipeline, GST_STATE_NULL);
  {
    std::lock_guard hold(peer->mutex);
    for (const auto& channel : peer->channels) gst_object_unref(channel->channel);
    peer->channels.clear();
    for (const auto& transceiver : peer->transceivers) {
      if (transceiver->appsrc != nullptr) gst_object_unref(transceiver->appsrc);
      if (transceiver->sink_pad != nullptr) {
        // A requested pad has to be released to the element and then loses our reference as well.
        gst_element_release_request_pad(peer->webrtc, transceiver->sink_pad);
        gst_object_unref(transceiver->sink_pad);
      }
      if (transceiver->trans != nullptr) gst_object_unref(transceiver->trans);
    }
    peer->transceivers.clear();
  }
  // The last step for the elements: webrtcbin and the sending branches go with their bin.
  gst_object_unref(peer->pipeline);
  --pipelines;
  std::vector<std::shared_ptr<VideoQueue>> ended;
  {
    std::lock_guard hold(mutex);
    for (const auto& id : remote_tracks) {
      if (const auto it = videos.find(id); it != videos.end()) ended.push_back(it->second);
    }
  }
  // Ended but not erased: a poll that comes later finds the ended queue and not NotFound.
  // close_everything_of removes it.
  for (const auto& queue : ended) queue->end();
}

// ---- Captures ----

RtcAnswer GstRtcMedia::State::start_capture(const std::string& owner, const CaptureSource& source) {
  // Builds the capture pipeline, opens it while the other screen captures stand still, and replies
  // only after a first frame has come, so the page gets the real size or an error. Until then the
  // worker does nothing else.
  auto track = std::make_shared<LocalTrack>();
  track->id = new_id("track-");
  track->owner = owner;
  track->label = source.label;
  track->source = source;
  GstElement* pipeline = gst_pipeline_new(track->id.c_str());
  GstElement* capture = nullptr;
  std::string raw_caps = "video/x-raw,format=I420,framerate=" + std::to_string(kFrameRate) + "/1";
  if (source.kind == CaptureSource::Kind::TestPattern) {
    capture = gst_element_factory_make("videotestsrc", nullptr);
    // Live, so the pattern comes at the pace of a real screen and not as fast as it can be drawn.
    g_object_set(capture, "is-live", TRUE, nullptr);
    gst_util_set_object_arg(G_OBJECT(capture), "pattern", "ball");
    raw_caps += ",width=" + std::to_string(source.width) + ",height=" + std::to_string(source.height);
  } else {
    capture = gst_element_factory_make("ximagesrc", nullptr);
    if (capture != nullptr) {
      if (!options.x_display.empty()) g_object_set(capture, "display-name", options.x_display.c_str(), nullptr);
      // Without damage tracking each frame is grabbed whole.
      g_object_set(capture, "use-damage", FALSE, "show-pointer", TRUE, nullptr);
      if (source.kind == CaptureSource::Kind::Window) {
        g_object_set(capture, "xid", static_cast<guint64>(source.xid), nullptr);
      } else {
        // The encoders take even sizes only.
        const int width = std::max(2, source.width & ~1);
        // Clearing the lowest bit rounds down: 1367 becomes 1366. A size of 1 would become 0 and
        // is raised to 2. The end coordinates are inclusive, so a width of 1366 from x = 0 gives
        // endx 1365.
        const int height = std::max(2, source.height & ~1);
        g_object_set(capture, "startx", static_cast<guint>(source.x), "starty", static_cast<guint>(source.y), "endx",
                     static_cast<guint>(source.x + width - 1), "endy", static_cast<guint>(source.y + height - 1),
                     nullptr);
      }
    }
  }
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* rate = gst_element_factory_make("videorate", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (capture == nullptr || convert == nullptr || rate == nullptr || filter == nullptr || sink == nullptr) {
    // Nothing was added to the pipeline yet, so the elements are dropped apart from it.
    for (GstElement* element : {capture, convert, rate, filter, sink}) {
      if (element != nullptr) gst_object_unref(element);
    }
    gst_object_unref(pipeline);
    return fail("NotReadableError", "the capture elements are missing");
  }
  // Counted before the first call of end_track is possible, as that counts down.
  ++pipelines;
  GstCaps* caps = gst_caps_from_string(raw_caps.c_str());
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // Frames are dropped to hold the rate but never repeated: a slow source simply gives fewer.
  g_object_set(rate, "drop-only", TRUE, nullptr);
  // Frames are taken as they come, without waiting for the clock, and only the newest is kept if
  // the callback lags.
  g_object_set(sink, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_capture_sample;
  // The callback gets the bare address of the track. That holds because end_track stops the
  // pipeline while it still has a shared pointer to the track.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, track.get(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline), capture, convert, rate, filter, sink, nullptr);
  track->pipeline = pipeline;
  // Left null for the test pattern, which opens no display and needs no holding.
  if (source.kind != CaptureSource::Kind::TestPattern) track->capture = capture;
  {
    std::lock_guard hold(mutex);
    // In the map before the start, because the failure paths below and the bus watch end the track
    // by its id.
    tracks[track->id] = track;
  }
  // A capture that fails (a window gone, the display lost) ends its track.
  watch_bus(pipeline, true, [id = track->id](State& state, const void*, const std::string& text) {
    if (!text.empty()) state.say("the capture of " + id + " failed: " + text);
    state.end_track(id, true);
  });
  // ximagesrc opens its X display when first asked for its formats (at the link) or when it
  // starts (on the way to PAUSED). A running capture holds the server grabbed around each
  // frame and takes Xlib's process-wide lock inside the grab, while the opening waits for
  // the server with that lock held: met at the wrong moment, the two waited for each other
  // for ever. So the other screen captures are held between two frames while this one
  // opens: each one's next frame stops at its pad, after the grab, until the opening is
  // done.
  std::vector<GstPad*> pads;
  if (source.kind != CaptureSource::Kind::TestPattern) {
    std::lock_guard hold(mutex);
    for (const auto& [id, other] : tracks) {
      if (other == track || other->pipeline == nullptr || other->ended || other->capture == nullptr) continue;
      // Each pad comes with a reference, which CaptureHold takes over.
      if (GstPad* pad = gst_element_get_static_pad(other->capture, "src"); pad != nullptr) pads.push_back(pad);
    }
  }
  CaptureHold held(std::move(pads));
  // Only logged. The capture is opened all the same, since a stalled one should not block new
  // shares for good.
  if (!held.wait(kCaptureHoldLimit)) say("a running capture gave no frame while another capture opened");
  const bool linked = gst_element_link_many(capture, convert, rate, filter, sink, nullptr);
  // Goes to PAUSED first and not straight to PLAYING, so that the display is open when the call
  // returns and the others are held no longer than needed.
  const bool opened = linked && gst_element_set_state(pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
  held.release();
  if (!opened || gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // No event: the failed reply already tells the page, which never had this track's id.
    end_track(track->id, false);
    return fail("NotReadableError", "the capture could not start");
  }
  bool seen = false;
  {
    std::unique_lock lock(track->mutex);
    seen = track->frame_seen.wait_for(lock, kFirstFrameLimit, [&] { return track->have_frame || track->failed; }) &&
           track->have_frame;
  }
  if (!seen) {
    end_track(track->id, false);
    return fail("NotReadableError", "the capture gives no picture");
  }
  // The size comes from the first frame, so the page is told what is really captured, rounding
  // included.
  int width = 0;
  int height = 0;
  {
    std::lock_guard hold(track->mutex);
    width = track->width;
    height = track->height;
  }
  // Whatever is not a window, the test pattern included, is reported as a monitor.
  const bool window = source.kind == CaptureSource::Kind::Window;
  return Json{{"trackId", track->id},
              {"label", track->label},
              {"settings",
               {{"width", width},
                {"height", height},
                {"frameRate", kFrameRate},
                {"displaySurface", window ? "window" : "monitor"}}}};
}

// The one way a capture ends, whether by the page, a failure, a closed window or shutdown. `tell`
// is for endings the page did not ask for.
void GstRtcMedia::State::end_track(const std::string& id, bool tell) {
  std::shared_ptr<LocalTrack> track;
  {
    std::lock_guard hold(mutex);
    const auto it = tracks.find(id);
    if (it == tracks.end()) return;
    track = it->second;
    // Taken out of the map under the lock: a second call for the same id returns early, so the
    // page hears of the end at most once.
    tracks.erase(it);
  }
  if (track->ended) return;
  track->ended = true;
  // Stopping waits for the streaming thread, so no callback uses the track's address after this.
  gst_element_set_state(track->pipeline, GST_STATE_NULL);
  gst_object_unref(track->pipeline);
  track->pipeline = nullptr;
  track->capture = nullptr;
  --pipelines;
  std::vector<GstElement*> feeds;
  {
    std::lock_guard hold(track->mutex);
    feeds.swap(track->feeds);
  }
  // Drops the list's references only. The senders' branches stay in place, idle, and replace_track
  // can give them another track.
  for (GstElement* feed : feeds) gst_object_unref(feed);
  if (tell) emit(track->owner, Json{{"type", "trackended"}, {"trackId", id}});
}

// Takes down all that a page left. The ids are gathered under the lock and closed without it, as
// close_peer and end_track take it themselves. A second call for the same owner finds nothing.
void GstRtcMedia::State::close_everything_of(const std::string& owner) {
  std::vector<std::shared_ptr<Peer>> closing;
  std::vector<std::string> ending;
  {
    std::lock_guard hold(mutex);
    for (const auto& [id, peer] : peers) {
      if (peer->owner == owner) closing.push_back(peer);
    }
    for (const auto& [id, track] : tracks) {
      if (track->owner == owner) ending.push_back(id);
    }
  }
  for (const auto& peer : closing) close_peer(peer);
  for (const auto& id : ending) end_track(id, false);
  std::vector<std::shared_ptr<VideoQueue>> queues;
  {
    std::lock_guard hold(mutex);
    // Also catches the queues of connections that were closed earlier, which close_peer leaves in
    // the map.
    for (auto it = videos.begin(); it != videos.end();) {
      if (it->second->owner() != owner) {
        ++it;
        continue;
      }
      queues.push_back(it->second);
      it = videos.erase(it);
    }
  }
  for (const auto& queue : queues) queue->end();
}

void GstRtcMedia::State::watch_bus(GstElement* pipeline, bool eos, BusFailure failed) {
  struct Watch {
    // Weak, since the bus may still deliver a message when the State has gone.
    std::weak_ptr<State> state;
    bool eos = false;
    BusFailure failed;
  };
  GstBus* bus = gst_element_get_bus(pipeline);
  // A sync handler runs on the thread that posts the message, often a streaming thread. Stopping
  // the pipeline from there would wait for that very thread, so the handler only takes the text
  // and leaves the rest to a task on the worker.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
        const auto* watch = static_cast<const Watch*>(data);
        const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
        if (error || (watch->eos && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS)) {
          if (const auto state = watch->state.lock()) {
            const void* element = GST_MESSAGE_SRC(message);
            std::string text = error ? error_text(message) : std::string();
            // The message does not outlive the handler, hence the copied text. The element's
            // address is kept without a reference and is compared, never followed.
            state->post([again = watch->state, failed = watch->failed, element, text = std::move(text)] {
              if (const auto alive = again.lock()) failed(*alive, element, text);
            });
          }
        }
        // A handler that returns GST_BUS_DROP has to release the message itself.
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      new Watch{weak_from_this(), eos, std::move(failed)}, [](gpointer data) { delete static_cast<Watch*>(data); });
  gst_object_unref(bus);
}

// An error in a connection's pipeline. One in a sending branch (an encoder or a payloader
// that refuses the stream, a caps negotiation that fails) stops that sender for good: its
// track ends, so the page says the share ended rather than showing a share that sends
// nothing. Any other is said and left to the connection's own state.
void GstRtcMedia::State::peer_failed(const std::string& peer_id, const void* element, const std::string& text) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard hold(mutex);
    if (const auto it = peers.find(peer_id); it != peers.end()) peer = it->second;
  }
  // The error may have waited in the queue while the connection was closed.
  if (!peer || peer->closed) return;
  Transceiver* sender = nullptr;
  {
    std::lock_guard hold(peer->mutex);
    for (const auto& transceiver : peer->transceivers) {
      const auto& branch = transceiver->branch;
      // Found by address among the elements that build_sender noted.
      if (std::find(branch.begin(), branch.end(), element) != branch.end()) sender = transceiver.get();
    }
  }
  if (sender == nullptr) {
    say("connection " + peer_id + ": " + text);
    return;
  }
  // One fault makes several elements of the branch post errors; the first ends the share and the
  // rest are dropped without a log line.
  if (sender->failed) return;
  sender->failed = true;
  const std::string track_id = sender->track_id;
  say("the sender of " + (track_id.empty() ? sender->id : track_id) + " on " + peer_id + " stopped: " + text +
      (track_id.empty() ? "" : "; the share ends"));
  // The whole track ends, so its other senders stop too, and the page hears "trackended".
  if (!track_id.empty()) end_track(track_id, true);
}

// ---- GStreamer's threads ----

GstFlowReturn GstRtcMedia::State::on_capture_sample(GstAppSink* sink, gpointer data) {
  // Runs on the capture's streaming thread for each frame: notes the size once, wakes
  // start_capture and hands a copy to each sender.
  auto* track = static_cast<LocalTrack*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // No sample means the sink has stopped or reached its end.
  if (sample == nullptr) return GST_FLOW_EOS;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  std::vector<GstElement*> feeds;
  {
    std::lock_guard hold(track->mutex);
    if (!track->have_frame && caps != nullptr) {
      const GstStructure* structure = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(structure, "width", &track->width);
      gst_structure_get_int(structure, "height", &track->height);
    }
    track->have_frame = true;
    // The references are taken under the lock and the pushing is done without it, so a sender can
    // be detached meanwhile without its appsrc vanishing in use.
    for (GstElement* feed : track->feeds) feeds.push_back(GST_ELEMENT(gst_object_ref(feed)));
  }
  track->frame_seen.notify_all();
  for (GstElement* feed : feeds) {
    GstAppSrc* source = GST_APP_SRC(feed);
    // The caps are set only when they differ, for instance at a sender's first frame or after a
    // window changed its size. The getter returns a reference, dropped below.
    GstCaps* current = gst_app_src_get_caps(source);
    if (caps != nullptr && (current == nullptr || !gst_caps_is_equal(current, caps)))
      gst_app_src_set_caps(source, caps);
    if (current != nullptr) gst_caps_unref(current);
    // The sender stamps the frame with its own clock.
    GstBuffer* copy = gst_buffer_copy(buffer);
    // The times are cleared on a copy, which shares the picture's memory but has its own header;
    // the senders do not disturb each other. The push takes the copy over.
    GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
    (void)gst_app_src_push_buffer(source, copy);
    gst_object_unref(feed);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

namespace {

struct Receiver {
  // What the receiving appsink's callback needs. It shares the queue, so frames still have
  // somewhere to go after the State let go of it; the appsink deletes the Receiver along with its
  // callbacks.
  std::shared_ptr<VideoQueue> queue;
  bool h264 = false;
};

}  // namespace

GstFlowReturn GstRtcMedia::State::on_received_sample(GstAppSink* sink, gpointer data) {
  // Runs on the receiving stream's thread: works out time, key flag and decoder configuration of
  // one coded frame and puts it in the page's queue.
  auto* receiver = static_cast<Receiver*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  // A frame that cannot be read is skipped and the stream goes on.
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  const std::string_view payload(reinterpret_cast<const char*>(map.data), map.size);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  // From nanoseconds to microseconds: 2'000'000'000 becomes 2'000'000. A buffer without a time
  // gets 0.
  const std::uint64_t timestamp = GST_CLOCK_TIME_IS_VALID(pts) ? pts / 1000 : 0;
  // GStreamer flags the frames that depend on others, so a missing flag means a key frame.
  bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  if (receiver->h264) {
    GstCaps* caps = gst_sample_get_caps(sample);
    const GstStructure* structure = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
    int width = 0;
    int height = 0;
    // With the "avc" format the parameter sets are in the caps, not in the frames. The caps are
    // looked at for each frame, so a change of size in mid-stream is picked up.
    const GValue* codec_data = structure != nullptr ? gst_structure_get_value(structure, "codec_data") : nullptr;
    if (structure != nullptr && codec_data != nullptr && GST_VALUE_HOLDS_BUFFER(codec_data)) {
      gst_structure_get_int(structure, "width", &width);
      gst_structure_get_int(structure, "height", &height);
      GstBuffer* avcc = gst_value_get_buffer(codec_data);
      GstMapInfo avcc_map;
      if (gst_buffer_map(avcc, &avcc_map, GST_MAP_READ)) {
        receiver->queue->configure(
            rtc::h264_configuration(std::string_view(reinterpret_cast<const char*>(avcc_map.data), avcc_map.size),
                                    width, height),
            timestamp);
        gst_buffer_unmap(avcc, &avcc_map);
      }
    }
  } else if (const auto frame = rtc::read_vp8_frame(payload)) {
    // VP8 has no such caps: the frame's own header says whether it is a key frame, and only a key
    // frame carries the size.
    key = frame->key;
    if (frame->key) receiver->queue->configure(rtc::vp8_configuration(frame->width, frame->height), timestamp);
  }
  // Comes after configure(), so the frame is queued behind the configuration it needs. The payload
  // is a view of the mapped buffer, which is why the unmapping waits until after this call.
  const bool wants_key = receiver->queue->push(key, timestamp, payload);
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);
  // The reader fell behind and skipped: the sender is asked for a key unit (PLI).
  if (wants_key) {
    // Sent to the sink, from where it travels upstream to webrtcbin.
    gst_element_send_event(GST_ELEMENT(sink),
                           gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }
  return GST_FLOW_OK;
}

void GstRtcMedia::State::on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  // The signal also fires for the sink pads requested for our senders; only source pads carry
  // received media.
  if (peer->closed || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  gchar* mid = nullptr;
  if (trans != nullptr) g_object_get(trans, "mid", &mid, nullptr);
  std::string track_id;
  {
    std::lock_guard hold(peer->mutex);
    for (const auto& transceiver : peer->transceivers) {
      // Compared by object first, then by mid, since webrtcbin may have paired the m-line with a
      // transceiver other than the one the page was told about.
      if (transceiver->trans == trans || (mid != nullptr && transceiver->remote_mid == mid)) {
        track_id = transceiver->remote_track_id;
      }
    }
  }
  g_free(mid);
  if (trans != nullptr) gst_object_unref(trans);
  std::shared_ptr<VideoQueue> queue;
  {
    std::lock_guard hold(peer->state->mutex);
    // Without a match the id is empty and no queue is found, which leads to the fakesink below.
    if (const auto it = peer->state->videos.find(track_id); it != peer->state->videos.end()) queue = it->second;
  }
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A pad that has no fixed caps yet can still say what it would give.
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* structure = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
  const char* encoding = structure != nullptr ? gst_structure_get_string(structure, "encoding-name") : nullptr;
  const bool h264 = g_strcmp0(encoding, "H264") == 0;
  const bool vp8 = g_strcmp0(encoding, "VP8") == 0;
  if (caps != nullptr) gst_caps_unref(caps);
  GstElement* bin = peer->pipeline;
  GstElement* first = nullptr;
  if (!queue || (!h264 && !vp8)) {
    // Nothing to show it in: the stream still flows, into nothing.
    first = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add(GST_BIN(bin), first);
  } else {
    GstElement* depay = gst_element_factory_make(h264 ? "rtph264depay" : "rtpvp8depay", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // No limit and no dropping here: losing one coded frame would spoil the ones that build on it.
    // What to skip is decided by the VideoQueue.
    g_object_set(sink, "sync", FALSE, "max-buffers", 0u, nullptr);
    auto* receiver = new Receiver{queue, h264};
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_received_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, receiver,
                               [](gpointer held) { delete static_cast<Receiver*>(held); });
    if (h264) {
      GstElement* parse = gst_element_factory_make("h264parse", nullptr);
      GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
      // Asks h264parse for whole frames, one per sample, with the parameter sets in the caps,
      // which is the form on_received_sample reads.
      GstCaps* avc = gst_caps_from_string("video/x-h264,stream-format=avc,alignment=au");
      g_object_set(filter, "caps", avc, nullptr);
      gst_caps_unref(avc);
      gst_bin_add_many(GST_BIN(bin), depay, parse, filter, sink, nullptr);
      gst_element_link_many(depay, parse, filter, sink, nullptr);
      // From the sink back to the front, so each element finds the next one running.
      for (GstElement* element : {sink, filter, parse, depay}) gst_element_sync_state_with_parent(element);
    } else {
      gst_bin_add_many(GST_BIN(bin), depay, sink, nullptr);
      gst_element_link(depay, sink);
      for (GstElement* element : {sink, depay}) gst_element_sync_state_with_parent(element);
    }
    first = depay;
  }
  // Needed for the fakesink; the depayloader is already running and is not affected. The pad is
  // linked last, so data flows only when all is ready.
  gst_element_sync_state_with_parent(first);
  GstPad* input = gst_element_get_static_pad(first, "sink");
  (void)gst_pad_link(pad, input);
  gst_object_unref(input);
}

void GstRtcMedia::State::on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  if (peer->closed) return;
  // The index serves as the mid when the local description is not known yet, as mids_of does for a
  // line without one.
  std::string mid = std::to_string(mline);
  {
    std::lock_guard hold(peer->mutex);
    if (mline < peer->local_mids.size()) mid = peer->local_mids[mline];
  }
  std::string text = candidate != nullptr ? candidate : "";
  // Pages expect "candidate:…", without the SDP line's "a=".
  if (text.starts_with("a=")) text = text.substr(2);
  peer->state->emit(peer->owner, Json{{"type", "icecandidate"},
                                      {"peerId", peer->id},
                                      {"candidate", {{"candidate", text}, {"sdpMid", mid}, {"sdpMLineIndex", mline}}}});
}

void GstRtcMedia::State::on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  // A null candidate is how the page is told that there are no more. The states before that are
  // not reported.
  if (peer->closed || state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  peer->state->emit(peer->owner, Json{{"type", "icecandidate"}, {"peerId", peer->id}, {"candidate", nullptr}});
}

void GstRtcMedia::State::on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  // The notification carries no value, so the state is read now. Two quick changes may therefore
  // both report the later one.
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (peer->closed) return;
  peer->state->emit(
      peer->owner,
      Json{{"type", "connectionstatechange"}, {"peerId", peer->id}, {"state", connection_state_name(state)}});
}

void GstRtcMedia::State::on_ice_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  // Read first and tested after, so a connection closed in between still says nothing.
  if (peer->closed) return;
  peer->state->emit(peer->owner,
                    Json{{"type", "iceconnectionstatechange"}, {"peerId", peer->id}, {"state", ice_state_name(state)}});
}

void GstRtcMedia::State::on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  if (peer->closed) return;
  gchar* label = nullptr;
  gboolean ordered = TRUE;
  GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel, "label", &label, "ordered", &ordered, "ready-state", &ready, nullptr);
  // The signal lends the channel; the added reference is the one adopt_channel takes over.
  Channel* entry = peer->state->adopt_channel(*peer, GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
  peer->state->emit(peer->owner, Json{{"type", "datachannel"},
                                      {"peerId", peer->id},
                                      {"channelId", entry->id},
                                      {"label", label != nullptr ? label : ""},
                                      {"ordered", ordered != FALSE}});
  g_free(label);
  // The channel was already open when it was handed over, so the opening is told from here, after
  // "datachannel" has given the page its id. Should the signal come too, `open_told` stops the
  // second event.
  if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) on_channel_open(channel, entry);
}

void GstRtcMedia::State::on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  Peer* peer = channel->peer;
  if (peer->closed || channel->open_told.exchange(true)) return;
  peer->state->emit(peer->owner, Json{{"type", "channelopen"}, {"peerId", peer->id}, {"channelId", channel->id}});
}

void GstRtcMedia::State::on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  Peer* peer = channel->peer;
  if (peer->closed || channel->close_told.exchange(true)) return;
  peer->state->emit(peer->owner, Json{{"type", "channelclose"}, {"peerId", peer->id}, {"channelId", channel->id}});
}

void GstRtcMedia::State::on_channel_message(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  Peer* peer = channel->peer;
  if (peer->closed) return;
  peer->state->emit(peer->owner, Json{{"type", "channelmessage"},
                                      {"peerId", peer->id},
                                      {"channelId", channel->id},
                                      {"text", text != nullptr ? text : ""}});
}

// ---- The front ----

GstRtcMedia::GstRtcMedia(GstRtcOptions options) : state_(std::make_shared<State>()) {
  // The options are complete before the worker starts; it reads them without a lock.
  state_->options = std::move(options);
  if (state_->options.x_display.empty()) {
    if (const char* display = g_getenv("DISPLAY")) state_->options.x_display = display;
  }
  // The X error handler belongs to the process, so it is installed once. With several of these
  // objects the UI display of the first one counts.
  static std::once_flag handler_once;
  std::call_once(handler_once, [display = state_->options.ui_x_display] {
    // Set before the handler goes in, since the handler reads it.
    g_gdk_display = static_cast<Display*>(display);
    g_previous_handler = XSetErrorHandler(capture_error_handler);
  });
  // The bare pointer is enough because shutdown joins this thread before the State is let go.
  // GStreamer is initialised here, ahead of the first task.
  state_->worker = std::thread([state = state_.get()] {
    gst_init(nullptr, nullptr);
    state->run_worker();
  });
}

GstRtcMedia::~GstRtcMedia() { shutdown(); }

void GstRtcMedia::set_event_sink(RtcEventSink sink) {
  // May be called at any time: emit takes a copy under the same lock, though an event already
  // under way still goes to the old sink.
  std::lock_guard hold(state_->mutex);
  state_->sink = std::move(sink);
}

// Two operations are handled on the caller's thread: the picker is opened from here, and the
// capabilities are constant. `reply` may thus run before this returns, or later on the worker or
// the picker's thread.
void GstRtcMedia::call(const std::string& owner, const Json& message, RtcReply reply) {
  const std::string op = message.is_object() ? text_member(message, "op") : std::string();
  auto state = state_;
  if (op == "getDisplayMedia") {
    if (!state->options.capture_possible) {
      return reply(fail("NotSupportedError", "display capture needs an X11 session"));
    }
    if (!state->options.picker) return reply(fail("NotSupportedError", "no picker"));
    PickRequest request{owner, text_member(message, "surface") == "monitor"};
    // The picker may keep its callback longer than this object lives, so it must not keep the
    // State alive.
    std::weak_ptr<State> weak = state;
    // Read before the picker opens, to be compared with the count at its answer.
    const std::uint64_t page = state->page_generation(owner);
    state->options.picker->pick(request, [weak, owner, page, reply](std::optional<CaptureSource> chosen) {
      // The reply a browser gives when the user declines to share.
      if (!chosen) return reply(fail("NotAllowedError", "Permission denied"));
      const auto alive = weak.lock();
      if (!alive) return;
      // The page that asked went while the picker was open: nobody is left to show or end
      // this capture, so none starts.
      if (alive->page_generation(owner) != page) return reply(fail("NotAllowedError", "the page that asked went"));
      alive->post(
          [alive = alive.get(), owner, reply, source = *chosen] { reply(alive->start_capture(owner, source)); });
    });
    return;
  }
  if (op == "capabilities") {
    Json codecs = Json::array();
    // Has the order and the profile of the caps that codec_caps builds, so what the page reads
    // here matches what an offer will contain.
    codecs.push_back(
        Json{{"mimeType", "video/H264"},
             {"clockRate", 90000},
             {"sdpFmtpLine",
              std::string("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") + kH264ProfileLevel}});
    codecs.push_back(Json{{"mimeType", "video/VP8"}, {"clockRate", 90000}});
    return reply(Json{{"codecs", codecs}});
  }
  // Everything else runs on the worker, in call order.
  state->post([state = state.get(), owner, message, op, reply] {
    if (op == "createPeer") return reply(state->create_peer(owner, message));
    if (op == "stopTrack") {
      // An unknown or foreign track is still answered with success, and no "trackended" follows,
      // as the page ended it itself.
      if (state->find_track(owner, text_member(message, "trackId")))
        state->end_track(text_member(message, "trackId"), false);
      return reply(Json::object());
    }
    if (op == "setContentHint") {
      if (auto track = state->find_track(owner, text_member(message, "trackId")))
        track->hint = text_member(message, "hint");
      return reply(Json::object());
    }
    const auto peer = state->find_peer(owner, message);
    if (op == "closePeer") {
      // Closing twice is no error.
      if (peer) state->close_peer(peer);
      return reply(Json::object());
    }
    if (!peer) return reply(fail("InvalidStateError", "no such connection"));
    if (op == "addTransceiver") return reply(state->add_transceiver(*peer, message));
    if (op == "setCodecPreferences") {
      Transceiver* transceiver = state->find_transceiver(*peer, message);
      if (transceiver == nullptr) return reply(fail("InvalidStateError", "no such transceiver"));
      std::vector<std::string> mimes;
      if (const auto it = message.find("mimeTypes"); it != message.end() && it->is_array()) {
        for (const Json& mime : *it) {
          if (mime.is_string()) mimes.push_back(mime.get<std::string>());
        }
      }
      // An empty list brings the default order back, as it does in the web API.
      if (mimes.empty()) mimes = {"video/H264", "video/VP8"};
      transceiver->mimes = mimes;
      // A sender's new caps need payload numbers again, as when it was made.
      GstCaps* caps = codec_caps(mimes, transceiver->sink_pad != nullptr);
      // Happens when the page names only codecs this side does not know, and webrtcbin's
      // preferences are then left alone.
      if (gst_caps_is_empty(caps)) {
        gst_caps_unref(caps);
        return reply(fail("InvalidAccessError", "no codec this side knows"));
      }
      g_object_set(transceiver->trans, "codec-preferences", caps, nullptr);
      gst_caps_unref(caps);
      return reply(Json::object());
    }
    if (op == "setParameters") return reply(state->set_parameters(*peer, message));
    if (op == "replaceTrack") return reply(state->replace_track(*peer, message));
    if (op == "setDirection") {
      Transceiver* transceiver = state->find_transceiver(*peer, message);
      const auto direction = direction_of(text_member(message, "direction"));
      if (transceiver == nullptr || !direction) return reply(fail("InvalidStateError", "no such transceiver"));
      transceiver->direction = *direction;
      // Takes effect with the next negotiation; the branch that already sends is not touched.
      g_object_set(transceiver->trans, "direction", *direction, nullptr);
      return reply(Json::object());
    }
    if (op == "createDataChannel") return reply(state->create_channel(*peer, message));
    if (op == "createOffer") return reply(state->create_description(*peer, true));
    if (op == "createAnswer") return reply(state->create_description(*peer, false));
    if (op == "setLocalDescription") return reply(state->set_description(*peer, message, true));
    if (op == "setRemoteDescription") return reply(state->set_description(*peer, message, false));
    if (op == "addIceCandidate") return reply(state->add_candidate(*peer, message));
    if (op == "sendData") return reply(state->send_data(*peer, message, false));
    if (op == "closeChannel") return reply(state->send_data(*peer, message, true));
    reply(fail("NotSupportedError", "unknown operation " + op));
  });
}

void GstRtcMedia::request_key_unit(const std::string& owner, const std::string& track_id) {
  // An unknown track, or one of another owner, is passed over in silence.
  std::lock_guard hold(state_->mutex);
  // The next unit that is not a key unit asks the sender for one (and is dropped).
  if (const auto it = state_->videos.find(track_id); it != state_->videos.end() && it->second->owner() == owner) {
    it->second->want_key();
  }
}

void GstRtcMedia::poll_video(const std::string& owner, const std::string& track_id, std::int64_t after,
                             RtcVideoReply reply) {
  std::shared_ptr<VideoQueue> queue;
  {
    std::lock_guard hold(state_->mutex);
    if (const auto it = state_->videos.find(track_id); it != state_->videos.end() && it->second->owner() == owner) {
      queue = it->second;
    }
  }
  // Answered at once on the caller's thread. The queue is used after the State's mutex was
  // dropped, and the shared pointer keeps it alive if the page closes meanwhile.
  if (!queue) return reply({RtcVideoPoll::Kind::NotFound, {}});
  queue->poll(after, std::move(reply), Clock::now());
  // The worker answers it when its second is up.
  state_->wake.notify_all();
}

void GstRtcMedia::close_owner(const std::string& owner) {
  auto state = state_;
  {
    std::lock_guard hold(state->mutex);
    // Raised before the picker is cancelled, so an answer that the cancelling itself brings about
    // already counts as late.
    ++state->pages_gone[owner];
  }
  if (state->options.picker) state->options.picker->cancel(owner);
  // Goes behind what the page has already queued: a capture it started just before is opened first
  // and then closed with the rest.
  state->post([state = state.get(), owner] { state->close_everything_of(owner); });
}

// Closes all and waits for the worker, so it must not be called from a task or from a reply that
// runs on that thread. A later call, the destructor's for instance, returns at once.
void GstRtcMedia::shutdown() {
  {
    std::lock_guard hold(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    // The last task closes everything; nothing is taken after it.
    state_->tasks.push_back([state = state_.get()] {
      std::vector<std::string> owners;
      {
        std::lock_guard hold_state(state->mutex);
        // An owner may appear several times; the repeated close finds nothing left.
        for (const auto& [id, peer] : state->peers) owners.push_back(peer->owner);
        for (const auto& [id, track] : state->tracks) owners.push_back(track->owner);
        for (const auto& [id, queue] : state->videos) owners.push_back(queue->owner());
      }
      for (const auto& owner : owners) state->close_everything_of(owner);
      // Dropped on the worker, the thread that made and used it.
      state->window_watch.reset();
    });
    // Set under the same lock that took in the closing task, so no post can slip in behind it.
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
}

std::size_t GstRtcMedia::live_pipelines() const {
  // The counter is signed; anything below zero is reported as 0 and not as a huge unsigned number.
  return static_cast<std::size_t>(std::max(0, state_->pipelines.load()));
}

}  // namespace velmo::platform
